/*
 * Connects the tray, window, activation and lifecycle ports to one shared state object and turns
 * their callbacks into coroutines. Watchers registered at creation store the latest tunnel
 * snapshot, update requirement and cached subscription, and their changes lead to a tray sync
 * while the shell is live. Starting installs the handlers step by step and undoes them on failure;
 * disposing takes the shell down and leaves the asynchronous cleanup to a detached task. Port
 * callbacks that reach back to the object hold weak pointers, while running coroutines hold a
 * shared pointer that keeps it alive across awaits.
 */
#include "client/app/features/shell/application/tray_shell_integration.hpp"

#include <QJsonObject>

#include <QMetaObject>
#include <QObject>

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::shell {

namespace {

// At 750 ms the probe writes about four records in three seconds.
constexpr std::chrono::milliseconds kBoundsProbeInterval{750};
const QString kProbeBoundsUnavailable =
    QStringLiteral("the tray facility does not report icon bounds");

// Searches depth first: an entry's own key is tested before its children, and the first match
// wins. The result is empty when no level holds the key.
std::optional<QString> menuLabelOf(const QList<WindowsShellMenuEntry>& entries,
                                   const QString& key) {
  for (const auto& entry : entries) {
    if (entry.key == key) return entry.label;
    if (auto nested = menuLabelOf(entry.children, key)) return nested;
  }
  return std::nullopt;
}

}  // namespace

TrayDesktopShellIntegration::TrayDesktopShellIntegration(TrayShellPorts ports)
    : ports_(std::move(ports)) {
  // The member initialisers have already made shell_ and cachedSubscription_, so both helpers can
  // share the same state object here. What this class writes to shell_ is what they read.
  WindowsShellTraySync::Dependencies sync;
  sync.tray = ports_.tray;
  sync.shell = shell_;
  sync.scheduler = ports_.scheduler;
  // Captures the shared pointers instead of this, so the sync helper neither keeps the shell alive
  // nor depends on its lifetime. Each call reads the port afresh and then overwrites the
  // subscription with the shell's own cached one; without a port the other inputs are defaults.
  sync.inputs = [inputs = ports_.inputs, cached = cachedSubscription_] {
    TraySyncInputs read = inputs ? inputs() : TraySyncInputs{};
    read.cachedSubscription = *cached;
    return read;
  };
  sync.iconCandidates = ports_.iconCandidates;
  sync.proof = ports_.proof;
  sync.startup = ports_.startup;
  sync.print = ports_.print;
  traySync_ = std::make_shared<WindowsShellTraySync>(std::move(sync));
  WindowsShellTransitionToasts::Dependencies toasts;
  toasts.toasts = ports_.toasts;
  toasts.shell = shell_;
  toasts.scheduler = ports_.scheduler;
  toasts.notificationsEnabled = ports_.notificationsEnabled;
  // Set only with an inputs port, because calling an empty std::function would throw.
  if (ports_.inputs) {
    toasts.language = [inputs = ports_.inputs] { return inputs().language; };
  }
  toasts.print = ports_.print;
  toasts_ = std::make_shared<WindowsShellTransitionToasts>(std::move(toasts));
}

TrayDesktopShellIntegration::~TrayDesktopShellIntegration() = default;

// The constructor is private, so make_shared cannot reach it. Subscribing waits until a shared_ptr
// owns the object, since weak_from_this yields an empty pointer during construction and the
// watchers' callbacks would then find no shell.
std::shared_ptr<TrayDesktopShellIntegration> TrayDesktopShellIntegration::create(
    TrayShellPorts ports) {
  std::shared_ptr<TrayDesktopShellIntegration> self(
      new TrayDesktopShellIntegration(std::move(ports)));
  self->subscribe();
  return self;
}

void TrayDesktopShellIntegration::subscribe() {
  // The ports are members of this object, so a callback holding a strong pointer could form a
  // cycle and keep the shell alive for good.
  std::weak_ptr<TrayDesktopShellIntegration> weak = weak_from_this();
  if (ports_.watchTunnel) {
    tunnelSubscription_ = ports_.watchTunnel([weak](tunnel::TunnelSnapshot snapshot) {
      if (auto self = weak.lock()) detach(handleSnapshot(self, std::move(snapshot)));
    });
  }
  if (ports_.watchUpdateRequirement) {
    updateSubscription_ =
        ports_.watchUpdateRequirement([weak](settings::UpdateRequirementState state) {
          auto self = weak.lock();
          if (!self) return;
          // Stored before syncQuietly tests whether the shell is live, so a requirement that
          // arrives before the start is already in place for the first sync.
          self->shell_->updateRequirement = std::move(state);
          detach(syncQuietly(self));
        });
  }
  if (ports_.watchSignIn) {
    signInSubscription_ = ports_.watchSignIn([weak] {
      if (auto self = weak.lock()) detach(readCachedSubscription(self));
    });
  }
  if (ports_.watchPresentation) {
    presentationSubscription_ = ports_.watchPresentation([weak] {
      if (auto self = weak.lock()) detach(syncQuietly(self));
    });
  }
}

void TrayDesktopShellIntegration::proof(const QString& event,
                                        const ShellProofFields& fields) const {
  if (ports_.proof) {
    ports_.proof(event, fields);
  } else {
    recordWindowsShellProof(event, fields);
  }
}

void TrayDesktopShellIntegration::startup(const QString& step, const std::optional<QString>& error,
                                          const std::optional<QString>& details) const {
  if (ports_.startup) {
    ports_.startup(step, error, details);
  } else {
    recordWindowsShellStartup(step, error, details);
  }
}

void TrayDesktopShellIntegration::print(const QString& line) const {
  if (ports_.print) {
    ports_.print(line);
  } else {
    debugPrintThrottled(line);
  }
}

bool TrayDesktopShellIntegration::proofRequested() const {
  return ports_.proofRequested ? ports_.proofRequested() : isWindowsShellProofRequested();
}

// --- start ---

QCoro::Task<void> TrayDesktopShellIntegration::start(QObject& router) {
  return startNow(shared_from_this(), &router);
}

// Takes the shared pointer by value so that the coroutine frame owns a reference until the start
// or its cleanup has finished.
QCoro::Task<void> TrayDesktopShellIntegration::startNow(
    std::shared_ptr<TrayDesktopShellIntegration> self, QObject* router) {
  self->proof(QStringLiteral("start_entered"));
  self->startup(QStringLiteral("integration_start_entered"));
  // Replaced on every start, even when the shell is already running, so menu navigation uses the
  // newest router. The pointer is not owning: the router must outlive its use by the menu actions.
  self->router_ = router;
  self->toasts_->resetForStart();
  // A repeated start installs nothing again; it only syncs the tray. An error from that sync goes
  // straight to the caller without the cleanup below.
  if (self->shell_->started) {
    co_await self->traySync_->syncTray(self->shell_->lastSnapshot).get();
    self->proof(QStringLiteral("start_already_started"));
    self->startup(QStringLiteral("integration_start_already_started"));
    co_return;
  }
  // C++ forbids co_await inside a catch handler, so the exception is kept here and the cleanup
  // runs after the handler has ended.
  std::exception_ptr failure;
  try {
    co_await startSteps(self);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const QString error = errorText(failure);
    self->proof(QStringLiteral("start_failed_cleanup_begin"), {{QStringLiteral("error"), error}});
    self->startup(QStringLiteral("integration_start_failed_cleanup_begin"), error);
    // Handlers, enforcement and state flags go first, before the cleanup can suspend, so no window
    // or activation event reaches a half-started shell in the meantime.
    self->removeHandlers();
    self->stopHideToTrayEnforcement();
    self->shell_->started = false;
    self->shell_->trayReady = false;
    // The tray is destroyed however far the steps got. The cleanup catches the failures of its own
    // port calls, so the caller receives the original start error below.
    co_await cleanupShellResources(self, true);
    self->proof(QStringLiteral("start_failed_cleanup_done"));
    self->startup(QStringLiteral("integration_start_failed_cleanup_done"));
    std::rethrow_exception(failure);
  }
  // Detached, so the start completes without waiting for the notifications or the startup window
  // policy.
  detach(initializeNotifications(self));
  // Captures nothing and takes the shell as a parameter: a coroutine's frame keeps its parameters,
  // but not the closure, which is gone once this function returns. The sync comes after the policy
  // so that the tray reflects the state the policy leaves.
  auto policy = [](std::shared_ptr<TrayDesktopShellIntegration> s) -> QCoro::Task<void> {
    co_await applyStartupWindowPolicy(s);
    co_await syncQuietly(s);
  };
  detach(policy(self));
}

QCoro::Task<void> TrayDesktopShellIntegration::startSteps(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // Cleared so that a shell that was disposed can be started again.
  self->shell_->disposed = false;
  // A failed start does not release this listener, so a retry finds it set and does not register a
  // second one.
  if (!self->exitListener_ && self->ports_.lifecycle) {
    std::weak_ptr<TrayDesktopShellIntegration> weak = self;
    self->exitListener_ =
        self->ports_.lifecycle->onExitRequested([weak]() -> QCoro::Task<platform::AppExitResponse> {
          auto owner = weak.lock();
          // With the shell gone there is nothing left to wind down, so the request is answered
          // with exit and does not hold up the quit.
          if (!owner)
            return []() -> QCoro::Task<platform::AppExitResponse> {
              co_return platform::AppExitResponse::exit;
            }();
          return owner->handleAppExitRequested();
        });
  }

  self->ports_.window->addListener(self);
  co_await self->ports_.window->initialize();
  self->proof(QStringLiteral("window_manager_initialized"));
  self->startup(QStringLiteral("integration_window_manager_initialized"));

  co_await self->ports_.window->setPreventClose(true);
  // Set only once the window has accepted the change, so the cleanup undoes interception only
  // where it took effect.
  self->preventCloseEnabled_ = true;
  self->proof(QStringLiteral("prevent_close_enabled"));
  self->startup(QStringLiteral("integration_prevent_close_enabled"));

  // A false result is not an error: the start goes on without tray handlers and records that
  // hiding to the tray is disabled. Only an exception fails the start.
  self->shell_->trayReady = co_await self->traySync_->setTrayIcon();
  if (self->shell_->trayReady) {
    std::weak_ptr<TrayDesktopShellIntegration> weak = self;
    self->ports_.tray->setEventHandler([weak](const QString& event) {
      if (auto owner = weak.lock()) owner->handleTrayEvent(event);
    });
    self->ports_.tray->setMenuClickHandler([weak](const QString& key) {
      if (auto owner = weak.lock()) owner->handleTrayMenuItemClick(key);
    });
  } else {
    self->proof(QStringLiteral("tray_unavailable_hide_to_tray_disabled"));
    self->startup(QStringLiteral("tray_unavailable_hide_to_tray_disabled"));
  }

  self->startProofBoundsProbe();

  // Set before the last two awaits. If the reopen or the sync below throws, startNow sets it back
  // to false.
  self->shell_->started = true;
  self->proof(QStringLiteral("shell_started"));
  self->startup(QStringLiteral("integration_shell_started"));

  {
    std::weak_ptr<TrayDesktopShellIntegration> weak = self;
    self->ports_.activation->setCallHandler([weak](const QString& method) {
      auto owner = weak.lock();
      // Methods other than "reopen" are ignored.
      if (!owner || method != QStringLiteral("reopen")) return;
      auto run = [](std::shared_ptr<TrayDesktopShellIntegration> s) -> QCoro::Task<void> {
        try {
          co_await consumeWindowsReopen(s);
        } catch (...) {
          s->print(QStringLiteral("[WINDOWS-SHELL] reopen failed: ") +
                   errorTypeName(std::current_exception()));
        }
      };
      detach(run(owner));
    });
  }
  // Runs after the handler is installed, so a reopen that came earlier is picked up here and a
  // later one arrives through the handler. Unlike in the handler, an error here fails the start.
  co_await consumeWindowsReopen(self);

  // The tunnel watcher may have stored a snapshot before the start, so this first sync shows that
  // one rather than waiting for the next change.
  co_await self->traySync_->syncTray(self->shell_->lastSnapshot).get();
  self->startup(QStringLiteral("integration_tray_synced"));
}

// Can be called repeatedly and on a shell that never started: the timer is dropped once cancelled,
// and missing ports are skipped.
void TrayDesktopShellIntegration::removeHandlers() {
  if (boundsProbeTimer_) {
    boundsProbeTimer_->cancel();
    boundsProbeTimer_.reset();
  }
  if (ports_.activation) ports_.activation->setCallHandler({});
  if (ports_.window) ports_.window->removeListener(this);
}

// Port failures are logged and not thrown, so a failed release of the close button does not stop
// the tray from being destroyed.
QCoro::Task<void> TrayDesktopShellIntegration::cleanupShellResources(
    std::shared_ptr<TrayDesktopShellIntegration> self, bool destroyTray) {
  if (self->preventCloseEnabled_) {
    try {
      co_await self->ports_.window->setPreventClose(false);
      // Reached only on success. After a failure the flag stays true, and a later dispose tries
      // the release again.
      self->preventCloseEnabled_ = false;
    } catch (...) {
      self->print(QStringLiteral("[WINDOWS-SHELL] prevent-close cleanup failed: ") +
                  errorTypeName(std::current_exception()));
    }
  }
  if (!destroyTray) co_return;
  const ShellProofFields source{{QStringLiteral("source"), QStringLiteral("dispose")}};
  self->proof(QStringLiteral("tray_destroy_begin"), source);
  std::exception_ptr failure;
  try {
    co_await self->ports_.tray->destroy();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->proof(QStringLiteral("tray_destroy_failed"),
                {{QStringLiteral("source"), QStringLiteral("dispose")},
                 {QStringLiteral("error"), errorText(failure)}});
    self->print(QStringLiteral("[WINDOWS-SHELL] tray cleanup failed: ") + errorTypeName(failure));
    // Leaves trayReady as the caller set it, since the icon may still exist.
    co_return;
  }
  self->shell_->trayReady = false;
  self->proof(QStringLiteral("tray_destroy_done"), source);
}

// --- dispose ---

void TrayDesktopShellIntegration::dispose() {
  tunnelSubscription_.reset();
  updateSubscription_.reset();
  signInSubscription_.reset();
  // Read before the flags below are cleared, because it decides whether the tray is destroyed.
  const bool wasStarted = shell_->started;
  shell_->disposed = true;
  traySync_->reset();
  exitListener_.reset();
  removeHandlers();
  stopHideToTrayEnforcement();
  // Interception can be on without a completed start, for instance when an earlier cleanup failed
  // to release it; then only the close button is restored and the tray is left alone. The task
  // holds its own reference, so the caller may drop the shell at once.
  if (wasStarted || preventCloseEnabled_) {
    detach(cleanupShellResources(shared_from_this(), wasStarted));
  }
  shell_->started = false;
  shell_->trayReady = false;
  resetDesktopTransitionNotificationsProof();
}

// --- snapshots and syncs ---

QCoro::Task<void> TrayDesktopShellIntegration::refreshSnapshot() {
  return refreshNow(shared_from_this());
}

QCoro::Task<void> TrayDesktopShellIntegration::refreshNow(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  if (!self->shell_->started || self->shell_->disposed) co_return;
  // Called after a subscription refresh: the cache is read again first.
  if (self->ports_.readCachedSubscription) {
    std::optional<subscription::SubscriptionSnapshot> cached;
    // A failed read leaves the local value empty, so the old subscription is replaced by none
    // instead of being shown as current.
    try {
      cached = co_await self->ports_.readCachedSubscription();
    } catch (...) {
    }
    *self->cachedSubscription_ = std::move(cached);
  }
  // Errors are not caught here, unlike in syncQuietly, so whoever awaits the refresh sees them.
  co_await self->traySync_->syncTray(self->shell_->lastSnapshot).get();
}

QCoro::Task<void> TrayDesktopShellIntegration::readCachedSubscription(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  if (self->ports_.readCachedSubscription) {
    std::optional<subscription::SubscriptionSnapshot> cached;
    try {
      cached = co_await self->ports_.readCachedSubscription();
    } catch (...) {
      // A cache that cannot be read shows as none.
    }
    // Tested again because the shell may have been disposed during the read. The test is for
    // disposal and not for a live shell, so a value read before the start is still kept.
    if (self->shell_->disposed) co_return;
    *self->cachedSubscription_ = std::move(cached);
  }
  co_await syncQuietly(self);
}

// The snapshot is taken by value because it is used after suspension points.
QCoro::Task<void> TrayDesktopShellIntegration::handleSnapshot(
    std::shared_ptr<TrayDesktopShellIntegration> self, tunnel::TunnelSnapshot snapshot) {
  // Must be read before lastSnapshot is overwritten below, or the phases would always compare
  // equal and no toast would be shown.
  const tunnel::TunnelPhase previous = self->shell_->lastSnapshot.phase();
  // Read as the phase changes, not when the toast's turn comes.
  const bool reconnectRequested =
      self->ports_.reconnectRequested && self->ports_.reconnectRequested();
  // Kept in every state: a quit watches the phase through it.
  self->shell_->lastSnapshot = snapshot;
  if (!self->shell_->live()) co_return;
  try {
    co_await self->traySync_->syncTray(snapshot).get();
    // Only a phase change raises a toast: idle then blocked asks for one, while a second blocked
    // snapshot with other details only syncs the tray. A sync that throws skips the toast too.
    if (snapshot.phase() != previous) {
      co_await self->toasts_->showTransition(snapshot, reconnectRequested);
    }
  } catch (...) {
    self->print(QStringLiteral("[WINDOWS-SHELL] snapshot sync failed: ") +
                errorTypeName(std::current_exception()));
  }
}

// For detached callers, which have nobody to receive an error: failures end in the log. It syncs
// the last stored snapshot, so it suits changes that are not the tunnel's own.
QCoro::Task<void> TrayDesktopShellIntegration::syncQuietly(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  if (!self->shell_->live()) co_return;
  try {
    co_await self->traySync_->syncTray(self->shell_->lastSnapshot).get();
  } catch (...) {
    self->print(QStringLiteral("[WINDOWS-SHELL] tray sync failed: ") +
                errorTypeName(std::current_exception()));
  }
}

// Holding the shared pointer in this frame keeps the toast helper's owner alive while it
// initialises.
QCoro::Task<void> TrayDesktopShellIntegration::initializeNotifications(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  co_await self->toasts_->initialize();
}

// --- tray events and menu ---

void TrayDesktopShellIntegration::handleTrayEvent(const QString& eventName) {
  // Recorded before the live test, so the proof log also shows events that are then ignored.
  proof(QStringLiteral("tray_event_received"), {{QStringLiteral("event_name"), eventName}});
  if (eventName == QStringLiteral("click")) {
    proof(QStringLiteral("tray_left_click_received"));
    if (!shell_->live()) return;
    auto run = [](std::shared_ptr<TrayDesktopShellIntegration> self) -> QCoro::Task<void> {
      try {
        co_await showWindow(self);
      } catch (...) {
        self->print(QStringLiteral("[WINDOWS-SHELL] show window failed: ") +
                    errorTypeName(std::current_exception()));
      }
    };
    detach(run(shared_from_this()));
  } else if (eventName == QStringLiteral("right-click")) {
    // Nothing is opened here; the right click is only recorded.
    proof(QStringLiteral("tray_right_click_received"));
    proof(QStringLiteral("tray_context_menu_popup_native_owned"));
  } else {
    proof(QStringLiteral("tray_event_unhandled"), {{QStringLiteral("event_name"), eventName}});
  }
}

void TrayDesktopShellIntegration::handleTrayMenuItemClick(const QString& key) {
  QString label;
  // The menu is rebuilt only to find the label for the proof record. The action below goes by key
  // alone, so an unknown label is logged as empty and does not stop it.
  if (ports_.inputs) {
    const TraySyncInputs inputs = ports_.inputs();
    const auto menu =
        buildWindowsShellMenu(inputs.probe, inputs.language, inputs.pauseSupported,
                              shell_->lastSnapshot, inputs.refreshStatus, inputs.cachedSubscription,
                              shell_->updateRequirement, shell_->hiddenToTray, inputs.primary);
    label = menuLabelOf(menu, key).value_or(QString());
  }
  proof(QStringLiteral("tray_menu_item_clicked"),
        {{QStringLiteral("key"), key}, {QStringLiteral("label"), label}});
  // The key is a by-value parameter so that it outlives this function once the detached action
  // suspends.
  auto run = [](std::shared_ptr<TrayDesktopShellIntegration> self, QString k) -> QCoro::Task<void> {
    try {
      co_await self->handleMenuAction(std::move(k));
    } catch (...) {
      self->print(QStringLiteral("[WINDOWS-SHELL] tray menu action failed: ") +
                  errorTypeName(std::current_exception()));
    }
  };
  detach(run(shared_from_this(), key));
}

QCoro::Task<void> TrayDesktopShellIntegration::handleMenuAction(QString key) {
  return runMenuAction(shared_from_this(), std::move(key));
}

QCoro::Task<void> TrayDesktopShellIntegration::runMenuAction(
    std::shared_ptr<TrayDesktopShellIntegration> self, QString key) {
  // Clicks that arrive while the shell is not live are dropped, exit included.
  if (!self->shell_->live()) co_return;
  if (key == QStringLiteral("pause5") || key == QStringLiteral("pause15") ||
      key == QStringLiteral("pause60") || key == QStringLiteral("resume")) {
    std::exception_ptr failure;
    try {
      if (key == QStringLiteral("resume")) {
        co_await self->ports_.resume();
      } else {
        // The minutes are the text after the five letters of "pause": "pause15" gives "15", so 15.
        // A new pause key must keep this form and be added to the condition above.
        co_await self->ports_.pause(key.mid(5).toLongLong());
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->proof(QStringLiteral("tray_pause_failed"), {{QStringLiteral("action"), key}});
      self->print(QStringLiteral("[WINDOWS-SHELL] ") + key + QStringLiteral(" failed: ") +
                  errorTypeName(failure));
      // Done outside the handler, since co_await is not allowed there. Pause and resume failures
      // bring the window up; a failed disconnect is only recorded.
      co_await showWindow(self);
    }
  } else if (key == QStringLiteral("show")) {
    co_await showWindow(self);
  } else if (key == QStringLiteral("hide")) {
    co_await enqueueHideWindowToTray(self, QStringLiteral("tray_menu_hide"));
  } else if (key == QStringLiteral("exit")) {
    co_await exitApplicationNow(self);
  } else if (key == QStringLiteral("connect")) {
    // Not caught here: an error reaches the caller, which for a tray click prints it.
    co_await self->ports_.connect();
  } else if (key == QStringLiteral("disconnect")) {
    std::exception_ptr failure;
    try {
      co_await self->ports_.disconnect();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      self->proof(QStringLiteral("tray_disconnect_failed"),
                  {{QStringLiteral("errorType"), errorTypeName(failure)}});
      self->print(QStringLiteral("[WINDOWS-SHELL] tray disconnect failed: ") +
                  errorTypeName(failure));
    }
  } else if (key == QStringLiteral("account") || key == QStringLiteral("settings") ||
             key == QStringLiteral("diagnostics") || key == QStringLiteral("update")) {
    // The last branch serves "diagnostics", so a key added to the condition above without its own
    // case would open the diagnostics page.
    const QString path = key == QStringLiteral("account")    ? QStringLiteral("/account")
                         : key == QStringLiteral("settings") ? QStringLiteral("/settings")
                         : key == QStringLiteral("update")
                             ? QStringLiteral("/home")
                             : QStringLiteral("/settings/diagnostics");
    if (key == QStringLiteral("update")) co_await showWindow(self);
    // Without a router the navigation is skipped, but the window is still shown.
    if (self->router_) {
      // Called by name, so the router must offer an invokable go taking a QString. The direct
      // connection runs it before this call returns, so the route is requested before the show
      // that follows.
      QMetaObject::invokeMethod(self->router_, "go", Qt::DirectConnection, Q_ARG(QString, path));
    }
    co_await showWindow(self);
    if (key == QStringLiteral("update") && self->ports_.checkForUpdate) {
      auto check = [](std::shared_ptr<TrayDesktopShellIntegration> s) -> QCoro::Task<void> {
        try {
          co_await s->ports_.checkForUpdate();
        } catch (...) {
          s->print(QStringLiteral("[WINDOWS-SHELL] update check failed: ") +
                   errorTypeName(std::current_exception()));
        }
      };
      // Detached, so the menu action ends without waiting for the check, whose errors are printed
      // by the lambda.
      detach(check(self));
    }
  }
  // Other keys do nothing.
}

QCoro::Task<void> TrayDesktopShellIntegration::consumeWindowsReopen(
    std::shared_ptr<TrayDesktopShellIntegration> self) {
  // Remembered across the await so that a later close wins over an earlier reopen. If the count
  // goes from 2 to 3 while the answer is pending, the window stays as it is, although the reopen
  // has been consumed.
  const int closes = self->closeRequestCount_;
  const bool reopen = co_await self->ports_.activation->consumeReopen();
  if (!reopen || closes != self->closeRequestCount_ || !self->shell_->live()) co_return;
  self->proof(QStringLiteral("windows_manual_reopen_received"));
  co_await showWindow(self);
}

// --- proof-only probe ---

void TrayDesktopShellIntegration::startProofBoundsProbe() {
  // An existing timer is kept, so repeated calls do not start a second probe. Without a proof
  // request no timer is created at all.
  if (!proofRequested() || boundsProbeTimer_ || !ports_.scheduler) return;
  std::weak_ptr<TrayDesktopShellIntegration> weak = weak_from_this();
  boundsProbeTimer_ = ports_.scheduler->periodic(kBoundsProbeInterval, [weak] {
    if (auto self = weak.lock())
      self->recordTrayBoundsProbe(QStringLiteral("tray_icon_bounds_probe"));
  });
}

void TrayDesktopShellIntegration::recordTrayBoundsProbe(const QString& event) {
  // The proof request is tested again on each tick, since its answer may have changed after the
  // timer started. The in-flight flag stops a proof recorder that calls back into this method from
  // nesting records.
  if (!proofRequested() || !shell_->live() || boundsProbeInFlight_) return;
  boundsProbeInFlight_ = true;
  // Advances only when a record is written, so skipped ticks leave no gaps: the first record has
  // index 0 and the next one 1, however much time lies between them.
  const std::int64_t index = boundsProbeIndex_++;
  proof(event, {{QStringLiteral("probe_index"), static_cast<qint64>(index)},
                {QStringLiteral("bounds_unavailable"), kProbeBoundsUnavailable}});
  boundsProbeInFlight_ = false;
}

}  // namespace qm::client::shell
