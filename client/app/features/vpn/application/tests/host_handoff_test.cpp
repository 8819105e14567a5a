// The host hand-off envelope: what the client writes beside the runtime
// bundle, and the checks that refuse a bundle the host cannot run.

#include "client/app/features/vpn/application/host_handoff.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::vpn {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A fixed clock for the whole suite. 1'800'000'000 s since the epoch is what the tests later
// expect to read back as 1'800'000'000'000 ms.
const UtcMicros kNow = UtcMicros{std::chrono::seconds{1'800'000'000}};

// Loads a stored bundle and moves its validity window around kNow, from one hour before to eleven
// hours after, so the dates kept in the file don't matter. A missing file gives empty text, which
// Json::parse rejects by throwing, so a wrong name fails the test instead of yielding an empty
// bundle.
Json bundle(const char* name = "amneziawg.json") {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/testdata/bundles/" + name);
  std::stringstream text;
  text << in.rdbuf();
  auto j = Json::parse(text.str());
  j["issued_at"] = formatIso8601Utc(kNow - 1h).toStdString();
  j["expires_at"] = formatIso8601Utc(kNow + 11h).toStdString();
  return j;
}

// The ordered JSON type keeps members in insertion order, so the same object dumps to the same
// text each time. The signed-bundle test needs that, as it compares whole strings.
QString text(const Json& j) {
  return QString::fromStdString(j.dump());
}

// A set compares equal whatever the order of the members, so the key tests pin which members exist
// and not where they stand.
std::set<std::string> keysOf(const Json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  return out;
}

settings::SettingsSnapshot settingsWith(settings::KillSwitchMode killSwitch, bool siteRule) {
  settings::SettingsSnapshot s;
  s.killSwitch = killSwitch;
  if (siteRule) {
    s.localSiteRules = runtime::LocalSiteRules::fromText(QStringLiteral("site.example"),
                                                         runtime::LocalSiteRulesMode::exceptions)
                           .value();
  }
  return s;
}

// The managed connect's steps, without the routing asset: overrides,
// normalisation, the signed bundle's local rules and the fixed members.
Json envelopeFor(const QString& bundleText, const settings::SettingsSnapshot& s) {
  const QString platform = QStringLiteral("windows");
  // The overrides come first and report which kinds of local rules they dealt with. Those two
  // flags decide below whether a signed bundle needs the extra wrapping.
  const auto overrides = applyLocalRuntimeBundleOverrides(bundleText, s, platform);
  QString t = normalizeRuntimeBundleForHost(overrides.text, kNow, kNow, platform);
  // The config is read here, while t is still the normalised bundle. The step below may replace t
  // with the hand-off form, and completeHostHandoff needs both.
  const auto config = parseRuntimeBundleText(t);
  if ((overrides.appRules || overrides.siteRules) && isSignedBundleText(bundleText)) {
    t = hostHandoffForSignedBundle(t, kNow, overrides.appRules, overrides.siteRules);
  }
  return Json::parse(completeHostHandoff(t, config, s, platform, kNow, std::nullopt).toStdString());
}

// Adding the member to a finished bundle places it last in the ordered JSON. The argument lets a
// test sign its own variant.
Json signedBundle(Json j = bundle()) {
  j["authenticity"] = {{"key_id", "dev"}, {"signature", "c2ln"}};
  return j;
}

// The members each envelope must have. A case lists only what it expects beyond these.
const std::set<std::string> kFixedKeys{
    "schema",      "runtime_bundle_json",  "_quellmark_client_connect_started_at_ms",
    "kill_switch", "voip_real_ip_domains", "native_proof_requirements"};

// Compares the exact key set, so both a lost member and an unexpected new one fail. The two
// site-rule cases differ on purpose: a signed bundle gets local_site_rules beside it, an unsigned
// one gets no extra member.
TEST(HostHandoffTest, EnvelopeKeySetsOfTheCases) {
  struct Case {
    const char* label;
    Json bundle;
    settings::KillSwitchMode killSwitch;
    bool siteRule;
    std::set<std::string> extraKeys;
    bool killSwitchProof;
  };
  // The stored smart bundle carries no selectors and would be refused during normalisation, as the
  // refusal test below shows. One inline domain suffix makes it acceptable.
  Json smartInline = bundle("smart-awg.json");
  smartInline["routing"]["domestic_domain_suffixes"] = {"example.test"};
  const Case cases[] = {
      {"signed, soft, no site rules",
       signedBundle(),
       settings::KillSwitchMode::soft,
       false,
       {},
       true},
      {"signed, kill switch off", signedBundle(), settings::KillSwitchMode::off, false, {}, false},
      {"signed with a site rule",
       signedBundle(),
       settings::KillSwitchMode::strict,
       true,
       {"local_site_rules"},
       true},
      {"unsigned with a site rule", bundle(), settings::KillSwitchMode::soft, true, {}, true},
      {"smart with inline selectors",
       smartInline,
       settings::KillSwitchMode::soft,
       false,
       {"rkn_stealth_exception_hosts"},
       true},
  };
  for (const auto& c : cases) {
    const auto envelope = envelopeFor(text(c.bundle), settingsWith(c.killSwitch, c.siteRule));
    auto expected = kFixedKeys;
    expected.insert(c.extraKeys.begin(), c.extraKeys.end());
    EXPECT_EQ(keysOf(envelope), expected) << c.label;
    EXPECT_EQ(envelope["kill_switch"], settings::toName(c.killSwitch).toStdString()) << c.label;
    EXPECT_EQ(envelope["native_proof_requirements"]["kill_switch_proof_required"],
              c.killSwitchProof)
        << c.label;
    EXPECT_EQ(envelope["_quellmark_client_connect_started_at_ms"], 1'800'000'000'000LL) << c.label;
  }
  // The bundle's policy demands the kill switch, yet "off" wins.
  ASSERT_EQ(bundle()["policy"]["kill_switch"], true);
}

TEST(HostHandoffTest, ASignedBundleTravelsUnchangedAndAnUnsignedOneIsNormalised) {
  // The text is kept so that the result can be compared character by character. The site rule is
  // switched on to show that even then it travels outside the signed text.
  const QString signedText = text(signedBundle());
  const auto signedEnvelope =
      envelopeFor(signedText, settingsWith(settings::KillSwitchMode::soft, true));
  EXPECT_EQ(QString::fromStdString(signedEnvelope["runtime_bundle_json"].get<std::string>()),
            signedText);

  Json unsigned_ = bundle();
  // Two things that normalisation must take out of an unsigned bundle: the app rules and an empty
  // CIDR list.
  unsigned_["routing"]["app_rules"] = {{"mode", "exclude_only"}, {"process_names", {"app.exe"}}};
  unsigned_["routing"]["domestic_ip_cidrs"] = Json::array();
  const auto envelope =
      envelopeFor(text(unsigned_), settingsWith(settings::KillSwitchMode::soft, false));
  const auto runtimeObject = Json::parse(envelope["runtime_bundle_json"].get<std::string>());
  EXPECT_FALSE(runtimeObject["routing"].contains("app_rules"));
  EXPECT_FALSE(runtimeObject["routing"].contains("domestic_ip_cidrs"));
  // An unsigned bundle also carries the connect start inside itself, in addition to the envelope's
  // own member.
  EXPECT_EQ(runtimeObject["_quellmark_client_connect_started_at_ms"], 1'800'000'000'000LL);
}

TEST(HostHandoffTest, RefusesBundlesTheHostCannotRun) {
  // Returns the refusal's message, or an empty string when the bundle is accepted, so a missing
  // refusal fails the comparison. Exceptions of another type pass through and fail the test.
  const auto refusal = [](const Json& j, UtcMicros now) -> QString {
    try {
      normalizeRuntimeBundleForHost(text(j), kNow, now, QStringLiteral("windows"));
    } catch (const FormatException& e) {
      return e.message();
    }
    return {};
  };
  // The bundle expires at exactly kNow + 11h, so this checks the boundary: at the moment of expiry
  // it already counts as expired.
  EXPECT_EQ(refusal(bundle(), kNow + 11h), QStringLiteral("runtime bundle is expired"));
  EXPECT_EQ(refusal(bundle("smart-awg.json"), kNow),
            QStringLiteral("smart_tunnel requires inline smart-routing selectors or downloadable "
                           "geo-asset launch material"));
  Json noRouting = bundle();
  noRouting.erase("routing");
  EXPECT_EQ(refusal(noRouting, kNow), QStringLiteral("routing is required"));

  // A default-constructed result counts as unavailable. ADD_FAILURE records a failure without
  // throwing, so the catch below can't hide it.
  catalog::RoutingAssetPrepareResult unavailable;
  try {
    checkPreparedRoutingAsset(unavailable);
    ADD_FAILURE() << "an unavailable asset passed";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("smart_tunnel routing asset is unavailable"));
  }
  // Has a good status and one rule but no proof. The status check lets it through, and the
  // wrapping step is the one that must refuse it.
  catalog::RoutingAssetPrepareResult incomplete;
  incomplete.status = catalog::RoutingAssetPrepareStatus::currentDownloaded;
  incomplete.rules = catalog::RoutingAssetRules{.ipCidrs = {QStringLiteral("198.51.100.0/24")}};
  EXPECT_NO_THROW(checkPreparedRoutingAsset(incomplete));
  try {
    wrapVerifiedRoutingAssetForHost(text(bundle()), incomplete, QStringLiteral("windows"));
    ADD_FAILURE() << "an asset without its proof was wrapped";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("verified routing asset proof is incomplete"));
  }
}

TEST(HostHandoffTest, ConnectStartIsFlooredToMilliseconds) {
  // 1'999 µs is 1.999 ms and gives 1. The negative case tells flooring from truncation: -1 µs
  // floors to -1 ms, where plain integer division would give 0.
  EXPECT_EQ(connectStartMillis(UtcMicros{std::chrono::microseconds{1'999}}), 1);
  EXPECT_EQ(connectStartMillis(UtcMicros{std::chrono::microseconds{-1}}), -1);
  // Pins the length of the list, so adding or removing a domain means changing this number too.
  EXPECT_EQ(voipRealIpDomains().size(), 24);
}

}  // namespace
}  // namespace qm::client::vpn
