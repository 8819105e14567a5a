/*
 * Stands in for the real refresh by answering each call from a queue the test fills, with a
 * connectable subscription as the default answer. Token, session, reason and `force` are ignored;
 * only the time to live is recorded.
 */
#pragma once
// A scriptable subscription refresh for tests of the connect gate.

#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"

namespace qm::client::subscription::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

// A verified active subscription that may connect.
inline SubscriptionSnapshot connectable() {
  return SubscriptionSnapshot{
      .verified = true, .status = SubscriptionStatus::active, .canConnect = true};
}

class FakeSubscriptionRefreshScheduler final : public SubscriptionRefreshScheduler {
 public:
  explicit FakeSubscriptionRefreshScheduler(Scheduler* scheduler = nullptr)
      : scheduler_(scheduler) {
    answers.setDefault(FakeAnswer<SubscriptionRefreshResult>::value({connectable()}));
  }
  FakeQueue<SubscriptionRefreshResult> answers;
  std::vector<std::chrono::seconds> ttls;

  QCoro::Task<SubscriptionRefreshResult> refreshIfDue(QString, QString, QString, bool,
                                                      std::chrono::seconds ttl) override {
    // Recorded before the answer is taken, so a call scripted to fail still leaves its entry and
    // the size of `ttls` is the number of calls.
    ttls.push_back(ttl);
    return answers.next(scheduler_);
  }

 private:
  // Not owned, and null unless the test passes one.
  Scheduler* scheduler_;
};

}  // namespace qm::client::subscription::testing
