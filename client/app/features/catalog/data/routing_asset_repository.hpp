#pragma once
// The verified cache of routing assets: before a smart-routing connect, the
// asset the signed bundle announces is taken from the cache or downloaded,
// checked against its digest and identity, and reported with what was done.
// Falls back to the announced rollback asset while it is fresh.
//
// Cache layout below the base folder:
//   <asset_set_id>/<version>/<sha256>.json                the verified bytes
//   <asset_set_id>/<version>/<sha256>.json.tmp            while being written
//   <asset_set_id>/<version>/<sha256>.json.manifest.json  when it was cached

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "client/app/core/runtime/routing_geo_asset_config.hpp"
#include "client/app/features/catalog/domain/routing_asset_rules.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::runtime {
class RuntimeConfig;
}  // namespace qm::client::runtime

namespace qm::client::catalog {

enum class RoutingAssetPrepareStatus {
  notConfigured,
  currentCached,
  currentDownloaded,
  rollbackCached,
  rollbackDownloaded,
  unavailable,
};

// "currentCached" and so on: the status's name.
QString toName(RoutingAssetPrepareStatus status);
bool isUsable(RoutingAssetPrepareStatus status);

struct RoutingAssetPrepareResult {
  RoutingAssetPrepareStatus status = RoutingAssetPrepareStatus::unavailable;
  std::optional<QString> assetSetId{};
  std::optional<std::int64_t> version{};
  std::optional<std::int64_t> currentVersion{};
  std::optional<QString> sha256{};
  std::optional<QString> filePath{};
  std::optional<UtcInstant> publishedAt{};
  std::optional<QString> updateChannel{};
  std::optional<std::int64_t> maxAgeSec{};
  std::optional<UtcInstant> cachedAt{};
  std::optional<UtcInstant> preparedAt{};
  std::optional<RoutingAssetRules> rules{};
  std::optional<QString> errorType{};
  std::optional<QString> errorMessage{};

  nlohmann::ordered_json toJson() const;
  // Reads the file system: whether the verified file still exists.
  nlohmann::ordered_json toDiagnosticsJson() const;
  nlohmann::ordered_json toTelemetryJson() const;
  // expired, hash_mismatch, not_found, none, download_failed or invalid_asset.
  QString failureClass() const;
};

// The descriptor fields the preparation reads: the download part of the
// bundle's "routing.geo_assets" block, as plain values.
using RoutingAssetDescriptor = runtime::RoutingGeoAssetDownload;

// The body of one document at an address, or a failure.
using RoutingAssetDownloader = std::function<QCoro::Task<QByteArray>(QString uri)>;

// A set id that is safe as one folder name everywhere the client runs.
bool isSafeRoutingAssetFolderName(const QString& name);

// $APPDATA/Quellmark/Quellmark VPN/routing-assets, or below ~/.local/share
// where APPDATA is not set. Raises when neither APPDATA nor HOME is known.
std::filesystem::path defaultRoutingAssetBaseDirectory();

class RoutingAssetRepository {
 public:
  // An empty base means the default one, looked up when first needed.
  RoutingAssetRepository(Scheduler& clock, RoutingAssetDownloader downloader,
                         std::filesystem::path baseDirectory = {});
  virtual ~RoutingAssetRepository() = default;
  RoutingAssetRepository(const RoutingAssetRepository&) = delete;
  RoutingAssetRepository& operator=(const RoutingAssetRepository&) = delete;

  // Raises RoutingAssetUnavailableException only when `requireAsset` is set
  // and no usable asset results.
  virtual QCoro::Task<RoutingAssetPrepareResult> prepareForRuntime(
      const runtime::RuntimeConfig& config, bool requireAsset);
  QCoro::Task<RoutingAssetPrepareResult> prepareGeoAssets(RoutingAssetDescriptor descriptor,
                                                          bool requireAsset);

  // Forgets the last result, then deletes the base folder if there is one.
  void clearCache();
  const std::optional<RoutingAssetPrepareResult>& lastPrepareResult() const {
    return lastPrepareResult_;
  }
  std::filesystem::path baseDirectory() const;

 protected:
  // For test doubles that answer prepareForRuntime themselves.
  RoutingAssetRepository();

 private:
  QCoro::Task<RoutingAssetPrepareResult> prepare(RoutingAssetDescriptor d, bool requireAsset);
  QCoro::Task<RoutingAssetPrepareResult> rollbackPath(const RoutingAssetDescriptor& d,
                                                      bool requireAsset, bool safeIdentity,
                                                      std::exception_ptr currentFailure,
                                                      UtcInstant now);

  Scheduler* clock_;
  RoutingAssetDownloader downloader_;
  std::filesystem::path baseDirectory_;
  std::optional<RoutingAssetPrepareResult> lastPrepareResult_;
};

extern const Provider<std::shared_ptr<RoutingAssetRepository>> routingAssetRepositoryProvider;

}  // namespace qm::client::catalog
