// The client's model of "routing.geo_assets": the signed routing asset that
// carries domestic selectors instead of the bundle, with its rollback version
// and the identity of the proof that routing through it works.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <QString>

#include "client/app/core/runtime/bundle_reading.hpp"

namespace qm::client::runtime {

// What fetching and verifying the asset needs: the current asset, its
// rollback, their freshness and the update channel. The routing asset cache
// prepares an asset from exactly these.
struct RoutingGeoAssetDownload {
  std::optional<QString> assetSetId;
  std::optional<std::int64_t> version;
  std::optional<QString> sha256;
  std::optional<QString> downloadUrl;
  std::optional<std::int64_t> rollbackVersion;
  std::optional<QString> rollbackSha256;
  std::optional<QString> rollbackDownloadUrl;
  std::optional<UtcMicros> publishedAt;
  std::optional<UtcMicros> expiresAt;
  std::optional<UtcMicros> rollbackPublishedAt;
  std::optional<UtcMicros> rollbackExpiresAt;
  std::optional<std::int64_t> maxAgeSec;
  std::optional<QString> updateChannel;

  // All thirteen fields present.
  bool isDownloadLaunchReady() const noexcept;
  friend bool operator==(const RoutingGeoAssetDownload&, const RoutingGeoAssetDownload&) = default;
};

class RoutingGeoAssetConfig {
 public:
  static qm::Result<RoutingGeoAssetConfig> fromJson(const Json& obj);
  // Every field none.
  static RoutingGeoAssetConfig empty() { return {}; }
  // The set fields in field order; instants in UTC with milliseconds.
  Json toJson() const;

  bool isConfigured() const noexcept;
  bool hasRoutingProofIdentity() const;
  bool isDownloadLaunchReady() const noexcept { return download_.isDownloadLaunchReady(); }

  // The download contract the routing block applies after reading: a
  // descriptor with a download URL must carry the whole signed identity.
  qm::Status validateDownloadContract() const;

  const RoutingGeoAssetDownload& download() const noexcept { return download_; }
  const std::optional<QString>& assetSetId() const noexcept { return download_.assetSetId; }
  const std::optional<std::int64_t>& version() const noexcept { return download_.version; }
  const std::optional<QString>& sha256() const noexcept { return download_.sha256; }
  const std::optional<QString>& downloadUrl() const noexcept { return download_.downloadUrl; }
  const std::optional<QString>& rollbackDownloadUrl() const noexcept {
    return download_.rollbackDownloadUrl;
  }
  const std::optional<std::int64_t>& rollbackVersion() const noexcept {
    return download_.rollbackVersion;
  }
  const std::optional<QString>& rollbackSha256() const noexcept { return download_.rollbackSha256; }
  const std::optional<UtcMicros>& publishedAt() const noexcept { return download_.publishedAt; }
  const std::optional<UtcMicros>& rollbackPublishedAt() const noexcept {
    return download_.rollbackPublishedAt;
  }
  const std::optional<UtcMicros>& rollbackExpiresAt() const noexcept {
    return download_.rollbackExpiresAt;
  }
  const std::optional<QString>& updateChannel() const noexcept { return download_.updateChannel; }
  const std::optional<std::int64_t>& maxAgeSec() const noexcept { return download_.maxAgeSec; }
  const std::optional<QString>& proofSchema() const noexcept { return proofSchema_; }
  const std::optional<QString>& sourceSetId() const noexcept { return sourceSetId_; }
  const std::optional<UtcMicros>& expiresAt() const noexcept { return download_.expiresAt; }
  const std::optional<QString>& stalePolicy() const noexcept { return stalePolicy_; }
  const std::optional<QString>& probeContract() const noexcept { return probeContract_; }
  const std::optional<QString>& sourceDigest() const noexcept { return sourceDigest_; }
  const std::optional<QString>& sourceRevision() const noexcept { return sourceRevision_; }
  const std::optional<QString>& probeContractId() const noexcept { return probeContractId_; }
  const std::optional<QString>& freshnessGate() const noexcept { return freshnessGate_; }
  const std::optional<QString>& verificationRef() const noexcept { return verificationRef_; }

  std::size_t hash() const noexcept;
  friend bool operator==(const RoutingGeoAssetConfig&, const RoutingGeoAssetConfig&) = default;

 private:
  RoutingGeoAssetConfig() = default;
  RoutingGeoAssetDownload download_;
  // The identity of the proof that routing through the asset works.
  std::optional<QString> proofSchema_;
  std::optional<QString> sourceSetId_;
  std::optional<QString> stalePolicy_;
  std::optional<QString> probeContract_;
  std::optional<QString> sourceDigest_;
  std::optional<QString> sourceRevision_;
  std::optional<QString> probeContractId_;
  std::optional<QString> freshnessGate_;
  std::optional<QString> verificationRef_;
};

}  // namespace qm::client::runtime
