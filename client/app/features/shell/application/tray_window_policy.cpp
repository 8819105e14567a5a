// The desktop shell's main window: showing it, hiding it into the tray and
// keeping it hidden there, the close button's action, and whether a launch
// at sign-in starts hidden. Every show and hide goes through the window
// controller and through this process's own windows directly; both run one
// after another on the window operation queue.

#include <QJsonArray>
#include <QJsonObject>

#include "client/app/features/shell/application/tray_shell_integration.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {

namespace {

using std::chrono::milliseconds;

// Shared by the show and hide waits. At 100 ms a round, the 2000 ms hide limit gives about 20
// rounds and the 3000 ms retry about 30, so a hide that does not take can occupy the window queue
// for some five seconds.
constexpr milliseconds kVisibilityPoll{100};
constexpr milliseconds kShowVisibleLimit{2000};
constexpr milliseconds kHideLimit{2000};
constexpr milliseconds kHideRetryLimit{3000};
constexpr milliseconds kEnforcementInterval{250};
// Each delay counts from the moment the follow-ups are scheduled, not from the one before. The
// last check is due after 6 seconds, not after the 11.6 seconds the values add up to.
constexpr std::int64_t kFollowUpDelaysMs[] = {100, 300, 700, 1500, 3000, 6000};

QString windowPhaseName(const tunnel::TunnelSnapshot& snapshot) {
  return tunnel::toString(snapshot.phase());
}

// An error's identity for the proof log: this code base keeps no stack
// traces, so the hash is taken over what identifies the error instead.
QString stackHash(const std::exception_ptr& error) {
  return QString::number(qHash(errorText(error)));
}

}  // namespace

// --- this process's own windows ---

QList<platform::NativeWindowOps::Handle> TrayDesktopShellIntegration::ownWindowHandles() {
  if (!ports_.nativeWindows) return {};
  return ports_.nativeWindows->ownWindows();
}

// One visible window is enough for true. The show wait uses this answer too, so an error here ends
// that wait as if the window had appeared.
bool TrayDesktopShellIntegration::isTopLevelHostWindowVisible() {
  try {
    for (const auto handle : ownWindowHandles()) {
      if (ports_.nativeWindows->isVisible(handle)) return true;
    }
    return false;
  } catch (...) {
    // Not knowing counts as visible: a hide is then tried again.
    return true;
  }
}

bool TrayDesktopShellIntegration::hideTopLevelHostWindowNatively(const QString& reason) {
  return applyToTopLevelHostWindows(false, reason);
}

bool TrayDesktopShellIntegration::showTopLevelHostWindowNatively(const QString& reason) {
  return applyToTopLevelHostWindows(true, reason);
}

// Hides, or restores, shows and brings forward, each of this process's own
// main windows, recording what each looked like before and after.
bool TrayDesktopShellIntegration::applyToTopLevelHostWindows(bool show, const QString& reason) {
  const QString kind = show ? QStringLiteral("show") : QStringLiteral("hide");
  try {
    const auto handles = ownWindowHandles();
    QJsonArray ids;
    QJsonArray observations;
    for (const auto handle : handles) {
      const bool before = ports_.nativeWindows->isVisible(handle);
      if (show) {
        // Restored before it is brought forward, so that the window is already on screen when it
        // is asked to take the foreground.
        ports_.nativeWindows->restoreAndShow(handle);
        ports_.nativeWindows->bringToForeground(handle);
      } else {
        ports_.nativeWindows->hide(handle);
      }
      const bool after = ports_.nativeWindows->isVisible(handle);
      ids.append(static_cast<qint64>(handle));
      observations.append(QJsonObject{{QStringLiteral("handle"), static_cast<qint64>(handle)},
                                      {QStringLiteral("visible_before"), before},
                                      {QStringLiteral("visible_after"), after}});
    }
    proof(QStringLiteral("window_%1_win32_probe").arg(kind),
          {{QStringLiteral("reason"), reason},
           {QStringLiteral("handles"), ids},
           {QStringLiteral("observations"), observations},
           {QStringLiteral("applied"), !handles.isEmpty()}});
    return !handles.isEmpty();
  } catch (...) {
    proof(QStringLiteral("window_%1_win32_failed").arg(kind),
          {{QStringLiteral("reason"), reason},
           {QStringLiteral("error"), errorText(std::current_exception())}});
    return false;
  }
}

// --- show ---

QCoro::Task<void> TrayDesktopShellIntegration::showWindow() {
  return showWindow(shared_from_this());
}

QCoro::Task<void> TrayDesktopShellIntegration::showWindow(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // Both are set when the show is asked for, not when it runs, so a hide request, the close policy
  // and the start-up policy can see a show that still waits in the queue. showRequested_ is not
  // cleared again in this code: one request is enough to call off a minimised start.
  self->showRequested_ = true;
  ++self->showGeneration_;
  auto job = [self] { return showIfLive(self); };
  co_await self->windowOperationQueue_.run(std::move(job));
}

QCoro::Task<void> TrayDesktopShellIntegration::showIfLive(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // Tested when the job's turn comes, because the shell may have been disposed or begun to quit
  // while the show was waiting.
  if (!self->shell_->live()) co_return;
  co_await showWindowNow(self);
}

// Runs inside a queue job, either a show's own or that of a hide that found no tray. It must not
// go through the queue itself: it would wait for a job that cannot start until this one ends.
QCoro::Task<void> TrayDesktopShellIntegration::showWindowNow(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // The intent, the generation and the timer are retired before the window is touched. Otherwise
  // an enforcement left over from the last hide would still hold and hide the window again after
  // this show.
  self->shell_->hiddenToTray = false;
  ++self->hideGeneration_;
  self->stopHideToTrayEnforcement();
  self->proof(QStringLiteral("tray_show_window_begin"));

  self->showTopLevelHostWindowNatively(QStringLiteral("before_window_manager_show"));
  co_await self->ports_.window->show();
  co_await self->ports_.window->focus();
  const bool applied =
      self->showTopLevelHostWindowNatively(QStringLiteral("after_window_manager_show"));

  bool visible = false;
  Scheduler& scheduler = *self->ports_.scheduler;
  const auto begun = scheduler.monotonic();
  // The first look comes before the first sleep, so a window that is already up costs no wait.
  // After 2000 ms the loop gives up and one more native show is tried below.
  while (true) {
    visible = self->isTopLevelHostWindowVisible();
    // A disposed shell stops waiting at once (see waitForWindowHidden).
    if (visible || self->shell_->disposed || scheduler.monotonic() - begun >= kShowVisibleLimit)
      break;
    co_await sleepFor(scheduler, kVisibilityPoll);
  }
  if (!visible && !self->shell_->disposed) {
    self->showTopLevelHostWindowNatively(QStringLiteral("show_visibility_retry"));
    visible = self->isTopLevelHostWindowVisible();
  }
  self->proof(QStringLiteral("tray_show_window_done"),
              {{QStringLiteral("native_show_applied"), applied},
               {QStringLiteral("native_visible_after"), visible}});
  // The tooltip and the menu are built from hiddenToTray, which has just changed, so the last
  // snapshot is synced again although the tunnel did not move.
  co_await self->traySync_->syncTray(self->shell_->lastSnapshot).get();
}

// --- hide ---

QCoro::Task<void> TrayDesktopShellIntegration::hideWindowToTray(QString reason) {
  return enqueueHideWindowToTray(shared_from_this(), std::move(reason));
}

QCoro::Task<void> TrayDesktopShellIntegration::enqueueHideWindowToTray(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString reason) {
  // One hide at a time: a request while one runs or waits adds nothing. A
  // show asked for since that hide runs after it, though, and would leave the
  // window shown: this hide then has to run after the show.
  const bool hidePending = self->hideInProgress_ || self->hidesQueued_ > 0;
  if (hidePending && self->lastHideShowGeneration_ == self->showGeneration_) {
    self->proof(QStringLiteral("window_hide_coalesced"), {{QStringLiteral("reason"), reason}});
    co_return;
  }
  self->lastHideShowGeneration_ = self->showGeneration_;
  ++self->hidesQueued_;
  auto job = [self, reason] {
    // The count covers the time in the queue. From here hideInProgress_ takes over, and the hide
    // sets it before its first suspension, so no request can slip in between the two.
    --self->hidesQueued_;
    return hideWindowToTrayNow(self, reason);
  };
  co_await self->windowOperationQueue_.run(std::move(job));
}

// Whether this hide runs: a start-minimised hide yields to a show asked for
// meanwhile, an exit or a disposed shell skips it, a running hide takes it
// over, and without a tray icon the window is shown instead (nothing would
// bring it back).
TrayDesktopShellIntegration::HideAdmission TrayDesktopShellIntegration::admitHideToTray(
    const QString& reason) {
  TrayShellState& shell = *shell_;
  // The reason text decides here, so it has to match the one applyStartupWindowPolicy passes,
  // letter for letter. This skip leaves no proof entry.
  if (reason == QStringLiteral("startup_start_minimized") && showRequested_) {
    return HideAdmission::skip;
  }
  if (shell.explicitExitInProgress || shell.disposed) {
    proof(QStringLiteral("window_hide_skipped"),
          {{QStringLiteral("reason"), reason},
           {QStringLiteral("started"), shell.started},
           {QStringLiteral("explicit_exit_in_progress"), shell.explicitExitInProgress},
           {QStringLiteral("disposed"), shell.disposed}});
    return HideAdmission::skip;
  }
  if (hideInProgress_) {
    proof(QStringLiteral("window_hide_coalesced"), {{QStringLiteral("reason"), reason}});
    return HideAdmission::skip;
  }
  if (!shell.trayReady) {
    // A window without a tray icon is never hidden: nothing would bring it back.
    shell.hiddenToTray = false;
    proof(QStringLiteral("window_hide_blocked"),
          {{QStringLiteral("reason"), reason},
           {QStringLiteral("block_reason"), QStringLiteral("tray_unavailable")},
           {QStringLiteral("phase"), windowPhaseName(shell.lastSnapshot)}});
    return HideAdmission::showInstead;
  }
  return HideAdmission::proceed;
}

// True once the window is seen hidden (the enforcement's follow-ups then
// scheduled); false when the shell was disposed meanwhile or the retry did
// not hide it either. Failures of the window controller propagate.
QCoro::Task<bool> TrayDesktopShellIntegration::hideUntilHidden(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString reason, std::int64_t generation) {
  co_await self->ports_.window->hide();
  // Hides natively as well as through the controller. The result does not steer the flow; it just
  // picks the method named in the proof.
  const bool found = self->hideTopLevelHostWindowNatively(reason);
  const bool hidden = co_await waitForWindowHidden(self, kHideLimit);
  // A wait cut short by disposal is not a failed hide, so it gets no retry and no follow-ups.
  if (!hidden && self->shell_->disposed) co_return false;
  if (!hidden) {
    auto retry = retryHideToTray(self, reason, generation);
    co_return co_await std::move(retry);
  }
  self->scheduleHideToTrayEnforcement(generation);
  self->proof(QStringLiteral("window_hide_done"),
              {{QStringLiteral("reason"), reason},
               {QStringLiteral("method"), found ? QStringLiteral("win32_show_window_hide")
                                                : QStringLiteral("window_manager_hide")}});
  co_return true;
}

// The second, longer try of a hide the first did not show: true once the
// window is seen hidden. A failed one leaves the intent standing, which the
// periodic enforcement keeps carrying out.
QCoro::Task<bool> TrayDesktopShellIntegration::retryHideToTray(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString reason, std::int64_t generation) {
  self->proof(QStringLiteral("window_hide_fallback_begin"), {{QStringLiteral("reason"), reason}});
  // The controller is not asked again here. Even when no native window was found the wait still
  // runs, as the controller's earlier hide may take effect late; the proof then names that method.
  const bool retried = self->hideTopLevelHostWindowNatively(reason);
  if (!retried) {
    self->proof(QStringLiteral("window_hide_fallback_unavailable"),
                {{QStringLiteral("reason"), reason}});
  }
  const bool hiddenAfterRetry = co_await waitForWindowHidden(self, kHideRetryLimit);
  if (!hiddenAfterRetry) {
    // The intent stays: the periodic enforcement keeps hiding it.
    self->proof(QStringLiteral("window_hide_failed"), {{QStringLiteral("reason"), reason}});
    co_return false;
  }
  self->scheduleHideToTrayEnforcement(generation);
  self->proof(
      QStringLiteral("window_hide_done"),
      {{QStringLiteral("reason"), reason},
       {QStringLiteral("method"), retried ? QStringLiteral("win32_show_window_hide")
                                          : QStringLiteral("window_manager_hide_after_retry")}});
  co_return true;
}

QCoro::Task<void> TrayDesktopShellIntegration::hideWindowToTrayNow(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString reason) {
  switch (self->admitHideToTray(reason)) {
    case HideAdmission::skip:
      co_return;
    case HideAdmission::showInstead:
      co_await showWindowNow(self);
      co_return;
    case HideAdmission::proceed:
      break;
  }

  TrayShellState& shell = *self->shell_;
  self->hideInProgress_ = true;
  // The intent and the generation are set before the enforcement starts, since enforcementHolds
  // tests both. The new number also retires an earlier hide: when it goes from 7 to 8, follow-ups
  // that carry 7 do nothing when they fire.
  shell.hiddenToTray = true;
  const std::int64_t generation = ++self->hideGeneration_;
  // Started before the first attempt, so the window is still looked after if that attempt runs out
  // of time. The jobs it queues wait behind this one.
  self->startHideToTrayEnforcement(generation);
  self->proof(QStringLiteral("window_hide_begin"), {{QStringLiteral("reason"), reason}});

  std::exception_ptr failure;
  bool hidden = false;
  try {
    auto hiding = hideUntilHidden(self, reason, generation);
    hidden = co_await std::move(hiding);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A hide that threw gives up its intent: the periodic timer finds the flag false at its next
    // tick and cancels itself. A hide that merely ran out of time returns below with the flag
    // still set, so there the enforcement carries on. The error is logged and does not reach the
    // caller.
    shell.hiddenToTray = false;
    self->proof(
        QStringLiteral("window_hide_failed"),
        {{QStringLiteral("reason"), reason}, {QStringLiteral("error"), errorText(failure)}});
    self->print(QStringLiteral("[WINDOWS-SHELL] hide-to-tray failed: ") + errorTypeName(failure));
    self->hideInProgress_ = false;
    co_return;
  }
  if (!hidden) {
    self->hideInProgress_ = false;
    co_return;
  }
  try {
    co_await self->traySync_->syncTray(shell.lastSnapshot).get();
  } catch (...) {
    // A failed tray sync does reach the caller, but the flag has to be cleared first: left set, it
    // would make admitHideToTray turn down later hides.
    self->hideInProgress_ = false;
    throw;
  }
  self->hideInProgress_ = false;
}

// Both the controller and the native windows have to report hidden in the same round. A window
// that is still natively visible is hidden again in that round; if just the controller says
// visible, the loop waits. An already hidden window gives true in the first round, without a
// sleep.
QCoro::Task<bool> TrayDesktopShellIntegration::waitForWindowHidden(
    std::shared_ptr<TrayDesktopShellIntegration> self, milliseconds limit) {
  Scheduler& scheduler = *self->ports_.scheduler;
  const auto begun = scheduler.monotonic();
  int attempt = 0;
  // A shell disposed meanwhile ends the wait at once: the ending process
  // may never fire the next poll's timer, and the wait would stay parked.
  while (!self->shell_->disposed && scheduler.monotonic() - begun < limit) {
    try {
      const bool controllerVisible = co_await self->ports_.window->isVisible();
      const bool nativeVisible = self->isTopLevelHostWindowVisible();
      if (!controllerVisible && !nativeVisible) co_return true;
      if (nativeVisible) {
        ++attempt;
        self->hideTopLevelHostWindowNatively(QStringLiteral("wait_for_hidden_") +
                                             QString::number(attempt));
      }
    } catch (...) {
      // One failed round does not end the wait.
    }
    co_await sleepFor(scheduler, kVisibilityPoll);
  }
  co_return false;
}

// --- keeping a hidden window hidden ---

bool TrayDesktopShellIntegration::enforcementHolds(std::int64_t generation) const {
  return shell_->hiddenToTray && generation == hideGeneration_ && shell_->live();
}

void TrayDesktopShellIntegration::startHideToTrayEnforcement(std::int64_t generation) {
  if (hideEnforcementTimer_) hideEnforcementTimer_->cancel();
  hideEnforcementTimer_.reset();
  if (!ports_.scheduler) return;
  std::weak_ptr<TrayDesktopShellIntegration> weak = weak_from_this();
  // The callback needs its own handle to cancel itself, but the handle is known only once periodic
  // has returned. The shared object is therefore created first and filled in by the assignment.
  auto timer = std::make_shared<TimerHandle>();
  *timer = ports_.scheduler->periodic(kEnforcementInterval, [weak, generation, timer] {
    auto self = weak.lock();
    if (!self) {
      timer->cancel();
      return;
    }
    if (!self->enforcementHolds(generation)) {
      timer->cancel();
      // The field may hold a newer timer by now.
      if (self->hideEnforcementTimer_ && self->hideEnforcementTimer_->isCancelled())
        self->hideEnforcementTimer_.reset();
      return;
    }
    // One enforcement job at a time: if another job holds the queue for 2 seconds, eight ticks
    // pass but a single job waits, not eight.
    if (self->enforcementInFlight_) return;
    self->enforcementInFlight_ = true;
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would live in this local closure, which is gone once
    // the tick returns while the coroutine is still suspended.
    auto run = [](std::shared_ptr<TrayDesktopShellIntegration> s,
                  std::int64_t g) -> QCoro::Task<void> {
      try {
        const std::optional<std::int64_t> noDelay;
        co_await enqueueHideEnforcement(s, g, QStringLiteral("periodic"), noDelay);
      } catch (...) {
      }
      // Reached after a failure too, since the catch above swallows it. If the flag stayed set,
      // later ticks of this timer would do nothing.
      s->enforcementInFlight_ = false;
    };
    detach(run(self, generation));
  });
  hideEnforcementTimer_ = *timer;
}

void TrayDesktopShellIntegration::scheduleHideToTrayEnforcement(std::int64_t generation) {
  if (!ports_.scheduler) return;
  // Not kept: a newer generation retires each of them when it fires.
  std::weak_ptr<TrayDesktopShellIntegration> weak = weak_from_this();
  // The shots are set up together and overlap the periodic timer. The delay is captured so that
  // the proof can say which follow-up found the window visible.
  for (const std::int64_t delay : kFollowUpDelaysMs) {
    ports_.scheduler->singleShot(milliseconds(delay), [weak, generation, delay] {
      auto self = weak.lock();
      if (!self) return;
      auto run = [](std::shared_ptr<TrayDesktopShellIntegration> s, std::int64_t g,
                    std::int64_t d) -> QCoro::Task<void> {
        try {
          co_await enqueueHideEnforcement(s, g, QStringLiteral("follow_up"), d);
        } catch (...) {
        }
      };
      detach(run(self, generation, delay));
    });
  }
}

void TrayDesktopShellIntegration::stopHideToTrayEnforcement() {
  if (hideEnforcementTimer_) hideEnforcementTimer_->cancel();
  hideEnforcementTimer_.reset();
  // A job queued by the old timer may still be waiting. Clearing the flag lets the next hide's
  // timer queue its own work at once; the old job finds its generation out of date and does
  // nothing.
  enforcementInFlight_ = false;
}

// Enforcement takes its turn in the same queue as shows and hides, so it cannot hide a window
// halfway through being shown.
QCoro::Task<void> TrayDesktopShellIntegration::enqueueHideEnforcement(
    std::shared_ptr<TrayDesktopShellIntegration> self, std::int64_t generation, QString reason,
    std::optional<std::int64_t> delayMs) {
  auto job = [self, generation, reason, delayMs] {
    return enforceHiddenToTray(self, generation, reason, delayMs);
  };
  co_await self->windowOperationQueue_.run(std::move(job));
}

QCoro::Task<void> TrayDesktopShellIntegration::enforceHiddenToTray(
    std::shared_ptr<TrayDesktopShellIntegration> self, std::int64_t generation, QString reason,
    std::optional<std::int64_t> delayMs) {
  // Checked when it runs: a show or a quit queued before it retires it.
  if (!self->enforcementHolds(generation)) co_return;
  ShellProofFields fields{{QStringLiteral("reason"), reason},
                          {QStringLiteral("generation"), static_cast<qint64>(generation)}};
  if (delayMs) fields.append({QStringLiteral("delay_ms"), static_cast<qint64>(*delayMs)});
  std::exception_ptr failure;
  try {
    // Visibility is read before the hide, because the proof is about what had to be corrected. The
    // hide is issued in either case, but a round that found the window hidden writes no entry; at
    // four ticks a second the log would otherwise fill up.
    const bool controllerVisible = co_await self->ports_.window->isVisible();
    const bool nativeVisible = self->isTopLevelHostWindowVisible();
    co_await self->ports_.window->hide();
    const bool applied =
        self->hideTopLevelHostWindowNatively(QStringLiteral("enforce_hidden_") + reason);
    if (controllerVisible || nativeVisible) {
      fields.append({QStringLiteral("plugin_visible_before"), controllerVisible});
      fields.append({QStringLiteral("native_visible_before"), nativeVisible});
      fields.append({QStringLiteral("win32_applied"), applied});
      self->proof(QStringLiteral("window_hide_enforced"), fields);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is recorded and goes no further. The intent is untouched, so the next tick tries
  // again.
  if (failure) {
    fields.append({QStringLiteral("error"), errorText(failure)});
    self->proof(QStringLiteral("window_hide_enforce_failed"), fields);
  }
}

// --- the close button ---

void TrayDesktopShellIntegration::onWindowClose() {
  proof(QStringLiteral("window_close_received"));
  // The event above is recorded even when the click is then ignored because the shell is already
  // quitting or disposed.
  if (shell_->explicitExitInProgress || shell_->disposed) return;
  ++closeRequestCount_;
  detach(handleWindowClosePolicy(shared_from_this()));
}

QCoro::Task<void> TrayDesktopShellIntegration::handleWindowClosePolicy(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // Taken before the settings are loaded and compared afterwards. If it is 3 at the click and the
  // window is reopened during the load, it reads 4, and the older close must not hide or quit what
  // was just brought back.
  const std::int64_t showGeneration = self->showGeneration_;
  // Also the answer when the settings cannot be loaded: the window goes to the tray if there is
  // one and otherwise stays visible. A load failure does not quit the application.
  settings::DesktopCloseAction setting = settings::DesktopCloseAction::hideToTray;
  std::exception_ptr loadFailure;
  try {
    if (!self->ports_.loadSettings) throw StateError(QStringLiteral("no settings to load"));
    const settings::SettingsSnapshot snapshot = co_await self->ports_.loadSettings();
    setting = snapshot.desktopCloseAction;
  } catch (...) {
    loadFailure = std::current_exception();
  }
  if (loadFailure) {
    self->proof(QStringLiteral("window_close_policy_load_failed"),
                {{QStringLiteral("error"), errorTypeName(loadFailure)},
                 {QStringLiteral("stack_hash"), stackHash(loadFailure)}});
  }
  if (showGeneration != self->showGeneration_) {
    self->proof(QStringLiteral("window_close_superseded_by_reopen"));
    co_return;
  }
  const TrayShellState& shell = *self->shell_;
  try {
    if (setting == settings::DesktopCloseAction::quitApp) {
      self->proof(QStringLiteral("window_close_exit_requested"),
                  {{QStringLiteral("phase"), windowPhaseName(shell.lastSnapshot)}});
      co_await exitApplicationNow(self);
    } else if (setting == settings::DesktopCloseAction::hideToTray && shell.trayReady) {
      co_await enqueueHideWindowToTray(self, QStringLiteral("close_button"));
    } else {
      self->proof(QStringLiteral("window_close_keep_visible"),
                  {{QStringLiteral("reason"), shell.trayReady ? QStringLiteral("user_policy")
                                                              : QStringLiteral("tray_unavailable")},
                   {QStringLiteral("phase"), windowPhaseName(shell.lastSnapshot)}});
      co_await showWindow(self);
    }
  } catch (...) {
    // This task is detached, so no caller is left to receive the error; it is printed and ends
    // here.
    self->print(QStringLiteral("[WINDOWS-SHELL] window close policy failed: ") +
                errorTypeName(std::current_exception()));
  }
}

// --- start-up ---

QCoro::Task<void> TrayDesktopShellIntegration::applyStartupWindowPolicy(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // The migration is awaited before the window policy is decided, but its failure is just
  // recorded: the start-up goes on with the settings as they are.
  if (self->ports_.migrateLoginRegistration) {
    std::exception_ptr failure;
    try {
      co_await self->ports_.migrateLoginRegistration();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->proof(QStringLiteral("startup_login_registration_migration_failed"),
                  {{QStringLiteral("error"), errorTypeName(failure)}});
    }
  }
  std::exception_ptr failure;
  try {
    if (!self->ports_.loadSettings) throw StateError(QStringLiteral("no settings to load"));
    const settings::SettingsSnapshot snapshot = co_await self->ports_.loadSettings();
    const bool atLogin = self->ports_.launchedAtLogin && self->ports_.launchedAtLogin();
    const TrayShellState& shell = *self->shell_;
    // All four conditions have to hold; if one fails, the window is left as it is, with no show
    // issued. The keep-visible proof does not list the show request: if its three logged values
    // are all true, a show asked for meanwhile was the reason.
    if (atLogin && !self->showRequested_ && snapshot.startMinimized && shell.trayReady) {
      self->proof(QStringLiteral("startup_window_policy_hide_to_tray"),
                  {{QStringLiteral("phase"), windowPhaseName(shell.lastSnapshot)}});
      self->startup(QStringLiteral("startup_window_policy_hide_to_tray"));
      co_await enqueueHideWindowToTray(self, QStringLiteral("startup_start_minimized"));
    } else {
      self->proof(QStringLiteral("startup_window_policy_keep_visible"),
                  {{QStringLiteral("launched_at_login"), atLogin},
                   {QStringLiteral("start_minimized"), snapshot.startMinimized},
                   {QStringLiteral("tray_ready"), shell.trayReady}});
      self->startup(QStringLiteral("startup_window_policy_keep_visible"));
    }
  } catch (...) {
    // The try block spans the hide as well as the load, so an error that escapes the hide, such as
    // a failed tray sync, is recorded below under the same event.
    failure = std::current_exception();
  }
  if (failure) {
    self->proof(QStringLiteral("startup_window_policy_load_failed"),
                {{QStringLiteral("error"), errorText(failure)},
                 {QStringLiteral("stack_hash"), stackHash(failure)}});
    self->startup(QStringLiteral("startup_window_policy_load_failed"), errorText(failure));
  }
}

}  // namespace qm::client::shell
