/*
 * Cleans log lines for a bounded in-memory buffer and builds the diagnostics a user can export. A
 * line added to the buffer is stripped, redacted and shortened first, and the oldest lines then
 * make room for it. The export takes a separate path: a coordinator snapshot is reduced to a
 * payload of known values, laid out as ordered JSON and encoded as text. The buffer's lines and
 * counters share one mutex, while the export functions keep no state.
 */
#include "service/host/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/text/text.hpp"
#include "service/host/pipe_protocol.hpp"

namespace qm::host {

using nlohmann::ordered_json;

// ---- redaction --------------------------------------------------------------------------

namespace {

// White space, quotation marks, angle brackets and parentheses end a link, so the text after a
// quoted link survives redaction.
constexpr std::string_view kLinkChar = R"([^\s"'<>()])";

// Entries go into the pattern unescaped, so keep to lower-case letters and underscores. As the
// rules ignore case, "private_key" also covers "PrivateKey" and "private-key".
constexpr std::string_view kSensitiveKeyNames[] = {
    "header_protection_key",
    "private_key",
    "preshared_key",
    "public_key",
    "short_id",
    "server_name",
    "bootstrap_ip",
    "bootstrap_ips",
    "bootstrap_endpoint_ip",
    "uuid",
    "hwid",
    "remote_hwid",
    "device_id",
    "external_ref",
    "remnawave_user_uuid",
    "remnawave_user_id",
    "client_ip",
    "remote_ip",
    "user_agent",
    "authorization",
    "cookie",
    "x_internal_service_auth",
    "x_remnawave_signature",
    "remnawave_signature",
    "subscription_url",
    "xray_subscription_url",
    "xray_subscription_link",
    "connect_url",
    "profile_url",
    "token",
    "access_token",
    "refresh_token",
    "activation_code",
};

// The key prefix: an optional quotation mark, the key as a whole word (each
// underscore may also be "-" or nothing), an optional quotation mark and
// the separator with white space around it.
std::string keyPrefix() {
  std::string names;
  for (std::string_view name : kSensitiveKeyNames) {
    if (!names.empty()) names += "|";
    for (char c : name) names += c == '_' ? std::string("[_-]?") : std::string(1, c);
  }
  // The names sit in a non-capturing group; a capturing one would shift the group numbers that the
  // rewrites in rules() refer to.
  return fmt::format(R"(["']?\b(?:{})\b["']?\s*[:=]\s*)", names);
}

// RE2 objects cannot be copied, so the pattern is held by pointer to let the rule live in a
// vector.
struct Rule {
  std::unique_ptr<RE2> re;
  std::string rewrite;
};

// Order matters. The authorization rule must precede the last one, which stops at white space:
// alone, that would turn "Authorization: Bearer abc" into "Authorization: <redacted> abc". With
// both, the result is "Authorization: <redacted> <redacted>". The bracketed list rule likewise
// comes before it, or only the opening bracket of a list of quoted values would be replaced.
const std::vector<Rule>& rules() {
  // Compiled once, on the first call; initialisation of a local static is thread-safe, and the
  // rules are only read afterwards.
  static const std::vector<Rule> all = [] {
    const std::string key = keyPrefix();
    const std::pair<std::string, std::string> sources[] = {
        {R"((?i)(["']?\bauthorization\b["']?\s*[:=]\s*["']?\s*(?:bearer|basic)\s+)([^\s"',}]+)(["']?))",
         R"(\1<redacted>\3)"},
        {fmt::format(
             R"((?i)\b(?:vless|vmess|trojan|ss|ssr|hysteria|hysteria2|tuic|wireguard|wg|amneziawg)://{}+)",
             kLinkChar),
         "<redacted-vpn-uri>"},
        {fmt::format(
             R"((?i)\bhttps?://{0}*?(?:/sub/|/api/sub/|subscription|subscribe|sublink|xray|remnawave|token|signature|hwid|uuid){0}*)",
             kLinkChar),
         "<redacted-subscription-url>"},
        {fmt::format(R"((?i)({})\[[^\]]*\])", key), R"(\1<redacted>)"},
        {fmt::format(R"((?i)({}["'])([^"']*)(["']))", key), R"(\1<redacted>\3)"},
        {fmt::format(R"((?i)({})([^\s,;}}\]"']+))", key), R"(\1<redacted>)"},
    };
    std::vector<Rule> built;
    for (const auto& [pattern, rewrite] : sources) {
      auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
      if (!re->ok()) std::abort();  // a broken built-in pattern is a build fault
      built.push_back(Rule{std::move(re), rewrite});
    }
    return built;
  }();
  return all;
}

}  // namespace

std::string redactSensitiveText(std::string_view text) {
  std::string out(text);
  for (const auto& rule : rules()) RE2::GlobalReplace(&out, *rule.re, rule.rewrite);
  return out;
}

// Redaction comes before shortening, because a value cut in two might no longer match its pattern,
// such as a quoted one that has lost its closing mark. The flag reports shortening only, not
// redaction.
SanitizedLine sanitizeLogLineWithMetadata(std::string_view text) {
  std::string noNul;
  noNul.reserve(text.size());
  for (char c : text) {
    // NUL bytes go before the patterns run, since one inside a key name would keep it from
    // matching.
    if (c != '\0') noNul.push_back(c);
  }
  std::string line = redactSensitiveText(text::trimSpace(noNul));
  // Counts bytes of the redacted text. The 14-byte marker is added on top, so a returned line can
  // reach 1038 bytes.
  constexpr std::size_t kLimit = 1024;
  if (line.size() <= kLimit) return SanitizedLine{std::move(line), false};
  // Steps back while the first byte left out is a UTF-8 continuation byte, so no character is
  // split. For a three-byte character at offsets 1023 to 1025, the cut moves from 1024 to 1023 and
  // drops it whole.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return SanitizedLine{line.substr(0, cut) + "...<truncated>", true};
}

// ---- ring -------------------------------------------------------------------------------

void diagnosticsRingBuffer::Add(std::string_view line) {
  // Done before taking the lock, so the pattern matching does not hold up readers.
  SanitizedLine s = sanitizeLogLineWithMetadata(line);
  // A line with nothing left after trimming is dropped without being counted as omitted.
  if (s.line.empty()) return;
  std::lock_guard lock(mu_);
  // Must be read before the line is moved into the queue. size_ is the sum of the text bytes of
  // the lines held.
  size_ += s.line.size();
  lines_.push_back(std::move(s.line));
  // A running total: it does not go down when a shortened line is later pushed out.
  if (s.shortened) ++truncatedLineCount_;
  // A loop, since one long line may have to push out several short ones. An empty queue has size
  // 0, which ends it.
  while (lines_.size() > kMaxLines || size_ > kMaxBytes) {
    size_ -= lines_.front().size();
    lines_.pop_front();
    ++omittedLineCount_;
  }
}

std::vector<std::string> diagnosticsRingBuffer::lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::size_t diagnosticsRingBuffer::size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::uint64_t diagnosticsRingBuffer::omittedLineCount() const {
  std::lock_guard lock(mu_);
  return omittedLineCount_;
}

std::uint64_t diagnosticsRingBuffer::truncatedLineCount() const {
  std::lock_guard lock(mu_);
  return truncatedLineCount_;
}

// ---- export -----------------------------------------------------------------------------

namespace {

template <std::size_t N>
bool oneOf(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A phase outside this list is exported as "unknown", so a new phase has to be added here to show
// up by name.
constexpr std::array<std::string_view, 13> kPhases = {"idle",
                                                      "permission_required",
                                                      "resolving_runtime_bundle",
                                                      "installing_profile",
                                                      "starting_host",
                                                      "arming_kill_switch",
                                                      "handshaking",
                                                      "connected",
                                                      "degraded",
                                                      "reconnecting",
                                                      "disconnecting",
                                                      "blocked",
                                                      "error"};
// Values outside these two lists become empty, and userDiagnosticsJson then leaves out their keys.
constexpr std::array<std::string_view, 3> kProtocols = {"amneziawg", "wireguard", "xray.reality"};
constexpr std::array<std::string_view, 3> kRoutingModes = {"full_tunnel", "smart_tunnel",
                                                           "private_profile"};

}  // namespace

userDiagnosticsPayload buildUserDiagnosticsPayload(const tunnel::Snapshot& snapshot) {
  return buildUserDiagnosticsPayload(snapshot, tunnel::phaseName(snapshot.Phase));
}

// Text from the snapshot gets into the payload only if it equals an entry of a fixed list, so free
// text such as an error message cannot slip into the export. Numbers, times and flags are copied
// as they are.
userDiagnosticsPayload buildUserDiagnosticsPayload(const tunnel::Snapshot& s,
                                                   std::string_view phase) {
  userDiagnosticsPayload p;
  const auto& caps = s.Readiness.Capabilities;
  // Only this one capability is reported; others the snapshot lists are left out.
  if (std::find(caps.begin(), caps.end(), "awg_smart_core_v1") != caps.end()) {
    p.HostCapabilities = {"awg_smart_core_v1"};
  }
  p.CurrentPhase = oneOf(phase, kPhases) ? std::string(phase) : "unknown";
  p.Protocol = oneOf(s.Protocol, kProtocols) ? s.Protocol : "";
  p.KillSwitchArmed = s.KillSwitchArmed;
  p.KillSwitchEnabled = s.KillSwitchEnabled;

  auto& d = p.Snapshot;
  d.Phase = p.CurrentPhase;
  d.Protocol = p.Protocol;
  d.RoutingMode = oneOf(s.RoutingMode, kRoutingModes) ? s.RoutingMode : "";
  d.ConnectedSinceMs = s.ConnectedSinceMs;
  d.RuntimeStartedAtMs = s.RuntimeStartedAtMs;
  d.BytesUp = s.BytesUp;
  d.BytesDown = s.BytesDown;
  d.LastHandshakeAtMs = s.LastHandshakeAtMs;
  d.KillSwitchArmed = s.KillSwitchArmed;
  d.KillSwitchEnabled = s.KillSwitchEnabled;
  d.StrictDNSRequired = s.StrictDNSRequired;
  d.StrictDNSApplied = s.StrictDNSApplied;
  // Iterators from separate calls are compared, so classifiedErrorCodes() has to return the same
  // container each time.
  d.LastErrorCode = std::ranges::find(classifiedErrorCodes(), s.LastErrorCode) != classifiedErrorCodes().end() ? s.LastErrorCode : "";
  return p;
}

// ordered_json keeps insertion order, so the order of these statements is the order of the output.
// Empty strings and unset optionals lose their key, while plain counters and flags are written
// even at zero: an idle snapshot can lack "protocol" and still show "bytes_up": 0.
ordered_json userDiagnosticsJson(const userDiagnosticsPayload& p) {
  const auto& d = p.Snapshot;
  ordered_json snap = ordered_json::object();
  snap["phase"] = d.Phase;
  if (!d.Protocol.empty()) snap["protocol"] = d.Protocol;
  if (!d.RoutingMode.empty()) snap["routing_mode"] = d.RoutingMode;
  if (d.ConnectedSinceMs) snap["connected_since_ms"] = *d.ConnectedSinceMs;
  if (d.RuntimeStartedAtMs) snap["runtime_started_at_ms"] = *d.RuntimeStartedAtMs;
  snap["bytes_up"] = d.BytesUp;
  snap["bytes_down"] = d.BytesDown;
  if (d.LastHandshakeAtMs) snap["last_handshake_at_ms"] = *d.LastHandshakeAtMs;
  snap["kill_switch_armed"] = d.KillSwitchArmed;
  snap["kill_switch_enabled"] = d.KillSwitchEnabled;
  // Tests whether a value is present, not whether it is true, so a known false is still written.
  if (d.StrictDNSRequired) snap["strict_dns_required"] = *d.StrictDNSRequired;
  if (d.StrictDNSApplied) snap["strict_dns_applied"] = *d.StrictDNSApplied;
  if (!d.LastErrorCode.empty()) snap["last_error_code"] = d.LastErrorCode;

  ordered_json j = ordered_json::object();
  j["format"] = p.Format;
  j["scope"] = p.Scope;
  j["service"] = p.Service;
  j["contract_id"] = p.ContractID;
  j["service_version"] = p.ServiceVersion;
  j["host_version"] = p.HostVersion;
  j["platform"] = p.Platform;
  // Created as an array first, so that having no capabilities gives [] instead of a missing key.
  j["host_capabilities"] = ordered_json::array();
  for (const auto& c : p.HostCapabilities) j["host_capabilities"].push_back(c);
  j["current_phase"] = p.CurrentPhase;
  if (!p.Protocol.empty()) j["protocol"] = p.Protocol;
  j["kill_switch_armed"] = p.KillSwitchArmed;
  j["kill_switch_enabled"] = p.KillSwitchEnabled;
  j["snapshot"] = std::move(snap);
  return j;
}

// dump throws on text that is not valid UTF-8; the catch turns that into an error result, so the
// pipe call gets a failure and not an exception.
Result<std::string> encodeUserDiagnostics(const userDiagnosticsPayload& payload) {
  try {
    return userDiagnosticsJson(payload).dump(2);
  } catch (const std::exception& e) {
    return fail(fmt::format("encode user diagnostics: {}", e.what()));
  }
}

}  // namespace qm::host
