/*
 * Lets a test queue the results of prepareForRuntime and afterwards read which required flags the
 * caller passed, in call order; the config is ignored.
 */
#pragma once
// A scriptable routing-asset repository for tests of the connect road.

#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"

namespace qm::client::catalog::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

class FakeRoutingAssetRepository final : public RoutingAssetRepository {
 public:
  explicit FakeRoutingAssetRepository(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {}
  FakeQueue<RoutingAssetPrepareResult> prepareAnswers;
  std::vector<bool> requiredFlags;

  QCoro::Task<RoutingAssetPrepareResult> prepareForRuntime(const runtime::RuntimeConfig&,
                                                           bool required) override {
    // This method is not a coroutine, so the flag is recorded at the call itself, even if the
    // returned task is never awaited.
    requiredFlags.push_back(required);
    return prepareAnswers.next(scheduler_);
  }

 private:
  Scheduler* scheduler_;
};

}  // namespace qm::client::catalog::testing
