#pragma once
// The localization object as QML sees it: the context property
// "appLocalizations" of the client's views. Call sites pass their English and
// Russian pair to text(); the parameterised messages are forwarded to the
// AppLocalizations of the locale.

#include <QObject>
#include <QString>

#include <memory>

#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::l10n {

inline constexpr char kLocalizationContextProperty[] = "appLocalizations";

class LocalizationObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString localeName READ localeName NOTIFY localeChanged)
  Q_PROPERTY(bool isRussian READ isRussian NOTIFY localeChanged)

 public:
  explicit LocalizationObject(const QString& localeName, QObject* parent = nullptr);

  const AppLocalizations& localizations() const { return *localizations_; }
  QString localeName() const { return localizations_->localeName(); }
  bool isRussian() const { return localizations_->isRussian(); }
  // Switches to the locale named "en" or "ru" (anything else: English).
  void setLocale(const QString& localeName);

  // The Russian text when the Russian messages are active, else the English.
  Q_INVOKABLE QString text(const QString& english, const QString& russian) const;
  Q_INVOKABLE QString siteRulesCount(int count) const;
  Q_INVOKABLE QString vpnCityName(const QString& key) const;
  Q_INVOKABLE QString splitTunnelDomesticPreset(int count) const;
  Q_INVOKABLE QString plansDevices(int count) const;
  Q_INVOKABLE QString plansTrialDays(int days) const;
  Q_INVOKABLE QString plansPerDays(const QString& price, int days) const;

 signals:
  void localeChanged();

 private:
  std::unique_ptr<AppLocalizations> localizations_;
};

// The localization object of `object`'s QML context, or null when the context
// has none (or the object is outside any QML context).
const AppLocalizations* localizationsOf(const QObject* object);

// As localizationsOf, but never null: a context without localizations gets
// the Russian messages.
const AppLocalizations& l10n(const QObject* object);

}  // namespace qm::client::l10n
