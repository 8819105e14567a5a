/*
 * Turns the routing and DNS settings of a runtime configuration into rule objects for the core.
 * buildDomesticBypassMatchers first reduces the domestic lists to distinct matchers;
 * buildRoutingConfig then lays the rules down in falling precedence: DNS, native TUN address and
 * process rules, local site rules, smart tunnel rules, and a closing rule for what is left. Moving
 * a block changes which traffic the later ones still see. The rules from buildDNSFilteringRules
 * and downloadOriginRule have to stand ahead of that list, whose own rules could otherwise take
 * the same connections first. No state is kept between calls.
 */
#include "service/compiler/xray_routing.hpp"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/dns_leak_defence.hpp"

namespace qm::compiler {

using desktopruntime::RoutingConfig;
using desktopruntime::RuntimeConfig;

namespace {

using Strings = std::vector<std::string>;

// Conditions added to one rule must all hold for it to match, while the entries inside one list
// are alternatives. Selectors that should work independently, such as names and prefixes,
// therefore need a rule each.
XrayJson fieldRule() {
  return XrayJson{{"type", "field"}};
}

// Names the inbounds that carry user traffic. Without the SOCKS inlet the answer is "tun" whether
// or not NativeTUN is set; with it, "tun" is added only for a native TUN session.
Strings inboundTags(const XrayCompileOptions& options) {
  if (!options.SOCKSInbound) return {"tun"};
  if (options.NativeTUN) return {"socks-in", "tun"};
  return {"socks-in"};
}

Strings prefixed(std::string_view prefix, const Strings& items) {
  Strings out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(std::string(prefix) + item);
  return out;
}

std::string dropLeadingDot(std::string s) {
  if (!s.empty() && s.front() == '.') s.erase(0, 1);
  return s;
}

void addLocalSiteRules(XrayJson& rules, const desktopruntime::LocalSiteRules& siteRules) {
  for (const auto& siteRule : siteRules.Rules) {
    const std::string outbound = siteRule.Action == "direct" ? "direct" : "proxy";
    if (!siteRule.Domain.empty()) {
      XrayJson r = fieldRule();
      r["outboundTag"] = outbound;
      r["domain"] = prefixed("full:", siteRule.Domain);
      rules.push_back(std::move(r));
    }
    if (!siteRule.DomainSuffix.empty()) {
      XrayJson r = fieldRule();
      r["outboundTag"] = outbound;
      r["domain"] = prefixed("domain:", siteRule.DomainSuffix);
      rules.push_back(std::move(r));
    }
    if (!siteRule.IPCIDR.empty()) {
      XrayJson r = fieldRule();
      r["outboundTag"] = outbound;
      r["ip"] = siteRule.IPCIDR;
      rules.push_back(std::move(r));
    }
  }
}

// The proxy geosite sets come first so that a name listed there stays in the tunnel even when a
// domestic matcher or a direct geo set also covers it. The direct geo sets only widen the bypass
// and come last. Absent matchers add no rules, which leaves the traffic to the closing rule.
void addSmartTunnelRules(XrayJson& rules, const domesticBypassMatchers& matchers) {
  const auto& geo = matchers.GeoRuleSets;
  if (geo && !geo->ProxyGeosite.empty()) {
    XrayJson r = fieldRule();
    r["outboundTag"] = "proxy";
    r["domain"] = prefixed("geosite:", geo->ProxyGeosite);
    rules.push_back(std::move(r));
  }
  // Asset rules bring their own type, outbound and complete matchers, so nothing is prefixed here.
  // One that has both names and prefixes stays a single rule and needs both to match.
  if (!matchers.Rules.empty()) {
    for (const auto& assetRule : matchers.Rules) {
      XrayJson r = XrayJson{{"type", assetRule.Type}};
      r["outboundTag"] = assetRule.OutboundTag;
      if (!assetRule.Domain.empty()) r["domain"] = assetRule.Domain;
      if (!assetRule.IP.empty()) r["ip"] = assetRule.IP;
      rules.push_back(std::move(r));
    }
  } else {
    if (!matchers.Domains.empty()) {
      XrayJson r = fieldRule();
      r["outboundTag"] = "direct";
      r["domain"] = matchers.Domains;
      rules.push_back(std::move(r));
    }
    if (!matchers.IPs.empty()) {
      XrayJson r = fieldRule();
      r["outboundTag"] = "direct";
      r["ip"] = matchers.IPs;
      rules.push_back(std::move(r));
    }
  }
  if (geo && !geo->DirectGeosite.empty()) {
    XrayJson r = fieldRule();
    r["outboundTag"] = "direct";
    r["domain"] = prefixed("geosite:", geo->DirectGeosite);
    rules.push_back(std::move(r));
  }
  if (geo && !geo->DirectGeoip.empty()) {
    XrayJson r = fieldRule();
    r["outboundTag"] = "direct";
    r["ip"] = prefixed("geoip:", geo->DirectGeoip);
    rules.push_back(std::move(r));
  }
}

bool siteRulesMatchIPs(const RoutingConfig& routing) {
  if (!routing.LocalSiteRules) return false;
  for (const auto& rule : routing.LocalSiteRules->Rules) {
    if (!rule.IPCIDR.empty()) return true;
  }
  return false;
}

// Decides whether the core resolves names while matching. A connection to a name meets a prefix
// rule only after resolution, and the closing rule accepts any TCP or UDP target, so waiting for a
// pass without a match would leave the prefix rules unused; "IPOnDemand" resolves on reaching one.
// A smart tunnel without prefix selectors uses "AsIs" and spares the lookups.
std::string domainStrategy(const RoutingConfig& routing, const domesticBypassMatchers& matchers) {
  if (routing.Mode == "smart_tunnel") {
    bool matchesIPs = !matchers.IPs.empty() || siteRulesMatchIPs(routing) ||
                      (matchers.GeoRuleSets && !matchers.GeoRuleSets->DirectGeoip.empty());
    for (const auto& rule : matchers.Rules) matchesIPs = matchesIPs || !rule.IP.empty();
    return matchesIPs ? "IPOnDemand" : "AsIs";
  }
  return siteRulesMatchIPs(routing) ? "IPOnDemand" : "IPIfNonMatch";
}

}  // namespace

// An unset default counts as off. Asset rules are enough by their mere presence, while the plain
// lists need one entry that is not blank: a suffix list holding just "." or spaces does not count.
bool hasDomesticBypass(const RoutingConfig& routing) {
  if (!routing.DomesticBypassDefault.value_or(false)) return false;
  if (!routing.XrayRoutingRules.empty()) return true;
  for (const auto& suffix : routing.DomesticDomainSuffixes) {
    if (!qm::text::trimSpace(dropLeadingDot(suffix)).empty()) return true;
  }
  for (const auto* list : {&routing.DomesticExceptionHosts, &routing.DomesticIPCIDRs}) {
    for (const auto& entry : *list) {
      if (!qm::text::trimSpace(entry).empty()) return true;
    }
  }
  return false;
}

// Returns empty matchers when the bypass does not apply, so callers need no check of their own.
// Asset rules are copied unchanged and end the work early; the plain lists are not merged with
// them.
domesticBypassMatchers buildDomesticBypassMatchers(const RoutingConfig& routing) {
  domesticBypassMatchers m;
  if (!hasDomesticBypass(routing)) return m;
  if (!routing.XrayRoutingRules.empty()) {
    m.Rules = routing.XrayRoutingRules;
    return m;
  }
  std::set<std::string> seenDomains;
  // The set only detects repeats; the vector keeps first-seen order, so the output follows the
  // input. With suffix ".RU" and host "ru", both become "domain:ru" and one matcher remains.
  const auto addDomain = [&](const std::string& value) {
    if (value.empty()) return;
    std::string matcher = "domain:" + value;
    if (seenDomains.insert(matcher).second) m.Domains.push_back(std::move(matcher));
  };
  for (const auto& suffix : routing.DomesticDomainSuffixes) {
    addDomain(qm::text::trimSpace(dropLeadingDot(qm::text::toLower(suffix))));
  }
  for (const auto& host : routing.DomesticExceptionHosts) {
    addDomain(qm::text::trimSpace(qm::text::toLower(host)));
  }
  std::set<std::string> seenIPs;
  for (const auto& cidr : routing.DomesticIPCIDRs) {
    std::string value = qm::text::trimSpace(qm::text::toLower(cidr));
    if (!value.empty() && seenIPs.insert(value).second) m.IPs.push_back(std::move(value));
  }
  return m;
}

XrayJson buildRoutingConfig(const RuntimeConfig& cfg, const domesticBypassMatchers& matchers,
                            const XrayCompileOptions& options) {
  const Strings tags = inboundTags(options);
  // A private profile ends here: site rules, bypass and LAN settings have no effect on it. The
  // core's own DNS queries leave through "bootstrap-protected" instead of the tunnel, and all user
  // TCP and UDP traffic goes to the proxy.
  if (cfg.IsPrivateProfile()) {
    XrayJson dnsRule = fieldRule();
    dnsRule["inboundTag"] = Strings{"dns-in"};
    dnsRule["outboundTag"] = "bootstrap-protected";
    XrayJson tunnelRule = fieldRule();
    tunnelRule["inboundTag"] = tags;
    tunnelRule["network"] = "tcp,udp";
    tunnelRule["outboundTag"] = "proxy";
    return XrayJson{{"domainStrategy", "AsIs"},
                    {"rules", XrayJson::array({std::move(dnsRule), std::move(tunnelRule)})}};
  }

  const RoutingConfig& routing = cfg.Routing;
  XrayJson rules = XrayJson::array();

  XrayJson dnsIn = fieldRule();
  dnsIn["inboundTag"] = Strings{"dns-in"};
  dnsIn["outboundTag"] = "proxy";
  rules.push_back(std::move(dnsIn));

  // Port 53 is caught before the LAN, process and site rules, so a query to a resolver on the
  // local network is still answered by the core's DNS client and not sent out directly.
  XrayJson dnsOut = fieldRule();
  dnsOut["inboundTag"] = tags;
  dnsOut["network"] = "tcp,udp";
  dnsOut["port"] = "53";
  dnsOut["outboundTag"] = "dns-out";
  rules.push_back(std::move(dnsOut));

  if (cfg.WindowsNativeTUN) {
    // Stands before the process and site rules, so no "direct" choice further down can let an IPv6
    // destination out.
    XrayJson v6 = fieldRule();
    v6["ip"] = Strings{"::/0"};
    v6["outboundTag"] = "block";
    rules.push_back(std::move(v6));

    // Also ahead of the process rules: with AllowLAN off, even an application excluded from the
    // tunnel cannot reach these prefixes.
    XrayJson lan = fieldRule();
    lan["ip"] = desktopruntime::NativeTUNLANIPv4Prefixes();
    lan["outboundTag"] = routing.AllowLAN ? "direct" : "block";
    rules.push_back(std::move(lan));

    // A plan that cannot be made adds no process rules; validation has
    // already refused such application rules for these sessions.
    if (auto plan = routing.AppRules.WindowsProcessRulePlan();
        plan && (plan->Mode == "exclude_only" || plan->Mode == "include_only") &&
        !plan->ExecutablePaths.empty()) {
      Strings paths = plan->ExecutablePaths;
      // Paths are written with forward slashes, e.g. C:\Apps\a.exe as C:/Apps/a.exe.
      for (auto& path : paths) std::replace(path.begin(), path.end(), '\\', '/');
      const bool include = plan->Mode == "include_only";
      XrayJson process = fieldRule();
      process["inboundTag"] = Strings{"tun"};
      process["process"] = std::move(paths);
      process["outboundTag"] = include ? "proxy" : "direct";
      rules.push_back(std::move(process));
      // In include mode the remaining TUN traffic must be sent direct right here, or unlisted
      // programs would reach the closing rule and be tunnelled. Site and smart tunnel rules thus
      // no longer see TUN traffic. In exclude mode unlisted programs simply carry on to those
      // rules.
      if (include) {
        XrayJson rest = fieldRule();
        rest["inboundTag"] = Strings{"tun"};
        rest["network"] = "tcp,udp";
        rest["outboundTag"] = "direct";
        rules.push_back(std::move(rest));
      }
    }
  }

  if (routing.LocalSiteRules) addLocalSiteRules(rules, *routing.LocalSiteRules);
  if (routing.Mode == "smart_tunnel") addSmartTunnelRules(rules, matchers);

  // Has to stay last, as it matches all TCP and UDP traffic. With "only_selected" the site rules
  // name what is tunnelled, so the rest goes direct.
  XrayJson catchAll = fieldRule();
  catchAll["network"] = "tcp,udp";
  catchAll["outboundTag"] =
      routing.LocalSiteRules && routing.LocalSiteRules->Mode == "only_selected" ? "direct"
                                                                                : "proxy";
  rules.push_back(std::move(catchAll));

  return XrayJson{{"domainStrategy", domainStrategy(routing, matchers)},
                  {"rules", std::move(rules)}};
}

std::vector<XrayJson> buildDNSFilteringRules(const RuntimeConfig& cfg, std::int64_t forwarderPort) {
  std::vector<desktopruntime::DNSResolverGroup> groups;
  if (cfg.DNS.Filtering) {
    groups = cfg.DNS.Filtering->ResolverGroups;
  } else {
    // Without a filtering block the plain DNS settings act as a single group, so the loop below
    // handles both forms.
    groups.push_back({.Profile = "",
                      .SecureServers = cfg.DNS.SecureServers,
                      .BootstrapServers = cfg.DNS.BootstrapServers});
  }

  Strings bootstrap;
  Strings hosts;
  Strings listedPorts;
  std::set<std::uint32_t> seenPorts;
  bool port53 = false;
  for (const auto& group : groups) {
    bootstrap.insert(bootstrap.end(), group.BootstrapServers.begin(), group.BootstrapServers.end());
    for (const auto& resolver : group.SecureServers) {
      // Resolver URLs were validated with the bundle; one that still does
      // not read as a URL with a host and a port number is left out.
      auto url = qm::net::parseUrl(resolver);
      if (!url || url->hostname().empty()) continue;
      std::uint32_t port = 443;
      if (const std::string digits = url->port(); !digits.empty()) {
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
      }
      hosts.push_back("full:" + url->hostname());
      // Only the port is deduplicated; the host has already been recorded, so a second resolver on
      // 443 still gets its matcher.
      if (!seenPorts.insert(port).second) continue;
      if (port == 53) {
        port53 = true;
      } else {
        listedPorts.push_back(fmt::format("{}", port));
      }
    }
  }
  const std::string portList = qm::text::joinStrings(listedPorts, ",");

  std::vector<XrayJson> rules;
  const auto socksRule = [](std::string port) {
    XrayJson r = fieldRule();
    r["inboundTag"] = Strings{"socks-in"};
    r["network"] = "tcp";
    r["port"] = std::move(port);
    return r;
  };
  if (!hosts.empty() && !listedPorts.empty()) {
    XrayJson r = socksRule(portList);
    r["domain"] = hosts;
    r["outboundTag"] = "proxy";
    rules.push_back(std::move(r));
  }
  // Port 53 is kept out of the shared list because it also carries plain DNS. Requiring TLS lets
  // an encrypted resolver on that port through, while ordinary queries fall to the later "dns-out"
  // rule.
  if (!hosts.empty() && port53) {
    XrayJson r = socksRule("53");
    r["protocol"] = Strings{"tls"};
    r["domain"] = hosts;
    r["outboundTag"] = "proxy";
    rules.push_back(std::move(r));
  }
  if (!bootstrap.empty() && !listedPorts.empty()) {
    XrayJson r = socksRule(portList);
    r["ip"] = bootstrap;
    r["outboundTag"] = "proxy";
    rules.push_back(std::move(r));
  }
  XrayJson forwarder = fieldRule();
  forwarder["inboundTag"] = Strings{"dns-in"};
  forwarder["ip"] = Strings{"127.0.0.1"};
  forwarder["port"] = fmt::format("{}", forwarderPort);
  forwarder["outboundTag"] = "filtering-loopback";
  rules.push_back(std::move(forwarder));
  return rules;
}

// Limited to one exact host over TCP 443, so other "socks-in" traffic is still judged by the rules
// that follow.
XrayJson downloadOriginRule() {
  XrayJson r = fieldRule();
  r["inboundTag"] = Strings{"socks-in"};
  r["network"] = "tcp";
  r["port"] = "443";
  r["domain"] = Strings{"full:" + std::string(qm::build::kDownloadOriginHost)};
  r["outboundTag"] = "proxy";
  return r;
}

}  // namespace qm::compiler
