/*
 * Turns a runtime configuration into the JSON document that the Xray core runs. CompileWithOptions
 * validates by protocol unless the configuration is already marked as validated. Then
 * compileValidated checks that the options fit together, builds outbounds, DNS, routing and
 * inbounds, and lays overrides over that base. Their order matters: signed outbounds take the
 * first places, and prepended rules go ahead of the existing ones. Sorting comes last, with the
 * AmneziaWG settings held aside. NewSessionSOCKSEndpoint stands apart and supplies a local port
 * with random credentials.
 */
#include "service/compiler/xray_compiler.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/compiler/signed_transport.hpp"
#include "service/compiler/xray_document.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/dns_leak_defence.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/runtime/validate_xray.hpp"

namespace qm::compiler {

using desktopruntime::RuntimeConfig;
using desktopruntime::XrayConfig;

namespace {

using Strings = std::vector<std::string>;

// Stands in when the endpoint gives a port of zero or less.
constexpr std::int64_t kDefaultSOCKSPort = 10808;

XrayJson sniffing(const RuntimeConfig& cfg) {
  // A private profile is routed by inbound tag, so it needs no sniffed names. For the others
  // routeOnly lets the sniffed name serve rule matching while the connection keeps its original
  // destination.
  if (cfg.IsPrivateProfile()) return XrayJson{{"enabled", false}};
  return XrayJson{
      {"enabled", true}, {"destOverride", Strings{"http", "tls", "quic"}}, {"routeOnly", true}};
}

XrayJson tunInbound(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  XrayJson settings{{"name", "quellmark0"}, {"MTU", cfg.Policy.MTU}, {"userLevel", 8}};
  if (options.NativeTUN) {
    settings["name"] = options.NativeTUN->Name;
    settings["gateway"] = options.NativeTUN->Gateways;
    // A private profile sends its own allowed prefixes into the tunnel, while other profiles use
    // the routes given with the native options.
    settings["autoSystemRoutingTable"] =
        cfg.IsPrivateProfile() ? cfg.AllowedIPsOrDefault() : options.NativeTUN->Routes;
    settings["autoOutboundsInterface"] = "auto";
    if (cfg.WindowsNativeTUN) {
      // On this lane the key is lower-case mtu. The entry set above is erased first, or both
      // spellings would end up in the document.
      settings.erase("MTU");
      settings["mtu"] = cfg.Policy.MTU;
      // The key is left out just for a private profile without servers. Other profiles write the
      // list even when it is empty.
      if (!cfg.IsPrivateProfile() || !cfg.DNS.Servers.empty()) settings["dns"] = cfg.DNS.Servers;
      settings["autoSystemWfpBlockLeak"] = XrayJson::array();
      settings["autoSystemDnsToGateway"] = false;
    }
  }
  return XrayJson{{"tag", "tun"},
                  {"port", 0},
                  {"protocol", "tun"},
                  {"settings", std::move(settings)},
                  {"sniffing", sniffing(cfg)}};
}

XrayJson socksInbound(const RuntimeConfig& cfg, const SOCKSEndpoint& socks) {
  // The ip member is the address handed to clients for UDP, so it has to match the loopback
  // listener below.
  XrayJson settings{{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}};
  if (!socks.Username.empty() && !socks.Password.empty()) {
    settings["auth"] = "password";
    settings["accounts"] =
        XrayJson::array({XrayJson{{"user", socks.Username}, {"pass", socks.Password}}});
  }
  return XrayJson{{"tag", "socks-in"},
                  {"listen", "127.0.0.1"},
                  {"port", socks.Port <= 0 ? kDefaultSOCKSPort : socks.Port},
                  {"protocol", "socks"},
                  {"settings", std::move(settings)},
                  {"sniffing", sniffing(cfg)}};
}

XrayJson realitySettings(const XrayConfig& xray) {
  XrayJson reality{{"serverName", xray.ServerName},
                   {"publicKey", xray.PublicKey},
                   {"shortId", xray.ShortID},
                   {"fingerprint", xray.Fingerprint}};
  // Optional members are left out when blank rather than written empty. The transport schema, too,
  // wants at least one alpn entry if the key is there.
  if (!xray.ALPN.empty()) reality["alpn"] = xray.ALPN;
  if (!qm::text::trimSpace(xray.SpiderX).empty()) reality["spiderX"] = xray.SpiderX;
  return reality;
}

std::string hostPort(const std::string& host, std::int64_t port) {
  // A colon marks an IPv6 literal, whose own colons would run into the port: 2001:db8::1 with
  // 51820 becomes [2001:db8::1]:51820. The host must arrive without brackets, or they would be
  // doubled.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The AmneziaWG outbound settings keep their own field order in the
// document, so they are kept apart from the sorted rest.
Result<XrayJson> awgSettingsValue(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  AWGOutboundSettings settings = awgOutboundSettings(cfg);
  settings.BindIP = options.OutboundBindIP;
  // With exceptions off, bad text yields a discarded value, which the next line turns into an
  // error result.
  XrayJson value = XrayJson::parse(settings.MarshalJSON(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("marshal xray config: invalid AmneziaWG settings");
  return value;
}

Status admitGeoBootstrap(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  const auto& socks = options.SOCKS;
  const auto& geo = cfg.Routing.GeoRuleSets;
  // The bootstrap depends on the managed SOCKS inbound, so that inbound must be on, with a real
  // port and both credentials, and there must be files to fetch. A private profile is refused
  // outright.
  if (cfg.IsPrivateProfile() || !options.SOCKSInbound || socks.Port < 1 || socks.Port > 65535 ||
      socks.Username.empty() || socks.Password.empty() || !geo || geo->Files.empty()) {
    return fail("geo bootstrap requires authenticated managed SOCKS");
  }
  // One file with another scheme, another host or user info in its URL fails the whole compile.
  for (const auto& file : geo->Files) {
    const auto url = qm::net::parseUrl(file.URL);
    if (!url || url->scheme != "https" || url->host != qm::build::kDownloadOriginHost ||
        url->hasUserinfo) {
      return fail("geo bootstrap requires admitted download origin");
    }
  }
  return {};
}

// Xray uses the first matching rule, so the head outranks what is already there. The existing
// rules are moved behind it in their order, then the array is replaced. Of two calls, the later
// one ends up in front.
void prependRules(XrayJson& routing, std::vector<XrayJson> head) {
  auto& rules = routing["rules"];
  for (auto& rule : rules) head.push_back(std::move(rule));
  rules = XrayJson(std::move(head));
}

// The error number is a parameter so that callers can save it before another system call
// overwrites errno.
std::string socketError(std::string_view op, int err) {
  return fmt::format("{} tcp 127.0.0.1:0: {}", op, std::system_category().message(err));
}

}  // namespace

// SOCKS comes first and TUN joins it when native options are given. Without SOCKS a TUN inbound is
// made in either case, as the core needs some inlet. The port 53 routing rule lists its tags in
// the same order.
std::vector<XrayJson> buildInbounds(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  std::vector<XrayJson> inbounds;
  if (options.SOCKSInbound) {
    inbounds.push_back(socksInbound(cfg, options.SOCKS));
    if (options.NativeTUN) inbounds.push_back(tunInbound(cfg, options));
    return inbounds;
  }
  inbounds.push_back(tunInbound(cfg, options));
  return inbounds;
}

XrayJson buildStreamSettings(const XrayConfig& xray, const XrayJson& reality) {
  std::string network = qm::text::toLower(qm::text::trimSpace(xray.Transport.Network));
  // A blank network and raw are both written as tcp. Trimming and lower-casing come first, so RAW
  // with spaces around it ends as tcp too.
  if (network.empty() || network == "raw") network = "tcp";
  XrayJson stream{{"network", network}, {"security", xray.Security}, {"realitySettings", reality}};
  if (network == "grpc") {
    XrayJson grpc{{"serviceName", qm::text::trimSpace(xray.Transport.ServiceName)}};
    if (xray.Transport.MultiMode) grpc["multiMode"] = true;
    stream["grpcSettings"] = std::move(grpc);
  } else if (network == "xhttp") {
    std::string mode = qm::text::toLower(qm::text::trimSpace(xray.Transport.Mode));
    if (mode.empty()) mode = "packet-up";
    stream["xhttpSettings"] =
        XrayJson{{"mode", mode}, {"path", qm::text::trimSpace(xray.Transport.Path)}};
  }
  // The stream names the dialer by tag, so buildOutbounds has to add a fragment-out outbound
  // whenever Fragment is set.
  if (xray.Fragment) stream["sockopt"] = XrayJson{{"dialerProxy", "fragment-out"}};
  return stream;
}

// The proxy goes first because Xray sends unmatched traffic to the first outbound, and
// compileValidated relies on finding it at index 0 and a fragment dialer at index 1. WireGuard is
// chosen before AmneziaWG, and VLESS is the remaining case.
Result<std::vector<XrayJson>> buildOutbounds(const std::optional<XrayJson>& streamSettings,
                                             const RuntimeConfig& cfg,
                                             const domesticBypassMatchers& matchers,
                                             const XrayCompileOptions& options) {
  const std::string host = cfg.SelectedEndpointHost();
  XrayJson proxy{{"tag", "proxy"}};
  bool awgProxy = false;
  bool fragment = false;
  if (cfg.WireGuard) {
    const auto& wg = *cfg.WireGuard;
    XrayJson peer{{"publicKey", wg.PublicKey},
                  {"endpoint", hostPort(host, cfg.Server.Port)},
                  {"allowedIPs", wg.AllowedIPs},
                  {"keepAlive", wg.PersistentKeepalive}};
    if (!wg.PresharedKey.empty()) peer["preSharedKey"] = wg.PresharedKey;
    proxy["protocol"] = "wireguard";
    proxy["settings"] = XrayJson{{"secretKey", wg.PrivateKey},
                                 {"address", wg.Addresses},
                                 {"peers", XrayJson::array({std::move(peer)})},
                                 {"mtu", wg.MTU},
                                 {"noKernelTun", true},
                                 {"remoteDNS", wg.DNS}};
  } else if (cfg.AWG) {
    auto settings = awgSettingsValue(cfg, options);
    if (!settings) return fail(settings.error());
    proxy["protocol"] = "amneziawg";
    proxy["settings"] = std::move(*settings);
    awgProxy = true;
  } else {
    // Without an Xray block the fields take their defaults, and a missing stream becomes an empty
    // object below.
    const XrayConfig xray = cfg.Xray.value_or(XrayConfig{});
    XrayJson user{{"id", xray.UUID}, {"encryption", "none"}, {"flow", xray.Flow}};
    XrayJson server{{"address", host},
                    {"port", cfg.Server.Port},
                    {"users", XrayJson::array({std::move(user)})}};
    proxy["protocol"] = "vless";
    proxy["settings"] = XrayJson{{"vnext", XrayJson::array({std::move(server)})}};
    proxy["streamSettings"] = streamSettings.value_or(XrayJson::object());
    fragment = xray.Fragment.has_value();
  }

  // The bind address belongs on the outbound that opens the socket. With fragmenting that is
  // fragment-out, since the proxy dials through it. AmneziaWG takes the address inside its own
  // settings, so its proxy gets no sendThrough.
  const bool bind = !qm::text::trimSpace(options.OutboundBindIP).empty();
  const auto sendThrough = [&](XrayJson& outbound) {
    if (bind) outbound["sendThrough"] = options.OutboundBindIP;
  };

  std::vector<XrayJson> outbounds;
  outbounds.push_back(std::move(proxy));
  if (fragment) {
    // The flag is set in the VLESS branch from cfg.Xray, so both optionals hold a value here.
    const auto& f = *cfg.Xray->Fragment;
    XrayJson dialer{
        {"tag", "fragment-out"},
        {"protocol", "freedom"},
        {"settings",
         {{"fragment", {{"packets", f.Packets}, {"length", f.Length}, {"interval", f.Interval}}}}}};
    sendThrough(dialer);
    outbounds.push_back(std::move(dialer));
  } else if (!awgProxy) {
    sendThrough(outbounds.front());
  }

  // rewriteNetwork makes this outbound send queries over TCP even if the client asked over UDP.
  XrayJson dnsOut{
      {"tag", "dns-out"}, {"protocol", "dns"}, {"settings", {{"rewriteNetwork", "tcp"}}}};
  sendThrough(dnsOut);
  outbounds.push_back(std::move(dnsOut));

  const bool matchersRouteDirect = !matchers.Domains.empty() || !matchers.IPs.empty() ||
                                   !matchers.Rules.empty() || matchers.GeoRuleSets.has_value();
  // The direct outbound is added only when something may route to it: domestic or geo matchers, a
  // site rule with a direct path, or Windows native TUN, whose LAN rule can name it.
  if (matchersRouteDirect || desktopruntime::HasDirectPath(cfg.Routing.LocalSiteRules.get()) ||
      cfg.WindowsNativeTUN) {
    // On the native lane names resolve to IPv4, in keeping with the rule there that blocks ::/0.
    XrayJson direct{{"tag", "direct"},
                    {"protocol", "freedom"},
                    {"settings", cfg.WindowsNativeTUN ? XrayJson{{"domainStrategy", "UseIPv4"}}
                                                      : XrayJson::object()}};
    sendThrough(direct);
    outbounds.push_back(std::move(direct));
  }
  if (cfg.WindowsNativeTUN) {
    // The native lane's IPv6 rule names block, and so does its LAN rule when LAN access is off. A
    // rule needs an outbound with the tag it names.
    outbounds.push_back(
        XrayJson{{"tag", "block"}, {"protocol", "blackhole"}, {"settings", XrayJson::object()}});
  }
  // Added for every configuration. The private profile's DNS rule sends the resolver here instead
  // of through the proxy.
  XrayJson bootstrap{
      {"tag", "bootstrap-protected"}, {"protocol", "freedom"}, {"settings", XrayJson::object()}};
  sendThrough(bootstrap);
  outbounds.push_back(std::move(bootstrap));
  return outbounds;
}

namespace {

// The engine validation by protocol.
Status validateForEngine(const RuntimeConfig& cfg) {
  if (cfg.Protocol == "wireguard")
    return desktopruntime::runPrivateProfileValidator(cfg, "wireguard");
  if (cfg.Protocol == "amneziawg") {
    // The validator's own message is replaced by one fixed code.
    if (!desktopruntime::ValidateForAWG(cfg)) return fail("awg_config_invalid");
    return {};
  }
  return desktopruntime::ValidateForXray(cfg);
}

// Everything after the engine validation.
Result<std::string> compileValidated(const RuntimeConfig& cfg, const XrayCompileOptions& options) {
  if (cfg.Protocol == "amneziawg") {
    // UAPI is rendered to see whether it succeeds, and its text is dropped. BindIP is set first so
    // that the check covers the same settings that buildOutbounds writes later.
    AWGOutboundSettings settings = awgOutboundSettings(cfg);
    settings.BindIP = options.OutboundBindIP;
    if (auto uapi = settings.UAPI(); !uapi) return fail(uapi.error());
    // Signed outbounds would take index 0, where the sorting step expects the AmneziaWG settings.
    if (!cfg.SignedTransport.empty()) return fail("awg_core_options_unsupported");
  }

  std::vector<XrayJson> signedOutbounds;
  if (!cfg.SignedTransport.empty()) {
    // A signed block is refused unless the options allow it. The outbounds taken from it wait
    // until the document has been built, then replace the generated ones.
    if (!options.AllowSignedTransport) return fail(transportBlockDisabled());
    auto outbounds = signedTransportOutbounds(cfg.SignedTransport, cfg);
    if (!outbounds) return fail(outbounds.error());
    signedOutbounds = std::move(*outbounds);
  }

  if (options.GeoBootstrapSOCKS) {
    if (auto st = admitGeoBootstrap(cfg, options); !st) return fail(st.error());
  }

  // The Windows lane needs native options, and a SOCKS inbound beside them is accepted just for
  // the geo bootstrap. SOCKS with native TUN but without the bootstrap flag therefore fails.
  if (cfg.WindowsNativeTUN &&
      (!options.NativeTUN || (options.SOCKSInbound && !options.GeoBootstrapSOCKS))) {
    return fail("Windows native TUN requires exclusive native inbound options");
  }

  std::optional<XrayJson> stream;
  if (cfg.Xray) stream = buildStreamSettings(*cfg.Xray, realitySettings(*cfg.Xray));

  domesticBypassMatchers matchers = buildDomesticBypassMatchers(cfg.Routing);
  // Has to happen before the outbounds and the routing are built, as both read the matchers. Geo
  // rules can name direct, and that outbound exists because GeoRuleSets has a value.
  if (options.GeoRuleSetsReady && cfg.Routing.Mode == "smart_tunnel" &&
      cfg.Routing.DomesticBypassDefault.value_or(false)) {
    matchers.GeoRuleSets = cfg.Routing.GeoRuleSets;
  }

  auto outbounds = buildOutbounds(stream, cfg, matchers, options);
  if (!outbounds) return fail(outbounds.error());

  XrayJson doc = XrayJson::object();
  doc["log"] = XrayJson{{"loglevel", "warning"}};
  // The routing rules match the tag dns-in to catch the resolver's own queries.
  doc["dns"] = XrayJson{{"tag", "dns-in"},
                        {"queryStrategy", "UseIPv4"},
                        {"servers", desktopruntime::XrayServerEntries(cfg.DNS)}};
  doc["routing"] = buildRoutingConfig(cfg, matchers, options);
  doc["inbounds"] = buildInbounds(cfg, options);
  doc["outbounds"] = std::move(*outbounds);

  if (cfg.IsPrivateProfile()) {
    doc["log"] = XrayJson{{"loglevel", "none"}};
    doc["stats"] = XrayJson::object();
    doc["policy"] = XrayJson{{"system",
                              {{"statsInboundUplink", true},
                               {"statsInboundDownlink", true},
                               {"statsOutboundUplink", true},
                               {"statsOutboundDownlink", true}}}};
    // Replaces the DNS block written above as a whole. A private profile asks the system resolver
    // through localhost and accepts both address families.
    doc["dns"] =
        XrayJson{{"tag", "dns-in"}, {"queryStrategy", "UseIP"}, {"servers", Strings{"localhost"}}};
  }

  if (!signedOutbounds.empty()) {
    auto& list = doc["outbounds"];
    // The last signed outbound is the one that dials: the proxy itself if it is alone, the
    // fragment dialer if there are two.
    if (!qm::text::trimSpace(options.OutboundBindIP).empty()) {
      signedOutbounds.back()["sendThrough"] = options.OutboundBindIP;
    }
    list[0] = std::move(signedOutbounds[0]);
    if (signedOutbounds.size() == 2) {
      // The dialer must come second. In a list of proxy, fragment-out, dns-out the old dialer is
      // replaced; in proxy, dns-out the signed one is inserted between them. Inserting in both
      // cases would list fragment-out twice.
      if (list.size() > 1 && list[1].value("tag", "") == "fragment-out") {
        list[1] = std::move(signedOutbounds[1]);
      } else {
        list.insert(list.begin() + 1, std::move(signedOutbounds[1]));
      }
    }
  }

  if (cfg.WindowsNativeTUN && !cfg.IsPrivateProfile()) {
    // Overrides the strategy chosen by buildRoutingConfig. Names are resolved once an IP rule is
    // reached, so the native lane's address rules apply to them as well.
    doc["routing"]["domainStrategy"] = "IPOnDemand";
  }

  if (cfg.DNS.Filtering || options.DNSForwarderPort > 0) {
    // Either condition above demands the full set: filtering with port 0 fails, and so does a
    // valid port without the SOCKS inbound.
    if (options.DNSForwarderPort < 1 || options.DNSForwarderPort > 65535 || !options.SOCKSInbound) {
      return fail("DNS filtering forwarder is required");
    }
    auto& dns = doc["dns"];
    // The local forwarder becomes the sole server, replacing the entries written earlier, so the
    // resolver's queries pass through it.
    dns["servers"] = XrayJson::array({XrayJson{
        {"address", "127.0.0.1"}, {"port", options.DNSForwarderPort}, {"timeoutMs", 20000}}});
    dns["disableFallback"] = false;
    dns["enableParallelQuery"] = false;
    dns["useSystemHosts"] = false;
    // The loopback rule has to precede the rule that sends dns-in to the proxy, or queries for the
    // forwarder would leave through the tunnel. The outbound it names is added just below.
    prependRules(doc["routing"], buildDNSFilteringRules(cfg, options.DNSForwarderPort));
    doc["outbounds"].push_back(XrayJson{
        {"tag", "filtering-loopback"}, {"protocol", "freedom"}, {"settings", XrayJson::object()}});
  }

  // Prepended after the DNS rules, so the download origin's rule is the first one tested.
  if (options.GeoBootstrapSOCKS) prependRules(doc["routing"], {downloadOriginRule()});

  // Everything is sorted except the AmneziaWG proxy's settings, which the
  // core reads in their own field order.
  const bool awgProxy = !cfg.WireGuard && cfg.AWG;
  XrayJson awgSettings;
  // Index 0 is the proxy, and the flag follows the same precedence as buildOutbounds. The settings
  // are moved out before the sort and put back after it, so their field order survives.
  if (awgProxy) awgSettings = std::move(doc["outbounds"][0]["settings"]);
  XrayJson sorted = sortedXrayValue(std::move(doc));
  if (awgProxy) sorted["outbounds"][0]["settings"] = std::move(awgSettings);
  return marshalXrayValue(sorted);
}

}  // namespace

Result<std::string> XrayCompiler::CompileWithOptions(const RuntimeConfig& cfg,
                                                     const XrayCompileOptions& options) const {
  if (auto st = validateForEngine(cfg); !st) return fail(st.error());
  return compileValidated(cfg, options);
}

Result<std::string> XrayCompiler::CompileWithOptions(
    const desktopruntime::ValidatedRuntimeConfig& cfg, const XrayCompileOptions& options) const {
  // Without the validated mark the call falls back to the overload that checks. With it the engine
  // validation is skipped, while the option checks in compileValidated still run.
  if (!cfg.validated()) return CompileWithOptions(cfg.config(), options);
  return compileValidated(cfg.config(), options);
}

// Binding to port 0 lets the system pick a free port, which getsockname reads back. The socket
// serves for this alone and is closed before returning, so that the core can listen on the port
// itself.
Result<SOCKSEndpoint> NewSessionSOCKSEndpoint() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(socketError("listen", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close may change errno, so the cause is saved first.
    const int err = errno;
    ::close(fd);
    return fail(socketError("listen", err));
  }
  if (::close(fd) != 0) return fail(socketError("close", errno));

  // Hex doubles the length: 12 bytes give a user name of 24 characters, and 24 bytes a password of
  // 48.
  auto user = qm::crypto::randomBytes(12);
  if (!user) return fail(user.error());
  auto password = qm::crypto::randomBytes(24);
  if (!password) return fail(password.error());
  // getsockname leaves the port in network byte order, so it is converted before being handed out
  // as a number.
  return SOCKSEndpoint{.Port = ntohs(addr.sin_port),
                       .Username = qm::crypto::toHex(*user),
                       .Password = qm::crypto::toHex(*password)};
}

}  // namespace qm::compiler
