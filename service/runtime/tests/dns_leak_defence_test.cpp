/*
 * Checks the DNS leak rules of a RuntimeConfig, the server list derived for Xray and the DNS rules
 * of the Windows native TUN. The largest part is one table whose rows give a base config, a change
 * and the exact error text expected. survivableConfig() extends strictDNSConfig(), so its rows
 * start from a config that already meets the strict DNS rules. Where a change breaks several rules
 * at once, the expected text also fixes which of them is reported, so reordering the checks in the
 * validator can fail rows here.
 */
#include "service/runtime/dns_leak_defence.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tests/error_text.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;

// Strictness comes from LeakGuard alone, as the policy's StrictDNS stays unset; the freshness gate
// rows depend on that difference. The two secure and two bootstrap servers are what the quorum of
// 2 in survivableConfig() needs.
RuntimeConfig strictDNSConfig() {
  RuntimeConfig cfg;
  cfg.DNS.Servers = {"10.8.0.1"};
  cfg.DNS.SecureServers = {"https://dns.example.net/dns-query",
                           "https://dns2.example.org/dns-query"};
  cfg.DNS.BootstrapServers = {"9.9.9.9", "1.1.1.1"};
  // The flag has three states: rows call reset() to leave it unstated and assign false to turn it
  // off.
  cfg.DNS.LeakGuard = true;
  cfg.DNS.AllowPlaintextFallback = false;
  return cfg;
}

RuntimeConfig survivableConfig() {
  RuntimeConfig cfg = strictDNSConfig();
  cfg.DNS.Survivability = DNSSurvivabilityConfig{
      .ContractID = " quellmark.dns-survivability.v1 ",
      .ResolverStrategy = "remote_first",
      .EncryptedTransportRequired = true,
      .PlaintextFallbackAllowed = false,
      .LeakGuardRequired = true,
      .BootstrapIsolated = true,
      .ConsistencyProbeRequired = true,
      .PollutionNegativeControlRequired = true,
      .MinResolverQuorum = 2,
      .ProbeTargets = {.PublicIP = {"ip.example.net", "ip2.example.org"},
                       .ConsistencyDomains = {"a.example.com", "b.example.com"},
                       .EncryptedResolverURLs = {" HTTPS://DNS.EXAMPLE.NET/DNS-QUERY ",
                                                 "https://dns2.example.org/dns-query"}}};
  return cfg;
}

struct LeakCase {
  const char* name;
  // A plain function pointer accepts a named builder as well as a lambda without captures, as the
  // "nothing stated" row uses. It is called once per row, so each row changes its own config.
  RuntimeConfig (*base)();
  std::function<void(RuntimeConfig&)> mutate;
  // The complete error text, empty when the config must be accepted.
  std::string want;
};

TEST(DNSLeakDefence, LeakDefenceTable) {
  using C = RuntimeConfig&;
  const std::vector<LeakCase> cases = {
      {"strict with resolvers", strictDNSConfig, [](C) {}, ""},
      {"nothing stated", [] { return RuntimeConfig{}; }, [](C) {}, ""},
      // Fallback agreement and strict DNS.
      {"conflicting fallback flags", strictDNSConfig,
       [](C c) {
         // LeakGuard is still on, so allowing the fallback also breaks the strict DNS rule. The
         // expected text shows that the disagreement between the two flags is reported first.
         c.DNS.AllowPlaintextFallback = true;
         c.Policy.LeakDefense.AllowPlaintextDNSFallback = false;
       },
       "dns.allow_plaintext_fallback conflicts with policy.leak_defense"},
      {"agreeing fallback flags", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.AllowPlaintextDNSFallback = false; }, ""},
      {"strict through the policy alone with a fallback", strictDNSConfig,
       [](C c) {
         // With LeakGuard unstated, StrictDNS is what makes DNS strict. The policy's own fallback
         // flag is untouched, so there is no conflict to report and the strict rule answers.
         c.DNS.LeakGuard.reset();
         c.Policy.LeakDefense.StrictDNS = true;
         c.DNS.AllowPlaintextFallback = true;
       },
       "plaintext DNS fallback must be disabled when strict DNS leak defense is enabled"},
      {"strict without any resolver", strictDNSConfig,
       [](C c) {
         // Both lists have to be emptied to fail: the next row clears only Servers and passes on
         // the secure resolvers.
         c.DNS.Servers.clear();
         c.DNS.SecureServers.clear();
       },
       "dns.servers or dns.secure_servers must not be empty when strict DNS leak defense is "
       "enabled"},
      {"strict with only secure resolvers", strictDNSConfig, [](C c) { c.DNS.Servers.clear(); },
       ""},
      {"fallback without strict DNS", strictDNSConfig,
       [](C c) {
         // With LeakGuard off and StrictDNS unset, nothing makes DNS strict, so the fallback is
         // accepted.
         c.DNS.LeakGuard = false;
         c.DNS.AllowPlaintextFallback = true;
       },
       ""},
      // Platform switches.
      {"freshness gate with only the DNS leak guard", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.RouteAssetFreshnessGate = true; },
       "policy.leak_defense.route_asset_freshness_gate requires strict_dns"},
      {"freshness gate with strict_dns", strictDNSConfig,
       [](C c) {
         // The gate looks for StrictDNS itself. The row above has LeakGuard on, which is strict
         // enough for the fallback rules, and is still refused.
         c.Policy.LeakDefense.RouteAssetFreshnessGate = true;
         c.Policy.LeakDefense.StrictDNS = true;
       },
       ""},
      {"permission disclosure off", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.PlatformVPNPermissionDisclosure = false; },
       "policy.leak_defense.platform_vpn_permission_disclosure must not be disabled"},
      {"freshness gate off", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.RouteAssetFreshnessGate = false; },
       "policy.leak_defense.route_asset_freshness_gate must not be disabled"},
      {"fail-closed split tunnel off", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.FailClosedOnUnprovenSplitTunnel = false; },
       "policy.leak_defense.fail_closed_on_unproven_split_tunnel must not be disabled"},
      {"STUN allowed without the WebRTC disclosure", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.BlockSTUNOutsideTunnel = false; },
       "policy.leak_defense.block_stun_outside_tunnel=false requires "
       "browser_webrtc_leak_disclosure=true"},
      {"STUN allowed with the WebRTC disclosure", strictDNSConfig,
       [](C c) {
         // Turning this switch off needs the disclosure stated as true. The next row states it as
         // false and passes, because the STUN switch is left unset there.
         c.Policy.LeakDefense.BlockSTUNOutsideTunnel = false;
         c.Policy.LeakDefense.BrowserWebRTCLeakDisclosure = true;
       },
       ""},
      {"STUN unset, disclosure false", strictDNSConfig,
       [](C c) { c.Policy.LeakDefense.BrowserWebRTCLeakDisclosure = false; }, ""},
      // Bootstrap and secure resolvers.
      {"padded bootstrap address", strictDNSConfig,
       [](C c) {
         c.DNS.BootstrapServers = {" 9.9.9.9 ", "2620:fe::fe"};
       },
       ""},
      {"bootstrap host name", strictDNSConfig,
       [](C c) { c.DNS.BootstrapServers = {" dns.example "}; },
       "invalid dns bootstrap ip \" dns.example \""},
      {"https resolver without a path", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://dns.example.net"}; },
       "invalid dns secure resolver \"https://dns.example.net\""},
      {"https resolver with the root path", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://dns.example.net/"}; },
       "invalid dns secure resolver \"https://dns.example.net/\""},
      {"https resolver on an IP literal", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://1.1.1.1/dns-query"}; },
       "invalid dns secure resolver \"https://1.1.1.1/dns-query\""},
      {"https resolver on a bracketed IPv6 literal", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://[2001:db8::1]:443/dns-query"}; },
       "invalid dns secure resolver \"https://[2001:db8::1]:443/dns-query\""},
      {"resolver with user information", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://u@dns.example.net/q"}; },
       "invalid dns secure resolver \"https://u@dns.example.net/q\""},
      {"resolver with a query", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"https://dns.example.net/q?dns=1"}; },
       "invalid dns secure resolver \"https://dns.example.net/q?dns=1\""},
      {"resolver on a single-label host", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"tls://resolver"}; },
       "invalid dns secure resolver \"tls://resolver\""},
      {"resolver of another scheme", strictDNSConfig,
       [](C c) { c.DNS.SecureServers = {"udp://dns.example.net"}; },
       "invalid dns secure resolver \"udp://dns.example.net\""},
      {"tls, quic and h3 resolvers without a path and an upper-case https scheme", strictDNSConfig,
       [](C c) {
         // The path that https resolvers need is not asked of tls, quic and h3, and a port may
         // follow the host. The last entry has blanks and an upper-case scheme and still counts as
         // an https URL with the path /q.
         c.DNS.SecureServers = {"tls://dns.example.net", "quic://dns.example.net:853",
                                "h3://dns.example.net", " HTTPS://dns.example.net/q "};
       },
       ""},
      // Survivability.
      {"survivability", survivableConfig, [](C) {}, ""},
      {"contract id", survivableConfig,
       [](C c) { c.DNS.Survivability->ContractID = "quellmark.dns-survivability.v2"; },
       "dns.survivability.contract_id must be quellmark.dns-survivability.v1"},
      {"strategy", survivableConfig, [](C c) { c.DNS.Survivability->ResolverStrategy = "any"; },
       "dns.survivability.resolver_strategy must be remote_first or local_first"},
      {"padded local_first", survivableConfig,
       [](C c) { c.DNS.Survivability->ResolverStrategy = " local_first"; }, ""},
      {"encrypted transport not required", survivableConfig,
       [](C c) { c.DNS.Survivability->EncryptedTransportRequired = false; },
       "dns.survivability.encrypted_transport_required must be true"},
      {"plaintext fallback allowed", survivableConfig,
       [](C c) { c.DNS.Survivability->PlaintextFallbackAllowed = true; },
       "dns.survivability.plaintext_fallback_allowed must be false"},
      {"leak guard not required", survivableConfig,
       [](C c) { c.DNS.Survivability->LeakGuardRequired = false; },
       "dns.survivability.leak_guard_required requires strict DNS leak guard"},
      {"strict DNS off", survivableConfig, [](C c) { c.DNS.LeakGuard.reset(); },
       "dns.survivability.leak_guard_required requires strict DNS leak guard"},
      {"bootstrap not isolated", survivableConfig,
       [](C c) { c.DNS.Survivability->BootstrapIsolated = false; },
       "dns.survivability.bootstrap_isolated must be true"},
      {"no consistency probe", survivableConfig,
       [](C c) { c.DNS.Survivability->ConsistencyProbeRequired = false; },
       "dns.survivability.consistency_probe_required must be true"},
      {"no pollution control", survivableConfig,
       [](C c) { c.DNS.Survivability->PollutionNegativeControlRequired = false; },
       "dns.survivability.pollution_negative_control_required must be true"},
      {"quorum 1", survivableConfig, [](C c) { c.DNS.Survivability->MinResolverQuorum = 1; },
       "dns.survivability.min_resolver_quorum must be >= 2"},
      {"too few secure servers", survivableConfig, [](C c) { c.DNS.SecureServers.pop_back(); },
       "dns.secure_servers count must satisfy dns.survivability.min_resolver_quorum"},
      {"quorum 3 with two bootstrap servers", survivableConfig,
       [](C c) {
         // The third secure server lifts that count to 3, so the two bootstrap servers fall short.
         // The probe list also holds just two resolver URLs, so the expected text shows that the
         // bootstrap count is reported before the probe count.
         c.DNS.Survivability->MinResolverQuorum = 3;
         c.DNS.SecureServers.push_back("https://dns3.example.com/q");
       },
       "dns.bootstrap_servers count must satisfy dns.survivability.min_resolver_quorum"},
      {"duplicates count toward the quorum", survivableConfig,
       [](C c) {
         // Entries are counted as listed, so one URL given twice meets a quorum of 2.
         c.DNS.SecureServers = {"https://dns.example.net/dns-query",
                                "https://dns.example.net/dns-query"};
         // Without this the base's probe URL on dns2.example.org would no longer be among the
         // secure servers, and the row would be refused for that.
         c.DNS.Survivability->ProbeTargets.EncryptedResolverURLs = c.DNS.SecureServers;
       },
       ""},
      {"one public IP target", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.PublicIP.pop_back(); },
       "dns.survivability.probe_targets.public_ip requires at least two targets"},
      {"one consistency domain", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.ConsistencyDomains.pop_back(); },
       "dns.survivability.probe_targets.consistency_domains requires at least two domains"},
      {"too few encrypted resolver URLs", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.EncryptedResolverURLs.pop_back(); },
       "dns.survivability.probe_targets.encrypted_resolver_urls must satisfy min_resolver_quorum"},
      {"public IP target that is an address", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.PublicIP[1] = "1.1.1.1"; },
       "invalid dns survivability public ip probe target \"1.1.1.1\""},
      {"public IP target with a port", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.PublicIP[0] = "ip.example.net:80"; },
       "invalid dns survivability public ip probe target \"ip.example.net:80\""},
      {"single-label consistency domain", survivableConfig,
       [](C c) { c.DNS.Survivability->ProbeTargets.ConsistencyDomains[0] = "example"; },
       "invalid dns survivability consistency domain \"example\""},
      {"unsafe encrypted resolver URL", survivableConfig,
       [](C c) {
         // The URL has only the root path and is also absent from SecureServers. The expected text
         // shows that its form is judged before its membership.
         c.DNS.Survivability->ProbeTargets.EncryptedResolverURLs[1] = "https://x.example/";
       },
       "invalid dns survivability encrypted resolver \"https://x.example/\""},
      {"encrypted resolver not among the secure servers", survivableConfig,
       [](C c) {
         // Well formed this time, so membership in SecureServers is the one rule left to fail.
         c.DNS.Survivability->ProbeTargets.EncryptedResolverURLs[1] = "https://x.example.com/q";
       },
       "dns survivability encrypted resolver \"https://x.example.com/q\" is not present in "
       "dns.secure_servers"},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg = c.base();
    c.mutate(cfg);
    // Taken after the change, so the comparison below shows that validation leaves the config as
    // it was given. Trimming a padded entry in place, for example, would fail the padded rows.
    const RuntimeConfig before = cfg;
    EXPECT_EQ(errorText(validateDNSLeakDefense(cfg)), c.want) << c.name;
    EXPECT_EQ(cfg, before) << c.name;
  }
}

TEST(DNSLeakDefence, SurvivabilityTakesTheDerivedFlags) {
  const RuntimeConfig cfg = survivableConfig();
  // The arguments are strict DNS first and plaintext fallback second, and they decide the outcome,
  // not the flags in the config. The same cfg, with LeakGuard on and the fallback off, is refused
  // below as soon as an argument says otherwise.
  EXPECT_TRUE(validateDNSSurvivability(cfg, true, false));
  EXPECT_EQ(errorText(validateDNSSurvivability(cfg, true, true)),
            "dns.survivability.plaintext_fallback_allowed must be false");
  EXPECT_EQ(errorText(validateDNSSurvivability(cfg, false, false)),
            "dns.survivability.leak_guard_required requires strict DNS leak guard");
}

TEST(DNSLeakDefence, XrayServerEntries) {
  DNSConfig dns;
  // Secure servers come first in the result. Repeats are found without regard to case and the
  // first spelling is kept, so the entry with the capital A stays and the second one is dropped.
  dns.SecureServers = {" https://A.example/q", "https://a.example/q"};
  dns.Servers = {"10.0.0.1", " 10.0.0.1", "", "local", "LOCAL"};
  EXPECT_EQ(XrayServerEntries(dns),
            (std::vector<std::string>{"https://A.example/q", "10.0.0.1", "local"}));
  EXPECT_TRUE(XrayServerEntries(DNSConfig{}).empty());
}

TEST(DNSLeakDefence, NativeTUNHelpers) {
  // Comparing vectors fixes the order as well as the contents. Link-local and loopback ranges are
  // listed beside the three private ones.
  EXPECT_EQ(NativeTUNLANIPv4Prefixes(),
            (std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                      "169.254.0.0/16", "127.0.0.0/8"}));
  const std::string unicast = "Windows native TUN requires unicast IPv4 tunnel DNS";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"10.0.0.1", "169.254.1.1", "192.168.1.1", "::ffff:10.0.0.2"}, ""},
      {{}, "Windows native TUN requires tunnel DNS"},
      {{" 10.0.0.1"}, unicast},
      {{"2001:db8::1"}, unicast},
      {{"0.0.0.0"}, unicast},
      {{"127.0.0.1"}, unicast},
      {{"224.0.0.251"}, unicast},
      {{"::ffff:127.0.0.1"}, unicast},
      {{"10.0.0.1", "local"}, unicast},
  };
  for (const auto& [servers, want] : cases) {
    // The rows have no names, so the last server labels a failure. The empty test is needed
    // because back() on an empty vector is undefined.
    EXPECT_EQ(errorText(ValidateNativeTUNDNS(servers)), want)
        << (servers.empty() ? "" : servers.back());
  }
}

}  // namespace
}  // namespace desktopruntime
