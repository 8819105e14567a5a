// The protection pause: parameter checks and history keys, the pause and
// its resume, the history's bounds and the one-shot timer.
#include <limits>
#include <thread>

#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;

TEST(PauseHistoryKey, ChecksInOrderAndNormalisesTheHost) {
  struct Case {
    std::int64_t minutes;
    const char* reason;
    std::string host;
    std::string want;  // the key, or the error text
  };
  const Case cases[] = {
      {10, "bogus", "", "pause_duration_invalid"},
      {5, "Manual", "", "pause_reason_invalid"},
      {5, "manual ", "", "pause_reason_invalid"},
      {5, "manual", "", "manual|"},
      {60, "captive_portal", "  Portal.Example.COM. ", "captive_portal|portal.example.com"},
      {15, "local_network", "bücher.example", "local_network|xn--bcher-kva.example"},
      {5, "manual", "example.com..", "pause_host_invalid"},
      {5, "manual", "a..b", "pause_host_invalid"},
      {5, "manual", std::string(64, 'a') + ".com", "pause_host_invalid"},
      {5, "manual", "-a.com", "pause_host_invalid"},
      {5, "manual", "a_b.com", "pause_host_invalid"},
      {5, "manual", std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, "."),
       "pause_host_invalid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.host);
    auto key = pauseHistoryKey(tc.minutes, tc.reason, tc.host);
    EXPECT_EQ(key ? *key : key.error().text(), tc.want);
  }
  EXPECT_EQ(classifyPauseError(Error("pause_host_invalid")), "pause_host_invalid");
  EXPECT_EQ(classifyPauseError(Error("disk full")), "pause_failed");
}

class PauseTest : public testing::FlowTest {};

TEST_F(PauseTest, APauseTakesTheTunnelDownAndTheTimerBringsItBack) {
  connectFirst("amneziawg");
  auto [s, err] = c->Pause(ctx, 5, "manual", "");
  ASSERT_FALSE(err) << err.text();
  const std::int64_t deadline = c->nowMs() + 5 * 60 * 1000;
  EXPECT_EQ(s.Phase, P::idle);
  EXPECT_FALSE(s.KillSwitchArmed);
  EXPECT_EQ(s.PauseUntilEpochMs, deadline);
  const PersistedState paused = stored();
  EXPECT_EQ(paused.DesiredState, "kill_switch_armed");
  EXPECT_EQ(paused.RuntimeBundleJSON, testing::fixtureBundle("amneziawg"));
  EXPECT_EQ(paused.PauseCounts, (std::map<std::string, std::int64_t>{{"manual|", 1}}));

  calls.clear();
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(c->GetSnapshot().Phase, P::connected);
  EXPECT_FALSE(stored().PauseUntilEpochMs);
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "attempt", "proof"}));
}

TEST_F(PauseTest, APauseNeedsASessionAndAResumeWithoutOneDoesNothing) {
  auto [s, err] = c->Pause(ctx, 5, "manual", "");
  EXPECT_EQ(err.text(), "pause_no_active_session");
  auto [r, e2] = c->ResumePause(ctx);
  EXPECT_FALSE(e2);
  EXPECT_TRUE(calls.empty());

  connectFirst("xray-legacy");
  ASSERT_FALSE(c->Pause(ctx, 5, "manual", "").second);
  calls.clear();
  // A second pause during the pause moves the deadline and counts again.
  clock->advance(std::chrono::minutes(1));
  ASSERT_FALSE(c->Pause(ctx, 60, "manual", "").second);
  EXPECT_EQ(stored().PauseCounts.at("manual|"), 2);
  clock->advance(std::chrono::minutes(10));
  EXPECT_EQ(c->GetSnapshot().Phase, P::idle);
  EXPECT_TRUE(calls.empty());

  // A disconnect ends the pause; the timer then finds nothing to resume.
  ASSERT_FALSE(c->Disconnect(ctx).second);
  EXPECT_FALSE(stored().PauseUntilEpochMs);
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(calls.empty());
}

TEST_F(PauseTest, TheHistoryStaysWithinItsBounds) {
  PersistedState full;
  full.DesiredState = "connected";
  for (int i = 0; i < 64; ++i) full.PauseCounts[fmt::format("manual|h{}.example", i)] = 1;
  full.PauseCounts["manual|h0.example"] = 2147483647;
  build(full);
  connectFirst("xray-legacy");
  ASSERT_FALSE(c->Pause(ctx, 5, "manual", "h0.example").second);
  EXPECT_EQ(stored().PauseCounts.size(), 64u);
  EXPECT_EQ(stored().PauseCounts.at("manual|h0.example"), 2147483647);
  ASSERT_FALSE(c->Pause(ctx, 5, "compatibility", "").second);
  EXPECT_EQ(stored().PauseCounts.size(), 64u);
  EXPECT_EQ(stored().PauseCounts.at("compatibility|"), 1);
}

TEST_F(PauseTest, AStoredCountAtTheTopOfTheRangeSaturates) {
  for (const std::int64_t storedCount :
       {std::numeric_limits<std::int64_t>::max(), std::int64_t{2147483648}, std::int64_t{-5}}) {
    SCOPED_TRACE(storedCount);
    PersistedState state;
    state.DesiredState = "connected";
    state.PauseCounts["manual|"] = storedCount;
    build(state);
    connectFirst("xray-legacy");
    ASSERT_FALSE(c->Pause(ctx, 5, "manual", "").second);
    EXPECT_EQ(stored().PauseCounts.at("manual|"), storedCount < 0 ? 1 : 2147483647);
  }
}

TEST_F(PauseTest, ReplacingAPauseDoesNotWaitForATimerThatIsAlreadyFiring) {
  connectFirst("xray-legacy");
  ASSERT_FALSE(c->Pause(ctx, 5, "manual", "").second);
  ASSERT_EQ(clock->waiters(), 1u);
  calls.clear();

  // While the second pause holds the lifecycle lock, the first timer fires
  // on another thread and waits for that lock.
  std::thread firing;
  const TimePoint due = clock->now() + std::chrono::minutes(5);
  store->onSave = [&](const PersistedState&) {
    if (firing.joinable()) return;
    firing = std::thread([this] { clock->advance(std::chrono::minutes(5)); });
    // The clock reads the due time once the timer has been taken to fire.
    while (clock->now() < due) std::this_thread::yield();
  };
  auto [s, err] = c->Pause(ctx, 60, "manual", "");
  store->onSave = nullptr;
  firing.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(c->GetSnapshot().Phase, P::idle);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(CoordinatorTestPeer::hasPauseTimer(*c));
  EXPECT_EQ(stored().PauseUntilEpochMs, c->nowMs() + 55 * 60 * 1000);
}

TEST_F(PauseTest, ATimerAlreadyFiringWhenShutdownRunsResumesNothing) {
  connectFirst("xray-legacy");
  ASSERT_FALSE(c->Pause(ctx, 5, "manual", "").second);
  const std::int64_t deadline = *stored().PauseUntilEpochMs;
  calls.clear();

  ASSERT_TRUE(c->Shutdown(ctx));
  EXPECT_FALSE(CoordinatorTestPeer::hasPauseTimer(*c));
  clock->advance(std::chrono::minutes(5));

  // A callback taken to fire just before Shutdown stopped its timer has
  // been waiting for the lifecycle lock that Shutdown held; it gets the
  // lock only now.
  CoordinatorTestPeer::firePauseTimer(*c, deadline);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(c->GetSnapshot().Phase, P::idle);
  EXPECT_EQ(stored().PauseUntilEpochMs, deadline);
  EXPECT_EQ(stored().RuntimeBundleJSON, testing::fixtureBundle("xray-legacy"));

  // Nor may any other flow start the engine once the service is stopping.
  auto [s, err] = c->Connect(ctx, testing::fixtureBundle("xray-legacy"));
  EXPECT_EQ(err.text(), "service_stopping");
  EXPECT_TRUE(calls.empty());

  // An explicit resume that arrives once the service is stopping neither
  // starts the engine nor spends the stored pause the next start resumes.
  auto [r, resumeErr] = c->ResumePause(ctx);
  EXPECT_EQ(resumeErr.text(), "service_stopping");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(stored().PauseUntilEpochMs, deadline);
  auto [rc, reconnectErr] = c->Reconnect(ctx);
  EXPECT_EQ(reconnectErr.text(), "service_stopping");
  (void)c->HandleTransientFailure(ctx, "engine_crashed", "engine exited");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(stored().PauseUntilEpochMs, deadline);
  EXPECT_EQ(c->GetSnapshot().Phase, P::idle);
}

}  // namespace
}  // namespace qm::tunnel

namespace qm::tunnel {
namespace {

class StoredPauseTest : public testing::FlowTest {};

// A stored pause deadline is read from disk and may lie anywhere in the
// 64-bit range: the wait to it must not overflow, and the tunnel stays down
// until the deadline without the timer spinning.
TEST_F(StoredPauseTest, AFarStoredDeadlineKeepsTheTunnelDownWithoutOverflow) {
  const std::int64_t farAhead[] = {
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max() / 2,
      10'000'000'000'000,  // some three centuries from the fake clock's start
  };
  for (const std::int64_t deadline : farAhead) {
    SCOPED_TRACE(deadline);
    PersistedState persisted;
    persisted.DesiredState = "connected";
    persisted.RuntimeBundleJSON = testing::fixtureBundle("amneziawg");
    persisted.PauseUntilEpochMs = deadline;
    build(persisted);
    ASSERT_TRUE(c->ResumePersistedState(ctx));
    EXPECT_TRUE(CoordinatorTestPeer::hasPauseTimer(*c));
    clock->advance(std::chrono::hours(3));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(c->GetSnapshot().Phase, P::idle);
    EXPECT_EQ(stored().PauseUntilEpochMs, deadline);
    EXPECT_TRUE(CoordinatorTestPeer::hasPauseTimer(*c));
    ASSERT_TRUE(c->Shutdown(ctx));
  }
}

}  // namespace
}  // namespace qm::tunnel
