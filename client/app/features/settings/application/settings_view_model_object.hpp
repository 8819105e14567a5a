/*
 * Presents a shared SettingsViewModel to QML as read-only flags plus invokables. The inline
 * getters other than russian() ask the model at the moment of the call and cache nothing, so a
 * binding is right only after changed() has made it read again. The display language is the one
 * value held here, and the one property QML can write directly. The other settings change through
 * their invokables.
 */
#pragma once
// The settings view model as the screen's QML sees it: the flags it shows,
// the loading state and the current error's text, and one invokable per
// setter. Every change of the view model is one changed() signal.

#include <QObject>
#include <QString>

#include <memory>

#include "client/app/features/settings/application/settings_view_model.hpp"

namespace qm::client::settings {

class SettingsViewModelObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY changed)
  Q_PROPERTY(bool russian READ russian WRITE setRussian NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(bool killSwitchEnabled READ killSwitchEnabled NOTIFY changed)
  Q_PROPERTY(bool allowLanAccess READ allowLanAccess NOTIFY changed)
  Q_PROPERTY(bool launchOnStartup READ launchOnStartup NOTIFY changed)
  Q_PROPERTY(bool startMinimized READ startMinimized NOTIFY changed)
  Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY changed)
  Q_PROPERTY(bool pushNotifications READ pushNotifications NOTIFY changed)
  Q_PROPERTY(bool reminder READ reminder NOTIFY changed)
  Q_PROPERTY(bool diagnosticsCleanupPending READ diagnosticsCleanupPending NOTIFY changed)

 public:
  explicit SettingsViewModelObject(std::shared_ptr<SettingsViewModel> model,
                                   QObject* parent = nullptr);
  ~SettingsViewModelObject() override;

  bool isLoading() const { return model_->isLoading(); }
  bool russian() const { return russian_; }
  void setRussian(bool russian);
  // Empty without an error.
  QString errorText() const;
  // Folds the mode into a bool: every mode other than off reads as true.
  bool killSwitchEnabled() const { return model_->snapshot().killSwitch != KillSwitchMode::off; }
  bool allowLanAccess() const { return model_->snapshot().allowLanAccess; }
  bool launchOnStartup() const { return model_->snapshot().launchOnStartup; }
  bool startMinimized() const { return model_->snapshot().startMinimized; }
  bool autoConnect() const { return model_->snapshot().autoConnect; }
  bool pushNotifications() const { return model_->snapshot().pushNotifications; }
  bool reminder() const { return model_->snapshot().reminder; }
  bool diagnosticsCleanupPending() const { return model_->diagnosticsCleanupPending(); }

  Q_INVOKABLE void load();
  Q_INVOKABLE void clearError() { model_->clearError(); }
  Q_INVOKABLE void setKillSwitchEnabled(bool enabled);
  Q_INVOKABLE void setAllowLanAccess(bool enabled);
  Q_INVOKABLE void setLaunchOnStartup(bool enabled);
  Q_INVOKABLE void setStartMinimized(bool enabled);
  Q_INVOKABLE void setAutoConnect(bool enabled);
  Q_INVOKABLE void setPushNotifications(bool enabled);
  Q_INVOKABLE void setReminder(bool enabled);
  Q_INVOKABLE void signOut();

  // Hands out a reference to the member; a caller that may outlive this object must copy the
  // shared_ptr.
  const std::shared_ptr<SettingsViewModel>& model() const { return model_; }

 signals:
  // It is the NOTIFY signal of every property, so one emission re-evaluates all bindings, also
  // those whose value stayed the same.
  void changed();

 private:
  // Must not be null: the inline getters and clearError() dereference it unchecked.
  std::shared_ptr<SettingsViewModel> model_;
  // Starts as false and is not part of the model's snapshot.
  bool russian_ = false;
};

}  // namespace qm::client::settings
