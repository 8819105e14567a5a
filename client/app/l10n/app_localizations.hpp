#pragma once
// The client module's per-locale message object: an English and a Russian
// form. Texts that depend on the locale take the Russian wording when given
// the Russian form and the English wording otherwise.

#include <memory>

#include <QString>

namespace qm::client::l10n {

class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  // "en" or "ru".
  virtual QString localeName() const = 0;
  bool isRussian() const { return localeName() == u"ru"; }
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("en"); }
};

class AppLocalizationsRu final : public AppLocalizations {
 public:
  QString localeName() const override { return QStringLiteral("ru"); }
};

// The form of a language code ("ru" in any case gives Russian; anything else,
// English), shared for the life of the process.
const AppLocalizations& lookupAppLocalizations(const QString& languageCode);

}  // namespace qm::client::l10n
