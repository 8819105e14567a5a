#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "client/app/features/subscription/subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/tests/fake_control_plane_client.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::subscription {
namespace {

using namespace std::chrono_literals;
using network::ClientMeSnapshot;
using network::testing::FakeControlPlaneClient;
using tunnel::testing::FakeAnswer;

QString outcomeOf(const SharedResult<SubscriptionRefreshResult>& result) {
  try {
    qm::client::testing::runTask(result.get());
  } catch (...) {
    return errorText(std::current_exception());
  }
  return QStringLiteral("<none>");
}

// A refresh whose account request is still out when the scheduler is
// destroyed ends with a clear error instead of writing into the freed
// scheduler; one that settles first keeps its answer.
TEST(SubscriptionRefreshSchedulerTest, ARefreshOutlivingTheSchedulerEndsWithTheClosedError) {
  VirtualScheduler clock;
  auto client = std::make_shared<FakeControlPlaneClient>(&clock);
  ClientMeSnapshot me;
  me.subscription.status = QStringLiteral("active");
  me.subscription.canConnect = true;
  client->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(me, 1s));
  client->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(me, 1s));

  auto scheduler = std::make_unique<ControlPlaneSubscriptionRefreshScheduler>(client, clock);
  const auto settled = SharedResult<SubscriptionRefreshResult>::fromTask(scheduler->refreshIfDue(
      QStringLiteral("tok"), QStringLiteral("s1"), QStringLiteral("test"), true, 60s));
  clock.advance(1s);
  ASSERT_TRUE(settled.isCompleted());
  EXPECT_EQ(outcomeOf(settled), QStringLiteral("<none>"));

  const auto orphaned = SharedResult<SubscriptionRefreshResult>::fromTask(scheduler->refreshIfDue(
      QStringLiteral("tok"), QStringLiteral("s2"), QStringLiteral("test"), true, 60s));
  ASSERT_FALSE(orphaned.isCompleted());
  scheduler.reset();
  clock.advance(1s);
  ASSERT_TRUE(orphaned.isCompleted());
  EXPECT_EQ(outcomeOf(orphaned),
            QStringLiteral("StateError: Subscription refresh scheduler is closed"));
}

}  // namespace
}  // namespace qm::client::subscription
