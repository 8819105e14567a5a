/*
 * Turns a runtime configuration into the text an AmneziaWG device is set up from. Compiling
 * validates first, then derives the tunnel name, service name, bootstrap host and quick-config
 * text from that one configuration. The quick-config and UAPI writers both walk the list built by
 * awgDeviceFields, skip entries with empty text and add their own peer part. The Smart AWG
 * settings draw on the same endpoint, MTU and allowed prefixes, and their UAPI method checks the
 * bind address and MTU before handing over to AWGUAPI.
 */
#include "service/compiler/awg_compiler.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/json/json.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/runtime/validate_xray.hpp"

namespace qm::compiler {

using desktopruntime::AWGConfig;
using desktopruntime::RuntimeConfig;

namespace {

constexpr std::string_view kAWGConfigInvalid = "awg_config_invalid";
constexpr std::string_view kAWGBindInvalid = "awg_bind_invalid";

// An unset flag reads as false, so the text is never empty and the writers do not skip it.
std::string flagText(const std::optional<bool>& flag) {
  return flag.value_or(false) ? "true" : "false";
}

std::string joined(const std::vector<std::string>& items) {
  return qm::text::joinStrings(items, ", ");
}

struct AddrPort {
  qm::net::Address addr;
  std::uint16_t port = 0;
};

// An IP literal and a decimal port: "a.b.c.d:port" or "[v6]:port". Host
// names are refused, and so are brackets around IPv4 and a bare IPv6 host.
std::optional<AddrPort> parseAddrPort(std::string_view text) {
  // Splitting at the last colon keeps an IPv6 host whole: "[2001:db8::1]:443" gives the host
  // "[2001:db8::1]" and the port "443".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  auto addr = qm::net::Address::parse(host);
  if (!addr) return std::nullopt;
  // Brackets and address family have to agree. "2001:db8::1:443" splits into a valid IPv6 address
  // and a port, and it is this test that refuses it.
  if (bracketed != addr->is6()) return std::nullopt;
  if (portText.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit bounds the value at 65535 * 10 + 9 = 655359, so a long digit string
    // cannot overflow. Leading zeros are accepted, and so is port 0, which AWGUAPI refuses for
    // itself.
    if (value > 65535) return std::nullopt;
  }
  return AddrPort{*addr, static_cast<std::uint16_t>(value)};
}

std::string canonicalAddrPort(const AddrPort& ap) {
  if (ap.addr.is6()) return fmt::format("[{}]:{}", ap.addr.toString(), ap.port);
  return fmt::format("{}:{}", ap.addr.toString(), ap.port);
}

// Standard padded base64 to lower-case hex, decoded as validation decodes
// it, so a validated block always compiles.
std::optional<std::string> keyHex(std::string_view base64Key) {
  // The decoder's own error is dropped here; AWGUAPI answers an empty result with its own code.
  auto raw = desktopruntime::decodeBase64Key(base64Key, "key");
  if (!raw) return std::nullopt;
  return qm::crypto::toHex(*raw);
}

// Takes a whole code point because sanitizeTunnelName passes decoded characters, while
// isValidTunnelName passes single bytes. The accepted characters are all ASCII, so both uses
// agree.
bool isAllowedTunnelNameChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_' ||
         r == '=' || r == '+' || r == '.' || r == '-';
}

// The result is a view into the caller's text, which must outlive it. Text made of dots and
// hyphens alone comes back empty.
std::string_view trimDotsAndHyphens(std::string_view s) {
  const auto isEdge = [](char c) { return c == '.' || c == '-'; };
  while (!s.empty() && isEdge(s.front())) s.remove_prefix(1);
  while (!s.empty() && isEdge(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The order of the two ends is not checked here, so {30, 20} gives "30-20". An empty result for a
// device field makes the writers leave that field out.
std::string awgRange(const std::vector<std::int64_t>& pair) {
  if (pair.size() != 2) return {};
  if (pair[0] == pair[1]) return fmt::format("{}", pair[0]);
  return fmt::format("{}-{}", pair[0], pair[1]);
}

// Values are stored in one common spelling: keys as the block holds them, flags as "true" or
// "false". Each writer converts what its own form needs, so a field added here reaches both forms.
std::vector<AWGDeviceField> awgDeviceFields(const AWGConfig& awg) {
  std::vector<AWGDeviceField> fields = {
      {"PrivateKey", "private_key", awg.PrivateKey},
      {"Jc", "jc", fmt::format("{}", awg.Jc)},
      {"HeaderProtectionKey", "header_protection_key", awg.HeaderProtectionKey},
      {"RandomTrailers", "random_trailers", flagText(awg.RandomTrailers)},
      {"DisableCookies", "disable_cookies", flagText(awg.DisableCookies)},
  };
  // The two limits are listed together once either is non-zero, so Jmin 0 with Jmax 50 lists both.
  // When both are zero they are absent from the list itself, which then has 24 entries instead of
  // 26.
  if (awg.Jmin != 0 || awg.Jmax != 0) {
    fields.push_back({"Jmin", "jmin", fmt::format("{}", awg.Jmin)});
    fields.push_back({"Jmax", "jmax", fmt::format("{}", awg.Jmax)});
  }
  // A range that is not a pair gets empty text and stays in the list, so the list keeps its order
  // whichever ranges are set.
  const std::array<AWGDeviceField, 10> ranges = {{
      {"ContentPaddingAddition", "content_padding_addition", awgRange(awg.ContentPaddingAddition)},
      {"RekeyAfterTime", "rekey_after_time", awgRange(awg.RekeyAfterTime)},
      {"RekeyTimeout", "rekey_timeout", awgRange(awg.RekeyTimeout)},
      {"RejectAfterTime", "reject_after_time", awgRange(awg.RejectAfterTime)},
      {"KeepaliveTimeout", "keepalive_timeout", awgRange(awg.KeepaliveTimeout)},
      {"MaxHandshakeAttempts", "max_handshake_attempts", awgRange(awg.MaxHandshakeAttempts)},
      {"H1", "h1", awgRange(awg.H1)},
      {"H2", "h2", awgRange(awg.H2)},
      {"H3", "h3", awgRange(awg.H3)},
      {"H4", "h4", awgRange(awg.H4)},
  }};
  fields.insert(fields.end(), ranges.begin(), ranges.end());
  const std::array<AWGDeviceField, 9> rest = {{
      {"S1", "s1", fmt::format("{}", awg.S1)},
      {"S2", "s2", fmt::format("{}", awg.S2)},
      {"S3", "s3", fmt::format("{}", awg.S3)},
      {"S4", "s4", fmt::format("{}", awg.S4)},
      {"I1", "i1", awg.I1},
      {"I2", "i2", awg.I2},
      {"I3", "i3", awg.I3},
      {"I4", "i4", awg.I4},
      {"I5", "i5", awg.I5},
  }};
  fields.insert(fields.end(), rest.begin(), rest.end());
  return fields;
}

std::string awgEndpoint(const RuntimeConfig& cfg) {
  const std::string host =
      cfg.Server.BootstrapIPs.empty() ? cfg.Server.Host : cfg.Server.BootstrapIPs.front();
  // Host names and IPv4 addresses hold no colon, so this test picks out IPv6. Without the brackets
  // parseAddrPort would refuse the endpoint.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, cfg.Server.Port);
  return fmt::format("{}:{}", host, cfg.Server.Port);
}

std::string RenderAWGQuick(const RuntimeConfig& cfg) {
  // A missing block falls back to a default one, so the code below can read its fields without
  // testing the optional again.
  const AWGConfig awg = cfg.AWG.value_or(AWGConfig{});
  std::string out = "[Interface]\n";
  for (const auto& field : awgDeviceFields(awg)) {
    if (field.Value.empty()) continue;
    std::string value = field.Value;
    // The shared list says "true" or "false", and the quick-config form says "on" or "off". A new
    // flag field has to be named here to get the same spelling.
    if (field.QuickKey == "RandomTrailers" || field.QuickKey == "DisableCookies") {
      value = value == "true" ? "on" : "off";
    }
    out += fmt::format("{} = {}\n", field.QuickKey, value);
  }
  out += fmt::format("Address = {}\n", joined(awg.Addresses));
  if (!awg.DNS.empty()) out += fmt::format("DNS = {}\n", joined(awg.DNS));
  out += fmt::format("MTU = {}\n", cfg.Policy.MTU);
  // Lines belong to the section header above them, so everything about the interface has to be
  // written before this point.
  out += "\n[Peer]\n";
  out += fmt::format("PublicKey = {}\n", awg.PublicKey);
  if (!awg.PresharedKey.empty()) out += fmt::format("PresharedKey = {}\n", awg.PresharedKey);
  out += fmt::format("AllowedIPs = {}\n", joined(cfg.AllowedIPsOrDefault()));
  out += fmt::format("Endpoint = {}\n", awgEndpoint(cfg));
  out += fmt::format("PersistentKeepalive = {}\n", awgRange(awg.PersistentKeepalive));
  return out;
}

Result<std::string> AWGUAPI(const std::optional<AWGConfig>& awg, std::string_view endpoint,
                            const std::vector<std::string>& allowedIPs) {
  // The presence test comes first because the validation after it dereferences the optional.
  if (!awg || !awg->Validate() || allowedIPs.empty()) return fail(std::string(kAWGConfigInvalid));
  const auto ap = parseAddrPort(endpoint);
  if (!ap || ap->port == 0 || ap->addr.isUnspecified()) {
    return fail(std::string(kAWGConfigInvalid));
  }
  // Parsing serves as a check alone; the entries are written further down exactly as they were
  // given.
  for (const auto& entry : allowedIPs) {
    if (!qm::net::Prefix::parse(entry)) return fail(std::string(kAWGConfigInvalid));
  }

  std::string out;
  for (const auto& field : awgDeviceFields(*awg)) {
    if (field.Value.empty()) continue;
    std::string value = field.Value;
    // The UAPI form carries keys as hex, while the block holds base64. Empty values were skipped
    // above, so an unset header protection key is not mistaken for a bad one.
    if (field.UAPIKey == "private_key" || field.UAPIKey == "header_protection_key") {
      auto hex = keyHex(value);
      if (!hex) return fail(std::string(kAWGConfigInvalid));
      value = std::move(*hex);
    }
    out += fmt::format("{}={}\n", field.UAPIKey, value);
  }
  // In the UAPI form, lines after public_key apply to that peer, so the device settings and this
  // instruction to drop earlier peers come before it.
  out += "replace_peers=true\n";
  auto publicKey = keyHex(awg->PublicKey);
  if (!publicKey) return fail(std::string(kAWGConfigInvalid));
  out += fmt::format("public_key={}\n", *publicKey);
  if (!awg->PresharedKey.empty()) {
    auto psk = keyHex(awg->PresharedKey);
    if (!psk) return fail(std::string(kAWGConfigInvalid));
    out += fmt::format("preshared_key={}\n", *psk);
  }
  out += fmt::format("endpoint={}\n", canonicalAddrPort(*ap));
  out += fmt::format("persistent_keepalive_interval={}\n", awgRange(awg->PersistentKeepalive));
  // Clears the prefixes the peer already has, so it has to precede the lines that add new ones.
  out += "replace_allowed_ips=true\n";
  for (const auto& entry : allowedIPs) out += fmt::format("allowed_ip={}\n", entry);
  return out;
}

Result<std::string> AWGOutboundSettings::UAPI() const {
  if (!BindIP.empty()) {
    const auto bind = qm::net::Address::parse(BindIP);
    if (!bind || !bind->is4() || !bind->isGlobalUnicast()) {
      return fail(std::string(kAWGBindInvalid));
    }
    // A socket bound to an IPv4 address cannot reach an IPv6 peer. Because this runs before
    // AWGUAPI, a malformed endpoint gives the bind error when a bind address is set and the
    // configuration error otherwise.
    const auto endpoint = parseAddrPort(Endpoint);
    if (!endpoint || !endpoint->addr.is4()) return fail(std::string(kAWGBindInvalid));
  }
  // Checked here because AWGUAPI is not given the MTU and its text does not carry it.
  if (MTU < 576 || MTU > 9000) return fail(std::string(kAWGConfigInvalid));
  return AWGUAPI(AWG, Endpoint, AllowedIPs);
}

std::string AWGOutboundSettings::MarshalJSON() const {
  std::string out = "{";
  // The optional first member brings its own trailing comma, and the members after "awg" bring a
  // leading one, so the object is well formed with or without it.
  if (!BindIP.empty()) {
    out += fmt::format("\"bind_ip\":{},", qm::json::quoteValueString(BindIP));
  }
  out += "\"awg\":" + AWG.MarshalJSON();
  out += fmt::format(",\"endpoint\":{}", qm::json::quoteValueString(Endpoint));
  out += fmt::format(",\"mtu\":{}", MTU);
  out += ",\"allowed_ips\":[";
  for (std::size_t i = 0; i < AllowedIPs.size(); ++i) {
    if (i > 0) out += ',';
    out += qm::json::quoteValueString(AllowedIPs[i]);
  }
  out += "]}";
  return out;
}

// Takes the endpoint, MTU and prefixes from the same sources as RenderAWGQuick, so both
// descriptions of the tunnel agree.
AWGOutboundSettings awgOutboundSettings(const RuntimeConfig& cfg) {
  AWGOutboundSettings settings;
  settings.AWG = cfg.AWG.value_or(AWGConfig{});
  settings.Endpoint = awgEndpoint(cfg);
  settings.MTU = cfg.Policy.MTU;
  settings.AllowedIPs = cfg.AllowedIPsOrDefault();
  return settings;
}

namespace {

// Expects a configuration that has already passed AmneziaWG validation; both Compile overloads see
// to that before they get here.
CompiledAWGConfig renderValidated(const RuntimeConfig& cfg) {
  CompiledAWGConfig out;
  out.TunnelName = OfficialAWGTunnelName(cfg.Server.ServerID);
  out.ServiceName = "AmneziaWGTunnel$" + out.TunnelName;
  // The same host choice as in awgEndpoint, but without port or brackets. It is a host name when
  // there are no bootstrap IPs.
  out.BootstrapIP =
      cfg.Server.BootstrapIPs.empty() ? cfg.Server.Host : cfg.Server.BootstrapIPs.front();
  out.WGQuick = RenderAWGQuick(cfg);
  return out;
}

}  // namespace

Result<CompiledAWGConfig> AWGCompiler::Compile(RuntimeConfig cfg) const {
  if (auto st = desktopruntime::ValidateForAWG(cfg); !st) return fail(st.error());
  return renderValidated(cfg);
}

Result<CompiledAWGConfig> AWGCompiler::Compile(
    const desktopruntime::ValidatedRuntimeConfig& cfg) const {
  // The proof covers this engine only when the protocol's validator was
  // the AmneziaWG one.
  if (!cfg.validated() || cfg->Protocol != "amneziawg") return Compile(cfg.config());
  return renderValidated(cfg.config());
}

bool isValidTunnelName(std::string_view name) {
  // The limit counts bytes, which equals characters for any name that passes, since the allowed
  // characters are ASCII.
  if (name.empty() || name.size() > 32) return false;
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Whole names are compared without regard to case, so "con" is refused and "COM10" is not.
  for (auto reserved : kReserved) {
    if (qm::text::equalsIgnoreCaseAscii(name, reserved)) return false;
  }
  for (char c : name) {
    if (!isAllowedTunnelNameChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// For example, "é Paris #1." loses its first two characters because nothing has been written yet,
// becomes "Paris--1." and is trimmed to "Paris--1".
std::string sanitizeTunnelName(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = qm::text::decodeRune(text, i);
    // An invalid byte decodes as U+FFFD and so counts as one disallowed
    // character.
    if (isAllowedTunnelNameChar(decoded.rune)) {
      out += static_cast<char>(decoded.rune);
    } else if (!out.empty()) {
      out += '-';
    }
    // Advancing by the decoded length makes a multi-byte character count once, giving one hyphen
    // and not one per byte.
    i += decoded.length;
  }
  return std::string(trimDotsAndHyphens(out));
}

std::string OfficialAWGTunnelName(std::string_view serverID) {
  const std::string trimmed = qm::text::trimSpace(serverID);
  if (isValidTunnelName(trimmed)) return trimmed;
  // The digest covers the whole trimmed id, so ids that share a readable part still get different
  // names, and surrounding spaces do not change the name.
  const std::string digest = qm::crypto::sha256Hex(trimmed);
  std::string readable = sanitizeTunnelName(trimmed);
  if (readable.empty()) readable = "server";
  // Cutting at 18 characters can leave a dot or hyphen at the end, hence the second trim.
  readable = std::string(trimDotsAndHyphens(std::string_view(readable).substr(0, 18)));
  if (readable.empty()) readable = "server";
  // The longest result is 3 + 18 + 1 + 10 = 32 characters, exactly the limit in isValidTunnelName.
  // Lengthening any part means shortening another.
  return fmt::format("qm-{}-{}", readable, digest.substr(0, 10));
}

}  // namespace qm::compiler
