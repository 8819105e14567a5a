/*
 * Turns routing asset statuses and rules into their text and JSON forms, and supplies the
 * repository that the provider hands out. That repository answers a prepare with a default-built
 * result. Neither the config nor the required flag changes the answer.
 */
#include "client/app/features/catalog/routing_asset_repository.hpp"

#include <array>

namespace qm::client::catalog {

namespace {
nlohmann::ordered_json listOf(const QList<QString>& items) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& i : items) out.push_back(i.toStdString());
  return out;
}
}  // namespace

QString toName(RoutingAssetPrepareStatus status) {
  // Indexed by the numeric value of the status, so the names must stay in the order of the enum.
  // With six entries, a value of 6 or more makes at() throw std::out_of_range.
  static constexpr std::array<const char*, 6> kNames = {"notConfigured",      "currentCached",
                                                        "currentDownloaded",  "rollbackCached",
                                                        "rollbackDownloaded", "unavailable"};
  return QString::fromLatin1(kNames.at(static_cast<std::size_t>(status)));
}

nlohmann::ordered_json RoutingAssetRules::toJson() const {
  nlohmann::ordered_json o;
  o["mode"] = mode.wireName().toStdString();
  o["domain_suffixes"] = listOf(domainSuffixes);
  o["exception_hosts"] = listOf(exceptionHosts);
  o["ip_cidrs"] = listOf(ipCidrs);
  // Absent formats leave the key out altogether instead of writing null.
  if (formats) o["formats"] = *formats;
  return o;
}

QCoro::Task<RoutingAssetPrepareResult> UnavailableRoutingAssetRepository::prepareForRuntime(
    const runtime::RuntimeConfig& /*config*/, bool /*required*/) {
  co_return RoutingAssetPrepareResult{};
}

const Provider<std::shared_ptr<RoutingAssetRepository>> routingAssetRepositoryProvider{
    "routingAssetRepositoryProvider", [](Ref) -> std::shared_ptr<RoutingAssetRepository> {
      return std::make_shared<UnavailableRoutingAssetRepository>();
    }};

}  // namespace qm::client::catalog
