/*
 * Each record starts from one set of defaults and is then overwritten with what is known, so a key
 * that is missing or that a reader refuses leaves its default in place. ParseSnapshotJson hands
 * the whole text to a field reader once per key, which makes the order of keys irrelevant and lets
 * unlisted keys pass unnoticed. MakeErrorSnapshot starts from the same defaults, while
 * MakeTransitionSnapshot starts from the last known record and wipes the parts that belong to the
 * session being left. No state is kept between calls.
 */
#include "client/host/tunnel/snapshot_mapping.hpp"

#include <array>
#include <utility>

#include "client/host/pipe/json_text_readers.hpp"

namespace qm::host {
namespace {

// The arguments after the phase are bytes up, bytes down, the kill-switch-armed flag and the two
// flags for always-on and lockdown. The other items stay unset, which readers see as null rather
// than as zero or an empty string.
TunnelSnapshot DefaultSnapshot(TunnelPhase phase) {
  return TunnelSnapshot(phase, 0, 0, false, false, false);
}

}  // namespace

// Names match exactly, with case and spaces counted. Two names, "handshaking" and "connecting",
// share one phase, so the mapping cannot be reversed.
TunnelPhase PhaseFromWireName(std::string_view name) {
  // The count must equal the number of rows. Too small does not compile; too large leaves spare
  // entries with an empty name, and an empty wire name would then match one of them instead of
  // falling through to kError.
  static constexpr std::array<std::pair<std::string_view, TunnelPhase>, 14> kPhases = {{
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
  }};
  for (const auto& [wire, phase] : kPhases) {
    if (wire == name) return phase;
  }
  return TunnelPhase::kError;
}

TunnelSnapshot ParseSnapshotJson(std::string_view text) {
  const auto phase = ReadJsonStringField(text, "phase");
  // A missing phase becomes kError, not kIdle, so unreadable text cannot pass for a tunnel at
  // rest.
  TunnelSnapshot s = DefaultSnapshot(phase ? PhaseFromWireName(*phase) : TunnelPhase::kError);
  // The view handed to the setter points at `v`, which is gone once the statement ends.
  auto text_of = [&](std::string_view key, auto set) {
    if (auto v = ReadJsonStringField(text, key)) set(std::string_view(*v));
  };
  // A number the reader refuses, such as 4.2 or 1e3, makes no call: byte counts then stay 0 and
  // the optional items stay null.
  auto int_of = [&](std::string_view key, auto set) {
    if (auto v = ReadJsonInt64Field(text, key)) set(*v);
  };
  auto bool_of = [&](std::string_view key, auto set) {
    if (auto v = ReadJsonBoolField(text, key)) set(*v);
  };
  text_of("protocol", [&](std::string_view v) { s.set_protocol(v); });
  text_of("server_id", [&](std::string_view v) { s.set_server_id(v); });
  text_of("selected_protocol", [&](std::string_view v) { s.set_selected_protocol(v); });
  text_of("routing_mode", [&](std::string_view v) { s.set_routing_mode(v); });
  // The wire key lacks "epoch" but the number is stored as it came, with no conversion.
  int_of("connected_since_ms", [&](std::int64_t v) { s.set_connected_since_epoch_ms(v); });
  int_of("bytes_up", [&](std::int64_t v) { s.set_bytes_up(v); });
  int_of("bytes_down", [&](std::int64_t v) { s.set_bytes_down(v); });
  int_of("last_handshake_at_ms", [&](std::int64_t v) { s.set_last_handshake_at_epoch_ms(v); });
  // Null here means the service did not say, which differs from a stated false.
  bool_of("strict_dns_required", [&](bool v) { s.set_strict_dns_required(v); });
  bool_of("strict_dns_applied", [&](bool v) { s.set_strict_dns_applied(v); });
  text_of("strict_dns_proof_id", [&](std::string_view v) { s.set_strict_dns_proof_id(v); });
  text_of("last_error_code", [&](std::string_view v) { s.set_last_error_code(v); });
  text_of("last_error_message", [&](std::string_view v) { s.set_last_error_message(v); });
  bool_of("filtering_degraded", [&](bool v) { s.set_filtering_degraded(v); });
  text_of("kill_switch_mode", [&](std::string_view v) { s.set_kill_switch_mode(v); });
  text_of("kill_switch_capability", [&](std::string_view v) { s.set_kill_switch_capability(v); });
  int_of("pause_until_epoch_ms", [&](std::int64_t v) { s.set_pause_until_epoch_ms(v); });
  text_of("protection_reason_code", [&](std::string_view v) { s.set_protection_reason_code(v); });
  int_of("shield_blocked_responses", [&](std::int64_t v) { s.set_shield_blocked_responses(v); });
  text_of("shield_counter_reason_code",
          [&](std::string_view v) { s.set_shield_counter_reason_code(v); });
  int_of("applied_wfp_filter_count", [&](std::int64_t v) { s.set_applied_wfp_filter_count(v); });
  int_of("runtime_started_at_ms", [&](std::int64_t v) { s.set_runtime_started_at_epoch_ms(v); });
  // Plain substring markers: the service writes these compactly.
  s.set_kill_switch_armed(text.find("\"kill_switch_armed\":true") != std::string_view::npos);
  // A missing key, a false and a spaced `: true` all give false, since this flag has no unset
  // state.
  s.set_always_on_enabled(text.find("\"always_on_enabled\":true") != std::string_view::npos);
  s.set_lockdown_enabled(text.find("\"lockdown_enabled\":true") != std::string_view::npos);
  return s;
}

// An empty message is still stored as present.
TunnelSnapshot MakeErrorSnapshot(std::string_view code, std::string_view message) {
  TunnelSnapshot s = DefaultSnapshot(TunnelPhase::kError);
  s.set_last_error_code(code);
  s.set_last_error_message(message);
  return s;
}

TunnelSnapshot MakeTransitionSnapshot(const std::optional<TunnelSnapshot>& latest,
                                      TunnelPhase phase) {
  // This is a copy, so the caller's record is left alone. Server, protocol, kill-switch items,
  // pause deadline and the three flags carry over; a caller that wants the pause gone has to clear
  // it.
  TunnelSnapshot s = latest ? *latest : DefaultSnapshot(TunnelPhase::kIdle);
  s.set_phase(phase);
  s.set_connected_since_epoch_ms(nullptr);
  s.set_runtime_started_at_epoch_ms(nullptr);
  s.set_last_handshake_at_epoch_ms(nullptr);
  // Byte counts have no unset state, so they go to zero where the times above go to null.
  s.set_bytes_up(0);
  s.set_bytes_down(0);
  // The cast names the pointer overload, where null means absent. An empty view would store an
  // error code that is present but blank.
  s.set_last_error_code(static_cast<const std::string_view*>(nullptr));
  s.set_last_error_message(static_cast<const std::string_view*>(nullptr));
  return s;
}

}  // namespace qm::host
