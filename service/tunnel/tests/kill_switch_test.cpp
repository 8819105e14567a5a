// Kill-switch control against a scripted firewall.
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using testing::FakeStore;
using testing::InspectingFirewall;
using testing::RecordingFirewall;
using testing::RecordingLogger;
using testing::SnapshotRecorder;

WFPFilterRule namedRule(std::string name, std::string alias) {
  WFPFilterRule r;
  r.Name = std::move(name);
  r.InterfaceAlias = std::move(alias);
  return r;
}
// The empty alias ties this rule to no interface, which is why it survives in the form installed
// before a tunnel exists, while the permit rule bound to quellmark0 drops out.
const WFPFilterRule kBlockAll = namedRule("block-all", "");
const WFPFilterRule kPermitTunnel = namedRule("permit-tunnel", "quellmark0");

// What the scripted compiler returns. Tests compare it by equality with what reached Apply, so a
// rule lost or altered on the way shows up.
KillSwitchProfile fullProfile() {
  KillSwitchProfile p;
  p.TunnelInterfaceAlias = "quellmark0";
  p.TunnelInterfaceRequired = true;
  p.EndpointIPs = {"192.0.2.30"};
  p.EndpointPort = 51820;
  p.Rules = {kBlockAll, kPermitTunnel};
  return p;
}

int countOf(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

// Drives a coordinator whose mapper and profile compiler are scripted, so a test controls each
// step between the stored bundle and the firewall. Tests call build themselves because each needs
// its own firewall and persisted state.
class KillSwitchTest : public ::testing::Test {
 protected:
  // Builds the coordinator around the firewall; the persisted state is
  // loaded as at service start.
  void build(std::shared_ptr<FirewallController> firewall, PersistedState persisted = {}) {
    firewall_ = std::move(firewall);
    // A new store and logger for each build let a test that loops over cases expect exact saves
    // and event ids per case. The clock, the scripted errors and mapped are not reset here.
    store = std::make_shared<FakeStore>();
    logger = std::make_shared<RecordingLogger>();
    store->loadResult = persisted;
    c = NewCoordinator(store, {}, firewall_, {});
    c->setClock(clock);
    c->setLogger(logger);
    // Records the site rules before checking mapError, so failed mappings are listed too. Both
    // returns spell out the Result type because the lambda has no declared return type and the
    // deduced ones must agree.
    c->setRuntimeConfigMapper([this](const desktopruntime::runtimeBundleEnvelope& env, TimePoint) {
      mapped.push_back(env.localSiteRulesBlock);
      if (mapError) return Result<desktopruntime::RuntimeConfig>(fail(mapError));
      desktopruntime::RuntimeConfig cfg;
      cfg.Protocol = env.Protocol;
      return Result<desktopruntime::RuntimeConfig>(cfg);
    });
    c->setKillSwitchProfileCompiler(
        [this](const desktopruntime::runtimeBundleEnvelope&,
               const desktopruntime::AppSplitTunnelConfig&) -> Result<KillSwitchProfile> {
          // Read when the compiler is called, so a test can set the error after build.
          if (compileError) return fail(compileError);
          return fullProfile();
        });
    ASSERT_TRUE(c->LoadPersistedState(ctx));
  }

  // By default this is a service that was meant to be connected with the kill switch off; tests
  // override just the switch and its mode.
  static PersistedState withBundle(const std::string& fixture, bool enabled = false,
                                   std::string mode = "") {
    PersistedState s;
    s.DesiredState = "connected";
    s.RuntimeBundleJSON = testing::fixtureBundle(fixture);
    s.KillSwitchEnabled = enabled;
    s.KillSwitchMode = std::move(mode);
    return s;
  }

  std::vector<std::string> firewallCalls() const {
    return static_cast<RecordingFirewall&>(*firewall_).calls();
  }
  std::vector<std::string> ringLines() const {
    // An unchecked cast: it holds as long as the coordinator keeps its in-memory diagnostics ring.
    return static_cast<MemoryDiagnosticsRing&>(*c->diagnosticsRing()).lines();
  }
  bool ringHas(const std::string& line) const {
    auto lines = ringLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<FirewallController> firewall_;
  std::shared_ptr<Coordinator> c;
  std::vector<std::optional<desktopruntime::localSiteRulesBlock>> mapped;
  Error mapError;
  Error compileError;
};

// Without a bundle there is nothing to compile a profile from, so the setting is stored and shown
// while the firewall stays as it is.
TEST_F(KillSwitchTest, EnablingWithoutABundleOnlySavesThePreference) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw);
  // Seeds an old error so that the empty code and message checked below prove that a successful
  // change clears them.
  CoordinatorTestPeer::walkTo(*c, P::error, [](Snapshot& s) {
    s.LastErrorCode = "engine_crashed";
    s.LastErrorMessage = "engine_crashed: gone";
  });
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());

  auto [snap, err] = c->SetKillSwitch(ctx, true);
  ASSERT_FALSE(err) << err.text();
  // Counts changes only, because the inspecting firewall also records the reads the coordinator
  // makes.
  EXPECT_EQ(countOf(fw->calls(), "Apply") + countOf(fw->calls(), "Remove"), 0);
  EXPECT_TRUE(snap.KillSwitchEnabled);
  EXPECT_FALSE(snap.KillSwitchArmed);
  EXPECT_EQ(snap.LastErrorCode, "");
  EXPECT_EQ(snap.LastErrorMessage, "");
  EXPECT_TRUE(heard.heard().back().KillSwitchEnabled);
  ASSERT_EQ(store->saved().size(), 1u);
  const PersistedState saved = store->saved()[0];
  // The preference is on, yet the desired state is not the armed one, since no rules were
  // installed.
  EXPECT_EQ(saved.DesiredState, "idle");
  EXPECT_TRUE(saved.KillSwitchEnabled);
  // Exact equality works because nothing in this test advances the fake clock.
  EXPECT_EQ(saved.UpdatedAtMs, c->nowMs());
  EXPECT_TRUE(
      ringHas("kill switch preference saved without active runtime bundle; WFP rules unchanged"));
  EXPECT_EQ(logger->eventIds(), std::vector<int>{1400});
}

// While idle there is no tunnel interface to permit, so a reduced profile is installed, and the
// saved desired state records that the switch is armed without a tunnel.
TEST_F(KillSwitchTest, EnablingWhileIdleInstallsThePreTunnelFormAndArmsTheDesiredState) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw, withBundle("amneziawg", false, "soft"));

  auto [snap, err] = c->SetKillSwitch(ctx, true);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(fw->applied().size(), 1u);
  EXPECT_EQ(fw->applied()[0], preTunnelProfile(fullProfile()));
  // Pins the concrete result as well: of the two compiled rules, block-all alone remains. The
  // comparison above runs preTunnelProfile on both sides, so it would not notice a mistake in that
  // function.
  EXPECT_EQ(fw->applied()[0].Rules, std::vector<WFPFilterRule>{kBlockAll});
  EXPECT_TRUE(snap.KillSwitchArmed);
  EXPECT_TRUE(snap.KillSwitchEnabled);
  const PersistedState saved = store->saved().back();
  EXPECT_EQ(saved.DesiredState, "kill_switch_armed");
  EXPECT_TRUE(saved.KillSwitchEnabled);
  EXPECT_EQ(saved.KillSwitchMode, "soft");  // carried over unchanged
  EXPECT_EQ(saved.RuntimeBundleJSON, testing::fixtureBundle("amneziawg"));
  EXPECT_EQ(logger->eventIds(), (std::vector<int>{1400, 1402}));
  // Index 1 is the second event, 1402; its fields describe the bundle the profile was built from.
  EXPECT_EQ(logger->records()[1].fields, (LogFields{{"protocol", std::string("amneziawg")},
                                                    {"routing_mode", std::string("full_tunnel")},
                                                    {"server_id", std::string("fi-hel-03")}}));
}

// With the tunnel up, the interface-bound permit rule must go in too, or the block would also stop
// the tunnel's own traffic. Degraded counts as up here.
TEST_F(KillSwitchTest, EnablingWhileConnectedInstallsTheWholeProfile) {
  for (P phase : {P::connected, P::degraded}) {
    SCOPED_TRACE(phaseName(phase));
    auto fw = std::make_shared<InspectingFirewall>();
    build(fw, withBundle("amneziawg"));
    CoordinatorTestPeer::walkTo(*c, phase);
    auto [snap, err] = c->SetKillSwitch(ctx, true);
    ASSERT_FALSE(err) << err.text();
    ASSERT_EQ(fw->applied().size(), 1u);
    EXPECT_EQ(fw->applied()[0], fullProfile());
    // Arming changes protection, not the tunnel, so the phase stays.
    EXPECT_EQ(snap.Phase, phase);
  }
}

TEST_F(KillSwitchTest, DisablingRemovesTheRulesAndKeepsATunnelWanted) {
  struct Case {
    const char* name;
    PersistedState persisted;
    P phase;
    const char* wantDesired;
  };
  // The desired state after disarming depends on the tunnel: with no bundle it falls to idle,
  // while the two connected cases keep \"connected\", so turning the switch off does not also
  // record a wish to disconnect.
  const Case cases[] = {
      {"no bundle", PersistedState{}, P::idle, "idle"},
      {"connected AmneziaWG", withBundle("amneziawg", true), P::connected, "connected"},
      {"connected legacy Xray", withBundle("xray-legacy", true), P::connected, "connected"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fw = std::make_shared<InspectingFirewall>();
    // Set before build, so the rules are already in place when the persisted state is loaded, as
    // after a service restart.
    fw->setInstalled(true, true, 2);
    build(fw, tc.persisted);
    CoordinatorTestPeer::walkTo(*c, tc.phase);
    auto [snap, err] = c->SetKillSwitch(ctx, false);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(countOf(fw->calls(), "Remove"), 1);
    EXPECT_FALSE(snap.KillSwitchArmed);
    EXPECT_FALSE(snap.KillSwitchEnabled);
    EXPECT_EQ(snap.Phase, tc.phase);
    // Reads the last save, the state a restart would load.
    EXPECT_EQ(store->saved().back().DesiredState, tc.wantDesired);
    EXPECT_EQ(logger->eventIds(), (std::vector<int>{1400, 1403, 1408}));
  }
}

// These two kinds of tunnel must be disconnected before the rules can go. The refusal comes before
// any change to the firewall or the store, so the switch stays armed and enabled.
TEST_F(KillSwitchTest, DisablingIsRefusedDuringSmartAWGAndNativeXrayTunnels) {
  struct Case {
    const char* fixture;
    P phase;
    const char* want;
  };
  const Case cases[] = {
      {"smart-awg", P::connected, "disconnect Smart AWG before disabling kill switch"},
      {"smart-awg", P::degraded, "disconnect Smart AWG before disabling kill switch"},
      {"xray-native", P::connected, "disconnect native Xray TUN before disabling kill switch"},
      {"xray-native", P::degraded, "disconnect native Xray TUN before disabling kill switch"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.fixture, phaseName(tc.phase)));
    auto fw = std::make_shared<InspectingFirewall>();
    fw->setInstalled(true, true, 2);
    build(fw, withBundle(tc.fixture, true));
    // Comparing with a std::string compares the text; two plain char pointers would compare
    // addresses.
    const std::string protocol =
        tc.fixture == std::string("smart-awg") ? "amneziawg" : "xray.reality";
    // No real connect takes place, so the mutation supplies the protocol a connected snapshot
    // would show.
    CoordinatorTestPeer::walkTo(*c, tc.phase, [&](Snapshot& s) { s.Protocol = protocol; });
    auto [snap, err] = c->SetKillSwitch(ctx, false);
    EXPECT_EQ(err.text(), tc.want);
    EXPECT_EQ(countOf(fw->calls(), "Apply") + countOf(fw->calls(), "Remove"), 0);
    EXPECT_TRUE(snap.KillSwitchArmed);
    EXPECT_TRUE(snap.KillSwitchEnabled);
    EXPECT_TRUE(store->saved().empty());
  }
}

// Apply succeeds, but the inspection finds an incomplete set: the rules stay
// when the kill switch was already persistently enabled, else they go.
TEST_F(KillSwitchTest, IncompleteProtectionFailsTheArm) {
  for (bool wasEnabled : {true, false}) {
    SCOPED_TRACE(wasEnabled ? "preference enabled" : "preference disabled");
    auto fw = std::make_shared<InspectingFirewall>();
    // Apply will still return success and count two filters, but the inspection then reports the
    // protection as inactive. That is the gap between a successful call and rules that really
    // protect.
    fw->applyMakesComplete = false;
    build(fw, withBundle("amneziawg", wasEnabled));
    auto [snap, err] = c->SetKillSwitch(ctx, true);
    EXPECT_EQ(err.text(), "kill_switch_arm_failed: wfp_protection_incomplete");
    // With the preference already on, taking the rules out would drop protection that is still
    // wanted, so none are removed; with it off, the failed attempt is undone by one Remove.
    EXPECT_EQ(countOf(fw->calls(), "Remove"), wasEnabled ? 0 : 1);
    EXPECT_EQ(
        ringHas("firewall rules preserved after failed set (kill-switch persistently enabled)"),
        wasEnabled);
    EXPECT_FALSE(snap.KillSwitchArmed);
    EXPECT_EQ(snap.KillSwitchEnabled, wasEnabled);  // the preference is not changed
    EXPECT_TRUE(store->saved().empty());
    // Both cases log the same first two events; 1406 follows only where the rules were kept,
    // matching the ring line checked above.
    std::vector<int> want = {1400, 1407};
    if (wasEnabled) want.push_back(1406);
    EXPECT_EQ(logger->eventIds(), want);
  }
}

// Each case fails one step on the way to the firewall, in order: parsing, preflight, mapping,
// compiling. None may leave a changed rule, preference or saved state behind.
TEST_F(KillSwitchTest, FailuresBeforeTheFirewallLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    std::string bundle;
    Error preflightError;
    Error mapError;
    Error compileError;
    std::string want;
    std::vector<int> wantEvents;
  };
  // The wording differs by step. A preflight error is passed on as it is, while the other three
  // gain the kill_switch_arm_failed prefix. Parse and compile failures also log 1407; preflight
  // and mapping failures do not.
  const Case cases[] = {
      {"bundle does not parse", "{", {}, {}, {}, "kill_switch_arm_failed: ", {1400, 1407}},
      {"preflight refuses",
       testing::fixtureBundle("amneziawg"),
       Error("runtime_execution_invalid"),
       {},
       {},
       "runtime_execution_invalid",
       {1400}},
      {"configuration invalid",
       testing::fixtureBundle("amneziawg"),
       {},
       Error("runtime bundle expired"),
       {},
       "kill_switch_arm_failed: runtime bundle expired",
       {1400}},
      {"profile does not compile",
       testing::fixtureBundle("amneziawg"),
       {},
       {},
       Error("bootstrap_dns_failed: runtime bundle server.bootstrap_ips is required"),
       "kill_switch_arm_failed: bootstrap_dns_failed: runtime bundle server.bootstrap_ips is "
       "required",
       {1400, 1407}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto fw = std::make_shared<InspectingFirewall>();
    PersistedState persisted;
    persisted.RuntimeBundleJSON = tc.bundle;
    build(fw, persisted);
    // Assigned on each turn, because build does not reset them and an error from the case before
    // would otherwise carry over.
    mapError = tc.mapError;
    compileError = tc.compileError;
    // Installs the preflight hook alone and leaves the other three empty, as arming here makes no
    // connection. The lambda refers to tc, so it is valid for this turn of the loop only.
    c->installHooks(CoordinatorHooks{[&](desktopruntime::runtimeBundleEnvelope&) -> Status {
                                       if (tc.preflightError) return fail(tc.preflightError);
                                       return {};
                                     },
                                     {},
                                     {},
                                     {}});
    auto [snap, err] = c->SetKillSwitch(ctx, true);
    // Matches a prefix because the first case does not fix the parser's own message after the
    // colon.
    EXPECT_TRUE(err.text().starts_with(tc.want)) << err.text();
    if (tc.preflightError) {
      // Checks that the very same error comes back, not merely one with equal text, so callers can
      // still recognise it.
      EXPECT_TRUE(err.sameAs(tc.preflightError));
    }
    EXPECT_EQ(countOf(fw->calls(), "Apply") + countOf(fw->calls(), "Remove"), 0);
    EXPECT_FALSE(snap.KillSwitchEnabled);
    EXPECT_TRUE(store->saved().empty());
    EXPECT_EQ(logger->eventIds(), tc.wantEvents);
  }
}

// Memory follows the store: a setting that could not be saved is never shown.
TEST_F(KillSwitchTest, AFailedSaveReturnsTheStoreErrorAndKeepsTheStoredSetting) {
  // Both paths save: the one that stores just the preference and the one that first installs
  // rules.
  for (const bool withActiveBundle : {false, true}) {
    SCOPED_TRACE(withActiveBundle ? "with bundle" : "without bundle");
    auto fw = std::make_shared<InspectingFirewall>();
    build(fw, withActiveBundle ? withBundle("amneziawg") : PersistedState{});
    const Error storeError("write temp config: disk full");
    // Set after build so that loading is not affected and the failure hits the save made by
    // SetKillSwitch.
    store->saveError = storeError;

    auto [snap, err] = c->SetKillSwitch(ctx, true);
    EXPECT_TRUE(err.sameAs(storeError));
    EXPECT_FALSE(snap.KillSwitchEnabled);
    // Asks again, because a correct returned snapshot would not prove that the coordinator's
    // stored one is unchanged.
    EXPECT_FALSE(c->GetSnapshot().KillSwitchEnabled);
    // The rules that were applied are really in place, and shown so.
    EXPECT_EQ(snap.KillSwitchArmed, withActiveBundle);
    const PersistedState inMemory = CoordinatorTestPeer::persisted(*c);
    EXPECT_FALSE(inMemory.KillSwitchEnabled);
    // Tests for inequality because the kept value differs between the cases: with a bundle it is
    // \"connected\", without one it is the default.
    EXPECT_NE(inMemory.DesiredState, "kill_switch_armed");
  }
}

TEST_F(KillSwitchTest, AFailedRemoveRecordsTheErrorAndReadsTheRulesBack) {
  auto fw = std::make_shared<InspectingFirewall>();
  fw->setInstalled(true, true, 2);
  build(fw, withBundle("amneziawg", true));
  // The fake keeps its rules when Remove fails, so reading them back finds them installed and the
  // switch must still show as armed.
  fw->removeError = Error("WFP transaction aborted");
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());

  auto [snap, err] = c->SetKillSwitch(ctx, false);
  EXPECT_EQ(err.text(), "kill_switch_arm_failed: WFP transaction aborted");
  EXPECT_EQ(snap.LastErrorCode, "kill_switch_arm_failed");
  // The snapshot's message says what was being attempted, while the returned error has the code as
  // its prefix; both end with the firewall's own text.
  EXPECT_EQ(snap.LastErrorMessage, "failed to disarm kill switch: WFP transaction aborted");
  EXPECT_EQ(heard.heard().back().LastErrorCode, "kill_switch_arm_failed");
  EXPECT_TRUE(snap.KillSwitchArmed);
  EXPECT_TRUE(snap.KillSwitchEnabled);
  // A lower bound, so that further reads of the firewall do not break the test.
  EXPECT_GE(countOf(fw->calls(), "Installed"), 2);  // at load and after the failed remove
  EXPECT_TRUE(ringHas("kill switch remove failed: WFP transaction aborted"));
  EXPECT_TRUE(store->saved().empty());
}

// Without inspectors the applied flag follows apply and remove, and no
// filter count is ever shown.
TEST_F(KillSwitchTest, WithoutInspectionTheFlagFollowsApplyAndRemove) {
  // This fake implements neither inspector interface, so the coordinator has no way to ask what is
  // installed and must rely on the outcome of its own calls.
  auto fw = std::make_shared<RecordingFirewall>();
  build(fw, withBundle("amneziawg"));
  EXPECT_TRUE(c->SetKillSwitch(ctx, true).first.KillSwitchArmed);
  // The fake does count two filters internally, but without an inspector that number cannot reach
  // the snapshot, so the field stays unset instead of showing a guess.
  EXPECT_FALSE(c->GetSnapshot().AppliedWFPFilterCount);
  EXPECT_EQ(c->GetSnapshot().ProtectionReasonCode, "");
  EXPECT_FALSE(c->SetKillSwitch(ctx, false).first.KillSwitchArmed);
  // The full list can be compared because no inspection calls are mixed into it.
  EXPECT_EQ(fw->calls(), (std::vector<std::string>{"Apply", "Remove"}));
}

TEST_F(KillSwitchTest, MeasurementFollowsTheInspection) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw);
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  // Drops whatever was heard so far, so the zero checked at the end speaks for the measurements
  // alone.
  heard.clear();

  // Changes the rules behind the coordinator's back; the next GetSnapshot has to discover them by
  // inspecting.
  fw->setInstalled(true, true, 12);
  Snapshot s = c->GetSnapshot();
  EXPECT_TRUE(s.KillSwitchArmed);
  EXPECT_EQ(s.AppliedWFPFilterCount, 12);
  EXPECT_EQ(s.ProtectionReasonCode, "wfp_active");

  // Installed but incomplete: the switch must not show as armed, yet the three filters found are
  // still reported.
  fw->setInstalled(true, false, 3);
  s = c->GetSnapshot();
  EXPECT_FALSE(s.KillSwitchArmed);
  EXPECT_EQ(s.AppliedWFPFilterCount, 3);
  EXPECT_EQ(s.ProtectionReasonCode, "wfp_inactive");

  fw->setInstalled(true, true, 12);
  // Measures the complete set once more, so the flag is true before the inspection starts to fail.
  // Otherwise it would still be false from the step above and could not show that a failure keeps
  // the last known value.
  c->GetSnapshot();
  fw->inspectError = Error("WFP engine unavailable");
  s = c->GetSnapshot();
  EXPECT_TRUE(s.KillSwitchArmed);  // left as it was
  EXPECT_FALSE(s.AppliedWFPFilterCount);
  EXPECT_EQ(s.ProtectionReasonCode, "wfp_state_unknown");
  EXPECT_EQ(heard.count(), 0u);  // measurements tell no one
}

TEST_F(KillSwitchTest, AnInspectionOvertakenByARemoveOrApplyIsDropped) {
  // Rules in place; an inspection reads them, then the kill switch is
  // turned off before the inspection's answer is written.
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw);
  fw->setInstalled(true, true, 12);
  ASSERT_TRUE(c->GetSnapshot().KillSwitchArmed);
  // Runs inside the next GetSnapshot, after the fake has fixed its answer of active with 12
  // filters and before the coordinator receives it. This gives the race in one thread, the same
  // way on each run. The hook fires once, so inspections made by SetKillSwitch do not start it
  // again.
  fw->onInspect = [this] { ASSERT_FALSE(c->SetKillSwitch(ctx, false).second); };
  Snapshot s = c->GetSnapshot();
  EXPECT_EQ(countOf(fw->calls(), "Remove"), 1);
  // Writing the overtaken answer would turn the flag back to true although the rules are gone.
  EXPECT_FALSE(s.KillSwitchArmed);
  EXPECT_EQ(s.ProtectionReasonCode, "wfp_inactive");

  // The other way round: an inspection that found no rules finishes after
  // the kill switch was armed, and must not make a later disconnect think
  // there is nothing to remove.
  build(fw, withBundle("amneziawg"));
  // The same firewall serves both halves, so its state is set explicitly and its call list carries
  // on. The first half made no Apply, which is why a count of one is expected below.
  fw->setInstalled(false, false, 0);
  ASSERT_FALSE(c->GetSnapshot().KillSwitchArmed);
  fw->onInspect = [this] { ASSERT_FALSE(c->SetKillSwitch(ctx, true).second); };
  s = c->GetSnapshot();
  EXPECT_EQ(countOf(fw->calls(), "Apply"), 1);
  // Here the overtaken answer said that nothing was installed; writing it would hide the rules
  // that Apply has just put in.
  EXPECT_TRUE(s.KillSwitchArmed);
  EXPECT_EQ(s.ProtectionReasonCode, "wfp_active");
}

TEST_F(KillSwitchTest, AnInspectionRunsUnderItsOwnDeadline) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw);
  (void)c->GetSnapshot();
  ASSERT_TRUE(fw->lastInspectDeadline);
  // The test passes no context to GetSnapshot, so the deadline comes from the coordinator. It can
  // be compared exactly because the fake clock stands still in between.
  EXPECT_EQ(*fw->lastInspectDeadline, clock->now() + kProtectionInspectionTimeout);
}

TEST_F(KillSwitchTest, SettingTheAppliedFlagToItsValueTellsNoOne) {
  build(std::make_shared<RecordingFirewall>());
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  heard.clear();
  // The flag starts out false, so this call changes nothing and must not notify.
  c->setKillSwitchApplied(false);
  EXPECT_EQ(heard.count(), 0u);
  c->setKillSwitchApplied(true);
  // Of the two calls with true, just the first is a change, which leaves exactly one snapshot
  // heard.
  c->setKillSwitchApplied(true);
  // An ASSERT, because the next line indexes the list and must not run when it is empty.
  ASSERT_EQ(heard.count(), 1u);
  EXPECT_TRUE(heard.heard()[0].KillSwitchArmed);
}

TEST_F(KillSwitchTest, RestoreFallsBackToThePersistedBundleAndInstallsTheWholeProfile) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw, withBundle("amneziawg"));
  // A remembered bundle of nothing but white space counts as absent, so the restore must turn to
  // the persisted one.
  CoordinatorTestPeer::setLastSuccessfulBundle(*c, " \n\t ");
  ASSERT_TRUE(c->restorePersistedKillSwitchProfile(ctx));
  ASSERT_EQ(fw->applied().size(), 1u);
  // The whole profile is expected although the test does not walk to connected; enabling the
  // switch while idle would install the reduced form instead.
  EXPECT_EQ(fw->applied()[0], fullProfile());
  EXPECT_EQ(logger->eventIds(), std::vector<int>{1402});

  // Now the persisted state has no bundle either, so both sources are blank and the restore must
  // report that, not install something empty.
  build(fw);
  CoordinatorTestPeer::setLastSuccessfulBundle(*c, " ");
  EXPECT_EQ(c->restorePersistedKillSwitchProfile(ctx).error().text(),
            "cannot restore previous kill-switch profile: persisted runtime bundle is empty");
  compileError = Error("awg_smart_core_unverified");
  // The remembered bundle is usable this time, so the restore gets as far as the compiler, and the
  // scripted error comes back with the step named in front.
  CoordinatorTestPeer::setLastSuccessfulBundle(*c, testing::fixtureBundle("amneziawg"));
  EXPECT_EQ(c->restorePersistedKillSwitchProfile(ctx).error().text(),
            "compile previous kill-switch profile: awg_smart_core_unverified");
}

// The persisted site rules reach the mapping only for bundles on the Xray
// routing core; others keep the raw text and lose the rules.
TEST_F(KillSwitchTest, PersistedSiteRulesAreAdmittedBeforeMapping) {
  const std::string raw = R"({"contract":"quellmark.local-site-rules.v1"})";
  for (const char* fixture : {"xray-legacy", "amneziawg"}) {
    SCOPED_TRACE(fixture);
    PersistedState persisted = withBundle(fixture);
    // Persisted rules are raw text with no parsed form yet, hence the null pointer. The
    // coordinator fills in the parsed rules when it admits them.
    persisted.LocalSiteRules = desktopruntime::localSiteRulesBlock{raw, nullptr};
    build(std::make_shared<RecordingFirewall>(), persisted);
    // Accepts any text, so a null rules pointer in the mapping below must come from the protocol
    // check and not from a parse failure.
    c->setLocalSiteRulesParser([](std::string_view) -> Result<desktopruntime::LocalSiteRules> {
      return desktopruntime::LocalSiteRules{"quellmark.local-site-rules.v1", "exceptions", {}};
    });
    // build does not clear this list, so entries from the previous fixture or from loading would
    // upset the count of one below.
    mapped.clear();
    ASSERT_FALSE(c->SetKillSwitch(ctx, true).second);
    ASSERT_EQ(mapped.size(), 1u);
    ASSERT_TRUE(mapped[0]);
    EXPECT_EQ(mapped[0]->raw, raw);
    const bool routingCore = fixture == std::string("xray-legacy");
    // For xray-legacy the parsed rules arrive and the ring line is absent; for amneziawg the
    // pointer is null and the line is present.
    EXPECT_EQ(mapped[0]->rules != nullptr, routingCore);
    EXPECT_EQ(ringHas("local site rules ignored: protocol_unsupported"), !routingCore);
  }
}

}  // namespace
}  // namespace qm::tunnel

namespace qm::tunnel {
namespace {

// Inspections from snapshot readers on other threads keep running while the
// kill switch is turned on and off: once a toggle has returned, the applied
// flag the next disconnect relies on matches the rules in place, however
// late an inspection begun before the toggle finishes.
TEST_F(KillSwitchTest, InspectionsOnOtherThreadsNeverLeaveAStaleAppliedFlag) {
  auto fw = std::make_shared<InspectingFirewall>();
  build(fw, withBundle("amneziawg"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Three readers overlap their inspections with the toggles below, so some are likely to begin
  // before a toggle and finish after it.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) (void)c->GetSnapshot();
    });
  }
  bool enabled = false;
  int mismatches = 0;
  for (int round = 0; round < 300; ++round) {
    // Alternates the setting: round 0 turns the switch on, round 1 turns it off, and so on, so
    // each round makes a real change.
    enabled = !enabled;
    ASSERT_FALSE(c->SetKillSwitch(ctx, enabled).second);
    // Yields to the readers so that an inspection begun before the toggle has a chance to finish,
    // and to do its damage, before the flags are read.
    for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
    // Reads the stored fields through the peer. GetSnapshot would inspect the firewall again and
    // could overwrite a stale flag before it was seen.
    if (CoordinatorTestPeer::killSwitchApplied(*c) != enabled) ++mismatches;
    if (CoordinatorTestPeer::storedSnapshot(*c).KillSwitchArmed != enabled) ++mismatches;
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace qm::tunnel
