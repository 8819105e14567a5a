/*
 * Carries a tunnel phase change through to a desktop toast. showTransition queues a job, and
 * evaluate reads the setting, the shell's exit flags and the policy state, asks the pure policy
 * for a decision, shows the toast it returns, and only then stores the new state and record. Until
 * initialize has succeeded, evaluations run with the facility marked unavailable. The queued
 * evaluations share the policy state, which is why they must not overlap.
 */
#include "client/app/features/shell/application/transition_toasts.hpp"

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::shell {

WindowsShellTransitionToasts::WindowsShellTransitionToasts(Dependencies dependencies)
    : d_(std::move(dependencies)) {}

void WindowsShellTransitionToasts::print(const QString& line) const {
  if (d_.print) {
    d_.print(line);
  } else {
    debugPrintThrottled(line);
  }
}

void WindowsShellTransitionToasts::resetForStart() {
  resetDesktopTransitionNotificationsProof();
  policy_ = {};
}

QCoro::Task<void> WindowsShellTransitionToasts::initialize() {
  // Holding a shared pointer keeps the object alive across the suspension, so the object must
  // already be owned by one.
  auto self = shared_from_this();
  if (self->initialized_) co_return;
  try {
    co_await self->d_.toasts->initialize(QLatin1String(kToastApplicationName),
                                         QLatin1String(kToastApplicationUserModelId),
                                         QLatin1String(kToastActivatorId));
    // Set only after the await succeeds, so a failed attempt can be repeated by calling again.
    self->initialized_ = true;
  } catch (...) {
    self->print(QStringLiteral("[WINDOWS-SHELL] notifications init failed: ") +
                errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> WindowsShellTransitionToasts::showTransition(tunnel::TunnelSnapshot snapshot,
                                                               bool reconnectRequested) {
  auto self = shared_from_this();
  EvaluationJob job{self, std::move(snapshot), reconnectRequested};
  co_await self->queue_.run(std::move(job));
}

QCoro::Task<void> WindowsShellTransitionToasts::evaluate(
    std::shared_ptr<WindowsShellTransitionToasts> self, tunnel::TunnelSnapshot snapshot,
    bool reconnectRequested) {
  bool enabled = true;
  try {
    enabled = co_await self->d_.notificationsEnabled();
  } catch (...) {
    self->print(QStringLiteral("[WINDOWS-SHELL] notifications preference read failed: ") +
                errorTypeName(std::current_exception()));
  }
  // Read after the await, so an exit that began while the setting was being read still marks
  // toasts as unavailable.
  const TrayShellState& shell = *self->d_.shell;
  const bool available = self->initialized_ && !shell.explicitExitInProgress && !shell.disposed;
  // Disposal is named ahead of an exit in progress when both flags are set.
  const QString reason = shell.disposed ? QStringLiteral("shell_disposed")
                         : shell.explicitExitInProgress
                             ? QStringLiteral("explicit_exit_in_progress")
                             : QStringLiteral("notifications_not_initialized");
  const ShellLanguage language = self->d_.language ? self->d_.language() : windowsShellLanguage();
  const WindowsShellNotificationPolicyState before = self->policy_;
  const auto decision =
      evaluateWindowsShellNotification(available, language, enabled, self->d_.scheduler->nowUtc(),
                                       snapshot, before, reason, reconnectRequested);
  if (decision.notification) {
    std::exception_ptr failure;
    try {
      co_await self->d_.toasts->show(kTransitionNotificationId, decision.notification->title,
                                     decision.notification->body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Decided again from the state before the toast, now as unavailable, so the state that took
      // the toast as shown is never stored.
      const auto failed = evaluateWindowsShellNotification(
          false, language, enabled, self->d_.scheduler->nowUtc(), snapshot, before,
          QStringLiteral("notification_delivery_failed"), reconnectRequested);
      self->policy_ = failed.state;
      storeDesktopTransitionNotificationsProof(failed.proof);
      // Thrown after the stores, so the caller learns of the failure while the record already
      // holds it.
      std::rethrow_exception(failure);
    }
  }
  self->policy_ = decision.state;
  storeDesktopTransitionNotificationsProof(decision.proof);
}

}  // namespace qm::client::shell
