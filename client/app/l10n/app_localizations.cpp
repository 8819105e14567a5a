/*
 * Builds the count, price and city texts in English and Russian, and picks the message object for
 * a language. Each counted text goes from the number to a plural category, then to the word for
 * that category, with the plain digits put in front. City names come from one constant table that
 * both languages search by key. Two lookups share a name but differ on unknown languages: the one
 * taking a string falls back to English, the one taking a QLocale throws.
 */
#include "client/app/l10n/app_localizations.hpp"

#include <QLocale>

#include <array>
#include <limits>
#include <utility>

namespace qm::client::l10n {

namespace {

QString count(long long n) {
  // Decimal digits without grouping, whatever the locale.
  return QString::number(n);
}

unsigned long long magnitude(long long n) {
  // The rules look at the absolute value; unsigned, so the most negative
  // count has one too.
  const auto u = static_cast<unsigned long long>(n);
  // Unsigned subtraction wraps modulo 2^64, which undoes the sign: for -2, u is 2^64 - 2 and 0 - u
  // is 2.
  return n < 0 ? 0ULL - u : u;
}

struct City {
  const char* key;
  const char* english;
  const char16_t* russian;
};

// The size is written out, so it must grow with the list: too many entries fail to compile, too
// few leave entries with null pointers.
constexpr std::array<City, 13> kCities{{
    {"amsterdam", "Amsterdam", u"Амстердам"},
    {"berlin", "Berlin", u"Берлин"},
    {"frankfurt", "Frankfurt", u"Франкфурт"},
    {"helsinki", "Helsinki", u"Хельсинки"},
    {"kansas_city", "Kansas City", u"Канзас-Сити"},
    {"london", "London", u"Лондон"},
    {"minsk", "Minsk", u"Минск"},
    {"new_york", "New York", u"Нью-Йорк"},
    {"paris", "Paris", u"Париж"},
    {"riga", "Riga", u"Рига"},
    {"stockholm", "Stockholm", u"Стокгольм"},
    {"warsaw", "Warsaw", u"Варшава"},
    {"zurich", "Zurich", u"Цюрих"},
}};

// Exact, case-sensitive match. The result points into the constant table and stays valid; null
// means an unknown key, which the callers show unchanged.
const City* findCity(const QString& key) {
  for (const City& city : kCities) {
    if (key == QLatin1String(city.key)) return &city;
  }
  return nullptr;
}

// The English form of n for the categories one and other.
QString english(long long n, const char* one, const char* other) {
  // The sign counts here, unlike in Russian: 1 gives "1 site", but 0 and -1 give "0 sites" and "-1
  // sites".
  return count(n) + QLatin1Char(' ') +
         QLatin1String(englishPluralCategory(n) == PluralCategory::one ? one : other);
}

QString russian(long long n, const char16_t* one, const char16_t* few, const char16_t* many,
                const char16_t* other) {
  // Starting from the word for other means the pointer is set whichever category comes back.
  const char16_t* word = other;
  switch (russianPluralCategory(n)) {
    case PluralCategory::one:
      word = one;
      break;
    case PluralCategory::few:
      word = few;
      break;
    case PluralCategory::many:
      word = many;
      break;
    case PluralCategory::other:
      break;
  }
  return count(n) + QLatin1Char(' ') + QString::fromUtf16(word);
}

}  // namespace

PluralCategory englishPluralCategory(long long n) {
  return n == 1 ? PluralCategory::one : PluralCategory::other;
}

PluralCategory russianPluralCategory(long long n) {
  // Integers only (no visible fraction digits): one for ...1 but not ...11;
  // few for ...2-4 but not ...12-14; many for the rest.
  const unsigned long long abs = magnitude(n);
  const unsigned long long mod10 = abs % 10;
  const unsigned long long mod100 = abs % 100;
  // 21 has remainders 1 and 21, so it is one; 111 has 1 and 11, so it fails here and ends as many.
  if (mod10 == 1 && mod100 != 11) return PluralCategory::one;
  // 24 is few, while 112 leaves 2 and 12 and falls through to many, as do 0 and 5.
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return PluralCategory::few;
  return PluralCategory::many;
}

QString AppLocalizationsEn::siteRulesCount(long long n) const {
  return english(n, "site", "sites");
}
QString AppLocalizationsEn::vpnCityName(const QString& key) const {
  const City* city = findCity(key);
  return city ? QString::fromLatin1(city->english) : key;
}
// The number stands after the text and governs no noun, so no plural form is chosen.
QString AppLocalizationsEn::splitTunnelDomesticPreset(long long n) const {
  return QString::fromUtf8("Russian apps without VPN · ") + count(n);
}
QString AppLocalizationsEn::plansDevices(long long n) const {
  return english(n, "device", "devices");
}
QString AppLocalizationsEn::plansTrialDays(long long days) const {
  return english(days, "day", "days");
}
// The price is inserted as given, and the day count reuses plansTrialDays so both texts agree:
// "$4.99" and 30 give "$4.99 for 30 days".
QString AppLocalizationsEn::plansPerDays(const QString& price, long long days) const {
  return price + QStringLiteral(" for ") + plansTrialDays(days);
}

QString AppLocalizationsRu::siteRulesCount(long long n) const {
  return russian(n, u"сайт", u"сайта", u"сайтов", u"сайта");
}
QString AppLocalizationsRu::vpnCityName(const QString& key) const {
  const City* city = findCity(key);
  return city ? QString::fromUtf16(city->russian) : key;
}
QString AppLocalizationsRu::splitTunnelDomesticPreset(long long n) const {
  return QString::fromUtf8("Российские приложения без VPN · ") + count(n);
}
QString AppLocalizationsRu::plansDevices(long long n) const {
  return russian(n, u"устройство", u"устройства", u"устройств", u"устройства");
}
QString AppLocalizationsRu::plansTrialDays(long long days) const {
  return russian(days, u"день", u"дня", u"дней", u"дня");
}
QString AppLocalizationsRu::plansPerDays(const QString& price, long long days) const {
  return price + QString::fromUtf8(" за ") + plansTrialDays(days);
}

// The whole string is compared, so "RU" gives Russian but "ru-RU" gives English; reduce a full tag
// to its language first. The objects are made on first use and shared, so callers must not delete
// them.
const AppLocalizations& lookupAppLocalizations(const QString& languageCode) {
  static const AppLocalizationsEn en;
  static const AppLocalizationsRu ru;
  if (languageCode.compare(QStringLiteral("ru"), Qt::CaseInsensitive) == 0) return ru;
  return en;
}

// Must accept exactly the languages the switch below handles: resolveAppLocale relies on a true
// result meaning that the lookup will not throw.
bool isSupportedLocale(const QLocale& locale) {
  const QLocale::Language language = locale.language();
  return language == QLocale::English || language == QLocale::Russian;
}

std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale) {
  switch (locale.language()) {
    case QLocale::English:
      return std::make_unique<AppLocalizationsEn>();
    case QLocale::Russian:
      return std::make_unique<AppLocalizationsRu>();
    default:
      throw UnsupportedLocaleError(locale.name());
  }
}

UnsupportedLocaleError::UnsupportedLocaleError(const QString& locale)
    : ClientException(
          QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") +
          locale + QStringLiteral("\".")) {}

QString UnsupportedLocaleError::typeName() const {
  return QStringLiteral("UnsupportedLocaleError");
}

}  // namespace qm::client::l10n
