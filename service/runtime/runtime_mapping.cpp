/*
 * Turns a parsed bundle envelope into the configuration the engines run, in stages that each stop
 * at the first error. runtimeConfigFromBundle refuses an unfit execution lane, lets
 * ToRuntimeConfig check and copy the members, then runs the protocol's validator and last the
 * signed transport check. The copy helpers mostly trim and do not judge, so the checks in
 * ToRuntimeConfig have to come before them; a faulty geo rule-set block is the exception, as it is
 * dropped without an error. The only state shared between calls is the installed transport check,
 * an atomic function pointer that should be set before the first bundle is mapped.
 */
#include "service/runtime/runtime_mapping.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "common/net/url.hpp"
#include "common/text/text.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/awg_config.hpp"
#include "service/runtime/dns_filtering.hpp"
#include "service/runtime/private_profile.hpp"
#include "service/runtime/tunnel_dns.hpp"
#include "service/runtime/validate_routing.hpp"
#include "service/runtime/validate_xray.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::text::quote;
using qm::text::toLowerAscii;
using qm::text::trimSpace;
using qm::time::TimePoint;

// The allowed flag is ignored on purpose of the signature alone: even a caller that allows
// transport blocks gets a refusal while this check is in place.
qm::Status defaultSignedTransportCheck(bool /*allowed*/, const RuntimeConfig& cfg) {
  if (cfg.SignedTransport.empty()) return {};
  return fail("transport_block_invalid");
}

// Atomic, so a check can be installed while another thread is mapping a bundle. It starts at the
// default and the setter replaces null, so the pointer can be called without a test.
std::atomic<SignedTransportValidator> gSignedTransportValidator{&defaultSignedTransportCheck};

// Both ends belong to the window: a time equal to from or to is inside. Only operator< is needed
// on the time type.
bool insideWindow(TimePoint t, TimePoint from, TimePoint to) {
  return !(t < from) && !(to < t);
}

// A geo rule-set tag: a lower-case letter or digit, then up to 63 lower-case
// letters, digits and the characters ! @ . _ -.
bool isGeoRuleSetTag(std::string_view tag) {
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The emptiness test must stay first, since front() on an empty view is undefined. With the
  // first character checked here, the scan below starts at the second.
  if (tag.empty() || tag.size() > 64 || !lowerOrDigit(tag.front())) return false;
  return std::all_of(tag.begin() + 1, tag.end(), [&](char c) {
    return lowerOrDigit(c) || c == '!' || c == '@' || c == '.' || c == '_' || c == '-';
  });
}

// Upper-case hex fails here, so a caller that wants to accept it has to lower the digest first, as
// geoRuleSetFile does.
bool isLowerSHA256(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks one file entry and yields none on any fault, which makes runtimeGeoRuleSets give up the
// whole block. The local file name is picked from two fixed names by kind, so no text of the
// bundle ends up in it.
std::optional<GeoRuleSetFile> geoRuleSetFile(const bundleGeoRuleSetFile& f) {
  GeoRuleSetFile file;
  if (f.kind == "xray_geoip") {
    file.FileName = "geoip.dat";
  } else if (f.kind == "xray_geosite") {
    file.FileName = "geosite.dat";
  } else {
    return std::nullopt;
  }
  // Admission goes by scheme and host alone. A file URL that also carries
  // user information is admitted here and refused by the compiler's geo
  // bootstrap admission, which fails the connect with its own clear error.
  auto url = qm::net::parseUrl(f.url);
  if (!url || url->scheme != "https" || url->host != qm::build::kDownloadOriginHost) {
    return std::nullopt;
  }
  file.URL = f.url;
  // Lowered before the check, so a digest written in upper-case hex is accepted and the
  // configuration holds a single spelling of it.
  file.SHA256 = toLowerAscii(f.sha256);
  if (!isLowerSHA256(file.SHA256)) return std::nullopt;
  // Both limits are inclusive: 1 and 4194304 bytes pass, 0 and 4194305 do not.
  if (f.size < 1 || f.size > kMaxGeoRuleSetFileBytes) return std::nullopt;
  file.Size = f.size;
  return file;
}

// Filled by position, so the order must follow the members of ServerConfig. The texts are copied
// as they stand; the trimming in checkRequiredMembers serves its emptiness test only.
ServerConfig mapServer(const ServerConfig& s) {
  return ServerConfig{s.ServerID, s.DisplayName, s.Host, s.BootstrapIPs, s.Port};
}

// Takes the already parsed filtering by value, because parsing can fail and this copy cannot
// report an error. The server list comes from preferDNS, which sees the whole envelope, rather
// than straight from the DNS block.
DNSConfig mapDNS(const runtimeBundleEnvelope& env, std::optional<DNSFiltering> filtering) {
  const bundleDNS& d = env.DNS;
  DNSConfig dns;
  dns.Filtering = std::move(filtering);
  dns.Mode = trimSpace(d.mode);
  dns.Servers = preferDNS(&env);
  dns.ProfileID = trimSpace(d.profile_id);
  // When the bundle leaves these two out, the stricter choice applies: leak guard on, plaintext
  // fallback off. An explicit value, including false, is kept.
  dns.LeakGuard = d.leak_guard.value_or(true);
  dns.AllowPlaintextFallback = d.allow_plaintext_fallback.value_or(false);
  dns.BootstrapServers = d.bootstrap_servers;
  dns.SecureServers = d.secure_servers;
  dns.Survivability = runtimeDNSSurvivability(env);
  return dns;
}

// Gathers routing from two sources: the bundle's routing block and, for the local site rules, the
// block attached to the envelope. It reports no errors, so ToRuntimeConfig must have run
// validateRuntimeGeoAssets before the geo assets are copied here.
RoutingConfig mapRouting(const runtimeBundleEnvelope& env) {
  const bundleRouting& r = env.Routing;
  RoutingConfig routing;
  routing.Mode = r.mode;
  routing.AllowLAN = r.allow_lan;
  routing.DNSMode = trimSpace(r.dns_mode);
  routing.AllowedIPs = r.allowed_ips;
  routing.IPv6 = r.ipv6;
  routing.AppRules = runtimeBundleAppRules(env);
  if (env.localSiteRulesBlock) routing.LocalSiteRules = env.localSiteRulesBlock->rules;
  routing.DomesticBypassDefault = r.domestic_bypass_default;
  routing.DomesticDomainSuffixes = r.domestic_domain_suffixes;
  routing.DomesticExceptionHosts = r.domestic_exception_hosts;
  routing.DomesticIPCIDRs = r.domestic_ip_cidrs;
  routing.XrayRoutingRules = runtimeXrayRoutingRules(env);
  routing.GeoAssets = runtimeGeoAssets(env);
  routing.GeoRuleSets = runtimeGeoRuleSets(env);
  return routing;
}

PolicyConfig mapPolicy(const PolicyConfig& p) {
  // Copying the whole record first carries every other member over unchanged, so a member added to
  // PolicyConfig needs no change here unless it wants trimming.
  PolicyConfig policy = p;
  policy.LeakDefense.InterfaceVisibility = trimSpace(p.LeakDefense.InterfaceVisibility);
  policy.LeakDefense.AppInventoryPolicy = trimSpace(p.LeakDefense.AppInventoryPolicy);
  return policy;
}

RefreshConfig mapRefresh(const std::optional<RefreshConfig>& r) {
  // An absent block gives a default RefreshConfig, not an error. The return below fills the record
  // by position, so its order must match the type's members.
  if (!r) return {};
  return RefreshConfig{trimSpace(r->Strategy), trimSpace(r->RecommendedAfter),
                       r->RecommendedIntervalSec, r->RetryAfterSec, trimSpace(r->StaleAfter)};
}

AWGConfig mapAWG(const AWGConfig& a) {
  // Whole copy first, as in mapPolicy; only the three keys are then replaced by their trimmed
  // text.
  AWGConfig awg = a;
  awg.PrivateKey = trimSpace(a.PrivateKey);
  awg.PublicKey = trimSpace(a.PublicKey);
  awg.PresharedKey = trimSpace(a.PresharedKey);
  return awg;
}

// Copies member by member, unlike mapAWG: a member added to XrayConfig stays at its default in the
// result until it is copied here too.
XrayConfig mapXray(const XrayConfig& x) {
  XrayConfig xray;
  xray.UUID = trimSpace(x.UUID);
  xray.Flow = trimSpace(x.Flow);
  xray.Security = trimSpace(x.Security);
  xray.ServerName = trimSpace(x.ServerName);
  xray.PublicKey = trimSpace(x.PublicKey);
  xray.ShortID = trimSpace(x.ShortID);
  xray.Fingerprint = trimSpace(x.Fingerprint);
  xray.ALPN = x.ALPN;
  xray.SpiderX = trimSpace(x.SpiderX);
  xray.Transport.Network = trimSpace(x.Transport.Network);
  xray.Transport.Mode = trimSpace(x.Transport.Mode);
  xray.Transport.Path = trimSpace(x.Transport.Path);
  xray.Transport.ServiceName = trimSpace(x.Transport.ServiceName);
  xray.Transport.MultiMode = x.Transport.MultiMode;
  // Fragment stays unset when the bundle has none, which keeps "not given" apart from a block with
  // empty texts.
  if (x.Fragment) {
    xray.Fragment =
        XrayFragmentConfig{trimSpace(x.Fragment->Packets), trimSpace(x.Fragment->Length),
                           trimSpace(x.Fragment->Interval)};
  }
  return xray;
}

qm::Status checkRequiredMembers(const runtimeBundleEnvelope& env) {
  // The row order decides which name is reported when several are missing: with an empty
  // session_id and port 0 the error names session_id. A text of blanks alone counts as missing,
  // and so does a zero port or MTU.
  const std::pair<bool, std::string_view> required[] = {
      {trimSpace(env.SessionID).empty(), "session_id"},
      {trimSpace(env.Server.ServerID).empty(), "server.server_id"},
      {trimSpace(env.Server.Host).empty(), "server.host"},
      {env.Server.Port == 0, "server.port"},
      {trimSpace(env.Routing.mode).empty(), "routing.mode"},
      {env.Policy.MTU == 0, "policy.mtu"},
  };
  for (const auto& [missing, name] : required) {
    if (missing) return fail(fmt::format("runtime bundle {} is required", name));
  }
  return {};
}

}  // namespace

// ---- Signed transport hook ---------------------------------------------------------

SignedTransportValidator setSignedTransportValidator(SignedTransportValidator validator) {
  // The exchange stores the new check and fetches the old one in a single step, so two concurrent
  // installs cannot both get the same predecessor. A caller can hand the returned pointer back
  // later to restore it.
  return gSignedTransportValidator.exchange(validator != nullptr ? validator
                                                                 : &defaultSignedTransportCheck);
}

qm::Status runSignedTransportValidator(bool allowed, const RuntimeConfig& cfg) {
  return gSignedTransportValidator.load()(allowed, cfg);
}

// ---- Entry points ----------------------------------------------------------------------

qm::Result<RuntimeConfig> runtimeConfigFromBundle(const runtimeBundleEnvelope& env,
                                                  TimePoint reference) {
  if (!env.validExecution()) return fail("runtime_execution_invalid");
  // Refused here because ToRuntimeConfig does not make this check. Only the exact mode "off" is
  // refused; an empty mode, meaning the envelope carries no choice, goes on.
  if (env.isSmartAWG() && env.localKillSwitchMode == "off") {
    return fail("awg_smart_requires_kill_switch");
  }
  auto cfg = ToRuntimeConfig(env, reference);
  if (!cfg) return cfg;
  // The protocol's validator runs before the transport check, so when both would fail the
  // validator's error is the one returned.
  if (auto st = validateRuntimeConfigForProtocol(*cfg); !st) return fail(st.error());
  if (auto st = runSignedTransportValidator(true, *cfg); !st) return fail(st.error());
  return cfg;
}

qm::Result<ValidatedRuntimeConfig> validatedRuntimeConfigFromBundle(
    const runtimeBundleEnvelope& env, TimePoint reference) {
  // Going through runtimeConfigFromBundle is what entitles this friend function to use the private
  // constructor, which marks the values as validated without checking anything itself.
  auto cfg = runtimeConfigFromBundle(env, reference);
  if (!cfg) return fail(cfg.error());
  return ValidatedRuntimeConfig(std::move(*cfg));
}

qm::Result<ValidatedRuntimeConfig> ValidatedRuntimeConfig::validate(RuntimeConfig cfg) {
  // Runs the protocol's validator only; the lane check and the signed transport check belong to
  // runtimeConfigFromBundle. The configuration is taken by value, so the caller cannot change what
  // was checked.
  if (auto st = validateRuntimeConfigForProtocol(cfg); !st) return fail(st.error());
  return ValidatedRuntimeConfig(std::move(cfg));
}

qm::Result<RuntimeConfig> ToRuntimeConfig(const runtimeBundleEnvelope& env, TimePoint reference) {
  // A private profile leaves before the bundle checks: required members, expiry, geo assets and
  // reference play no part in its mapping.
  if (env.isPrivateProfile()) return privateRuntimeConfig(env);
  if (auto st = checkRequiredMembers(env); !st) return fail(st.error());
  // Tested before the comparison, so that an unset expiry is reported as invalid rather than as a
  // bundle that has expired.
  if (qm::time::isZero(env.expiresAtUTC)) return fail("runtime bundle expires_at is invalid");
  // The comparison is strict: a bundle that expires at 12:00:00 is still accepted with a reference
  // of 12:00:00 and refused once the reference is later.
  if (!qm::time::isZero(reference) && env.expiresAtUTC < reference) {
    return fail(
        fmt::format("runtime bundle expired at {}", qm::time::formatRfc3339(env.expiresAtUTC)));
  }
  if (auto st = validateRuntimeGeoAssets(env, reference); !st) return fail(st.error());

  // The result has two layers: an error if the block could not be parsed, and otherwise an
  // optional that is empty when there is no filtering to apply. Hence the test of filtering first
  // and of *filtering after it.
  auto filtering = ParseDNSFiltering(env.DNS.filtering);
  if (!filtering) return fail(filtering.error());
  if (*filtering) {
    if (!env.usesRoutingCore()) {
      return fail(fmt::format("dns.filtering is unsupported for protocol {}", quote(env.Protocol)));
    }
    if (auto st = (*filtering)->ValidateBaselineServers(env.DNS.secure_servers); !st) {
      return fail(st.error());
    }
  }

  RuntimeConfig cfg;
  cfg.SignedTransport = env.Transport;
  // Both are needed, the local choice of the native TUN and the Xray protocol; with any other
  // protocol the choice has no effect.
  cfg.WindowsNativeTUN = env.localNativeTUN && env.Protocol == "xray.reality";
  cfg.Schema = env.Schema;
  cfg.SessionID = env.SessionID;
  cfg.Protocol = env.Protocol;
  cfg.Server = mapServer(env.Server);
  // Moves the filtering out, so it must not be read after this line.
  cfg.DNS = mapDNS(env, std::move(*filtering));
  cfg.Routing = mapRouting(env);
  cfg.Policy = mapPolicy(env.Policy);
  cfg.Refresh = mapRefresh(env.Refresh);
  // On the native lane the hand-off's kill-switch mode decides, whatever the
  // bundle says: the core's own TUN adapter must never run unguarded unless
  // the person turned the kill switch off.
  if (cfg.WindowsNativeTUN && !env.localKillSwitchMode.empty()) {
    // Has to follow mapPolicy, which would overwrite it. Any non-empty mode other than "off"
    // switches the guard on, even if the bundle had it off; an empty mode leaves the bundle's
    // value.
    cfg.Policy.KillSwitch = env.localKillSwitchMode != "off";
  }

  // A missing protocol block is no error at this point: the configuration keeps that block's
  // defaults. "wireguard" is refused here although validateRuntimeConfigForProtocol knows it,
  // since private profiles have already returned above.
  if (env.Protocol == "amneziawg") {
    if (env.AWG) cfg.AWG = mapAWG(*env.AWG);
  } else if (env.Protocol == "xray.reality") {
    if (env.Xray) cfg.Xray = mapXray(*env.Xray);
  } else {
    return fail(fmt::format("unsupported runtime protocol {}", quote(env.Protocol)));
  }

  // Must come after mapRouting, because it replaces the bundle's allowed_ips with the single IPv4
  // default route. Protocol keeps the bundle's value, so the validator is still chosen by that and
  // not by the lane.
  if (env.isSmartAWG()) {
    cfg.ExecutionLane = "xray-awg";
    cfg.Routing.AllowedIPs = {"0.0.0.0/0"};
  }
  return cfg;
}

// Chooses by exact, case-sensitive name, so an unknown or empty protocol is an error and does not
// pass unchecked.
qm::Status validateRuntimeConfigForProtocol(const RuntimeConfig& cfg) {
  if (cfg.Protocol == "amneziawg") return ValidateForAWG(cfg);
  if (cfg.Protocol == "wireguard") return validatePrivateProfile(cfg, "wireguard");
  if (cfg.Protocol == "xray.reality") return ValidateForXray(cfg);
  return fail(fmt::format("unsupported runtime protocol {}", quote(cfg.Protocol)));
}

// ---- Geo assets ------------------------------------------------------------------------

qm::Status validateRuntimeGeoAssets(const runtimeBundleEnvelope& env, TimePoint reference) {
  if (!env.Routing.geo_assets) return {};
  const RoutingGeoAssetsConfig& g = *env.Routing.geo_assets;
  // A zero reference lets ToRuntimeConfig skip the bundle's expiry, but it cannot be placed inside
  // a validity window, so a bundle with geo assets fails without a real time.
  if (qm::time::isZero(reference)) {
    return fail("routing geo_assets freshness requires a reference time");
  }
  if (trimSpace(g.AssetSetID).empty() || g.Version <= 0 || g.RollbackVersion <= 0) {
    return fail("routing geo_assets freshness identity is incomplete");
  }
  const std::string downloadURL = trimSpace(g.DownloadURL);
  const std::string rollbackURL = trimSpace(g.RollbackDownloadURL);
  if (downloadURL.empty() || rollbackURL.empty()) {
    return fail("routing geo_assets download URLs are required");
  }
  if (g.MaxAgeSec <= 0) return fail("routing geo_assets max_age_sec must be positive");
  // Equal versions are refused as well. As both must be at least 1, the smallest accepted pair is
  // version 2 with rollback version 1.
  if (g.RollbackVersion >= g.Version) {
    return fail("routing geo_assets rollback_version must be older than version");
  }

  // The row order is tied to the names in the structured binding below; swapping two rows would
  // silently check the wrong times against each other.
  const std::pair<std::string_view, std::string_view> members[] = {
      {g.PublishedAt, "published_at"},
      {g.ExpiresAt, "expires_at"},
      {g.RollbackPublishedAt, "rollback_published_at"},
      {g.RollbackExpiresAt, "rollback_expires_at"},
  };
  TimePoint times[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = parseRoutingAssetTimestamp(members[i].first, members[i].second);
    if (!t) return fail(t.error());
    times[i] = *t;
  }
  const auto [published, expires, rollbackPublished, rollbackExpires] = times;
  // The expiry is redundant and has to agree with the age: with max_age_sec 3600, published at
  // 10:00:00 demands an expiry of 11:00:00. The same age applies to the rollback pair.
  if (!spansMaxAge(published, expires, g.MaxAgeSec)) {
    return fail("routing geo_assets expires_at must equal published_at + max_age_sec");
  }
  if (!spansMaxAge(rollbackPublished, rollbackExpires, g.MaxAgeSec)) {
    return fail(
        "routing geo_assets rollback_expires_at must equal rollback_published_at + max_age_sec");
  }
  if (!insideWindow(reference, published, expires)) {
    return fail(fmt::format(
        "routing geo_assets current metadata is outside validity window: published_at={} "
        "expires_at={}",
        qm::time::formatRfc3339(published), qm::time::formatRfc3339(expires)));
  }
  // The reference must lie in both windows, so the usable time is their overlap. With an age of
  // 7200 seconds, a current set published at 12:00 and a rollback set published at 11:00, a
  // reference of 13:30 fails here, because the rollback expired at 13:00 although the current set
  // runs until 14:00.
  if (!insideWindow(reference, rollbackPublished, rollbackExpires)) {
    return fail(fmt::format(
        "routing geo_assets rollback metadata is outside validity window: published_at={} "
        "expires_at={}",
        qm::time::formatRfc3339(rollbackPublished), qm::time::formatRfc3339(rollbackExpires)));
  }
  // The bundle cannot choose a location: the URL is rebuilt from the set's identity and version,
  // and the trimmed text must match it exactly. A change to routingAssetURL therefore changes
  // which bundles are accepted.
  if (const std::string want = routingAssetURL(g.AssetSetID, g.Version); downloadURL != want) {
    return fail(fmt::format("routing geo_assets download_url must equal {}", want));
  }
  if (const std::string want = routingAssetURL(g.AssetSetID, g.RollbackVersion);
      rollbackURL != want) {
    return fail(fmt::format("routing geo_assets rollback_download_url must equal {}", want));
  }
  return {};
}

qm::Result<TimePoint> parseRoutingAssetTimestamp(std::string_view text, std::string_view name) {
  // Blank text gets its own "required" message before the parser sees it; the parser is then given
  // the text with its blanks.
  if (trimSpace(text).empty()) return fail(fmt::format("routing geo_assets {} is required", name));
  auto t = parseRuntimeBundleTime(text);
  if (!t) {
    return fail(qm::wrapf(t.error(), "routing geo_assets {} is invalid: {}", name, t.error()));
  }
  if (hasFractionalSecond(*t)) {
    return fail(fmt::format("routing geo_assets {} must use whole-second precision", name));
  }
  return *t;
}

// ---- Record copies ---------------------------------------------------------------------

std::optional<GeoRuleSets> runtimeGeoRuleSets(const runtimeBundleEnvelope& env) {
  const auto& block = env.Routing.geo_rule_sets;
  // The contract must match to the letter, so a block written for another contract is treated like
  // an absent one.
  if (!block || block->contract != kGeoRuleSetsContract) return std::nullopt;
  GeoRuleSets sets;
  for (const auto& f : block->files) {
    auto file = geoRuleSetFile(f);
    if (!file) return std::nullopt;
    sets.Files.push_back(std::move(*file));
  }
  // Both files have to be present, in any order; one without the other drops the block. Each name
  // can only have come from geoRuleSetFile, which uses the same two spellings.
  for (std::string_view name : {"geoip.dat", "geosite.dat"}) {
    if (std::none_of(sets.Files.begin(), sets.Files.end(),
                     [&](const GeoRuleSetFile& f) { return f.FileName == name; })) {
      return std::nullopt;
    }
  }
  // Pairs each source list with its destination so that one loop checks and copies all three. The
  // pointers refer to block and sets, which both outlive the table.
  const std::pair<const std::vector<std::string>*, std::vector<std::string>*> tags[] = {
      {&block->proxy_geosite, &sets.ProxyGeosite},
      {&block->direct_geosite, &sets.DirectGeosite},
      {&block->direct_geoip, &sets.DirectGeoip},
  };
  for (const auto& [from, to] : tags) {
    // An empty list passes. A bad tag in a later list also discards the lists copied before it,
    // since sets is local and is returned only at the end.
    if (!std::all_of(from->begin(), from->end(), isGeoRuleSetTag)) return std::nullopt;
    *to = *from;
  }
  return sets;
}

// Filled by position, so the order must follow AppSplitTunnelConfig. Package IDs and the
// validation errors are passed on exactly as the bundle has them.
AppSplitTunnelConfig runtimeBundleAppRules(const runtimeBundleEnvelope& env) {
  const AppSplitTunnelConfig& a = env.Routing.app_rules;
  return AppSplitTunnelConfig{trimSpace(a.Mode), a.PackageIDs, trimSpace(a.PlatformSupportLevel),
                              trimSpace(a.RuleSource), a.ValidationErrors};
}

std::optional<DNSSurvivabilityConfig> runtimeDNSSurvivability(const runtimeBundleEnvelope& env) {
  // An absent block stays absent instead of becoming a record of defaults, so later code can tell
  // "no contract" from one whose flags are false.
  if (!env.DNS.survivability) return std::nullopt;
  const bundleDNSSurvivability& s = *env.DNS.survivability;
  DNSSurvivabilityConfig out;
  out.ContractID = trimSpace(s.contract_id);
  out.ResolverStrategy = trimSpace(s.resolver_strategy);
  out.EncryptedTransportRequired = s.encrypted_transport_required;
  out.PlaintextFallbackAllowed = s.plaintext_fallback_allowed;
  out.LeakGuardRequired = s.leak_guard_required;
  out.BootstrapIsolated = s.bootstrap_isolated;
  out.ConsistencyProbeRequired = s.consistency_probe_required;
  out.PollutionNegativeControlRequired = s.pollution_negative_control_required;
  out.MinResolverQuorum = s.min_resolver_quorum;
  out.ProbeTargets =
      DNSSurvivabilityProbeTargets{s.probe_targets.public_ip, s.probe_targets.consistency_domains,
                                   s.probe_targets.encrypted_resolver_urls};
  return out;
}

// Keeps the bundle's order and drops no rule. Type and outbound tag are trimmed, while the domain
// and IP lists are copied untouched.
std::vector<XrayRoutingRule> runtimeXrayRoutingRules(const runtimeBundleEnvelope& env) {
  std::vector<XrayRoutingRule> rules;
  rules.reserve(env.Routing.XrayRoutingRules.size());
  for (const auto& r : env.Routing.XrayRoutingRules) {
    rules.push_back(XrayRoutingRule{trimSpace(r.type), r.domain, r.ip, trimSpace(r.outboundTag)});
  }
  return rules;
}

// Copies without checking; validateRuntimeGeoAssets judges the same block beforehand. The URLs are
// trimmed here just as they are there, so the stored text is the one that was compared with the
// expected URL.
std::optional<RoutingGeoAssetsConfig> runtimeGeoAssets(const runtimeBundleEnvelope& env) {
  if (!env.Routing.geo_assets) return std::nullopt;
  const RoutingGeoAssetsConfig& g = *env.Routing.geo_assets;
  RoutingGeoAssetsConfig out;
  out.AssetSetID = trimSpace(g.AssetSetID);
  out.Version = g.Version;
  out.SHA256 = trimSpace(g.SHA256);
  out.DownloadURL = trimSpace(g.DownloadURL);
  out.RollbackDownloadURL = trimSpace(g.RollbackDownloadURL);
  out.RollbackVersion = g.RollbackVersion;
  out.RollbackSHA256 = trimSpace(g.RollbackSHA256);
  out.PublishedAt = trimSpace(g.PublishedAt);
  out.ExpiresAt = trimSpace(g.ExpiresAt);
  out.MaxAgeSec = g.MaxAgeSec;
  out.RollbackPublishedAt = trimSpace(g.RollbackPublishedAt);
  out.RollbackExpiresAt = trimSpace(g.RollbackExpiresAt);
  out.UpdateChannel = trimSpace(g.UpdateChannel);
  return out;
}

}  // namespace desktopruntime
