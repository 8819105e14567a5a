// The routing section of the Xray document: which outbound carries each
// connection (the tunnel "proxy", the physical network "direct", nothing
// "block", the core's DNS client "dns-out" or the local DNS filtering
// forwarder "filtering-loopback"). The core applies the first rule that
// matches, so the order of the rules is part of the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/compiler/xray_options.hpp"
#include "service/runtime/runtime_config.hpp"

namespace qm::compiler {

// The domestic bypass, ready for the routing rules and the outbound builder.
struct domesticBypassMatchers {
  // "domain:" matchers of the domestic suffixes and hosts, routed direct.
  std::vector<std::string> Domains;
  // Domestic prefixes, routed direct.
  std::vector<std::string> IPs;
  // The verified routing asset's rules; when present they take the place of
  // Domains and IPs.
  std::vector<desktopruntime::XrayRoutingRule> Rules;
  // Set by the compiler when the geo rule-set files are ready, the mode is
  // "smart_tunnel" and the domestic bypass default is on.
  std::optional<desktopruntime::GeoRuleSets> GeoRuleSets;

  bool operator==(const domesticBypassMatchers&) const = default;
};

// The domestic bypass default is on and at least one selector is non-blank.
bool hasDomesticBypass(const desktopruntime::RoutingConfig& routing);

// The matchers of the domestic bypass, without geo rule sets.
domesticBypassMatchers buildDomesticBypassMatchers(const desktopruntime::RoutingConfig& routing);

// The routing section ({domainStrategy, rules}) without the rules that the
// compiler puts in front: the DNS filtering rules and the download-origin
// rule.
XrayJson buildRoutingConfig(const desktopruntime::RuntimeConfig& cfg,
                            const domesticBypassMatchers& matchers,
                            const XrayCompileOptions& options);

// The rules that send the DNS filtering forwarder's encrypted queries through
// the tunnel and the core's own DNS queries to the forwarder, in their order.
std::vector<XrayJson> buildDNSFilteringRules(const desktopruntime::RuntimeConfig& cfg,
                                             std::int64_t forwarderPort);

// Geo rule-set downloads through "socks-in" to the admitted download origin
// go through the tunnel.
XrayJson downloadOriginRule();

}  // namespace qm::compiler
