/*
 * Condenses what is known about a connection attempt into a small record made of fixed categories,
 * and converts that record to and from JSON. Derivation reads four sources, namely telemetry, the
 * connectivity probe, the host's diagnostics document and the tunnel snapshot; free text from them
 * is normalised and matched against closed lists, so it does not reach the record itself. Building
 * an attempt first writes the facts known to the caller into a copy of the document, derives from
 * that, then overrides the fields the caller knows better. The wire string tables serve both
 * directions: writing a record out and checking one that comes in.
 */
#include "client/app/features/vpn/application/network_diagnosis.hpp"

#include <array>
#include <chrono>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;

// The order of each table has to follow its enum's declaration: wire() indexes by the enum's
// number and exactly() casts the index back. A value inserted in one place only would shift the
// names after it.
constexpr std::array<std::string_view, 5> kTaxonomy{"transport_failure", "captive_portal",
                                                    "access_blocked", "dns_tls_path", "unknown"};
constexpr std::array<std::string_view, 5> kNetworkClass{"wifi", "cellular", "ethernet", "other",
                                                        "unknown"};
constexpr std::array<std::string_view, 4> kRecovery{"recovered", "failed", "abandoned", "unknown"};
constexpr std::array<std::string_view, 5> kPlatform{"android", "ios", "macos", "windows",
                                                    "unknown"};
constexpr std::array<std::string_view, 3> kClientFamily{"managed", "fallback", "unknown"};
constexpr std::array<std::string_view, 5> kProtocol{"xray_reality", "amneziawg", "hysteria2",
                                                    "trojan", "unknown"};
constexpr std::array<std::string_view, 7> kTransport{"tcp_control", "xhttp", "hysteria2", "grpc",
                                                     "trojan",      "awg",   "unknown"};
constexpr std::array<std::string_view, 6> kIspRegionClass{
    "regional", "mobile_operator", "fixed_operator", "enterprise", "other", "unknown"};
constexpr std::array<std::string_view, 4> kResultState{"success", "failed", "not_run", "unknown"};
constexpr std::array<std::string_view, 9> kConnectionStage{
    "configuration_availability", "local_engine_tun_readiness", "address_family_socket_path",
    "tls_reality_authentication", "authenticated_transport",    "tunneled_dns",
    "protected_https_egress",     "early_session_stability",    "unknown"};
constexpr std::array<std::string_view, 7> kStageResult{
    "success", "failed", "timed_out", "cancelled", "unsupported", "not_run", "unknown"};
constexpr std::array<std::string_view, 4> kCandidateClass{"primary", "rescue", "fallback",
                                                          "unknown"};
constexpr std::array<std::string_view, 5> kEarlyDisconnect{"not_observed", "within_30s",
                                                           "after_30s", "not_connected", "unknown"};

// Picks the table at compile time. An enum without a branch here leaves no return to deduce the
// type from, so using it with wire() or exactly() fails to build.
template <typename E>
constexpr const auto& wiresOf() {
  if constexpr (std::is_same_v<E, NetworkDiagnosisTaxonomy>) return kTaxonomy;
  if constexpr (std::is_same_v<E, NetworkDiagnosisNetworkClass>) return kNetworkClass;
  if constexpr (std::is_same_v<E, NetworkDiagnosisRecovery>) return kRecovery;
  if constexpr (std::is_same_v<E, NetworkDiagnosisPlatform>) return kPlatform;
  if constexpr (std::is_same_v<E, NetworkDiagnosisClientFamily>) return kClientFamily;
  if constexpr (std::is_same_v<E, NetworkDiagnosisProtocol>) return kProtocol;
  if constexpr (std::is_same_v<E, NetworkDiagnosisTransport>) return kTransport;
  if constexpr (std::is_same_v<E, NetworkDiagnosisIspRegionClass>) return kIspRegionClass;
  if constexpr (std::is_same_v<E, NetworkDiagnosisResultState>) return kResultState;
  if constexpr (std::is_same_v<E, NetworkDiagnosisConnectionStage>) return kConnectionStage;
  if constexpr (std::is_same_v<E, NetworkDiagnosisStageResult>) return kStageResult;
  if constexpr (std::is_same_v<E, NetworkDiagnosisCandidateClass>) return kCandidateClass;
  if constexpr (std::is_same_v<E, NetworkDiagnosisEarlyDisconnectOutcome>) return kEarlyDisconnect;
}

template <typename E>
std::string wire(E value) {
  // There is no bounds check, so the value must be a declared one with an entry in its table.
  return std::string(wiresOf<E>()[static_cast<std::size_t>(value)]);
}

// The value whose wire string equals `text` exactly.
template <typename E>
std::optional<E> exactly(std::string_view text) {
  const auto& wires = wiresOf<E>();
  for (std::size_t i = 0; i < wires.size(); ++i) {
    if (wires[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Trimmed, lower-cased, every run of characters other than a-z and 0-9
// turned into one "_".
std::string normalized(const std::optional<QString>& text) {
  if (!text) return {};
  const QString lower = text->trimmed().toLower();
  std::string out;
  bool inRun = false;
  // " TLS/Reality--Auth " becomes "tls_reality_auth". Only white space is trimmed, so "-wifi"
  // becomes "_wifi" and matches no wire string.
  for (const QChar c : lower) {
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
      out.push_back(static_cast<char>(u));
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  return out;
}

// None means absent or not recognised. The text "unknown" does parse, so callers treat it as a
// given answer and skip their fallbacks.
template <typename E>
std::optional<E> parsed(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  return exactly<E>(normalized(text));
}

// Returns a pointer into `object`, valid only while that document lives and is not changed. A
// value of another type counts as missing.
const json* objectAt(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// Accepts a null object, so the result of objectAt() or networkMonitor() can be passed on without
// a check.
std::optional<QString> textAt(const json* object, const char* key) {
  if (!object || !object->is_object()) return std::nullopt;
  const auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return QString::fromStdString(it->get<std::string>());
}

// Only a JSON boolean counts; the string "true" or the number 1 gives false.
bool isTrue(const json* object, const char* key) {
  if (!object) return false;
  const auto it = object->find(key);
  return it != object->end() && it->is_boolean() && it->get<bool>();
}

// The first object found is used alone, without merging: a key missing from
// "runtime_network_monitor" is not looked up in the other two places. Null when none of them is an
// object.
const json* networkMonitor(const json& document) {
  if (const json* m = objectAt(document, "runtime_network_monitor")) return m;
  if (const json* m = objectAt(document, "network_monitor")) return m;
  if (const json* manifest = objectAt(document, "manifest")) {
    return objectAt(*manifest, "network_monitor");
  }
  return nullptr;
}

// Takes the first key that holds a string, whatever the string says. With "network_class": "junk"
// and "transport": "wifi" the result is "junk", which networkClassOf() then maps to unknown.
std::optional<QString> firstText(const json* object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (auto t = textAt(object, key)) return t;
  }
  return std::nullopt;
}

NetworkDiagnosisNetworkClass networkClassOf(const json* monitor) {
  const std::string value =
      normalized(firstText(monitor, {"network_class", "access_class", "transport"}));
  if (value == "wifi") return NetworkDiagnosisNetworkClass::wifi;
  if (value == "cellular") return NetworkDiagnosisNetworkClass::cellular;
  if (value == "ethernet") return NetworkDiagnosisNetworkClass::ethernet;
  // Bluetooth has no class of its own and is folded into "other".
  if (value == "bluetooth" || value == "other") return NetworkDiagnosisNetworkClass::other;
  return NetworkDiagnosisNetworkClass::unknown;
}

// From 0 to 600000 ms, that is ten minutes, both ends included; an absent value is out of range.
bool inConnectTimeRange(const std::optional<std::int64_t>& ms) {
  return ms && *ms >= 0 && *ms <= 600000;
}

// Whole seconds from `from` to `to`, rounded toward zero, compared with 30;
// instants far enough apart to overflow the microsecond count are far past it.
bool moreThan30sApart(UtcMicros from, UtcMicros to) {
  std::int64_t diff = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                             &diff)) {
    return to > from;
  }
  // The division drops the fraction: 30.9 s counts as 30 and is not more, while 31 s is. A
  // negative distance, from events out of order, is not more either.
  return diff / 1'000'000 > 30;
}

// Looks for an answer in three steps: a stated outcome, then the event trace, then the candidate
// result, which the caller must have settled beforehand.
NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome(
    const json& document, const json* monitor, NetworkDiagnosisResultState candidateResult) {
  auto text = textAt(&document, "early_disconnect_outcome");
  // The monitor is asked only when the document has no string under this key. A document string
  // that does not parse leads on to the trace, not to the monitor.
  if (!text) text = textAt(monitor, "early_disconnect_outcome");
  if (auto v = parsed<NetworkDiagnosisEarlyDisconnectOutcome>(text)) return *v;
  bool connectedSeen = false;
  std::optional<UtcMicros> connectedAt;
  const json* trace = objectAt(document, "state_trace");
  // Without a trace the iterator is a placeholder, and the `trace &&` test below keeps it from
  // being compared or read.
  const auto events = trace ? trace->find("events") : json::const_iterator{};
  if (trace && events != trace->end() && events->is_array()) {
    for (const json& event : *events) {
      // Entries that are not objects, or have no phase text, normalise to an empty phase and match
      // neither branch.
      const std::string phase = normalized(textAt(&event, "phase"));
      std::optional<UtcMicros> at;
      if (const auto t = textAt(&event, "at")) at = parseIso8601(*t);
      if (phase == "connected" || phase == "degraded") {
        connectedSeen = true;
        // Each timed connected or degraded event moves the starting point on, and one without a
        // time keeps the earlier point. Connected at 10:00:00, degraded at 10:00:20 and error at
        // 10:00:45 gives 25 s, hence within_30s.
        if (at) connectedAt = at;
      } else if (connectedAt && at &&
                 (phase == "idle" || phase == "error" || phase == "blocked" ||
                  phase == "disconnecting")) {
        return moreThan30sApart(*connectedAt, *at)
                   ? NetworkDiagnosisEarlyDisconnectOutcome::after30s
                   : NetworkDiagnosisEarlyDisconnectOutcome::within30s;
      }
    }
  }
  // The trace showed no measurable drop, and the candidate counts as successful.
  if (candidateResult == NetworkDiagnosisResultState::success) {
    return NetworkDiagnosisEarlyDisconnectOutcome::notObserved;
  }
  if (connectedSeen && !connectedAt) return NetworkDiagnosisEarlyDisconnectOutcome::notConnected;
  return NetworkDiagnosisEarlyDisconnectOutcome::unknown;
}

bool containsAny(const std::array<std::string, 4>& signalTexts,
                 std::initializer_list<std::string_view> words) {
  for (const std::string& s : signalTexts) {
    if (s.empty()) continue;
    for (const std::string_view w : words) {
      // A substring is enough: "dns" is found in "bootstrap_dns_failed".
      if (s.find(w) != std::string::npos) return true;
    }
  }
  return false;
}

// Tests the classes from the most specific to the broadest and returns the first that fits. A
// reason such as "dns_timeout" contains words of two classes and becomes dns_tls_path, because
// that test comes before the transport one.
NetworkDiagnosisTaxonomy taxonomyOf(const json* monitor, const tunnel::TunnelSnapshot& snapshot,
                                    const vpn::ConnectivityProbeStatus& probe) {
  using tunnel::TunnelErrorCode;
  const auto code = snapshot.lastErrorCode();
  const auto is = [&](std::initializer_list<TunnelErrorCode> codes) {
    if (!code) return false;
    for (const TunnelErrorCode c : codes) {
      if (*code == c) return true;
    }
    return false;
  };
  // Normalising first lets one spelling cover variants: "Network-Blocked" turns into
  // "network_blocked". An absent source leaves an empty string, which containsAny() skips.
  const std::array<std::string, 4> signalTexts{
      code ? normalized(tunnel::toWire(*code)) : std::string(),
      normalized(snapshot.rawLastErrorCode()), normalized(probe.reasonCode),
      normalized(probe.failureReason)};
  if (isTrue(monitor, "captive_portal") || is({TunnelErrorCode::networkCaptivePortal}) ||
      containsAny(signalTexts, {"captive_portal"})) {
    return NetworkDiagnosisTaxonomy::captivePortal;
  }
  if (isTrue(monitor, "access_blocked") ||
      is({TunnelErrorCode::networkBlocked, TunnelErrorCode::networkRestricted,
          TunnelErrorCode::networkSuspended}) ||
      containsAny(signalTexts, {"access_blocked", "network_blocked", "network_restricted"})) {
    return NetworkDiagnosisTaxonomy::accessBlocked;
  }
  if (is({TunnelErrorCode::dnsMismatch, TunnelErrorCode::routeMismatch,
          TunnelErrorCode::bootstrapDnsFailed, TunnelErrorCode::networkDnsRouteChanged}) ||
      containsAny(signalTexts, {"dns", "route", "tls"})) {
    return NetworkDiagnosisTaxonomy::dnsTlsPath;
  }
  // A failed probe is enough on its own for this class, but it is looked at last, so it does not
  // hide a portal, a block or a DNS, route or TLS cause.
  if (is({TunnelErrorCode::handshakeTimeout, TunnelErrorCode::networkUnavailable,
          TunnelErrorCode::networkValidationLost}) ||
      probe.success == false ||
      containsAny(signalTexts, {"transport", "handshake", "timeout", "network_unavailable"})) {
    return NetworkDiagnosisTaxonomy::transportFailure;
  }
  return NetworkDiagnosisTaxonomy::unknown;
}

}  // namespace

// One overload per enum, each going through wire(). A new enum needs its table, its branch in
// wiresOf() and an overload here.
QString wireName(NetworkDiagnosisTaxonomy v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisNetworkClass v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisRecovery v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisPlatform v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisClientFamily v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisProtocol v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisTransport v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisIspRegionClass v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisResultState v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisConnectionStage v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisStageResult v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisCandidateClass v) {
  return QString::fromStdString(wire(v));
}
QString wireName(NetworkDiagnosisEarlyDisconnectOutcome v) {
  return QString::fromStdString(wire(v));
}

// Fills a record from the sources without changing any of them. Fields for which nothing is found
// keep the defaults of NetworkDiagnosis or the fallback named at the spot. Terminal stage, stage
// result and candidate class are not derived here; buildNetworkDiagnosisAttempt() sets them.
NetworkDiagnosis deriveNetworkDiagnosis(const vpn::ConnectTelemetryStatus& telemetry,
                                        const vpn::ConnectivityProbeStatus& probe,
                                        const json& document,
                                        const tunnel::TunnelSnapshot& snapshot) {
  const json* monitor = networkMonitor(document);
  NetworkDiagnosis d;
  d.taxonomy = taxonomyOf(monitor, snapshot, probe);

  const auto phase = snapshot.phase();
  auto recoveryText = textAt(monitor, "recovery");
  if (!recoveryText) recoveryText = textAt(monitor, "recovery_state");
  // A recognised text from the monitor wins, even "unknown". Otherwise a connected tunnel with a
  // good probe means recovered, and an attempt with a failed probe means failed; other mixes keep
  // the default.
  if (auto r = parsed<NetworkDiagnosisRecovery>(recoveryText)) {
    d.recovery = *r;
  } else if (phase == tunnel::TunnelPhase::connected && probe.success == true) {
    d.recovery = NetworkDiagnosisRecovery::recovered;
  } else if (telemetry.hasAttempt && probe.success == false) {
    d.recovery = NetworkDiagnosisRecovery::failed;
  }

  // A degraded tunnel counts as success too. This has to be settled before
  // earlyDisconnectOutcome() is called below, which takes it as input.
  if (phase == tunnel::TunnelPhase::connected || phase == tunnel::TunnelPhase::degraded) {
    d.candidateResult = NetworkDiagnosisResultState::success;
  } else if (telemetry.hasAttempt) {
    d.candidateResult = NetworkDiagnosisResultState::failed;
  }

  d.networkClass = networkClassOf(monitor);
  auto platformText = textAt(&document, "client_platform");
  if (!platformText) platformText = textAt(&document, "platform");
  d.platform =
      parsed<NetworkDiagnosisPlatform>(platformText).value_or(NetworkDiagnosisPlatform::unknown);
  // Falls back to managed, not to unknown as the platform does.
  d.clientFamily = parsed<NetworkDiagnosisClientFamily>(textAt(&document, "client_family"))
                       .value_or(NetworkDiagnosisClientFamily::managed);

  const std::string protocol = normalized(telemetry.protocol);
  // Two names for the same protocol are accepted; a name not listed here leaves the default.
  if (protocol == "xray_vless_reality" || protocol == "xray_reality") {
    d.protocol = NetworkDiagnosisProtocol::xrayReality;
  } else if (protocol == "amneziawg") {
    d.protocol = NetworkDiagnosisProtocol::amneziawg;
  } else if (protocol == "hysteria2") {
    d.protocol = NetworkDiagnosisProtocol::hysteria2;
  } else if (protocol == "trojan") {
    d.protocol = NetworkDiagnosisProtocol::trojan;
  }

  auto transportText = textAt(monitor, "vpn_transport");
  if (!transportText) transportText = textAt(monitor, "transport_protocol");
  // A recognised transport from the monitor is taken as it is. The fallback by protocol cannot
  // yield xhttp or grpc, so those two show up only if the monitor names them.
  if (auto t = parsed<NetworkDiagnosisTransport>(transportText)) {
    d.transport = *t;
  } else {
    switch (d.protocol) {
      case NetworkDiagnosisProtocol::xrayReality:
        d.transport = NetworkDiagnosisTransport::tcpControl;
        break;
      case NetworkDiagnosisProtocol::amneziawg:
        d.transport = NetworkDiagnosisTransport::awg;
        break;
      case NetworkDiagnosisProtocol::hysteria2:
        d.transport = NetworkDiagnosisTransport::hysteria2;
        break;
      case NetworkDiagnosisProtocol::trojan:
        d.transport = NetworkDiagnosisTransport::trojan;
        break;
      case NetworkDiagnosisProtocol::unknown:
        break;
    }
  }
  d.ispRegionClass = parsed<NetworkDiagnosisIspRegionClass>(
                         firstText(monitor, {"isp_region_class", "region_class", "isp_class"}))
                         .value_or(NetworkDiagnosisIspRegionClass::unknown);
  // A probe still running hides the result of an earlier one: with both inFlight and hasProbe set,
  // the control result is not_run.
  if (probe.inFlight) {
    d.controlResult = NetworkDiagnosisResultState::notRun;
  } else if (probe.hasProbe) {
    d.controlResult = probe.success == true ? NetworkDiagnosisResultState::success
                                            : NetworkDiagnosisResultState::failed;
  }
  // A time out of range is left out rather than clamped.
  if (inConnectTimeRange(telemetry.totalMs)) d.connectTimeMs = telemetry.totalMs;
  d.earlyDisconnectOutcome = earlyDisconnectOutcome(document, monitor, d.candidateResult);
  return d;
}

// Describes one attempt on one target. The derived record supplies taxonomy, recovery, protocol
// and network class, while the caller's own verdicts replace the candidate result and the early
// disconnect outcome and add the stage fields.
NetworkDiagnosis buildNetworkDiagnosisAttempt(
    NetworkDiagnosisCandidateClass candidateClass, bool candidateSucceeded,
    const QString& clientPlatform, const vpn::ConnectTelemetryStatus& telemetry,
    const vpn::ConnectivityProbeStatus& probe,
    NetworkDiagnosisEarlyDisconnectOutcome earlyDisconnectOutcome,
    const std::optional<json>& hostDiagnostics, NetworkDiagnosisStageResult stageResult,
    const vpn::ResolvedVpnConnectTarget& target, NetworkDiagnosisConnectionStage terminalStage,
    const tunnel::TunnelSnapshot& snapshot) {
  // Works on a copy, so the caller's diagnostics stay as they were. Diagnostics that are absent or
  // not an object become an empty document.
  json document =
      hostDiagnostics && hostDiagnostics->is_object() ? *hostDiagnostics : json::object();
  // Overwrites what the host may have put under these keys; deriveNetworkDiagnosis() reads
  // "client_platform" before "platform".
  document["client_platform"] = clientPlatform.toStdString();
  document["client_family"] = "managed";
  json monitor = json::object();
  // Keeps the host's other monitor entries, such as the network class, and changes only the
  // transport.
  if (const json* host = objectAt(document, "runtime_network_monitor")) monitor = *host;
  const bool xhttp = target.transportRescue == QStringLiteral("xhttp");
  // The rescue is tested first, so an xhttp rescue is reported as xhttp even when the target's
  // mode is fast.
  monitor["vpn_transport"] = xhttp                                                 ? "xhttp"
                             : target.transportMode == vpn::VpnTransportMode::fast ? "awg"
                                                                                   : "tcp_control";
  // networkMonitor() looks under this key first, which makes sure the transport set above is the
  // one read.
  document["runtime_network_monitor"] = std::move(monitor);
  NetworkDiagnosis d = deriveNetworkDiagnosis(telemetry, probe, document, snapshot);
  // These overrides have to follow the derivation, which fills the same fields from the probe and
  // the snapshot. For an xhttp rescue the control result is failed, whatever the probe said.
  if (xhttp) d.controlResult = NetworkDiagnosisResultState::failed;
  // The caller's verdict stands even if the snapshot's phase says otherwise, as it may when the
  // tunnel has already moved on.
  d.candidateResult = candidateSucceeded ? NetworkDiagnosisResultState::success
                                         : NetworkDiagnosisResultState::failed;
  d.earlyDisconnectOutcome = earlyDisconnectOutcome;
  d.terminalStage = terminalStage;
  d.stageResult = stageResult;
  d.candidateClass = candidateClass;
  return d;
}

NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(const json& object) {
  return networkClassOf(networkMonitor(object));
}

// Converts by copying the whole object into the ordered type. The copy lives until the call
// returns, and the result is a plain enum, so no pointer into it survives.
NetworkDiagnosisNetworkClass deriveNetworkDiagnosisNetworkClass(const nlohmann::json& object) {
  return deriveNetworkDiagnosisNetworkClass(json(object));
}

// Writes the snake_case form that sanitizeNetworkDiagnosis() accepts as version 2. Taxonomy,
// network class and recovery are written even when unknown.
json NetworkDiagnosis::toJson() const {
  json out = json::object();
  out["format"] = "quellmark.network_diagnosis.v2";
  out["schema_version"] = 2;
  out["taxonomy"] = wire(taxonomy);
  out["network_class"] = wire(networkClass);
  out["recovery"] = wire(recovery);
  // Leaves a field out when it is unknown, so each enum passed here needs a value called
  // `unknown`. The reader treats these keys as optional, except for the three stage keys written
  // again at the end.
  const auto put = [&](const char* key, auto value) {
    if (value != decltype(value)::unknown) out[key] = wire(value);
  };
  put("platform", platform);
  put("terminal_stage", terminalStage);
  put("stage_result", stageResult);
  put("candidate_class", candidateClass);
  put("client_family", clientFamily);
  put("protocol", protocol);
  put("transport", transport);
  put("isp_region_class", ispRegionClass);
  put("control_result", controlResult);
  put("candidate_result", candidateResult);
  // The field can be set without going through the derivation, so the range is checked again
  // before writing.
  if (inConnectTimeRange(connectTimeMs)) out["connect_time_ms"] = *connectTimeMs;
  put("early_disconnect_outcome", earlyDisconnectOutcome);
  // Version 2 requires these three keys, so they are written even as "unknown". A known value
  // already has its place from `put` and is merely set again; an unknown one is appended here at
  // the end.
  out["terminal_stage"] = wire(terminalStage);
  out["stage_result"] = wire(stageResult);
  out["candidate_class"] = wire(candidateClass);
  return out;
}

// The stored form uses camelCase names and has a fixed set of keys: unknown is written out, and a
// missing or out-of-range connect time becomes null instead of being dropped.
json NetworkDiagnosis::toPersistenceJson(UtcMicros occurredAt) const {
  json out = json::object();
  out["schemaVersion"] = 2;
  out["taxonomy"] = wire(taxonomy);
  out["networkClass"] = wire(networkClass);
  out["recovery"] = wire(recovery);
  out["platform"] = wire(platform);
  out["terminalStage"] = wire(terminalStage);
  out["stageResult"] = wire(stageResult);
  out["candidateClass"] = wire(candidateClass);
  out["clientFamily"] = wire(clientFamily);
  out["protocol"] = wire(protocol);
  out["transport"] = wire(transport);
  out["ispRegionClass"] = wire(ispRegionClass);
  out["controlResult"] = wire(controlResult);
  out["candidateResult"] = wire(candidateResult);
  out["connectTimeMs"] = inConnectTimeRange(connectTimeMs) ? json(*connectTimeMs) : json(nullptr);
  out["earlyDisconnectOutcome"] = wire(earlyDisconnectOutcome);
  out["occurredAt"] = formatIso8601Utc(occurredAt).toStdString();
  return out;
}

// Checks a record from outside and rebuilds it key by key, so keys not named here do not pass
// through. One bad value rejects the whole record; nothing is repaired except the spelling of
// recovery.
std::optional<json> sanitizeNetworkDiagnosis(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto version = value.find("schema_version");
  // Only a JSON integer will do: 2.0 and "2" are both refused.
  if (version == value.end() || !version->is_number_integer()) return std::nullopt;
  const auto v = version->get<std::int64_t>();
  if (v != 1 && v != 2) return std::nullopt;
  const auto exactText = [&](const char* key) -> std::optional<std::string> {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto taxonomy = exactText("taxonomy");
  const auto networkClass = exactText("network_class");
  // These two must match a wire string to the letter, while recovery below is normalised first:
  // "Recovered" is accepted and written as "recovered", but "WiFi" is refused.
  if (!taxonomy || !exactly<NetworkDiagnosisTaxonomy>(*taxonomy)) return std::nullopt;
  if (!networkClass || !exactly<NetworkDiagnosisNetworkClass>(*networkClass)) return std::nullopt;
  const auto recoveryText = exactText("recovery");
  if (!recoveryText) return std::nullopt;
  const auto recovery = parsed<NetworkDiagnosisRecovery>(QString::fromStdString(*recoveryText));
  if (!recovery) return std::nullopt;

  json out = json::object();
  // Rebuilt from the checked version; the incoming "format" is not consulted.
  out["format"] = "quellmark.network_diagnosis.v" + std::to_string(v);
  out["schema_version"] = v;
  out["taxonomy"] = *taxonomy;
  out["network_class"] = *networkClass;
  out["recovery"] = wire(*recovery);
  // Present keys must hold a wire string of their enum; absent ones are
  // left out unless required.
  bool ok = true;
  // After the first failure `ok` stays false and later calls do nothing, so one test after the
  // whole series is enough. A null under a present key is not a string and fails the record.
  const auto copy = [&]<typename E>(const char* key, bool required) {
    if (!ok) return;
    const auto it = value.find(key);
    if (it == value.end()) {
      ok = !required;
      return;
    }
    if (!it->is_string() || !exactly<E>(it->template get<std::string>())) {
      ok = false;
      return;
    }
    out[key] = *it;
  };
  copy.operator()<NetworkDiagnosisPlatform>("platform", false);
  // In a version 1 record these three keys are not copied, even when present.
  if (v == 2) {
    copy.operator()<NetworkDiagnosisConnectionStage>("terminal_stage", true);
    copy.operator()<NetworkDiagnosisCandidateClass>("candidate_class", true);
    copy.operator()<NetworkDiagnosisStageResult>("stage_result", true);
  }
  copy.operator()<NetworkDiagnosisClientFamily>("client_family", false);
  copy.operator()<NetworkDiagnosisProtocol>("protocol", false);
  copy.operator()<NetworkDiagnosisTransport>("transport", false);
  copy.operator()<NetworkDiagnosisIspRegionClass>("isp_region_class", false);
  copy.operator()<NetworkDiagnosisResultState>("control_result", false);
  copy.operator()<NetworkDiagnosisResultState>("candidate_result", false);
  copy.operator()<NetworkDiagnosisEarlyDisconnectOutcome>("early_disconnect_outcome", false);
  if (!ok) return std::nullopt;
  const auto ms = value.find("connect_time_ms");
  // Null is taken as absent here, which also lets a null connect time through without writing the
  // key.
  if (ms != value.end() && !ms->is_null()) {
    if (!ms->is_number_integer()) return std::nullopt;
    // Large unsigned numbers are refused before the conversion to a signed type, so the range test
    // below does not see a wrapped value.
    if (ms->is_number_unsigned() && ms->get<std::uint64_t>() > 600000) return std::nullopt;
    const auto n = ms->get<std::int64_t>();
    if (n < 0 || n > 600000) return std::nullopt;
    out["connect_time_ms"] = n;
  }
  return out;
}

// Keeps attempts in memory in the order of the calls. It awaits nothing, and a QCoro task starts
// running at once, so the attempt is stored by the time the call returns, even before the task is
// awaited.
QCoro::Task<void> RecordingNetworkDiagnosisReporter::recordAttempt(
    NetworkDiagnosisAttempt attempt) {
  attempts_.push_back(std::move(attempt));
  co_return;
}

}  // namespace qm::client::diagnostics
