// Teardown: disconnect, failover preparation and shutdown, with the rules
// decision of each intent.
#include <atomic>
#include <thread>

#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;

class TeardownTest : public testing::FlowTest {};

// Both intents walk the same phases, stop the engine once and store "idle" with an empty bundle.
// They differ only in the rules: these stay up only for a failover whose profile had the kill
// switch on.
TEST_F(TeardownTest, DisconnectAndFailoverDecideTheRulesByIntent) {
  struct Case {
    const char* name;
    const char* fixture;  // kill switch on for "amneziawg", off for "xray-legacy"
    bool failover;
    bool wantRulesKept;
    bool wantPreservedField;
  };
  const Case cases[] = {
      {"disconnect with the kill switch", "amneziawg", false, false, false},
      {"disconnect without it", "xray-legacy", false, false, false},
      {"failover with the kill switch", "amneziawg", true, true, true},
      {"failover without it", "xray-legacy", true, false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Firewall and logger are replaced before build(), so that no rules or records carry over from
    // the previous case.
    firewall = std::make_shared<testing::InspectingFirewall>();
    logger = std::make_shared<testing::RecordingLogger>();
    build();
    connectFirst(tc.fixture);
    auto [s, err] = tc.failover ? c->PrepareForFailover(ctx) : c->Disconnect(ctx);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(phases(), (std::vector<P>{P::disconnecting, P::idle}));
    EXPECT_EQ(calls, std::vector<std::string>{"disconnect"});
    EXPECT_EQ(s.KillSwitchArmed, tc.wantRulesKept);
    EXPECT_EQ(s.Protocol, "");
    EXPECT_EQ(stored().DesiredState, "idle");
    EXPECT_EQ(stored().RuntimeBundleJSON, "");
    const auto records = logger->records();
    // The teardown's closing record must be the last one logged, and the comparison below demands
    // exactly one field in it.
    ASSERT_EQ(records.back().eventId, 1307);
    EXPECT_EQ(records.back().fields,
              (LogFields{LogField{"kill_switch_preserved", tc.wantPreservedField}}));
  }
}

// The time allowed to a disconnect counts from when it gets the lifecycle lock, not from when it
// was asked. Otherwise a long recovery would use it up and the engine stop would start with an
// expired context.
TEST_F(TeardownTest, ADisconnectQueuedBehindAnotherFlowGetsItsWholeDeadline) {
  connectFirst("xray-legacy");
  std::optional<TimePoint> hookDeadline;
  // Starts as true so that the check below fails if the hook never runs.
  bool hookCtxDone = true;
  // Starts from the fixture's hooks and replaces only the disconnect one.
  CoordinatorHooks h = hooks();
  h.disconnectHook = [&](const Context& hookCtx) -> Status {
    hookDeadline = hookCtx.deadline();
    hookCtxDone = hookCtx.done();
    return {};
  };
  c->installHooks(h);

  // A recovery holds the lifecycle lock for 90 s of the clock while the
  // disconnect, asked with 12 s, waits for it.
  const Context asked = Context::withTimeout(ctx, std::chrono::seconds(12));
  auto held = c->lockLifecycle();
  std::atomic<bool> entering{false};
  SnapshotResult result;
  std::thread disconnecting([&] {
    entering = true;
    result = c->Disconnect(asked);
  });
  while (!entering) std::this_thread::yield();
  // Only orders the threads: the disconnect must have read its deadline
  // before the clock moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Takes the clock 78 s past the 12 s deadline of `asked`, so the hook can only see a live
  // context if it was given a new deadline.
  clock->advance(std::chrono::seconds(90));
  const TimePoint locked = clock->now();
  held.unlock();
  // `result` and the hook's variables are plain, unsynchronized data; they may be read only after
  // the join.
  disconnecting.join();

  ASSERT_FALSE(result.second) << result.second.text();
  EXPECT_EQ(result.first.Phase, P::idle);
  EXPECT_FALSE(hookCtxDone);
  ASSERT_TRUE(hookDeadline);
  // That is 90 + 12 = 102 s after the request was made.
  EXPECT_EQ(*hookDeadline, locked + std::chrono::seconds(12));
}

TEST_F(TeardownTest, WithoutATunnelOnlyAnExplicitTeardownActs) {
  // With no tunnel a failover has nothing to prepare: it succeeds without a save or an engine
  // call.
  auto [f, e1] = c->PrepareForFailover(ctx);
  ASSERT_FALSE(e1);
  EXPECT_EQ(store->saved().size(), 0u);
  EXPECT_TRUE(calls.empty());

  // Blocked with rules applied but no engine running: an explicit disconnect still lifts the rules
  // and saves "idle", yet leaves the phase alone and skips the engine hook.
  CoordinatorTestPeer::walkTo(*c, P::blocked);
  c->setKillSwitchApplied(true);
  auto [d, e2] = c->Disconnect(ctx);
  ASSERT_FALSE(e2);
  EXPECT_EQ(d.Phase, P::blocked);
  EXPECT_FALSE(d.KillSwitchArmed);
  EXPECT_EQ(store->saved().back().DesiredState, "idle");
  EXPECT_TRUE(calls.empty());
}

TEST_F(TeardownTest, AFailedEngineStopEndsInErrorAndKeepsTheStoredIntent) {
  connectFirst("amneziawg");
  const PersistedState before = stored();
  disconnectError = Error("engine stuck");
  auto [s, err] = c->Disconnect(ctx);
  EXPECT_EQ(err.text(), "engine stuck");
  EXPECT_EQ(s.Phase, P::error);
  EXPECT_EQ(s.LastErrorCode, "disconnect_failed");
  // An explicit disconnect removes the rules even so.
  EXPECT_FALSE(s.KillSwitchArmed);
  // The whole stored state is unchanged, desired state and bundle included, because the stop did
  // not succeed.
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(ringHas("engine disconnect failed: engine stuck"));
}

// Rules outlast a shutdown only if the kill switch is enabled in the persisted state or a mode is
// recorded; being armed at that moment is not enough.
TEST_F(TeardownTest, ShutdownKeepsWhatMustSurviveTheStop) {
  struct Case {
    const char* name;
    std::function<void(TeardownTest&)> setUp;
    std::string wantError;
    bool wantHook;
    bool wantRulesKept;
    std::string wantDesired;
  };
  const Case cases[] = {
      {"kill switch persistently enabled",
       [](TeardownTest& t) {
         // The "xray-legacy" profile leaves the kill switch off, so only this persisted setting
         // can be what keeps the rules.
         PersistedState s;
         s.KillSwitchEnabled = true;
         t.build(s);
         t.connectFirst("xray-legacy");
       },
       "", true, true, "idle"},
      {"armed but not persistently enabled",
       [](TeardownTest& t) {
         t.connectFirst("xray-legacy");
         t.c->setKillSwitchApplied(true);
       },
       "", true, false, "idle"},
      {"a recorded mode",
       [](TeardownTest& t) {
         // Set before connecting; this is the one case whose stored state ends as
         // "kill_switch_armed".
         t.mode = "strict";
         t.connectFirst("amneziawg");
       },
       "", true, true, "kill_switch_armed"},
      {"a previous teardown failed",
       [](TeardownTest& t) {
         t.connectFirst("xray-legacy");
         t.disconnectError = Error("engine stuck");
         (void)t.c->Disconnect(t.ctx);
         // The engine would now stop without error and the call list is empty, so a missing
         // "disconnect" shows that Shutdown itself skipped the hook.
         t.disconnectError = Error();
         t.calls.clear();
       },
       "disconnect_failed: shutdown skipped cleanup after previous disconnect failure", false,
       false, "connected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The recorded-mode case sets this fixture member, which would otherwise leak into the case
    // after it.
    mode.clear();
    firewall = std::make_shared<testing::InspectingFirewall>();
    build();
    tc.setUp(*this);
    auto st = c->Shutdown(ctx);
    EXPECT_EQ(st ? std::string() : st.error().text(), tc.wantError);
    EXPECT_EQ(calls == std::vector<std::string>{"disconnect"}, tc.wantHook);
    EXPECT_EQ(c->GetSnapshot().KillSwitchArmed, tc.wantRulesKept);
    EXPECT_EQ(stored().DesiredState, tc.wantDesired);
  }
}

}  // namespace
}  // namespace qm::tunnel
