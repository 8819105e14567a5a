#pragma once
// The client module's per-locale message object: an English and a Russian
// form. Texts that depend on the locale take the Russian wording when given
// the Russian form and the English wording otherwise. Beside the locale name
// the object formats the few texts that need plural forms (CLDR categories,
// written by hand: English one/other, Russian one/few/many/other) and the
// city-name lookup.

#include <QString>

#include <memory>

#include "client/core/client_error.hpp"

class QLocale;
class QObject;

namespace qm::client::l10n {

// CLDR plural categories of integer counts.
enum class PluralCategory { one, few, many, other };

// The category of the integer `count` in English ("en") or Russian ("ru").
PluralCategory englishPluralCategory(long long count);
PluralCategory russianPluralCategory(long long count);

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  // "en" or "ru".
  virtual QString localeName() const = 0;
  bool isRussian() const { return localeName() == u"ru"; }

  virtual QString siteRulesCount(long long count) const = 0;
  virtual QString vpnCityName(const QString& key) const = 0;
  virtual QString splitTunnelDomesticPreset(long long count) const = 0;
  virtual QString plansDevices(long long count) const = 0;
  virtual QString plansTrialDays(long long days) const = 0;
  virtual QString plansPerDays(const QString& price, long long days) const = 0;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("en"); }
  QString siteRulesCount(long long count) const override;
  QString vpnCityName(const QString& key) const override;
  QString splitTunnelDomesticPreset(long long count) const override;
  QString plansDevices(long long count) const override;
  QString plansTrialDays(long long days) const override;
  QString plansPerDays(const QString& price, long long days) const override;
};

class AppLocalizationsRu final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("ru"); }
  QString siteRulesCount(long long count) const override;
  QString vpnCityName(const QString& key) const override;
  QString splitTunnelDomesticPreset(long long count) const override;
  QString plansDevices(long long count) const override;
  QString plansTrialDays(long long days) const override;
  QString plansPerDays(const QString& price, long long days) const override;
};

// The form of a language code ("ru" in any case gives Russian; anything else,
// English), shared for the life of the process. Lenient on purpose: code that
// only has a language tag at hand never fails on it.
const AppLocalizations& lookupAppLocalizations(const QString& languageCode);

// The localization object of a locale the toolkit resolved: a new English or
// Russian object by its language code (script and country ignored). Throws
// UnsupportedLocaleError for any other language.
std::unique_ptr<AppLocalizations> lookupAppLocalizations(const QLocale& locale);

// A direct lookup of a locale the client does not speak; the toolkit itself
// only loads supported ones. Type name "UnsupportedLocaleError".
class UnsupportedLocaleError : public ClientException {
 public:
  explicit UnsupportedLocaleError(const QString& locale);
  QString typeName() const override;
};

// Whether the delegate serves `locale`: its language is English or Russian.
bool isSupportedLocale(const QLocale& locale);

}  // namespace qm::client::l10n
