/*
 * Checks the routing block of the client configuration, from single selectors up to the whole
 * document. The selector tests cover the string checks; the geo asset and application rule tests
 * cover the two nested objects; the RoutingConfig tests then read complete blocks in which those
 * objects sit. Most cases start from a valid document, change a few members through edited and
 * compare the exact message, so both the wording and the order of the checks are fixed. Accepted
 * values are written out and read again to show that nothing is lost.
 */
#include <gtest/gtest.h>

#include "client/app/core/runtime/app_split_tunnel_config.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/runtime/routing_geo_asset_config.hpp"
#include "client/app/core/runtime/routing_selectors.hpp"
#include "client/app/core/runtime/runtime_build_values.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"

namespace qm::client::runtime {
namespace {

using testing::Change;
using testing::edited;
using testing::errorText;
using testing::kRemove;

// ---- Selector checks -----------------------------------------------------------

TEST(RoutingSelectorsTest, HostAndSuffixChecks) {
  // 63 characters is the longest label DNS allows, so the pair tests both sides of that limit.
  const QString label63(63, QLatin1Char('a'));
  const QString label64(64, QLatin1Char('a'));
  // An exact host needs at least two labels and no wildcard. A suffix may be a single label and
  // may start with one "*." or one ".", but not with a repeated wildcard, and something must
  // follow the prefix. Surrounding spaces and upper case are accepted by both checks.
  struct Case {
    QString value;
    bool exactHost;
    bool suffix;
  } cases[] = {
      {"example.com", true, true},
      {"com", false, true},  // one label: a suffix only
      {" Mail.Example.COM ", true, true},
      {"*.example.com", false, true},
      {".example.com", false, true},
      {"*.*.example.com", false, false},
      {"ex*ample.com", false, false},
      {"*", false, false},
      {"*.", false, false},
      {".*", false, false},
      {".", false, false},
      {"a_b.example", false, false},
      {"-a.example", false, false},
      {"a-.example", false, false},
      {"a..example", false, false},
      {"example.com.", false, false},
      {label63 + ".example", true, true},
      {label64 + ".example", false, false},
      {"10.0.0.1", false, true},  // an address is no host; its labels are digits
      {"fd00::1", false, false},
      {"example.com:443", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidRoutingExactHost(c.value), c.exactHost) << c.value.toStdString();
    EXPECT_EQ(isValidRoutingDomainSuffixPattern(c.value), c.suffix) << c.value.toStdString();
  }
  // This lower-level check does not fold case, so callers must canonicalise first. The second
  // argument tells whether a single label is enough.
  EXPECT_FALSE(isValidRoutingLabels(u"Example.com", false));
  EXPECT_FALSE(isValidRoutingLabels(u"example", false));
  EXPECT_TRUE(isValidRoutingLabels(u"example", true));
  // A leading "*." is kept while a leading "." is dropped, so ".example.com" and "example.com"
  // become the same entry but "*.example.com" remains a different one.
  EXPECT_EQ(canonicalizeRoutingDomainSuffix(u" *.Example.COM"), QStringLiteral("*.example.com"));
  EXPECT_EQ(canonicalizeRoutingDomainSuffix(u".Example.com"), QStringLiteral("example.com"));
  EXPECT_EQ(canonicalizeRoutingExactHost(u" WWW.Example.com "), QStringLiteral("www.example.com"));
}

TEST(RoutingSelectorsTest, AddressRoutesAndTokens) {
  struct Case {
    const char* value;
    bool route;
    bool cidr;
  } cases[] = {
      {"10.0.0.0/8", true, true},     {"::/0", true, true},          {"10.0.0.1", true, false},
      {"10.1.2.3/8", true, true},     {"10.0.0.0/33", false, false}, {"::/129", false, false},
      {"10.0.0.0/8/8", false, false}, {"/8", false, false},          {"10.0.0/8", false, false},
      {"10.0.0.0/+8", true, true},    {"10.0.0.0/0x10", true, true}, {"10.0.0.0/ 8", true, true},
      {"10.0.0.0/", false, false},    {"[::1]/128", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidAllowedIpRoute(QString::fromUtf8(c.value)), c.route) << c.value;
    EXPECT_EQ(isValidIpCidrRoute(QString::fromUtf8(c.value)), c.cidr) << c.value;
  }
  // Outer spaces are ignored, while inner ones are refused. Letters, digits, underscore, dot,
  // colon and hyphen pass; a slash and an empty token do not.
  EXPECT_TRUE(isSafeRoutingToken(u" a.B_c:d-1 "));
  EXPECT_FALSE(isSafeRoutingToken(u"a b"));
  EXPECT_FALSE(isSafeRoutingToken(u"a/b"));
  EXPECT_FALSE(isSafeRoutingToken(u""));
}

// ---- Geo asset descriptor ------------------------------------------------------

Json geoAssets() {
  // The origin comes from the build setting, so the descriptor stays valid whatever download host
  // the build uses.
  const std::string origin = "https://" + std::string(build::kDownloadOriginHost);
  // The dates are chosen to satisfy the freshness equations. 03:00 at +03:00 is midnight UTC on 1
  // January, and 86400 seconds later is the given expiry on 2 January. The rollback pair spans the
  // same 86400 seconds one day earlier. The first hash is partly in upper case to exercise
  // normalisation.
  Json j = Json::parse(R"({
    "asset_set_id": "ru-domestic", "version": 7,
    "sha256": "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
    "rollback_version": 6,
    "rollback_sha256": "0000000000000000000000000000000000000000000000000000000000000001",
    "published_at": "2030-01-01T03:00:00+03:00", "expires_at": "2030-01-02T00:00:00Z",
    "max_age_sec": 86400,
    "rollback_published_at": "2029-12-31T00:00:00Z", "rollback_expires_at": "2030-01-01T00:00:00Z",
    "update_channel": "stable", "proof_schema": "quellmark.routing-proof.v1",
    "source_set_id": "src-1", "stale_policy": "fail_closed_with_verified_rollback",
    "probe_contract": "probe-v1",
    "source_digest": "1111111111111111111111111111111111111111111111111111111111111111",
    "source_revision": "rev 42", "verification_ref": "ref/1"
  })");
  // The path must repeat asset_set_id and the version it belongs to, 7 for the current file and 6
  // for the rollback. A test that changes either member may therefore trip the path check too.
  j["download_url"] = origin + "/routing/ru-domestic/7.json";
  j["rollback_download_url"] = origin + "/routing/ru-domestic/6.json";
  return j;
}

TEST(RoutingGeoAssetConfigTest, ReadsWritesBackAndIsLaunchReady) {
  const auto g = RoutingGeoAssetConfig::fromJson(geoAssets());
  ASSERT_TRUE(g) << errorText(g);
  EXPECT_TRUE(g->isDownloadLaunchReady());
  EXPECT_TRUE(g->hasRoutingProofIdentity());
  EXPECT_TRUE(g->validateDownloadContract());
  const Json written = g->toJson();
  // Times are written in UTC with milliseconds, whatever offset they were read with, and hashes in
  // lower case. The written text thus differs from the input, but must read back as an equal
  // value.
  EXPECT_EQ(written["published_at"], "2030-01-01T00:00:00.000Z");
  EXPECT_EQ(written["sha256"], "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  EXPECT_EQ(RoutingGeoAssetConfig::fromJson(written).value(), *g);

  // An empty object is not an error: it means that no asset is configured and equals empty().
  const auto empty = RoutingGeoAssetConfig::fromJson(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->isConfigured());
  EXPECT_EQ(*empty, RoutingGeoAssetConfig::empty());
}

TEST(RoutingGeoAssetConfigTest, RefusesWithExactMessages) {
  const std::string origin = "https://" + std::string(build::kDownloadOriginHost);
  // The values handed to edited are JSON text, so a string brings its own quotes. This URL ends in
  // a bare "?", which shows that even an empty query is refused.
  const std::string queryUrl = "\"" + origin + "/routing/ru-domestic/7.json?\"";
  const std::string otherVersion = "\"" + origin + "/routing/ru-domestic/8.json\"";
  const std::string rollbackAtCurrent = "\"" + origin + "/routing/ru-domestic/7.json\"";
  const std::string otherPort = "\"" + origin + ":8443/routing/ru-domestic/7.json\"";
  const std::string pathMessage =
      "routing.geo_assets.download_url must use the exact /routing/ru-domestic/7.json path "
      "without a query";
  const std::string originMessage =
      "routing.geo_assets.download_url must use managed origin " + origin;
  constexpr const char* https =
      "routing.geo_assets.download_url must be an HTTPS URL without user-info or fragment";
  struct Case {
    // The list only refers to an array. Aggregate initialisation keeps that array alive as long as
    // cases; a constructor that stored the list would leave it dangling.
    std::initializer_list<Change> changes;
    std::string message;
  };
  // Each case breaks one rule and keeps the earlier ones intact, since only the first fault is
  // reported. Moving rollback_published_at to 1 January, for instance, also moves its expiry to 2
  // January: the 86400-second equation still holds, and the check against published_at is reached.
  // Likewise the rollback URL has to go along with the rollback version and hash before the
  // message about publication identity can appear.
  const Case cases[] = {
      {{{"/asset_set_id", R"("a b")"}},
       "routing.geo_assets.asset_set_id contains unsupported characters"},
      {{{"/asset_set_id", R"(" ")"}},
       "routing.geo_assets.asset_set_id must be a non-empty string when present"},
      {{{"/version", "7.0"}},
       "routing.geo_assets.version must be a non-negative integer when present"},
      {{{"/max_age_sec", "0"}},
       "routing.geo_assets.max_age_sec must be a positive integer when present"},
      {{{"/sha256", R"("abc")"}},
       "routing.geo_assets.sha256 must be a 64-character SHA-256 hex string"},
      {{{"/download_url", R"("http://h.example/routing/ru-domestic/7.json")"}}, https},
      {{{"/download_url", R"("https://u@h.example/routing/ru-domestic/7.json")"}}, https},
      {{{"/download_url", R"("https://h.example/routing/ru-domestic/7.json#f")"}}, https},
      {{{"/download_url", R"("https://localhost/routing/ru-domestic/7.json")"}}, https},
      {{{"/download_url", R"("https://192.0.2.1/routing/ru-domestic/7.json")"}}, https},
      {{{"/download_url", R"("https://downloads/routing/ru-domestic/7.json")"}}, https},
      {{{"/download_url", queryUrl.c_str()}}, pathMessage},
      {{{"/download_url", otherVersion.c_str()}}, pathMessage},
      {{{"/download_url", R"("https://elsewhere.example/routing/ru-domestic/7.json")"}},
       originMessage},
      {{{"/download_url", otherPort.c_str()}}, originMessage},
      {{{"/rollback_download_url", rollbackAtCurrent.c_str()}},
       "routing.geo_assets.rollback_download_url must use the exact /routing/ru-domestic/6.json "
       "path without a query"},
      {{{"/published_at", R"("2030-01-01T00:00:00")"}},
       "routing.geo_assets.published_at must include an explicit UTC offset"},
      {{{"/published_at", R"("2030-01-01T00:00:00+0000")"}},
       "routing.geo_assets.published_at must include an explicit UTC offset"},
      {{{"/published_at", R"("2030-02-30T00:00:00Z")"}},
       "routing.geo_assets.published_at is not a valid ISO 8601 date-time"},
      {{{"/published_at", "1"}},
       "routing.geo_assets.published_at must be an ISO 8601 date-time string"},
      {{{"/published_at", R"("2030-01-01T00:00:00.5Z")"}},
       "routing.geo_assets current freshness timestamps must use whole-second precision"},
      {{{"/rollback_expires_at", R"("2030-01-01T00:00:00.25Z")"}},
       "routing.geo_assets rollback freshness timestamps must use whole-second precision"},
      {{{"/max_age_sec", "86401"}},
       "routing.geo_assets.expires_at must equal published_at + max_age_sec"},
      // 2^58 + 86400 seconds is exactly one day once counted in microseconds
      // modulo 2^64.
      {{{"/max_age_sec", "288230376151798144"}},
       "routing.geo_assets.expires_at must equal published_at + max_age_sec"},
      {{{"/sha256", kRemove}},
       "routing.geo_assets requires asset_set_id, version, sha256, and download_url together"},
      {{{"/rollback_sha256", kRemove}},
       "routing.geo_assets rollback_version and rollback_sha256 must be provided together"},
      {{{"/rollback_version", kRemove}, {"/rollback_sha256", kRemove}},
       "routing.geo_assets rollback_download_url requires rollback metadata"},
      {{{"/rollback_expires_at", kRemove}},
       "routing.geo_assets rollback_published_at and rollback_expires_at must be provided "
       "together"},
      {{{"/rollback_version", kRemove},
        {"/rollback_sha256", kRemove},
        {"/rollback_download_url", kRemove}},
       "routing.geo_assets rollback publication identity requires rollback metadata"},
      {{{"/rollback_expires_at", R"("2030-01-01T00:00:01Z")"}},
       "routing.geo_assets.rollback_expires_at must equal rollback_published_at + max_age_sec"},
      {{{"/rollback_version", "7"}},
       "routing.geo_assets.rollback_version must be older than version"},
      {{{"/rollback_published_at", R"("2030-01-01T00:00:00Z")"},
        {"/rollback_expires_at", R"("2030-01-02T00:00:00Z")"}},
       "routing.geo_assets.rollback_published_at must be older than published_at"},
  };
  // An accepted document also fails here, because errorText then gives a text that matches none of
  // the messages. The path of the first change identifies the case.
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(RoutingGeoAssetConfig::fromJson(edited(geoAssets(), c.changes))), c.message)
        << c.changes.begin()->path;
  }
  // Rollback metadata without a complete active asset.
  const Json onlyRollback = Json::parse(R"({"rollback_version": 1,
      "rollback_sha256": "0000000000000000000000000000000000000000000000000000000000000001"})");
  EXPECT_EQ(errorText(RoutingGeoAssetConfig::fromJson(onlyRollback)),
            "routing.geo_assets rollback metadata requires a complete active asset");
}

// ---- Application rules ---------------------------------------------------------

TEST(AppSplitTunnelConfigTest, ReadsStrictly) {
  // The two messages about empty or non-empty packages cover process names as well: mode none with
  // only process_names set is refused as "packages must be empty". Whether a package entry must be
  // an Android id depends on platform_support_level, so C:/x.exe is refused for
  // android_vpn_service and accepted for windows_process_rules.
  struct Case {
    const char* json;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {R"({})", nullptr},
      {R"({"mode":"exclude_only","process_names":["a.exe","A.exe"," a.exe "]})", nullptr},
      {R"({"mode":"exclude_only"})",
       "routing.app_rules.packages must be non-empty when mode is active"},
      {R"({"mode":"none","process_names":["a.exe"]})",
       "routing.app_rules.packages must be empty when mode is none"},
      {R"({"mode":5})", "routing.app_rules.mode must be a string"},
      {R"({"mode":"none\n"})", "routing.app_rules.mode must be a safe single-line string"},
      {R"({"mode":"Exclude_Only"})", "Unknown app split tunnel mode"},
      {R"({"mode":"include_only","packages":"a.b"})",
       "routing.app_rules.packages must be a list of strings"},
      {R"({"mode":"include_only","packages":["a.b\t"]})",
       "routing.app_rules.packages entries must be 1-223 safe characters"},
      {R"({"mode":"include_only","packages":["  "]})",
       "routing.app_rules.packages entries must be non-empty strings"},
      {R"({"mode":"include_only","packages":["C:/x.exe"],"platform_support_level":"android_vpn_service"})",
       "routing.app_rules.packages must contain valid Android package ids"},
      {R"({"mode":"include_only","packages":["C:/x.exe"],"platform_support_level":"windows_process_rules"})",
       nullptr},
      {R"({"rule_source":"a b"})", "routing.app_rules.rule_source contains unsupported characters"},
      {R"({"platform_support_level":""})",
       "routing.app_rules.platform_support_level must be a non-empty string when present"},
  };
  for (const auto& c : cases) {
    const auto r = AppSplitTunnelConfig::fromJson(Json::parse(c.json));
    EXPECT_EQ(errorText(r), c.message ? c.message : "<accepted>") << c.json;
    // Every accepted document, the empty one included, must survive being written and read again.
    if (r) {
      EXPECT_EQ(AppSplitTunnelConfig::fromJson(r->toJson()).value(), *r) << c.json;
    }
  }
  // 129 distinct names, one more than allowed. The strict reader refuses the whole document,
  // whereas normalizedForDesktop cuts the list and notes an error.
  Json many = Json::object({{"mode", "include_only"}, {"process_names", Json::array()}});
  for (int i = 0; i < 129; ++i) many["process_names"].push_back("p" + std::to_string(i) + ".exe");
  EXPECT_EQ(errorText(AppSplitTunnelConfig::fromJson(many)),
            "routing.app_rules.process_names must not exceed 128 entries");
  const auto names = AppSplitTunnelConfig::fromJson(
      Json::parse(R"({"mode":"exclude_only","process_names":["a.exe","A.exe"," a.exe "]})"));
  // Entries are trimmed before duplicates are removed, so " a.exe " disappears. The comparison
  // respects case here, and A.exe stays.
  EXPECT_EQ(names->processNames(), (QList<QString>{"a.exe", "A.exe"}));
  EXPECT_FALSE(AppSplitTunnelConfig::fromJson(Json::object())->isConfigured());
}

TEST(AppSplitTunnelConfigTest, FormChecks) {
  // A package id needs at least two non-empty segments, none starting with a digit. The last
  // refused id has 222 + 2 = 224 characters, one above the limit of 223.
  EXPECT_TRUE(AppSplitTunnelConfig::isValidAndroidPackageId(u"a.b"));
  EXPECT_FALSE(AppSplitTunnelConfig::isValidAndroidPackageId(u"ab"));
  EXPECT_FALSE(AppSplitTunnelConfig::isValidAndroidPackageId(u"a..b"));
  EXPECT_FALSE(AppSplitTunnelConfig::isValidAndroidPackageId(u"a.1b"));
  EXPECT_FALSE(AppSplitTunnelConfig::isValidAndroidPackageId(QString(222, QLatin1Char('a')) +
                                                             QStringLiteral(".b")));
  // A process name must not contain a path separator; a string with one belongs among the paths.
  // The .app ending is recognised in any case.
  EXPECT_TRUE(AppSplitTunnelConfig::isValidDesktopProcessName(u"x.exe"));
  EXPECT_FALSE(AppSplitTunnelConfig::isValidDesktopProcessName(u"c:\\x.exe"));
  EXPECT_TRUE(AppSplitTunnelConfig::isValidDesktopProcessPath(u"c:\\x.exe"));
  EXPECT_TRUE(AppSplitTunnelConfig::looksLikeDesktopSelector(u"Foo.APP"));
  EXPECT_FALSE(AppSplitTunnelConfig::looksLikeDesktopSelector(u"com.foo"));
}

TEST(AppSplitTunnelConfigTest, DesktopNormalisation) {
  using M = AppSplitTunnelMode;
  // 130 distinct names plus one repeat in another case. Ignoring case, p0.exe and P0.EXE are one
  // process, and the first spelling is kept.
  QList<QString> names;
  for (int i = 0; i < 130; ++i) names.append(QStringLiteral("p%1.exe").arg(i));
  names.insert(1, QStringLiteral("P0.EXE"));  // same name in another case: taken once
  const auto limited = AppSplitTunnelConfig::make(M::includeOnly, {}, names)
                           .normalizedForDesktop(DesktopPlatform::windows);
  // The first 128 names survive, and the two that were cut produce a single error. The mode stays
  // active because a usable selection remains.
  EXPECT_EQ(limited.processNames().size(), 128);
  EXPECT_EQ(limited.processNames().front(), QStringLiteral("p0.exe"));
  EXPECT_EQ(limited.validationErrors(), QList<QString>{"app_split_tunnel_process_limit_exceeded"});
  // No rule source or support level was passed to make, so normalisation fills both in: "user" as
  // the source, and the level from the platform argument.
  EXPECT_EQ(limited.ruleSource(), QStringLiteral("user"));
  EXPECT_EQ(limited.platformSupportLevel(), QStringLiteral("windows_process_rules"));

  // The client's own executable may not be selected. Dropping it leaves nothing, so the mode falls
  // back to none, both errors are recorded in that order, and the rule source changes to
  // client_validation. The path has Windows form while the platform is macOS, so the own-process
  // check does not depend on the platform.
  const auto own = AppSplitTunnelConfig::make(M::excludeOnly, {}, {}, {"C:\\Apps\\Quellmark.exe"})
                       .normalizedForDesktop(DesktopPlatform::macos);
  EXPECT_EQ(own.mode(), M::none);
  EXPECT_EQ(own.validationErrors(), (QList<QString>{"app_split_tunnel_own_process_ignored",
                                                    "app_split_tunnel_empty_selection"}));
  EXPECT_EQ(own.ruleSource(), QStringLiteral("client_validation"));
  EXPECT_EQ(own.platformSupportLevel(), QStringLiteral("macos_process_rules"));

  // Packages: paths and .exe/.app names are desktop selectors, others are
  // dropped without an error; invalid names are reported.
  const auto mixed =
      AppSplitTunnelConfig::make(M::excludeOnly, {"com.foo", "/usr/bin/x", "Tool.app"},
                                 {"bad/name"}, {"relative"}, {}, "settings")
          .normalizedForDesktop(DesktopPlatform::windows);
  // Tool.app and /usr/bin/x move from the packages to the names and paths, and com.foo vanishes
  // silently. "bad/name" and "relative" are both invalid, yet the error is listed once. The rule
  // source given to make is kept.
  EXPECT_EQ(mixed.processNames(), QList<QString>{"Tool.app"});
  EXPECT_EQ(mixed.processPaths(), QList<QString>{"/usr/bin/x"});
  EXPECT_TRUE(mixed.packages().isEmpty());
  EXPECT_EQ(mixed.validationErrors(), QList<QString>{"app_split_tunnel_invalid_desktop_selector"});
  EXPECT_EQ(mixed.ruleSource(), QStringLiteral("settings"));

  // With mode none the support level and the earlier errors are discarded, but the rule source
  // stays.
  const auto userNone = AppSplitTunnelConfig::make(M::none, {}, {}, {}, "x", "user", {"e"})
                            .normalizedForDesktop(DesktopPlatform::windows);
  EXPECT_EQ(userNone, AppSplitTunnelConfig::make(M::none, {}, {}, {}, {}, "user"));
}

TEST(AppSplitTunnelConfigTest, AndroidNormalisationEffectiveValueAndCopy) {
  using M = AppSplitTunnelMode;
  // Of four packages one remains: com.foo repeats Com.Foo when case is ignored,
  // com.quellmark.client is the client itself, and 1x is no package id. The process name is
  // dropped without an error.
  const auto android = AppSplitTunnelConfig::make(
                           M::includeOnly, {"Com.Foo", "com.foo", "com.quellmark.client", "1x"},
                           {"x.exe"}, {}, "android_vpn_service", "user")
                           .normalizedForAndroid();
  EXPECT_EQ(android.packages(), QList<QString>{"Com.Foo"});
  EXPECT_TRUE(android.processNames().isEmpty());
  // The errors do not follow the input order: the invalid id is listed first although it came
  // last.
  EXPECT_EQ(android.validationErrors(),
            (QList<QString>{"app_split_tunnel_invalid_android_package_id",
                            "app_split_tunnel_own_package_ignored"}));

  // Android packages mean nothing on the desktop. The effective value is therefore switched off,
  // with an error that explains why, instead of seeming active without matching a process.
  const auto packagesOnly = AppSplitTunnelConfig::make(M::excludeOnly, {"com.foo"});
  EXPECT_EQ(packagesOnly.effectiveForPlatform(),
            AppSplitTunnelConfig::make(M::none, {}, {}, {}, "windows_app_rules_not_implemented",
                                       "client_validation",
                                       {"app_split_tunnel_unavailable_on_windows_this_wave"}));
  const auto desktop = AppSplitTunnelConfig::make(M::excludeOnly, {}, {"x.exe"});
  // With a desktop selector present, the effective value is just the Windows normalisation.
  EXPECT_EQ(desktop.effectiveForPlatform(), desktop.normalizedForDesktop(DesktopPlatform::windows));
  EXPECT_EQ(AppSplitTunnelConfig::empty().effectiveForPlatform(), AppSplitTunnelConfig::empty());

  const auto base = AppSplitTunnelConfig::make(M::excludeOnly, {}, {"x.exe"}, {}, "lvl", "src");
  // An empty argument to copyWith means "keep the old value", so replacing the errors leaves
  // support level and source alone.
  const auto errorsOnly = base.copyWith({}, {}, QList<QString>{"e"});
  EXPECT_EQ(errorsOnly.platformSupportLevel(), QStringLiteral("lvl"));
  EXPECT_EQ(errorsOnly.ruleSource(), QStringLiteral("src"));
  // Since an empty argument cannot clear the support level, a separate flag does, and it wins even
  // over a new value passed in the same call.
  const auto cleared = base.copyWith(QStringLiteral("new"), {}, {}, true);
  EXPECT_FALSE(cleared.platformSupportLevel().has_value());
}

// ---- Routing block -------------------------------------------------------------

const Json kSmart = Json::parse(R"({
  "mode": " smart_tunnel ", "allow_lan": true, "domestic_bypass_default": true,
  "domestic_domain_suffixes": ["Example.RU", ".example.ru", "*.Shop.RU"],
  "domestic_exception_hosts": ["WWW.Bank.example", "www.bank.example"],
  "domestic_ip_cidrs": ["10.1.2.3/8", "FD00::/8"]
})");

TEST(RoutingConfigTest, ReadsNormalisesAndWritesBack) {
  // The mode is trimmed before it is matched. "Example.RU" and ".example.ru" share one canonical
  // form and merge, while "*.Shop.RU" keeps its wildcard.
  const auto r = RoutingConfig::fromJson(kSmart);
  ASSERT_TRUE(r) << errorText(r);
  EXPECT_EQ(r->mode(), RoutingMode::smartTunnel);
  EXPECT_EQ(r->domesticDomainSuffixes(), (QList<QString>{"example.ru", "*.shop.ru"}));
  EXPECT_EQ(r->domesticExceptionHosts(), QList<QString>{"www.bank.example"});
  EXPECT_EQ(r->domesticIpCidrs(), (QList<QString>{"10.1.2.3/8", "fd00::/8"}));
  EXPECT_TRUE(r->hasDomesticBypassPayload());
  EXPECT_EQ(RoutingConfig::fromJson(r->toJson()).value(), *r);

  // An unknown member at the top level is ignored, unlike one inside api_access. Empty nested
  // objects count as absent and are not written back.
  const auto minimal = RoutingConfig::fromJson(Json::parse(
      R"({"mode":"full_tunnel","allow_lan":false,"other":1,"geo_assets":{},"app_rules":{},"api_access":{}})"));
  ASSERT_TRUE(minimal) << errorText(minimal);
  EXPECT_EQ(minimal->toJson().dump(), R"({"mode":"full_tunnel","allow_lan":false})");

  // Fills all three nested objects at once, so that the round trip covers them together. The
  // changes pass through each object's own reader.
  Json withGeo = edited(
      kSmart,
      {{"/geo_assets", geoAssets().dump().c_str()},
       {"/dns_mode", R"("remote_first")"},
       {"/api_access",
        R"({"schema":"quellmark.managed-api-access-method.v1","mode":"managed_only","probe_taxonomy":["a","b","a"]})"},
       {"/app_rules", R"({"mode":"exclude_only","process_names":["x.exe"]})"}});
  const auto full = RoutingConfig::fromJson(withGeo);
  ASSERT_TRUE(full) << errorText(full);
  EXPECT_EQ(full->apiAccess().probeTaxonomy(), (QList<QString>{"a", "b"}));
  const auto again = RoutingConfig::fromJson(full->toJson());
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(*again, *full);
  // Equal values must have equal hashes, and here the two were built from differently written
  // JSON.
  EXPECT_EQ(again->hash(), full->hash());
}

TEST(RoutingConfigTest, RefusesWithExactMessages) {
  Json tooMany = Json::array();
  // The modulo keeps the last octet between 0 and 249, so every entry is a valid address and only
  // the length of the list can be refused. The last seven entries repeat the first seven.
  for (int i = 0; i < 257; ++i) tooMany.push_back("10.0.0." + std::to_string(i % 250));
  const std::string tooManyText = tooMany.dump();
  // 65 characters trip the length check, whose message says "invalid", before the address check,
  // whose message says "unsafe", is reached.
  const std::string longEntry = "[\"" + std::string(65, '1') + "\"]";
  struct Case {
    std::initializer_list<Change> changes;
    const char* message;
  };
  // Messages do not always name the kind of fault: a string for allow_lan is reported as a missing
  // member. allowed_ips takes bare addresses, but domestic_ip_cidrs needs a prefix. In the last
  // case full_tunnel has lost all its selectors, and a geo_assets object with a single member is
  // still enough for a conflict.
  const Case cases[] = {
      {{{"/mode", R"("  ")"}}, "routing.mode is required"},
      {{{"/mode", R"("smart_tunnel\n")"}}, "routing.mode must be a single-line string"},
      {{{"/mode", R"("Smart_Tunnel")"}}, "Unknown routing mode"},
      // The mode is resolved last: any other fault is reported first.
      {{{"/mode", R"("split")"}, {"/ipv6", R"("yes")"}},
       "routing.ipv6 must be a boolean when present"},
      {{{"/allow_lan", R"("true")"}}, "routing.allow_lan is required"},
      {{{"/dns_mode", R"("")"}}, "routing.dns_mode must be a non-empty string when present"},
      {{{"/dns_mode", R"("Remote_First")"}}, "Unknown DNS mode"},
      {{{"/allowed_ips", tooManyText.c_str()}}, "routing.allowed_ips exceeds maximum length"},
      {{{"/allowed_ips", longEntry.c_str()}}, "routing.allowed_ips contains an invalid value"},
      {{{"/allowed_ips", R"(["host.example"])"}}, "routing.allowed_ips contains an unsafe value"},
      {{{"/allowed_ips", R"([1])"}}, "routing.allowed_ips must contain strings"},
      {{{"/allowed_ips", R"("10.0.0.0/8")"}}, "routing.allowed_ips must be a list when present"},
      {{{"/domestic_ip_cidrs", R"(["10.0.0.1"])"}},
       "routing.domestic_ip_cidrs contains an unsafe value"},
      {{{"/domestic_exception_hosts", R"(["bank"])"}},
       "routing.domestic_exception_hosts contains an unsafe value"},
      {{{"/policy_version", "1.0"}}, "routing.policy_version must be a non-negative integer"},
      {{{"/routing_profile_version", "-1"}},
       "routing.routing_profile_version must be a non-negative integer"},
      {{{"/territory", "7"}}, "routing.territory must be a string when present"},
      {{{"/unavailable_reason", R"("   ")"}},
       "routing.unavailable_reason must be 1-256 characters"},
      {{{"/support_level", R"("a\tb")"}}, "routing.support_level must be a single-line string"},
      {{{"/geo_assets", "[]"}}, "routing.geo_assets must be an object when present"},
      {{{"/geo_assets", R"({"asset_set_id":"a b"})"}},
       "routing.geo_assets.asset_set_id contains unsupported characters"},
      {{{"/app_rules", "1"}}, "routing.app_rules must be an object when present"},
      {{{"/browser_proxy_supported", "0"}}, "routing.browser_proxy_supported is not implemented"},
      {{{"/pac_url", R"("https://pac.example")"}}, "routing.pac_url is not implemented"},
      {{{"/app_selectors", R"(["x"])"}}, "routing.app_selectors are not implemented"},
      {{{"/consumer_app_split_selectors_supported", "true"}, {"/pac_proxy_supported", "true"}},
       "routing.pac_proxy_supported is not implemented"},
      {{{"/api_access", "[]"}}, "routing.api_access must be an object when present"},
      {{{"/api_access", R"({"extra":1})"}}, "routing.api_access.extra is unsupported"},
      {{{"/api_access", R"({"schema":"v2"})"}}, "routing.api_access.schema is unsupported"},
      {{{"/api_access", R"({"mode":"any"})"}}, "routing.api_access.mode is unsupported"},
      {{{"/api_access", R"({"custom_user_methods_allowed":true})"}},
       "routing.api_access custom user methods are not supported"},
      {{{"/api_access", R"({"no_leak_required":false})"}},
       "routing.api_access requires redaction, masking, managed fallback, and no-leak proof"},
      {{{"/api_access", R"({"probe_taxonomy":["a b"]})"}},
       "routing.api_access.probe_taxonomy contains an unsafe value"},
      {{{"/mode", R"("full_tunnel")"}},
       "full_tunnel must not include domestic bypass selectors or geo assets"},
      {{{"/mode", R"("full_tunnel")"},
        {"/domestic_bypass_default", "false"},
        {"/domestic_domain_suffixes", kRemove},
        {"/domestic_exception_hosts", kRemove},
        {"/domestic_ip_cidrs", kRemove},
        {"/geo_assets", R"({"source_revision":"r"})"}},
       "full_tunnel must not include domestic bypass selectors or geo assets"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(RoutingConfig::fromJson(edited(kSmart, c.changes))), c.message)
        << c.changes.begin()->path;
  }
  // Claims that claim nothing.
  for (const char* v :
       {"false", R"("false")", R"("  Unsupported ")", R"("")", "[]", "{}", "null"}) {
    // Text is compared trimmed and without regard to case. The number 0 is not in this list,
    // because the table above expects it to be refused.
    EXPECT_TRUE(RoutingConfig::fromJson(edited(kSmart, {"/browser_proxy_supported", v}))) << v;
  }
  // The four current fields alone fail the download contract.
  Json fourOnly = geoAssets();
  // Only the rollback members go; the current publication and proof fields stay. The message still
  // lists everything the contract needs, not just what is absent.
  for (const char* key : {"rollback_version", "rollback_sha256", "rollback_download_url",
                          "rollback_published_at", "rollback_expires_at"}) {
    fourOnly.erase(key);
  }
  EXPECT_EQ(
      errorText(RoutingConfig::fromJson(edited(kSmart, {"/geo_assets", fourOnly.dump().c_str()}))),
      "routing.geo_assets.download_url requires asset_set_id, version, sha256, published_at, "
      "expires_at, max_age_sec, update_channel, rollback_download_url, rollback_version, "
      "rollback_sha256, rollback_published_at, rollback_expires_at, proof_schema, "
      "source_set_id, stale_policy, probe_contract, source_digest, source_revision, and "
      "verification_ref");
  // A descriptor that differs only in its stale policy is refused, so the member is compared with
  // a supported value and not merely required.
  Json stale = geoAssets();
  stale["stale_policy"] = "serve_stale";
  EXPECT_FALSE(RoutingConfig::fromJson(edited(kSmart, {"/geo_assets", stale.dump().c_str()})));
}

TEST(RoutingConfigTest, DerivedGetters) {
  // The result is dereferenced unchecked, so the changes passed in must leave a block that
  // fromJson accepts.
  const auto unavailable = [](std::initializer_list<Change> changes) {
    return RoutingConfig::fromJson(edited(kSmart, changes))->isSmartRoutingExplicitlyUnavailable();
  };
  EXPECT_FALSE(unavailable({}));
  // The level is compared without regard to case.
  EXPECT_TRUE(unavailable({{"/routing_support_level", R"("FULL_TUNNEL_ONLY")"}}));
  EXPECT_TRUE(unavailable({{"/support_level", R"("none")"}}));
  // When both levels are given, routing_support_level decides, and support_level only counts in
  // its absence. A stated unavailable_reason is enough without either level.
  EXPECT_FALSE(
      unavailable({{"/support_level", R"("none")"}, {"/routing_support_level", R"("full")"}}));
  EXPECT_TRUE(unavailable({{"/unavailable_reason", R"("maintenance")"}}));

  // The bundle's own hosts come first, then the build's stealth hosts; a
  // build host the bundle already names (in any case) is not repeated. The
  // expectation is built from the build setting, so release builds with
  // their real hosts pass as well.
  QList<QString> expected{QStringLiteral("a.example")};
  Json given = Json::array({"A.Example"});
  for (std::string_view h : build::kDomesticStealthExceptionHosts) {
    const QString host = qs(h).trimmed().toLower();
    // True only on the first pass, so one build host at most is added to the bundle, in upper
    // case. For build hosts h1 and h2 the bundle holds A.Example and H1, and the expected list is
    // a.example, h1, h2. With no build hosts both lists keep their single entry.
    if (given.size() == 1) given.push_back(utf8(host.toUpper()));
    if (!expected.contains(host)) expected.append(host);
  }
  const auto smart =
      RoutingConfig::fromJson(edited(kSmart, {"/domestic_exception_hosts", given.dump().c_str()}));
  ASSERT_TRUE(smart) << errorText(smart);
  EXPECT_EQ(smart->effectiveDomesticExceptionHostsWithRknStealth(), expected);
  const auto bypassOff =
      RoutingConfig::fromJson(edited(kSmart, {"/domestic_bypass_default", "false"}));
  // With the bypass off the build's hosts are not added, and the getter returns the configured
  // list unchanged.
  EXPECT_EQ(bypassOff->effectiveDomesticExceptionHostsWithRknStealth(),
            bypassOff->domesticExceptionHosts());
  // The two getters answer different questions: the payload needs the bypass to be on, while the
  // routing material counts the selectors that are still configured.
  EXPECT_FALSE(bypassOff->hasDomesticBypassPayload());
  EXPECT_TRUE(bypassOff->hasSmartRoutingMaterial());
}

}  // namespace
}  // namespace qm::client::runtime
