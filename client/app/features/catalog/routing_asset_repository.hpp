#pragma once
// Routing assets as the connect road prepares them, until the catalogue
// subsystem fills it: this stand-in never has a verified asset ready, so a
// bundle that requires one fails its connect and the warm-up only logs.

#include <QList>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::runtime {
class RuntimeConfig;
}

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

struct RoutingAssetRules {
  runtime::RoutingMode mode = runtime::RoutingMode::smartTunnel;
  QList<QString> domainSuffixes{};
  QList<QString> exceptionHosts{};
  QList<QString> ipCidrs{};
  std::optional<nlohmann::ordered_json> formats{};

  bool hasDomesticBypassSelectors() const {
    return !domainSuffixes.isEmpty() || !exceptionHosts.isEmpty() || !ipCidrs.isEmpty();
  }
  // {mode, domain_suffixes, exception_hosts, ip_cidrs, formats when present}.
  nlohmann::ordered_json toJson() const;
};

struct RoutingAssetPrepareResult {
  RoutingAssetPrepareStatus status = RoutingAssetPrepareStatus::unavailable;
  std::optional<QString> assetSetId{};
  std::optional<std::int64_t> version{};
  std::optional<QString> sha256{};
  std::optional<QString> filePath{};
  std::optional<UtcInstant> publishedAt{};
  std::optional<QString> updateChannel{};
  std::optional<std::int64_t> maxAgeSec{};
  std::optional<UtcInstant> cachedAt{};
  std::optional<UtcInstant> preparedAt{};
  std::optional<RoutingAssetRules> rules{};
  std::optional<QString> errorType{};
};

class RoutingAssetRepository {
 public:
  virtual ~RoutingAssetRepository() = default;
  virtual QCoro::Task<RoutingAssetPrepareResult> prepareForRuntime(
      const runtime::RuntimeConfig& config, bool required) = 0;
};

// The stand-in: every preparation answers unavailable.
class UnavailableRoutingAssetRepository final : public RoutingAssetRepository {
 public:
  QCoro::Task<RoutingAssetPrepareResult> prepareForRuntime(const runtime::RuntimeConfig& config,
                                                           bool required) override;
};

extern const Provider<std::shared_ptr<RoutingAssetRepository>> routingAssetRepositoryProvider;

}  // namespace qm::client::catalog
