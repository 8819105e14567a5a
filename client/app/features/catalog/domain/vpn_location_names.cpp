/*
 * Turns country codes, city names and location states into the words a person reads. Countries
 * come from one table in this file, reached directly by code, or through a lower-cased index of
 * codes and names that leads to a code and then back to the same table. Cities go through the
 * localization instead, which is asked for an ASCII key made from the city's text. When neither
 * source has an answer, the text that came with the country or city is used.
 */
#include "client/app/features/catalog/domain/vpn_location_names.hpp"

#include <QHash>

#include "client/app/l10n/app_localizations.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::catalog {
namespace {

struct CountryLabel {
  const char16_t* code;
  const char16_t* english;
  const char16_t* russian;
};

// A row added here needs an upper-case code, because labelOf compares exactly and is given
// upper-case text. The index by name is built from the same rows, so it needs no separate entry.
constexpr CountryLabel kCountryLabels[] = {
    {u"LV", u"Latvia", u"Латвия"},          {u"DE", u"Germany", u"Германия"},
    {u"NL", u"Netherlands", u"Нидерланды"}, {u"RU", u"Russia", u"Россия"},
    {u"PL", u"Poland", u"Польша"},          {u"FI", u"Finland", u"Финляндия"},
    {u"US", u"United States", u"США"},      {u"GB", u"United Kingdom", u"Великобритания"},
};

bool isRussian(const l10n::AppLocalizations& l10n) {
  // Decided by the object's type, so a class derived from AppLocalizationsRu counts as Russian
  // too.
  return dynamic_cast<const l10n::AppLocalizationsRu*>(&l10n) != nullptr;
}

QString byLanguage(const l10n::AppLocalizations& l10n, const char16_t* english,
                   const char16_t* russian) {
  return QString::fromUtf16(isRussian(l10n) ? russian : english);
}

// The result points into the static table and stays valid; null means the code is not listed.
const CountryLabel* labelOf(QStringView code) {
  for (const CountryLabel& label : kCountryLabels) {
    if (code == QStringView(label.code)) return &label;
  }
  return nullptr;
}

// Codes, English names and Russian names, lower-cased, to their codes; built
// once.
const QHash<QString, QString>& knownCountryLabels() {
  static const QHash<QString, QString> known = [] {
    QHash<QString, QString> map;
    for (const CountryLabel& l : kCountryLabels) {
      map.insert(QString::fromUtf16(l.code).toLower(), QString::fromUtf16(l.code));
    }
    for (const CountryLabel& l : kCountryLabels) {
      map.insert(QString::fromUtf16(l.english).toLower(), QString::fromUtf16(l.code));
    }
    for (const CountryLabel& l : kCountryLabels) {
      map.insert(QString::fromUtf16(l.russian).toLower(), QString::fromUtf16(l.code));
    }
    return map;
  }();
  return known;
}

}  // namespace

QString localizedVpnCountryName(const l10n::AppLocalizations& l10n,
                                const VpnCatalogLocation& location) {
  const CountryLabel* label = labelOf(trimUnicode(location.countryCode()).toUpper());
  return label ? byLanguage(l10n, label->english, label->russian) : location.displayName();
}

// Goes from text to code to label: " Германия " is trimmed and lower-cased, found in the index as
// DE, and comes out as "Germany" in English.
QString localizedVpnRuntimeCountryName(const l10n::AppLocalizations& l10n, const QString& country) {
  const auto& known = knownCountryLabels();
  const auto it = known.constFind(trimUnicode(country).toLower());
  if (it == known.cend()) return country;
  const CountryLabel* label = labelOf(*it);
  return label ? byLanguage(l10n, label->english, label->russian) : country;
}

QString vpnCityKey(const QString& city) {
  const QString lower = trimUnicode(city).toLower();
  QString key;
  key.reserve(lower.size());
  // True while the current run already has its underscore. "St. John" becomes "st_john", since the
  // space after the dot adds nothing; letters outside a to z count as a run too, so "Рига" gives
  // "_".
  bool inRun = false;
  for (const QChar c : lower) {
    if (c >= u'a' && c <= u'z') {
      key.append(c);
      inRun = false;
    } else if (!inRun) {
      key.append(u'_');
      inRun = true;
    }
  }
  return key;
}

QString localizedVpnCityName(const l10n::AppLocalizations& l10n, const QString& city) {
  const QString key = vpnCityKey(city);
  const QString name = l10n.vpnCityName(key);
  // Getting the key itself back is read as "no translation", and the city then keeps its own
  // spelling.
  return name == key ? city : name;
}

QString localizedVpnLocationSubtitle(const l10n::AppLocalizations& l10n,
                                     const VpnCatalogLocation& location) {
  const int cities = location.cityCount();
  const QString n = QString::number(cities);
  if (isSelectable(location.status())) {
    // No city and one city share the wording without a number, so the plural is used from 2
    // upwards.
    if (cities < 2)
      return byLanguage(l10n, u"We pick the location for you", u"Подберём локацию сами");
    return isRussian(l10n) ? QStringLiteral("Городов: ") + n : n + QStringLiteral(" cities");
  }
  if (cities < 2) return byLanguage(l10n, u"Unavailable now", u"Сейчас недоступна");
  return isRussian(l10n) ? QStringLiteral("Городов: ") + n + QStringLiteral(" • недоступно")
                         : n + QStringLiteral(" cities • unavailable");
}

QString localizedVpnLocationStatusLabel(const l10n::AppLocalizations& l10n,
                                        VpnLocationStatus status) {
  switch (status) {
    case VpnLocationStatus::available:
      return byLanguage(l10n, u"Available", u"Доступна");
    case VpnLocationStatus::degraded:
      return byLanguage(l10n, u"Limited", u"Нестабильна");
    case VpnLocationStatus::unavailable:
      // Leaves the switch for the return below, which also answers for a value outside the enum.
      break;
  }
  return byLanguage(l10n, u"Unavailable", u"Недоступна");
}

}  // namespace qm::client::catalog
