/*
 * Gives QML and C++ code the messages of the current locale through one QObject that can switch
 * language while running. The object owns the current messages and forwards each call to them; the
 * free functions find it through an item's QML context. Since a switch replaces the messages, look
 * them up again at each use and don't store the reference.
 */
#include "client/app/l10n/localization_object.hpp"

#include <QLocale>
#include <QQmlContext>
#include <QQmlEngine>

namespace qm::client::l10n {

LocalizationObject::LocalizationObject(const QString& localeName, QObject* parent)
    : QObject(parent) {
  setLocale(localeName);
}

void LocalizationObject::setLocale(const QString& localeName) {
  // The lenient lookup reduces any input to "en" or "ru", so the throwing QLocale lookup below
  // only gets languages it knows.
  const QString name = lookupAppLocalizations(localeName).localeName();
  // Setting the same language again neither replaces the messages nor emits the signal. The null
  // test lets the constructor's first call through.
  if (localizations_ && localizations_->localeName() == name) return;
  localizations_ = lookupAppLocalizations(QLocale(name));
  emit localeChanged();
}

QString LocalizationObject::text(const QString& english, const QString& russian) const {
  return isRussian() ? russian : english;
}
QString LocalizationObject::siteRulesCount(int count) const {
  return localizations_->siteRulesCount(count);
}
QString LocalizationObject::vpnCityName(const QString& key) const {
  return localizations_->vpnCityName(key);
}
QString LocalizationObject::splitTunnelDomesticPreset(int count) const {
  return localizations_->splitTunnelDomesticPreset(count);
}
QString LocalizationObject::plansDevices(int count) const {
  return localizations_->plansDevices(count);
}
QString LocalizationObject::plansTrialDays(int days) const {
  return localizations_->plansTrialDays(days);
}
QString LocalizationObject::plansPerDays(const QString& price, int days) const {
  return localizations_->plansPerDays(price, days);
}

const AppLocalizations* localizationsOf(const QObject* object) {
  if (!object) return nullptr;
  const QQmlContext* context = QQmlEngine::contextForObject(object);
  if (!context) return nullptr;
  // A missing property or one of another type ends as null here. contextProperty also searches
  // parent contexts, so a property set on an outer context is found.
  const auto* found = qobject_cast<const LocalizationObject*>(
      context->contextProperty(QLatin1String(kLocalizationContextProperty)).value<QObject*>());
  return found ? &found->localizations() : nullptr;
}

const AppLocalizations& l10n(const QObject* object) {
  if (const AppLocalizations* found = localizationsOf(object)) return *found;
  // The fallback here is Russian, whereas setLocale turns an unknown name into English.
  return lookupAppLocalizations(QStringLiteral("ru"));
}

}  // namespace qm::client::l10n
