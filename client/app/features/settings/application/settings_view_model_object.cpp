/*
 * Offers the settings view model to Qt code as a QObject: slots start its coroutines without
 * waiting, and its listener becomes the changed() signal. Results come back only through that
 * signal and the model's state, including the error text in the chosen language.
 */
#include "client/app/features/settings/application/settings_view_model_object.hpp"

#include <QPointer>

#include "client/core/uncaught.hpp"

namespace qm::client::settings {

SettingsViewModelObject::SettingsViewModelObject(std::shared_ptr<SettingsViewModel> model,
                                                 QObject* parent)
    : QObject(parent), model_(std::move(model)) {
  QPointer<SettingsViewModelObject> self(this);
  // The model holds one listener, so a second object on the same model would silence this one. The
  // QPointer turns a late call into nothing.
  model_->setListener([self] {
    if (self) emit self->changed();
  });
}

SettingsViewModelObject::~SettingsViewModelObject() {
  // Running setters can keep the model alive longer than this object.
  model_->setListener(nullptr);
}

void SettingsViewModelObject::setRussian(bool russian) {
  if (russian_ == russian) return;
  russian_ = russian;
  // errorText() depends on the language, so a switch must refresh it.
  emit changed();
}

QString SettingsViewModelObject::errorText() const {
  const auto error = model_->error();
  return error ? settingsErrorMessage(*error, russian_) : QString();
}

// The setters never throw: their failures end as the view model's error.
void SettingsViewModelObject::load() {
  detach(model_->load());
}
void SettingsViewModelObject::setKillSwitchEnabled(bool enabled) {
  detach(model_->setKillSwitchEnabled(enabled));
}
void SettingsViewModelObject::setAllowLanAccess(bool enabled) {
  detach(model_->setAllowLanAccess(enabled));
}
void SettingsViewModelObject::setLaunchOnStartup(bool enabled) {
  detach(model_->setLaunchOnStartup(enabled));
}
void SettingsViewModelObject::setStartMinimized(bool enabled) {
  detach(model_->setStartMinimized(enabled));
}
void SettingsViewModelObject::setAutoConnect(bool enabled) {
  detach(model_->setAutoConnect(enabled));
}
void SettingsViewModelObject::setPushNotifications(bool enabled) {
  detach(model_->setPushNotifications(enabled));
}
void SettingsViewModelObject::setReminder(bool enabled) {
  detach(model_->setReminder(enabled));
}
void SettingsViewModelObject::signOut() {
  detach(model_->signOut());
}

}  // namespace qm::client::settings
