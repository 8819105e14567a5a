/*
 * Checks a runtime configuration's DNS settings against its leak-defence policy.
 * validateDNSLeakDefense drives the chain: it merges the flags of both blocks, runs the platform
 * checks, tests each bootstrap and secure resolver, and ends with the survivability contract if
 * there is one. The checks stop at the first failure, so their order decides which message a
 * configuration with several problems gets. The configuration is only read, and trimming is done
 * for the comparison alone. The Xray server list and the native TUN helpers stand outside this
 * chain and keep no state.
 */
#include "service/runtime/dns_leak_defence.hpp"

#include <set>

#include <fmt/format.h>

#include "common/net/net.hpp"
#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::text::quote;
using qm::text::toLowerAscii;
using qm::text::trimSpace;

constexpr std::string_view kSurvivabilityContract = "quellmark.dns-survivability.v1";

// The flags have three states, and both helpers return false for an unset one. So !isSetAndTrue
// covers unset and false, while isSetAndFalse needs an explicit false; swapping one for the other
// changes what an omitted setting means.
bool isSetAndTrue(const std::optional<bool>& flag) {
  return flag.has_value() && *flag;
}
bool isSetAndFalse(const std::optional<bool>& flag) {
  return flag.has_value() && !*flag;
}

}  // namespace

qm::Status validateDNSLeakDefense(RuntimeConfig cfg) {
  const auto& dns = cfg.DNS;
  const auto& leak = cfg.Policy.LeakDefense;
  // Only two set values can conflict. If one side is unset, the other decides through the "or"
  // below: unset and true give plaintextFallback = true.
  if (dns.AllowPlaintextFallback && leak.AllowPlaintextDNSFallback &&
      *dns.AllowPlaintextFallback != *leak.AllowPlaintextDNSFallback) {
    return fail("dns.allow_plaintext_fallback conflicts with policy.leak_defense");
  }
  // Either block can turn strict DNS on and neither can cancel the other: LeakGuard = false with
  // StrictDNS = true is still strict.
  const bool strictDNS = isSetAndTrue(dns.LeakGuard) || isSetAndTrue(leak.StrictDNS);
  const bool plaintextFallback =
      isSetAndTrue(dns.AllowPlaintextFallback) || isSetAndTrue(leak.AllowPlaintextDNSFallback);
  if (strictDNS && plaintextFallback) {
    return fail("plaintext DNS fallback must be disabled when strict DNS leak defense is enabled");
  }
  if (strictDNS && dns.Servers.empty() && dns.SecureServers.empty()) {
    return fail(
        "dns.servers or dns.secure_servers must not be empty when strict DNS leak defense is "
        "enabled");
  }
  // Runs whether or not strict DNS is on, and before the resolver entries are looked at, so a
  // policy error is reported ahead of a malformed resolver.
  if (auto st = validatePlatformLeakDefense(cfg); !st) return st;
  for (const auto& entry : dns.BootstrapServers) {
    // The entry is trimmed for the test only; the message quotes it as it was given.
    if (!isIPLiteral(trimSpace(entry))) {
      return fail(fmt::format("invalid dns bootstrap ip {}", quote(entry)));
    }
  }
  for (const auto& entry : dns.SecureServers) {
    if (!isSafeEncryptedDNSResolverURL(entry)) {
      return fail(fmt::format("invalid dns secure resolver {}", quote(entry)));
    }
  }
  // Passes on the merged flags, so the contract is held against the policy block as well as the
  // DNS block.
  if (dns.Survivability) return validateDNSSurvivability(cfg, strictDNS, plaintextFallback);
  return {};
}

qm::Status validatePlatformLeakDefense(RuntimeConfig cfg) {
  const auto& leak = cfg.Policy.LeakDefense;
  // Looks at the policy's own strict_dns and not at the merged flag: a configuration that is
  // strict only through dns.LeakGuard is refused here.
  if (isSetAndTrue(leak.RouteAssetFreshnessGate) && !isSetAndTrue(leak.StrictDNS)) {
    return fail("policy.leak_defense.route_asset_freshness_gate requires strict_dns");
  }
  // This check and the next two refuse an explicit false only; leaving the setting out passes.
  if (isSetAndFalse(leak.PlatformVPNPermissionDisclosure)) {
    return fail("policy.leak_defense.platform_vpn_permission_disclosure must not be disabled");
  }
  if (isSetAndFalse(leak.RouteAssetFreshnessGate)) {
    return fail("policy.leak_defense.route_asset_freshness_gate must not be disabled");
  }
  if (isSetAndFalse(leak.FailClosedOnUnprovenSplitTunnel)) {
    return fail("policy.leak_defense.fail_closed_on_unproven_split_tunnel must not be disabled");
  }
  // Here an omitted disclosure is not enough: turning the STUN block off needs
  // browser_webrtc_leak_disclosure explicitly set to true.
  if (isSetAndFalse(leak.BlockSTUNOutsideTunnel) &&
      !isSetAndTrue(leak.BrowserWebRTCLeakDisclosure)) {
    return fail(
        "policy.leak_defense.block_stun_outside_tunnel=false requires "
        "browser_webrtc_leak_disclosure=true");
  }
  return {};
}

qm::Status validateDNSSurvivability(RuntimeConfig cfg, bool strictDNS, bool plaintextFallback) {
  if (!cfg.DNS.Survivability) return {};
  const auto& s = *cfg.DNS.Survivability;
  const auto& dns = cfg.DNS;
  if (trimSpace(s.ContractID) != kSurvivabilityContract) {
    return fail(fmt::format("dns.survivability.contract_id must be {}", kSurvivabilityContract));
  }
  const std::string strategy = trimSpace(s.ResolverStrategy);
  if (strategy != "remote_first" && strategy != "local_first") {
    return fail("dns.survivability.resolver_strategy must be remote_first or local_first");
  }
  if (!s.EncryptedTransportRequired) {
    return fail("dns.survivability.encrypted_transport_required must be true");
  }
  // The contract's own statement does not suffice. Even if it forbids the fallback, a fallback
  // allowed by the DNS block or the policy fails it; the leak guard check below works the same
  // way.
  if (s.PlaintextFallbackAllowed || plaintextFallback) {
    return fail("dns.survivability.plaintext_fallback_allowed must be false");
  }
  if (!s.LeakGuardRequired || !strictDNS) {
    return fail("dns.survivability.leak_guard_required requires strict DNS leak guard");
  }
  if (!s.BootstrapIsolated) return fail("dns.survivability.bootstrap_isolated must be true");
  if (!s.ConsistencyProbeRequired) {
    return fail("dns.survivability.consistency_probe_required must be true");
  }
  if (!s.PollutionNegativeControlRequired) {
    return fail("dns.survivability.pollution_negative_control_required must be true");
  }
  // The quorum sets the minimum for three lists. A quorum of 3 needs at least three secure
  // servers, three bootstrap servers and three encrypted probe URLs, while the public IP and
  // consistency lists need two entries whatever the quorum.
  const auto quorum = s.MinResolverQuorum;
  if (quorum < 2) return fail("dns.survivability.min_resolver_quorum must be >= 2");
  const auto count = [](const auto& list) { return static_cast<std::int64_t>(list.size()); };
  if (count(dns.SecureServers) < quorum) {
    return fail("dns.secure_servers count must satisfy dns.survivability.min_resolver_quorum");
  }
  if (count(dns.BootstrapServers) < quorum) {
    return fail("dns.bootstrap_servers count must satisfy dns.survivability.min_resolver_quorum");
  }
  const auto& targets = s.ProbeTargets;
  if (targets.PublicIP.size() < 2) {
    return fail("dns.survivability.probe_targets.public_ip requires at least two targets");
  }
  if (targets.ConsistencyDomains.size() < 2) {
    return fail(
        "dns.survivability.probe_targets.consistency_domains requires at least two domains");
  }
  if (count(targets.EncryptedResolverURLs) < quorum) {
    return fail(
        "dns.survivability.probe_targets.encrypted_resolver_urls must satisfy min_resolver_quorum");
  }
  // Despite the member's name, these targets are host names: isSafeDNSProbeHostname refuses an IP
  // literal.
  for (const auto& target : targets.PublicIP) {
    if (!isSafeDNSProbeHostname(target)) {
      return fail(
          fmt::format("invalid dns survivability public ip probe target {}", quote(target)));
    }
  }
  for (const auto& domain : targets.ConsistencyDomains) {
    if (!isSafeDNSProbeHostname(domain)) {
      return fail(fmt::format("invalid dns survivability consistency domain {}", quote(domain)));
    }
  }
  // Both sides are trimmed and lower-cased before the lookup, so spacing and letter case cannot
  // make a listed resolver look absent. A probe may only use resolvers the configuration already
  // names.
  std::set<std::string> secure;
  for (const auto& server : dns.SecureServers) secure.insert(qm::text::toLower(trimSpace(server)));
  for (const auto& url : targets.EncryptedResolverURLs) {
    if (!isSafeEncryptedDNSResolverURL(url)) {
      return fail(fmt::format("invalid dns survivability encrypted resolver {}", quote(url)));
    }
    if (!secure.contains(qm::text::toLower(trimSpace(url)))) {
      return fail(fmt::format(
          "dns survivability encrypted resolver {} is not present in dns.secure_servers",
          quote(url)));
    }
  }
  return {};
}

std::vector<std::string> XrayServerEntries(const DNSConfig& dns) {
  std::vector<std::string> entries;
  std::set<std::string> seen;
  const auto take = [&](const std::vector<std::string>& list) {
    for (const auto& raw : list) {
      std::string entry = trimSpace(raw);
      if (entry.empty()) continue;
      // The lower-cased text is only the key; the first spelling met is the one kept. Secure
      // servers "A", " b " and servers "a", "c" give A, b, c, so secure servers stay in front.
      if (!seen.insert(qm::text::toLower(entry)).second) continue;
      entries.push_back(std::move(entry));
    }
  };
  take(dns.SecureServers);
  take(dns.Servers);
  return entries;
}

bool isSafeEncryptedDNSResolverURL(std::string_view text) {
  auto url = qm::net::parseUrl(trimSpace(text));
  if (!url || url->scheme.empty() || url->host.empty()) return false;
  const std::string scheme = toLowerAscii(url->scheme);
  if (scheme != "h3" && scheme != "tls" && scheme != "quic" && scheme != "https") return false;
  if (url->hasUserinfo || url->hasQuery || url->hasFragment) return false;
  // DNS over HTTPS is served at a path, so a bare host is refused for this scheme; the other three
  // may come without one.
  if (scheme == "https") {
    const std::string path = trimSpace(url->escapedPath());
    if (path.empty() || path == "/") return false;
  }
  const std::string host = url->hostname();
  if (isIPLiteral(host)) return false;
  return isValidEndpointHost(host);
}

bool isSafeDNSProbeHostname(std::string_view text) {
  const std::string host = trimSpace(text);
  // These characters would mean a URL, a port or a user part. "dns.example:53" stops at its colon;
  // only the bare name is accepted.
  if (host.empty() || host.find_first_of("/:@") != std::string::npos) return false;
  if (isIPLiteral(host)) return false;
  return isValidEndpointHost(host);
}

std::vector<std::string> NativeTUNLANIPv4Prefixes() {
  return {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "127.0.0.0/8"};
}

qm::Status ValidateNativeTUNDNS(std::vector<std::string> servers) {
  if (servers.empty()) return fail("Windows native TUN requires tunnel DNS");
  for (const auto& server : servers) {
    auto addr = qm::net::Address::parse(server);
    if (!addr) return fail("Windows native TUN requires unicast IPv4 tunnel DNS");
    // An IPv4-mapped IPv6 address is unwrapped first and judged as the IPv4 address inside it, so
    // it can pass. Any other IPv6 address stays as it is and fails is4().
    const auto v4 = addr->unmap();
    if (!v4.is4() || v4.isUnspecified() || v4.isLoopback() || v4.isMulticast()) {
      return fail("Windows native TUN requires unicast IPv4 tunnel DNS");
    }
  }
  return {};
}

}  // namespace desktopruntime
