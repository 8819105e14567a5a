#pragma once
// The desktop shell's one object: it keeps the tray in step with the tunnel,
// raises the transition toasts, intercepts the main window's close button,
// answers the tray's clicks and menu, and shows the window when a second
// start asks for it. Everything runs on the UI thread.

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/platform/activation_channel.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/native_window_ops.hpp"
#include "client/app/core/platform/toast_facility.hpp"
#include "client/app/core/platform/tray_facility.hpp"
#include "client/app/core/platform/window_controller.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/shell/application/transition_toasts.hpp"
#include "client/app/features/shell/application/tray_sync.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::shell {

// What the shell reaches outside itself. Each watcher calls back with the
// current value at once and on every change until its handle is released.
struct TrayShellPorts {
  std::shared_ptr<platform::TrayFacility> tray;
  std::shared_ptr<platform::ToastFacility> toasts;
  std::shared_ptr<platform::WindowController> window;
  std::shared_ptr<platform::ActivationChannel> activation;
  std::shared_ptr<platform::AppLifecycle> lifecycle;
  // This process's own main windows, beside the window controller; empty:
  // none are found (the controller alone hides and shows).
  std::shared_ptr<platform::NativeWindowOps> nativeWindows;
  // Ends the process once a quit let the tunnel go.
  std::shared_ptr<platform::ProcessExit> processExit;
  Scheduler* scheduler = nullptr;

  // The person's settings (the close button's action, start minimised).
  std::function<QCoro::Task<settings::SettingsSnapshot>()> loadSettings;
  // Rewrites a login registration made before the login switch existed.
  std::function<QCoro::Task<void>()> migrateLoginRegistration;
  // Whether this process was started by the launch at sign-in.
  std::function<bool()> launchedAtLogin;
  // The tunnel controller's current snapshot; none while it has none.
  std::function<std::optional<tunnel::TunnelSnapshot>()> currentTunnelSnapshot;

  std::function<std::shared_ptr<void>(std::function<void(tunnel::TunnelSnapshot)>)> watchTunnel;
  std::function<std::shared_ptr<void>(std::function<void(settings::UpdateRequirementState)>)>
      watchUpdateRequirement;
  std::function<std::shared_ptr<void>(std::function<void()>)> watchSignIn;
  // Home's presentation of the tunnel, which the tray's primary action
  // repeats. It is made from the tunnel's state after the tunnel's own
  // listeners have run, so a sync on the tunnel alone would read the one
  // before it.
  std::function<std::shared_ptr<void>(std::function<void()>)> watchPresentation;

  // The inputs of a sync; the cached subscription is filled in by the shell.
  WindowsShellTraySync::InputsReader inputs;
  // The signed-in account's cached subscription; none when signed out or
  // nothing is cached. Read again on every sign-in change and refresh.
  std::function<QCoro::Task<std::optional<subscription::SubscriptionSnapshot>>()>
      readCachedSubscription;
  WindowsShellTraySync::IconCandidates iconCandidates;
  std::function<QCoro::Task<bool>()> notificationsEnabled;
  // Whether a reconnect the person set off (a settings change) is running;
  // empty: never.
  std::function<bool()> reconnectRequested;

  // The menu's actions.
  std::function<QCoro::Task<void>()> connect;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<QCoro::Task<void>(std::int64_t minutes)> pause;
  std::function<QCoro::Task<void>()> resume;
  // A forced foreground update check; not waited for.
  std::function<QCoro::Task<void>()> checkForUpdate;

  // A brief word at the foot of the main window; empty: none is shown.
  std::function<void(const QString&)> showMessage;

  // Empty: the shell proof log, its start-up log and the debug output.
  WindowsShellTraySync::ProofRecorder proof;
  WindowsShellTraySync::StartupRecorder startup;
  WindowsShellTraySync::Printer print;
  // Empty: whether the shell proof log is switched on.
  std::function<bool()> proofRequested;
};

// Leaving is safe in the phases idle, permission required and blocked, read
// as the shell reads them (a stopped tunnel service is permission required,
// windowsShellPhase); every other phase needs a disconnect before the client
// quits.
bool windowsShellExitIsReady(const tunnel::TunnelSnapshot& snapshot);
bool windowsShellExitNeedsDisconnect(const tunnel::TunnelSnapshot& snapshot);

class TrayDesktopShellIntegration final
    : public WindowsShellIntegration,
      public platform::WindowListener,
      public std::enable_shared_from_this<TrayDesktopShellIntegration> {
 public:
  // Builds the shell and subscribes to the tunnel, the update requirement and
  // the sign-in state; nothing is shown before `start`.
  static std::shared_ptr<TrayDesktopShellIntegration> create(TrayShellPorts ports);
  ~TrayDesktopShellIntegration() override;

  QString typeName() const override { return QStringLiteral("TrayDesktopShellIntegration"); }
  // Intercepts the close button, creates the tray, shows a requested reopen
  // and syncs the tray; a failure undoes all of it and fails.
  QCoro::Task<void> start(QObject& router) override;
  QCoro::Task<void> refreshSnapshot() override;
  void dispose() override;

  // platform::WindowListener
  void onWindowClose() override;

  // Read by tests and by the quit and window policies.
  const TrayShellState& state() const { return *shell_; }
  bool preventCloseEnabled() const { return preventCloseEnabled_; }
  bool notificationsInitialized() const { return toasts_->initialized(); }
  int closeRequestCount() const { return closeRequestCount_; }
  std::int64_t hideGeneration() const { return hideGeneration_; }
  bool hideInProgress() const { return hideInProgress_; }
  bool hideEnforcementRunning() const { return hideEnforcementTimer_.has_value(); }

  // The handlers the facilities call; public so that tests drive them.
  void handleTrayEvent(const QString& eventName);
  void handleTrayMenuItemClick(const QString& key);
  QCoro::Task<void> handleMenuAction(QString key);
  QCoro::Task<platform::AppExitResponse> handleAppExitRequested();
  // Queues a show of the main window; completes once it ran.
  QCoro::Task<void> showWindow();
  // Queues a hide into the tray; completes once it ran.
  QCoro::Task<void> hideWindowToTray(QString reason);
  // The quit of the tray's Exit and of the close button set to quit.
  QCoro::Task<void> exitApplication();

 private:
  explicit TrayDesktopShellIntegration(TrayShellPorts ports);
  void subscribe();

  static QCoro::Task<void> startNow(std::shared_ptr<TrayDesktopShellIntegration> self,
                                    QObject* router);
  static QCoro::Task<void> startSteps(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> refreshNow(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> handleSnapshot(std::shared_ptr<TrayDesktopShellIntegration> self,
                                          tunnel::TunnelSnapshot snapshot);
  static QCoro::Task<void> syncQuietly(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> readCachedSubscription(
      std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> consumeWindowsReopen(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> runMenuAction(std::shared_ptr<TrayDesktopShellIntegration> self,
                                         QString key);

  // Window visibility, hide to tray and the close button.
  static QCoro::Task<void> showWindow(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> showIfLive(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> showWindowNow(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> enqueueHideWindowToTray(
      std::shared_ptr<TrayDesktopShellIntegration> self, QString reason);
  static QCoro::Task<void> hideWindowToTrayNow(std::shared_ptr<TrayDesktopShellIntegration> self,
                                               QString reason);
  enum class HideAdmission { proceed, skip, showInstead };
  HideAdmission admitHideToTray(const QString& reason);
  static QCoro::Task<bool> hideUntilHidden(std::shared_ptr<TrayDesktopShellIntegration> self,
                                           QString reason, std::int64_t generation);
  static QCoro::Task<bool> retryHideToTray(std::shared_ptr<TrayDesktopShellIntegration> self,
                                           QString reason, std::int64_t generation);
  static QCoro::Task<bool> waitForWindowHidden(std::shared_ptr<TrayDesktopShellIntegration> self,
                                               std::chrono::milliseconds limit);
  static QCoro::Task<void> enqueueHideEnforcement(std::shared_ptr<TrayDesktopShellIntegration> self,
                                                  std::int64_t generation, QString reason,
                                                  std::optional<std::int64_t> delayMs);
  static QCoro::Task<void> enforceHiddenToTray(std::shared_ptr<TrayDesktopShellIntegration> self,
                                               std::int64_t generation, QString reason,
                                               std::optional<std::int64_t> delayMs);
  static QCoro::Task<void> handleWindowClosePolicy(
      std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> applyStartupWindowPolicy(
      std::shared_ptr<TrayDesktopShellIntegration> self);
  QList<platform::NativeWindowOps::Handle> ownWindowHandles();
  bool isTopLevelHostWindowVisible();
  bool hideTopLevelHostWindowNatively(const QString& reason);
  bool showTopLevelHostWindowNatively(const QString& reason);
  bool applyToTopLevelHostWindows(bool show, const QString& reason);
  void startHideToTrayEnforcement(std::int64_t generation);
  void scheduleHideToTrayEnforcement(std::int64_t generation);
  void stopHideToTrayEnforcement();
  bool enforcementHolds(std::int64_t generation) const;

  // Quitting.
  static QCoro::Task<void> exitApplicationNow(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> dismantleAndExit(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<void> showQuitCancelled(std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<std::optional<tunnel::TunnelSnapshot>> waitForExitReadyBeforeExit(
      std::shared_ptr<TrayDesktopShellIntegration> self, QString source);
  std::optional<tunnel::TunnelSnapshot> disconnectBeforeExitIfNeeded(const QString& source);
  void recordExitReadySnapshot(const tunnel::TunnelSnapshot& snapshot, const QString& origin,
                               const QString& source);
  void beginQuit();
  static QCoro::Task<void> cleanupShellResources(std::shared_ptr<TrayDesktopShellIntegration> self,
                                                 bool destroyTray);
  static QCoro::Task<void> initializeNotifications(
      std::shared_ptr<TrayDesktopShellIntegration> self);
  static QCoro::Task<platform::AppExitResponse> answerExitRequest(
      std::shared_ptr<TrayDesktopShellIntegration> self);

  void startProofBoundsProbe();
  void recordTrayBoundsProbe(const QString& event);
  void removeHandlers();
  void proof(const QString& event, const ShellProofFields& fields = {}) const;
  void startup(const QString& step, const std::optional<QString>& error = {},
               const std::optional<QString>& details = {}) const;
  void print(const QString& line) const;
  bool proofRequested() const;

  TrayShellPorts ports_;
  std::shared_ptr<TrayShellState> shell_ = std::make_shared<TrayShellState>();
  std::shared_ptr<std::optional<subscription::SubscriptionSnapshot>> cachedSubscription_ =
      std::make_shared<std::optional<subscription::SubscriptionSnapshot>>();
  std::shared_ptr<WindowsShellTraySync> traySync_;
  std::shared_ptr<WindowsShellTransitionToasts> toasts_;
  QObject* router_ = nullptr;
  std::shared_ptr<void> exitListener_;
  std::shared_ptr<void> tunnelSubscription_;
  std::shared_ptr<void> updateSubscription_;
  std::shared_ptr<void> signInSubscription_;
  std::shared_ptr<void> presentationSubscription_;
  bool preventCloseEnabled_ = false;
  bool showRequested_ = false;
  int closeRequestCount_ = 0;
  std::int64_t showGeneration_ = 0;
  std::optional<TimerHandle> boundsProbeTimer_;
  SerialQueue windowOperationQueue_;
  bool hideInProgress_ = false;
  // Hides waiting on the operation queue, and the show generation when the
  // newest hide was asked for.
  int hidesQueued_ = 0;
  std::int64_t lastHideShowGeneration_ = 0;
  std::int64_t hideGeneration_ = 0;
  std::optional<TimerHandle> hideEnforcementTimer_;
  bool enforcementInFlight_ = false;
  bool boundsProbeInFlight_ = false;
  std::int64_t boundsProbeIndex_ = 0;
};

// The shell over the client's providers: the tunnel controller, the update
// requirement, the sign-in state, the settings and the platform's tray,
// toast, window and activation facilities.
std::shared_ptr<TrayDesktopShellIntegration> createWindowsShellIntegration(Ref ref);

// The process's end for a finished quit: the diagnostic log is flushed first.
extern const Provider<std::shared_ptr<platform::ProcessExit>> processExitProvider;

}  // namespace qm::client::shell
