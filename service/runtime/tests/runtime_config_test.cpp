/*
 * Checks the runtime configuration record: the answers it derives from its fields, its JSON form
 * and the text patterns used to judge identifiers. The derived answers are driven by tables of
 * plain strings, so letter case and stray blanks count. For the JSON form a record is written with
 * MarshalJSON, read back with UnmarshalJSON and compared, and the refusal cases edit such written
 * text, so that one change separates a refused row from an accepted one. A parsed AmneziaWG
 * fixture supplies the protocol block where one is needed.
 */
#include "service/runtime/runtime_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;

using Strings = std::vector<std::string>;

TEST(RuntimeConfig, AllowedIPsOrDefault) {
  struct Case {
    std::string mode;
    bool ipv6;
    Strings allowed, want;
  };
  const std::vector<Case> cases = {
      {"FULL_TUNNEL", false, {}, {"0.0.0.0/0"}},
      {"full_tunnel", true, {}, {"0.0.0.0/0", "::/0"}},
      {"smart_tunnel", true, {}, {}},
      {" full_tunnel", false, {}, {}},
      {"full_tunnel", true, {"10.0.0.0/8"}, {"10.0.0.0/8"}},
      {"smart_tunnel", false, {"10.0.0.0/8", "::/0"}, {"10.0.0.0/8", "::/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RuntimeConfig cfg;
    cfg.Routing.Mode = c.mode;
    cfg.Routing.IPv6 = c.ipv6;
    cfg.Routing.AllowedIPs = c.allowed;
    EXPECT_EQ(cfg.AllowedIPsOrDefault(), c.want);
  }
}

// Unlike the prefix default above, the Smart AWG test is case-sensitive in mode and lane, and
// protocol, mode and lane must match together. Each refused row spoils one of the three.
TEST(RuntimeConfig, Predicates) {
  struct Lane {
    std::string protocol, mode, lane;
    bool smart;
  };
  const std::vector<Lane> lanes = {
      {"amneziawg", "smart_tunnel", "xray-awg", true},
      {"amneziawg", "Smart_tunnel", "xray-awg", false},
      {"amneziawg", "smart_tunnel", "XRAY-AWG", false},
      {"amneziawg", "full_tunnel", "xray-awg", false},
      {"xray.reality", "smart_tunnel", "xray-awg", false},
  };
  for (const auto& l : lanes) {
    RuntimeConfig cfg;
    cfg.Protocol = l.protocol;
    cfg.Routing.Mode = l.mode;
    cfg.ExecutionLane = l.lane;
    EXPECT_EQ(cfg.IsSmartAWG(), l.smart) << l.protocol << " " << l.mode << " " << l.lane;
    // The free function takes the three strings without a record and must agree with the method,
    // or callers holding only strings would choose another lane.
    EXPECT_EQ(IsSmartAWGExecution(l.protocol, l.mode, l.lane), l.smart);
  }
  // WireGuard and Xray count as routing core whatever the mode and lane say, even when these are
  // empty. AmneziaWG counts only with the full Smart AWG combination, so another lane name turns
  // the answer to false.
  EXPECT_TRUE(UsesRoutingCoreExecution("wireguard", "anything", "anything"));
  EXPECT_TRUE(UsesRoutingCoreExecution("xray.reality", "", ""));
  EXPECT_TRUE(UsesRoutingCoreExecution("amneziawg", "smart_tunnel", "xray-awg"));
  EXPECT_FALSE(UsesRoutingCoreExecution("amneziawg", "smart_tunnel", "windows-xray-native"));

  RuntimeConfig cfg;
  cfg.Server.Host = "vpn.example";
  EXPECT_EQ(cfg.SelectedEndpointHost(), "vpn.example");
  // The first bootstrap address takes precedence over the host name, which is used only while the
  // list is empty. Order in the list therefore matters.
  cfg.Server.BootstrapIPs = {"203.0.113.1", "203.0.113.2"};
  EXPECT_EQ(cfg.SelectedEndpointHost(), "203.0.113.1");
  cfg.Source = "private_profile";
  // The source alone does not make a profile private; the schema has to name the private contract
  // too.
  EXPECT_FALSE(cfg.IsPrivateProfile());
  cfg.Schema = "quellmark.private-profile.v1";
  EXPECT_TRUE(cfg.IsPrivateProfile());
}

AWGConfig fixtureAWG() {
  auto env = parseRuntimeBundle(fixture("bundles/amneziawg.json"));
  // A function that returns a value cannot use ASSERT, so a failed parse is reported here and an
  // empty block is returned. The optional is tested again before it is dereferenced.
  EXPECT_TRUE(env.has_value()) << errorText(env);
  return env && env->AWG ? *env->AWG : AWGConfig{};
}

// A configuration with every record and optional block filled.
RuntimeConfig fullConfig() {
  RuntimeConfig c;
  c.SignedTransport = R"({"contract":"quellmark.xray-transport.go.v1","outbounds":[{"port":443}]})";
  c.ExecutionLane = "xray-awg";
  c.WindowsNativeTUN = true;
  c.Schema = "quellmark.runtime.v1";
  c.SessionID = "rt-1";
  c.Protocol = "amneziawg";
  // The angle brackets in the name must come through the JSON form unchanged, even if a writer
  // escapes them.
  c.Server = {"s-1", "Server <1>", "vpn.example", {"203.0.113.1"}, 443};
  DNSFiltering filtering{"ads", 1, "baseline", {{"ads", {"https://a.example/dns"}, {"9.9.9.9"}}}};
  DNSSurvivabilityConfig survivability{
      "quellmark.dns-survivability.v1",
      "remote_first",
      true,
      false,
      true,
      true,
      true,
      true,
      2,
      {{"a.example", "b.example"}, {"c.example"}, {"tls://d.example"}}};
  c.DNS = {filtering, "tunnel",    {"10.0.0.1"},        "p",          true,
           false,     {"1.1.1.1"}, {"tls://d.example"}, survivability};
  c.Routing.Mode = "smart_tunnel";
  c.Routing.AllowLAN = true;
  c.Routing.DNSMode = "remote";
  c.Routing.AllowedIPs = {"0.0.0.0/0"};
  c.Routing.AppRules = {"exclude_only", {"C:\\a.exe"}, "full", "bundle", {"e1"}};
  // The rules sit behind a shared pointer, so a round trip has to compare what is pointed at, not
  // the address.
  c.Routing.LocalSiteRules = std::make_shared<LocalSiteRules>(
      LocalSiteRules{"quellmark.local-site-rules.v1",
                     "exceptions",
                     {{"direct", {"a.example"}, {}, {"10.0.0.0/8"}}}});
  c.Routing.DomesticBypassDefault = false;
  c.Routing.DomesticDomainSuffixes = {"ru"};
  c.Routing.DomesticExceptionHosts = {"mail.example.ru"};
  c.Routing.DomesticIPCIDRs = {"5.8.0.0/16"};
  c.Routing.XrayRoutingRules = {{"field", {"domain:ru"}, {}, "direct"}};
  c.Routing.GeoAssets = RoutingGeoAssetsConfig{"ru-smart",
                                               7,
                                               std::string(64, 'a'),
                                               "https://d/7",
                                               "https://d/6",
                                               6,
                                               std::string(64, 'b'),
                                               "t1",
                                               "t2",
                                               3600,
                                               "t3",
                                               "t4",
                                               "stable"};
  c.Routing.GeoRuleSets = GeoRuleSets{
      {{"geoip.dat", "https://d/geoip.dat", std::string(64, 'c'), 100}}, {"p"}, {"d"}, {"g"}};
  // The optional leak defence flags mix true, false and absent. A reader that turned an absent
  // flag into false would fail the round trip.
  c.Policy = {
      true,
      1280,
      15000,
      {true, false, std::nullopt, true, "hidden", "none", true, std::nullopt, false, true, true}};
  c.Refresh = {"safe_boundary", "t5", 3600, 60, "t6"};
  c.AWG = fixtureAWG();
  return c;
}

TEST(RuntimeConfig, JSONFormRoundTrips) {
  RuntimeConfig managed = fullConfig();
  RuntimeConfig copy;
  ASSERT_EQ(errorText(copy.UnmarshalJSON(managed.MarshalJSON())), "");
  EXPECT_EQ(copy, managed);
  // The records compare equal although the pointers differ: equality looks through the pointer,
  // and reading builds a rules object of its own instead of sharing the old one.
  EXPECT_NE(copy.Routing.LocalSiteRules, managed.Routing.LocalSiteRules);

  RuntimeConfig xray;
  xray.Protocol = "xray.reality";
  xray.Xray = XrayConfig{"u",
                         "xtls-rprx-vision",
                         "reality",
                         "www.example.com",
                         "k",
                         "ab",
                         "chrome",
                         {"h2"},
                         "/",
                         {"grpc", "", "", "svc", true},
                         XrayFragmentConfig{"tlshello", "1-3", "5"}};
  xray.WireGuard = WireGuardConfig{"a", "b", "c", {"10.0.0.2/32"}, {"0.0.0.0/0"}, {}, 25, 1420};
  // Reading starts from a fresh record, so no value left by the previous read can hide a member
  // that the text failed to carry.
  copy = RuntimeConfig{};
  ASSERT_EQ(errorText(copy.UnmarshalJSON(xray.MarshalJSON())), "");
  EXPECT_EQ(copy, xray);

  // A private profile may carry an AmneziaWG block without DNS servers.
  RuntimeConfig priv;
  priv.Source = "private_profile";
  priv.Schema = "quellmark.private-profile.v1";
  priv.AWG = fixtureAWG();
  priv.AWG->DNS.clear();
  copy = RuntimeConfig{};
  ASSERT_EQ(errorText(copy.UnmarshalJSON(priv.MarshalJSON())), "");
  EXPECT_EQ(copy, priv);
  // The same empty DNS list is refused once the source is gone, because the record is then judged
  // as a managed configuration.
  priv.Source.clear();
  EXPECT_EQ(errorText(copy.UnmarshalJSON(priv.MarshalJSON())), "runtime_config_invalid");
}

// The source named in the text decides which error is reported, and text whose source cannot be
// read gets the managed error. A refused read must also leave the target record as it was.
TEST(RuntimeConfig, JSONFormRefusals) {
  const std::string managed = fullConfig().MarshalJSON();
  RuntimeConfig p;
  p.Source = "private_profile";
  p.SessionID = "kept";
  const std::string priv = p.MarshalJSON();
  // Replaces the closing brace with one more member, so the text must be an object that already
  // has members: {"a":1} becomes {"a":1,"Extra":1}.
  auto withMember = [](std::string text, const std::string& member) {
    text.pop_back();
    return text + "," + member + "}";
  };
  auto nested = [](const std::string& text, const char* pointer, Json value) {
    Json j = Json::parse(text);
    // Indexing by pointer creates a member that is not there yet, so the same helper both replaces
    // values and adds unknown ones.
    j[Json::json_pointer(pointer)] = value;
    return j.dump();
  };
  struct Case {
    std::string name, text, want;
  };
  // Blanks after the value are accepted but a second value is not, and a number written as text is
  // not converted. The AmneziaWG block must be well formed even in a private profile; only null
  // counts as no block.
  const std::vector<Case> cases = {
      {"unknown member", withMember(managed, R"("Extra":1)"), "runtime_config_invalid"},
      {"unknown member, private", withMember(priv, R"("Extra":1)"), "private_profile_invalid"},
      {"second value", managed + " {}", "runtime_config_invalid"},
      {"second value, private", priv + " {}", "private_profile_invalid"},
      {"trailing blanks", priv + " \n", ""},
      {"not JSON", "{", "runtime_config_invalid"},
      {"source not text", R"({"Source":1})", "runtime_config_invalid"},
      {"snake_case member where the form names fields", withMember(priv, R"("session_id":"x")"),
       "private_profile_invalid"},
      {"unknown member in a snake_case record", nested(managed, "/DNS/Filtering/extra", 1),
       "runtime_config_invalid"},
      {"wrong type deep inside", nested(managed, "/Routing/GeoAssets/Version", "7"),
       "runtime_config_invalid"},
      {"managed AmneziaWG block without DNS", nested(managed, "/AWG/dns", Json::array()),
       "runtime_config_invalid"},
      {"private AmneziaWG block with an unknown key", nested(priv, "/AWG", {{"x", 1}}),
       "private_profile_invalid"},
      {"private AmneziaWG block null", nested(priv, "/AWG", nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig cfg;
    // This mark shows whether a refused read has written anything into the target.
    cfg.SessionID = "before";
    auto st = cfg.UnmarshalJSON(c.text);
    EXPECT_EQ(errorText(st), c.want);
    if (!st) {
      EXPECT_EQ(cfg.SessionID, "before");
    } else {
      // Neither accepted row carries an AmneziaWG block: one has none and the other has null.
      EXPECT_FALSE(cfg.AWG.has_value());
    }
  }
}

TEST(RuntimeConfig, Patterns) {
  struct Case {
    // RE2 objects cannot be copied, so a row refers to the pattern, which must outlive the table.
    const re2::RE2& pattern;
    std::string text;
    bool match;
  };
  // The patterns have to cover the whole text, hence the refusal of a valid identifier followed by
  // a newline. The short ID may be empty or have sixteen hex digits, but three are refused; a
  // session ID of 129 characters is too long.
  const std::vector<Case> cases = {
      {uuidPattern(), "dfb553f4-DFA7-4d1e-bdb4-a09de8d27a81", true},
      {uuidPattern(), "dfb553f4dfa74d1ebdb4a09de8d27a81", false},
      {uuidPattern(), "dfb553f4-dfa7-4d1e-bdb4-a09de8d27a81\n", false},
      {runtimeSessionIDPattern(), "rt_1.a-b", true},
      {runtimeSessionIDPattern(), std::string(129, 'a'), false},
      {runtimeSessionIDPattern(), "a b", false},
      {endpointHostLabelPattern(), "a-1", true},
      {endpointHostLabelPattern(), "-a", false},
      {endpointHostLabelPattern(), "a-", false},
      {realityShortIDPattern(), "", true},
      {realityShortIDPattern(), "0123456789abcdef", true},
      {realityShortIDPattern(), "abc", false},
      {xhttpPathPattern(), "/a/b~c%20", true},
      {xhttpPathPattern(), "a/b", false},
      {xhttpPathPattern(), "/a b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fullMatch(c.pattern, c.text), c.match) << c.text;
}

}  // namespace
}  // namespace desktopruntime
