// The coordinator's persisted desired state: persist, load at start, resume,
// the two clears and the pause-resume timer, on a fake clock.
#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using testing::FakeStore;
using testing::InspectingFirewall;
using testing::SnapshotRecorder;

// Runs the coordinator against a fake store and a fake clock, so that saved records, load results
// and timer expiry are all under the test's control. A test usually calls load() to put a record
// into memory, then ResumePersistedState to act on it, and looks at the store, the snapshot and
// the timer. The store and the clock outlive rebuild(), which replaces the coordinator alone.
// Saves made before a rebuild therefore remain in the store's list.
class DesiredStateTest : public ::testing::Test {
 protected:
  void SetUp() override { rebuild(); }

  // The clock is set straight after construction, before any deadline is computed, so that nowMs()
  // and the pause timer both follow the fake clock.
  void rebuild(std::shared_ptr<FirewallController> firewall = nullptr) {
    c = NewCoordinator(store, {}, std::move(firewall), {});
    c->setClock(clock);
  }
  Status persist(PersistedState s) {
    // persist runs under the lifecycle lock here, and the lock is released when the helper
    // returns, so callers must not already hold it.
    auto lifecycle = c->lockLifecycle();
    return c->persist(ctx, std::move(s));
  }
  Status load(PersistedState s) {
    store->loadResult = std::move(s);
    return c->LoadPersistedState(ctx);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Members are initialised in declaration order, so the clock has to stay above the context that
  // is built from it.
  Context ctx = Context::background(clock);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<Coordinator> c;
};

// The default bundle "{}" is not empty, so it gets past the check for a missing bundle, but it has
// no schema and a resumed connect refuses it.
PersistedState wanted(std::string desired, std::string bundle = "{}") {
  PersistedState s;
  s.DesiredState = std::move(desired);
  s.RuntimeBundleJSON = std::move(bundle);
  return s;
}

TEST_F(DesiredStateTest, PersistKeepsPauseCountsAndTellsListenersOnlyOfPreferenceChanges) {
  PersistedState counted = wanted("connected");
  counted.PauseCounts = {{"manual", 3}};
  ASSERT_TRUE(persist(counted));

  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  // Drops the snapshot delivered at registration, so the counts below cover nothing but what
  // persist sends.
  heard.clear();
  ASSERT_TRUE(persist(wanted("connected", "{\"a\":1}")));
  // The new record was built without pause counts, yet the saved one has manual at 3. persist
  // carries the counts over from the state it already holds, so callers need not copy them.
  EXPECT_EQ(store->saved().back().PauseCounts, counted.PauseCounts);
  // A changed bundle is not a preference, so listeners hear nothing of it.
  EXPECT_EQ(heard.count(), 0u);

  PersistedState enabled = wanted("kill_switch_armed");
  enabled.KillSwitchEnabled = true;
  enabled.KillSwitchMode = "strict";
  ASSERT_TRUE(persist(enabled));
  ASSERT_EQ(heard.count(), 1u);
  EXPECT_TRUE(heard.heard()[0].KillSwitchEnabled);
  EXPECT_EQ(heard.heard()[0].KillSwitchMode, "strict");
  // Saving the same record again succeeds, but no preference differs from the one in memory, so
  // the count stays at 1.
  EXPECT_TRUE(persist(enabled));
  EXPECT_EQ(heard.count(), 1u);
}

TEST_F(DesiredStateTest, AFailedSaveChangesNothingInMemory) {
  ASSERT_TRUE(persist(wanted("connected", "{\"first\":1}")));
  store->saveError = Error("disk full");
  PersistedState enabled = wanted("kill_switch_armed", "{\"second\":2}");
  enabled.KillSwitchEnabled = true;
  // The store's own error must come back, not a new one with similar text.
  EXPECT_TRUE(persist(enabled).error().sameAs(store->saveError));
  // Memory may change only after the save has succeeded. Otherwise the running state would claim a
  // bundle and a kill switch setting that are lost at the next start.
  EXPECT_EQ(CoordinatorTestPeer::persisted(*c).RuntimeBundleJSON, "{\"first\":1}");
  EXPECT_FALSE(c->GetSnapshot().KillSwitchEnabled);
}

TEST_F(DesiredStateTest, LoadingAdoptsTheStateAndReadsTheRulesBack) {
  auto fw = std::make_shared<InspectingFirewall>();
  fw->setInstalled(true, true, 4);
  // SetUp built a coordinator without a firewall, so it has to be replaced before there are any
  // rules to read back.
  rebuild(fw);
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  heard.clear();

  PersistedState s = wanted("kill_switch_armed", "{\"bundle\":1}");
  s.KillSwitchEnabled = true;
  s.KillSwitchMode = "soft";
  s.PauseUntilEpochMs = 123;
  ASSERT_TRUE(load(s));
  Snapshot snap = c->GetSnapshot();
  EXPECT_TRUE(snap.KillSwitchArmed);
  EXPECT_TRUE(snap.KillSwitchEnabled);
  EXPECT_EQ(snap.KillSwitchMode, "soft");
  EXPECT_EQ(snap.PauseUntilEpochMs, 123);
  EXPECT_EQ(CoordinatorTestPeer::persisted(*c), s);
  // A load may notify more than once, so only the last snapshot is held to the final state.
  EXPECT_FALSE(heard.heard().empty());
  EXPECT_TRUE(heard.heard().back().KillSwitchEnabled);

  // A failed load changes nothing.
  store->loadResult = fail("parse persisted state: unexpected end of JSON input");
  EXPECT_FALSE(c->LoadPersistedState(ctx));
  EXPECT_EQ(CoordinatorTestPeer::persisted(*c), s);
}

TEST_F(DesiredStateTest, ResumeActsOnTheDesiredState) {
  struct Case {
    const char* name;
    PersistedState state;
    std::string wantError;  // prefix
  };
  // The two empty-bundle rows fail before any connect, while the "{}" row gets as far as bundle
  // parsing. A desired state that is not known is treated like idle and gives no error.
  const Case cases[] = {
      {"idle", wanted("idle"), ""},
      {"unknown desire", wanted("sleeping"), ""},
      {"connected without a bundle", wanted("connected", ""),
       "no_active_session: persisted desired state has no runtime bundle"},
      {"armed without a bundle", wanted("kill_switch_armed", ""),
       "no_active_session: persisted desired state has no runtime bundle"},
      // The resumed connect refuses a bundle that does not parse and
      // leaves the stored record as it was.
      {"armed with a bad bundle", wanted("kill_switch_armed"), "runtime bundle schema is required"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    rebuild();
    ASSERT_TRUE(load(tc.state));
    auto st = c->ResumePersistedState(ctx);
    if (tc.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(tc.wantError)) << st.error().text();
    }
    // Checked for the failing rows as well: a resume that fails must leave the record in memory as
    // it was loaded.
    EXPECT_EQ(CoordinatorTestPeer::persisted(*c), tc.state);
  }
}

TEST_F(DesiredStateTest, AFuturePauseArmsTheTimerAndResumesNothing) {
  PersistedState s = wanted("connected");
  s.PauseUntilEpochMs = c->nowMs() + 60000;
  ASSERT_TRUE(load(s));
  const std::size_t savesBefore = store->saved().size();
  ASSERT_TRUE(c->ResumePersistedState(ctx));
  EXPECT_TRUE(CoordinatorTestPeer::hasPauseTimer(*c));
  // The pause is still 60 seconds ahead, so the resume has nothing to write and starts no connect.
  // It only arms the timer.
  EXPECT_EQ(store->saved().size(), savesBefore);
  EXPECT_EQ(c->GetSnapshot().Phase, TunnelPhase::idle);
}

TEST_F(DesiredStateTest, APassedPauseIsDroppedFromTheFileBeforeResuming) {
  // An idle desire leaves nothing to resume, so the single save counted below can only be the one
  // that removes the pause.
  PersistedState s = wanted("idle", "");
  s.PauseUntilEpochMs = c->nowMs() - 1;
  s.PauseCounts = {{"manual", 1}};
  ASSERT_TRUE(load(s));
  ASSERT_TRUE(c->ResumePersistedState(ctx));
  ASSERT_EQ(store->saved().size(), 1u);
  EXPECT_FALSE(store->saved()[0].PauseUntilEpochMs);
  EXPECT_EQ(store->saved()[0].PauseCounts, s.PauseCounts);
  EXPECT_FALSE(CoordinatorTestPeer::hasPauseTimer(*c));
  EXPECT_FALSE(c->GetSnapshot().PauseUntilEpochMs);
}

// The timer acts only for the deadline it was armed for and re-arms itself
// when it fires early.
TEST_F(DesiredStateTest, ThePauseTimerFollowsThePersistedDeadline) {
  const std::int64_t deadline = c->nowMs() + 1000;
  PersistedState s = wanted("connected");
  s.PauseUntilEpochMs = deadline;
  ASSERT_TRUE(load(s));
  ASSERT_TRUE(c->ResumePersistedState(ctx));
  // The armed timer is the clock's one waiter, so this count tells whether a timer is pending.
  EXPECT_EQ(clock->waiters(), 1u);

  // Moving the wall clock back makes the timer fire before the deadline.
  clock->set(clock->now() - std::chrono::seconds(5));
  // Call the start time T, which puts the deadline at T+1000 ms. The wall clock was set to T-5000,
  // and after one second it reads T-4000. The timer fires 5000 ms too early and has to wait again.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(clock->waiters(), 1u);  // re-armed for the remaining time
  // Five more seconds bring the wall clock to T+1000, exactly the deadline. The timer fires for
  // good and leaves no waiter.
  clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(clock->waiters(), 0u);

  // A timer whose pause was replaced meanwhile does nothing, not even re-arm.
  s.PauseUntilEpochMs = c->nowMs() + 1000;
  ASSERT_TRUE(load(s));
  ASSERT_TRUE(c->ResumePersistedState(ctx));
  s.PauseUntilEpochMs = c->nowMs() + 60000;
  ASSERT_TRUE(load(s));
  // The timer armed for 1000 ms fires, but the record now asks for 60000 ms. The deadlines differ,
  // so it stops there. The second load armed nothing by itself; the new pause gets its timer from
  // the next ResumePersistedState.
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(clock->waiters(), 0u);

  // A stopped timer never fires.
  ASSERT_TRUE(c->ResumePersistedState(ctx));
  EXPECT_EQ(clock->waiters(), 1u);
  ASSERT_TRUE(c->ClearPersistedSession(ctx));
  EXPECT_FALSE(CoordinatorTestPeer::hasPauseTimer(*c));
  EXPECT_EQ(clock->waiters(), 0u);
}

TEST_F(DesiredStateTest, ClearsForgetTheSessionAndKeepTheCounters) {
  // Both clears are held to the same expectations except for the kill switch fields, which survive
  // only the preserving one.
  for (bool preserve : {true, false}) {
    SCOPED_TRACE(preserve ? "preserving" : "full");
    rebuild();
    PersistedState s = wanted("kill_switch_armed", "{\"bundle\":1}");
    s.KillSwitchEnabled = true;
    s.KillSwitchMode = "strict";
    s.PauseUntilEpochMs = c->nowMs() + 1000;
    s.PauseCounts = {{"manual", 2}};
    s.LocalSiteRules = desktopruntime::localSiteRulesBlock{"{}", nullptr};
    ASSERT_TRUE(load(s));
    ASSERT_TRUE(preserve ? c->ClearPersistedSessionPreservingKillSwitch(ctx)
                         : c->ClearPersistedSession(ctx));
    const PersistedState saved = store->saved().back();
    EXPECT_EQ(saved.DesiredState, "idle");
    EXPECT_EQ(saved.RuntimeBundleJSON, "");
    EXPECT_FALSE(saved.PauseUntilEpochMs);
    EXPECT_FALSE(saved.LocalSiteRules);
    EXPECT_EQ(saved.PauseCounts, s.PauseCounts);
    // The fake clock does not move between the clear and this check, so the new timestamp can be
    // compared exactly.
    EXPECT_EQ(saved.UpdatedAtMs, c->nowMs());
    EXPECT_EQ(saved.KillSwitchEnabled, preserve);
    EXPECT_EQ(saved.KillSwitchMode, preserve ? "strict" : "");
    // The snapshot must agree with the saved record, or clients would see a kill switch setting
    // that is no longer stored.
    EXPECT_EQ(c->GetSnapshot().KillSwitchEnabled, preserve);
  }
}

}  // namespace
}  // namespace qm::tunnel
