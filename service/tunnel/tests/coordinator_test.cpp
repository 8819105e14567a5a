// Coordinator state: what transitions derive, listeners, snapshot reads,
// readiness and the JSON forms.
#include <gtest/gtest.h>

#include "service/tunnel/tests/fakes.hpp"

namespace qm::tunnel {
namespace {

using P = TunnelPhase;
using testing::SnapshotRecorder;

// Drives a coordinator that has no store and no firewall through its phases and checks what the
// published snapshot says afterwards. CoordinatorTestPeer::walkTo moves it to a phase, optionally
// with a lambda that edits the Snapshot, and GetSnapshot or a listener then shows which edits
// survived. Tests that need a coordinator build a fresh one here, so phase, device and listeners
// do not carry over between them. The JSON tests at the end need none: they fill a Snapshot by
// hand and compare the whole output string.
std::shared_ptr<Coordinator> newCoordinator(RuntimeReadiness readiness = {}) {
  return NewCoordinator(nullptr, PermissionState{true, false, true}, nullptr, readiness);
}

TEST(Coordinator, StartsIdleWithTheDesktopCapability) {
  RuntimeReadiness r;
  r.XrayAvailable = true;
  auto c = newCoordinator(r);
  Snapshot s = c->GetSnapshot();
  EXPECT_EQ(s.Phase, P::idle);
  EXPECT_EQ(s.KillSwitchCapability, "desktop");
  EXPECT_EQ(s.Readiness, r);
  // Nothing has set a blocked-response count yet, so the reason falls back to the "unavailable"
  // code. With a count of 3 the derived code is "dns_ede_session_count", as a later test checks.
  EXPECT_EQ(s.ShieldCounterReasonCode, "dns_block_signal_unavailable");
  EXPECT_EQ(c->GetPermissionState(), (PermissionState{true, false, true}));
}

TEST(Coordinator, EnteringIdleClearsTheActiveSessionAndDevice) {
  auto c = newCoordinator();
  // The device has to be set during a session, because the step into idle is what must drop it.
  CoordinatorTestPeer::walkTo(*c, P::disconnecting);
  CoordinatorTestPeer::setActiveDevice(*c, "rt-1", 1000, "gen-1");
  CoordinatorTestPeer::walkTo(*c, P::idle);
  EXPECT_EQ(CoordinatorTestPeer::activeSessionID(*c), "");
  // A later connect to an AmneziaWG tunnel cannot pick up the old device.
  CoordinatorTestPeer::walkTo(*c, P::connected, [](Snapshot& s) { s.Protocol = "amneziawg"; });
  // Had the device start of 1000 survived idle, a connected amneziawg snapshot would report it as
  // RuntimeStartedAtMs. An absent value therefore proves that the device was cleared, not just the
  // session id.
  EXPECT_FALSE(c->GetSnapshot().RuntimeStartedAtMs);
}

TEST(Coordinator, FilteringMembersLiveOnlyWhileConnectedOrDegraded) {
  auto c = newCoordinator();
  auto setFiltering = [](Snapshot& s) {
    s.FilteringDegraded = true;
    s.ShieldBlockedResponses = 7;
    s.ShieldCounterReasonCode = "dns_ede_session_count";
  };
  CoordinatorTestPeer::walkTo(*c, P::connected, setFiltering);
  // No lambda is passed here, so the values seen in degraded must have been carried over from
  // connected by the coordinator itself.
  CoordinatorTestPeer::walkTo(*c, P::degraded);
  Snapshot degraded = c->GetSnapshot();
  EXPECT_EQ(degraded.FilteringDegraded, true);
  EXPECT_EQ(degraded.ShieldBlockedResponses, 7);

  // Leaving the connected and degraded pair drops the count and the degraded flag. The reason code
  // is not left absent but returns to its value for a missing count.
  CoordinatorTestPeer::walkTo(*c, P::reconnecting);
  Snapshot s = c->GetSnapshot();
  EXPECT_FALSE(s.FilteringDegraded);
  EXPECT_FALSE(s.ShieldBlockedResponses);
  EXPECT_EQ(s.ShieldCounterReasonCode, "dns_block_signal_unavailable");
}

TEST(Coordinator, RuntimeStartIsDerivedAndNoMutationCanSetTheDerivedMembers) {
  struct Case {
    const char* protocol;
    P target;
    std::int64_t deviceStart;
    const char* generation;
    std::optional<std::int64_t> want;
  };
  // A start time needs four things at once: the amneziawg or wireguard protocol, a connected or
  // degraded phase, a non-zero device start and a non-empty generation. The first two rows meet
  // them and give 5000; each later row breaks one of them and gives no value.
  const Case cases[] = {
      {"amneziawg", P::connected, 5000, "g1", 5000},
      {"wireguard", P::degraded, 5000, "g1", 5000},
      {"xray.reality", P::connected, 5000, "g1", std::nullopt},
      {"amneziawg", P::connected, 0, "g1", std::nullopt},
      {"amneziawg", P::connected, 5000, "", std::nullopt},
      {"amneziawg", P::reconnecting, 5000, "g1", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(fmt::format("{} {}", tc.protocol, phaseName(tc.target)));
    auto c = newCoordinator();
    // The device is installed while handshaking so that the walk into the target phase already
    // finds it there.
    CoordinatorTestPeer::walkTo(*c, P::handshaking);
    CoordinatorTestPeer::setActiveDevice(*c, "rt", tc.deviceStart, tc.generation);
    CoordinatorTestPeer::walkTo(*c, tc.target, [&](Snapshot& s) {
      s.Protocol = tc.protocol;
      // 42 is neither the device start of 5000 nor absent, so an edit that leaked through would
      // fail whichever result the row expects.
      s.RuntimeStartedAtMs = 42;
      s.KillSwitchArmed = true;
      s.KillSwitchEnabled = true;
      s.KillSwitchMode = "strict";
      // Protocol is the one edit in this lambda that should count. The rest try to overwrite
      // members the coordinator derives for itself, and the checks below expect them to be gone.
      s.KillSwitchCapability = "other";
      s.PauseUntilEpochMs = 9;
    });
    Snapshot s = c->GetSnapshot();
    EXPECT_EQ(s.RuntimeStartedAtMs, tc.want);
    // The coordinator has neither a firewall nor a persisted record behind it, so the kill switch
    // members come back off or empty and the pause absent, whatever the lambda wrote.
    EXPECT_FALSE(s.KillSwitchArmed);
    EXPECT_FALSE(s.KillSwitchEnabled);
    EXPECT_EQ(s.KillSwitchMode, "");
    EXPECT_EQ(s.KillSwitchCapability, "desktop");
    EXPECT_FALSE(s.PauseUntilEpochMs);
  }
}

TEST(Coordinator, ListenerHearsCurrentSnapshotFirstAndNothingAfterRemoval) {
  auto c = newCoordinator();
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  // Registration itself delivers the current snapshot, before any transition has happened. Tests
  // that count later changes have to allow for this first call.
  ASSERT_EQ(heard.count(), 1u);
  EXPECT_EQ(heard.heard()[0].Phase, P::idle);

  // This phase is one step from idle, so exactly one more snapshot is expected. A longer walk
  // would notify once per phase passed.
  CoordinatorTestPeer::walkTo(*c, P::resolving_runtime_bundle);
  ASSERT_EQ(heard.count(), 2u);
  EXPECT_EQ(heard.heard()[1].Phase, P::resolving_runtime_bundle);

  remove();
  // The second call checks that removal can be repeated without harm.
  remove();
  CoordinatorTestPeer::walkTo(*c, P::error);
  EXPECT_EQ(heard.count(), 2u);
}

// Listeners run after the state lock is released: one that reads the
// coordinator back would otherwise deadlock (and trip the order check).
TEST(Coordinator, ListenersRunOutsideTheStateLock) {
  auto c = newCoordinator();
  std::vector<P> seen;
  auto remove = c->AddSnapshotListener([&](Snapshot s) {
    seen.push_back(c->GetSnapshot().Phase);
    // Nothing else moves the coordinator during the callback, so the snapshot handed over and the
    // one read back must agree. A mismatch would mean that listeners hear of a phase before or
    // after it is in force.
    EXPECT_EQ(s.Phase, seen.back());
  });
  CoordinatorTestPeer::walkTo(*c, P::starting_host);
  // The first entry comes from registration and the others from the walk, which passes through
  // resolving_runtime_bundle on its way to starting_host.
  EXPECT_EQ(seen, (std::vector<P>{P::idle, P::resolving_runtime_bundle, P::starting_host}));
  remove();
}

// Snapshot reads never take the lifecycle lock, so a long flow does not
// block them: here the reading thread itself holds the lifecycle lock.
TEST(Coordinator, SnapshotReadsDoNotWaitForTheLifecycleLock) {
  auto c = newCoordinator();
  // The guard stays alive to the end of the test, so every call below runs with the lifecycle lock
  // held by this thread.
  auto lifecycle = c->lockLifecycle();
  c->transition(P::resolving_runtime_bundle);
  EXPECT_EQ(c->GetSnapshot().Phase, P::resolving_runtime_bundle);
  SnapshotRecorder heard;
  auto remove = c->AddSnapshotListener(heard.listener());
  EXPECT_EQ(heard.count(), 1u);
  // The results do not matter here. The calls only have to return, since one that waited for the
  // lifecycle lock would never get it.
  c->GetReadiness();
  c->GetPermissionState();
}

TEST(Coordinator, GetSnapshotDerivesTheShieldReasonFromTheCount) {
  auto c = newCoordinator();
  CoordinatorTestPeer::walkTo(*c, P::connected, [](Snapshot& s) {
    s.ShieldBlockedResponses = 3;
    // The reason is blanked on purpose, so the code read back can only have been derived from the
    // count of 3.
    s.ShieldCounterReasonCode = "";
  });
  EXPECT_EQ(c->GetSnapshot().ShieldCounterReasonCode, "dns_ede_session_count");
}

TEST(Coordinator, ValidateReadinessMatchesTheProtocolExactly) {
  RuntimeReadiness missing;
  // wintun.dll is deliberately not in this list. The amneziawg row still reports it as not found,
  // which shows that its check follows WintunPresent and not the list of missing binaries.
  missing.MissingBinaries = {"xray.exe", "tun2socks.exe"};
  RuntimeReadiness ready;
  ready.XrayAvailable = true;
  ready.WintunPresent = true;
  struct Case {
    RuntimeReadiness readiness;
    const char* protocol;
    const char* want;
  };
  // wireguard is checked against the Xray engine, like xray.reality. Names are compared exactly,
  // so "AmneziaWG" and "vless" match no engine and pass even when binaries are missing. An empty
  // list still prints its brackets, as "missing []".
  const Case cases[] = {
      {missing, "amneziawg", "awg engine unavailable: wintun.dll not found"},
      {missing, "wireguard", "xray engine unavailable: missing [xray.exe tun2socks.exe]"},
      {missing, "xray.reality", "xray engine unavailable: missing [xray.exe tun2socks.exe]"},
      {RuntimeReadiness{}, "xray.reality", "xray engine unavailable: missing []"},
      {missing, "AmneziaWG", ""},
      {missing, "vless", ""},
      {ready, "amneziawg", ""},
      {ready, "xray.reality", ""},
  };
  for (const Case& tc : cases) {
    auto c = newCoordinator(tc.readiness);
    auto st = c->validateReadiness(tc.protocol);
    // Success is turned into an empty string so that one comparison covers both outcomes; rows
    // with an empty want expect no error.
    EXPECT_EQ(st ? std::string() : st.error().text(), tc.want) << tc.protocol;
  }
}

TEST(SnapshotJson, MembersInOrderWithAbsentValuesLeftOut) {
  Snapshot empty;
  empty.KillSwitchCapability = "desktop";
  // The dumped text is compared, not the parsed value, so member order is part of the contract.
  // Absent optionals and empty strings are left out, while zero counters and plain false flags are
  // still written.
  EXPECT_EQ(snapshotToJson(empty).dump(),
            R"({"phase":"idle","bytes_up":0,"bytes_down":0,"kill_switch_armed":false,)"
            R"("kill_switch_enabled":false,"kill_switch_capability":"desktop",)"
            R"("readiness":{"xray_available":false,"awg_available":false,)"
            R"("wintun_present":false,"strict_signing":false}})");

  Snapshot full;
  full.PauseUntilEpochMs = 1;
  full.ProtectionReasonCode = "wfp_active";
  full.ShieldBlockedResponses = 2;
  full.ShieldCounterReasonCode = "dns_ede_session_count";
  full.AppliedWFPFilterCount = 3;
  // An optional that holds false is written as false; only an absent one is left out.
  // StrictDNSApplied below checks the same distinction.
  full.FilteringDegraded = false;
  full.Phase = P::connected;
  full.Protocol = "amneziawg";
  full.ServerID = "fi-hel-03";
  full.SelectedProtocol = "amneziawg";
  full.RoutingMode = "full_tunnel";
  full.ConnectedSinceMs = 4;
  full.RuntimeStartedAtMs = 5;
  // This is the largest unsigned 64-bit value. It must come out digit for digit, which a detour
  // through a signed or floating-point number would not allow.
  full.BytesUp = 18446744073709551615u;
  full.BytesDown = 7;
  full.LastHandshakeAtMs = 8;
  full.KillSwitchArmed = true;
  full.KillSwitchEnabled = true;
  full.KillSwitchMode = "strict";
  full.KillSwitchCapability = "desktop";
  full.StrictDNSRequired = true;
  full.StrictDNSApplied = false;
  full.StrictDNSProofID = "quellmark.dns-survivability.v1";
  full.LastErrorCode = "engine_crashed";
  full.LastErrorMessage = "engine_crashed: gone";
  full.Readiness.Capabilities = {"awg_smart_core_v1"};
  full.Readiness.MissingBinaries = {"wintun.dll"};
  full.Readiness.UnsupportedReasons = {"runtime signing public keys are not configured"};
  // The stamp has no counterpart in the expected text: it stays in memory, and 99 must not appear
  // in the output.
  full.ConnectedSinceStamp = 99;
  EXPECT_EQ(snapshotToJson(full).dump(),
            R"({"pause_until_epoch_ms":1,"protection_reason_code":"wfp_active",)"
            R"("shield_blocked_responses":2,"shield_counter_reason_code":"dns_ede_session_count",)"
            R"("applied_wfp_filter_count":3,"filtering_degraded":false,"phase":"connected",)"
            R"("protocol":"amneziawg","server_id":"fi-hel-03","selected_protocol":"amneziawg",)"
            R"("routing_mode":"full_tunnel","connected_since_ms":4,"runtime_started_at_ms":5,)"
            R"("bytes_up":18446744073709551615,"bytes_down":7,"last_handshake_at_ms":8,)"
            R"("kill_switch_armed":true,"kill_switch_enabled":true,"kill_switch_mode":"strict",)"
            R"("kill_switch_capability":"desktop","strict_dns_required":true,)"
            R"("strict_dns_applied":false,"strict_dns_proof_id":"quellmark.dns-survivability.v1",)"
            R"("last_error_code":"engine_crashed","last_error_message":"engine_crashed: gone",)"
            R"("readiness":{"capabilities":["awg_smart_core_v1"],"xray_available":false,)"
            R"("awg_available":false,"wintun_present":false,"strict_signing":false,)"
            R"("missing_binaries":["wintun.dll"],)"
            R"("unsupported_reasons":["runtime signing public keys are not configured"]}})");
}

// The false member is written too, so a reader of this form never has to tell false from absent.
TEST(SnapshotJson, PermissionStateWritesEveryMember) {
  EXPECT_EQ(permissionToJson({true, false, true}).dump(),
            R"({"granted":true,"can_request":false,"strict_mode_available":true})");
}

}  // namespace
}  // namespace qm::tunnel
