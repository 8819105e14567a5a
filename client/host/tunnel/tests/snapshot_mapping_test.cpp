/*
 * Checks the mapping from wire text to records by table rows and by comparing whole records, so a
 * field set by mistake fails a test as surely as one left out. The parser tests go from no usable
 * text, through one full snapshot, to single-key texts that pin down which spellings of a value
 * are accepted. The last two tests cover the records built without any service text. No test
 * depends on another or on a running service.
 */
#include "client/host/tunnel/snapshot_mapping.hpp"

#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm::host {
namespace {

// The three last rows hold the match to be exact: a capital letter, an empty name and a trailing
// space each give kError. The empty name also catches a lookup table declared longer than its
// rows.
TEST(PhaseFromWireNameTest, MapsEveryName) {
  const struct {
    const char* wire;
    TunnelPhase want;
  } cases[] = {
      {"idle", TunnelPhase::kIdle},
      {"permission_required", TunnelPhase::kPermissionRequired},
      {"resolving_runtime_bundle", TunnelPhase::kResolvingRuntimeBundle},
      {"installing_profile", TunnelPhase::kInstallingProfile},
      {"starting_host", TunnelPhase::kStartingHost},
      {"arming_kill_switch", TunnelPhase::kArmingKillSwitch},
      {"handshaking", TunnelPhase::kHandshaking},
      {"connecting", TunnelPhase::kHandshaking},
      {"connected", TunnelPhase::kConnected},
      {"degraded", TunnelPhase::kDegraded},
      {"reconnecting", TunnelPhase::kReconnecting},
      {"disconnecting", TunnelPhase::kDisconnecting},
      {"blocked", TunnelPhase::kBlocked},
      {"error", TunnelPhase::kError},
      {"Connected", TunnelPhase::kError},
      {"", TunnelPhase::kError},
      {"connected ", TunnelPhase::kError},
  };
  // The wire name is printed on failure, as the loop carries on through the other rows and the
  // line number is the same for them all.
  for (const auto& c : cases) EXPECT_EQ(PhaseFromWireName(c.wire), c.want) << c.wire;
}

// Empty text and text that is not JSON must give the same record as each other, with no error code
// made up for them.
TEST(ParseSnapshotJsonTest, EmptyTextIsAnErrorRecordWithDefaults) {
  EXPECT_EQ(ParseSnapshotJson(""), TunnelSnapshot(TunnelPhase::kError, 0, 0, false, false, false));
  EXPECT_EQ(ParseSnapshotJson("not json at all"),
            TunnelSnapshot(TunnelPhase::kError, 0, 0, false, false, false));
}

TEST(ParseSnapshotJsonTest, ReadsTheServicesFullSnapshot) {
  // The text also carries keys with no place in the record, such as kill_switch_enabled and the
  // nested readiness object, so it shows that they disturb nothing.
  const std::string text =
      R"({"pause_until_epoch_ms":1700000000000,"protection_reason_code":"p","shield_blocked_responses":3,)"
      R"("shield_counter_reason_code":"s","applied_wfp_filter_count":12,"filtering_degraded":true,)"
      R"("phase":"connected","protocol":"amneziawg","server_id":"de-1","selected_protocol":"awg",)"
      R"("routing_mode":"full_tunnel","connected_since_ms":1699999999000,"runtime_started_at_ms":1699999998000,)"
      R"("bytes_up":42,"bytes_down":43,"last_handshake_at_ms":1699999999500,"kill_switch_armed":true,)"
      R"("kill_switch_enabled":true,"kill_switch_mode":"strict","kill_switch_capability":"",)"
      R"("strict_dns_required":true,"strict_dns_applied":false,"strict_dns_proof_id":"proof",)"
      R"("last_error_code":"x","last_error_message":"a\u003cb","readiness":{"capabilities":["c"],)"
      R"("xray_available":true,"awg_available":true,"wintun_present":true,"strict_signing":false}})";
  const TunnelSnapshot s = ParseSnapshotJson(text);
  // The first true comes from the kill_switch_armed marker. The always-on and lockdown keys are
  // absent from the text, hence the two false values.
  TunnelSnapshot want(TunnelPhase::kConnected, 42, 43, true, false, false);
  want.set_protocol("amneziawg");
  want.set_server_id("de-1");
  want.set_selected_protocol("awg");
  want.set_routing_mode("full_tunnel");
  // The four times in the text all differ, so a key wired to the wrong setter shows up in the
  // comparison.
  want.set_connected_since_epoch_ms(1699999999000);
  want.set_last_handshake_at_epoch_ms(1699999999500);
  want.set_strict_dns_required(true);
  // Setting false is not redundant: a present false and an unset item are different records.
  want.set_strict_dns_applied(false);
  want.set_strict_dns_proof_id("proof");
  want.set_last_error_code("x");
  want.set_last_error_message("a<b");
  want.set_filtering_degraded(true);
  want.set_kill_switch_mode("strict");
  // The text holds this key with an empty value, which must stay present and not become null.
  want.set_kill_switch_capability("");
  want.set_pause_until_epoch_ms(1700000000000);
  want.set_protection_reason_code("p");
  want.set_shield_blocked_responses(3);
  want.set_shield_counter_reason_code("s");
  want.set_applied_wfp_filter_count(12);
  want.set_runtime_started_at_epoch_ms(1699999998000);
  EXPECT_EQ(s, want);
}

// Rows with a single key show how strict each kind of value is. A quoted integer is read ("42"
// gives 42), a quoted boolean is not, and a space after the colon hides both a phase and an armed
// marker.
TEST(ParseSnapshotJsonTest, ItemEdgeCases) {
  const struct {
    const char* name;
    std::string text;
    // A predicate per row lets one table check different items of the record.
    std::function<bool(const TunnelSnapshot&)> check;
  } cases[] = {
      {"connecting is handshaking", R"({"phase":"connecting"})",
       [](const auto& s) { return s.phase() == TunnelPhase::kHandshaking; }},
      {"capital phase", R"({"phase":"Connected"})",
       [](const auto& s) { return s.phase() == TunnelPhase::kError; }},
      {"space before phase", R"({"phase": "connected"})",
       [](const auto& s) { return s.phase() == TunnelPhase::kError; }},
      {"bare bytes", R"({"bytes_up":42})", [](const auto& s) { return s.bytes_up() == 42; }},
      {"quoted bytes", R"({"bytes_up":"42"})", [](const auto& s) { return s.bytes_up() == 42; }},
      {"negative bytes", R"({"bytes_up":-5})", [](const auto& s) { return s.bytes_up() == -5; }},
      {"fraction bytes", R"({"bytes_up":4.2})", [](const auto& s) { return s.bytes_up() == 0; }},
      {"exponent bytes", R"({"bytes_up":1e3})", [](const auto& s) { return s.bytes_up() == 0; }},
      {"huge bytes", R"({"bytes_up":18446744073709551615})",
       [](const auto& s) { return s.bytes_up() == 0; }},
      {"strict dns bare", R"({"strict_dns_required":true})",
       [](const auto& s) { return s.strict_dns_required() && *s.strict_dns_required(); }},
      {"strict dns quoted", R"({"strict_dns_required":"true"})",
       [](const auto& s) { return s.strict_dns_required() == nullptr; }},
      {"armed with space", R"({"kill_switch_armed": true})",
       [](const auto& s) { return !s.kill_switch_armed(); }},
      {"armed quoted", R"({"kill_switch_armed":"true"})",
       [](const auto& s) { return !s.kill_switch_armed(); }},
      {"empty capability", R"({"kill_switch_capability":""})",
       [](const auto& s) {
         // The pointer is tested first because an absent item reads as null.
         return s.kill_switch_capability() && s.kill_switch_capability()->empty();
       }},
      {"null error code", R"({"last_error_code":null})",
       [](const auto& s) { return s.last_error_code() == nullptr; }},
      {"connected since copied", R"({"connected_since_ms":1234567890123})",
       [](const auto& s) {
         // The value does not fit in 32 bits, so a narrowing anywhere on the way would change it.
         return s.connected_since_epoch_ms() && *s.connected_since_epoch_ms() == 1234567890123;
       }},
      {"always-on marker", R"({"always_on_enabled":true,"lockdown_enabled":true})",
       [](const auto& s) { return s.always_on_enabled() && s.lockdown_enabled(); }},
      {"ignored keys",
       R"({"phase":"idle","kill_switch_enabled":true,"readiness":{"capabilities":["x"]}})",
       [](const auto& s) {
         // Comparing the whole record proves that the extra keys set nothing, which a check of the
         // phase alone would miss.
         return s == TunnelSnapshot(TunnelPhase::kIdle, 0, 0, false, false, false);
       }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(ParseSnapshotJson(c.text))) << c.name;
}

TEST(MakeErrorSnapshotTest, SetsBothErrorItems) {
  const TunnelSnapshot s = MakeErrorSnapshot("pipe_timeout", "");
  EXPECT_EQ(s.phase(), TunnelPhase::kError);
  // Stops the test here if the code is absent, since the next line dereferences it.
  ASSERT_TRUE(s.last_error_code());
  EXPECT_EQ(*s.last_error_code(), "pipe_timeout");
  ASSERT_TRUE(s.last_error_message());
  EXPECT_EQ(*s.last_error_message(), "");
}

TEST(MakeTransitionSnapshotTest, KeepsIdentityAndClearsTimesCountersAndErrors) {
  // With no earlier record the result is the defaults with the wanted phase, not the idle phase
  // the function starts from.
  EXPECT_EQ(MakeTransitionSnapshot(std::nullopt, TunnelPhase::kReconnecting),
            TunnelSnapshot(TunnelPhase::kReconnecting, 0, 0, false, false, false));
  // Each item that the transition has to clear gets a value other than its default first;
  // otherwise a forgotten reset would go unseen.
  TunnelSnapshot latest(TunnelPhase::kConnected, 10, 20, true, false, false);
  latest.set_server_id("de-1");
  latest.set_protocol("amneziawg");
  latest.set_kill_switch_mode("strict");
  latest.set_pause_until_epoch_ms(5);
  latest.set_connected_since_epoch_ms(1);
  latest.set_runtime_started_at_epoch_ms(2);
  latest.set_last_handshake_at_epoch_ms(3);
  latest.set_last_error_code("x");
  latest.set_last_error_message("y");
  // Starting from a copy of `latest` means that whatever is not listed below, such as the server
  // and the pause deadline of 5, must come through unchanged.
  TunnelSnapshot want = latest;
  want.set_phase(TunnelPhase::kDisconnecting);
  want.set_bytes_up(0);
  want.set_bytes_down(0);
  want.set_connected_since_epoch_ms(nullptr);
  want.set_runtime_started_at_epoch_ms(nullptr);
  want.set_last_handshake_at_epoch_ms(nullptr);
  want.set_last_error_code(static_cast<const std::string_view*>(nullptr));
  want.set_last_error_message(static_cast<const std::string_view*>(nullptr));
  EXPECT_EQ(MakeTransitionSnapshot(latest, TunnelPhase::kDisconnecting), want);
}

}  // namespace
}  // namespace qm::host
