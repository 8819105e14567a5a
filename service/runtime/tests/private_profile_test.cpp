/*
 * Follows a private profile from JSON text through its parser and validators to the bundle
 * mapping. Builders assemble an accepted profile for each of three protocols, and a case passes a
 * change that is applied before the text is parsed. Later tests alter a parsed RuntimeConfig
 * directly, which shows that validatePrivateProfile judges the config itself, whatever the parser
 * let through. Bundle tests send the same text through parseRuntimeBundle and compare the outcome
 * with the direct parse. The last two tests replace the parser and validator slots, which other
 * tests share, so they have to put them back.
 */
#include "service/runtime/private_profile.hpp"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/runtime/awg_config.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/runtime/tests/contract_support.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;
using contract_test::mutated;
using contract_test::Mutation;
using contract_test::SlotStandIn;
using Texts = std::vector<std::string>;

// Mixes upper-case and lower-case digits. The parsed config must keep this spelling, both in
// PrivateProfileID and in the server id built from it.
const std::string kProfileID = "6f1c2d3e-4a5b-4c6d-8e7f-9A0B1C2D3E4F";
const std::string kKey1 = "w6JcJUiT7FLUYgs8O4cTDP2dw2TsXfIdrJ/fSC/uYDk=";
const std::string kKey2 = "RbMcriXvH63JJTvcyt2nIAQ3tjm7hPIUR1BYKMQH/yA=";
const std::string kZeroKey = std::string(43, 'A') + "=";

Json awgConfig() {
  Json awg = Json::parse(fixture("bundles/smart-awg.json"))["awg"];
  awg["allowed_ips"] = {"0.0.0.0/0"};
  return awg;
}

Json wireGuardConfig() {
  return {{"private_key", kKey1},
          {"public_key", kKey2},
          {"preshared_key", kZeroKey},
          {"addresses", {"10.64.0.2/32"}},
          {"allowed_ips", {"10.64.0.0/16", "fd00::/8"}},
          {"dns", {"10.64.0.1"}},
          {"persistent_keepalive", 25}};
}

Json xrayConfig() {
  return {{"uuid", "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81"},
          {"server_name", "www.example.com"},
          {"public_key", "GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU"},
          {"short_id", "0123abcd"},
          {"fingerprint", "chrome"},
          {"flow", "xtls-rprx-vision"}};
}

Json profile(std::string protocol, Json config) {
  // The envelope is the same for the three protocols, including port 51820, so the tests vary only
  // the protocol name and the config object.
  return {{"schema", "quellmark.private-profile.v1"},
          {"profile_id", kProfileID},
          {"name", "Home server"},
          {"session_id", "private-session.1"},
          {"protocol", std::move(protocol)},
          {"endpoint", {{"host", "vpn.home.example"}, {"port", 51820}}},
          {"config", std::move(config)}};
}

// Returns text, since that is what ParsePrivateProfile and parseRuntimeBundle take. Without an
// argument the profile stays as built, which is the accepted case.
std::string awgProfile(const Mutation& change = {}) {
  return mutated(profile("amneziawg", awgConfig()).dump(), change);
}
std::string wireGuardProfile(const Mutation& change = {}) {
  return mutated(profile("wireguard", wireGuardConfig()).dump(), change);
}
std::string xrayProfile(const Mutation& change = {}) {
  return mutated(profile("xray.reality", xrayConfig()).dump(), change);
}

RuntimeConfig parsed(const std::string& text) {
  auto cfg = ParsePrivateProfile(text);
  // This is EXPECT because a gtest ASSERT returns without a value and so cannot be used in a
  // function that returns a config. A failed parse is recorded here, and the caller goes on with a
  // default config instead of dereferencing an error.
  EXPECT_TRUE(cfg.has_value()) << errorText(cfg);
  return cfg ? *cfg : RuntimeConfig{};
}

TEST(ParsePrivateProfile, BuildsTheFixedConfigurationOfEachProtocol) {
  struct Want {
    std::string protocol;
    std::string text;
    Texts allowedIPs;
    Texts dns;
    std::int64_t mtu;
    bool ipv6;
  };
  // Routes come from the profile for the first two protocols and are fixed for Xray. IPv6 is
  // expected where the routes include an IPv6 prefix, such as fd00::/8 or ::/0.
  const Want wants[] = {
      {"amneziawg", awgProfile(), {"0.0.0.0/0"}, {"10.9.0.1"}, 1420, false},
      {"wireguard", wireGuardProfile(), {"10.64.0.0/16", "fd00::/8"}, {"10.64.0.1"}, 1420, true},
      {"xray.reality", xrayProfile(), {"0.0.0.0/0", "::/0"}, {"1.1.1.1", "9.9.9.9"}, 1280, true},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.protocol);
    const RuntimeConfig cfg = parsed(w.text);
    EXPECT_TRUE(cfg.IsPrivateProfile());
    EXPECT_EQ(cfg.Protocol, w.protocol);
    EXPECT_EQ(cfg.PrivateProfileID, kProfileID);
    EXPECT_EQ(cfg.SessionID, "private-session.1");
    // The server id is the profile id with a "private:" prefix. validatePrivateProfile refuses a
    // config in which the two do not agree.
    EXPECT_EQ(
        cfg.Server,
        (ServerConfig{"private:" + kProfileID, "Home server", "vpn.home.example", {}, 51820}));
    // Starts from the defaults, sets two fields and compares the whole struct, so any further DNS
    // option filled in by the parser would fail the test. The policy is compared in the same way
    // below.
    DNSConfig wantDNS;
    wantDNS.Mode = "private_profile";
    wantDNS.Servers = w.dns;
    EXPECT_EQ(cfg.DNS, wantDNS);
    EXPECT_EQ(cfg.Routing.Mode, "private_profile");
    EXPECT_EQ(cfg.Routing.AllowedIPs, w.allowedIPs);
    EXPECT_EQ(cfg.Routing.IPv6, w.ipv6);
    PolicyConfig wantPolicy;
    wantPolicy.MTU = w.mtu;
    wantPolicy.ConnectTimeoutMS = 15000;
    EXPECT_EQ(cfg.Policy, wantPolicy);
    EXPECT_EQ(cfg.Refresh, RefreshConfig{});
    EXPECT_TRUE(cfg.SignedTransport.empty() && cfg.ExecutionLane.empty() && !cfg.WindowsNativeTUN);
    // Exactly one of the three engine blocks may be filled, the one the protocol names. A second
    // block is refused by validatePrivateProfile, as a later test shows.
    EXPECT_EQ(cfg.AWG.has_value(), w.protocol == "amneziawg");
    EXPECT_EQ(cfg.WireGuard.has_value(), w.protocol == "wireguard");
    EXPECT_EQ(cfg.Xray.has_value(), w.protocol == "xray.reality");
    // The engine validators reach the private profile validator without any
    // set-up by the caller.
    EXPECT_EQ(errorText(validateRuntimeConfigForProtocol(cfg)), "");
  }

  const RuntimeConfig awg = parsed(awgProfile());
  EXPECT_EQ(errorText(ValidateForAWG(awg)), "");
  // The engine block carries its own DNS list beside cfg.DNS.Servers. The two have to agree, and
  // ValidationRefusesManagedOptions shows a mismatch being refused.
  EXPECT_EQ(awg.AWG->DNS, Texts{"10.9.0.1"});

  const RuntimeConfig wg = parsed(wireGuardProfile());
  // The default MTU has to reach the engine block as well as cfg.Policy.MTU, which was checked in
  // the loop above.
  EXPECT_EQ(wg.WireGuard->MTU, 1420);
  EXPECT_EQ(wg.WireGuard->PresharedKey, kZeroKey);
  EXPECT_EQ(wg.WireGuard->PersistentKeepalive, 25);

  const RuntimeConfig xray = parsed(xrayProfile());
  EXPECT_EQ(errorText(ValidateForXray(xray)), "");
  XrayConfig wantXray;
  wantXray.UUID = "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81";
  wantXray.Flow = "xtls-rprx-vision";
  wantXray.Security = "reality";
  wantXray.ServerName = "www.example.com";
  wantXray.PublicKey = "GbuulF7GZaT7nntv01VImUNDXb4IFu_n5Md6yW3uAFU";
  wantXray.ShortID = "0123abcd";
  wantXray.Fingerprint = "chrome";
  wantXray.Transport.Network = "tcp";
  // An optional is compared with a plain value, so a missing Xray block makes the comparison fail
  // and is never dereferenced.
  EXPECT_EQ(xray.Xray, wantXray);
}

TEST(ParsePrivateProfile, RefusalsWithExactCodes) {
  const std::string invalid = "private_profile_invalid";
  const std::string outside = "private_profile_dns_outside_routes";
  // A valid profile padded with white space to a given length.
  const auto paddedTo = [](std::size_t size) {
    std::string text = xrayProfile();
    // The blanks count toward the size limit: 65536 bytes pass and 65537 do not. resize() would
    // cut the text if size were below the profile's length, so this helper suits only sizes above
    // it.
    text.resize(size, ' ');
    return text;
  };
  // The AmneziaWG profile with one member of "config" written twice.
  std::string duplicateInConfig = awgProfile();
  // A JSON object value holds a name once, so the repeat is spliced into the dumped text. The 6 is
  // the length of "jc":0 with its quotes. Should the fixture stop having that member with that
  // value, find() gives npos and replace() throws.
  duplicateInConfig.replace(duplicateInConfig.find(R"("jc":0)"), 6, R"("jc":0,"jc":0)");
  // A name that passes every other check once its bad byte is decoded.
  std::string invalidUTF8 = xrayProfile();
  // Swaps the four bytes of Home for H, o, the byte 0xFF and e. The literal is split because a hex
  // escape takes in all hex digits that follow, so the e would otherwise become part of it. The
  // byte 0xFF cannot occur in valid UTF-8.
  invalidUTF8.replace(invalidUTF8.find("Home server"), 4,
                      "Ho\xff"
                      "e");
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: parses
  };
  // Two refusals have codes of their own, DNS outside the routes and an unsupported protocol. The
  // others share one general code, so such a row shows that a profile is refused but not by which
  // check, and its change has to be the only thing wrong with it.
  const std::vector<Case> cases = {
      // Admission of the document.
      {"empty", "", invalid},
      {"65536 bytes", paddedTo(65536), ""},
      {"65537 bytes", paddedTo(65537), invalid},
      {"invalid UTF-8 in the name", invalidUTF8, invalid},
      {"duplicate member inside config", duplicateInConfig, invalid},
      {"second document", xrayProfile() + "{}", invalid},
      {"not an object", "[]", invalid},
      {"member names fold case", xrayProfile([](Json& j) {
         // Only the spelling of the name changes, not its value, and the profile still parses.
         // uniqueJSONMembers, in contrast, counts names that differ in case as different names.
         j["Schema"] = j["schema"];
         j.erase("schema");
       }),
       ""},
      {"unknown member", xrayProfile([](Json& j) { j["comment"] = "x"; }), invalid},
      {"unknown endpoint member", xrayProfile([](Json& j) { j["endpoint"]["scheme"] = "udp"; }),
       invalid},
      {"schema padded", xrayProfile([](Json& j) { j["schema"] = " quellmark.private-profile.v1"; }),
       invalid},
      {"profile id not a UUID", xrayProfile([](Json& j) { j["profile_id"] = "home"; }), invalid},
      {"session id with a blank", xrayProfile([](Json& j) { j["session_id"] = "a b"; }), invalid},
      {"session id of 129", xrayProfile([](Json& j) { j["session_id"] = std::string(129, 's'); }),
       invalid},
      {"name with a trailing space", xrayProfile([](Json& j) { j["name"] = "Home "; }), invalid},
      {"name of 80 characters", xrayProfile([](Json& j) { j["name"] = std::string(80, 'n'); }), ""},
      {"name of 81 characters", xrayProfile([](Json& j) { j["name"] = std::string(81, 'n'); }),
       invalid},
      {"name of 80 two-byte characters", xrayProfile([](Json& j) {
         // Comes to 160 bytes but 80 characters, so the limit on the name counts characters and
         // not bytes.
         std::string name;
         for (int i = 0; i < 80; ++i) name += "\xc3\xa9";
         j["name"] = name;
       }),
       ""},
      {"name with a right-to-left override",
       xrayProfile([](Json& j) { j["name"] = "Home\xe2\x80\xae"; }), invalid},
      {"name with a C1 control", xrayProfile([](Json& j) { j["name"] = "Home\xc2\x85x"; }),
       invalid},
      {"name missing", xrayProfile([](Json& j) { j.erase("name"); }), invalid},
      {"host of digits and dots", xrayProfile([](Json& j) { j["endpoint"]["host"] = "1.2.3"; }),
       invalid},
      {"host with a trailing dot",
       xrayProfile([](Json& j) { j["endpoint"]["host"] = "vpn.home.example."; }), ""},
      {"IPv6 host", xrayProfile([](Json& j) { j["endpoint"]["host"] = "2001:db8::7"; }), ""},
      {"bracketed host", xrayProfile([](Json& j) { j["endpoint"]["host"] = "[2001:db8::7]"; }),
       invalid},
      {"zoned host", xrayProfile([](Json& j) { j["endpoint"]["host"] = "fe80::1%eth0"; }), invalid},
      {"host with an underscore",
       xrayProfile([](Json& j) { j["endpoint"]["host"] = "my_vpn.home"; }), invalid},
      {"port 0", xrayProfile([](Json& j) { j["endpoint"]["port"] = 0; }), invalid},
      {"port 65536", xrayProfile([](Json& j) { j["endpoint"]["port"] = 65536; }), invalid},
      {"port as text", xrayProfile([](Json& j) { j["endpoint"]["port"] = "443"; }), invalid},
      {"port with a fraction", xrayProfile([](Json& j) { j["endpoint"]["port"] = 443.0; }),
       invalid},
      {"protocol vless", xrayProfile([](Json& j) { j["protocol"] = "vless"; }),
       "private_profile_protocol_unsupported"},
      // AmneziaWG.
      {"awg DNS outside the routes", awgProfile([](Json& j) {
         j["config"]["dns"] = {"1.1.1.1"};
         j["config"]["allowed_ips"] = {"10.0.0.0/8"};
       }),
       outside},
      {"awg without DNS", awgProfile([](Json& j) {
         // The same narrow route is accepted once there is no DNS server that it would have to
         // cover.
         j["config"]["dns"] = Json::array();
         j["config"]["allowed_ips"] = {"10.0.0.0/8"};
       }),
       ""},
      {"awg mtu 500", awgProfile([](Json& j) { j["config"]["mtu"] = 500; }), invalid},
      {"awg mtu 9000", awgProfile([](Json& j) { j["config"]["mtu"] = 9000; }), ""},
      {"awg without allowed IPs", awgProfile([](Json& j) { j["config"].erase("allowed_ips"); }),
       invalid},
      {"awg allowed IPs null", awgProfile([](Json& j) { j["config"]["allowed_ips"] = nullptr; }),
       invalid},
      {"awg allowed IP unmasked host",
       awgProfile([](Json& j) { j["config"]["allowed_ips"] = {"10.9.0.1"}; }), invalid},
      {"awg config null", awgProfile([](Json& j) { j["config"] = nullptr; }), invalid},
      {"awg member the decoder refuses", awgProfile([](Json& j) { j["config"]["note"] = 1; }),
       invalid},
      // WireGuard.
      {"wireguard mtu 0 means the default",
       wireGuardProfile([](Json& j) { j["config"]["mtu"] = 0; }), ""},
      {"wireguard mtu 575", wireGuardProfile([](Json& j) { j["config"]["mtu"] = 575; }), invalid},
      {"wireguard zero public key",
       wireGuardProfile([](Json& j) { j["config"]["public_key"] = kZeroKey; }), invalid},
      {"wireguard keepalive 70000",
       wireGuardProfile([](Json& j) { j["config"]["persistent_keepalive"] = 70000; }), invalid},
      {"routes are checked before the protocol rules", wireGuardProfile([](Json& j) {
         j["config"]["persistent_keepalive"] = 70000;
         j["config"]["dns"] = {"1.1.1.1"};
       }),
       outside},
      {"wireguard unknown member", wireGuardProfile([](Json& j) { j["config"]["endpoint"] = "x"; }),
       invalid},
      {"wireguard 17 addresses", wireGuardProfile([](Json& j) {
         j["config"]["addresses"] = Json::array();
         for (int i = 0; i < 17; ++i) {
           j["config"]["addresses"].push_back(fmt::format("10.64.0.{}/32", i + 2));
         }
       }),
       invalid},
      {"wireguard multicast DNS",
       wireGuardProfile([](Json& j) { j["config"]["dns"] = {"224.0.0.1"}; }), invalid},
      // Xray.
      {"xray without flow", xrayProfile([](Json& j) { j["config"].erase("flow"); }), ""},
      {"xray other flow", xrayProfile([](Json& j) { j["config"]["flow"] = "xtls-rprx-direct"; }),
       invalid},
      {"xray odd short id", xrayProfile([](Json& j) { j["config"]["short_id"] = "abc"; }), invalid},
      {"xray server name an address",
       xrayProfile([](Json& j) { j["config"]["server_name"] = "192.0.2.1"; }), invalid},
      {"xray unknown member", xrayProfile([](Json& j) { j["config"]["alpn"] = {"h2"}; }), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = ParsePrivateProfile(c.text);
    EXPECT_EQ(errorText(cfg), c.want);
    if (!c.want.empty()) {
      EXPECT_FALSE(cfg.has_value());
    }
  }
}

TEST(PrivateProfile, StructureLimits) {
  const auto array = [](int n) {
    std::string out = "[";
    // The comma precedes each element but the first: array(3) is [0,0,0].
    for (int i = 0; i < n; ++i) out += i ? ",0" : "0";
    return out + "]";
  };
  const auto object = [](int n) {
    std::string out = "{";
    // The first placeholder takes the separator and the second the index. Numbered names keep the
    // rule against repeated names out of the rows that test the member count.
    for (int i = 0; i < n; ++i) out += fmt::format(R"({}"m{}":0)", i ? "," : "", i);
    return out + "}";
  };
  // The top-level object holds the chain, so the innermost value sits n
  // levels below it.
  const auto nested = [](int n) {
    // Opens n - 1 arrays under the member a. For n = 3 the text is {"a":[[0]]}: the outer array is
    // one level down, the inner one two and the 0 three.
    std::string out = R"({"a":)";
    for (int i = 1; i < n; ++i) out += "[";
    out += "0";
    for (int i = 1; i < n; ++i) out += "]";
    return out + "}";
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"128 elements", array(128), true},
      {"129 elements", array(129), false},
      {"129 elements deep inside", R"({"a":{"b":)" + array(129) + "}}", false},
      {"48 members", object(48), true},
      {"49 members", object(49), false},
      {"8 levels", nested(8), true},
      {"9 levels", nested(9), false},
      {"deep nesting", std::string(100000, '['), false},
      {"repeated name", R"({"a":1,"b":2,"a":1})", false},
      {"repeated name written with an escape", R"({"a":1,"\u0061":1})", false},
      {"names differing in case", R"({"a":1,"A":1})", true},
      {"same name in sibling objects", R"({"a":{"x":1},"b":{"x":1}})", true},
      {"trailing data", "{} x", false},
      {"trailing white space", "{} \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uniqueJSONMembers(c.text).has_value(), c.ok);
  }
}

TEST(PrivateProfile, ValidationRefusesManagedOptions) {
  using Change = std::function<void(RuntimeConfig&)>;
  struct Case {
    std::string name;
    Change change;
    std::string want;
  };
  const std::string invalid = "private_profile_invalid";
  // The accepted rows mark what may differ from a freshly parsed profile: the native TUN flag,
  // resolved bootstrap addresses and app rules with a mode but no application. For some refused
  // options presence is enough: a default-built filtering block, site rules object or geo asset
  // fails, and so does a domestic bypass stated as false.
  const std::vector<Case> cases = {
      {"as parsed", [](RuntimeConfig&) {}, ""},
      {"native TUN lane", [](RuntimeConfig& c) { c.WindowsNativeTUN = true; }, ""},
      {"resolved endpoint", [](RuntimeConfig& c) { c.Server.BootstrapIPs = {"192.0.2.7"}; }, ""},
      {"17 bootstrap IPs", [](RuntimeConfig& c) { c.Server.BootstrapIPs = Texts(17, "192.0.2.7"); },
       invalid},
      {"bootstrap host name", [](RuntimeConfig& c) { c.Server.BootstrapIPs = {"vpn.example"}; },
       invalid},
      {"managed source", [](RuntimeConfig& c) { c.Source.clear(); }, invalid},
      {"server id of another profile", [](RuntimeConfig& c) { c.Server.ServerID = "private:x"; },
       invalid},
      {"routing mode", [](RuntimeConfig& c) { c.Routing.Mode = "full_tunnel"; }, invalid},
      {"signed transport", [](RuntimeConfig& c) { c.SignedTransport = "{}"; }, invalid},
      {"execution lane", [](RuntimeConfig& c) { c.ExecutionLane = "xray-awg"; }, invalid},
      {"site rules",
       [](RuntimeConfig& c) { c.Routing.LocalSiteRules = std::make_shared<LocalSiteRules>(); },
       invalid},
      {"routing asset", [](RuntimeConfig& c) { c.Routing.GeoAssets.emplace(); }, invalid},
      {"geo rule sets", [](RuntimeConfig& c) { c.Routing.GeoRuleSets.emplace(); }, invalid},
      {"domestic bypass stated false",
       [](RuntimeConfig& c) { c.Routing.DomesticBypassDefault = false; }, invalid},
      {"domestic prefixes", [](RuntimeConfig& c) { c.Routing.DomesticIPCIDRs = {"10.0.0.0/8"}; },
       invalid},
      {"verified rules", [](RuntimeConfig& c) { c.Routing.XrayRoutingRules.emplace_back(); },
       invalid},
      {"inactive app rules", [](RuntimeConfig& c) { c.Routing.AppRules.Mode = "exclude_only"; },
       ""},
      {"active app rules",
       [](RuntimeConfig& c) {
         // The listed application is what makes these rules active. The row above sets the same
         // mode without one and passes.
         c.Routing.AppRules = {"exclude_only", {"C:\\a.exe"}, "", "", {}};
       },
       invalid},
      {"DNS filtering", [](RuntimeConfig& c) { c.DNS.Filtering.emplace(); }, invalid},
      {"DNS survivability", [](RuntimeConfig& c) { c.DNS.Survivability.emplace(); }, invalid},
      {"secure resolvers", [](RuntimeConfig& c) { c.DNS.SecureServers = {"https://d.example/q"}; },
       invalid},
      {"refresh hint", [](RuntimeConfig& c) { c.Refresh.RetryAfterSec = 1; }, invalid},
      {"kill switch", [](RuntimeConfig& c) { c.Policy.KillSwitch = true; }, invalid},
      {"AmneziaWG DNS differs from the tunnel's",
       [](RuntimeConfig& c) { c.DNS.Servers = {"10.9.0.2"}; }, invalid},
      {"second engine block", [](RuntimeConfig& c) { c.Xray.emplace(); }, invalid},
      {"17 DNS servers", [](RuntimeConfig& c) { c.DNS.Servers = Texts(17, "10.9.0.1"); }, invalid},
      {"allowed IP without a length", [](RuntimeConfig& c) { c.Routing.AllowedIPs = {"0.0.0.0"}; },
       invalid},
  };
  // Parsed once and copied for each row, so changes do not add up. It is an AmneziaWG config,
  // which is why the row with a second engine block adds Xray.
  const RuntimeConfig base = parsed(awgProfile());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig cfg = base;
    c.change(cfg);
    EXPECT_EQ(errorText(validatePrivateProfile(cfg, "amneziawg")), c.want);
  }
  // The protocol argument must match the config: the unchanged AmneziaWG base is refused when it
  // is checked as WireGuard.
  EXPECT_EQ(errorText(validatePrivateProfile(base, "wireguard")), "private_profile_invalid");
}

TEST(PrivateProfile, Predicates) {
  // The second argument decides whether a key of zero bytes is allowed. The profiles need both
  // answers: such a preshared key is accepted, while such a public key is refused.
  EXPECT_TRUE(privateKey(kKey1, false));
  EXPECT_FALSE(privateKey(kZeroKey, false));
  EXPECT_TRUE(privateKey(kZeroKey, true));
  EXPECT_FALSE(privateKey(kKey1.substr(0, 43), false));           // no padding
  // 43 base64 characters carry 258 bits and a 32-byte key uses 256, so the last two bits must be
  // zero. The final B stands for 000001 and sets one of them.
  EXPECT_FALSE(privateKey(std::string(42, 'A') + "B=", true));    // stray bits
  EXPECT_FALSE(privateKey(std::string(40, 'A') + "AA==", true));  // 31 bytes

  // An empty list is valid, which lets a profile go without DNS. The unspecified and multicast
  // addresses below cannot name a resolver, and entries are not trimmed.
  EXPECT_TRUE(privateDNS({}));
  EXPECT_TRUE(privateDNS({"10.0.0.1", "fd00::53"}));
  EXPECT_FALSE(privateDNS({"0.0.0.0"}));
  EXPECT_FALSE(privateDNS({"ff02::1"}));
  EXPECT_FALSE(privateDNS({" 10.0.0.1"}));

  // With no servers the rule holds whatever the routes are. With a server and no routes, as in the
  // last line of this group, it fails.
  EXPECT_TRUE(privateDNSCovered({}, {"10.0.0.0/8"}));
  EXPECT_TRUE(privateDNSCovered({"10.1.2.3", "fd00::53"}, {"fd00::/8", "10.0.0.0/8"}));
  EXPECT_FALSE(privateDNSCovered({"1.1.1.1"}, {"10.0.0.0/8"}));
  EXPECT_FALSE(privateDNSCovered({"::ffff:10.1.2.3"}, {"10.0.0.0/8"}));
  EXPECT_FALSE(privateDNSCovered({"10.1.2.3"}, {}));

  EXPECT_TRUE(privateCIDRs({"10.1.2.3/8"}, 1));
  EXPECT_FALSE(privateCIDRs({"10.0.0.0/8", "fd00::/8"}, 1));
  EXPECT_FALSE(privateCIDRs({}, 1));
  EXPECT_FALSE(privateCIDRs({"10.0.0.1"}, 1));

  EXPECT_TRUE(privateEndpointHost("a"));
  // A DNS label may have at most 63 characters, so this one is at the limit and the next is one
  // over.
  EXPECT_TRUE(privateEndpointHost(std::string(63, 'a') + ".example"));
  EXPECT_FALSE(privateEndpointHost(std::string(64, 'a') + ".example"));
  EXPECT_FALSE(privateEndpointHost("vpn..example"));
  // A single trailing dot is accepted, as a row of the refusal table shows, but a second one
  // leaves an empty label.
  EXPECT_FALSE(privateEndpointHost("vpn.example.."));
  EXPECT_FALSE(privateEndpointHost("-vpn.example"));
  EXPECT_FALSE(privateEndpointHost("vpn.example:443"));
}

TEST(PrivateProfile, BundleParserHandsProfilesToTheProfileParser) {
  struct Case {
    std::string text;
    bool nativeTUN;
    bool wantNativeTUN;
    bool wantDNSProof;
  };
  // The native lane is asked for and the expected answer differs by protocol: Xray gets it,
  // AmneziaWG asks and is not given it, and WireGuard does not ask. The third profile has no DNS
  // servers, so no proof of applied DNS is expected for it.
  const Case cases[] = {
      {xrayProfile(), true, true, true},
      {wireGuardProfile(), false, false, true},
      {awgProfile([](Json& j) {
         j["config"]["dns"] = Json::array();
         j["config"]["allowed_ips"] = {"10.0.0.0/8"};
       }),
       true, false, false},
  };
  for (const auto& c : cases) {
    // The direct parse is the reference: the bundle path has to store an equal config and copy its
    // values into the envelope's own fields.
    const RuntimeConfig cfg = parsed(c.text);
    SCOPED_TRACE(cfg.Protocol);
    auto env = parseRuntimeBundle(c.text);
    ASSERT_TRUE(env.has_value()) << errorText(env);
    ASSERT_TRUE(env->isPrivateProfile());
    EXPECT_EQ(*env->privateConfig, cfg);
    EXPECT_EQ(env->Schema, "quellmark.private-profile.v1");
    EXPECT_EQ(env->SessionID, cfg.SessionID);
    EXPECT_EQ(env->Protocol, cfg.Protocol);
    EXPECT_EQ(env->Server, cfg.Server);
    EXPECT_EQ(env->DNS.mode, "private_profile");
    EXPECT_EQ(env->DNS.servers, cfg.DNS.Servers);
    EXPECT_EQ(env->Routing.mode, "private_profile");
    EXPECT_EQ(env->Routing.allowed_ips, cfg.Routing.AllowedIPs);
    EXPECT_EQ(env->Routing.ipv6, cfg.Routing.IPv6);
    EXPECT_EQ(env->Policy.MTU, cfg.Policy.MTU);
    EXPECT_EQ(env->Policy.ConnectTimeoutMS, 15000);
    EXPECT_EQ(env->AWG, cfg.AWG);
    // Agrees with validatePrivateProfile, which refuses a config with KillSwitch on. For the same
    // reason no kill switch proof is expected below.
    EXPECT_EQ(env->localKillSwitchMode, "off");
    ASSERT_TRUE(env->nativeProof.has_value());
    EXPECT_EQ(env->nativeProof->schema, "quellmark.native-proof-requirements.v1");
    EXPECT_EQ(env->nativeProof->platform, "windows");
    EXPECT_EQ(env->nativeProof->runtime_session_id, cfg.SessionID);
    EXPECT_TRUE(env->nativeProof->route_application_proof_required);
    EXPECT_EQ(env->nativeProof->dns_application_proof_required, c.wantDNSProof);
    EXPECT_FALSE(env->nativeProof->kill_switch_proof_required);

    // The mapping hands back an independent copy, on the native lane only
    // for the protocols of the Xray core.
    env->localNativeTUN = c.nativeTUN;
    auto mapped = runtimeConfigFromBundle(*env, qm::time::zeroTime());
    ASSERT_TRUE(mapped.has_value()) << errorText(mapped);
    // Differs from the direct parse only in the lane flag, so equality shows that the mapping
    // changes nothing else.
    RuntimeConfig want = cfg;
    want.WindowsNativeTUN = c.wantNativeTUN;
    EXPECT_EQ(*mapped, want);
    // If the mapped config shared its list with the stored one, this would empty both, and a later
    // mapping of the same envelope would lose its routes.
    mapped->Routing.AllowedIPs.clear();
    EXPECT_EQ(env->privateConfig->Routing.AllowedIPs, cfg.Routing.AllowedIPs);
  }

  // A stored configuration that no longer passes its checks is refused.
  auto env = parseRuntimeBundle(awgProfile());
  ASSERT_TRUE(env.has_value());
  // Set after a successful parse, so the refusals below show that the checks run again on the way
  // out, in privateRuntimeConfig as well as in ToRuntimeConfig.
  env->privateConfig->Policy.KillSwitch = true;
  EXPECT_EQ(errorText(privateRuntimeConfig(*env)), "private_profile_invalid");
  EXPECT_EQ(errorText(ToRuntimeConfig(*env, qm::time::zeroTime())), "private_profile_invalid");
  env->privateConfig->Source.clear();
  EXPECT_EQ(errorText(privateRuntimeConfig(*env)), "private_profile_invalid");
}

// A private profile comes alone: a hand-off around one may carry none of the
// choices the service makes for managed bundles.
TEST(PrivateProfile, AHandoffMayNotAddManagedOptions) {
  const Json minimal = Json::parse(fixture("handoffs/minimal.json"));
  // The digest is 64 letters and is not computed from the content. The expected code therefore
  // relies on the asset being refused for its presence, before its digest is compared.
  const Json asset = {{"asset_set_id", "ru-smart"},
                      {"version", 7},
                      {"sha256", std::string(64, 'a')},
                      {"content_base64", "QQ=="}};
  // ParseLocalSiteRules accepts an empty rule list with this contract and mode, so the refusal
  // comes from the member being there and not from its content.
  const Json rules = {{"contract", "quellmark.local-site-rules.v1"},
                      {"mode", "exceptions"},
                      {"rules", Json::array()}};
  struct Case {
    std::string name;
    Mutation change;
    std::string want;
  };
  // Stating an option is what is forbidden, not its value: a kill switch of "off" is refused
  // although "off" is also the mode that a private profile ends up with.
  const std::vector<Case> cases = {
      {"nothing added", [](Json&) {}, ""},
      {"empty kill switch", [](Json& h) { h["kill_switch"] = ""; }, ""},
      {"kill switch", [](Json& h) { h["kill_switch"] = "off"; },
       "private_profile_managed_options_forbidden"},
      {"native proof requirements",
       [&](Json& h) { h["native_proof_requirements"] = minimal["native_proof_requirements"]; },
       "private_profile_managed_options_forbidden"},
      {"verified routing asset", [&](Json& h) { h["verified_routing_asset"] = asset; },
       "private_profile_managed_options_forbidden"},
      {"local site rules", [&](Json& h) { h["local_site_rules"] = rules; },
       "private_profile_managed_options_forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built from two members and not copied from the fixture, which has native_proof_requirements
    // and would be refused for them. The profile travels as text inside a string, not as a nested
    // object.
    Json h = {{"schema", minimal["schema"]}, {"runtime_bundle_json", xrayProfile()}};
    c.change(h);
    auto env = parseRuntimeBundle(h.dump());
    EXPECT_EQ(errorText(env), c.want);
    if (env) {
      EXPECT_TRUE(env->isPrivateProfile());
    }
  }
}

TEST(PrivateProfile, ProfileParserIsReplaceable) {
  {
    // The replacement lasts for this block only, as standIn is destroyed at its end. The check
    // after the block passes only if the former parser is back. The code returned here is not one
    // this valid profile would produce, so it proves that the replacement was called.
    SlotStandIn<PrivateProfileParser> standIn(
        &setPrivateProfileParser, [](std::string_view) -> qm::Result<RuntimeConfig> {
          return qm::fail("private_profile_protocol_unsupported");
        });
    EXPECT_EQ(errorText(parseRuntimeBundle(xrayProfile())), "private_profile_protocol_unsupported");
  }
  EXPECT_EQ(errorText(parseRuntimeBundle(xrayProfile())), "");
}

// Both replaceable checks treat a null function alike: it restores the
// module's own, so a test that clears a slot cannot turn private profiles
// off for the tests that run after it.
TEST(PrivateProfile, AClearedSlotRestoresTheModulesOwnCheck) {
  const RuntimeConfig xray = parsed(xrayProfile());
  // Captures nothing, so it converts to the plain function pointer that the slot takes. The + in
  // the comparison below forces the same conversion.
  auto refuseAll = [](const RuntimeConfig&, std::string_view) -> qm::Status {
    return qm::fail("private_profile_dns_outside_routes");
  };
  // The setter returns the function it replaces, which is kept so that it can be installed again
  // at the end.
  const PrivateProfileValidator before = setPrivateProfileValidator(refuseAll);
  // ValidateForXray passes on the slot's refusal unchanged, so the engine check calls whatever
  // function is installed at that moment.
  EXPECT_EQ(errorText(ValidateForXray(xray)), "private_profile_dns_outside_routes");
  EXPECT_EQ(setPrivateProfileValidator(nullptr), +refuseAll);
  EXPECT_EQ(errorText(ValidateForXray(xray)), "");
  // The slot reports the module's own function and not the null that was passed, so a caller can
  // store the returned pointer and install it again later.
  EXPECT_EQ(setPrivateProfileValidator(before), &validatePrivateProfile);

  setPrivateProfileParser(nullptr);
  EXPECT_EQ(errorText(parseRuntimeBundle(xrayProfile())), "");
}

}  // namespace
}  // namespace desktopruntime
