// The English and Russian messages with their plural forms, the choice of the
// locale from the system's languages, its change, and the localization object
// a QML context hands out.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include <memory>

#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/provider.hpp"

// Readable QString values in failure messages.
void PrintTo(const QString& value, std::ostream* out) {
  *out << '"' << value.toStdString() << '"';
}

namespace qm::client::l10n {
namespace {

// Both objects are constant and hold no data, so the tests can share them in any order.
const AppLocalizationsEn en;
const AppLocalizationsRu ru;

TEST(AppLocalizationsTest, RussianSiteRulesFollowTheCldrCategories) {
  struct Case {
    long long count;
    const char* text;
  };
  // The cases sit on the edges of the rules: 11 and 111 end in 1 without being one, 21 and 1001
  // are one again, 0 is many, and -2 is judged by its absolute value but keeps its sign.
  const Case cases[] = {
      {1, "1 сайт"},       {2, "2 сайта"},      {5, "5 сайтов"},  {11, "11 сайтов"},
      {12, "12 сайтов"},   {21, "21 сайт"},     {24, "24 сайта"}, {0, "0 сайтов"},
      {111, "111 сайтов"}, {1001, "1001 сайт"}, {-2, "-2 сайта"},
  };
  for (const Case& c : cases) {
    // The count is added to the message so that a failure names its case.
    EXPECT_EQ(ru.siteRulesCount(c.count), QString::fromUtf8(c.text)) << c.count;
  }
}

TEST(AppLocalizationsTest, PluralMessagesInBothLanguages) {
  struct Case {
    QString actual;
    const char* expected;
  };
  // The actual texts are built while the table is filled, and the loop only compares. 21 splits
  // the languages: other in English, one in Russian. 12345 shows that digits are not grouped.
  const Case cases[] = {
      {en.siteRulesCount(1), "1 site"},
      {en.siteRulesCount(0), "0 sites"},
      {en.siteRulesCount(21), "21 sites"},
      {en.plansDevices(1), "1 device"},
      {en.plansDevices(5), "5 devices"},
      {ru.plansDevices(3), "3 устройства"},
      {ru.plansDevices(5), "5 устройств"},
      {ru.plansDevices(21), "21 устройство"},
      {en.plansPerDays(QStringLiteral("$4.99"), 1), "$4.99 for 1 day"},
      {en.plansPerDays(QStringLiteral("$4.99"), 30), "$4.99 for 30 days"},
      {ru.plansPerDays(QStringLiteral("299 ₽"), 1), "299 ₽ за 1 день"},
      {ru.plansPerDays(QStringLiteral("299 ₽"), 2), "299 ₽ за 2 дня"},
      {ru.plansPerDays(QStringLiteral("299 ₽"), 30), "299 ₽ за 30 дней"},
      {en.plansTrialDays(12345), "12345 days"},
      {en.splitTunnelDomesticPreset(1), "Russian apps without VPN · 1"},
      {ru.splitTunnelDomesticPreset(7), "Российские приложения без VPN · 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, QString::fromUtf8(c.expected));
}

// A known key gives the name in each language, while an unknown one comes back unchanged from
// both.
TEST(AppLocalizationsTest, CityNamesAndUnknownKeys) {
  EXPECT_EQ(en.vpnCityName(QStringLiteral("kansas_city")), QStringLiteral("Kansas City"));
  EXPECT_EQ(ru.vpnCityName(QStringLiteral("kansas_city")), QString::fromUtf8("Канзас-Сити"));
  EXPECT_EQ(ru.vpnCityName(QStringLiteral("zurich")), QString::fromUtf8("Цюрих"));
  // The casts give both list elements one type; without them the loop could not deduce it from two
  // different pointer types.
  for (const AppLocalizations* l :
       {static_cast<const AppLocalizations*>(&en), static_cast<const AppLocalizations*>(&ru)}) {
    EXPECT_EQ(l->vpnCityName(QStringLiteral("tokyo")), QStringLiteral("tokyo"));
    // Keys are exact: the callers lower-case and join with underscores first.
    EXPECT_EQ(l->vpnCityName(QStringLiteral("London")), QStringLiteral("London"));
  }
}

TEST(AppLocalizationsTest, LocaleLookupByLanguageOnly) {
  EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("en_GB")))->localeName(), "en");
  EXPECT_EQ(lookupAppLocalizations(QLocale(QStringLiteral("ru_UA")))->localeName(), "ru");
  EXPECT_TRUE(isSupportedLocale(QLocale(QStringLiteral("ru_RU"))));
  EXPECT_FALSE(isSupportedLocale(QLocale(QStringLiteral("de_DE"))));
  // A try block instead of a plain throw check, so that the text of the error can be compared too.
  // FAIL is reached only when nothing was thrown.
  try {
    lookupAppLocalizations(QLocale(QStringLiteral("de_DE")));
    FAIL() << "German loaded";
  } catch (const UnsupportedLocaleError& error) {
    EXPECT_EQ(error.message(),
              QStringLiteral("AppLocalizations.delegate failed to load unsupported locale "
                             "\"de_DE\"."));
  }
}

TEST(AppLocalizationsTest, PreferredLanguagesChooseTheLocale) {
  struct Case {
    QStringList languages;
    const char* locale;
  };
  // Covers the order of preference ("en-GB" before "ru" gives "en"), the fallback to English for
  // an unsupported or empty list, and the skipping of blank and unknown tags before a usable one.
  const Case cases[] = {
      {{"de-DE", "ru-RU"}, "ru"}, {{"de"}, "en"},          {{}, "en"},
      {{"ru-UA", "en-US"}, "ru"}, {{"en-GB", "ru"}, "en"}, {{"", "xx-YY", "ru"}, "ru"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveAppLocale(c.languages), QLatin1String(c.locale))
        << c.languages.join(",").toStdString();
  }
}

TEST(AppLocalizationsTest, ALocaleChangeInvalidatesTheAppLocale) {
  // German is unsupported, so the first value is the fallback "en" and the later switch to "ru" is
  // visible.
  auto source = std::make_shared<FixedPreferredLanguages>(QStringList{QStringLiteral("de")});
  ProviderContainer container({preferredLanguagesSourceProvider.overrideWithValue(source)});
  // This first read makes the value and with it registers the observer on the source.
  EXPECT_EQ(container.read(appLocaleProvider), QStringLiteral("en"));
  int changes = 0;
  auto subscription =
      container.listen(appLocaleProvider, [&](const QString*, const QString&) { ++changes; });
  // set() calls the observer before it returns, so the value is already invalid when the next line
  // reads it.
  source->set({QStringLiteral("ru-RU")});
  EXPECT_EQ(container.read(appLocaleProvider), QStringLiteral("ru"));
  // Only a lower bound: the test does not fix how many notifications one change brings.
  EXPECT_GE(changes, 1);
  subscription.close();
  container.dispose();
  // The observer went with the value: a later change reaches nobody.
  source->set({QStringLiteral("en")});
}

TEST(AppLocalizationsTest, TheSystemSourceHearsLocaleChangeEvents) {
  auto source = makeSystemPreferredLanguages();
  int changes = 0;
  // The registration has to be kept in a variable; a discarded result would remove the filter at
  // once and the count would stay 0.
  auto registration = source->observe([&] { ++changes; });
  QEvent event(QEvent::LocaleChange);
  // sendEvent delivers before it returns, so the count can be checked without running an event
  // loop.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
  EXPECT_EQ(changes, 1);
  // Releasing the registration deletes the filter, so the second event must leave the count at 1.
  registration.reset();
  QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
  EXPECT_EQ(changes, 1);
}

TEST(AppLocalizationsTest, AQmlContextGivesItsLocalizationOrRussian) {
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nItem {}", QUrl());
  // Created without a context of its own, the item lands in the engine's root context, where the
  // property was never set.
  std::unique_ptr<QObject> bare(component.create());
  ASSERT_TRUE(bare) << component.errorString().toStdString();
  EXPECT_EQ(localizationsOf(bare.get()), nullptr);
  EXPECT_EQ(l10n(bare.get()).localeName(), QStringLiteral("ru"));
  EXPECT_EQ(l10n(nullptr).localeName(), QStringLiteral("ru"));

  // Declared before the context and the item, so it is destroyed after both and the context
  // property never outlives its object.
  LocalizationObject english(QStringLiteral("en"));
  QQmlContext context(&engine);
  context.setContextProperty(QLatin1String(kLocalizationContextProperty), &english);
  std::unique_ptr<QObject> localized(component.create(&context));
  ASSERT_TRUE(localized);
  EXPECT_EQ(l10n(localized.get()).localeName(), QStringLiteral("en"));
  EXPECT_EQ(english.text(QStringLiteral("Home"), QString::fromUtf8("Главная")),
            QStringLiteral("Home"));
  // The same item sees the new language without being created again, because l10n looks the object
  // up on each call.
  english.setLocale(QStringLiteral("ru"));
  EXPECT_EQ(l10n(localized.get()).localeName(), QStringLiteral("ru"));
}

TEST(AppLocalizationsTest, TheAppLocaleFollowsRepeatedSystemLocaleChanges) {
  // The system source: each change event throws the value away while its
  // own observer is being called, and a listener makes it again at once.
  ProviderContainer container;
  // Nothing is overridden, so the tag depends on the machine running the test; it is compared only
  // with its own first value.
  int changes = 0;
  auto subscription =
      container.listen(appLocaleProvider, [&](const QString*, const QString&) { ++changes; });
  const QString first = container.read(appLocaleProvider);
  for (int i = 0; i < 3; ++i) {
    QEvent event(QEvent::LocaleChange);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
    EXPECT_EQ(container.read(appLocaleProvider), first);
  }
  // One notification for each event, although the tag stays the same. More than 3 would suggest
  // that an observer registered during an event also heard that event.
  EXPECT_EQ(changes, 3);
  subscription.close();
  container.dispose();
  // No expectation follows: the event is sent to show that delivery still completes once the
  // container is disposed.
  QEvent event(QEvent::LocaleChange);
  QCoreApplication::sendEvent(QCoreApplication::instance(), &event);
}

}  // namespace
}  // namespace qm::client::l10n
