/*
 * Turns the published records into ordered JSON, where the order of the assignments is the order
 * of the members in the output. Small helpers decide what is left out: an unset optional, or an
 * empty string or list. Plain flags, counters and the phase are written whatever they hold, so a
 * reader can tell zero or false from a missing value. The snapshot form ends with the readiness
 * form nested inside it.
 */
#include "service/tunnel/snapshot.hpp"

namespace qm::tunnel {
namespace {

using nlohmann::ordered_json;

// The test is on the optional, not on the value it holds. A FilteringDegraded of false is written
// as false and a count of 0 as 0, while nullopt adds no member.
template <class T>
void putIfPresent(ordered_json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

void putIfNotEmpty(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

void putIfNotEmpty(ordered_json& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

}  // namespace

ordered_json readinessToJson(const RuntimeReadiness& r) {
  ordered_json o = ordered_json::object();
  putIfNotEmpty(o, "capabilities", r.Capabilities);
  o["xray_available"] = r.XrayAvailable;
  o["awg_available"] = r.AWGAvailable;
  o["wintun_present"] = r.WintunPresent;
  o["strict_signing"] = r.StrictSigningOn;
  putIfNotEmpty(o, "missing_binaries", r.MissingBinaries);
  putIfNotEmpty(o, "unsupported_reasons", r.UnsupportedReasons);
  return o;
}

ordered_json permissionToJson(const PermissionState& p) {
  ordered_json o = ordered_json::object();
  o["granted"] = p.Granted;
  o["can_request"] = p.CanRequest;
  o["strict_mode_available"] = p.StrictModeAvailable;
  return o;
}

ordered_json snapshotToJson(const Snapshot& s) {
  ordered_json o = ordered_json::object();
  putIfPresent(o, "pause_until_epoch_ms", s.PauseUntilEpochMs);
  putIfNotEmpty(o, "protection_reason_code", s.ProtectionReasonCode);
  putIfPresent(o, "shield_blocked_responses", s.ShieldBlockedResponses);
  putIfNotEmpty(o, "shield_counter_reason_code", s.ShieldCounterReasonCode);
  putIfPresent(o, "applied_wfp_filter_count", s.AppliedWFPFilterCount);
  putIfPresent(o, "filtering_degraded", s.FilteringDegraded);
  o["phase"] = std::string(phaseName(s.Phase));
  putIfNotEmpty(o, "protocol", s.Protocol);
  putIfNotEmpty(o, "server_id", s.ServerID);
  putIfNotEmpty(o, "selected_protocol", s.SelectedProtocol);
  putIfNotEmpty(o, "routing_mode", s.RoutingMode);
  putIfPresent(o, "connected_since_ms", s.ConnectedSinceMs);
  putIfPresent(o, "runtime_started_at_ms", s.RuntimeStartedAtMs);
  o["bytes_up"] = s.BytesUp;
  o["bytes_down"] = s.BytesDown;
  putIfPresent(o, "last_handshake_at_ms", s.LastHandshakeAtMs);
  o["kill_switch_armed"] = s.KillSwitchArmed;
  o["kill_switch_enabled"] = s.KillSwitchEnabled;
  putIfNotEmpty(o, "kill_switch_mode", s.KillSwitchMode);
  // Assigned directly, so unlike kill_switch_mode this string appears even when it is empty.
  o["kill_switch_capability"] = s.KillSwitchCapability;
  putIfPresent(o, "strict_dns_required", s.StrictDNSRequired);
  putIfPresent(o, "strict_dns_applied", s.StrictDNSApplied);
  putIfNotEmpty(o, "strict_dns_proof_id", s.StrictDNSProofID);
  putIfNotEmpty(o, "last_error_code", s.LastErrorCode);
  putIfNotEmpty(o, "last_error_message", s.LastErrorMessage);
  o["readiness"] = readinessToJson(s.Readiness);
  return o;
}

}  // namespace qm::tunnel
