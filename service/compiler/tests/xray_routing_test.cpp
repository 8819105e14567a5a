/*
 * Checks the routing section built for Xray: which rules come out, in what order and with which
 * domain strategy. The tests take a configuration from the fixtures, change its routing or DNS
 * fields and compare rules by index, because Xray uses the first rule that matches and the order
 * is part of the result. Small builders produce the expected JSON, and a round trip through sorted
 * JSON makes member order irrelevant. The domestic matchers and the DNS filtering rules are also
 * checked on their own.
 */
#include "service/compiler/xray_routing.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler_fixtures.hpp"
#include "service/runtime/local_site_rules.hpp"

namespace qm::compiler {
namespace {

using namespace qm::compiler::test;
using desktopruntime::LocalSiteRule;
using desktopruntime::LocalSiteRules;

// Rules compare by content; member order is the writer's business.
nlohmann::json plain(const Json& j) {
  // The default nlohmann::json keeps object keys sorted, so parsing the dumped text drops the
  // writer's member order. Arrays keep theirs, so a swapped pair of rules still fails.
  return nlohmann::json::parse(j.dump());
}
#define EXPECT_SAME_JSON(a, b) EXPECT_EQ(plain(a), plain(b))

LocalSiteRule site(std::string action, std::vector<std::string> domain,
                   std::vector<std::string> suffix = {}, std::vector<std::string> cidr = {}) {
  return {.Action = std::move(action),
          .Domain = std::move(domain),
          .DomainSuffix = std::move(suffix),
          .IPCIDR = std::move(cidr)};
}

// The matchers come from the same configuration, as in the compiler. A test that has to edit them
// first, such as the geo case, calls buildRoutingConfig itself.
Json routing(const RuntimeConfig& cfg, const XrayCompileOptions& options = {}) {
  return buildRoutingConfig(cfg, buildDomesticBypassMatchers(cfg.Routing), options);
}

// The body is taken by value, so a shared one such as toProxy can be reused unchanged.
Json rule(Json body) {
  body["type"] = "field";
  return body;
}

// The tag dns-in belongs to the document's own DNS block, so this rule decides where the
// resolver's queries leave.
const Json kDNSIn = rule({{"inboundTag", {"dns-in"}}, {"outboundTag", "proxy"}});
const Json kCatchAllProxy = rule({{"network", "tcp,udp"}, {"outboundTag", "proxy"}});
// Port 53 traffic from the named inbounds has to reach the DNS outbound before the catch-all can
// send it to the proxy.
Json dnsOut(std::vector<std::string> tags) {
  return rule(
      {{"inboundTag", tags}, {"network", "tcp,udp"}, {"port", "53"}, {"outboundTag", "dns-out"}});
}

// The rules sit behind a pointer to const, so a second call swaps in a new set instead of editing
// the old one.
void setSiteRules(RuntimeConfig& cfg, std::string mode, std::vector<LocalSiteRule> rules) {
  cfg.Routing.LocalSiteRules = std::make_shared<const LocalSiteRules>(LocalSiteRules{
      .Contract = "quellmark.local-site-rules.v1", .Mode = std::move(mode), .Rules = rules});
}

TEST(XrayRouting, LegacyFullTunnelHasOnlyTheDNSRulesAndTheCatchAll) {
  XrayCompileOptions options;
  options.SOCKSInbound = true;
  EXPECT_SAME_JSON(routing(legacyXray(), options),
                   Json({{"domainStrategy", "IPIfNonMatch"},
                         {"rules", {kDNSIn, dnsOut({"socks-in"}), kCatchAllProxy}}}));
}

TEST(XrayRouting, InboundTagListFollowsTheInlets) {
  struct Case {
    bool socks;
    bool native;
    std::vector<std::string> tags;
  };
  // Beside SOCKS the tun tag appears just when native options are given. Without SOCKS it is there
  // either way, which agrees with the inbounds that buildInbounds creates.
  for (const auto& c : std::vector<Case>{{false, false, {"tun"}},
                                         {false, true, {"tun"}},
                                         {true, false, {"socks-in"}},
                                         {true, true, {"socks-in", "tun"}}}) {
    XrayCompileOptions options;
    options.SOCKSInbound = c.socks;
    if (c.native) options.NativeTUN = serviceNativeTUN();
    // Index 1 is the port 53 rule, straight after the dns-in rule.
    EXPECT_SAME_JSON(routing(legacyXray(), options)["rules"][1], dnsOut(c.tags));
  }
}

TEST(XrayRouting, PrivateProfileHasItsTwoRulesWhateverElseIsSet) {
  RuntimeConfig cfg = privateWireGuard();
  // Smart tunnel, LAN access and site rules are set on purpose and must leave no trace in the two
  // expected rules.
  cfg.Routing.Mode = "smart_tunnel";
  cfg.Routing.AllowLAN = true;
  setSiteRules(cfg, "only_selected", {site("vpn", {"a.example"})});
  XrayCompileOptions options;
  options.SOCKSInbound = true;
  options.NativeTUN = serviceNativeTUN();
  EXPECT_SAME_JSON(
      routing(cfg, options),
      Json({{"domainStrategy", "AsIs"},
            {"rules",
             {rule({{"inboundTag", {"dns-in"}}, {"outboundTag", "bootstrap-protected"}}),
              rule({{"inboundTag", {"socks-in", "tun"}},
                    {"network", "tcp,udp"},
                    {"outboundTag", "proxy"}})}}}));
}

TEST(XrayRouting, NativeTUNBlocksIPv6AndRoutesTheLANByTheSetting) {
  for (bool allowLAN : {false, true}) {
    RuntimeConfig cfg = nativeXray();
    cfg.Routing.AllowLAN = allowLAN;
    const Json rules = routing(cfg)["rules"];
    // The five are dns-in, port 53, the IPv6 block, the LAN rule and the catch-all.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_SAME_JSON(rules[2], rule({{"ip", {"::/0"}}, {"outboundTag", "block"}}));
    // The ranges are the same for both settings. AllowLAN changes just the outbound, so with false
    // they are blocked rather than sent to the proxy.
    EXPECT_SAME_JSON(
        rules[3],
        rule({{"ip",
               {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "127.0.0.0/8"}},
              {"outboundTag", allowLAN ? "direct" : "block"}}));
  }
}

TEST(XrayRouting, ApplicationRulesOnTheNativeLane) {
  struct Case {
    const char* name;
    std::string mode;
    bool native;
    std::vector<Json> want;  // the rules after the LAN rule
  };
  const std::string exe = "C:\\Apps\\Chat\\chat.exe";
  // The expected process path has forward slashes where the configured one has backslashes.
  const Json process = {{"inboundTag", {"tun"}}, {"process", {"C:/Apps/Chat/chat.exe"}}};
  Json toProxy = process, toDirect = process;
  toProxy["outboundTag"] = "proxy";
  toDirect["outboundTag"] = "direct";
  // include_only takes two rules: the listed program goes to the proxy, then the rest of the TUN
  // traffic goes direct. exclude_only takes one, as the catch-all already proxies the rest.
  // Without a mode, or off the native lane, the program list has no effect.
  const std::vector<Case> cases = {
      {"include only",
       "include_only",
       true,
       {rule(toProxy),
        rule({{"inboundTag", {"tun"}}, {"network", "tcp,udp"}, {"outboundTag", "direct"}}),
        kCatchAllProxy}},
      {"exclude only", "exclude_only", true, {rule(toDirect), kCatchAllProxy}},
      {"no plan", "", true, {kCatchAllProxy}},
      {"legacy lane", "include_only", false, {kCatchAllProxy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig cfg = c.native ? nativeXray() : legacyXray();
    cfg.Routing.AppRules.Mode = c.mode;
    cfg.Routing.AppRules.PackageIDs = {exe};
    const Json rules = routing(cfg)["rules"];
    // The native lane starts with four fixed rules, dns-in, port 53, IPv6 and LAN, and the legacy
    // lane with the first two. For include_only on the native lane that makes 4 + 3 = 7 rules.
    const std::size_t first = c.native ? 4 : 2;
    ASSERT_EQ(rules.size(), first + c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_SAME_JSON(rules[first + i], c.want[i]);
  }
}

TEST(XrayRouting, LocalSiteRules) {
  RuntimeConfig cfg = legacyXray();
  setSiteRules(cfg, "exceptions",
               {site("direct", {"a.example", "b.example"}, {"c.example"}),
                site("vpn", {}, {}, {"192.0.2.0/24"})});
  Json r = routing(cfg);
  // An IP prefix among the site rules asks for resolution on demand.
  EXPECT_SAME_JSON(r["domainStrategy"], "IPOnDemand");
  const Json& rules = r["rules"];
  // Two DNS rules, three from the site rules and the catch-all make six. The first site rule has
  // two kinds of selector and so yields two rules, exact names as full: and suffixes as domain:.
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_SAME_JSON(rules[2], rule({{"outboundTag", "direct"},
                                   {"domain", {"full:a.example", "full:b.example"}}}));
  EXPECT_SAME_JSON(rules[3], rule({{"outboundTag", "direct"}, {"domain", {"domain:c.example"}}}));
  EXPECT_SAME_JSON(rules[4], rule({{"outboundTag", "proxy"}, {"ip", {"192.0.2.0/24"}}}));
  EXPECT_SAME_JSON(rules[5], kCatchAllProxy);

  setSiteRules(cfg, "only_selected", {site("vpn", {"a.example"})});
  // Assigning r replaces the array that the reference above points into, so the checks below read
  // r again.
  r = routing(cfg);
  EXPECT_SAME_JSON(r["domainStrategy"], "IPIfNonMatch");
  // In only_selected mode the closing rule turns to direct, so sites that are not listed go past
  // the proxy.
  EXPECT_SAME_JSON(r["rules"].back(), rule({{"network", "tcp,udp"}, {"outboundTag", "direct"}}));
}

// The lists carry stray spaces, capitals, leading dots, blanks and a repeat, so the tests can see
// how they are cleaned.
RuntimeConfig smartXray() {
  RuntimeConfig cfg = legacyXray();
  cfg.Routing.Mode = "smart_tunnel";
  cfg.Routing.DomesticBypassDefault = true;
  cfg.Routing.DomesticDomainSuffixes = {" .Example.RU ", ".x.ru"};
  cfg.Routing.DomesticExceptionHosts = {"example.ru", "  "};
  cfg.Routing.DomesticIPCIDRs = {"5.8.0.0/16", " 5.8.0.0/16", ""};
  return cfg;
}

TEST(XrayRouting, DomesticMatchersAreNormalisedAndDeduplicated) {
  // Suffixes come first, then exception hosts. The entry .x.ru loses its dot and becomes
  // domain:x.ru, and the blank host drops out.
  const domesticBypassMatchers m = buildDomesticBypassMatchers(smartXray().Routing);
  // " .Example.RU " keeps its dot: the dot is dropped before trimming.
  EXPECT_EQ(m.Domains,
            (std::vector<std::string>{"domain:.example.ru", "domain:x.ru", "domain:example.ru"}));
  // The second prefix equals the first once trimmed and the third is blank, so one of the three is
  // left.
  EXPECT_EQ(m.IPs, std::vector<std::string>{"5.8.0.0/16"});
  EXPECT_TRUE(m.Rules.empty());

  RuntimeConfig one = smartXray();
  // Duplicates are found after normalising and across both lists: .X.RU and x.ru both become
  // domain:x.ru.
  one.Routing.DomesticDomainSuffixes = {".X.RU"};
  one.Routing.DomesticExceptionHosts = {"x.ru"};
  EXPECT_EQ(buildDomesticBypassMatchers(one.Routing).Domains,
            std::vector<std::string>{"domain:x.ru"});
}

TEST(XrayRouting, DomesticBypassNeedsTheDefaultAndANonBlankSelector) {
  RuntimeConfig cfg = smartXray();
  EXPECT_TRUE(hasDomesticBypass(cfg.Routing));
  // An unset flag counts as false, and the matchers then stay empty although the lists are filled.
  for (std::optional<bool> flag : {std::optional<bool>{}, std::optional<bool>{false}}) {
    cfg.Routing.DomesticBypassDefault = flag;
    EXPECT_FALSE(hasDomesticBypass(cfg.Routing));
    EXPECT_EQ(buildDomesticBypassMatchers(cfg.Routing), domesticBypassMatchers{});
    // Three rules are the two DNS rules and the catch-all, so no domestic rule got in.
    EXPECT_SAME_JSON(routing(cfg)["rules"].size(), 3u);
  }
  cfg.Routing.DomesticBypassDefault = true;
  // A lone dot is blank once the dot is dropped; the other entries here are white space or empty.
  cfg.Routing.DomesticDomainSuffixes = {".", " "};
  cfg.Routing.DomesticExceptionHosts = {"\t"};
  cfg.Routing.DomesticIPCIDRs = {""};
  EXPECT_FALSE(hasDomesticBypass(cfg.Routing));
  // One asset rule counts as a selector even with both of its lists empty.
  cfg.Routing.XrayRoutingRules = {
      {.Type = "field", .Domain = {}, .IP = {}, .OutboundTag = "direct"}};
  EXPECT_TRUE(hasDomesticBypass(cfg.Routing));
}

TEST(XrayRouting, SmartTunnelRulesAndDomainStrategy) {
  // Domain lists alone need no resolution.
  RuntimeConfig domains = smartXray();
  domains.Routing.DomesticIPCIDRs.clear();
  Json r = routing(domains);
  EXPECT_SAME_JSON(r["domainStrategy"], "AsIs");
  EXPECT_SAME_JSON(r["rules"][2],
                   rule({{"outboundTag", "direct"},
                         {"domain", {"domain:.example.ru", "domain:x.ru", "domain:example.ru"}}}));

  r = routing(smartXray());
  // The prefix list adds a rule of its own after the domain rule, and matching it needs an
  // address, hence the change of strategy.
  EXPECT_SAME_JSON(r["domainStrategy"], "IPOnDemand");
  EXPECT_SAME_JSON(r["rules"][3], rule({{"outboundTag", "direct"}, {"ip", {"5.8.0.0/16"}}}));

  // Asset rules replace the lists and carry their own type.
  RuntimeConfig asset = smartXray();
  asset.Routing.XrayRoutingRules = {
      {.Type = "field", .Domain = {"domain:ru"}, .IP = {}, .OutboundTag = "direct"},
      {.Type = "field", .Domain = {}, .IP = {"5.8.0.0/16"}, .OutboundTag = "direct"}};
  r = routing(asset);
  EXPECT_SAME_JSON(r["domainStrategy"], "IPOnDemand");
  // The cleaned lists would give five rules as well, so the count alone does not show the
  // replacement; the domain rule at index 2 does.
  ASSERT_EQ(r["rules"].size(), 5u);
  EXPECT_SAME_JSON(r["rules"][2], rule({{"outboundTag", "direct"}, {"domain", {"domain:ru"}}}));
  EXPECT_SAME_JSON(r["rules"][3], rule({{"outboundTag", "direct"}, {"ip", {"5.8.0.0/16"}}}));

  // Geo rule sets frame the domestic rules.
  domesticBypassMatchers m = buildDomesticBypassMatchers(domains.Routing);
  m.GeoRuleSets = desktopruntime::GeoRuleSets{
      .Files = {}, .ProxyGeosite = {"blocked"}, .DirectGeosite = {"ru"}, .DirectGeoip = {"ru"}};
  r = buildRoutingConfig(domains, m, {});
  EXPECT_SAME_JSON(r["domainStrategy"], "IPOnDemand");
  // From index 2 the order is proxy geosite, domestic domains, direct geosite, direct geoip, then
  // the catch-all at 6. A blocked name therefore goes to the proxy even if a domestic suffix
  // matches it too.
  ASSERT_EQ(r["rules"].size(), 7u);
  EXPECT_SAME_JSON(r["rules"][2],
                   rule({{"outboundTag", "proxy"}, {"domain", {"geosite:blocked"}}}));
  EXPECT_SAME_JSON(r["rules"][4], rule({{"outboundTag", "direct"}, {"domain", {"geosite:ru"}}}));
  EXPECT_SAME_JSON(r["rules"][5], rule({{"outboundTag", "direct"}, {"ip", {"geoip:ru"}}}));

  // The domestic rules belong to the smart tunnel only.
  RuntimeConfig full = smartXray();
  full.Routing.Mode = "full_tunnel";
  EXPECT_SAME_JSON(routing(full)["rules"].size(), 3u);
}

TEST(XrayRouting, DNSFilteringRulesListPortsInFirstSeenOrder) {
  RuntimeConfig cfg = legacyXray();
  // Hosts and ports are gathered over both groups. A URL without a port counts as 443, so the
  // ports seen are 443, 853, 443 and 53, and the text that is not a URL adds nothing.
  cfg.DNS.Filtering = desktopruntime::DNSFiltering{
      .Profile = "ads",
      .Version = 1,
      .Fallback = "baseline",
      .ResolverGroups = {
          {.Profile = "ads",
           .SecureServers = {"https://a.example/q", "https://b.example:853/q"},
           .BootstrapServers = {"192.0.2.1"}},
          {.Profile = "baseline",
           .SecureServers = {"https://c.example:443/q", "https://[2001:db8::1]:53/q", "not a url"},
           .BootstrapServers = {"192.0.2.1"}}}};
  const std::vector<Json> rules = buildDNSFilteringRules(cfg, 5353);
  // Hosts follow the server order across the groups, and the IPv6 literal loses its brackets.
  const Json hosts = {"full:a.example", "full:b.example", "full:c.example", "full:2001:db8::1"};
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_SAME_JSON(rules[0], rule({{"inboundTag", {"socks-in"}},
                                   {"network", "tcp"},
                                   {"port", "443,853"},
                                   {"domain", hosts},
                                   {"outboundTag", "proxy"}}));
  // Port 53 is kept out of the port list and matched for TLS alone, so plain DNS over TCP to that
  // port does not fall under this rule.
  EXPECT_SAME_JSON(rules[1], rule({{"inboundTag", {"socks-in"}},
                                   {"network", "tcp"},
                                   {"port", "53"},
                                   {"protocol", {"tls"}},
                                   {"domain", hosts},
                                   {"outboundTag", "proxy"}}));
  // Bootstrap addresses are listed group by group without removing repeats.
  EXPECT_SAME_JSON(rules[2], rule({{"inboundTag", {"socks-in"}},
                                   {"network", "tcp"},
                                   {"port", "443,853"},
                                   {"ip", {"192.0.2.1", "192.0.2.1"}},
                                   {"outboundTag", "proxy"}}));
  EXPECT_SAME_JSON(rules[3], rule({{"inboundTag", {"dns-in"}},
                                   {"ip", {"127.0.0.1"}},
                                   {"port", "5353"},
                                   {"outboundTag", "filtering-loopback"}}));

  // Without a filtering block the configuration's own resolvers form one
  // group; a lone resolver on port 53 lists no port.
  RuntimeConfig own = legacyXray();
  own.DNS.SecureServers = {"https://d.example:53/q"};
  own.DNS.BootstrapServers = {"192.0.2.9"};
  const std::vector<Json> only53 = buildDNSFilteringRules(own, 5353);
  // With no port other than 53, both rules built on the port list drop out, the bootstrap one
  // included. The TLS rule and the loopback rule are left.
  ASSERT_EQ(only53.size(), 2u);
  EXPECT_SAME_JSON(only53[0]["port"], "53");
  EXPECT_SAME_JSON(only53[0]["domain"], Json({"full:d.example"}));
  EXPECT_SAME_JSON(only53[1]["outboundTag"], "filtering-loopback");
}

}  // namespace
}  // namespace qm::compiler
