/*
 * Turns the text of a private profile into a checked RuntimeConfig and presents that configuration
 * as a runtime bundle envelope. ParsePrivateProfile runs size, encoding and structure tests first,
 * then decodes the envelope, admits its identity fields, fills fixed defaults, lets one builder
 * per protocol add its block, and ends in validatePrivateProfile. That validator takes nothing
 * from the parsing stage on trust, because it is also called on configurations that come from
 * elsewhere. parsePrivateRuntimeBundle reaches the parser through a replaceable atomic slot, the
 * one piece of shared mutable state here, and privateRuntimeConfig later takes a fresh copy out of
 * the envelope and validates it again.
 */
#include "service/runtime/private_profile.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <utility>

#include "common/base64/base64.hpp"
#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::json::ObjectReader;
using qm::json::Value;

constexpr std::string_view kInvalid = "private_profile_invalid";
constexpr std::string_view kProtocolUnsupported = "private_profile_protocol_unsupported";
constexpr std::string_view kDNSOutsideRoutes = "private_profile_dns_outside_routes";
constexpr std::string_view kPrivateVisionFlow = "xtls-rprx-vision";

// The root counts as depth 0, so a value at depth 8 passes and one at depth 9 is refused.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxArrayElements = 128;
constexpr std::size_t kMaxObjectMembers = 48;
// Used when a WireGuard or AmneziaWG profile names no MTU; an Xray profile cannot name one and
// gets kXrayMTU.
constexpr std::int64_t kDefaultMTU = 1420;
constexpr std::int64_t kXrayMTU = 1280;
constexpr std::int64_t kConnectTimeoutMS = 15000;

// Person-supplied documents: unknown members and repeated names fail, names
// match without regard to case, and null leaves a value empty.
const qm::json::BindOptions kStrictPrivate{
    .refuseUnknown = true, .refuseDuplicates = true, .foldCase = true, .nullIsAbsent = true};

// Every refusal except an unsupported protocol or uncovered DNS goes through here, so the result
// never tells which check failed.
qm::unexpected<qm::Error> invalid() {
  return qm::fail(std::string(kInvalid));
}

// The parser keeps one nesting level of slack above the walk's limit, so a
// value just too deep reaches the walk and anything deeper fails to parse;
// both refuse the document alike.
qm::Result<qm::json::Document> parseProfileText(std::string_view json) {
  qm::json::ParseOptions options;
  options.maxDepth = kMaxDepth + 2;
  auto doc = qm::json::parse(std::string(json), options);
  if (!doc) return invalid();
  return doc;
}

// Walks the whole tree and stops at the first breach. Each container's size is tested before its
// children are visited, and repeated names are compared exactly and per object, so the same name
// may appear again in a nested object.
bool withinStructureLimits(const Value& v, int depth) {
  if (depth > kMaxDepth) return false;
  if (v.isArray()) {
    if (v.items().size() > kMaxArrayElements) return false;
    return std::all_of(v.items().begin(), v.items().end(),
                       [&](const Value& item) { return withinStructureLimits(item, depth + 1); });
  }
  if (v.isObject()) {
    if (v.members().size() > kMaxObjectMembers) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& m : v.members()) {
      if (!seen.insert(m.name).second || !withinStructureLimits(m.value, depth + 1)) return false;
    }
  }
  return true;
}

// Decodes one JSON value into a record through read, with members outside
// known refused and nothing but white space after the value.
template <class Read>
qm::Status strictPrivateDecode(std::string_view json, ObjectReader::Names known, Read&& read) {
  // This parses the raw "config" text on its own, so a missing config, which arrives here as empty
  // text, is refused as well. The read callback runs before the outcome is known and may leave its
  // target half filled; callers decode into a local record and drop it on failure.
  auto doc = qm::json::parse(std::string(json));
  if (!doc) return invalid();
  ObjectReader r(doc->root(), kStrictPrivate, known);
  read(r);
  if (!r.ok()) return invalid();
  return {};
}

// Reads the outer members only. The content of "config" is not examined here, because which
// members it may have depends on the protocol.
qm::Result<privateProfileEnvelope> decodeEnvelope(const Value& root) {
  privateProfileEnvelope p;
  ObjectReader r(root, kStrictPrivate,
                 {"schema", "profile_id", "name", "session_id", "protocol", "endpoint", "config"});
  p.Schema = r.text("schema");
  p.ProfileID = r.text("profile_id");
  p.Name = r.text("name");
  p.SessionID = r.text("session_id");
  p.Protocol = r.text("protocol");
  auto er = r.object("endpoint", {"host", "port"});
  p.Endpoint.Host = er.text("host");
  p.Endpoint.Port = er.int64("port");
  p.Config = std::string(r.raw("config").value_or(""));
  if (!r.ok()) return invalid();
  return p;
}

// Works on the full 64-bit number, so 65537 is refused instead of wrapping to 1 in a narrower
// type.
bool validPort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

// Runs before the protocol is looked at, so a document with both a bad identifier and an unknown
// protocol is reported as invalid, not as unsupported.
qm::Status admit(const privateProfileEnvelope& p) {
  if (p.Schema != kPrivateProfileSchema) return invalid();
  if (!fullMatch(uuidPattern(), p.ProfileID) ||
      !fullMatch(runtimeSessionIDPattern(), p.SessionID)) {
    return invalid();
  }
  if (!privateProfileName(p.Name) || !privateEndpointHost(p.Endpoint.Host) ||
      !validPort(p.Endpoint.Port)) {
    return invalid();
  }
  return {};
}

// Sets what all three protocols share. validatePrivateProfile demands the "private:" server id,
// the "private_profile" routing mode and a kill switch that is off, so a change to one of these
// values has to be made there too.
RuntimeConfig baseConfig(const privateProfileEnvelope& p) {
  RuntimeConfig cfg;
  cfg.Source = std::string(kRuntimeSourcePrivateProfile);
  cfg.Schema = std::string(kPrivateProfileSchema);
  cfg.PrivateProfileID = p.ProfileID;
  cfg.SessionID = p.SessionID;
  cfg.Protocol = p.Protocol;
  cfg.Server.ServerID = "private:" + p.ProfileID;
  cfg.Server.DisplayName = p.Name;
  cfg.Server.Host = p.Endpoint.Host;
  cfg.Server.Port = p.Endpoint.Port;
  cfg.DNS.Mode = "private_profile";
  cfg.Routing.Mode = "private_profile";
  cfg.Policy.ConnectTimeoutMS = kConnectTimeoutMS;
  cfg.Policy.KillSwitch = false;
  return cfg;
}

// "config" of an AmneziaWG profile: the AmneziaWG object plus the tunnel's
// routes ("allowed_ips", required) and an optional "mtu", which are taken out
// before the rest goes through the strict AmneziaWG decoder.
qm::Status buildAmneziaWG(const Value* config, RuntimeConfig& cfg) {
  if (config == nullptr || !config->isObject()) return invalid();
  const Value* allowed = config->find("allowed_ips");
  if (allowed == nullptr) return invalid();
  // A null list counts as empty here and is refused later, since validation needs at least one
  // route. Leaving the member out altogether fails at once.
  if (!allowed->isNull()) {
    if (!allowed->isArray()) return invalid();
    for (const Value& item : allowed->items()) {
      if (!item.isString() && !item.isNull()) return invalid();
      cfg.Routing.AllowedIPs.push_back(item.string());
    }
  }
  cfg.Policy.MTU = kDefaultMTU;
  // The range is left to validatePrivateProfile. An explicit 0 is therefore refused for AmneziaWG,
  // while the WireGuard builder reads 0 as a request for the default.
  if (const Value* mtu = config->find("mtu"); mtu != nullptr && !mtu->isNull()) {
    auto n = mtu->asInt64();
    if (!mtu->isNumber() || !n) return invalid();
    cfg.Policy.MTU = *n;
  }
  std::string rest = "{";
  for (const auto& m : config->members()) {
    if (m.name == "allowed_ips" || m.name == "mtu") continue;
    if (rest.size() > 1) rest += ',';
    rest += m.rawName;
    rest += ':';
    rest += m.value.rawText();
  }
  rest += '}';
  AWGConfig awg;
  if (auto st = awg.unmarshalJSON(rest, /*privateProfile=*/true); !st) return invalid();
  // Copied before the block is moved away. validateAmneziaWGBlock requires both lists to be equal,
  // order included.
  cfg.DNS.Servers = awg.DNS;
  cfg.AWG = std::move(awg);
  return {};
}

// Decodes the block, then repeats its MTU, DNS and routes in the general part of the
// configuration. validateWireGuardBlock refuses the result if any of these copies differ.
qm::Status buildWireGuard(std::string_view config, RuntimeConfig& cfg) {
  WireGuardConfig wg;
  auto st = strictPrivateDecode(config,
                                {"private_key", "public_key", "preshared_key", "addresses",
                                 "allowed_ips", "dns", "persistent_keepalive", "mtu"},
                                [&](const ObjectReader& r) {
                                  wg.PrivateKey = r.text("private_key");
                                  wg.PublicKey = r.text("public_key");
                                  wg.PresharedKey = r.text("preshared_key");
                                  wg.Addresses = r.textList("addresses");
                                  wg.AllowedIPs = r.textList("allowed_ips");
                                  wg.DNS = r.textList("dns");
                                  wg.PersistentKeepalive = r.int64("persistent_keepalive");
                                  wg.MTU = r.int64("mtu");
                                });
  if (!st) return st;
  // The default goes into the block itself before it is copied to the policy; setting only the
  // policy would make the two disagree and fail validation.
  if (wg.MTU == 0) wg.MTU = kDefaultMTU;
  cfg.Policy.MTU = wg.MTU;
  cfg.DNS.Servers = wg.DNS;
  cfg.Routing.AllowedIPs = wg.AllowedIPs;
  cfg.WireGuard = std::move(wg);
  return {};
}

qm::Status buildXray(std::string_view config, RuntimeConfig& cfg) {
  XrayConfig x;
  auto st = strictPrivateDecode(
      config, {"uuid", "server_name", "public_key", "short_id", "fingerprint", "flow"},
      [&](const ObjectReader& r) {
        x.UUID = r.text("uuid");
        x.ServerName = r.text("server_name");
        x.PublicKey = r.text("public_key");
        x.ShortID = r.text("short_id");
        x.Fingerprint = r.text("fingerprint");
        x.Flow = r.text("flow");
      });
  if (!st) return st;
  // Security and transport are fixed here and are not among the accepted members, so a profile
  // that tries to set them is refused as having unknown members.
  x.Security = "reality";
  x.Transport.Network = "tcp";
  cfg.Xray = std::move(x);
  cfg.Routing.AllowedIPs = {"0.0.0.0/0", "::/0"};
  cfg.DNS.Servers = {"1.1.1.1", "9.9.9.9"};
  cfg.Policy.MTU = kXrayMTU;
  return {};
}

bool isUUID(std::string_view text) {
  return fullMatch(uuidPattern(), text);
}

// Everything a managed bundle may carry and a private profile may not.
bool carriesManagedOptions(const RuntimeConfig& cfg) {
  // A managed-only option added to RuntimeConfig must be added to this list as well, or a private
  // configuration carrying it would pass. Refresh is compared with a default-built value, so its
  // new fields are covered as long as its comparison includes them.
  const RoutingConfig& r = cfg.Routing;
  const DNSConfig& d = cfg.DNS;
  return r.Mode != "private_profile" || !cfg.SignedTransport.empty() ||
         !cfg.ExecutionLane.empty() || r.LocalSiteRules != nullptr || r.GeoAssets ||
         r.GeoRuleSets || r.DomesticBypassDefault || !r.DomesticDomainSuffixes.empty() ||
         !r.DomesticExceptionHosts.empty() || !r.DomesticIPCIDRs.empty() ||
         !r.XrayRoutingRules.empty() || r.AppRules.IsActive() || d.Filtering || d.Survivability ||
         !d.BootstrapServers.empty() || !d.SecureServers.empty() ||
         cfg.Refresh != RefreshConfig{} || cfg.Policy.KillSwitch;
}

// An empty list passes, which is what ParsePrivateProfile produces, as it never fills bootstrap
// addresses.
bool validBootstrapIPs(const std::vector<std::string>& ips) {
  return ips.size() <= 16 && std::all_of(ips.begin(), ips.end(), [](const std::string& ip) {
           return qm::net::Address::parse(ip).has_value();
         });
}

qm::Status validateAmneziaWGBlock(const RuntimeConfig& cfg) {
  // Exactly the block of the named protocol may be present; a leftover block of another protocol
  // refuses the configuration.
  if (!cfg.AWG || cfg.Xray || cfg.WireGuard) return invalid();
  const AWGConfig& awg = *cfg.AWG;
  if (!privateCIDRs(awg.Addresses, 16)) return invalid();
  if (awg.DNS != cfg.DNS.Servers) return invalid();
  if (!awg.ValidatePrivate()) return invalid();
  return {};
}

qm::Status validateWireGuardBlock(const RuntimeConfig& cfg) {
  if (!cfg.WireGuard || cfg.AWG || cfg.Xray) return invalid();
  const WireGuardConfig& wg = *cfg.WireGuard;
  if (!privateKey(wg.PrivateKey, false) || !privateKey(wg.PublicKey, false)) return invalid();
  // An empty preshared key means that none is used; when one is given it must have the same
  // encoded length as the other keys.
  if (!wg.PresharedKey.empty() && !privateKey(wg.PresharedKey, true)) return invalid();
  if (!privateCIDRs(wg.Addresses, 16) || !privateCIDRs(wg.AllowedIPs, 128)) return invalid();
  if (!privateDNS(wg.DNS)) return invalid();
  if (wg.PersistentKeepalive < 0 || wg.PersistentKeepalive > 65535) return invalid();
  // Only the policy's MTU was tested against the allowed range, so this equality is what extends
  // that range to the block's own MTU.
  if (wg.MTU != cfg.Policy.MTU || wg.AllowedIPs != cfg.Routing.AllowedIPs) return invalid();
  if (wg.DNS != cfg.DNS.Servers) return invalid();
  return {};
}

qm::Status validateXrayBlock(const RuntimeConfig& cfg) {
  if (!cfg.Xray || cfg.AWG || cfg.WireGuard) return invalid();
  const XrayConfig& x = *cfg.Xray;
  // These settings cannot be written in a profile document, so a value other than the fixed one
  // means that the configuration was not built by buildXray.
  if (x.Transport.Network != "tcp" || x.Fragment || !x.ALPN.empty() || !x.SpiderX.empty()) {
    return invalid();
  }
  if (!x.Flow.empty() && x.Flow != kPrivateVisionFlow) return invalid();
  if (!fullMatch(realityShortIDPattern(), x.ShortID) || !isUUID(x.UUID)) return invalid();
  // The private lane always runs the vision flow, so an empty flow is checked
  // as the flow it will run with.
  XrayConfig withFlow = x;
  // Only the copy is changed; the configuration under validation keeps its empty flow.
  withFlow.Flow = std::string(kPrivateVisionFlow);
  if (!validateXrayRealityConfig(withFlow)) return invalid();
  return {};
}

// Atomic, so the parser can be swapped while another thread loads it.
std::atomic<PrivateProfileParser> gPrivateProfileParser{&ParsePrivateProfile};

}  // namespace

// Referenced from the library's link options so that every program linking
// the runtime contract keeps this file.
extern "C" void desktopruntime_private_profile_anchor() {}

// ---- The document ----------------------------------------------------------------------------

qm::Status uniqueJSONMembers(std::string_view json) {
  // Applies the structure test of ParsePrivateProfile by itself, without its byte limit or its
  // UTF-8 check.
  auto doc = parseProfileText(json);
  if (!doc || !withinStructureLimits(doc->root(), 0)) return invalid();
  return {};
}

qm::Result<RuntimeConfig> ParsePrivateProfile(std::string_view json) {
  // The cheap tests come first, so oversized or badly encoded text never reaches the JSON parser.
  if (json.empty() || json.size() > kMaxPrivateProfileBytes || !qm::text::isValidUtf8(json)) {
    return invalid();
  }
  auto doc = parseProfileText(json);
  if (!doc || !withinStructureLimits(doc->root(), 0)) return invalid();
  auto profile = decodeEnvelope(doc->root());
  if (!profile) return qm::fail(profile.error());
  if (auto st = admit(*profile); !st) return qm::fail(st.error());

  RuntimeConfig cfg = baseConfig(*profile);
  qm::Status built;
  if (profile->Protocol == "amneziawg") {
    // AmneziaWG works on the parsed tree because it has to take members out, while the other two
    // decode the raw text. The lookup ignores case as the envelope reader does; with an exact
    // lookup, a document spelling it "Config" would pass the envelope and then fail here.
    built = buildAmneziaWG(doc->root().findFolded("config"), cfg);
  } else if (profile->Protocol == "wireguard") {
    built = buildWireGuard(profile->Config, cfg);
  } else if (profile->Protocol == "xray.reality") {
    built = buildXray(profile->Config, cfg);
  } else {
    return qm::fail(std::string(kProtocolUnsupported));
  }
  if (!built) return qm::fail(built.error());
  cfg.Routing.IPv6 = std::any_of(cfg.Routing.AllowedIPs.begin(), cfg.Routing.AllowedIPs.end(),
                                 [](const std::string& ip) { return ip.find(':') != ip.npos; });
  if (auto st = validatePrivateProfile(cfg, profile->Protocol); !st) return qm::fail(st.error());
  return cfg;
}

// ---- Validation ------------------------------------------------------------------------------

qm::Status validatePrivateProfile(const RuntimeConfig& cfg, std::string_view expectedProtocol) {
  // The order of the checks decides which code is returned. Uncovered DNS is reported only once
  // identity, options, MTU and both address lists have passed, and ahead of any fault inside the
  // protocol block.
  if (!cfg.IsPrivateProfile() || cfg.Protocol != expectedProtocol) return invalid();
  if (!isUUID(cfg.PrivateProfileID) || !fullMatch(runtimeSessionIDPattern(), cfg.SessionID) ||
      cfg.Server.ServerID != "private:" + cfg.PrivateProfileID) {
    return invalid();
  }
  if (!privateProfileName(cfg.Server.DisplayName) || !privateEndpointHost(cfg.Server.Host) ||
      !validPort(cfg.Server.Port)) {
    return invalid();
  }
  if (carriesManagedOptions(cfg)) return invalid();
  if (cfg.Policy.MTU < 576 || cfg.Policy.MTU > 9000) return invalid();
  if (!privateCIDRs(cfg.Routing.AllowedIPs, 128) || !privateDNS(cfg.DNS.Servers)) return invalid();
  if (!validBootstrapIPs(cfg.Server.BootstrapIPs)) return invalid();
  // Has to follow the list checks, because privateDNSCovered skips prefixes that it cannot parse
  // instead of failing on them.
  if (!privateDNSCovered(cfg.DNS.Servers, cfg.Routing.AllowedIPs)) {
    return qm::fail(std::string(kDNSOutsideRoutes));
  }
  if (cfg.Protocol == "amneziawg") return validateAmneziaWGBlock(cfg);
  if (cfg.Protocol == "wireguard") return validateWireGuardBlock(cfg);
  if (cfg.Protocol == "xray.reality") return validateXrayBlock(cfg);
  return invalid();
}

bool privateProfileName(std::string_view name) {
  if (name.empty() || qm::text::trimSpace(name) != name) return false;
  // The limit counts characters, not bytes: 80 two-byte letters take 160 bytes and still pass.
  if (qm::text::runeCount(name) > 80) return false;
  for (std::size_t i = 0; i < name.size();) {
    const auto [r, length] = qm::text::decodeRune(name, i);
    // Besides control characters this refuses the embedding, override and isolate characters,
    // which can make a name display in a different order from the one it is stored in.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
        (r >= 0x2066 && r <= 0x2069)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool privateEndpointHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (auto addr = qm::net::Address::parse(host); addr && addr->zone().empty()) return true;
  // Bare IPv6 addresses were accepted just above, so a colon that remains belongs to something
  // like "example.org:443" or an address with a zone.
  if (host.find(':') != std::string_view::npos) return false;
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return c == '.' || (c >= '0' && c <= '9'); })) {
    return false;
  }
  // Drops a single dot, so "example.org." passes while "example.org.." leaves an empty last label
  // and fails. A lone "." was refused above, so the host is not empty here.
  if (host.back() == '.') host.remove_suffix(1);
  for (const std::string& label : qm::text::split(host, ".")) {
    if (label.empty() || label.size() > 63 || !fullMatch(endpointHostLabelPattern(), label)) {
      return false;
    }
  }
  return true;
}

bool privateCIDRs(const std::vector<std::string>& prefixes, std::size_t maxCount) {
  if (prefixes.empty() || prefixes.size() > maxCount) return false;
  return std::all_of(prefixes.begin(), prefixes.end(), [](const std::string& p) {
    return p.size() <= 49 && qm::net::Prefix::parse(p).has_value();
  });
}

bool privateDNS(const std::vector<std::string>& servers) {
  // No servers at all is acceptable; such a profile also passes the coverage check and asks for no
  // DNS proof.
  if (servers.size() > 16) return false;
  return std::all_of(servers.begin(), servers.end(), [](const std::string& s) {
    auto addr = qm::net::Address::parse(s);
    return addr && !addr->isUnspecified() && !addr->isMulticast();
  });
}

bool privateDNSCovered(const std::vector<std::string>& servers,
                       const std::vector<std::string>& prefixes) {
  std::vector<qm::net::Prefix> routes;
  for (const auto& p : prefixes) {
    if (auto prefix = qm::net::Prefix::parse(p)) routes.push_back(*prefix);
  }
  return std::all_of(servers.begin(), servers.end(), [&](const std::string& s) {
    auto addr = qm::net::Address::parse(s);
    return addr && std::any_of(routes.begin(), routes.end(),
                               [&](const qm::net::Prefix& route) { return route.contains(*addr); });
  });
}

bool privateKey(std::string_view key, bool zeroAllowed) {
  // 32 bytes take 44 base64 characters, the last of them padding. The decoded size still needs its
  // own test, since 44 characters without padding give 33 bytes and with two padding characters
  // give 31.
  if (key.size() != 44) return false;
  auto bytes = qm::base64::decode(key, qm::base64::Variant::StdPadded);
  if (!bytes || bytes->size() != 32) return false;
  return zeroAllowed || std::any_of(bytes->begin(), bytes->end(), [](char b) { return b != 0; });
}

// ---- The service's envelope ------------------------------------------------------------------

PrivateProfileParser setPrivateProfileParser(PrivateProfileParser parser) {
  // Returns the parser that was in place, so a caller can put it back afterwards.
  return gPrivateProfileParser.exchange(parser != nullptr ? parser : &ParsePrivateProfile);
}

// Copies the general settings into the envelope's own members and keeps the full configuration in
// privateConfig. The WireGuard and Xray blocks are carried only there, while the AmneziaWG block
// is present in both.
qm::Result<runtimeBundleEnvelope> parsePrivateRuntimeBundle(std::string_view text) {
  auto cfg = gPrivateProfileParser.load()(text);
  if (!cfg) return qm::fail(cfg.error());
  runtimeBundleEnvelope env;
  env.Schema = cfg->Schema;
  env.SessionID = cfg->SessionID;
  env.Protocol = cfg->Protocol;
  env.Server = ServerConfig{
      cfg->Server.ServerID, cfg->Server.DisplayName, cfg->Server.Host, {}, cfg->Server.Port};
  env.DNS.mode = cfg->DNS.Mode;
  env.DNS.servers = cfg->DNS.Servers;
  env.Routing.mode = cfg->Routing.Mode;
  env.Routing.allowed_ips = cfg->Routing.AllowedIPs;
  env.Routing.ipv6 = cfg->Routing.IPv6;
  env.Policy.MTU = cfg->Policy.MTU;
  env.Policy.ConnectTimeoutMS = cfg->Policy.ConnectTimeoutMS;
  env.AWG = cfg->AWG;
  env.localKillSwitchMode = "off";
  nativeProofRequirements& proof = env.nativeProof.emplace();
  proof.schema = std::string(kNativeProofSchema);
  proof.platform = "windows";
  proof.runtime_session_id = cfg->SessionID;
  proof.route_application_proof_required = true;
  // Without DNS servers there is nothing whose application could be proven, so only the route
  // proof is demanded.
  proof.dns_application_proof_required = !cfg->DNS.Servers.empty();
  // Must stay the last use of cfg, because the move empties what the lines above read.
  env.privateConfig = std::move(*cfg);
  return env;
}

qm::Result<RuntimeConfig> privateRuntimeConfig(const runtimeBundleEnvelope& env) {
  if (!env.isPrivateProfile()) return invalid();
  RuntimeConfig copy;
  // The round trip through JSON gives a copy that shares nothing with the envelope, so changes to
  // it cannot reach the stored configuration.
  if (!copy.UnmarshalJSON(env.privateConfig->MarshalJSON())) return invalid();
  // Set after the JSON is read back and before validation, so the check sees the configuration
  // with its final execution lane.
  copy.WindowsNativeTUN =
      env.localNativeTUN && UsesRoutingCoreExecution(copy.Protocol, copy.Routing.Mode, "");
  if (auto st = validateRuntimeConfigForProtocol(copy); !st) return qm::fail(st.error());
  return copy;
}

}  // namespace desktopruntime
