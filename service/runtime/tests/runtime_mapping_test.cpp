/*
 * Checks the way from a parsed bundle to a runtime configuration. A fixture is changed as JSON and
 * parsed into an envelope, which may then get local choices that the bundle does not carry, such
 * as native TUN. ToRuntimeConfig copies the fields, runtimeConfigFromBundle adds the validators
 * and the signed transport check, and validatedRuntimeConfigFromBundle wraps the same values in a
 * type that proves they passed. Time is passed in as a reference, so outcomes do not depend on the
 * clock. The transport check sits in a replaceable slot shared by the process, so a test that
 * swaps it must put it back.
 */
#include "service/runtime/runtime_mapping.hpp"

#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qm/build_settings.hpp"
#include "service/runtime/awg_config.hpp"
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
using qm::time::TimePoint;

const std::string kXrayNative = "bundles/xray-native.json";
const std::string kXrayLegacy = "bundles/xray-legacy.json";
const std::string kAWG = "bundles/amneziawg.json";
const std::string kSmartAWG = "bundles/smart-awg.json";

TimePoint at(std::string_view text) {
  auto t = qm::time::parseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  // A text that does not parse is reported and replaced by the zero time. The mapping reads that
  // value as a request to skip the expiry check, so the reported failure is what keeps a typing
  // error from passing unnoticed.
  return t ? *t : qm::time::zeroTime();
}

// The routing asset window and the expiry rows are laid out around this instant. Moving it means
// moving those dates as well.
const TimePoint kNow = at("2025-06-01T00:00:00Z");

std::string originURL(std::string_view path) {
  // Takes the host from the build settings, so the expected URLs follow the configured origin. The
  // path must begin with a slash, and no port is written, because an explicit port is refused.
  return fmt::format("https://{}{}", qm::build::kDownloadOriginHost, path);
}

// Signed routing asset metadata valid at kNow: the current version from a day
// before to a day after, the rollback version half a day further back.
Json geoAssets() {
  // Both windows last exactly max_age_sec: 172800 seconds are 48 hours, from May 31 00:00 to June
  // 2 00:00 and from May 30 12:00 to June 1 12:00. Changing a date or the age alone breaks the
  // rule that expiry equals publication plus age. The version numbers also appear in the URLs and
  // have to agree with them.
  return {{"asset_set_id", "ru-direct"},
          {"version", 7},
          {"sha256", std::string(64, 'a')},
          {"download_url", originURL("/routing/ru-direct/7.json")},
          {"rollback_download_url", originURL("/routing/ru-direct/6.json")},
          {"rollback_version", 6},
          {"rollback_sha256", std::string(64, 'b')},
          {"published_at", "2025-05-31T00:00:00Z"},
          {"expires_at", "2025-06-02T00:00:00Z"},
          {"max_age_sec", 172800},
          {"rollback_published_at", "2025-05-30T12:00:00Z"},
          {"rollback_expires_at", "2025-06-01T12:00:00Z"},
          {"update_channel", "stable"}};
}

Json geoRuleSets() {
  // The values sit on the limits that must still pass: one file has the largest size, 4194304
  // bytes, and the other the smallest, 1. The first digest is in capitals to show that it is
  // stored in lower case.
  return {{"contract", "quellmark.geo-rule-sets.v1"},
          {"files",
           {{{"kind", "xray_geoip"},
             {"url", originURL("/geo/geoip.dat")},
             {"sha256", std::string(64, 'C')},
             {"size", 4194304}},
            {{"kind", "xray_geosite"},
             {"url", originURL("/geo/geosite.dat")},
             {"sha256", std::string(64, 'd')},
             {"size", 1}}}},
          {"proxy_geosite", {"category-ads!cn"}},
          {"direct_geosite", {"ru", "category-gov@ru"}},
          {"direct_geoip", {"ru", "private"}}};
}

// A DNS filtering block whose baseline resolvers the bundle lists as its
// secure servers.
Mutation withFiltering() {
  return [](Json& j) {
    // Added to the fixture's resolvers, which its survivability probes name.
    j["dns"]["secure_servers"].push_back("https://base1.dns.example/dns-query");
    j["dns"]["secure_servers"].push_back("https://base2.dns.example/dns-query");
    // Two groups share the baseline profile, and the resolvers of both are among the secure
    // servers added above. The resolver of the ads group is not added there, as that rule concerns
    // only the fallback profile.
    j["dns"]["filtering"] = {{"profile", "ads"},
                             {"version", 1},
                             {"fallback", "baseline"},
                             {"resolver_groups",
                              {{{"profile", "ads"},
                                {"secure_servers", {"https://ads.dns.example/dns-query"}},
                                {"bootstrap_servers", {"192.0.2.53"}}},
                               {{"profile", "baseline"},
                                {"secure_servers", {"https://base1.dns.example/dns-query"}},
                                {"bootstrap_servers", {"192.0.2.54"}}},
                               {{"profile", "baseline"},
                                {"secure_servers", {"https://base2.dns.example/dns-query"}},
                                {"bootstrap_servers", {"192.0.2.55"}}}}}};
  };
}

runtimeBundleEnvelope envelopeOf(const std::string& path, const Mutation& change = {}) {
  // The change is made to the JSON before parsing, so it must still give a bundle that parses.
  // States that the parser would refuse are set on the returned envelope instead. A parse failure
  // is reported and yields an empty envelope.
  auto env = parseRuntimeBundle(mutated(fixture(path), change));
  EXPECT_TRUE(env.has_value()) << errorText(env);
  return env ? *env : runtimeBundleEnvelope{};
}

// Takes every lane through three stages: mapping with validation, the JSON round trip and the
// validated wrapper. The wrapper must hold the very values of the plain mapping.
TEST(RuntimeMapping, EveryLaneMapsValidatesAndRoundTrips) {
  struct Lane {
    std::string name;
    std::string fixture;
    Mutation change;
    bool nativeTUN;
    std::string executionLane;
  };
  // Smart AWG is the only row that ends with a named execution lane; the others leave it empty.
  // The last row combines the optional routing and DNS blocks, to show that they pass the
  // validators together.
  const Lane lanes[] = {
      {"xray native", kXrayNative, {}, true, ""},
      {"xray legacy", kXrayLegacy, {}, false, ""},
      {"amneziawg", kAWG, {}, false, ""},
      {"smart awg", kSmartAWG, {}, false, "xray-awg"},
      {"xray legacy with routing asset, geo rule sets and DNS filtering", kXrayLegacy,
       [](Json& j) {
         j["routing"]["geo_assets"] = geoAssets();
         j["routing"]["geo_rule_sets"] = geoRuleSets();
         // withFiltering returns a function, so the second pair of parentheses applies it to this
         // bundle. It adds to the DNS block and leaves the routing members set above alone.
         withFiltering()(j);
       },
       false, ""},
  };
  for (const auto& lane : lanes) {
    SCOPED_TRACE(lane.name);
    runtimeBundleEnvelope env = envelopeOf(lane.fixture, lane.change);
    // Native TUN is a local choice and not a member of the bundle, so it is set after parsing.
    env.localNativeTUN = lane.nativeTUN;
    auto cfg = runtimeConfigFromBundle(env, kNow);
    ASSERT_TRUE(cfg.has_value()) << errorText(cfg);
    EXPECT_EQ(cfg->WindowsNativeTUN, lane.nativeTUN);
    EXPECT_EQ(cfg->ExecutionLane, lane.executionLane);
    // Comparing two truth values checks both directions: the block is present for its own protocol
    // and absent for any other.
    EXPECT_EQ(cfg->Protocol == "xray.reality", cfg->Xray.has_value());
    EXPECT_EQ(cfg->Protocol == "amneziawg", cfg->AWG.has_value());

    RuntimeConfig copy;
    ASSERT_EQ(errorText(copy.UnmarshalJSON(cfg->MarshalJSON())), "");
    EXPECT_EQ(copy, *cfg);

    auto validated = validatedRuntimeConfigFromBundle(env, kNow);
    ASSERT_TRUE(validated.has_value()) << errorText(validated);
    EXPECT_TRUE(validated->validated());
    EXPECT_EQ(validated->config(), *cfg);
  }
}

TEST(RuntimeMapping, RefusalsWithExactMessages) {
  using EnvChange = std::function<void(runtimeBundleEnvelope&)>;
  struct Case {
    std::string name;
    std::string fixture;
    Mutation change;
    EnvChange envChange;
    // The instant at which expiry and asset freshness are judged; the zero time stands for no
    // reference.
    TimePoint reference;
    std::string want;  // empty: maps
  };
  // The fixtures' window lies far after kNow: these rows move it to end at t.
  const auto expiresAt = [](std::string t) {
    // The issue date moves along with the expiry so that the window still starts before it ends.
    // The text is captured by value, since the returned function is called after this helper has
    // returned.
    return [t](Json& j) {
      j["issued_at"] = "2025-01-01T00:00:00Z";
      j["expires_at"] = t;
    };
  };
  // Expiry is inclusive: 03:00 at +03:00 is midnight UTC, exactly kNow, and still maps. Half a
  // second earlier is refused, and the message prints that instant in UTC without its fraction,
  // 23:59:59Z. With a zero reference the bundle's expiry is skipped, but asset freshness cannot be
  // judged and is refused. Required texts holding only blanks count as missing, and an MTU of 575
  // falls one short of the lower bound.
  const std::vector<Case> cases = {
      // Lane and kill switch.
      {"execution lane of another protocol",
       kAWG,
       [](Json& j) {
         // The engine belongs to the Xray lane, so it is refused for an AmneziaWG bundle.
         j["execution"] = {{"contract", "quellmark.runtime-execution.v1"},
                           {"engine", "windows-xray-native"}};
       },
       {},
       kNow,
       "runtime_execution_invalid"},
      {"smart awg with the kill switch off",
       kSmartAWG,
       {},
       [](runtimeBundleEnvelope& e) { e.localKillSwitchMode = "off"; },
       kNow,
       "awg_smart_requires_kill_switch"},
      {"smart awg with soft mode",
       kSmartAWG,
       {},
       [](runtimeBundleEnvelope& e) { e.localKillSwitchMode = "soft"; },
       kNow,
       ""},
      // Required members, trimmed.
      {"blank session",
       kXrayLegacy,
       [](Json& j) { j["session_id"] = " \t"; },
       {},
       kNow,
       "runtime bundle session_id is required"},
      {"blank server id",
       kXrayLegacy,
       {},
       [](runtimeBundleEnvelope& e) { e.Server.ServerID = " "; },
       kNow,
       "runtime bundle server.server_id is required"},
      {"no host",
       kXrayLegacy,
       [](Json& j) { j["server"].erase("host"); },
       {},
       kNow,
       "runtime bundle server.host is required"},
      {"port 0",
       kXrayLegacy,
       [](Json& j) { j["server"]["port"] = 0; },
       {},
       kNow,
       "runtime bundle server.port is required"},
      {"blank routing mode",
       kXrayLegacy,
       [](Json& j) { j["routing"]["mode"] = " "; },
       {},
       kNow,
       "runtime bundle routing.mode is required"},
      {"no mtu",
       kAWG,
       [](Json& j) { j["policy"].erase("mtu"); },
       {},
       kNow,
       "runtime bundle policy.mtu is required"},
      // Expiry against the reference time.
      {"no expiry",
       kXrayLegacy,
       [](Json& j) { j.erase("expires_at"); },
       {},
       kNow,
       "runtime bundle expires_at is invalid"},
      {"expires at the reference time",
       kXrayLegacy,
       expiresAt("2025-06-01T03:00:00+03:00"),
       {},
       kNow,
       ""},
      {"expired a second ago",
       kXrayLegacy,
       expiresAt("2025-06-01T02:59:59.5+03:00"),
       {},
       kNow,
       "runtime bundle expired at 2025-05-31T23:59:59Z"},
      {"zero reference skips the expiry",
       kXrayLegacy,
       expiresAt("2025-01-02T00:00:00Z"),
       {},
       qm::time::zeroTime(),
       ""},
      {"zero reference with geo assets",
       kXrayLegacy,
       [](Json& j) { j["routing"]["geo_assets"] = geoAssets(); },
       {},
       qm::time::zeroTime(),
       "routing geo_assets freshness requires a reference time"},
      // DNS filtering.
      {"filtering off the routing core",
       kAWG,
       withFiltering(),
       {},
       kNow,
       "dns.filtering is unsupported for protocol \"amneziawg\""},
      {"filtering null",
       kXrayLegacy,
       [](Json& j) { j["dns"]["filtering"] = nullptr; },
       {},
       kNow,
       "invalid dns.filtering"},
      {"baseline resolver not among the secure servers",
       kXrayLegacy,
       [&](Json& j) {
         withFiltering()(j);
         // Only the first baseline resolver is left in the list. The second baseline group now
         // names an unlisted one, and a single such resolver is enough to refuse the block.
         j["dns"]["secure_servers"] = {"https://base1.dns.example/dns-query"};
       },
       {},
       kNow,
       "invalid dns.filtering"},
      // Protocols.
      {"wireguard without a private profile",
       kAWG,
       {},
       [](runtimeBundleEnvelope& e) {
         // WireGuard counts as a routing core protocol, yet the mapping accepts it only from a
         // private profile. The protocol is changed on the envelope, after the bundle has been
         // parsed as AmneziaWG.
         e.Protocol = "wireguard";
         e.AWG.reset();
       },
       kNow,
       "unsupported runtime protocol \"wireguard\""},
      // Validators and the transport check come after the mapping.
      {"validator error passes through",
       kXrayLegacy,
       [](Json& j) { j["policy"]["mtu"] = 575; },
       {},
       kNow,
       "policy mtu must be between 576 and 9000"},
      {"signed transport block without its check",
       kXrayLegacy,
       [](Json& j) {
         // Without a replacement the transport check refuses any block, so the row fails even
         // though the rest of the bundle is valid.
         j["transport"] = {{"contract", "quellmark.xray-transport.go.v1"}};
       },
       {},
       kNow,
       "transport_block_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtimeBundleEnvelope env = envelopeOf(c.fixture, c.change);
    // An empty std::function throws when called, so rows without an envelope change are skipped
    // here.
    if (c.envChange) c.envChange(env);
    auto cfg = runtimeConfigFromBundle(env, c.reference);
    EXPECT_EQ(errorText(cfg), c.want);
    // The wrapper has to refuse with the same words as the plain mapping, so callers may switch
    // between the two without handling other errors.
    EXPECT_EQ(errorText(validatedRuntimeConfigFromBundle(env, c.reference)), c.want);
  }
}

// Holding a ValidatedRuntimeConfig must prove that its exact values passed
// validation: nothing else builds one, and a move takes the proof along.
static_assert(!std::is_constructible_v<ValidatedRuntimeConfig, RuntimeConfig>);
// With no default constructor, an object cannot start out without a checked configuration. The
// state without proof arises only by moving from one.
static_assert(!std::is_default_constructible_v<ValidatedRuntimeConfig>);

TEST(ValidatedRuntimeConfig, MadeOnlyByTheProtocolValidation) {
  auto mapped = runtimeConfigFromBundle(envelopeOf(kSmartAWG), kNow);
  ASSERT_TRUE(mapped.has_value()) << errorText(mapped);

  // Works on a copy, because the intact mapping is needed below as the value that passes.
  RuntimeConfig broken = *mapped;
  broken.Policy.MTU = 100;
  // The wrapper passes on the text of the protocol validator unchanged. An MTU of 100 is below the
  // minimum of 576, so both calls must fail.
  EXPECT_EQ(errorText(ValidatedRuntimeConfig::validate(broken)),
            errorText(validateRuntimeConfigForProtocol(broken)));
  // Two empty texts would also have compared equal above; this makes sure that there really was an
  // error.
  EXPECT_NE(errorText(ValidatedRuntimeConfig::validate(broken)), "");

  auto validated = ValidatedRuntimeConfig::validate(*mapped);
  ASSERT_TRUE(validated.has_value()) << errorText(validated);
  // A copy carries the proof along and leaves the original valid, so the original can still be
  // moved from below.
  const ValidatedRuntimeConfig copy = *validated;
  EXPECT_TRUE(copy.validated());
  EXPECT_EQ(copy.config(), *mapped);

  ValidatedRuntimeConfig taken = std::move(*validated);
  EXPECT_TRUE(taken.validated());
  EXPECT_EQ(taken.config(), *mapped);
  // Asking a moved-from object is intended here: it must deny its proof, because its values may be
  // gone.
  EXPECT_FALSE(validated->validated());  // NOLINT(bugprone-use-after-move)

  ValidatedRuntimeConfig assigned = copy;
  // The target already holds a proof of its own, so the check that matters after the assignment is
  // that the source has lost its one.
  assigned = std::move(taken);
  EXPECT_TRUE(assigned.validated());
  EXPECT_FALSE(taken.validated());  // NOLINT(bugprone-use-after-move)
}

// On the native lane a mode from the hand-off decides the kill switch, and the bundle's flag
// counts only when the mode is empty. Soft and strict both switch it on; off switches it off even
// if the bundle asks for it.
TEST(RuntimeMapping, NativeLaneKillSwitchFollowsTheHandoffMode) {
  struct Case {
    bool nativeTUN;
    std::string mode;
    bool bundleKillSwitch;
    bool wantKillSwitch;
    std::string want;
  };
  const std::string off = "Windows native TUN requires kill switch enabled";
  const Case cases[] = {
      {true, "soft", false, true, ""},
      {true, "strict", false, true, ""},
      {true, "off", true, false, off},
      {true, "", false, false, off},
      {true, "", true, true, ""},
      // The legacy lane keeps the bundle's choice.
      {false, "soft", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("native={} mode='{}' bundle={}", c.nativeTUN, c.mode, c.bundleKillSwitch));
    // The native fixture serves the legacy row as well, so the local TUN choice alone makes the
    // difference between the lanes.
    runtimeBundleEnvelope env =
        envelopeOf(kXrayNative, [&](Json& j) { j["policy"]["kill_switch"] = c.bundleKillSwitch; });
    env.localNativeTUN = c.nativeTUN;
    env.localKillSwitchMode = c.mode;
    // Two stages are told apart here. The mapping succeeds even if the kill switch ends up off,
    // which lets its value be inspected; the refusal comes only from the validation that
    // runtimeConfigFromBundle adds.
    auto mapped = ToRuntimeConfig(env, kNow);
    ASSERT_TRUE(mapped.has_value()) << errorText(mapped);
    EXPECT_EQ(mapped->Policy.KillSwitch, c.wantKillSwitch);
    EXPECT_EQ(errorText(runtimeConfigFromBundle(env, kNow)), c.want);
  }
}

// Follows single fields through the mapping. Many inputs are padded with blanks, so the expected
// values show which members are trimmed and which are taken as written.
TEST(RuntimeMapping, FieldTable) {
  runtimeBundleEnvelope env = envelopeOf(kXrayLegacy, [](Json& j) {
    // Replaces the whole DNS block instead of editing it, which leaves out the servers and both
    // flags. The defaults for these are checked below.
    j["dns"] = {{"mode", " tunnel "},
                {"profile_id", " p1 "},
                {"bootstrap_servers", {"192.0.2.1"}},
                {"secure_servers", {"https://dns.example/dns-query"}},
                {"survivability",
                 {{"contract_id", " c "},
                  {"resolver_strategy", " remote_first "},
                  {"encrypted_transport_required", true},
                  {"min_resolver_quorum", 2},
                  {"probe_targets", {{"public_ip", {"192.0.2.9"}}}}}}};
    j["routing"] = {{"mode", " full_tunnel "},
                    {"dns_mode", " remote "},
                    {"allowed_ips", {"10.0.0.0/8"}},
                    {"ipv6", true},
                    {"allow_lan", true},
                    {"app_rules",
                     {{"mode", " exclude_only "},
                      {"packages", {" C:\\a.exe "}},
                      {"platform_support_level", " full "},
                      {"rule_source", " user "}}},
                    {"domestic_bypass_default", false},
                    {"domestic_domain_suffixes", {" ru"}},
                    {"geo_assets", geoAssets()}};
    j["routing"]["geo_assets"]["update_channel"] = " beta ";
    j["policy"]["leak_defense"] = {{"interface_visibility", " hidden "}, {"strict_dns", true}};
    j["refresh"] = {{"strategy", "safe_boundary"},
                    {"recommended_after", "2098-12-31T18:00:00Z"},
                    {"recommended_interval_sec", 3600},
                    {"retry_after_sec", 60},
                    {"stale_after", "2099-01-01T00:00:00Z"}};
    j["xray"]["server_name"] = " www.example.org ";
    j["xray"]["transport"] = {{"network", " tcp "}};
    j["xray"]["fragment"] = {{"packets", " tlshello "}, {"length", "100-200"}, {"interval", "1"}};
    // The block is kept as JSON text, and 1.0 must not turn into 1 on the way.
    j["transport"] = {{"b", 1.0}};
  });
  // Set on the envelope, after parsing, with blanks around the type and the outbound tag so that
  // trimming can be seen on them too.
  env.Routing.XrayRoutingRules = {{" field ", {"domain:ru"}, {}, " direct "}};
  auto rules = std::make_shared<const LocalSiteRules>(
      LocalSiteRules{"quellmark.local-site-rules.v1", "exceptions", {}});
  env.localSiteRulesBlock = localSiteRulesBlock{"{}", rules};

  // Uses the bare mapping, as the transport block above would be refused by the default check in
  // runtimeConfigFromBundle.
  auto mapped = ToRuntimeConfig(env, kNow);
  ASSERT_TRUE(mapped.has_value()) << errorText(mapped);
  const RuntimeConfig& c = *mapped;
  EXPECT_EQ(c.SignedTransport, R"({"b":1.0})");
  EXPECT_EQ(c.Server.BootstrapIPs, std::vector<std::string>{"198.51.100.20"});
  EXPECT_EQ(c.DNS.Mode, "tunnel");
  EXPECT_EQ(c.DNS.ProfileID, "p1");
  // With no servers in the bundle, the routing core gets the public resolvers; the leak guard
  // defaults to on and the plaintext fallback to off.
  EXPECT_EQ(c.DNS.Servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(c.DNS.LeakGuard, true);
  EXPECT_EQ(c.DNS.AllowPlaintextFallback, false);
  EXPECT_EQ(c.DNS.SecureServers, std::vector<std::string>{"https://dns.example/dns-query"});
  ASSERT_TRUE(c.DNS.Survivability.has_value());
  EXPECT_EQ(c.DNS.Survivability->ContractID, "c");
  EXPECT_EQ(c.DNS.Survivability->ResolverStrategy, "remote_first");
  EXPECT_TRUE(c.DNS.Survivability->EncryptedTransportRequired);
  EXPECT_EQ(c.DNS.Survivability->MinResolverQuorum, 2);
  EXPECT_EQ(c.DNS.Survivability->ProbeTargets.PublicIP, std::vector<std::string>{"192.0.2.9"});
  // The routing mode keeps its blanks, while the DNS mode on the next line loses them. The
  // difference has effects: AllowedIPsOrDefault does not recognise a padded full_tunnel.
  EXPECT_EQ(c.Routing.Mode, " full_tunnel ");
  EXPECT_EQ(c.Routing.DNSMode, "remote");
  EXPECT_EQ(c.Routing.AllowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(c.Routing.IPv6);
  EXPECT_TRUE(c.Routing.AllowLAN);
  // Mode, support level and rule source are trimmed, but the package entries are not, so a padded
  // path stays padded.
  EXPECT_EQ(c.Routing.AppRules,
            (AppSplitTunnelConfig{"exclude_only", {" C:\\a.exe "}, "full", "user", {}}));
  // Shared pointers compare by address, so this proves that the mapping passes on the same rules
  // object and does not copy it.
  EXPECT_EQ(c.Routing.LocalSiteRules, rules);
  EXPECT_EQ(c.Routing.DomesticBypassDefault, false);
  // The leading blank survives: domain suffixes are taken over as they are listed.
  EXPECT_EQ(c.Routing.DomesticDomainSuffixes, std::vector<std::string>{" ru"});
  EXPECT_EQ(c.Routing.XrayRoutingRules,
            (std::vector<XrayRoutingRule>{{"field", {"domain:ru"}, {}, "direct"}}));
  ASSERT_TRUE(c.Routing.GeoAssets.has_value());
  EXPECT_EQ(c.Routing.GeoAssets->UpdateChannel, "beta");
  EXPECT_EQ(c.Routing.GeoAssets->Version, 7);
  EXPECT_FALSE(c.Routing.GeoRuleSets.has_value());
  EXPECT_EQ(c.Policy.LeakDefense.InterfaceVisibility, "hidden");
  EXPECT_EQ(c.Policy.LeakDefense.StrictDNS, true);
  // A flag missing from the bundle stays absent and is not turned into false, so later code can
  // still tell the two apart.
  EXPECT_FALSE(c.Policy.LeakDefense.NormalizeMTU.has_value());
  EXPECT_EQ(c.Refresh, (RefreshConfig{"safe_boundary", "2098-12-31T18:00:00Z", 3600, 60,
                                      "2099-01-01T00:00:00Z"}));
  ASSERT_TRUE(c.Xray.has_value());
  EXPECT_EQ(c.Xray->ServerName, "www.example.org");
  EXPECT_EQ(c.Xray->Transport.Network, "tcp");
  EXPECT_EQ(c.Xray->Fragment, (XrayFragmentConfig{"tlshello", "100-200", "1"}));
  // Only the block of the bundle's own protocol is filled. The source stays empty too, as a mapped
  // bundle is not a private profile.
  EXPECT_FALSE(c.AWG.has_value());
  EXPECT_TRUE(c.Source.empty());
  EXPECT_FALSE(c.WireGuard.has_value());
}

TEST(RuntimeMapping, AmneziaWGBlockAndSmartLane) {
  runtimeBundleEnvelope env = envelopeOf(kSmartAWG, [](Json& j) {
    // Two private ranges are requested on purpose, as the Smart AWG lane is expected to replace
    // them.
    j["routing"]["allowed_ips"] = {"10.0.0.0/8", "192.168.0.0/16"};
    j["dns"].erase("servers");
    j["dns"].erase("leak_guard");
    j["dns"].erase("allow_plaintext_fallback");
  });
  // The padding is added after parsing, so it must be the mapping that removes it, the line break
  // included.
  env.AWG->PrivateKey = " " + env.AWG->PrivateKey + "\n";
  auto cfg = runtimeConfigFromBundle(env, kNow);
  ASSERT_TRUE(cfg.has_value()) << errorText(cfg);
  EXPECT_EQ(cfg->ExecutionLane, "xray-awg");
  EXPECT_TRUE(cfg->IsSmartAWG());
  // The tunnel takes all IPv4 traffic whatever prefixes the bundle listed.
  EXPECT_EQ(cfg->Routing.AllowedIPs, std::vector<std::string>{"0.0.0.0/0"});
  // The Smart AWG lane runs on the routing core, so without bundle servers
  // the tunnel uses the public resolvers rather than the AmneziaWG ones.
  EXPECT_EQ(cfg->DNS.Servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(cfg->DNS.LeakGuard, true);
  EXPECT_EQ(cfg->DNS.AllowPlaintextFallback, false);
  EXPECT_EQ(cfg->AWG->PrivateKey, "w6QeAVfF3LKNVjn7N8wKAT6yf4GjNxAylQ/rBM/xSDc=");
  EXPECT_EQ(cfg->AWG->H1, (std::vector<std::int64_t>{1000, 1999}));

  // The plain AmneziaWG lane loses its servers and leak guard in the same way, to contrast its
  // fallback with the one above.
  runtimeBundleEnvelope inProcess = envelopeOf(kAWG, [](Json& j) {
    j["dns"].erase("servers");
    j["dns"].erase("leak_guard");
  });
  auto mapped = ToRuntimeConfig(inProcess, kNow);
  ASSERT_TRUE(mapped.has_value()) << errorText(mapped);
  // Off the routing core, the resolvers come from the protocol block itself and not from the
  // public pair.
  EXPECT_EQ(mapped->DNS.Servers, inProcess.AWG->DNS);
  EXPECT_TRUE(mapped->ExecutionLane.empty());
}

// Calls the freshness check directly on the envelope, so no other validator can speak first. One
// change is made per row, starting from metadata valid at kNow.
TEST(RuntimeMapping, GeoAssetFreshness) {
  using Change = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Change change;
    TimePoint reference;
    std::string want;
  };
  // Shared by two rows whose dates are written differently but denote the same instants.
  const std::string current =
      "routing geo_assets current metadata is outside validity window: "
      "published_at=2025-05-31T00:00:00Z expires_at=2025-06-02T00:00:00Z";
  // Current and rollback windows must both contain the reference, so the usable span runs from May
  // 31 00:00 to June 1 12:00, ends included; one second later the rollback is refused. Expiry must
  // equal publication plus 172800 seconds to the second. An age near the integer limit must end in
  // that same mismatch and not wrap round to a matching date.
  const std::vector<Case> cases = {
      {"valid", {}, kNow, ""},
      {"window start is inside", {}, at("2025-05-31T00:00:00Z"), ""},
      {"window end is inside", {}, at("2025-06-01T12:00:00Z"), ""},
      {"blank asset set", [](Json& g) { g["asset_set_id"] = " "; }, kNow,
       "routing geo_assets freshness identity is incomplete"},
      {"no rollback version", [](Json& g) { g.erase("rollback_version"); }, kNow,
       "routing geo_assets freshness identity is incomplete"},
      {"blank rollback URL", [](Json& g) { g["rollback_download_url"] = "  "; }, kNow,
       "routing geo_assets download URLs are required"},
      {"max age 0", [](Json& g) { g["max_age_sec"] = 0; }, kNow,
       "routing geo_assets max_age_sec must be positive"},
      {"rollback not older", [](Json& g) { g["rollback_version"] = 7; }, kNow,
       "routing geo_assets rollback_version must be older than version"},
      {"published blank", [](Json& g) { g["published_at"] = " "; }, kNow,
       "routing geo_assets published_at is required"},
      {"published with a fraction", [](Json& g) { g["published_at"] = "2025-05-31T00:00:00.5Z"; },
       kNow, "routing geo_assets published_at must use whole-second precision"},
      {"rollback expiry missing", [](Json& g) { g.erase("rollback_expires_at"); }, kNow,
       "routing geo_assets rollback_expires_at is required"},
      {"expiry a second off", [](Json& g) { g["expires_at"] = "2025-06-02T00:00:01Z"; }, kNow,
       "routing geo_assets expires_at must equal published_at + max_age_sec"},
      {"max age near the integer limit",
       [](Json& g) { g["max_age_sec"] = std::numeric_limits<std::int64_t>::max(); }, kNow,
       "routing geo_assets expires_at must equal published_at + max_age_sec"},
      {"rollback expiry a second off",
       [](Json& g) { g["rollback_expires_at"] = "2025-06-01T11:59:59Z"; }, kNow,
       "routing geo_assets rollback_expires_at must equal rollback_published_at + max_age_sec"},
      {"before publication", {}, at("2025-05-30T23:59:59Z"), current},
      {"rollback expired",
       {},
       at("2025-06-01T12:00:01Z"),
       "routing geo_assets rollback metadata is outside validity window: "
       "published_at=2025-05-30T12:00:00Z expires_at=2025-06-01T12:00:00Z"},
      {"offset times print in UTC",
       [](Json& g) {
         // 03:00 at +03:00 is midnight UTC, so publication plus age still matches and only the
         // late reference fails. The message prints the instants in UTC, not as they were written.
         g["published_at"] = "2025-05-31T03:00:00+03:00";
         g["expires_at"] = "2025-06-02T03:00:00+03:00";
       },
       at("2025-06-03T00:00:00Z"), current},
      {"download URL with a port",
       [](Json& g) {
         // Port 443 is the default for https, yet the URL is refused: it is compared as text with
         // the one built from the asset set and the version.
         g["download_url"] =
             fmt::format("https://{}:443/routing/ru-direct/7.json", qm::build::kDownloadOriginHost);
       },
       kNow,
       "routing geo_assets download_url must equal " + originURL("/routing/ru-direct/7.json")},
      {"padded URLs and id compare trimmed",
       [](Json& g) {
         // Blanks around the identifier and the URL are removed before the expected URL is built
         // and compared.
         g["asset_set_id"] = " ru-direct ";
         g["download_url"] = " " + originURL("/routing/ru-direct/7.json") + " ";
       },
       kNow, ""},
      {"rollback URL of another version",
       [](Json& g) { g["rollback_download_url"] = originURL("/routing/ru-direct/5.json"); }, kNow,
       "routing geo_assets rollback_download_url must equal " +
           originURL("/routing/ru-direct/6.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtimeBundleEnvelope env = envelopeOf(kXrayLegacy, [&](Json& j) {
      j["routing"]["geo_assets"] = geoAssets();
      // The change receives only the asset block. The empty function of the unchanged rows has to
      // be skipped, because calling it would throw.
      if (c.change) c.change(j["routing"]["geo_assets"]);
    });
    EXPECT_EQ(errorText(validateRuntimeGeoAssets(env, c.reference)), c.want);
  }

  // A padded time is malformed, not missing; the reader's reason follows.
  runtimeBundleEnvelope padded = envelopeOf(kXrayLegacy, [](Json& j) {
    j["routing"]["geo_assets"] = geoAssets();
    // A leading blank is enough to spoil the time, whereas the identifier and the URLs are
    // trimmed. Only a wholly blank time counts as missing.
    j["routing"]["geo_assets"]["published_at"] = " 2025-05-31T00:00:00Z";
  });
  const std::string text = errorText(validateRuntimeGeoAssets(padded, kNow));
  EXPECT_TRUE(text.starts_with("routing geo_assets published_at is invalid: parsing time "))
      << text;
}

// The rule sets are an optional extra: one bad member drops the whole block, but the configuration
// still maps without it. This differs from the asset metadata, where a fault refuses the bundle.
TEST(RuntimeMapping, GeoRuleSetsAreAdmittedWholeOrNotAtAll) {
  using Change = std::function<void(Json&)>;
  struct Case {
    std::string name;
    Change change;
  };
  // Some rows lie one step beyond a limit: 4194305 bytes against the accepted 4194304, 63 digest
  // characters against 64 and a tag of 65 characters against 64. The URL is not trimmed here, so
  // padding alone refuses the block.
  const std::vector<Case> refused = {
      {"other contract", [](Json& g) { g["contract"] = "quellmark.geo-rule-sets.v2"; }},
      {"unlisted kind", [](Json& g) { g["files"][0]["kind"] = "sing_geoip"; }},
      {"other host", [](Json& g) { g["files"][0]["url"] = "https://cdn.example/geo/geoip.dat"; }},
      {"host with a port",
       [](Json& g) {
         // The port is the default one for https, but the host has to match without any port.
         g["files"][0]["url"] =
             fmt::format("https://{}:443/geo/geoip.dat", qm::build::kDownloadOriginHost);
       }},
      {"plain http",
       [](Json& g) {
         g["files"][0]["url"] = fmt::format("http://{}/geoip.dat", qm::build::kDownloadOriginHost);
       }},
      {"padded URL", [](Json& g) { g["files"][0]["url"] = " " + originURL("/geo/geoip.dat"); }},
      {"short digest", [](Json& g) { g["files"][1]["sha256"] = std::string(63, 'a'); }},
      {"size 0", [](Json& g) { g["files"][1]["size"] = 0; }},
      {"size above 4 MiB", [](Json& g) { g["files"][0]["size"] = 4194305; }},
      {"only one file", [](Json& g) { g["files"].erase(1); }},
      {"tag with a capital", [](Json& g) { g["direct_geoip"][1] = "Private"; }},
      {"tag starting with a dot", [](Json& g) { g["proxy_geosite"][0] = ".ads"; }},
      {"tag of 65 characters", [](Json& g) { g["direct_geosite"][0] = std::string(65, 'a'); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    runtimeBundleEnvelope env = envelopeOf(kXrayLegacy, [&](Json& j) {
      j["routing"]["geo_rule_sets"] = geoRuleSets();
      c.change(j["routing"]["geo_rule_sets"]);
    });
    EXPECT_FALSE(runtimeGeoRuleSets(env).has_value());
    // Goes through the full mapping as well, to show that the refused block leads neither to an
    // error nor to a partly filled set.
    auto cfg = runtimeConfigFromBundle(env, kNow);
    ASSERT_TRUE(cfg.has_value()) << errorText(cfg);
    EXPECT_FALSE(cfg->Routing.GeoRuleSets.has_value());
  }

  runtimeBundleEnvelope env = envelopeOf(kXrayLegacy, [](Json& j) {
    j["routing"]["geo_rule_sets"] = geoRuleSets();
    // A repeated file is accepted and kept as a third entry, so the list is neither checked for
    // duplicates nor merged.
    j["routing"]["geo_rule_sets"]["files"].push_back(j["routing"]["geo_rule_sets"]["files"][0]);
    // Exactly 64 characters, the longest tag accepted here; the refused row above had one more.
    j["routing"]["geo_rule_sets"]["direct_geosite"].push_back(std::string(64, 'z'));
  });
  auto sets = runtimeGeoRuleSets(env);
  ASSERT_TRUE(sets.has_value());
  // The expected entry holds a file name in place of the kind, and the digest in lower case
  // although the block gave it in capitals.
  const GeoRuleSetFile geoip{"geoip.dat", originURL("/geo/geoip.dat"), std::string(64, 'c'),
                             4194304};
  const GeoRuleSetFile geosite{"geosite.dat", originURL("/geo/geosite.dat"), std::string(64, 'd'),
                               1};
  // Order is kept along with the duplicate: the two original files first, then the repeated one.
  EXPECT_EQ(sets->Files, (std::vector<GeoRuleSetFile>{geoip, geosite, geoip}));
  EXPECT_EQ(sets->ProxyGeosite, std::vector<std::string>{"category-ads!cn"});
  EXPECT_EQ(sets->DirectGeosite,
            (std::vector<std::string>{"ru", "category-gov@ru", std::string(64, 'z')}));
  EXPECT_EQ(sets->DirectGeoip, (std::vector<std::string>{"ru", "private"}));

  // Admission looks at the scheme and the host only: user information is
  // left for the compiler's geo bootstrap admission to refuse.
  const std::string withUser =
      fmt::format("https://user@{}/geo/geoip.dat", qm::build::kDownloadOriginHost);
  env = envelopeOf(kXrayLegacy, [&](Json& j) {
    j["routing"]["geo_rule_sets"] = geoRuleSets();
    j["routing"]["geo_rule_sets"]["files"][0]["url"] = withUser;
  });
  sets = runtimeGeoRuleSets(env);
  ASSERT_TRUE(sets.has_value());
  // The URL is stored unchanged, user part included, so the later check sees what the bundle said.
  EXPECT_EQ(sets->Files[0].URL, withUser);
}

TEST(RuntimeMapping, SignedTransportCheckIsReplaceable) {
  static bool seenAllowed = false;
  static std::string seenBlock;
  runtimeBundleEnvelope env = envelopeOf(kXrayLegacy, [](Json& j) {
    j["transport"] = {{"contract", "x"}};
  });
  // Starts as a failure, so the checks below cannot pass unless the mapping inside the block has
  // really stored its result.
  qm::Result<RuntimeConfig> cfg = qm::fail("unset");
  {
    SlotStandIn<SignedTransportValidator> standIn(
        &setSignedTransportValidator, [](bool allowed, const RuntimeConfig& cfg) -> qm::Status {
          seenAllowed = allowed;
          seenBlock = cfg.SignedTransport;
          return {};
        });
    cfg = runtimeConfigFromBundle(env, kNow);
  }
  ASSERT_TRUE(cfg.has_value()) << errorText(cfg);
  // The mapping calls the check with true and with the configuration already filled, so the
  // block's text is in place by then.
  EXPECT_TRUE(seenAllowed);
  EXPECT_EQ(seenBlock, R"({"contract":"x"})");
  EXPECT_EQ(cfg->SignedTransport, seenBlock);

  // The default again: no block passes, any block is refused.
  EXPECT_EQ(errorText(runtimeConfigFromBundle(env, kNow)), "transport_block_invalid");
  // A bundle without a transport block passes the default check, so the refusal above is due to
  // the block alone.
  EXPECT_EQ(errorText(runtimeConfigFromBundle(envelopeOf(kXrayLegacy), kNow)), "");
}

}  // namespace
}  // namespace desktopruntime
