/*
 * Pins the verdict on a client version against an update manifest: required, available or allowed,
 * with the Russian message for the user. Whatever cannot be compared, be it a foreign platform, a
 * malformed version or a rollout out of range, ends as required and not as allowed. A forced
 * update, a blocked version and a version under the minimum are required too, and a newer release
 * is merely available. The verdicts rest on SemVer, whose strict parsing and ordering are checked
 * separately.
 */
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/app/core/network/update_manifest.hpp"

namespace qm::client::vpn {
namespace {

using network::ClientUpdateManifestResponse;
using Kind = UpdatePolicyDecisionKind;

const QString kCannotVerify =
    QStringLiteral("Невозможно проверить совместимость версии приложения.");
const QString kForced = QStringLiteral("Требуется обязательное обновление приложения.");
const QString kBlocked = QStringLiteral("Эта версия приложения больше не поддерживается.");

// On its own this manifest allows 1.3.0 and above, offers 1.3.0 to versions from 1.0.0 up and
// requires an update below that. Each row changes one or two fields of it.
ClientUpdateManifestResponse manifest() {
  ClientUpdateManifestResponse m;
  m.schema = QStringLiteral("quellmark.client-update.v1");
  m.platform = QStringLiteral("windows");
  m.channel = QStringLiteral("stable");
  m.latestVersion = QStringLiteral("1.3.0");
  m.minSupportedVersion = QStringLiteral("1.0.0");
  m.rolloutPercent = 100;
  return m;
}

TEST(UpdateEnforcementPolicyTest, VerdictsInStepOrder) {
  // The latest version defaults to none because only the available verdict carries one.
  struct Case {
    const char* name;
    const char* client;
    std::function<void(ClientUpdateManifestResponse&)> edit;
    Kind kind;
    std::optional<QString> message;
    std::optional<QString> latest = std::nullopt;
  };
  const QString available = QStringLiteral("Доступно обновление Quellmark 1.3.0.");
  // Versions are parsed without their outer spaces but quoted as the manifest spells them, hence
  // the doubled spaces in two messages. A forced update applies even to a client already at 1.3.0.
  // A rollout of 0 withholds the offer, but 1 offers it just as 100 does: no share of clients is
  // drawn at this point.
  const Case cases[] = {
      {"other platform", "1.3.0", [](auto& m) { m.platform = QStringLiteral("macos"); },
       Kind::required, kCannotVerify},
      {"platform case and spaces count not", "1.3.0",
       [](auto& m) { m.platform = QStringLiteral(" Windows "); }, Kind::allowed, std::nullopt},
      {"other channel", "1.3.0", [](auto& m) { m.channel = QStringLiteral("beta"); },
       Kind::required, kCannotVerify},
      {"client unparsable", "v1.2.3", [](auto&) {}, Kind::required, kCannotVerify},
      {"minimum with leading zero", "1.2.0",
       [](auto& m) { m.minSupportedVersion = QStringLiteral("01.2.3"); }, Kind::required,
       kCannotVerify},
      {"latest two-part", "1.2.0", [](auto& m) { m.latestVersion = QStringLiteral("1.2"); },
       Kind::required, kCannotVerify},
      {"rollout above 100", "1.2.0", [](auto& m) { m.rolloutPercent = 101; }, Kind::required,
       kCannotVerify},
      {"force at latest", "1.3.0", [](auto& m) { m.forceUpdate = true; }, Kind::required, kForced},
      {"empty blocked entry", "1.2.0", [](auto& m) { m.blockedVersions = {QString()}; },
       Kind::required, kCannotVerify},
      {"operator apart from version", "1.2.0",
       [](auto& m) { m.blockedVersions = {QStringLiteral(">= 1.2.0")}; }, Kind::required,
       kCannotVerify},
      {"match then malformed", "1.2.0",
       [](auto& m) {
         // Entries are read in order and the first match ends the search, so the malformed "x" is
         // not reached.
         m.blockedVersions = {QStringLiteral("1.2.0"), QStringLiteral("x")};
       },
       Kind::required, kBlocked},
      {"malformed then match", "1.2.0",
       [](auto& m) {
         // In the reverse order "x" is met first, and the verdict is that nothing can be verified.
         // Both orders require an update; just the message differs.
         m.blockedVersions = {QStringLiteral("x"), QStringLiteral("1.2.0")};
       },
       Kind::required, kCannotVerify},
      {"a range blocks its line", "1.2.7",
       [](auto& m) { m.blockedVersions = {QStringLiteral(">=1.2.0 <1.3.0")}; }, Kind::required,
       kBlocked},
      {"a range passes another line", "1.1.9",
       [](auto& m) { m.blockedVersions = {QStringLiteral(">=1.2.0 <1.3.0")}; }, Kind::available,
       available, QStringLiteral("1.3.0")},
      {"below blocks pre-releases of the bound", "0.3.0-rc.1",
       [](auto& m) {
         // The minimum is lowered so that 0.3.0-rc.1 clears it and the blocked entry alone
         // decides. A pre-release ranks below its release, so "<0.3.0" covers it.
         m.minSupportedVersion = QStringLiteral("0.1.0");
         m.blockedVersions = {QStringLiteral("<0.3.0")};
       },
       Kind::required, kBlocked},
      {"pre-release under the minimum", "1.0.0-rc.1",
       [](auto& m) { m.minSupportedVersion = QStringLiteral(" 1.0.0 "); }, Kind::required,
       QStringLiteral("Текущая версия устарела. Минимально поддерживаемая версия:  1.0.0 .")},
      {"the minimum itself", "1.0.0", [](auto& m) { m.rolloutPercent = 0; }, Kind::allowed,
       std::nullopt},
      {"rollout 0 withholds", "1.1.0", [](auto& m) { m.rolloutPercent = 0; }, Kind::allowed,
       std::nullopt},
      {"rollout 1 offers", "1.1.0", [](auto& m) { m.rolloutPercent = 1; }, Kind::available,
       available, QStringLiteral("1.3.0")},
      {"rollout 100 offers", "1.1.0", [](auto&) {}, Kind::available, available,
       QStringLiteral("1.3.0")},
      {"latest below the client", "1.4.0", [](auto&) {}, Kind::allowed, std::nullopt},
      {"latest quoted as spelt", "1.1.0",
       [](auto& m) { m.latestVersion = QStringLiteral(" 1.3.0"); }, Kind::available,
       QStringLiteral("Доступно обновление Quellmark  1.3.0."), QStringLiteral(" 1.3.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manifest();
    c.edit(m);
    // The channel and platform given here are the client's own; the manifest has to name the same
    // ones.
    const auto d = evaluateUpdateEnforcement(QStringLiteral("stable"), QStringLiteral("windows"), m,
                                             QString::fromUtf8(c.client));
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.message, c.message);
    EXPECT_EQ(d.latestVersion, c.latest);
  }
}

TEST(UpdateEnforcementPolicyTest, ParsingIsStrictAndBounded) {
  // Besides loose spellings, this covers overflow: 9223372036854775808 is one more than a signed
  // 64-bit integer holds and must be refused, not wrapped to a negative number. In "1.2.3-01" the
  // leading zero stands in a numeric pre-release part, which the standard forbids as well.
  const char* unparsable[] = {"01.2.3",
                              "1.2.3-01",
                              "v1.2.3",
                              "1.2",
                              "1.2.3 4",
                              "1.2.3-",
                              "1.2.3+",
                              "9223372036854775808.0.0",
                              "1.9223372036854775808.0",
                              ""};
  for (const char* text : unparsable) {
    EXPECT_FALSE(SemVer::tryParse(QString::fromUtf8(text))) << text;
  }
  // Outer spaces are dropped, unlike the inner one in "1.2.3 4". The build part after "+" does not
  // end up in the pre-release text.
  const auto spaced = SemVer::tryParse(QStringLiteral("  1.2.3-rc.1+build.7 "));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->major, 1);
  EXPECT_EQ(spaced->patch, 3);
  EXPECT_EQ(spaced->prerelease, QStringLiteral("rc.1"));
  // The largest value that fits, one below the refused number above, so the bound is exact on both
  // sides.
  const auto biggest = SemVer::tryParse(QStringLiteral("9223372036854775807.0.0"));
  ASSERT_TRUE(biggest);
  EXPECT_EQ(biggest->major, INT64_MAX);
}

TEST(UpdateEnforcementPolicyTest, PrecedenceFollowsTheStandard) {
  // Neighbours differ by one rule each. A shorter pre-release comes before its extension, numbers
  // before words, and beta.2 before beta.11 because numeric parts compare as numbers; as text the
  // order would be reversed.
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.10.0",      "10.0.0"};
  // Adding 1 to the index, rather than taking 1 from the size, keeps the unsigned arithmetic from
  // wrapping.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    const auto lower = SemVer::tryParse(QString::fromUtf8(ordered[i]));
    const auto higher = SemVer::tryParse(QString::fromUtf8(ordered[i + 1]));
    ASSERT_TRUE(lower && higher);
    EXPECT_LT(lower->compareTo(*higher), 0) << ordered[i];
    // Checks the opposite direction too, since sorting and the range checks need both answers to
    // agree.
    EXPECT_GT(higher->compareTo(*lower), 0) << ordered[i];
  }
  const auto plain = SemVer::tryParse(QStringLiteral("1.0.0"));
  const auto built = SemVer::tryParse(QStringLiteral("1.0.0+build.7"));
  // Build metadata has no rank. Comparison, equality and hash must all ignore it alike, or equal
  // versions could land in different buckets of a hash table.
  EXPECT_EQ(plain->compareTo(*built), 0);
  EXPECT_EQ(*plain, *built);
  EXPECT_EQ(plain->hash(), built->hash());
}

}  // namespace
}  // namespace qm::client::vpn
