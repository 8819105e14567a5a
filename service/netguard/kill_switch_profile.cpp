/*
 * Turns a runtime bundle into the ordered rule list of the kill switch, and checks such a list
 * before it is applied. compileKillSwitchProfile() first fills in the endpoint addresses, port,
 * tunnel alias and DNS servers, because buildKillSwitchRules() reads them from the half-built
 * profile. It then appends the LAN and app rules and, for bundles on the routing core, the rules
 * tied to the engine executable. The validators work on the finished profile alone and need no
 * bundle. Nothing is shared between calls; failures come back as a Result or Status.
 */
#include "service/netguard/kill_switch_profile.hpp"

#include <algorithm>
#include <charconv>

#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/dns_leak_defence.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/tunnel_dns.hpp"

namespace qm::netguard {
namespace {

using desktopruntime::runtimeBundleEnvelope;

// Prefix of both endpoint failures, a missing address and an unusable port, so callers see one
// code for either.
constexpr std::string_view kBootstrapDNSFailed = "bootstrap_dns_failed";

bool isSmartAWG(const runtimeBundleEnvelope& env) {
  // Execution is tested first because the engine name is read through it; a bundle without one
  // never counts as smart.
  return env.Execution &&
         desktopruntime::IsSmartAWGExecution(env.Protocol, env.Routing.mode, env.Execution->engine);
}

// A private profile keeps its server, with the endpoint address pinned at
// preflight, in its own configuration.
const std::vector<std::string>& bootstrapIPs(const runtimeBundleEnvelope& env) {
  // The bundle's own list wins when it has entries. The result refers into the envelope, so it
  // must not outlive it.
  if (env.Server.BootstrapIPs.empty() && env.isPrivateProfile()) {
    return env.privateConfig->Server.BootstrapIPs;
  }
  return env.Server.BootstrapIPs;
}

WFPFilterRule rule(std::string name, std::string action, std::string protocol,
                   std::string sublayer = {}) {
  WFPFilterRule r;
  r.Name = std::move(name);
  r.Action = std::move(action);
  // Rules start out as outbound; a caller that wants inbound traffic overwrites Direction
  // afterwards. Weight, addresses and application keep the defaults of WFPFilterRule until set.
  r.Direction = "out";
  r.Protocol = std::move(protocol);
  r.Sublayer = std::move(sublayer);
  return r;
}

}  // namespace

std::string killSwitchTunnelInterfaceAlias(const runtimeBundleEnvelope* env) {
  if (env == nullptr) return {};
  // This test comes before the protocol tests: a bundle it accepts gets the Xray alias even if its
  // protocol is "amneziawg".
  if (isSmartAWG(*env)) return std::string(kXrayTunnelInterfaceAlias);
  if (env->Protocol == "amneziawg") return compiler::OfficialAWGTunnelName(env->Server.ServerID);
  // WireGuard profiles run on the Xray core's tunnel adapter as Reality does;
  // without its alias the kill switch would block the tunnel itself.
  if (env->Protocol == "xray.reality" || env->Protocol == "wireguard") {
    return std::string(kXrayTunnelInterfaceAlias);
  }
  // An empty alias means no known tunnel adapter. The compiler then leaves out the interface rules
  // and sets TunnelInterfaceRequired to false.
  return {};
}

std::vector<std::string> uniqueIPs(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (const std::string& entry : addresses) {
    if (entry.empty()) continue;
    auto addr = net::Address::parse(entry);
    if (!addr) continue;
    std::string canonical = addr->toString();
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Needs EndpointIPs, EndpointPort, TunnelInterfaceAlias and TunnelDNS to be set already. With no
// alias and no DNS servers it yields three rules: two for the endpoint and one for DHCP. With the
// Xray alias and DNS servers it yields eight.
std::vector<WFPFilterRule> buildKillSwitchRules(const KillSwitchProfile& p) {
  const std::string port = std::to_string(p.EndpointPort);
  const std::string& alias = p.TunnelInterfaceAlias;
  std::vector<WFPFilterRule> rules;

  for (std::string proto : {"tcp", "udp"}) {
    WFPFilterRule r =
        rule("quellmark-killswitch-allow-endpoint-" + proto, "allow", proto, "baseline");
    r.RemoteAddresses = p.EndpointIPs;
    r.RemotePorts = {port};
    rules.push_back(std::move(r));
  }
  {
    WFPFilterRule r = rule("quellmark-killswitch-allow-dhcp", "allow", "udp", "baseline");
    r.RemotePorts = {"67", "68"};
    rules.push_back(std::move(r));
  }
  if (!alias.empty()) {
    WFPFilterRule r = rule("quellmark-killswitch-allow-tunnel", "allow", "any", "baseline");
    r.InterfaceAlias = alias;
    rules.push_back(std::move(r));
  }
  // Traffic of the Xray tunnel is also permitted by its local address, with no interface named in
  // the rule.
  if (alias == kXrayTunnelInterfaceAlias) {
    WFPFilterRule r =
        rule("quellmark-killswitch-allow-xray-tunnel-source", "allow", "any", "baseline");
    r.LocalAddresses = {"10.0.0.2"};
    rules.push_back(std::move(r));
  }
  if (!p.TunnelDNS.empty()) {
    // DNS uses TCP as well as UDP, for instance when an answer is too large for a datagram, so
    // both need a permit.
    for (std::string proto : {"udp", "tcp"}) {
      WFPFilterRule r =
          rule("quellmark-killswitch-allow-tunnel-dns-" + proto, "allow", proto, "dns");
      r.RemoteAddresses = p.TunnelDNS;
      r.RemotePorts = {"53"};
      r.InterfaceAlias = alias;
      rules.push_back(std::move(r));
    }
  }
  if (!alias.empty()) {
    WFPFilterRule r = rule("quellmark-killswitch-allow-inbound-tunnel", "allow", "any", "baseline");
    r.Direction = "in";
    r.InterfaceAlias = alias;
    rules.push_back(std::move(r));
  }
  return rules;
}

Result<std::vector<WFPFilterRule>> buildWindowsAppSplitTunnelRules(
    const desktopruntime::AppSplitTunnelConfig& appRules) {
  auto plan = appRules.WindowsProcessRulePlan();
  if (!plan) return fail(plan.error());
  std::vector<WFPFilterRule> rules;
  // This return comes before the mode is looked at, so "include_only" with no paths succeeds with
  // no rules.
  if (plan->ExecutablePaths.empty()) return rules;
  if (plan->Mode == "exclude_only") {
    // Rule names count from 1 to stay distinct: two paths give "quellmark-app-split-exclude-1" and
    // "quellmark-app-split-exclude-2".
    for (std::size_t i = 0; i < plan->ExecutablePaths.size(); ++i) {
      WFPFilterRule r =
          rule("quellmark-app-split-exclude-" + std::to_string(i + 1), "block", "any");
      r.ApplicationID = plan->ExecutablePaths[i];
      rules.push_back(std::move(r));
    }
    return rules;
  }
  // A block rule names the application it hits, so it cannot express "all but these"; the mode is
  // refused rather than dropped silently.
  if (plan->Mode == "include_only") {
    return fail(errorf(
        "windows app split tunnel mode {} is not enforceable by WFP ApplicationID block rules",
        text::quote(plan->Mode)));
  }
  return rules;
}

Result<KillSwitchProfile> compileKillSwitchProfile(
    const runtimeBundleEnvelope* env, const desktopruntime::AppSplitTunnelConfig& appRules,
    std::string_view xrayCorePath) {
  if (env == nullptr) return fail("runtime bundle is required");
  KillSwitchProfile p;
  p.EndpointIPs = uniqueIPs(bootstrapIPs(*env));
  // Also reached when the bundle lists addresses but none of them parses, since uniqueIPs() drops
  // those.
  if (p.EndpointIPs.empty()) {
    return fail(
        errorf("{}: runtime bundle server.bootstrap_ips is required when kill switch is enabled",
               kBootstrapDNSFailed));
  }
  // The model holds the port as a wider number; only 1 to 65535 is a port.
  if (env->Server.Port <= 0 || env->Server.Port > 65535) {
    return fail(errorf("{}: runtime bundle server.port is required when kill switch is enabled",
                       kBootstrapDNSFailed));
  }
  p.TunnelInterfaceAlias = killSwitchTunnelInterfaceAlias(env);
  p.TunnelDNS = uniqueIPs(desktopruntime::preferDNS(env));
  // The range check above makes this narrowing lossless.
  p.EndpointPort = static_cast<std::uint16_t>(env->Server.Port);
  p.TunnelInterfaceRequired = !p.TunnelInterfaceAlias.empty();
  p.Rules = buildKillSwitchRules(p);

  if (env->Routing.allow_lan) {
    WFPFilterRule r = rule("quellmark-killswitch-allow-lan", "allow", "any");
    r.RemoteAddresses = {"10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                         "169.254.0.0/16", "fe80::/10",     "fc00::/7"};
    p.Rules.push_back(std::move(r));
  }

  if (env->localNativeTUN && env->Protocol == "xray.reality") {
    // The native TUN lane splits applications itself; the rules are only checked.
    auto plan = appRules.WindowsProcessRulePlan();
    if (!plan) return fail(plan.error());
  } else {
    auto split = buildWindowsAppSplitTunnelRules(appRules);
    if (!split) return fail(split.error());
    for (WFPFilterRule& r : *split) p.Rules.push_back(std::move(r));
  }

  // Without the routing core there is no engine process to permit, and EngineApplicationID stays
  // unset.
  if (!env->usesRoutingCore()) return p;

  const std::string port = std::to_string(p.EndpointPort);
  p.EngineApplicationID = std::string(xrayCorePath);
  if (isSmartAWG(*env)) {
    if (env->localCoreArtifactPath.empty()) return fail("awg_smart_core_unverified");
    p.EngineApplicationID = env->localCoreArtifactPath;
    // The general endpoint permits give way to one that only the core executable can use. They are
    // found by the exact names that buildKillSwitchRules() composes, so a rename there must be
    // repeated here.
    std::erase_if(p.Rules, [](const WFPFilterRule& r) {
      return r.Name == "quellmark-killswitch-allow-endpoint-tcp" ||
             r.Name == "quellmark-killswitch-allow-endpoint-udp";
    });
    WFPFilterRule r = rule("quellmark-killswitch-allow-awg-core-endpoint", "allow", "udp");
    r.Weight = 945;
    r.ApplicationID = p.EngineApplicationID;
    // front() is defined here because an empty list would have left EndpointIPs empty and failed
    // above. It is the first address in the bundle's order, not in the sorted one.
    r.RemoteAddresses = {bootstrapIPs(*env).front()};
    r.RemotePorts = {port};
    p.Rules.push_back(std::move(r));
  }
  {
    WFPFilterRule r = rule("quellmark-killswitch-allow-engine", "allow", "any");
    r.ApplicationID = p.EngineApplicationID;
    p.Rules.push_back(std::move(r));
  }
  if (env->localNativeTUN) {
    WFPFilterRule v6 = rule("quellmark-native-tun-block-engine-ipv6", "block", "any");
    // The engine permit above covers any destination, so this block carries an explicit weight. It
    // is lower than the 945 of the endpoint permits.
    v6.Weight = 940;
    v6.ApplicationID = p.EngineApplicationID;
    v6.RemoteAddresses = {"::/0"};
    p.Rules.push_back(std::move(v6));
    if (!env->Routing.allow_lan) {
      WFPFilterRule lan = rule("quellmark-native-tun-block-engine-lan", "block", "any");
      lan.Weight = 940;
      lan.ApplicationID = p.EngineApplicationID;
      lan.RemoteAddresses = desktopruntime::NativeTUNLANIPv4Prefixes();
      p.Rules.push_back(std::move(lan));
      // An endpoint may itself lie in one of the prefixes just blocked. These permits outweigh the
      // block, 945 against 940, and are limited to the engine, the endpoint addresses and the
      // port.
      for (std::string proto : {"tcp", "udp"}) {
        WFPFilterRule r = rule("quellmark-native-tun-allow-endpoint-" + proto, "allow", proto);
        r.Weight = 945;
        r.ApplicationID = p.EngineApplicationID;
        r.RemoteAddresses = p.EndpointIPs;
        r.RemotePorts = {port};
        p.Rules.push_back(std::move(r));
      }
    }
  }
  return p;
}

contracts::KillSwitchProfileCompiler killSwitchProfileCompiler(std::string xrayCorePath) {
  // The path is moved into the function object, which can therefore outlive the caller's string.
  return [path = std::move(xrayCorePath)](const runtimeBundleEnvelope& env,
                                          const desktopruntime::AppSplitTunnelConfig& appRules) {
    return compileKillSwitchProfile(&env, appRules, path);
  };
}

// ---- Input checks -------------------------------------------------------------------

Status validateFirewallAddresses(const std::vector<std::string>& addresses) {
  for (const std::string& entry : addresses) {
    if (net::Prefix::parse(entry)) continue;
    auto addr = net::Address::parse(entry);
    if (addr && addr->zone().empty()) continue;
    return fail("invalid firewall address");
  }
  return {};
}

Status validateFirewallRuleInputs(const WFPFilterRule& r) {
  if (auto st = validateFirewallAddresses(r.LocalAddresses); !st) return st;
  if (auto st = validateFirewallAddresses(r.RemoteAddresses); !st) return st;
  for (const std::string& port : r.RemotePorts) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a decimal number from 1 to 65535: "80x" stops early, "65536" does not
    // fit the 16-bit value, and "0" is refused by name. The test for empty text stands before
    // front(), which needs a character.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
        port.front() == '+' || port.front() == '-') {
      return fail("invalid firewall port");
    }
  }
  return {};
}

Status validateFirewallProfileInputs(const KillSwitchProfile& p) {
  if (auto st = validateFirewallAddresses(p.EndpointIPs); !st) return st;
  if (auto st = validateFirewallAddresses(p.TunnelDNS); !st) return st;
  // Port 0 is tolerated only while there are no endpoint addresses. The rules hold copies of the
  // addresses and ports, so the loop below checks them separately.
  if (!p.EndpointIPs.empty() && p.EndpointPort == 0) return fail("invalid firewall endpoint port");
  for (const WFPFilterRule& r : p.Rules) {
    if (auto st = validateFirewallRuleInputs(r); !st) return st;
  }
  return {};
}

}  // namespace qm::netguard
