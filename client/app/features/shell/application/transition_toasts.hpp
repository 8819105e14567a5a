#pragma once
// Raising the transition toasts: the toast facility's one initialisation,
// and one evaluation per phase change, strictly one after another, each
// reading the policy state the previous one stored.

#include <functional>
#include <memory>

#include "client/app/core/platform/toast_facility.hpp"
#include "client/app/features/shell/application/transition_notifications.hpp"
#include "client/app/features/shell/application/tray_sync.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::shell {

class WindowsShellTransitionToasts
    : public std::enable_shared_from_this<WindowsShellTransitionToasts> {
 public:
  struct Dependencies {
    std::shared_ptr<platform::ToastFacility> toasts;
    std::shared_ptr<TrayShellState> shell;
    Scheduler* scheduler = nullptr;
    // The person's notifications setting; a failure counts as on.
    std::function<QCoro::Task<bool>()> notificationsEnabled;
    std::function<ShellLanguage()> language;         // empty: the system's
    std::function<void(const QString& line)> print;  // empty: the debug output
  };

  explicit WindowsShellTransitionToasts(Dependencies dependencies);

  // Initialises the toast facility unless that already succeeded.
  QCoro::Task<void> initialize();
  bool initialized() const { return initialized_; }

  // Queues one evaluation for `snapshot` after the ones before it (whose
  // failures are not seen here); fails with a failed delivery.
  // `reconnectRequested`: a reconnect the person set off was running when
  // the phase changed.
  QCoro::Task<void> showTransition(tunnel::TunnelSnapshot snapshot,
                                   bool reconnectRequested = false);

  const WindowsShellNotificationPolicyState& policyState() const { return policy_; }
  // Start: an empty policy memory and a fresh diagnostics record.
  void resetForStart();

 private:
  static QCoro::Task<void> evaluate(std::shared_ptr<WindowsShellTransitionToasts> self,
                                    tunnel::TunnelSnapshot snapshot, bool reconnectRequested);
  void print(const QString& line) const;
  // One queued evaluation; a named type, so that the queue's coroutine
  // frame holding it has linkage.
  struct EvaluationJob {
    std::shared_ptr<WindowsShellTransitionToasts> self;
    tunnel::TunnelSnapshot snapshot;
    bool reconnectRequested = false;
    QCoro::Task<void> operator()() const { return evaluate(self, snapshot, reconnectRequested); }
  };

  Dependencies d_;
  bool initialized_ = false;
  WindowsShellNotificationPolicyState policy_;
  SerialQueue queue_;
};

}  // namespace qm::client::shell
