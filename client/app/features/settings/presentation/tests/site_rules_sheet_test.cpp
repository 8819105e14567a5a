#include "client/app/features/settings/presentation/site_rules_sheet.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"

namespace qm::client::settings {
namespace {

using runtime::LocalSiteRules;
using runtime::LocalSiteRulesMode;

enum class Via { typed, pasted };

struct Step {
  Via via;
  QString text;
  bool directChip = false;
};

struct Case {
  const char* name;
  LocalSiteRulesMode mode;
  QString opening;  // text form of the rules the sheet opens with
  QList<Step> steps;
  QStringList vpn;  // as the rows show them
  QStringList direct;
  QString input;
  QString error;
};

QString manySites(int count, int from = 0) {
  QStringList lines;
  for (int i = from; i < from + count; ++i) lines.append(QStringLiteral("s%1.example.com").arg(i));
  return lines.join(QLatin1Char('\n'));
}

QStringList shown(const QStringList& entries) {
  QStringList out;
  for (const QString& e : entries) out.append(SiteRulesSheetModel::displayText(e));
  return out;
}

TEST(SiteRulesSheetModelTest, EditsGiveTheListsInputAndError) {
  const auto exceptions = LocalSiteRulesMode::exceptions;
  const auto only = LocalSiteRulesMode::onlySelected;
  const QString tooMany = QStringLiteral("Too many sites");
  const QString badSite = QStringLiteral("That doesn't look like a site address");
  const QList<Case> cases{
      {"url gives its host in lower case",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("https://Example.COM/path")}},
       {QStringLiteral("example.com")},
       {},
       {},
       {}},
      {"idn gives its punycode",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("пример.рф")}},
       {QStringLiteral("xn--e1afmkfd.xn--p1ai")},
       {},
       {},
       {}},
      {"ipv4 gets its prefix",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("1.2.3.4")}},
       {QStringLiteral("1.2.3.4/32")},
       {},
       {},
       {}},
      {"the same site twice is one entry",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("example.com")}, {Via::typed, QStringLiteral("EXAMPLE.com")}},
       {QStringLiteral("example.com")},
       {},
       {},
       {}},
      {"direct chip moves to direct and back",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("example.com")},
        {Via::typed, QStringLiteral("example.com"), true}},
       {},
       {QStringLiteral("example.com")},
       {},
       {}},
      {"and back again with the chip off",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("example.com"), true},
        {Via::typed, QStringLiteral("example.com")}},
       {QStringLiteral("example.com")},
       {},
       {},
       {}},
      {"pasted list with comments and both groups",
       exceptions,
       {},
       {{Via::pasted, QStringLiteral("# mine\r\na.com\n\n!b.com\r\n  domain:c.com  ")}},
       {QStringLiteral("a.com"), QStringLiteral("c.com")},
       {QStringLiteral("b.com")},
       {},
       {}},
      {"comments-only paste changes nothing and says nothing",
       exceptions,
       QStringLiteral("a.com"),
       {{Via::pasted, QStringLiteral("# one\n\n   \n# two")}},
       {QStringLiteral("a.com")},
       {},
       {},
       {}},
      {"over 2000 in one paste",
       exceptions,
       QStringLiteral("a.com"),
       {{Via::pasted, manySites(2001)}},
       {QStringLiteral("a.com")},
       {},
       {},
       tooMany},
      {"over 2000 together with the present entries",
       exceptions,
       manySites(1500),
       {{Via::pasted, manySites(501, 1500)}},
       shown(manySites(1500).split(QLatin1Char('\n'))),
       {},
       {},
       tooMany},
      {"over 64 alternating runs",
       exceptions,
       {},
       {{Via::pasted,
         [] {
           QStringList lines;
           for (int i = 0; i < 65; ++i) {
             lines.append((i % 2 ? QStringLiteral("!") : QString()) +
                          QStringLiteral("r%1.example.com").arg(i));
           }
           return lines.join(QLatin1Char('\n'));
         }()}},
       {},
       {},
       {},
       tooMany},
      {"a direct line in only these",
       only,
       QStringLiteral("a.com"),
       {{Via::pasted, QStringLiteral("b.com\n!c.com")}},
       {QStringLiteral("a.com")},
       {},
       {},
       badSite},
      {"a typed non-site stays for correction",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("not a site")}},
       {},
       {},
       QStringLiteral("not a site"),
       badSite},
      {"an error stays until a merge succeeds",
       exceptions,
       {},
       {{Via::typed, QStringLiteral("bad site")},
        {Via::pasted, QStringLiteral("# note")},
        {Via::pasted, QStringLiteral("ok.com")}},
       {QStringLiteral("ok.com")},
       {},
       QStringLiteral("bad site"),
       {}},
      {"exact domains are shown without their prefix",
       exceptions,
       QStringLiteral("domain:exact.com\n!domain:home.example.org"),
       {},
       {QStringLiteral("exact.com")},
       {QStringLiteral("home.example.org")},
       {},
       {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
    const auto opening = LocalSiteRules::fromText(c.opening, c.mode);
    ASSERT_TRUE(opening.has_value());
    SiteRulesSheetModel model(*opening, clipboard, nullptr, false);
    for (const Step& step : c.steps) {
      model.setAddAsDirect(step.directChip);
      if (step.via == Via::typed) {
        model.setInput(step.text);
        model.addTyped();
      } else {
        clipboard->value = step.text;
        model.paste();
      }
    }
    EXPECT_EQ(shown(model.vpnSites()), c.vpn);
    EXPECT_EQ(shown(model.directSites()), c.direct);
    EXPECT_EQ(model.input(), c.input);
    EXPECT_EQ(model.errorText(), c.error);
  }
}

TEST(SiteRulesSheetModelTest, ExactDomainIsWrittenBackWithItsPrefix) {
  const auto opening = LocalSiteRules::fromText(QStringLiteral("domain:exact.com\nsuffix.com"),
                                                LocalSiteRulesMode::exceptions);
  ASSERT_TRUE(opening.has_value());
  SiteRulesSheetModel model(*opening, nullptr, nullptr, false);
  ASSERT_TRUE(model.save());
  EXPECT_EQ(*model.result(), *opening);
}

TEST(SiteRulesSheetModelTest, OnlyTheseSavesTheVpnEntriesAndKeepsDirectOnesForExceptions) {
  const auto opening =
      LocalSiteRules::fromText(QStringLiteral("a.com\n!b.com"), LocalSiteRulesMode::exceptions);
  ASSERT_TRUE(opening.has_value());
  auto clipboard = std::make_shared<platform::testing::FakeClipboard>();
  SiteRulesSheetModel model(*opening, clipboard, nullptr, false);
  model.setAddAsDirect(true);
  model.setOnlySelected(true);
  EXPECT_FALSE(model.addAsDirect());
  EXPECT_EQ(model.asText(), QStringLiteral("a.com"));
  model.copy();
  ASSERT_TRUE(model.save());
  EXPECT_EQ(model.result()->mode(), LocalSiteRulesMode::onlySelected);
  EXPECT_EQ(model.result()->toText(), QStringLiteral("a.com"));
  EXPECT_EQ(clipboard->value, model.result()->toText());

  model.setOnlySelected(false);
  EXPECT_EQ(model.directSites(), QStringList{QStringLiteral("b.com")});
}

TEST(SiteRulesSheetModelTest, SavingOnlyTheseWithoutVpnEntriesStaysOpenWithTheError) {
  SiteRulesSheetModel model(LocalSiteRules::empty(), nullptr, nullptr, true);
  model.setOnlySelected(true);
  EXPECT_FALSE(model.save());
  EXPECT_FALSE(model.result().has_value());
  EXPECT_EQ(model.errorText(), QStringLiteral("Не похоже на адрес сайта"));
}

TEST(SiteRulesSheetModelTest, PresetsFollowTheModeAndLandInTheirGroups) {
  SiteRulesSheetModel model(LocalSiteRules::empty(), nullptr, nullptr, false);
  ASSERT_EQ(model.presets().size(), 4);
  const QStringList labels{QStringLiteral("Twitch 1080p"), QStringLiteral("Gov services & banks"),
                           QStringLiteral("Games direct"), QStringLiteral("AI via VPN")};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(model.presets()[i].toMap()[QStringLiteral("label")].toString(), labels[i]);
  }
  EXPECT_EQ(siteRulesPresetLabel(QStringLiteral("ru_gov_banks"), true),
            QStringLiteral("Госуслуги и банки"));
  EXPECT_EQ(siteRulesPresetLabel(QStringLiteral("unknown"), true), QStringLiteral("unknown"));

  for (const auto& preset : siteRulesPresets()) model.applyPreset(preset.id);
  EXPECT_EQ(model.errorText(), QString());
  EXPECT_EQ(model.vpnSites().size(), 2 + 6);
  EXPECT_EQ(model.directSites().size(), 1 + 7 + 6);

  model.setOnlySelected(true);
  ASSERT_EQ(model.presets().size(), 1);
  EXPECT_EQ(model.presets()[0].toMap()[QStringLiteral("id")].toString(), QStringLiteral("ai_vpn"));
}

}  // namespace
}  // namespace qm::client::settings
