#pragma once
// The settings screen's state: the snapshot it shows, whether it is loading,
// and the last failure. Every setter shows its value at once, stores it, and
// runs the setting's change callback; a failed store puts the previous value
// back, a failed callback after a good store keeps the value and says it is
// not yet in effect (except for the kill switch, launch at login and
// auto-connect, whose callback is part of the change and whose failure
// undoes it). Setters never throw: every failure ends as `error()`.

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "client/app/features/preferences/data/settings_repository.hpp"

namespace qm::client::settings {

enum class SettingsError {
  loadFailed,
  killSwitchUpdateFailed,
  lanUpdateFailed,
  lanReconnectFailed,
  routingUpdateFailed,
  routingReconnectRequired,
  fastRequiresFullTunnel,
  splitTunnelUpdateFailed,
  splitTunnelReconnectRequired,
  siteRulesUpdateFailed,
  diagnosticsCleanupFailed,
  launchAtLoginUpdateFailed,
  startMinimizedUpdateFailed,
  closeButtonUpdateFailed,
  autoConnectUpdateFailed,
  notificationsUpdateFailed,
  notificationsRegistrationDeferred,
  reminderUpdateFailed,
  desktopUpdaterUpdateFailed,
  desktopAutoInstallUpdateFailed,
  desktopUpdateRemindersFailed,
  signOutFailed,
};

// The error's text in Russian when `russian`, else in English.
QString settingsErrorMessage(SettingsError error, bool russian);

template <typename T>
using SettingsCallback = std::function<QCoro::Task<void>(T)>;

// What a change of each setting sets off beyond the store; an absent
// callback counts as done at once.
struct SettingsChangeCallbacks {
  SettingsCallback<runtime::AppSplitTunnelConfig> onAppSplitTunnelChanged;
  SettingsCallback<bool> onAutoConnectChanged;
  SettingsCallback<bool> onDiagnosticsConsentChanged;
  SettingsCallback<bool> onKillSwitchChanged;
  SettingsCallback<bool> onLanAccessChanged;
  SettingsCallback<bool> onLaunchOnStartupChanged;
  SettingsCallback<bool> onPushNotificationsChanged;
  SettingsCallback<runtime::RoutingMode> onRoutingModeChanged;
  std::function<QCoro::Task<void>()> onSignOut;
  std::function<QCoro::Task<void>()> reconnectAfterSettingsChange;
};

// Made with make_shared: a running setter holds the view model itself.
class SettingsViewModel : public std::enable_shared_from_this<SettingsViewModel> {
 public:
  SettingsViewModel(std::shared_ptr<SettingsRepository> repository,
                    SettingsChangeCallbacks callbacks);

  const SettingsSnapshot& snapshot() const { return snapshot_; }
  bool isLoading() const { return isLoading_; }
  std::optional<SettingsError> error() const { return error_; }
  bool diagnosticsCleanupPending() const { return diagnosticsCleanupPending_; }
  bool disposed() const { return disposed_; }

  // Heard after every visible change, until dispose.
  void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

  QCoro::Task<void> load();
  void clearError();
  // No notification after it; running setters still finish their steps.
  void dispose();

  QCoro::Task<void> setKillSwitchEnabled(bool enabled);
  QCoro::Task<void> setAllowLanAccess(bool enabled);
  QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode);
  QCoro::Task<void> setAppSplitTunnel(runtime::AppSplitTunnelConfig config);
  QCoro::Task<void> setLocalSiteRules(runtime::LocalSiteRules rules);
  QCoro::Task<void> setLaunchOnStartup(bool enabled);
  QCoro::Task<void> setStartMinimized(bool enabled);
  QCoro::Task<void> setDesktopCloseAction(DesktopCloseAction action);
  QCoro::Task<void> setAutoConnect(bool enabled);
  QCoro::Task<void> setPushNotifications(bool enabled);
  QCoro::Task<void> setReminder(bool enabled);
  QCoro::Task<void> setDesktopUpdaterAutoCheck(bool enabled);
  QCoro::Task<void> setDesktopUpdaterAutoInstall(bool enabled);
  QCoro::Task<void> setDesktopUpdaterRemindOnUpdate(bool enabled);
  QCoro::Task<void> setDesktopUpdaterState(DesktopUpdaterUxState state);
  QCoro::Task<void> signOut();

 private:
  template <typename V>
  struct Change {
    V SettingsSnapshot::*field;
    V value;
    std::function<QCoro::Task<void>(V)> store;
    std::function<QCoro::Task<void>(V)> callback;  // empty: none
    SettingsError storeError;
    // The error of a failed callback.
    std::function<SettingsError(std::exception_ptr)> callbackError;
  };
  template <typename V>
  static QCoro::Task<void> apply(std::shared_ptr<SettingsViewModel> self, Change<V> change);
  static QCoro::Task<void> setDesktopUpdaterPreferences(std::shared_ptr<SettingsViewModel> self,
                                                        DesktopUpdaterPreferences preferences,
                                                        SettingsError error);
  QCoro::Task<void> completeDiagnosticsCleanup();
  void notify();

  std::shared_ptr<SettingsRepository> repository_;
  SettingsChangeCallbacks callbacks_;
  SettingsSnapshot snapshot_;
  bool isLoading_ = true;
  std::optional<SettingsError> error_;
  bool diagnosticsCleanupPending_ = false;
  bool diagnosticsCleanupRunning_ = false;
  bool disposed_ = false;
  std::function<void()> listener_;
};

}  // namespace qm::client::settings
