// Quitting the client from the desktop shell: the tray's Exit (and the close
// button set to quit) and the answer to the request to end the application.
// A quit never leaves a tunnel running behind the closed client: an active
// tunnel is asked to disconnect first, and the quit waits up to 60 s for a
// phase in which leaving is safe, or is cancelled: the window then shows
// again with a word saying why the client is still there.

#include "client/app/features/shell/application/tray_shell_integration.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {

namespace {

using std::chrono::milliseconds;
using tunnel::TunnelPhase;

constexpr milliseconds kExitReadyLimit{60000};
constexpr milliseconds kExitReadyPoll{250};

QString quitPhaseName(const tunnel::TunnelSnapshot& snapshot) {
  return tunnel::toString(snapshot.phase());
}

tunnel::TunnelSnapshot withPhase(const tunnel::TunnelSnapshot& snapshot, TunnelPhase phase) {
  tunnel::TunnelSnapshot::Fields fields = snapshot.fields();
  fields.phase = phase;
  return tunnel::TunnelSnapshot(std::move(fields));
}

}  // namespace

bool windowsShellExitIsReady(const tunnel::TunnelSnapshot& snapshot) {
  // A stopped service reads as permission required: its engines ended with
  // it and no disconnect would reach it, so a wait could only run out.
  switch (windowsShellPhase(snapshot)) {
    case TunnelPhase::idle:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::blocked:
      return true;
    default:
      return false;
  }
}

bool windowsShellExitNeedsDisconnect(const tunnel::TunnelSnapshot& snapshot) {
  return !windowsShellExitIsReady(snapshot);
}

void TrayDesktopShellIntegration::beginQuit() {
  shell_->explicitExitInProgress = true;
  shell_->hiddenToTray = false;
  ++hideGeneration_;
  stopHideToTrayEnforcement();
}

// --- explicit quit ---

QCoro::Task<void> TrayDesktopShellIntegration::exitApplication() {
  return exitApplicationNow(shared_from_this());
}

QCoro::Task<void> TrayDesktopShellIntegration::exitApplicationNow(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  TrayShellState& shell = *self->shell_;
  if (shell.explicitExitInProgress || shell.disposed) co_return;
  self->beginQuit();
  self->proof(QStringLiteral("tray_exit_begin"),
              {{QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)}});

  std::exception_ptr failure;
  try {
    std::optional<tunnel::TunnelSnapshot> ready =
        self->disconnectBeforeExitIfNeeded(QStringLiteral("tray_exit"));
    if (!ready) {
      self->proof(QStringLiteral("tray_exit_cancelled_not_ready"));
      shell.explicitExitInProgress = false;
      co_await showQuitCancelled(self);
      co_return;
    }
    shell.lastSnapshot = *ready;
    if (!windowsShellExitIsReady(*ready)) {
      ready = co_await waitForExitReadyBeforeExit(self, QStringLiteral("tray_exit"));
      // Disposed while it waited: the client ends by its own path, not by
      // this quit, and there is nothing left to cancel.
      if (shell.disposed) co_return;
      if (!ready) {
        self->proof(QStringLiteral("tray_exit_cancelled_not_ready"));
        shell.explicitExitInProgress = false;
        co_await showQuitCancelled(self);
        co_return;
      }
    }
    shell.lastSnapshot = *ready;
    self->proof(QStringLiteral("tray_exit_ready_reached"),
                {{QStringLiteral("phase"), quitPhaseName(*ready)}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    shell.explicitExitInProgress = false;
    self->proof(QStringLiteral("tray_exit_failed"),
                {{QStringLiteral("error"), errorText(failure)}});
    self->print(QStringLiteral("[WINDOWS-SHELL] exit failed: ") + errorTypeName(failure));
    co_await syncQuietly(self);
    co_return;
  }
  co_await dismantleAndExit(self);
}

// A quit the tunnel held back, by a disconnect that could not be asked for
// or a phase that never became safe: the person sees the window again (also
// when it was hidden in the tray), with a word saying why the client is
// still there, instead of a quit that silently did nothing.
QCoro::Task<void> TrayDesktopShellIntegration::showQuitCancelled(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  try {
    co_await showWindow(self);
  } catch (...) {
    self->print(QStringLiteral("[WINDOWS-SHELL] show window failed: ") +
                errorTypeName(std::current_exception()));
  }
  if (!self->ports_.showMessage || !self->shell_->live()) co_return;
  const ShellLanguage language =
      self->ports_.inputs ? self->ports_.inputs().language : windowsShellLanguage();
  self->ports_.showMessage(
      language == ShellLanguage::russian
          ? QStringLiteral("Не удалось выйти: VPN не отключился. Отключите его и попробуйте снова.")
          : QStringLiteral(
                "Couldn’t exit: the VPN didn’t turn off. Disconnect it, then try again."));
}

// From here the tunnel is exit-ready and the shell no longer listens: a
// failing step is recorded and the quit still ends the process, since a
// client left behind would have neither tray nor close button.
QCoro::Task<void> TrayDesktopShellIntegration::dismantleAndExit(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  TrayShellState& shell = *self->shell_;
  shell.started = false;
  if (self->ports_.window) self->ports_.window->removeListener(self.get());

  const auto recordFailure = [&self](const std::exception_ptr& failure) {
    self->proof(QStringLiteral("tray_exit_failed"),
                {{QStringLiteral("error"), errorText(failure)}});
    self->print(QStringLiteral("[WINDOWS-SHELL] exit failed: ") + errorTypeName(failure));
  };

  std::exception_ptr failure;
  if (shell.trayReady) {
    const ShellProofFields source{{QStringLiteral("source"), QStringLiteral("exit")}};
    self->proof(QStringLiteral("tray_destroy_begin"), source);
    try {
      co_await self->ports_.tray->destroy();
      shell.trayReady = false;
      self->proof(QStringLiteral("tray_destroy_done"), source);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) recordFailure(std::exchange(failure, {}));
  }

  try {
    co_await self->ports_.window->setPreventClose(false);
    self->preventCloseEnabled_ = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) recordFailure(std::exchange(failure, {}));

  std::int64_t handle = 0;
  bool posted = false;
  try {
    handle = co_await self->ports_.window->nativeHandle();
    if (handle != 0 && self->ports_.nativeWindows) {
      posted = self->ports_.nativeWindows->postClose(handle);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) recordFailure(std::exchange(failure, {}));

  self->proof(QStringLiteral("tray_exit_window_close_requested"),
              {{QStringLiteral("mechanism"), posted ? QStringLiteral("native.PostMessage(WM_CLOSE)")
                                                    : QStringLiteral("windowManager.close()")},
               {QStringLiteral("window_handle"), static_cast<qint64>(handle)},
               {QStringLiteral("posted_native_close"), posted}});
  if (!posted) {
    try {
      co_await self->ports_.window->closePastInterception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) recordFailure(std::exchange(failure, {}));
  }

  self->proof(QStringLiteral("tray_exit_force_process_termination"),
              {{QStringLiteral("mechanism"), QStringLiteral("ProcessExit.exit(0)")}});
  if (self->ports_.processExit) self->ports_.processExit->exit(0);
}

// --- disconnect and wait ---

std::optional<tunnel::TunnelSnapshot> TrayDesktopShellIntegration::disconnectBeforeExitIfNeeded(
    const QString& source) {
  const tunnel::TunnelSnapshot last = shell_->lastSnapshot;
  if (!windowsShellExitNeedsDisconnect(last)) {
    proof(QStringLiteral("tray_exit_no_disconnect_needed"),
          {{QStringLiteral("phase"), quitPhaseName(last)}, {QStringLiteral("source"), source}});
    return last;
  }
  if (last.phase() == TunnelPhase::disconnecting) return last;
  proof(QStringLiteral("tray_exit_disconnect_requested"),
        {{QStringLiteral("phase"), quitPhaseName(last)}, {QStringLiteral("source"), source}});
  try {
    if (!ports_.disconnect) throw StateError(QStringLiteral("no connection coordinator"));
    // Fire and observe: only the phase is waited for, never the call.
    auto observe = [](std::shared_ptr<TrayDesktopShellIntegration> self, QCoro::Task<void> call,
                      QString from) -> QCoro::Task<void> {
      std::exception_ptr failure;
      try {
        co_await std::move(call);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        self->proof(
            QStringLiteral("tray_exit_disconnect_failed"),
            {{QStringLiteral("error"), errorText(failure)}, {QStringLiteral("source"), from}});
        self->print(QStringLiteral("[WINDOWS-SHELL] exit disconnect failed: ") +
                    errorTypeName(failure));
      } else {
        self->proof(QStringLiteral("tray_exit_disconnect_completed"),
                    {{QStringLiteral("semantics"), QStringLiteral("command_dispatched")},
                     {QStringLiteral("source"), from}});
      }
    };
    detach(observe(shared_from_this(), ports_.disconnect(), source));
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    proof(QStringLiteral("tray_exit_disconnect_failed"),
          {{QStringLiteral("error"), errorText(failure)}, {QStringLiteral("source"), source}});
    print(QStringLiteral("[WINDOWS-SHELL] exit disconnect failed: ") + errorTypeName(failure));
    return std::nullopt;
  }
  const tunnel::TunnelSnapshot disconnecting = withPhase(last, TunnelPhase::disconnecting);
  proof(QStringLiteral("tray_exit_disconnect_fire_and_observe"),
        {{QStringLiteral("phase"), quitPhaseName(disconnecting)},
         {QStringLiteral("source"), source}});
  return disconnecting;
}

void TrayDesktopShellIntegration::recordExitReadySnapshot(const tunnel::TunnelSnapshot& snapshot,
                                                          const QString& origin,
                                                          const QString& source) {
  if (!windowsShellExitIsReady(snapshot)) return;
  proof(QStringLiteral("tray_exit_wait_done"),
        {{QStringLiteral("source"), origin},
         {QStringLiteral("exit_source"), source},
         {QStringLiteral("phase"), quitPhaseName(snapshot)}});
  if (snapshot.phase() == TunnelPhase::idle) {
    proof(QStringLiteral("tray_exit_idle_wait_done"),
          {{QStringLiteral("source"), origin}, {QStringLiteral("exit_source"), source}});
  }
}

QCoro::Task<std::optional<tunnel::TunnelSnapshot>>
TrayDesktopShellIntegration::waitForExitReadyBeforeExit(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString source) {
  self->proof(QStringLiteral("tray_exit_wait_begin"), {{QStringLiteral("source"), source}});
  Scheduler& scheduler = *self->ports_.scheduler;
  const auto begun = scheduler.monotonic();
  const auto controllerSnapshot = [&self]() -> std::optional<tunnel::TunnelSnapshot> {
    if (!self->ports_.currentTunnelSnapshot) return std::nullopt;
    try {
      return self->ports_.currentTunnelSnapshot();
    } catch (...) {
      return std::nullopt;
    }
  };
  const auto pick = [&](const QString& lastOrigin,
                        const QString& controllerOrigin) -> std::optional<tunnel::TunnelSnapshot> {
    const tunnel::TunnelSnapshot last = self->shell_->lastSnapshot;
    if (windowsShellExitIsReady(last)) {
      self->recordExitReadySnapshot(last, lastOrigin, source);
      return last;
    }
    if (auto current = controllerSnapshot(); current && windowsShellExitIsReady(*current)) {
      self->recordExitReadySnapshot(*current, controllerOrigin, source);
      self->shell_->lastSnapshot = *current;
      return current;
    }
    return std::nullopt;
  };
  while (scheduler.monotonic() - begun < kExitReadyLimit) {
    // A shell disposed meanwhile ends the wait at once: the client is going
    // away by its own path, and a wait left parked on a timer the ending
    // process never fires would never finish.
    if (self->shell_->disposed) co_return std::nullopt;
    if (auto ready = pick(QStringLiteral("snapshot"), QStringLiteral("controller"))) {
      co_return ready;
    }
    co_await sleepFor(scheduler, kExitReadyPoll);
  }
  if (self->shell_->disposed) co_return std::nullopt;
  if (auto ready = pick(QStringLiteral("snapshot_timeout_final"),
                        QStringLiteral("controller_timeout_final"))) {
    co_return ready;
  }
  self->print(
      QStringLiteral("[WINDOWS-SHELL] exit cancelled: tunnel did not reach an exit-ready state"));
  const ShellProofFields fields{
      {QStringLiteral("phase"), quitPhaseName(self->shell_->lastSnapshot)},
      {QStringLiteral("source"), source}};
  self->proof(QStringLiteral("tray_exit_wait_timeout"), fields);
  self->proof(QStringLiteral("tray_exit_timeout_not_ready"), fields);
  co_return std::nullopt;
}

// --- the request to end the application ---

QCoro::Task<platform::AppExitResponse> TrayDesktopShellIntegration::handleAppExitRequested() {
  return answerExitRequest(shared_from_this());
}

QCoro::Task<platform::AppExitResponse> TrayDesktopShellIntegration::answerExitRequest(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  TrayShellState& shell = *self->shell_;
  self->proof(QStringLiteral("app_exit_request_received"),
              {{QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)},
               {QStringLiteral("explicit_exit_in_progress"), shell.explicitExitInProgress},
               {QStringLiteral("disposed"), shell.disposed}});
  if (shell.disposed) {
    self->proof(QStringLiteral("app_exit_request_allowed"),
                {{QStringLiteral("reason"), QStringLiteral("disposed")}});
    co_return platform::AppExitResponse::exit;
  }
  if (!windowsShellExitNeedsDisconnect(shell.lastSnapshot)) {
    self->proof(QStringLiteral("app_exit_request_allowed"),
                {{QStringLiteral("reason"), QStringLiteral("no_active_tunnel")},
                 {QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)}});
    co_return platform::AppExitResponse::exit;
  }
  if (shell.explicitExitInProgress) {
    self->proof(QStringLiteral("app_exit_request_cancelled"),
                {{QStringLiteral("reason"), QStringLiteral("exit_already_in_progress")},
                 {QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)}});
    co_return platform::AppExitResponse::cancel;
  }
  self->beginQuit();
  self->proof(QStringLiteral("app_exit_request_disconnect_begin"),
              {{QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)}});

  std::optional<tunnel::TunnelSnapshot> ready =
      self->disconnectBeforeExitIfNeeded(QStringLiteral("app_exit_request"));
  if (!ready) {
    shell.explicitExitInProgress = false;
    self->proof(QStringLiteral("app_exit_request_cancelled"),
                {{QStringLiteral("reason"), QStringLiteral("disconnect_command_failed")}});
    co_await syncQuietly(self);
    co_await showQuitCancelled(self);
    co_return platform::AppExitResponse::cancel;
  }
  shell.lastSnapshot = *ready;
  if (!windowsShellExitIsReady(*ready)) {
    ready = co_await waitForExitReadyBeforeExit(self, QStringLiteral("app_exit_request"));
  }
  if (!ready && shell.disposed) {
    // The client is already going away: nothing is left to keep it.
    self->proof(QStringLiteral("app_exit_request_allowed"),
                {{QStringLiteral("reason"), QStringLiteral("disposed")}});
    co_return platform::AppExitResponse::exit;
  }
  if (ready) {
    shell.lastSnapshot = *ready;
    self->proof(QStringLiteral("app_exit_request_allowed_after_disconnect"),
                {{QStringLiteral("phase"), quitPhaseName(*ready)}});
    // The quit flag stays set while the application ends.
    co_return platform::AppExitResponse::exit;
  }
  shell.explicitExitInProgress = false;
  self->proof(QStringLiteral("app_exit_request_cancelled"),
              {{QStringLiteral("reason"), QStringLiteral("disconnect_timeout")},
               {QStringLiteral("phase"), quitPhaseName(shell.lastSnapshot)}});
  co_await syncQuietly(self);
  // The person sees the window again with the tunnel still up.
  co_await showQuitCancelled(self);
  co_return platform::AppExitResponse::cancel;
}

}  // namespace qm::client::shell
