/*
 * Checks the compilation of a runtime bundle into a kill switch profile, and the input check that
 * such a profile has to pass. Small bundles are built per protocol, adjusted field by field and
 * compiled; the tests then compare the rule names in order, single rules in full, or the exact
 * error text. Compilation and the input check are separate steps, and one test shows a profile
 * that compiles but is then refused for a bad address.
 */
#include "service/netguard/kill_switch_profile.hpp"

#include <gtest/gtest.h>

#include "service/compiler/awg_compiler.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace qm::netguard {
namespace {

using desktopruntime::AppSplitTunnelConfig;
using desktopruntime::runtimeBundleEnvelope;
using Names = std::vector<std::string>;

constexpr const char* kXray = "/opt/Quellmark/xray.exe";
constexpr const char* kCore = "/opt/Quellmark/udo-core.exe";

// Fills in what compilation insists on, namely a bootstrap address and a port, so a test only
// changes the field it is about. An empty engine leaves Execution unset instead of storing an
// empty name.
runtimeBundleEnvelope bundle(std::string protocol, std::string mode = "full_tunnel",
                             std::string engine = "") {
  runtimeBundleEnvelope env;
  env.Protocol = std::move(protocol);
  env.Routing.mode = std::move(mode);
  if (!engine.empty()) {
    env.Execution = desktopruntime::runtimeExecution{"quellmark.runtime-execution.v1", engine, ""};
  }
  env.Server.ServerID = "de-fra-1";
  env.Server.BootstrapIPs = {"203.0.113.9"};
  env.Server.Port = 443;
  return env;
}

// Keeps the profile's order, so comparing the result checks the order of the rules as well as
// their presence.
Names names(const KillSwitchProfile& p) {
  Names out;
  for (const auto& r : p.Rules) out.push_back(r.Name);
  return out;
}

// The pointer refers into p.Rules, so it must not be used after the profile is reassigned or
// destroyed. A missing rule gives nullptr, which the callers either assert against or expect.
const WFPFilterRule* find(const KillSwitchProfile& p, std::string_view name) {
  for (const auto& r : p.Rules) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

TEST(CompileKillSwitchProfile, RulesPerProtocol) {
  struct Case {
    std::string name;
    runtimeBundleEnvelope env;
    std::string alias;
    std::string engine;
    Names rules;
  };
  // Smart AWG needs the path of its own core besides the engine name; without it compilation
  // fails, as a later test shows.
  auto smart = bundle("amneziawg", "smart_tunnel", "xray-awg");
  smart.localCoreArtifactPath = kCore;
  auto nativeReality = bundle("xray.reality", "full_tunnel", "windows-xray-native");
  nativeReality.localNativeTUN = true;
  // Allowing the LAN adds the LAN permit and drops the rule that blocks the engine from the LAN,
  // along with the two native endpoint permits. The IPv6 block stays.
  auto lanReality = nativeReality;
  lanReality.Routing.allow_lan = true;
  auto awgNoDNS = bundle("amneziawg");
  // Plain AmneziaWG does not use quellmark0: its adapter name comes from the server ID, so the
  // expected alias is taken from the same function and has to be given the same ID as bundle()
  // sets.
  const std::string awgName = compiler::OfficialAWGTunnelName("de-fra-1");
  const Case cases[] = {
      {"plain AmneziaWG",
       bundle("amneziawg"),
       awgName,
       "",
       {"quellmark-killswitch-allow-endpoint-tcp", "quellmark-killswitch-allow-endpoint-udp",
        "quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-inbound-tunnel"}},
      {"Smart AWG",
       smart,
       "quellmark0",
       kCore,
       {"quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-xray-tunnel-source",
        "quellmark-killswitch-allow-tunnel-dns-udp", "quellmark-killswitch-allow-tunnel-dns-tcp",
        "quellmark-killswitch-allow-inbound-tunnel", "quellmark-killswitch-allow-awg-core-endpoint",
        "quellmark-killswitch-allow-engine"}},
      {"Xray Reality",
       bundle("xray.reality"),
       "quellmark0",
       kXray,
       {"quellmark-killswitch-allow-endpoint-tcp", "quellmark-killswitch-allow-endpoint-udp",
        "quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-xray-tunnel-source",
        "quellmark-killswitch-allow-tunnel-dns-udp", "quellmark-killswitch-allow-tunnel-dns-tcp",
        "quellmark-killswitch-allow-inbound-tunnel", "quellmark-killswitch-allow-engine"}},
      {"native TUN Reality",
       nativeReality,
       "quellmark0",
       kXray,
       {"quellmark-killswitch-allow-endpoint-tcp", "quellmark-killswitch-allow-endpoint-udp",
        "quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-xray-tunnel-source",
        "quellmark-killswitch-allow-tunnel-dns-udp", "quellmark-killswitch-allow-tunnel-dns-tcp",
        "quellmark-killswitch-allow-inbound-tunnel", "quellmark-killswitch-allow-engine",
        "quellmark-native-tun-block-engine-ipv6", "quellmark-native-tun-block-engine-lan",
        "quellmark-native-tun-allow-endpoint-tcp", "quellmark-native-tun-allow-endpoint-udp"}},
      {"native TUN Reality with LAN",
       lanReality,
       "quellmark0",
       kXray,
       {"quellmark-killswitch-allow-endpoint-tcp", "quellmark-killswitch-allow-endpoint-udp",
        "quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-xray-tunnel-source",
        "quellmark-killswitch-allow-tunnel-dns-udp", "quellmark-killswitch-allow-tunnel-dns-tcp",
        "quellmark-killswitch-allow-inbound-tunnel", "quellmark-killswitch-allow-lan",
        "quellmark-killswitch-allow-engine", "quellmark-native-tun-block-engine-ipv6"}},
      // WireGuard runs on the Xray core's adapter, so it gets the same
      // tunnel permits as Reality.
      {"WireGuard",
       bundle("wireguard"),
       "quellmark0",
       kXray,
       {"quellmark-killswitch-allow-endpoint-tcp", "quellmark-killswitch-allow-endpoint-udp",
        "quellmark-killswitch-allow-dhcp", "quellmark-killswitch-allow-tunnel",
        "quellmark-killswitch-allow-xray-tunnel-source",
        "quellmark-killswitch-allow-tunnel-dns-udp", "quellmark-killswitch-allow-tunnel-dns-tcp",
        "quellmark-killswitch-allow-inbound-tunnel", "quellmark-killswitch-allow-engine"}},
  };
  for (const Case& c : cases) {
    // The same Xray path is passed in each case, yet plain AmneziaWG must end up with no engine
    // and Smart AWG with its own core, so the path is used only where Xray is the engine.
    auto p = compileKillSwitchProfile(&c.env, {}, kXray);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text();
    EXPECT_EQ(p->TunnelInterfaceAlias, c.alias) << c.name;
    EXPECT_EQ(p->TunnelInterfaceRequired, !c.alias.empty()) << c.name;
    EXPECT_EQ(p->EngineApplicationID, c.engine) << c.name;
    EXPECT_EQ(names(*p), c.rules) << c.name;
    // The compiler's output has to pass the input check too, or a good bundle would give a profile
    // that cannot be applied.
    EXPECT_TRUE(validateFirewallProfileInputs(*p)) << c.name;
  }
}

TEST(CompileKillSwitchProfile, RuleFieldsFollowTheTable) {
  auto env = bundle("xray.reality", "full_tunnel", "windows-xray-native");
  env.localNativeTUN = true;
  // Unsorted and with a repeat on purpose: the three entries must come out as the two sorted ones
  // expected below.
  env.DNS.servers = {"9.9.9.9", "1.1.1.1", "1.1.1.1"};
  auto p = compileKillSwitchProfile(&env, {}, kXray);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TunnelDNS, (Names{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(p->EndpointPort, 443);

  const WFPFilterRule* dhcp = find(*p, "quellmark-killswitch-allow-dhcp");
  ASSERT_TRUE(dhcp);
  WFPFilterRule wantDHCP;
  wantDHCP.Name = "quellmark-killswitch-allow-dhcp";
  wantDHCP.Action = "allow";
  wantDHCP.Direction = "out";
  wantDHCP.Protocol = "udp";
  wantDHCP.Sublayer = "baseline";
  wantDHCP.RemotePorts = {"67", "68"};
  // The whole struct is compared, so the fields left unset in the expected rule must hold their
  // defaults in the compiled one as well. DHCP is therefore not tied to an interface, an
  // application or an address.
  EXPECT_EQ(*dhcp, wantDHCP);
  const WFPFilterRule* dns = find(*p, "quellmark-killswitch-allow-tunnel-dns-tcp");
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->Sublayer, "dns");
  EXPECT_EQ(dns->RemoteAddresses, p->TunnelDNS);
  EXPECT_EQ(dns->RemotePorts, Names{"53"});
  EXPECT_EQ(dns->InterfaceAlias, "quellmark0");
  const WFPFilterRule* inbound = find(*p, "quellmark-killswitch-allow-inbound-tunnel");
  ASSERT_TRUE(inbound);
  EXPECT_EQ(inbound->Direction, "in");
  const WFPFilterRule* source = find(*p, "quellmark-killswitch-allow-xray-tunnel-source");
  ASSERT_TRUE(source);
  // The bundle sets no tunnel address, so this is the value compilation supplies by itself.
  EXPECT_EQ(source->LocalAddresses, Names{"10.0.0.2"});
  const WFPFilterRule* v6 = find(*p, "quellmark-native-tun-block-engine-ipv6");
  ASSERT_TRUE(v6);
  WFPFilterRule wantV6;
  wantV6.Weight = 940;
  wantV6.Name = "quellmark-native-tun-block-engine-ipv6";
  wantV6.Action = "block";
  wantV6.Direction = "out";
  wantV6.Protocol = "any";
  wantV6.ApplicationID = kXray;
  wantV6.RemoteAddresses = {"::/0"};
  // Full equality again: the block names the engine and the whole IPv6 range but no interface, so
  // it is not limited to one adapter.
  EXPECT_EQ(*v6, wantV6);
  const WFPFilterRule* lan = find(*p, "quellmark-native-tun-block-engine-lan");
  ASSERT_TRUE(lan);
  // Besides the three private ranges the list covers link-local and loopback addresses; the order
  // is compared too.
  EXPECT_EQ(lan->RemoteAddresses, (Names{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                         "169.254.0.0/16", "127.0.0.0/8"}));
  const WFPFilterRule* nativeUdp = find(*p, "quellmark-native-tun-allow-endpoint-udp");
  ASSERT_TRUE(nativeUdp);
  // The endpoint permit carries 945 against the 940 of the IPv6 block, and the port is the
  // bundle's number 443 written as text.
  EXPECT_EQ(nativeUdp->Weight, 945u);
  EXPECT_EQ(nativeUdp->RemotePorts, Names{"443"});
}

TEST(CompileKillSwitchProfile, EndpointsDNSAndFailures) {
  auto env = bundle("amneziawg");
  // Of the four entries, the repeat and the unreadable x are dropped and the other two sorted. One
  // bad entry does not fail compilation as long as a usable address remains.
  env.Server.BootstrapIPs = {"5.6.7.8", "1.2.3.4", "5.6.7.8", "x"};
  auto p = compileKillSwitchProfile(&env, {}, kXray);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->EndpointIPs, (Names{"1.2.3.4", "5.6.7.8"}));
  EXPECT_TRUE(p->TunnelDNS.empty()) << "plain AmneziaWG without any DNS";
  // With no DNS servers the DNS permits are left out altogether; a rule without addresses would
  // not be limited to any server.
  EXPECT_EQ(find(*p, "quellmark-killswitch-allow-tunnel-dns-udp"), nullptr);

  EXPECT_EQ(uniqueIPs({"10.0.0.2", "10.0.0.10", "", "::FFFF:1.2.3.4", "2001:DB8::1"}),
            (Names{"10.0.0.10", "10.0.0.2", "2001:db8::1", "::ffff:1.2.3.4"}));

  auto reality = bundle("xray.reality");
  p = compileKillSwitchProfile(&reality, {}, kXray);
  ASSERT_TRUE(p);
  // Unlike plain AmneziaWG, Reality falls back to two default servers when the bundle names none.
  EXPECT_EQ(p->TunnelDNS, (Names{"1.1.1.1", "9.9.9.9"}));

  struct Case {
    std::string name;
    runtimeBundleEnvelope env;
    AppSplitTunnelConfig apps;
    std::string want;
  };
  auto prefixOnly = bundle("amneziawg");
  // A prefix is not a usable endpoint address, so this list counts as empty and gives the same
  // error as missing bootstrap addresses.
  prefixOnly.Server.BootstrapIPs = {"1.2.3.0/24"};
  auto noPort = bundle("amneziawg");
  noPort.Server.Port = 0;
  auto bigPort = bundle("amneziawg");
  // 70000 does not fit in 16 bits, where it would wrap to 4464; it must be reported like a missing
  // port instead of being cut down.
  bigPort.Server.Port = 70000;
  auto smartUnverified = bundle("amneziawg", "smart_tunnel", "xray-awg");
  // An include list cannot be expressed as block rules per application, so the mode must be
  // refused instead of compiled into something weaker.
  AppSplitTunnelConfig include{"include_only", {"C:\\Apps\\a.exe"}, "", "", {}};
  AppSplitTunnelConfig unknown{"sometimes", {}, "", "", {}};
  auto nativeReality = bundle("xray.reality", "full_tunnel", "windows-xray-native");
  nativeReality.localNativeTUN = true;
  const std::string bootstrap =
      "bootstrap_dns_failed: runtime bundle server.bootstrap_ips is required when kill switch is "
      "enabled";
  const std::string port =
      "bootstrap_dns_failed: runtime bundle server.port is required when kill switch is enabled";
  const Case cases[] = {
      {"prefix only", prefixOnly, {}, bootstrap},
      {"port 0", noPort, {}, port},
      {"port beyond 16 bits", bigPort, {}, port},
      {"Smart AWG without a verified core", smartUnverified, {}, "awg_smart_core_unverified"},
      {"include only", bundle("xray.reality"), include,
       "windows app split tunnel mode \"include_only\" is not enforceable by WFP ApplicationID "
       "block rules"},
      {"native TUN still checks the app rules", nativeReality, unknown,
       "unsupported app split tunnel mode \"sometimes\""},
  };
  for (const Case& c : cases) {
    auto r = compileKillSwitchProfile(&c.env, c.apps, kXray);
    ASSERT_FALSE(r) << c.name;
    // The full text is compared, including the leading code such as bootstrap_dns_failed, so
    // changing a message breaks these cases.
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A null bundle is reported as an error before anything is read from it.
  auto none = compileKillSwitchProfile(nullptr, {}, kXray);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "runtime bundle is required");
}

TEST(CompileKillSwitchProfile, AppSplitExcludesAndSmartAWGCoreEndpoint) {
  AppSplitTunnelConfig exclude{
      "exclude_only", {"C:\\Apps\\a.exe", "C:\\Apps\\b.exe", "C:\\Apps\\c.exe"}, "", "", {}};
  auto reality = bundle("xray.reality");
  auto p = compileKillSwitchProfile(&reality, exclude, kXray);
  ASSERT_TRUE(p) << p.error().text();
  for (int i = 1; i <= 3; ++i) {
    // The rules are numbered from 1 in their names, so three excluded applications give the
    // suffixes 1 to 3.
    const WFPFilterRule* r = find(*p, "quellmark-app-split-exclude-" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->Action, "block");
    // Only tested for being filled in: a block rule with no application would not be limited to
    // the excluded one.
    EXPECT_FALSE(r->ApplicationID.empty());
  }
  auto native = bundle("xray.reality", "full_tunnel", "windows-xray-native");
  native.localNativeTUN = true;
  p = compileKillSwitchProfile(&native, exclude, kXray);
  ASSERT_TRUE(p);
  // In native TUN mode the same exclude list produces no block rule, although the mode itself is
  // still checked, as the failure table above shows.
  EXPECT_EQ(find(*p, "quellmark-app-split-exclude-1"), nullptr);

  auto smart = bundle("amneziawg", "smart_tunnel", "xray-awg");
  smart.localCoreArtifactPath = kCore;
  // The bad entry comes first because the core's permit takes the first entry as it stands, while
  // the endpoint list drops unreadable ones. Compilation succeeds on the strength of the second
  // address, and the input check below then stops the profile.
  smart.Server.BootstrapIPs = {"x", "203.0.113.9"};
  p = compileKillSwitchProfile(&smart, {}, kXray);
  ASSERT_TRUE(p);
  const WFPFilterRule* core = find(*p, "quellmark-killswitch-allow-awg-core-endpoint");
  ASSERT_TRUE(core);
  EXPECT_EQ(core->Weight, 945u);
  EXPECT_EQ(core->RemoteAddresses, Names{"x"}) << "the raw first entry";
  EXPECT_EQ(core->ApplicationID, kCore);
  auto checked = validateFirewallProfileInputs(*p);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "invalid firewall address");
}

TEST(ValidateFirewallInputs, AddressesPortsAndEndpointPort) {
  struct Case {
    std::string name;
    KillSwitchProfile p;
    std::string want;  // empty: valid
  };
  // A profile with one rule of these local addresses, remote addresses and ports.
  auto withRule = [](Names locals, Names remotes, Names ports) {
    WFPFilterRule r;
    r.LocalAddresses = std::move(locals);
    r.RemoteAddresses = std::move(remotes);
    r.RemotePorts = std::move(ports);
    KillSwitchProfile p;
    p.EndpointIPs = {"1.2.3.4"};
    p.EndpointPort = 443;
    p.Rules = {std::move(r)};
    return p;
  };
  // This profile has two faults, no endpoint port and a rule with port 0. The expected text shows
  // that the endpoint port is looked at before the rules.
  KillSwitchProfile portZero;
  portZero.EndpointIPs = {"1.2.3.4"};
  portZero.Rules = withRule({}, {}, {"0"}).Rules;
  // Rule ports must be plain decimal text from 1 to 65535, so 0, 65536, a service name and a
  // leading plus sign are all refused. Addresses may be single or prefixes of either family, but
  // neither a zone suffix nor an empty entry is accepted.
  const Case cases[] = {
      {"prefix and v6 are valid", withRule({"10.0.0.0/8"}, {"::1"}, {}), ""},
      {"zone", withRule({}, {"fe80::1%eth0"}, {}), "invalid firewall address"},
      {"empty entry", withRule({""}, {}, {}), "invalid firewall address"},
      {"port 0", withRule({}, {}, {"0"}), "invalid firewall port"},
      {"port 65536", withRule({}, {}, {"65536"}), "invalid firewall port"},
      {"port text", withRule({}, {}, {"http"}), "invalid firewall port"},
      {"port sign", withRule({}, {}, {"+53"}), "invalid firewall port"},
      {"endpoint port first", portZero, "invalid firewall endpoint port"},
      {"port 65535", withRule({}, {}, {"65535"}), ""},
  };
  for (const Case& c : cases) {
    auto st = validateFirewallProfileInputs(c.p);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace qm::netguard
