/*
 * Decides whether a configuration may be run by the Xray engine and returns the first problem
 * found. ValidateForXray hands private profiles to a replaceable validator and takes other
 * configurations through a fixed sequence: source, native TUN limits, schema and protocol, server,
 * routing, policy, DNS, and last the REALITY block with its transport and fragment. The order
 * decides which message a configuration with several faults gets, and later steps rely on earlier
 * ones. The host, IP and base64 key rules are separate functions that work on their own as well.
 * The validator slot is the only state kept between calls.
 */
#include "service/runtime/validate_xray.hpp"

#include <array>
#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "common/base64/base64.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "service/runtime/dns_leak_defence.hpp"
#include "service/runtime/private_profile.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/validate_routing.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::text::quote;
using qm::text::toLowerAscii;
using qm::text::trimSpace;

constexpr std::string_view kVisionFlow = "xtls-rprx-vision";

// Holds the default from the start and is never null, because setPrivateProfileValidator turns
// null into the default. That is why it can be called without a check. It is atomic so that a swap
// and a validation on different threads do not race on the pointer.
std::atomic<PrivateProfileValidator> gPrivateProfileValidator{&validatePrivateProfile};

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAsciiLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One DNS label: 1 to 63 letters, digits and hyphens, no hyphen at either end.
bool isHostLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (char c : label) {
    if (!isAsciiLetterOrDigit(c) && c != '-') return false;
  }
  return true;
}

// At least two dot-separated labels, each a valid host label.
bool hasValidHostLabels(std::string_view host) {
  std::size_t labels = 0;
  std::size_t start = 0;
  // An empty label ends the loop with false, which covers leading, trailing and doubled dots:
  // "example.com." gives "example", "com" and then "". "localhost" passes the loop but has one
  // label, so the final count refuses it.
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!isHostLabel(label)) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// The form 8-4-4-4-12: with 36 characters in total, the dashes stand at indexes 8, 13, 18 and 23.
// Version and variant digits are not looked at.
bool isUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHexDigit(s[i])) {
      return false;
    }
  }
  return true;
}

// 32 bytes in base64 without padding take 43 characters. Length and alphabet are checked here; the
// key is not decoded.
bool isXrayPublicKey(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    if (!isAsciiLetterOrDigit(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// An even count means whole bytes, 8 at most. The empty id is valid, since its length 0 is even.
bool isShortId(std::string_view s) {
  if (s.size() % 2 != 0 || s.size() > 16) return false;
  for (char c : s) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// Tells whether the flow must be empty. It normalises the name just as
// validateXrayRealityTransport does, so the two agree on what " GRPC " means.
bool isXhttpNetwork(std::string_view network) {
  std::string n = toLowerAscii(trimSpace(network));
  return n == "xhttp" || n == "grpc";
}

qm::Status validateDNSServerEntries(const std::vector<std::string>& servers) {
  for (const auto& entry : servers) {
    std::string trimmed = trimSpace(entry);
    if (trimmed.empty()) return fail("dns.servers must not contain empty entries");
    // "local" is a permitted word in place of an address, in whatever case it is written. The
    // native lane has refused it earlier, in ValidateNativeTUNDNS.
    if (qm::text::equalsIgnoreCaseAscii(trimmed, "local")) continue;
    if (!isIPLiteral(trimmed)) return fail(fmt::format("invalid dns ip {}", quote(entry)));
  }
  return {};
}

}  // namespace

// Returns the validator that was installed before, so a caller can put it back later. Passing null
// restores the default.
PrivateProfileValidator setPrivateProfileValidator(PrivateProfileValidator validator) {
  return gPrivateProfileValidator.exchange(validator != nullptr ? validator
                                                                : &validatePrivateProfile);
}

qm::Status runPrivateProfileValidator(const RuntimeConfig& cfg, std::string_view expectedProtocol) {
  return gPrivateProfileValidator.load()(cfg, expectedProtocol);
}

// Each step returns at once on failure, so a later step may assume what an earlier one has
// established. New checks belong where their message should take precedence.
qm::Status ValidateForXray(const RuntimeConfig& cfg) {
  // For a private profile the installed validator has the last word; none of the checks below run.
  if (cfg.Source == kRuntimeSourcePrivateProfile)
    return runPrivateProfileValidator(cfg, "xray.reality");
  // A configuration without a source must not carry anything that belongs to a private profile.
  if (!cfg.Source.empty() || !cfg.PrivateProfileID.empty() || cfg.WireGuard) {
    return fail("runtime_source_invalid");
  }
  if (cfg.WindowsNativeTUN) {
    if (!cfg.Policy.KillSwitch) return fail("Windows native TUN requires kill switch enabled");
    if (auto endpoint = qm::net::Address::parse(cfg.SelectedEndpointHost());
        endpoint && !endpoint->unmap().is4()) {
      return fail("Windows native TUN requires an IPv4 selected endpoint");
    }
    if (cfg.DNS.Filtering) {
      return fail("Windows native TUN does not yet support DNS filtering without SOCKS");
    }
    if (auto st = ValidateNativeTUNDNS(cfg.DNS.Servers); !st) return st;
  }
  // Runs for both lanes, but a native configuration gets here only without a filtering block.
  if (auto st = Validate(cfg.DNS.Filtering); !st) return st;
  if (cfg.Schema != kRuntimeSchema) {
    return fail(fmt::format("unsupported runtime schema: {}", cfg.Schema));
  }
  if (cfg.Protocol != "xray.reality") {
    return fail(fmt::format("runtime protocol {} is not supported by xray supervisor",
                            quote(cfg.Protocol)));
  }
  if (!cfg.Xray) return fail("xray configuration is required");
  if (cfg.AWG) return fail("awg configuration must not be present for xray runtime");
  if (auto st = validateSharedServer(cfg); !st) return st;
  if (auto st = validateRoutingMode(cfg); !st) return st;
  if (auto st = validateDomesticBypassSelectors(cfg); !st) return st;
  if (auto st = validateRoutingGeoAssets(cfg); !st) return st;
  if (auto st = validateAppSplitTunnelRules(cfg); !st) return st;
  if (cfg.Policy.MTU < 576 || cfg.Policy.MTU > 9000) {
    return fail("policy mtu must be between 576 and 9000");
  }
  if (auto st = validateDNSLeakDefense(cfg); !st) return st;
  // Looks at the resolvers of the whole DNS block, while the next check goes through the entries
  // of dns.servers one by one. An empty dns.servers list passes that loop, so it is this line that
  // catches a configuration without resolvers.
  if (XrayServerEntries(cfg.DNS).empty()) return fail("dns servers are required for xray runtime");
  if (auto st = validateDNSServerEntries(cfg.DNS.Servers); !st) return st;
  return validateXrayRealityConfig(cfg.Xray);
}

qm::Status validateSharedServer(RuntimeConfig cfg) {
  const auto& server = cfg.Server;
  // Port 0 counts as not set and gets this message; a negative port or one above 65535 gets the
  // range message below.
  if (server.ServerID.empty() || server.Host.empty() || server.Port == 0) {
    return fail("server configuration is incomplete");
  }
  if (server.Port < 1 || server.Port > 65535) {
    return fail("server port must be between 1 and 65535");
  }
  for (const auto& ip : server.BootstrapIPs) {
    if (!isIPLiteral(ip)) return fail(fmt::format("invalid bootstrap ip {}", quote(ip)));
  }
  return {};
}

qm::Status validateXrayRealityConfig(std::optional<XrayConfig> xray) {
  if (!xray) return fail("xray configuration is required");
  const XrayConfig& x = *xray;
  const bool xhttpOrGrpc = isXhttpNetwork(x.Transport.Network);
  // An empty flow counts as missing only on tcp/raw, since xhttp and gRPC require it to be empty.
  // The short id is not listed because it may be empty.
  if (x.UUID.empty() || x.Security.empty() || x.ServerName.empty() || x.PublicKey.empty() ||
      x.Fingerprint.empty() || (x.Flow.empty() && !xhttpOrGrpc)) {
    return fail("xray configuration is incomplete");
  }
  if (!isUuid(x.UUID)) return fail(fmt::format("xray uuid {} is not a valid UUID", quote(x.UUID)));
  // The flow depends on the transport: empty for xhttp and gRPC, exactly the vision flow
  // otherwise. An unknown network takes the second path and is refused later by the transport
  // check.
  if (xhttpOrGrpc) {
    if (!x.Flow.empty()) return fail("xray flow must be empty for xhttp and grpc");
  } else if (x.Flow != kVisionFlow) {
    return fail(
        fmt::format("xray flow {} is unsupported; expected xtls-rprx-vision", quote(x.Flow)));
  }
  if (!qm::text::equalsIgnoreCaseAscii(x.Security, "reality")) {
    return fail(
        fmt::format("xray security {} is unsupported; expected reality", quote(x.Security)));
  }
  if (!isSafeRealityServerName(x.ServerName)) {
    return fail(
        fmt::format("xray server_name {} is not a valid single hostname", quote(x.ServerName)));
  }
  if (!isXrayPublicKey(x.PublicKey)) {
    return fail("xray public_key must be a 43-character base64url X25519 public key");
  }
  if (!isShortId(x.ShortID)) {
    return fail("xray short_id must be even-length hex between 0 and 16 characters");
  }
  if (!isSupportedXrayFingerprint(x.Fingerprint)) {
    return fail(fmt::format("xray fingerprint {} is unsupported", quote(x.Fingerprint)));
  }
  for (const auto& alpn : x.ALPN) {
    std::string a = trimSpace(alpn);
    if (a != "h2" && a != "http/1.1") {
      return fail(fmt::format("xray alpn {} is unsupported", quote(alpn)));
    }
  }
  // Optional. When present, the limit of 128 includes the leading slash, so "/" followed by 128
  // letters is one too long. Blanks and line breaks are refused anywhere in it.
  if (!x.SpiderX.empty() && (x.SpiderX.front() != '/' || x.SpiderX.size() > 128 ||
                             x.SpiderX.find_first_of("\r\n\t ") != std::string::npos)) {
    return fail("xray spider_x must be an absolute single-line path <= 128 characters");
  }
  const auto& t = x.Transport;
  // Has to come before the fragment check, which relies on the network name only to tell tcp/raw
  // from the rest.
  if (auto st = validateXrayRealityTransport(t.Network, t.Mode, t.Path, t.ServiceName, t.MultiMode);
      !st) {
    return st;
  }
  return validateXrayFragment(x.Fragment, x.Flow, t.Network, t.Mode, t.Path, t.ServiceName,
                              t.MultiMode);
}

// Each network accepts only its own settings, so a value left over from another transport is an
// error and is not silently ignored. Names and values are trimmed first; a field of blanks counts
// as empty.
qm::Status validateXrayRealityTransport(std::string_view network, std::string_view mode,
                                        std::string_view path, std::string_view serviceName,
                                        bool multiMode) {
  const std::string n = toLowerAscii(trimSpace(network));
  const std::string m = trimSpace(mode);
  const std::string p = trimSpace(path);
  const std::string service = trimSpace(serviceName);
  // An empty network means tcp.
  if (n.empty() || n == "tcp" || n == "raw") {
    if (!m.empty() || !p.empty() || !service.empty() || multiMode) {
      return fail("xray transport tcp/raw must not carry fallback transport settings");
    }
    return {};
  }
  if (n == "grpc") {
    if (!m.empty() || !p.empty()) return fail("xray transport grpc must not carry xhttp settings");
    if (!isSafeRoutingAssetToken(serviceName)) {
      return fail("xray transport service_name must be a safe token");
    }
    return {};
  }
  if (n == "xhttp") {
    std::string lowerMode = toLowerAscii(m);
    // The default is filled in for the comparison only; the configuration keeps its empty mode.
    if (lowerMode.empty()) lowerMode = "packet-up";
    if (lowerMode != "packet-up" && lowerMode != "stream-up" && lowerMode != "stream-one") {
      return fail(fmt::format("xray transport mode {} is unsupported for xhttp", quote(mode)));
    }
    // The doubled slash is looked for separately, so "/a//b" is refused whatever the pattern would
    // say. The limit of 256 applies to the trimmed path.
    if (p.find("//") != std::string::npos || p.size() > 256 || !fullMatch(xhttpPathPattern(), p)) {
      return fail("xray transport path must be a safe absolute path");
    }
    if (!service.empty() || multiMode) {
      return fail("xray transport xhttp must not carry grpc settings");
    }
    return {};
  }
  return fail(fmt::format("xray transport network {} is unsupported", quote(network)));
}

// A missing fragment is valid on every network, so the transport rules apply only once one is
// present.
qm::Status validateXrayFragment(std::optional<XrayFragmentConfig> fragment, std::string_view flow,
                                std::string_view network, std::string_view /*mode*/,
                                std::string_view /*path*/, std::string_view /*serviceName*/,
                                bool /*multiMode*/) {
  if (!fragment) return {};
  const std::string n = toLowerAscii(trimSpace(network));
  if (!n.empty() && n != "tcp" && n != "raw") {
    return fail("xray fragment is supported only on tcp/raw reality transport");
  }
  // On the way through validateXrayRealityConfig the flow of a tcp/raw configuration has been
  // checked already; this keeps the rule for a direct call.
  if (flow != kVisionFlow) return fail("xray fragment requires xtls-rprx-vision flow");
  if (fragment->Packets != "tlshello" && fragment->Packets != "1-3") {
    return fail(fmt::format("xray fragment packets {} is unsupported", quote(fragment->Packets)));
  }
  // The length limits follow from the bounds: the longest valid texts are "1460-1460" with 9
  // characters and "100-100" with 7.
  if (auto st =
          validateCanonicalNumericOrRange(fragment->Length, 1, 1460, 9, "xray.fragment.length");
      !st) {
    return st;
  }
  return validateCanonicalNumericOrRange(fragment->Interval, 0, 100, 7, "xray.fragment.interval");
}

// Accepts one number or "start-end", both ends within the bounds. Equal ends are allowed, so
// "100-100" passes, while "10-5" fails.
qm::Status validateCanonicalNumericOrRange(std::string_view value, std::int64_t minimum,
                                           std::int64_t maximum, std::size_t maxLength,
                                           std::string_view name) {
  if (value.empty() || value.size() > maxLength) {
    return fail(fmt::format("{} must be between 1 and {} characters", name, maxLength));
  }
  std::vector<std::string> parts = qm::text::split(value, "-");
  // Must stay ahead of the loop, which writes into an array of two.
  if (parts.size() > 2) return fail(fmt::format("{} must be a canonical integer or range", name));
  std::array<std::int64_t, 2> bounds{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto n = parseCanonicalDecimalInt(parts[i]);
    // Text that is no canonical number gets the same message as one out of range. "5-" splits into
    // "5" and an empty part, and the empty part fails here; so does the empty part in front of a
    // minus sign.
    if (!n || *n < minimum || *n > maximum) {
      return fail(fmt::format("{} value {} is out of bounds [{}, {}]", name, quote(value), minimum,
                              maximum));
    }
    bounds[i] = *n;
  }
  if (parts.size() == 2 && bounds[1] < bounds[0]) {
    return fail(fmt::format("{} range {} start must be <= end", name, quote(value)));
  }
  return {};
}

std::optional<std::int64_t> parseCanonicalDecimalInt(std::string_view text) {
  // Leaves one spelling per number: "0" is fine, "01" and "00" are not.
  if (text.empty() || (text.size() >= 2 && text.front() == '0')) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. At n = 922337203685477580 a digit
    // of 7 still fits and reaches the maximum exactly; with 8 the right side drops by one and the
    // text is refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

bool isSafeRealityServerName(std::string_view text) {
  const std::string name = trimSpace(text);
  if (name.empty() || name.size() > 253) return false;
  // The colon rules out a port as well as IPv6 literals.
  if (name.find_first_of("/:\\ \t\r\n") != std::string::npos) return false;
  if (isIPLiteral(name)) return false;
  return hasValidHostLabels(name);
}

bool isSupportedXrayFingerprint(std::string_view text) {
  static constexpr std::array<std::string_view, 10> kFingerprints = {
      "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "randomized"};
  // Trimmed and lowered, so " Chrome " is accepted; the caller's text is not changed.
  const std::string f = toLowerAscii(trimSpace(text));
  for (auto known : kFingerprints) {
    if (f == known) return true;
  }
  return false;
}

bool isValidEndpointHost(std::string_view text) {
  const std::string host = trimSpace(text);
  if (host.empty() || host.size() > 253) return false;
  // Comes before the label rules because an IPv6 literal contains colons, which no label may hold.
  if (isIPLiteral(host)) return true;
  if (host.find("://") != std::string::npos) return false;
  if (host.find_first_of("/?#@_*") != std::string::npos) return false;
  if (host.front() == '.' || host.back() == '.') return false;
  return hasValidHostLabels(host);
}

bool isIPLiteral(std::string_view text) {
  return qm::net::Address::parse(text).has_value();
}

// Runs the full decoding and drops the bytes, so checking a key and decoding it cannot disagree.
qm::Status validateBase64Key(std::string_view value, std::string_view name) {
  if (auto key = decodeBase64Key(value, name); !key) return fail(key.error());
  return {};
}

qm::Result<std::string> decodeBase64Key(std::string_view value, std::string_view name) {
  // Checked before decoding, so a trailing line break gets a message of its own whatever the
  // decoder would do with it.
  if (value.find_first_of(" \t\r\n") != std::string_view::npos) {
    return fail(fmt::format("{} must be base64 without whitespace", name));
  }
  // Standard padded base64; unused low bits of the last character are not
  // looked at, as ordinary decoders of such keys do.
  auto decoded = qm::base64::decode(value, qm::base64::Variant::StdPadded, {.strict = false});
  if (!decoded) {
    return fail(qm::wrapf(decoded.error(), "{} must be valid base64: {}", name, decoded.error()));
  }
  // The size is checked on the decoded bytes: well-formed base64 of 16 bytes gets through the
  // decoder and fails here.
  if (decoded->size() != 32) return fail(fmt::format("{} must decode to 32 bytes", name));
  return std::move(*decoded);
}

}  // namespace desktopruntime
