/*
 * Carries out settings changes as coroutines that write the new value into the shared snapshot
 * first, then await the repository and the change callback. Simple settings fill a Change record
 * and hand it to apply; kill switch, launch on startup, auto-connect and the updater state write
 * out their own steps because they handle failure differently. The snapshot, the error and the
 * cleanup flags have no lock, so calls and resumptions must stay on one thread. Failures are first
 * noted in a local variable and handled after the try block, because C++ forbids co_await inside a
 * catch handler.
 */
#include "client/app/features/settings/application/settings_view_model.hpp"

#include <utility>

#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"

namespace qm::client::settings {

namespace {

struct ErrorTexts {
  const char* english;
  const char* russian;
};

// The switch has no default label, so a compiler that checks enum switches can point out an
// enumerator added without a text. Texts beginning with "Saved" belong to failures after a good
// store, where the setting keeps its new value.
ErrorTexts textsOf(SettingsError error) {
  switch (error) {
    case SettingsError::loadFailed:
      return {"Couldn’t load settings.", "Не удалось загрузить настройки."};
    case SettingsError::killSwitchUpdateFailed:
      return {"Couldn’t change blocking without VPN.", "Не удалось изменить блокировку без VPN."};
    case SettingsError::lanUpdateFailed:
      return {"Couldn’t change local network access.",
              "Не удалось изменить доступ к локальной сети."};
    case SettingsError::lanReconnectFailed:
      return {"Saved, but couldn’t reconnect.", "Сохранено, но переподключиться не удалось."};
    case SettingsError::routingUpdateFailed:
      return {"Couldn’t change the mode.", "Не удалось сменить режим."};
    // Both errors mean a stored value whose follow-up step failed, so one text serves them.
    case SettingsError::routingReconnectRequired:
    case SettingsError::splitTunnelReconnectRequired:
      return {"Saved. Reconnect to apply.", "Сохранено. Переподключитесь, чтобы применить."};
    case SettingsError::fastRequiresFullTunnel:
      return {
          "Fast on Linux requires All traffic through VPN. Choose Stable to use Smart "
          "routing, or select Fast again and confirm Full routing.",
          "В Linux «Быстрый» требует режима «Весь трафик через VPN». Для умной "
          "маршрутизации выберите «Стабильный» или выберите «Быстрый» ещё раз и "
          "подтвердите смену режима."};
    case SettingsError::splitTunnelUpdateFailed:
      return {"Couldn’t change per-app VPN.", "Не удалось изменить VPN для приложений."};
    case SettingsError::siteRulesUpdateFailed:
      return {"Couldn't save sites.", "Не удалось сохранить сайты."};
    case SettingsError::diagnosticsCleanupFailed:
      return {"Saved, but local data couldn’t be cleared.",
              "Сохранено, но локальные данные очистить не удалось."};
    case SettingsError::launchAtLoginUpdateFailed:
      return {"Couldn’t change open at login.", "Не удалось изменить запуск при входе."};
    case SettingsError::startMinimizedUpdateFailed:
      return {"Couldn’t change start minimized.", "Не удалось изменить запуск в свёрнутом виде."};
    case SettingsError::closeButtonUpdateFailed:
      return {"Couldn’t change the window closing setting.",
              "Не удалось изменить настройку закрытия окна."};
    case SettingsError::autoConnectUpdateFailed:
      return {"Couldn’t change auto-connect.", "Не удалось изменить автоподключение."};
    case SettingsError::notificationsUpdateFailed:
      return {"Couldn’t change notifications.", "Не удалось изменить настройку уведомлений."};
    case SettingsError::notificationsRegistrationDeferred:
      return {"Saved. We’ll finish setting up notifications later.",
              "Сохранено. Уведомления подключим чуть позже."};
    case SettingsError::reminderUpdateFailed:
      return {"Couldn’t change the reminder.", "Не удалось изменить напоминание."};
    case SettingsError::desktopUpdaterUpdateFailed:
      return {"Couldn’t change update settings.", "Не удалось изменить настройку обновлений."};
    case SettingsError::desktopAutoInstallUpdateFailed:
      return {"Couldn’t change auto-install.", "Не удалось изменить автоустановку обновлений."};
    case SettingsError::desktopUpdateRemindersFailed:
      return {"Couldn’t change update reminders.",
              "Не удалось изменить напоминания об обновлениях."};
    case SettingsError::signOutFailed:
      return {"Couldn’t sign out.", "Не удалось выйти."};
  }
  // Reached only by a value that matches no enumerator; empty strings give an empty message
  // instead of a null pointer.
  return {"", ""};
}

// Serves the changes whose callback failure has a single meaning: whatever was thrown, the error
// stays the given one. Routing mode does not use it, since it must tell exceptions apart.
SettingsError always(SettingsError error, std::exception_ptr) {
  return error;
}

}  // namespace

QString settingsErrorMessage(SettingsError error, bool russian) {
  const ErrorTexts texts = textsOf(error);
  // The literals hold Cyrillic and typographic quotes, so they are converted as UTF-8, which needs
  // the source and execution character sets to be UTF-8 too.
  return QString::fromUtf8(russian ? texts.russian : texts.english);
}

// Reads nothing yet: until load() ends, isLoading() is true and the snapshot holds its defaults.
// Setters do not check for that and would compare a new value with a default, so load first.
SettingsViewModel::SettingsViewModel(std::shared_ptr<SettingsRepository> repository,
                                     SettingsChangeCallbacks callbacks)
    : repository_(std::move(repository)), callbacks_(std::move(callbacks)) {}

// Runs the listener synchronously, so callers finish changing the snapshot and error before they
// call it.
void SettingsViewModel::notify() {
  if (!disposed_ && listener_) listener_();
}

void SettingsViewModel::clearError() {
  // Without an error there is nothing to redraw, so the listener is not called.
  if (!error_) return;
  error_.reset();
  notify();
}

void SettingsViewModel::dispose() {
  // The flag keeps notify() silent even if a listener is set later; dropping the listener also
  // releases what it captured.
  disposed_ = true;
  listener_ = nullptr;
}

// Takes self and the change by value, so the coroutine frame keeps the model and the lambdas with
// their captures alive across both awaits, even if the owner lets go. Example: with reminder
// false, setReminder(true) shows true at once; if the store throws, reminder returns to false and
// the error is reminderUpdateFailed.
template <typename V>
QCoro::Task<void> SettingsViewModel::apply(std::shared_ptr<SettingsViewModel> self,
                                           Change<V> change) {
  // An unchanged value ends here: nothing is stored, no callback runs and an earlier error stays
  // visible. Each V therefore needs an equality operator.
  if (self->snapshot_.*change.field == change.value) co_return;
  const V previous = self->snapshot_.*change.field;
  // Written before the first await. QCoro tasks start running when called, so the caller already
  // sees the new value when the setter returns its task.
  self->snapshot_.*change.field = change.value;
  self->error_.reset();
  self->notify();
  bool stored = true;
  try {
    // The value is passed as a copy, so a store that moves its argument away leaves change.value
    // intact for the callback.
    co_await change.store(change.value);
  } catch (...) {
    stored = false;
  }
  if (!stored) {
    // Only this field goes back; others changed meanwhile stay.
    self->snapshot_.*change.field = previous;
    // The callback is skipped after a failed store, so nothing outside acts on a value that was
    // not saved.
    self->error_ = change.storeError;
    self->notify();
    co_return;
  }
  // Changes without a callback end here, which is why they may leave callbackError empty: it is
  // called only after a callback has thrown.
  if (!change.callback) co_return;
  std::exception_ptr failure;
  try {
    co_await change.callback(change.value);
  } catch (...) {
    // The exception is kept, not just a flag, so that callbackError can choose the error by its
    // type.
    failure = std::current_exception();
  }
  if (failure) {
    self->error_ = change.callbackError(failure);
    self->notify();
  }
}

// Reads the snapshot and the cleanup mark, then finishes a diagnostics cleanup that an earlier run
// left open. isLoading() stays true until that cleanup has ended as well.
QCoro::Task<void> SettingsViewModel::load() {
  auto self = shared_from_this();
  isLoading_ = true;
  error_.reset();
  notify();
  try {
    // If this throws, the assignment does not happen and the earlier snapshot stays, now with
    // loadFailed.
    snapshot_ = co_await repository_->load();
    diagnosticsCleanupPending_ = co_await repository_->isDiagnosticsCleanupPending();
    // A pending cleanup means consent was being withdrawn, so a stored consent of true is turned
    // off before the cleanup runs. The store goes first: if it throws, the snapshot keeps true and
    // the load counts as failed.
    if (diagnosticsCleanupPending_ && snapshot_.diagnosticsConsent) {
      co_await repository_->setDiagnosticsConsent(false);
      snapshot_.diagnosticsConsent = false;
    }
  } catch (...) {
    error_ = SettingsError::loadFailed;
  }
  // Skipped after a failed load, so the cleanup cannot replace loadFailed with its own result.
  if (!error_ && diagnosticsCleanupPending_) co_await completeDiagnosticsCleanup();
  isLoading_ = false;
  notify();
}

// Runs the consent callback with false between two writes of the pending mark. The mark is stored
// before the work and removed only after it, so an interruption in between leaves it set for the
// next load.
QCoro::Task<void> SettingsViewModel::completeDiagnosticsCleanup() {
  auto self = shared_from_this();
  // A second call while one is waiting returns at once. No await lies between this check and
  // setting the flag, so two calls cannot both pass.
  if (diagnosticsCleanupRunning_) co_return;
  diagnosticsCleanupRunning_ = true;
  diagnosticsCleanupPending_ = true;
  bool failed = false;
  try {
    co_await repository_->setDiagnosticsCleanupPending(true);
    if (callbacks_.onDiagnosticsConsentChanged) {
      co_await callbacks_.onDiagnosticsConsentChanged(false);
    }
    co_await repository_->setDiagnosticsCleanupPending(false);
    // Cleared only once the repository has accepted the removal; if any step before throws, the
    // model still reports the cleanup as pending.
    diagnosticsCleanupPending_ = false;
    error_.reset();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    error_ = SettingsError::diagnosticsCleanupFailed;
    // The next load tries again.
    try {
      // Written again because the failure may have come from either write of the mark. A further
      // failure is swallowed, since the error is already set.
      co_await repository_->setDiagnosticsCleanupPending(true);
    } catch (...) {
    }
  }
  diagnosticsCleanupRunning_ = false;
  notify();
}

QCoro::Task<void> SettingsViewModel::setKillSwitchEnabled(bool enabled) {
  auto self = shared_from_this();
  // Compares on and off only, so enabling while a stricter mode is active changes nothing and does
  // not weaken it to soft.
  if (enabled == (snapshot_.killSwitch != KillSwitchMode::off)) co_return;
  const KillSwitchMode previous = snapshot_.killSwitch;
  snapshot_.killSwitch = enabled ? KillSwitchMode::soft : KillSwitchMode::off;
  error_.reset();
  notify();
  bool failed = false;
  try {
    co_await repository_->setKillSwitchEnabled(enabled);
    // Store and callback share one try block: a failure of either undoes the change.
    if (callbacks_.onKillSwitchChanged) co_await callbacks_.onKillSwitchChanged(enabled);
  } catch (...) {
    failed = true;
  }
  if (!failed) co_return;
  // The mode comes back as it was, so a strict one stays strict.
  snapshot_.killSwitch = previous;
  error_ = SettingsError::killSwitchUpdateFailed;
  notify();
  try {
    // The boolean call can say only on or off, so the rollback stores the full previous mode.
    // Example: turning a strict mode off and failing stores strict again, not soft.
    co_await repository_->setKillSwitch(previous);
  } catch (...) {
  }
}

QCoro::Task<void> SettingsViewModel::setAllowLanAccess(bool enabled) {
  // The lambda captures the repository itself rather than this, so the store step does not depend
  // on the view model.
  auto repo = repository_;
  Change<bool> change{
      &SettingsSnapshot::allowLanAccess,
      enabled,
      [repo](bool v) { return repo->setAllowLanAccess(v); },
      callbacks_.onLanAccessChanged,
      SettingsError::lanUpdateFailed,
      [](std::exception_ptr e) { return always(SettingsError::lanReconnectFailed, e); }};
  // Each change is built in a statement of its own:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  co_await apply<bool>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setRoutingMode(runtime::RoutingMode mode) {
  auto repo = repository_;
  Change<runtime::RoutingMode> change{
      &SettingsSnapshot::routingMode,
      mode,
      [repo](runtime::RoutingMode m) { return repo->setRoutingMode(m); },
      callbacks_.onRoutingModeChanged,
      SettingsError::routingUpdateFailed,
      [](std::exception_ptr e) {
        // Rethrowing is how the stored exception's type is found. Either result leaves the new
        // mode in the snapshot and the store, because apply undoes only a failed store.
        try {
          std::rethrow_exception(e);
        } catch (const vpn::ManagedFastSmartRoutingUnsupported&) {
          return SettingsError::fastRequiresFullTunnel;
        } catch (...) {
          return SettingsError::routingReconnectRequired;
        }
      }};
  co_await apply<runtime::RoutingMode>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setAppSplitTunnel(runtime::AppSplitTunnelConfig config) {
  auto repo = repository_;
  // Normalized before apply compares, so a config that differs from the current one only in what
  // normalizing removes counts as unchanged. The snapshot, the store and the callback all receive
  // this same form.
  const runtime::AppSplitTunnelConfig normalized =
      config.normalizedForAndroid().copyWith(std::nullopt, std::nullopt, std::nullopt, true, true);
  Change<runtime::AppSplitTunnelConfig> change{
      &SettingsSnapshot::appSplitTunnel,
      normalized,
      [repo](runtime::AppSplitTunnelConfig c) { return repo->setAppSplitTunnel(std::move(c)); },
      callbacks_.onAppSplitTunnelChanged,
      SettingsError::splitTunnelUpdateFailed,
      [](std::exception_ptr e) { return always(SettingsError::splitTunnelReconnectRequired, e); }};
  co_await apply<runtime::AppSplitTunnelConfig>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setLocalSiteRules(runtime::LocalSiteRules rules) {
  auto repo = repository_;
  SettingsCallback<runtime::LocalSiteRules> callback;
  // Site rules have no callback of their own; the general reconnect is wrapped in one that ignores
  // the rules. Without a reconnect the callback stays empty and apply ends after the store.
  if (auto reconnect = callbacks_.reconnectAfterSettingsChange) {
    callback = [reconnect](runtime::LocalSiteRules) { return reconnect(); };
  }
  Change<runtime::LocalSiteRules> change{
      &SettingsSnapshot::localSiteRules,
      std::move(rules),
      [repo](runtime::LocalSiteRules r) { return repo->setLocalSiteRules(std::move(r)); },
      callback,
      SettingsError::siteRulesUpdateFailed,
      [](std::exception_ptr e) { return always(SettingsError::routingReconnectRequired, e); }};
  co_await apply<runtime::LocalSiteRules>(shared_from_this(), std::move(change));
}

// Written out instead of using apply, because a failed callback must undo the stored flag too, and
// the callback must run again with the old value.
QCoro::Task<void> SettingsViewModel::setLaunchOnStartup(bool enabled) {
  auto self = shared_from_this();
  if (snapshot_.launchOnStartup == enabled) co_return;
  const bool previous = snapshot_.launchOnStartup;
  snapshot_.launchOnStartup = enabled;
  error_.reset();
  notify();
  bool failed = false;
  try {
    co_await repository_->setLaunchOnStartup(enabled);
    if (callbacks_.onLaunchOnStartupChanged) co_await callbacks_.onLaunchOnStartupChanged(enabled);
  } catch (...) {
    failed = true;
  }
  if (!failed) co_return;
  snapshot_.launchOnStartup = previous;
  error_ = SettingsError::launchAtLoginUpdateFailed;
  notify();
  // Back to the registration that matched the previous flag, as far as it goes.
  try {
    // The store goes back before the callback runs; if this write throws, the callback is not
    // repeated. The error is already shown, so a failure here adds nothing.
    co_await repository_->setLaunchOnStartup(previous);
    if (callbacks_.onLaunchOnStartupChanged) co_await callbacks_.onLaunchOnStartupChanged(previous);
  } catch (...) {
  }
}

QCoro::Task<void> SettingsViewModel::setStartMinimized(bool enabled) {
  auto repo = repository_;
  Change<bool> change{&SettingsSnapshot::startMinimized,
                      enabled,
                      [repo](bool v) { return repo->setStartMinimized(v); },
                      {},
                      SettingsError::startMinimizedUpdateFailed,
                      {}};
  co_await apply<bool>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setDesktopCloseAction(DesktopCloseAction action) {
  auto repo = repository_;
  Change<DesktopCloseAction> change{
      &SettingsSnapshot::desktopCloseAction,
      action,
      [repo](DesktopCloseAction a) { return repo->setDesktopCloseAction(a); },
      {},
      SettingsError::closeButtonUpdateFailed,
      {}};
  co_await apply<DesktopCloseAction>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setAutoConnect(bool enabled) {
  auto self = shared_from_this();
  if (snapshot_.autoConnect == enabled) co_return;
  const bool previous = snapshot_.autoConnect;
  snapshot_.autoConnect = enabled;
  error_.reset();
  notify();
  bool armed = false;
  try {
    // Read before the store step, because turning auto-connect off clears this flag and a rollback
    // could no longer learn its old value. A flag that cannot be read counts as not armed.
    armed = co_await repository_->isAutoConnectArmed();
  } catch (...) {
    armed = false;
  }
  bool failed = false;
  try {
    co_await repository_->setAutoConnect(enabled);
    if (!enabled) co_await repository_->clearAutoConnectArmed();
    if (callbacks_.onAutoConnectChanged) co_await callbacks_.onAutoConnectChanged(enabled);
  } catch (...) {
    failed = true;
  }
  if (!failed) co_return;
  snapshot_.autoConnect = previous;
  error_ = SettingsError::autoConnectUpdateFailed;
  notify();
  // The preference and the armed flag are restored in separate try blocks, so a failure with the
  // first does not skip the second. Example: on and armed, switched off, callback throws: the
  // preference is stored as on again, the callback gets true, and the flag is marked armed again.
  try {
    co_await repository_->setAutoConnect(previous);
    if (callbacks_.onAutoConnectChanged) co_await callbacks_.onAutoConnectChanged(previous);
  } catch (...) {
  }
  // The armed flag as this change found it.
  try {
    if (armed) {
      co_await repository_->markAutoConnectArmed();
    } else {
      co_await repository_->clearAutoConnectArmed();
    }
  } catch (...) {
  }
}

QCoro::Task<void> SettingsViewModel::setPushNotifications(bool enabled) {
  auto repo = repository_;
  Change<bool> change{&SettingsSnapshot::pushNotifications,
                      enabled,
                      [repo](bool v) { return repo->setPushNotifications(v); },
                      callbacks_.onPushNotificationsChanged,
                      SettingsError::notificationsUpdateFailed,
                      [](std::exception_ptr e) {
                        // The choice stays saved when its callback fails; the user is told that
                        // the setup is deferred, not that the change was lost.
                        return always(SettingsError::notificationsRegistrationDeferred, e);
                      }};
  co_await apply<bool>(shared_from_this(), std::move(change));
}

QCoro::Task<void> SettingsViewModel::setReminder(bool enabled) {
  auto repo = repository_;
  Change<bool> change{&SettingsSnapshot::reminder,
                      enabled,
                      [repo](bool v) { return repo->setReminder(v); },
                      {},
                      SettingsError::reminderUpdateFailed,
                      {}};
  co_await apply<bool>(shared_from_this(), std::move(change));
}

// The updater switches are fields of one stored object, so each save writes the whole object; the
// error parameter tells which switch failed.
QCoro::Task<void> SettingsViewModel::setDesktopUpdaterPreferences(
    std::shared_ptr<SettingsViewModel> self, DesktopUpdaterPreferences preferences,
    SettingsError error) {
  auto repo = self->repository_;
  Change<DesktopUpdaterPreferences> change{
      &SettingsSnapshot::desktopUpdaterPreferences,
      std::move(preferences),
      [repo](DesktopUpdaterPreferences p) {
        return repo->setDesktopUpdaterPreferences(std::move(p));
      },
      {},
      error,
      {}};
  co_await apply<DesktopUpdaterPreferences>(self, std::move(change));
}

// Each setter names the changed preferences before it awaits the save.
QCoro::Task<void> SettingsViewModel::setDesktopUpdaterAutoCheck(bool enabled) {
  // Copies the current snapshot with one field replaced. As apply updates the snapshot before it
  // waits, a second switch flipped during a save builds on the first one's value.
  DesktopUpdaterPreferences next = snapshot_.desktopUpdaterPreferences.copyWith(enabled);
  co_await setDesktopUpdaterPreferences(shared_from_this(), std::move(next),
                                        SettingsError::desktopUpdaterUpdateFailed);
}

QCoro::Task<void> SettingsViewModel::setDesktopUpdaterAutoInstall(bool enabled) {
  DesktopUpdaterPreferences next =
      snapshot_.desktopUpdaterPreferences.copyWith(std::nullopt, enabled);
  co_await setDesktopUpdaterPreferences(shared_from_this(), std::move(next),
                                        SettingsError::desktopAutoInstallUpdateFailed);
}

QCoro::Task<void> SettingsViewModel::setDesktopUpdaterRemindOnUpdate(bool enabled) {
  DesktopUpdaterPreferences next =
      snapshot_.desktopUpdaterPreferences.copyWith(std::nullopt, std::nullopt, enabled);
  co_await setDesktopUpdaterPreferences(shared_from_this(), std::move(next),
                                        SettingsError::desktopUpdateRemindersFailed);
}

// Does not use apply, which would set an error when the store fails. An error left by another
// setting is still cleared at the start.
QCoro::Task<void> SettingsViewModel::setDesktopUpdaterState(DesktopUpdaterUxState state) {
  auto self = shared_from_this();
  if (snapshot_.desktopUpdaterState == state) co_return;
  const DesktopUpdaterUxState previous = snapshot_.desktopUpdaterState;
  snapshot_.desktopUpdaterState = state;
  error_.reset();
  notify();
  bool failed = false;
  try {
    co_await repository_->setDesktopUpdaterState(state);
  } catch (...) {
    failed = true;
  }
  if (!failed) co_return;
  // The old state shows again; this failure raises no error.
  snapshot_.desktopUpdaterState = previous;
  notify();
}

QCoro::Task<void> SettingsViewModel::signOut() {
  auto self = shared_from_this();
  // An old error disappears even when no sign-out callback is set, in which case nothing more
  // happens.
  error_.reset();
  notify();
  if (!callbacks_.onSignOut) co_return;
  bool failed = false;
  try {
    co_await callbacks_.onSignOut();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    error_ = SettingsError::signOutFailed;
    notify();
  }
}

}  // namespace qm::client::settings
