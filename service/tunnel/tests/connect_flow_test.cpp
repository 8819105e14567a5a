// The connect flow: the phases of the main road, a failure at each step,
// the persisted intent, engine switches and the restored tunnel after a
// rolled-back switch.
#include "service/tunnel/tests/flow_fixture.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using testing::fixtureBundle;

class ConnectFlowTest : public testing::FlowTest {};

// Runs one protocol that arms the kill switch and one that does not. The first adds the arming
// phase before the handshake; the second must leave the firewall untouched.
TEST_F(ConnectFlowTest, ConnectFromIdleWalksThePhasesAndPersistsWhatConnected) {
  struct Case {
    const char* fixture;
    std::vector<P> phases;
    bool killSwitch;
  };
  const Case cases[] = {
      {"amneziawg",
       {P::idle, P::resolving_runtime_bundle, P::starting_host, P::arming_kill_switch,
        P::handshaking, P::connected},
       true},
      {"xray-legacy",
       {P::idle, P::resolving_runtime_bundle, P::starting_host, P::handshaking, P::connected},
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.fixture);
    // A new firewall for each case makes the Apply count start from zero.
    firewall = std::make_shared<testing::InspectingFirewall>();
    build();
    awgTelemetry = desktopruntime::AWGTelemetry{"gen-1", 100, 200, 150, 7, 9};
    auto [s, err] = c->Connect(ctx, fixtureBundle(tc.fixture));
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(phases(), tc.phases);
    EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "attempt", "proof"}));
    // The pre-tunnel rules first, the whole profile once the tunnel exists.
    EXPECT_EQ(firewallCount("Apply"), tc.killSwitch ? 2 : 0);
    EXPECT_EQ(s.KillSwitchArmed, tc.killSwitch);
    EXPECT_EQ(s.ConnectedSinceMs, c->nowMs());
    const PersistedState saved = stored();
    // Both cases end connected, but the stored intent follows the rules: with the kill switch
    // armed it is kill_switch_armed, otherwise connected.
    EXPECT_EQ(saved.DesiredState, tc.killSwitch ? "kill_switch_armed" : "connected");
    EXPECT_EQ(saved.RuntimeBundleJSON, fixtureBundle(tc.fixture));
    EXPECT_EQ(saved.KillSwitchEnabled, tc.killSwitch);
    // The arming events sit between the start and the handshake: 1300, 1301, 1401, 1402, 1302,
    // 1303 for amneziawg, and 1300 to 1303 without a gap for xray-legacy.
    std::vector<int> wantEvents = {1300, 1301};
    if (tc.killSwitch) wantEvents.insert(wantEvents.end(), {1401, 1402});
    wantEvents.insert(wantEvents.end(), {1302, 1303});
    EXPECT_EQ(logger->eventIds(), wantEvents);
    // The recorded events add up, so the next case needs a logger of its own to compare only what
    // it caused.
    logger = std::make_shared<testing::RecordingLogger>();
  }
}

// The same telemetry is in place for both connects. The first must report its numbers: start 100,
// handshake 150, 7 bytes up. The second must ignore them, taking the current time as the handshake
// and leaving the runtime start unset.
TEST_F(ConnectFlowTest, HandshakeAndCountersComeFromTheProtocolsOwnSource) {
  awgTelemetry = desktopruntime::AWGTelemetry{"gen-1", 100, 200, 150, 7, 9};
  auto [awg, e1] = c->Connect(ctx, fixtureBundle("amneziawg"));
  ASSERT_FALSE(e1) << e1.text();
  EXPECT_EQ(awg.LastHandshakeAtMs, 150);
  EXPECT_EQ(awg.BytesUp, 7u);
  EXPECT_EQ(awg.RuntimeStartedAtMs, 100);
  EXPECT_EQ(awg.StrictDNSProofID, "quellmark.dns-survivability.v1");

  build();
  auto [xray, e2] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(xray.LastHandshakeAtMs, c->nowMs());
  EXPECT_FALSE(xray.RuntimeStartedAtMs);
}

// Each row breaks one step and pins how far the connect got. Rows that fail before the first
// install expect no firewall calls; from that install on, one Apply must be matched by one Remove.
TEST_F(ConnectFlowTest, AFailureAtEachStepEndsWhereItShould) {
  const Error boom("boom");
  struct Case {
    const char* name;
    std::function<void(ConnectFlowTest&)> script;
    std::string wantError;
    std::string wantCode;  // empty: the snapshot's error is untouched
    P wantPhase;
    int wantApplies;
    int wantRemoves;
  };
  const Case cases[] = {
      {"preflight", [&](ConnectFlowTest& t) { t.preflightError = boom; }, "boom",
       "runtime_bundle_invalid", P::error, 0, 0},
      {"mapping", [&](ConnectFlowTest& t) { t.mapError = boom; }, "boom", "runtime_bundle_invalid",
       P::error, 0, 0},
      {"profile with a strict mode",
       [&](ConnectFlowTest& t) {
         // This row and the next fail on the same compile error. With a mode set the snapshot
         // stays idle with no error code; without one it goes to error with
         // kill_switch_arm_failed.
         t.mode = "strict";
         t.compileError = boom;
       },
       "boom", "", P::idle, 0, 0},
      {"profile with no mode", [&](ConnectFlowTest& t) { t.compileError = boom; }, "boom",
       "kill_switch_arm_failed", P::error, 0, 0},
      {"first install", [&](ConnectFlowTest& t) { t.firewall->applyError = boom; },
       "kill_switch_arm_failed: boom", "kill_switch_arm_failed", P::error, 1, 1},
      {"engine start",
       [&](ConnectFlowTest& t) { t.attemptErrors = {Error("host_start_failed: boom")}; },
       "host_start_failed: boom", "host_start_failed", P::error, 1, 1},
      {"proof",
       [&](ConnectFlowTest& t) { t.proofError = reconnectError("dns_mismatch", "x", true); },
       "dns_mismatch: x", "dns_mismatch", P::error, 1, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    build();
    // The scripted errors live in the fixture and would leak from one row into the next, so all of
    // them are cleared before the row's own script runs.
    mode.clear();
    preflightError = mapError = compileError = proofError = Error();
    firewall = std::make_shared<testing::InspectingFirewall>();
    attemptErrors.clear();
    tc.script(*this);
    build();
    auto [s, err] = c->Connect(ctx, fixtureBundle("amneziawg"));
    EXPECT_EQ(err.text(), tc.wantError);
    EXPECT_EQ(s.Phase, tc.wantPhase);
    EXPECT_EQ(s.LastErrorCode, tc.wantCode);
    EXPECT_EQ(firewallCount("Apply"), tc.wantApplies);
    EXPECT_EQ(firewallCount("Remove"), tc.wantRemoves);
    // Holds for the rows that called Apply too, whether that call itself failed or a later step
    // did.
    EXPECT_FALSE(s.KillSwitchArmed);
  }
}

// The refusal must come before the phase moves or a record is saved, hence the checks for idle and
// for zero saves.
TEST_F(ConnectFlowTest, NativeTUNWithTheKillSwitchOffIsRefusedBeforeAnythingChanges) {
  mode = "off";
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-native"));
  EXPECT_EQ(err.text(), "Windows native TUN requires kill switch enabled");
  EXPECT_EQ(s.Phase, P::idle);
  EXPECT_EQ(store->saved().size(), 0u);
  // The same bundle connects once the mode is cleared, which shows that the off mode caused the
  // refusal and not the bundle.
  mode.clear();
  auto [ok, e2] = c->Connect(ctx, fixtureBundle("xray-native"));
  EXPECT_FALSE(e2) << e2.text();
}

// Takes away first all the hooks and then just the proof. The coordinator is not rebuilt in
// between, so the second connect also starts from the error phase.
TEST_F(ConnectFlowTest, WithoutAnEnginePathOrAProofTheConnectFails) {
  c->installHooks({});
  auto [unwired, e1] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  EXPECT_EQ(e1.text(), "host_start_failed: windows connect path is not wired to a real engine");
  EXPECT_EQ(unwired.Phase, P::error);
  // The protocol is already filled in when the engine start fails, so the failed snapshot still
  // names what was tried.
  EXPECT_EQ(unwired.Protocol, "xray.reality");

  CoordinatorHooks h = hooks();
  h.connectedProof = nullptr;
  c->installHooks(h);
  auto [unproven, e2] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  EXPECT_EQ(e2.text(), "handshake_timeout: native connected proof is not available");
  // A missing proof is reported as a handshake timeout and must count as transient, like an
  // ordinary one.
  EXPECT_TRUE(anyTransient(e2));
  EXPECT_EQ(unproven.LastErrorCode, "handshake_timeout");
}

// A lone brace does not parse, and that must be found before the running tunnel is touched: phase,
// protocol and the empty error code stay as they were.
TEST_F(ConnectFlowTest, AMalformedBundleLeavesAConnectedTunnelConnected) {
  connectFirst();
  auto [s, err] = c->Connect(ctx, "{");
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Phase, P::connected);
  EXPECT_EQ(s.Protocol, "amneziawg");
  EXPECT_EQ(s.LastErrorCode, "");
}

TEST_F(ConnectFlowTest, ASoftModePersistsItsIntentAndDropsItWhenTheRulesGo) {
  mode = "soft";
  std::vector<PersistedState> seen;
  // Collects each saved record, because stored() shows only the latest and the intent written
  // before the engine start would be lost.
  store->onSave = [&](const PersistedState& s) { seen.push_back(s); };
  attemptErrors = {Error("host_start_failed: boom")};
  auto [s, err] = c->Connect(ctx, fixtureBundle("amneziawg"));
  ASSERT_TRUE(err);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().DesiredState, "kill_switch_armed");
  EXPECT_TRUE(seen.front().KillSwitchEnabled);
  // Once the rules are gone the intent drops from kill_switch_armed to idle, while the bundle
  // stays in the record.
  EXPECT_EQ(stored().DesiredState, "idle");
  EXPECT_EQ(stored().RuntimeBundleJSON, fixtureBundle("amneziawg"));
  EXPECT_FALSE(s.KillSwitchArmed);
  EXPECT_EQ(s.BytesUp, 0u);
}

// The engine fails as in the soft-mode test, but here the stored record has the kill switch
// enabled from the start. The rules must then stay: no Remove, and a snapshot that still says
// armed.
TEST_F(ConnectFlowTest, KeptRulesSurviveAFailedConnectOfAPersistentlyEnabledKillSwitch) {
  PersistedState enabled;
  enabled.KillSwitchEnabled = true;
  build(enabled);
  attemptErrors = {Error("host_start_failed: boom")};
  auto [s, err] = c->Connect(ctx, fixtureBundle("amneziawg"));
  ASSERT_TRUE(err);
  EXPECT_EQ(firewallCount("Remove"), 0);
  EXPECT_TRUE(s.KillSwitchArmed);
  EXPECT_TRUE(
      ringHas("firewall rules preserved after connect failure (kill-switch persistently enabled)"));
}

TEST_F(ConnectFlowTest, AConnectWhileHalfBuiltTearsDownFirstAndWhileConnectedSwitches) {
  // Puts the coordinator in the middle of a connect. The phases heard on the way are then cleared,
  // so the check below sees only what Connect did.
  CoordinatorTestPeer::walkTo(*c, P::handshaking);
  heard.clear();
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(phases(), (std::vector<P>{P::disconnecting, P::idle, P::resolving_runtime_bundle,
                                      P::starting_host, P::handshaking, P::connected}));
  // The second connect starts from a connected tunnel, so it must pass through reconnecting and
  // not through disconnecting and idle.
  heard.clear();
  calls.clear();
  auto [switched, e2] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  ASSERT_FALSE(e2) << e2.text();
  EXPECT_EQ(phases(), (std::vector<P>{P::reconnecting, P::resolving_runtime_bundle,
                                      P::starting_host, P::handshaking, P::connected}));
  EXPECT_EQ(calls, (std::vector<std::string>{"preflight", "attempt", "proof"}));
}

TEST_F(ConnectFlowTest, ACoreSwapKeepsTheConnectionTimeAndRecordsTheSwitch) {
  connectFirst("xray-legacy");
  // Taken before the swap, this stands for the snapshot a health pass started from.
  const Snapshot monitor = c->GetSnapshot();
  // Moves the clock so that a connection time stamped anew would differ from the old one; without
  // this the comparison could pass by accident.
  clock->advance(std::chrono::seconds(5));
  switchMetric = {"core_only", "compatible", "success", 0};
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(s.ConnectedSinceMs, monitor.ConnectedSinceMs);
  EXPECT_TRUE(
      ringHas("core_switch path=core_only reason=compatible outcome=success duration_ms=0"));

  // The connection keeps its identity too: a health pass that began before
  // the swap still reports on it.
  c->updateFilteringStatus(monitor, true, 7);
  EXPECT_EQ(c->GetSnapshot().FilteringDegraded, true);
  EXPECT_EQ(c->GetSnapshot().ShieldBlockedResponses, 7);
}

// The switch from xray-legacy to xray-native fails, and the previous engine is reported as running
// again. The caller gets the error, yet the snapshot is connected and the stored record has the
// first bundle and its site rules back.
TEST_F(ConnectFlowTest, ARolledBackSwitchRestoresThePreviousTunnelWithItsSiteRules) {
  mode = "strict";
  const std::string rulesText =
      R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[{"action":"direct","domain":["printer.lan"]}]})";
  connectFirst("xray-legacy", desktopruntime::localSiteRulesBlock{rulesText, nullptr});
  ASSERT_TRUE(stored().LocalSiteRules);
  const PersistedState before = stored();

  // The inner rollback error carries the news that the old engine is back; the wrapped text is
  // what the caller must see unchanged.
  attemptErrors = {wrap(engineSwitchRollbackError("xray.reality", Error("core exited")),
                        "host_start_failed: switch to xray.reality failed: core exited (previous "
                        "engine restored)")};
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-native"));
  EXPECT_EQ(err.text(),
            "host_start_failed: switch to xray.reality failed: core exited (previous engine "
            "restored)");
  EXPECT_EQ(s.Phase, P::connected);
  EXPECT_EQ(s.ServerID, "de-fra-02");
  EXPECT_EQ(s.LastErrorCode, "host_start_failed");
  // Listeners must end on the same snapshot the caller got, error code included.
  EXPECT_EQ(heard.heard().back(), s);
  const PersistedState after = stored();
  EXPECT_EQ(after.RuntimeBundleJSON, before.RuntimeBundleJSON);
  ASSERT_TRUE(after.LocalSiteRules);
  EXPECT_EQ(after.LocalSiteRules->raw, rulesText);
  EXPECT_EQ(after.DesiredState, "kill_switch_armed");
}

TEST_F(ConnectFlowTest, ARolledBackSwitchWithoutAPreviousModeKeepsThePreviousDesiredState) {
  // The running tunnel came from a bare bundle (no kill-switch mode); the
  // target carries one, so it writes its intent before the switch fails.
  connectFirst("xray-legacy");
  const PersistedState before = stored();
  ASSERT_EQ(before.DesiredState, "connected");
  ASSERT_TRUE(before.KillSwitchMode.empty());

  mode = "strict";
  // Marks where the switch begins in the save history: the entry at this index is the first record
  // it writes. At least two are expected, the target's intent and the restored record.
  const std::size_t savesBefore = store->saved().size();
  attemptErrors = {engineSwitchRollbackError("xray.reality", Error("core exited"))};
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-native"));
  ASSERT_TRUE(err);
  EXPECT_EQ(s.Phase, P::connected);
  EXPECT_EQ(s.ServerID, "de-fra-02");

  const auto saves = store->saved();
  ASSERT_GE(saves.size(), savesBefore + 2);
  // The target's intent was written, then the previous record came back.
  EXPECT_EQ(saves[savesBefore].RuntimeBundleJSON, fixtureBundle("xray-native"));
  EXPECT_EQ(saves[savesBefore].DesiredState, "kill_switch_armed");
  // Checks both the store's current record and the last one saved.
  for (const PersistedState& got : {stored(), saves.back()}) {
    PersistedState want = before;
    // Only the update time may differ after the restore, so it is copied over before the whole
    // records are compared.
    want.UpdatedAtMs = got.UpdatedAtMs;
    EXPECT_EQ(got, want);
  }
}

// This fixture connects without a kill switch in the first test. Here the bundle demands proof of
// one while the mode is off, so the connect must fail.
TEST_F(ConnectFlowTest, NativeProofDemandsAreCheckedBeforeConnected) {
  CoordinatorHooks h = hooks();
  auto preflight = h.runtimeBundlePreflight;
  // Wraps the fixture's own preflight, adding the demand to the envelope before the original hook
  // sees it.
  h.runtimeBundlePreflight = [preflight](desktopruntime::runtimeBundleEnvelope& env) {
    env.nativeProof = desktopruntime::nativeProofRequirements{};
    env.nativeProof->kill_switch_proof_required = true;
    return preflight(env);
  };
  c->installHooks(h);
  mode = "off";
  auto [s, err] = c->Connect(ctx, fixtureBundle("xray-legacy"));
  EXPECT_EQ(err.text(), "kill_switch_arm_failed: native kill-switch proof is not available");
  EXPECT_EQ(s.Phase, P::error);
}

// Site rules are a managed option: a private profile connects without them.
TEST_F(ConnectFlowTest, SiteRulesBesideAPrivateProfileAreRefused) {
  const std::string profile = R"({"schema":"quellmark.private-profile.v1",)"
                              R"("profile_id":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f",)"
                              R"("name":"Home server","session_id":"private-session.1",)"
                              R"("protocol":"xray.reality",)"
                              R"("endpoint":{"host":"vpn.home.example","port":443},)"
                              R"("config":{"uuid":"dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81",)"
                              R"("server_name":"www.example.com",)"
                              R"("public_key":"GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU",)"
                              R"("short_id":"0123abcd","fingerprint":"chrome",)"
                              R"("flow":"xtls-rprx-vision"}})";
  // Shows that the profile parses by itself, so the refusal below comes from the site rules beside
  // it.
  ASSERT_TRUE(desktopruntime::parseRuntimeBundle(profile));
  const std::size_t savedBefore = store->saved().size();
  auto [s, err] = c->Connect(
      ctx, profile,
      desktopruntime::localSiteRulesBlock{
          R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[]})",
          nullptr});
  // The rules list is empty, yet the block being there is enough for a refusal.
  EXPECT_EQ(err.text(), "private_profile_managed_options_forbidden");
  // Only the preflight has run: no engine attempt was made, and the save count below shows that no
  // intent was written.
  EXPECT_EQ(calls, std::vector<std::string>{"preflight"});
  EXPECT_EQ(store->saved().size(), savedBefore);
  EXPECT_NE(s.Phase, P::connected);
}

}  // namespace
}  // namespace qm::tunnel
