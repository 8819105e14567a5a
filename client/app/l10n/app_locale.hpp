#pragma once
// Which of the client's languages is in use. The language follows the
// system's preferred languages (no setting of our own): the first of them
// whose language is English or Russian wins, and English when none is.
// appLocaleProvider holds the resulting tag and is made again whenever the
// system's languages change.

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::l10n {

// The supported locales, in order: "en", "ru".
QStringList supportedLocaleNames();

// The system's preferred languages and their changes.
class PreferredLanguagesSource {
 public:
  virtual ~PreferredLanguagesSource() = default;
  // Language tags, most preferred first ("de-DE", "ru", ...).
  virtual QStringList preferredLanguages() const = 0;
  // Calls `onChange` after each change until the returned registration is
  // released.
  virtual std::shared_ptr<void> observe(std::function<void()> onChange) = 0;
};

// The languages of QLocale::uiLanguages(), changed when the application
// receives a locale-change event.
std::shared_ptr<PreferredLanguagesSource> makeSystemPreferredLanguages();

// A list set by hand (tests, screenshots); set() tells the observers.
class FixedPreferredLanguages final : public PreferredLanguagesSource {
 public:
  explicit FixedPreferredLanguages(QStringList languages) : languages_(std::move(languages)) {}
  QStringList preferredLanguages() const override { return languages_; }
  std::shared_ptr<void> observe(std::function<void()> onChange) override;
  void set(QStringList languages);

 private:
  QStringList languages_;
  std::shared_ptr<std::vector<std::weak_ptr<std::function<void()>>>> observers_ =
      std::make_shared<std::vector<std::weak_ptr<std::function<void()>>>>();
};

// "en" or "ru" for the preferred languages, by the default resolution: the
// first preferred language that is supported, else the first supported locale.
QString resolveAppLocale(const QStringList& preferredLanguages);

// The source appLocaleProvider reads; the system's unless overridden.
extern const Provider<std::shared_ptr<PreferredLanguagesSource>> preferredLanguagesSourceProvider;

// The language tag in use, "en" or "ru"; invalidates itself when the
// system's languages change, so the next read resolves again.
extern const Provider<QString> appLocaleProvider;

}  // namespace qm::client::l10n
