/*
 * Tests the Xray compiler by pairing a configuration with an option set, compiling them, and
 * checking either the error text or the resulting JSON. Small helpers derive richer inputs from
 * the shared fixtures: geo rule files, DNS filtering groups, and options with the local SOCKS
 * inlet switched on. Refusals sit in one table, while the success cases look at the few members
 * that matter to them. Some tests compile the same input both as a plain and as a validated
 * configuration, because the two entry points must agree. The last test leaves the compiler and
 * checks the generated session SOCKS credentials.
 */
#include "service/compiler/xray_compiler.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text/text.hpp"
#include "compiler_fixtures.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/runtime_mapping.hpp"

namespace qm::compiler {
namespace {

using namespace qm::compiler::test;
using desktopruntime::ValidatedRuntimeConfig;

// A bare host from the build settings, so the URLs below follow the build. Tests put the scheme
// before it and the path after it.
const std::string kOrigin(qm::build::kDownloadOriginHost);

// Takes the configuration by value, so the caller's copy stays as it was. The URL is the one part
// that varies, which lets the refusal rows break only the origin check; the digest is merely a
// filler with the 64 characters of a hex SHA-256.
RuntimeConfig withGeoFiles(RuntimeConfig cfg, std::string url) {
  cfg.Routing.GeoRuleSets = desktopruntime::GeoRuleSets{.Files = {{.FileName = "geosite.dat",
                                                                   .URL = std::move(url),
                                                                   .SHA256 = std::string(64, 'a'),
                                                                   .Size = 1024}},
                                                        .ProxyGeosite = {"blocked"},
                                                        .DirectGeosite = {"category-ru"},
                                                        .DirectGeoip = {}};
  return cfg;
}

RuntimeConfig geoXray() {
  return withGeoFiles(legacyXray(), "https://" + kOrigin + "/geosite.dat");
}

// Two resolver groups share the fallback profile, so a profile name does not identify a single
// group. This configuration compiles only with a usable DNSForwarderPort: the refusal table covers
// a missing one and 65536, and the success tests set 5353.
RuntimeConfig filteringXray() {
  RuntimeConfig cfg = legacyXray();
  cfg.DNS.Filtering = desktopruntime::DNSFiltering{
      .Profile = "ads",
      .Version = 1,
      .Fallback = "baseline",
      .ResolverGroups = {{.Profile = "ads",
                          .SecureServers = {"https://ads.dns.example.net/q"},
                          .BootstrapServers = {"203.0.113.53"}},
                         {.Profile = "baseline",
                          .SecureServers = {"https://dns.example.net/dns-query"},
                          .BootstrapServers = {"203.0.113.54"}},
                         {.Profile = "baseline",
                          .SecureServers = {"https://dns2.example.net/dns-query"},
                          .BootstrapServers = {"203.0.113.55"}}}};
  return cfg;
}

// Base for the other option sets. The session endpoint has to carry a port, a user name and a
// password, because geoOptions() builds on it and geo bootstrap is refused when one of them is
// missing.
XrayCompileOptions socksOptions() {
  XrayCompileOptions o;
  o.SOCKSInbound = true;
  o.SOCKS = sessionSOCKS();
  return o;
}

// Compiles only with a configuration that also has geo rule files on the admitted origin. The
// refusal rows start from this working set and take away one condition at a time.
XrayCompileOptions geoOptions() {
  XrayCompileOptions o = socksOptions();
  o.GeoBootstrapSOCKS = true;
  return o;
}

// One row of the refusal table. It owns its configuration and options, so changing one row cannot
// leak into another.
struct Refusal {
  const char* name;
  RuntimeConfig cfg;
  XrayCompileOptions options;
  // Compared for equality with the whole error text, so a reworded message fails the test.
  std::string want;
};

TEST(XrayCompiler, RefusalsWithTheirExactTexts) {
  // Works on a copy and returns it, which lets a row state its change inside the initializer.
  // Passing {} starts from default options, without the SOCKS inlet.
  const auto opts = [](XrayCompileOptions o, const std::function<void(XrayCompileOptions&)>& f) {
    f(o);
    return o;
  };
  // Native TUN alone, with no SOCKS inlet: the exclusive form that the first two rows violate.
  XrayCompileOptions native;
  native.NativeTUN = serviceNativeTUN();
  // Some rows pin how strict a check is. The origin must match exactly: an explicit :443 is
  // refused although it is the HTTPS default, and so is the right host in upper case. Others pin
  // how much is told: an MTU of 100 gives the precise range 576 to 9000 for Xray, but only
  // awg_config_invalid for AmneziaWG.
  const std::vector<Refusal> cases = {
      {"native TUN without native options", nativeXray(), socksOptions(),
       "Windows native TUN requires exclusive native inbound options"},
      {"native TUN with the SOCKS inlet but no geo bootstrap", nativeXray(),
       opts(socksOptions(), [](auto& o) { o.NativeTUN = serviceNativeTUN(); }),
       "Windows native TUN requires exclusive native inbound options"},
      {"DNS filtering without a forwarder port", filteringXray(), socksOptions(),
       "DNS filtering forwarder is required"},
      {"DNS filtering with a port beyond 16 bits", filteringXray(),
       opts(socksOptions(), [](auto& o) { o.DNSForwarderPort = 65536; }),
       "DNS filtering forwarder is required"},
      {"forwarder port without the SOCKS inlet", legacyXray(),
       opts({}, [](auto& o) { o.DNSForwarderPort = 5353; }), "DNS filtering forwarder is required"},
      {"AmneziaWG validation hides its reason",
       mutated(smartAWG(), [](RuntimeConfig& c) { c.Policy.MTU = 100; }), socksOptions(),
       "awg_config_invalid"},
      {"AmneziaWG bound to loopback", smartAWG(),
       opts(socksOptions(), [](auto& o) { o.OutboundBindIP = "127.0.0.1"; }), "awg_bind_invalid"},
      {"AmneziaWG with a signed transport",
       mutated(smartAWG(), [](RuntimeConfig& c) { c.SignedTransport = v1Block("tcp").dump(); }),
       socksOptions(), "awg_core_options_unsupported"},
      {"signed transport not allowed",
       mutated(legacyXray(), [](RuntimeConfig& c) { c.SignedTransport = v1Block("tcp").dump(); }),
       opts(socksOptions(), [](auto& o) { o.AllowSignedTransport = false; }),
       "transport_block_disabled"},
      {"signed transport that does not bind",
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.SignedTransport = v1Block("tcp").dump(); }),
       socksOptions(), "transport_block_invalid"},
      {"Xray validation error passes unchanged",
       mutated(legacyXray(), [](RuntimeConfig& c) { c.Policy.MTU = 100; }), socksOptions(),
       "policy mtu must be between 576 and 9000"},
      {"private validation error passes unchanged",
       mutated(privateWireGuard(), [](RuntimeConfig& c) { c.Source.clear(); }), native,
       "private_profile_invalid"},
      {"private server id that does not name the profile",
       mutated(privateWireGuard(), [](RuntimeConfig& c) { c.Server.ServerID = "home"; }), native,
       "private_profile_invalid"},
      // Geo rule sets are a managed option the profile's own validation
      // refuses; without them the geo bootstrap admission refuses.
      {"private profile with geo rule sets",
       withGeoFiles(privateWireGuard(), "https://" + kOrigin + "/g"),
       opts(geoOptions(), [](auto& o) { o.NativeTUN = serviceNativeTUN(); }),
       "private_profile_invalid"},
      {"geo bootstrap for a private profile", privateWireGuard(),
       opts(geoOptions(), [](auto& o) { o.NativeTUN = serviceNativeTUN(); }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap without the SOCKS inlet", geoXray(),
       opts(geoOptions(), [](auto& o) { o.SOCKSInbound = false; }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap on a default port", geoXray(),
       opts(geoOptions(), [](auto& o) { o.SOCKS.Port = 0; }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap on a port beyond 16 bits", geoXray(),
       opts(geoOptions(), [](auto& o) { o.SOCKS.Port = 65536; }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap without a user name", geoXray(),
       opts(geoOptions(), [](auto& o) { o.SOCKS.Username.clear(); }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap without a password", geoXray(),
       opts(geoOptions(), [](auto& o) { o.SOCKS.Password.clear(); }),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap without geo rule sets", legacyXray(), geoOptions(),
       "geo bootstrap requires authenticated managed SOCKS"},
      {"geo bootstrap without files",
       mutated(geoXray(), [](RuntimeConfig& c) { c.Routing.GeoRuleSets->Files.clear(); }),
       geoOptions(), "geo bootstrap requires authenticated managed SOCKS"},
      {"geo file with user information", withGeoFiles(legacyXray(), "https://u@" + kOrigin + "/g"),
       geoOptions(), "geo bootstrap requires admitted download origin"},
      {"geo file with a port", withGeoFiles(legacyXray(), "https://" + kOrigin + ":443/g"),
       geoOptions(), "geo bootstrap requires admitted download origin"},
      {"geo file over plain HTTP", withGeoFiles(legacyXray(), "http://" + kOrigin + "/g"),
       geoOptions(), "geo bootstrap requires admitted download origin"},
      {"geo file on another host", withGeoFiles(legacyXray(), "https://mirror.example.net/g"),
       geoOptions(), "geo bootstrap requires admitted download origin"},
      {"geo file with a host in other letter case",
       withGeoFiles(legacyXray(), "https://" + qm::text::toUpperAscii(kOrigin) + "/g"),
       geoOptions(), "geo bootstrap requires admitted download origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = XrayCompiler{}.CompileWithOptions(c.cfg, c.options);
    // errorText() gives an empty string for a success, so a row that compiles by mistake fails
    // here too. EXPECT keeps the loop going, and one wrong row does not hide the rest.
    EXPECT_EQ(errorText(bytes), c.want);
    // A configuration that passes its protocol's validation meets every
    // later refusal on the validated path too.
    if (auto validated = ValidatedRuntimeConfig::validate(c.cfg)) {
      // A row that validate() refuses has no validated form to compile, so only the plain path is
      // checked for it.
      EXPECT_EQ(errorText(XrayCompiler{}.CompileWithOptions(*validated, c.options)), c.want);
    }
  }
}

// Compares the two overloads lane by lane. Skipping the repeated validation may save work but must
// not change one byte of the output.
TEST(XrayCompiler, AValidatedConfigurationCompilesToTheSameBytes) {
  XrayCompileOptions native;
  native.NativeTUN = serviceNativeTUN();
  XrayCompileOptions bound = socksOptions();
  // A bind address makes both paths write the outbound binding as well, so that a difference there
  // would show.
  bound.OutboundBindIP = "192.168.1.20";
  const struct {
    const char* name;
    RuntimeConfig cfg;
    XrayCompileOptions options;
  } lanes[] = {
      {"legacy", legacyXray(), bound},
      {"fragment", fragmentXray(), bound},
      {"native", nativeXray(), native},
      {"smart awg", smartAWG(), bound},
      {"private wireguard", privateWireGuard(), native},
  };
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.name);
    auto validated = ValidatedRuntimeConfig::validate(lane.cfg);
    // Must stop the test on failure, because the validated value is dereferenced below.
    ASSERT_TRUE(validated) << errorText(validated);
    auto plain = XrayCompiler{}.CompileWithOptions(lane.cfg, lane.options);
    auto fast = XrayCompiler{}.CompileWithOptions(*validated, lane.options);
    ASSERT_TRUE(plain && fast) << errorText(plain) << errorText(fast);
    EXPECT_EQ(*fast, *plain);
  }
}

TEST(XrayCompiler, TheSourceOfAMovedValidatedConfigurationIsValidatedAgain) {
  auto validated = ValidatedRuntimeConfig::validate(smartAWG());
  ASSERT_TRUE(validated) << errorText(validated);
  // Moving takes the contents away but leaves the source object alive, still typed as validated.
  // The type alone therefore cannot prove that its contents were checked.
  const ValidatedRuntimeConfig taken = std::move(*validated);
  // The moved-from configuration no longer holds what was validated; the
  // compiler must refuse it exactly as it refuses the bare configuration.
  const RuntimeConfig& rest = validated->config();  // NOLINT(bugprone-use-after-move)
  // The expected text is computed from the leftover contents and not written out, since the
  // language does not fix what moved-from strings and vectors hold.
  const auto want = errorText(XrayCompiler{}.CompileWithOptions(rest, socksOptions()));
  // Without this, leftovers that happened to compile would give two empty texts, and the
  // comparison below would prove nothing.
  EXPECT_NE(want, "");
  EXPECT_EQ(errorText(XrayCompiler{}.CompileWithOptions(*validated, socksOptions())), want);
  // The target of the move holds the checked contents and still compiles.
  EXPECT_EQ(errorText(XrayCompiler{}.CompileWithOptions(taken, socksOptions())), "");
}

TEST(XrayCompiler, AnUnwritableDocumentIsAMarshalError) {
  XrayCompileOptions o = socksOptions();
  // The byte 0xFF never occurs in valid UTF-8, and the JSON library refuses to serialize such a
  // string. The error thus arises while the finished document is written, not while the options
  // are checked.
  o.OutboundBindIP = "\xff";
  auto bytes = XrayCompiler{}.CompileWithOptions(legacyXray(), o);
  ASSERT_FALSE(bytes);
  // Only the prefix is fixed here, because what follows depends on the underlying failure. That
  // failure must stay attached as a cause.
  EXPECT_TRUE(bytes.error().text().starts_with("marshal xray config: ")) << bytes.error().text();
  EXPECT_FALSE(bytes.error().causes().empty());
}

TEST(XrayCompiler, SOCKSInletDefaults) {
  XrayCompileOptions o;
  o.SOCKSInbound = true;
  // Port 0 selects the default 10808. A user name with an empty password does not count as
  // credentials, so the inlet is written as noauth with no accounts list.
  o.SOCKS = {.Port = 0, .Username = "user", .Password = ""};
  auto doc = compileJson(legacyXray(), o);
  ASSERT_TRUE(doc) << errorText(doc);
  const Json& socks = (*doc)["inbounds"][0];
  EXPECT_EQ(socks["port"], 10808);
  EXPECT_EQ(socks["settings"]["auth"], "noauth");
  EXPECT_FALSE(socks["settings"].contains("accounts"));
  EXPECT_EQ((*doc)["inbounds"].size(), 1u);
}

// Xray takes the first routing rule that matches, so the bootstrap rule has to stand at index 0.
// Behind the filtering rules, the rule file download could be caught by one of them.
TEST(XrayCompiler, GeoBootstrapRuleLeadsTheDNSFilteringRules) {
  XrayCompileOptions o = geoOptions();
  o.DNSForwarderPort = 5353;
  auto doc = compileJson(withGeoFiles(filteringXray(), "https://" + kOrigin + "/g"), o);
  ASSERT_TRUE(doc) << errorText(doc);
  const Json& rules = (*doc)["routing"]["rules"];
  // The prefix full: matches the exact host and no subdomains. Together with the inlet tag, TCP
  // and port 443, it limits the rule to HTTPS requests for the download origin that enter through
  // the SOCKS inlet.
  EXPECT_EQ(rules[0], Json::parse(R"({"domain":["full:)" + kOrigin +
                                  R"("],"inboundTag":["socks-in"],"network":"tcp",)"
                                  R"("outboundTag":"proxy","port":"443","type":"field"})"));
  EXPECT_EQ(rules[1]["port"], "443");
  EXPECT_EQ(rules[3]["outboundTag"], "filtering-loopback");
  // Xray uses the first outbound for traffic that no rule matches, so the loopback outbound must
  // not take that place.
  EXPECT_EQ((*doc)["outbounds"].back()["tag"], "filtering-loopback");
}

// The exception to the exclusive rule: native TUN and the SOCKS inlet may coexist when geo
// bootstrap is on. The same pair without it is a refusal row above.
TEST(XrayCompiler, NativeTUNWithGeoBootstrapKeepsBothInlets) {
  XrayCompileOptions o = geoOptions();
  o.NativeTUN = serviceNativeTUN();
  RuntimeConfig cfg = withGeoFiles(nativeXray(), "https://" + kOrigin + "/g");
  auto doc = compileJson(cfg, o);
  ASSERT_TRUE(doc) << errorText(doc);
  ASSERT_EQ((*doc)["inbounds"].size(), 2u);
  EXPECT_EQ((*doc)["inbounds"][0]["tag"], "socks-in");
  EXPECT_EQ((*doc)["inbounds"][1]["tag"], "tun");
  // The shared rule must name both tags, otherwise traffic from one inlet would bypass it.
  EXPECT_EQ((*doc)["routing"]["rules"][2]["inboundTag"], Json({"socks-in", "tun"}));
  EXPECT_EQ((*doc)["routing"]["domainStrategy"], "IPOnDemand");
}

TEST(XrayCompiler, GeoRuleSetsJoinTheSmartTunnelOnlyWhenReady) {
  RuntimeConfig cfg = geoXray();
  cfg.Routing.Mode = "smart_tunnel";
  // With the geo sets not ready, this flag alone brings no direct outbound here, so the second
  // check below can tie that outbound to the geo sets.
  cfg.Routing.DomesticBypassDefault = true;
  for (bool ready : {false, true}) {
    XrayCompileOptions o = socksOptions();
    o.GeoRuleSetsReady = ready;
    auto bytes = XrayCompiler{}.CompileWithOptions(cfg, o);
    ASSERT_TRUE(bytes) << errorText(bytes);
    // Xray loads the data file when it reads a geosite: rule, so naming a set before its file is
    // ready could make the core reject the whole configuration.
    EXPECT_EQ(bytes->find("geosite:") != std::string::npos, ready);
    // The geo rule sets alone need the direct outbound.
    EXPECT_EQ(bytes->find("\"tag\":\"direct\"") != std::string::npos, ready);
  }
}

// A port that came in as 443.0 goes out as the integer the core accepts.
TEST(XrayCompiler, SignedV1ReplacesOnlyTheProxyAndWritesIntegralPortsAsIntegers) {
  RuntimeConfig cfg = legacyXray();
  std::string block = v1Block("grpc").dump();
  // Edited as text so that the fractional form reaches the compiler. The count 10 is the length of
  // "port":443 with its quotes; if the block lacked that text, replace() would throw.
  block.replace(block.find("\"port\":443"), 10, "\"port\":443.0");
  cfg.SignedTransport = block;
  XrayCompileOptions o = socksOptions();
  o.OutboundBindIP = "192.168.1.20";
  auto bytes = XrayCompiler{}.CompileWithOptions(cfg, o);
  ASSERT_TRUE(bytes) << errorText(bytes);
  EXPECT_EQ(bytes->find("443.0"), std::string::npos);
  const Json doc = Json::parse(*bytes);
  const Json& proxy = doc["outbounds"][0];
  // The type needs its own check, because the JSON library treats 443 and 443.0 as equal and the
  // value comparison below would accept either.
  EXPECT_TRUE(proxy["settings"]["vnext"][0]["port"].is_number_integer());
  EXPECT_EQ(proxy["settings"]["vnext"][0]["port"], 443);
  EXPECT_EQ(proxy["streamSettings"]["grpcSettings"]["serviceName"], "tunnel.v1");
  // The bind address from the options still reaches a proxy that came from the signed block.
  EXPECT_EQ(proxy["sendThrough"], "192.168.1.20");
  EXPECT_EQ(doc["outbounds"][1]["tag"], "dns-out");
}

TEST(XrayCompiler, SignedV2ReplacesTheProxyAndTheFragmentDialer) {
  RuntimeConfig cfg = fragmentXray();
  const Json block = v2Block();
  cfg.SignedTransport = block.dump();
  XrayCompileOptions o = socksOptions();
  o.OutboundBindIP = "192.168.1.20";
  auto doc = compileJson(cfg, o);
  ASSERT_TRUE(doc) << errorText(doc);
  const Json& outbounds = (*doc)["outbounds"];
  ASSERT_EQ(outbounds.size(), 4u);  // proxy, fragment-out, dns-out, bootstrap-protected
  // Only the dialer is expected to gain the bind address; the proxy must equal the block's own
  // entry without any addition.
  Json dialer = block["outbounds"][1];
  dialer["sendThrough"] = "192.168.1.20";
  // Parsing again into nlohmann::json, which sorts its keys, makes the comparison ignore member
  // order.
  EXPECT_EQ(nlohmann::json::parse(outbounds[0].dump()),
            nlohmann::json::parse(block["outbounds"][0].dump()));
  EXPECT_EQ(nlohmann::json::parse(outbounds[1].dump()), nlohmann::json::parse(dialer.dump()));
  EXPECT_EQ(outbounds[2]["tag"], "dns-out");
}

TEST(XrayCompiler, BlankBindAddressWritesNoSendThrough) {
  XrayCompileOptions o = socksOptions();
  // An address of nothing but spaces counts as no address.
  o.OutboundBindIP = "  ";
  RuntimeConfig cfg = fragmentXray();
  cfg.Routing.DomesticBypassDefault = true;
  cfg.Routing.DomesticIPCIDRs = {"5.8.0.0/16"};  // brings the direct outbound
  auto bytes = XrayCompiler{}.CompileWithOptions(cfg, o);
  ASSERT_TRUE(bytes) << errorText(bytes);
  // Proves that the direct outbound exists, so the search below covers it along with the proxy and
  // the fragment dialer.
  EXPECT_NE(bytes->find("\"tag\":\"direct\""), std::string::npos);
  EXPECT_EQ(bytes->find("sendThrough"), std::string::npos);
}

TEST(XrayCompiler, WireGuardEndpointBracketsAnIPv6Host) {
  RuntimeConfig cfg = privateWireGuard();
  cfg.Server.Host = "2001:db8::9";
  // Both DNS lists are emptied so that neither can supply servers for the TUN inlet.
  cfg.DNS.Servers.clear();
  cfg.WireGuard->DNS.clear();
  cfg.WireGuard->PresharedKey.clear();
  XrayCompileOptions o;
  o.NativeTUN = serviceNativeTUN();
  auto doc = compileJson(cfg, o);
  ASSERT_TRUE(doc) << errorText(doc);
  const Json& peer = (*doc)["outbounds"][0]["settings"]["peers"][0];
  // Without brackets, the colon before the port could not be told from those inside the IPv6
  // address.
  EXPECT_EQ(peer["endpoint"], "[2001:db8::9]:51820");
  EXPECT_FALSE(peer.contains("preSharedKey"));
  // A private profile without DNS servers writes no TUN DNS.
  EXPECT_FALSE((*doc)["inbounds"][0]["settings"].contains("dns"));
}

// Turns on geo bootstrap, DNS filtering and a bind address together, so that unstable ordering in
// any of these parts would show as differing bytes.
TEST(XrayCompiler, SameInputsGiveIdenticalBytes) {
  XrayCompileOptions o = geoOptions();
  o.DNSForwarderPort = 5353;
  o.OutboundBindIP = "192.168.1.20";
  const RuntimeConfig cfg = withGeoFiles(filteringXray(), "https://" + kOrigin + "/g");
  auto first = XrayCompiler{}.CompileWithOptions(cfg, o);
  auto second = XrayCompiler{}.CompileWithOptions(cfg, o);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

TEST(SessionSOCKSEndpoint, LoopbackPortAndFreshHexCredentials) {
  auto a = NewSessionSOCKSEndpoint();
  auto b = NewSessionSOCKSEndpoint();
  ASSERT_TRUE(a && b) << errorText(a) << errorText(b);
  for (const auto* e : {&*a, &*b}) {
    // Port 0 must not appear: the compiler would replace it with its default, and geo bootstrap
    // would refuse it.
    EXPECT_GE(e->Port, 1);
    EXPECT_LE(e->Port, 65535);
    // In hex, 24 characters stand for 12 bytes and 48 for 24 bytes.
    EXPECT_EQ(e->Username.size(), 24u);
    EXPECT_EQ(e->Password.size(), 48u);
    EXPECT_EQ(e->Username.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(e->Password.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Each call must draw new credentials. The ports are not compared, as nothing here requires them
  // to differ.
  EXPECT_NE(a->Username, b->Username);
  EXPECT_NE(a->Password, b->Password);
}

}  // namespace
}  // namespace qm::compiler
