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

class RoutingGeoAssetConfig {
 public:
  static qm::Result<RoutingGeoAssetConfig> fromJson(const Json& obj);
  // Every field none.
  static RoutingGeoAssetConfig empty() { return {}; }
  // The set fields in field order; instants in UTC with milliseconds.
  Json toJson() const;

  bool isConfigured() const noexcept;
  bool hasRoutingProofIdentity() const;
  bool isDownloadLaunchReady() const noexcept;

  // The download contract the routing block applies after reading: a
  // descriptor with a download URL must carry the whole signed identity.
  qm::Status validateDownloadContract() const;

  const std::optional<QString>& assetSetId() const noexcept { return assetSetId_; }
  const std::optional<std::int64_t>& version() const noexcept { return version_; }
  const std::optional<QString>& sha256() const noexcept { return sha256_; }
  const std::optional<QString>& downloadUrl() const noexcept { return downloadUrl_; }
  const std::optional<QString>& rollbackDownloadUrl() const noexcept {
    return rollbackDownloadUrl_;
  }
  const std::optional<std::int64_t>& rollbackVersion() const noexcept { return rollbackVersion_; }
  const std::optional<QString>& rollbackSha256() const noexcept { return rollbackSha256_; }
  const std::optional<UtcMicros>& publishedAt() const noexcept { return publishedAt_; }
  const std::optional<UtcMicros>& rollbackPublishedAt() const noexcept {
    return rollbackPublishedAt_;
  }
  const std::optional<UtcMicros>& rollbackExpiresAt() const noexcept { return rollbackExpiresAt_; }
  const std::optional<QString>& updateChannel() const noexcept { return updateChannel_; }
  const std::optional<std::int64_t>& maxAgeSec() const noexcept { return maxAgeSec_; }
  const std::optional<QString>& proofSchema() const noexcept { return proofSchema_; }
  const std::optional<QString>& sourceSetId() const noexcept { return sourceSetId_; }
  const std::optional<UtcMicros>& expiresAt() const noexcept { return expiresAt_; }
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
  std::optional<QString> assetSetId_;
  std::optional<std::int64_t> version_;
  std::optional<QString> sha256_;
  std::optional<QString> downloadUrl_;
  std::optional<QString> rollbackDownloadUrl_;
  std::optional<std::int64_t> rollbackVersion_;
  std::optional<QString> rollbackSha256_;
  std::optional<UtcMicros> publishedAt_;
  std::optional<UtcMicros> rollbackPublishedAt_;
  std::optional<UtcMicros> rollbackExpiresAt_;
  std::optional<QString> updateChannel_;
  std::optional<std::int64_t> maxAgeSec_;
  std::optional<QString> proofSchema_;
  std::optional<QString> sourceSetId_;
  std::optional<UtcMicros> expiresAt_;
  std::optional<QString> stalePolicy_;
  std::optional<QString> probeContract_;
  std::optional<QString> sourceDigest_;
  std::optional<QString> sourceRevision_;
  std::optional<QString> probeContractId_;
  std::optional<QString> freshnessGate_;
  std::optional<QString> verificationRef_;
};

}  // namespace qm::client::runtime
