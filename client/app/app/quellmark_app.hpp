#pragma once
// The root of the client's interface and its state for the life of the
// process: it configures the application (router, localization, theme,
// title), keeps the long-lived coordinators running with the periodic
// foreground checks (client update, subscription, active runtime), reacts to
// the application's return to the foreground, keeps the route in step with
// the session, and after the first frame starts the desktop shell (window
// contract and tray) unless the environment switches it off.
//
// QML reaches it as the context property "quellmarkApp".

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/core/provider.hpp"

class QQmlContext;
class QQuickWindow;
class QWindow;

namespace qm::client {
class Scheduler;
}
namespace qm::client::l10n {
class LocalizationObject;
}
namespace qm::client::tunnel {
class TunnelSnapshot;
}

namespace qm::client::app {

class AppRouter;

inline constexpr char kAppContextProperty[] = "quellmarkApp";

using platform::AppLifecycle;
using platform::AppLifecycleState;

// Runs `callback` once after `window`'s first rendered frame (its first frameSwapped).
void afterFirstFrame(QQuickWindow* window, std::function<void()> callback);

// The foreground checks' intervals; zero or less switches that check off.
extern const Provider<std::chrono::milliseconds> clientUpdateForegroundPollIntervalProvider;
extern const Provider<std::chrono::milliseconds> subscriptionForegroundPollIntervalProvider;
extern const Provider<std::chrono::milliseconds> runtimeRefreshForegroundPollIntervalProvider;

// The key of one connection for the connected-session refresh: server id,
// protocol and connected-since microseconds (or "missing_connected_since")
// joined by "|"; none without a server, a protocol and a start time.
std::optional<QString> connectedRuntimeRefreshKey(const tunnel::TunnelSnapshot& snapshot);

// Whether QUELLMARK_WINDOWS_DISABLE_SHELL switches the desktop shell off
// ("1", "true", "yes" or "on", trimmed and in any case).
bool shouldDisableWindowsShell(const shell::EnvironmentReader& env);

// What the root state gets from the platform; tests give fakes.
struct QuellmarkAppPlatform {
  Scheduler* scheduler = nullptr;  // null: the system scheduler
  std::shared_ptr<AppLifecycle> lifecycle;
  // Runs a callback once after the first frame; empty: never.
  std::function<void(std::function<void()>)> afterFirstFrame;
  // The main window the shell's contract applies to.
  QPointer<QWindow> window;
  shell::EnvironmentReader environment;  // empty: the process environment
  // Console lines ("[AREA] ..."); empty: the throttled console print.
  std::function<void(const QString&)> print;
};

class QuellmarkApp final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* router READ routerObject CONSTANT)
  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(QObject* localizations READ localizationsObject CONSTANT)
  // The brief message the root view shows at the window's foot.
  Q_PROPERTY(QObject* messenger READ messengerObject CONSTANT)

 public:
  // Runs the state's start (initState). Throws StateError
  // "conflicting_native_release_smoke_modes" when both release self-checks
  // are selected; nothing is started then.
  QuellmarkApp(ProviderContainer& container, QuellmarkAppPlatform platform,
               QObject* parent = nullptr);
  ~QuellmarkApp() override;

  AppRouter& router() const { return *router_; }
  QObject* routerObject() const;
  QString title() const;
  QObject* localizationsObject() const;
  QObject* messengerObject() const;
  l10n::LocalizationObject& localizations() const { return *localizations_; }

  // Installs the context properties "quellmarkApp" and "appLocalizations".
  void attachTo(QQmlContext& context);

  const std::optional<QString>& lastConnectedRuntimeRefreshKey() const {
    return lastConnectedRuntimeRefreshKey_;
  }

  // Tears the state down (the process normally never does).
  void dispose();

 private:
  // Hands the system's brightness and accessibility settings to the
  // design system's theme (at start and on every return to the foreground).
  void followSystemAppearance();
  void startAppCoordinators();
  void startPoll(const Provider<std::chrono::milliseconds>& interval, TimerHandle& timer,
                 std::function<void()> check);
  void refreshUpdateRequirement(const QString& reason);
  QCoro::Task<void> refreshSubscription(QString reason);
  void startConnectedRuntimeRefresh();
  QCoro::Task<void> refreshSubscriptionAfterStartupAuth();
  void didChangeAppLifecycleState(AppLifecycleState state);
  QCoro::Task<void> refreshSessionAndRuntimeOnResume();
  QCoro::Task<void> resumePendingBrowserAuth();
  void resolveStartupHoldRouteIfNeeded();
  void startSessionRouteSync();
  void startQuickConnectRetry();
  void startSessionProof();
  QCoro::Task<void> initializeDesktopShell();
  QCoro::Task<void> startWindowsShellIntegration();
  void recordStartup(const QString& step, const std::optional<QString>& error = {},
                     const std::optional<QString>& details = {});
  bool sessionAuthenticated() const;
  void printLine(const QString& line) const;
  void runDetached(QCoro::Task<void> task);

  ProviderContainer* container_;
  QuellmarkAppPlatform platform_;
  Scheduler* scheduler_;
  std::shared_ptr<bool> alive_;
  std::shared_ptr<AppRouter> router_;
  std::unique_ptr<l10n::LocalizationObject> localizations_;
  std::shared_ptr<void> lifecycleRegistration_;
  ProviderSubscription sessionRouteSubscription_;
  ProviderSubscription sessionProofSubscription_;
  ProviderSubscription quickConnectRetrySubscription_;
  ProviderSubscription connectedRuntimeRefreshSubscription_;
  ProviderSubscription autoConnectSubscription_;
  ProviderSubscription localeSubscription_;
  TimerHandle subscriptionPollTimer_;
  TimerHandle clientUpdatePollTimer_;
  TimerHandle runtimeRefreshPollTimer_;
  BroadcastStream<QVariantMap>::Subscription notificationOpenedSubscription_;
  std::optional<QString> lastConnectedRuntimeRefreshKey_;
};

}  // namespace qm::client::app
