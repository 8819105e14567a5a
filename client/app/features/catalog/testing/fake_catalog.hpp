#pragma once
// Scriptable catalogue and routing-asset repositories for tests of the
// connect road.

#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/catalog/routing_asset_repository.hpp"
#include "client/app/features/catalog/vpn_catalog_repository.hpp"

namespace qm::client::catalog::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

class FakeVpnCatalogRepository final : public VpnCatalogRepository {
 public:
  explicit FakeVpnCatalogRepository(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {}
  FakeQueue<VpnCatalogSnapshot> fetchAnswers;
  std::vector<std::chrono::seconds> fetchMaxAges;
  VpnSelection selection;

  QCoro::Task<VpnCatalogSnapshot> fetchForCurrentSession(std::chrono::seconds maxAge) override {
    fetchMaxAges.push_back(maxAge);
    return fetchAnswers.next(scheduler_);
  }
  // A copy: the promise would move the member out.
  QCoro::Task<VpnSelection> restoreSelection() override { co_return VpnSelection(selection); }
  QCoro::Task<void> persistConnectionLocation(std::optional<QString> countryCode,
                                              std::optional<QString> serverId) override {
    selection =
        VpnSelection{std::move(countryCode), std::move(serverId), selection.protocolPreference};
    co_return;
  }

 private:
  Scheduler* scheduler_;
};

class FakeRoutingAssetRepository final : public RoutingAssetRepository {
 public:
  explicit FakeRoutingAssetRepository(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {}
  FakeQueue<RoutingAssetPrepareResult> prepareAnswers;
  std::vector<bool> requiredFlags;

  QCoro::Task<RoutingAssetPrepareResult> prepareForRuntime(const runtime::RuntimeConfig&,
                                                           bool required) override {
    requiredFlags.push_back(required);
    return prepareAnswers.next(scheduler_);
  }

 private:
  Scheduler* scheduler_;
};

}  // namespace qm::client::catalog::testing
