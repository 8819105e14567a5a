/*
 * Runs the client's root object: it ties the provider container, router, theme and desktop window
 * together at start-up, then keeps session, subscription and tunnel runtime fresh. The constructor
 * works in a fixed order, reading the router before it adds a container listener that navigates.
 * Later work comes from those listeners, poll timers and the lifecycle observer, which start
 * detached coroutines. Nothing cancels these, so the member coroutines hold a weak pointer to the
 * shared `alive_` flag and test it before they use the object again. dispose() clears and replaces
 * that flag, then closes subscriptions and timers.
 */
#include "client/app/app/quellmark_app.hpp"

#include <QGuiApplication>
#include <QQmlContext>
#include <QQuickWindow>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_guards.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::app {

using session::SessionState;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const QString kHomePath = QStringLiteral("/home");
const QString kOnboardingPath = QStringLiteral("/onboarding");
const QString kAuthLoadingPath = QStringLiteral("/auth-loading");

// Always prints one decimal, so a whole number such as 960 becomes "960.0" in the start-up record.
QString decimalOneDigit(int value) {
  return QString::number(static_cast<double>(value), 'f', 1);
}

// Drops query and fragment, so "/auth-loading?x=1" still compares equal to "/auth-loading" in the
// route checks below.
QString pathOf(const AppRouter& router) {
  return QUrl(router.location()).path();
}

}  // namespace

// Without a window the callback is dropped, not called at once. The window is also the
// connection's context object, so the callback runs in the window's thread even if the frame was
// swapped on a render thread.
void afterFirstFrame(QQuickWindow* window, std::function<void()> callback) {
  if (!window) return;
  // The handle lives in a shared pointer because connect() returns it only after the lambda that
  // has to disconnect it was built.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window,
                                 [connection, callback = std::move(callback)] {
                                   // Disconnecting comes first, so the connection is already gone
                                   // if the callback throws or takes long.
                                   QObject::disconnect(*connection);
                                   callback();
                                 });
}

// The three intervals are 30, 15 and 5 minutes. startPoll() reads each one once, when its timer is
// set up, so a later change of the provider's value does not alter a running timer; zero or less
// leaves that poll off.
const Provider<milliseconds> clientUpdateForegroundPollIntervalProvider{
    "clientUpdateForegroundPollIntervalProvider",
    [](Ref) -> milliseconds { return seconds{1800}; }};
const Provider<milliseconds> subscriptionForegroundPollIntervalProvider{
    "subscriptionForegroundPollIntervalProvider", [](Ref) -> milliseconds { return seconds{900}; }};
const Provider<milliseconds> runtimeRefreshForegroundPollIntervalProvider{
    "runtimeRefreshForegroundPollIntervalProvider",
    [](Ref) -> milliseconds { return seconds{300}; }};

// Names one connection, so that a refresh can be tied to it. A selected protocol wins over the
// reported one, even if it is blank. Server "s1", no selection, protocol "p" and no start time
// give "s1|p|missing_connected_since"; with all three parts lacking there is no key at all.
std::optional<QString> connectedRuntimeRefreshKey(const tunnel::TunnelSnapshot& snapshot) {
  const QString serverId = snapshot.serverId().value_or(QString()).trimmed();
  const std::optional<QString>& selected = snapshot.selectedProtocol();
  const QString protocol =
      (selected ? *selected : snapshot.protocol().value_or(QString())).trimmed();
  const auto& since = snapshot.connectedSince();
  if (serverId.isEmpty() && protocol.isEmpty() && !since) return std::nullopt;
  const QString sinceText = since ? QString::number(since->time_since_epoch().count())
                                  : QStringLiteral("missing_connected_since");
  return serverId + QLatin1Char('|') + protocol + QLatin1Char('|') + sinceText;
}

// Only four words switch the shell off, after trimming and lower-casing: " TRUE " counts, while
// "0", an empty value or an unset variable leaves the shell on.
bool shouldDisableWindowsShell(const shell::EnvironmentReader& env) {
  const auto value = env(QStringLiteral("QUELLMARK_WINDOWS_DISABLE_SHELL"));
  if (!value) return false;
  const QString normalized = value->trimmed().toLower();
  return normalized == u"1" || normalized == u"true" || normalized == u"yes" || normalized == u"on";
}

// ---------------------------------------------------------------------------

QuellmarkApp::QuellmarkApp(ProviderContainer& container, QuellmarkAppPlatform platform,
                           QObject* parent)
    : QObject(parent),
      container_(&container),
      platform_(std::move(platform)),
      scheduler_(platform_.scheduler ? platform_.scheduler : &Scheduler::system()),
      alive_(std::make_shared<bool>(true)) {
  // The reader is called below without a null check, by the self-check selection, the start-up
  // records and the shell switch, so the default has to be in place before any of them.
  if (!platform_.environment) platform_.environment = shell::processEnvironment();

  // 1. A conflicting self-check selection stops the root before anything starts.
  shell::validateNativeReleaseSmokeSelection(platform_.environment);

  // build(): localization, theme and title.
  localizations_ =
      std::make_unique<l10n::LocalizationObject>(container.read(l10n::appLocaleProvider));
  // The object above was built with the current locale, so this listener only has to carry later
  // changes into it.
  localeSubscription_ = container.listen(
      l10n::appLocaleProvider,
      [this](const QString*, const QString& locale) { localizations_->setLocale(locale); });
  followSystemAppearance();

  // 2.
  if (platform_.lifecycle) {
    // The registration is kept as a member because dispose() ends the observation by resetting it;
    // the callback captures `this`.
    lifecycleRegistration_ = platform_.lifecycle->observe(
        [this](AppLifecycleState state) { didChangeAppLifecycleState(state); });
  }
  // 3-4.
  router_ = container.read(appRouterProvider);
  container.read(session::browserAuthBrokerProvider);
  // 5-6.
  recordStartup(QStringLiteral("init_state"));
  // The desktop shell start waits for the first frame. If the platform supplies no such hook, it
  // is not started here. The callback may come after dispose(), which is why it tests the weak
  // flag before touching the object.
  if (platform_.afterFirstFrame) {
    std::weak_ptr<bool> alive = alive_;
    platform_.afterFirstFrame([this, alive] {
      if (alive.expired()) return;
      recordStartup(QStringLiteral("shell_start_post_frame"));
      runDetached(initializeDesktopShell());
    });
  }
  // 7-11.
  startAppCoordinators();
  // The route listener uses `router_`, so the router has to be read before this call. The
  // coordinators come first, so the quick-connect coordinator has had its initAutoConsume() call
  // before the retry listener below can reach it.
  startSessionRouteSync();
  startQuickConnectRetry();
  startSessionProof();
  runDetached(refreshSubscriptionAfterStartupAuth());
  // 12.
  const auto runners = container.read(shell::releaseSelfCheckRunnersProvider);
  // At most one runner is started: the second is asked only when the first reports that it did not
  // start.
  if (!runners->startStableIfSelected()) runners->startAwgIfSelected();
  // 13.
  runDetached(resumePendingBrowserAuth());
}

QuellmarkApp::~QuellmarkApp() {
  // Disposing again is harmless after an explicit dispose(), since the flag already reads false.
  dispose();
}

void QuellmarkApp::dispose() {
  // The first call does the work. `alive_` stays non-null afterwards and points to false, so this
  // test and the ones in other methods can still dereference it.
  if (!*alive_) return;
  *alive_ = false;
  // Replacing the pointer drops this object's hold on the old flag, so weak pointers taken earlier
  // expire. That is what lets coroutines test expired() alone; with the flag merely set to false,
  // those tests would still pass.
  alive_ = std::make_shared<bool>(false);
  sessionRouteSubscription_.close();
  sessionProofSubscription_.close();
  quickConnectRetrySubscription_.close();
  connectedRuntimeRefreshSubscription_.close();
  autoConnectSubscription_.close();
  localeSubscription_.close();
  subscriptionPollTimer_.cancel();
  clientUpdatePollTimer_.cancel();
  runtimeRefreshPollTimer_.cancel();
  notificationOpenedSubscription_.cancel();
  lifecycleRegistration_.reset();
}

// Called at start-up and on each resume, so a system theme changed while the client was in the
// background is picked up on return. Without a brightness source the theme falls back to light.
void QuellmarkApp::followSystemAppearance() {
  const auto source = container_->read(platform::systemBrightnessSourceProvider);
  ui_kit::CalyraTheme& theme = ui_kit::CalyraTheme::instance();
  theme.refreshAccessibility();
  theme.setSystemBrightness(source && !source->appsUseLightTheme() ? ui_kit::Brightness::dark
                                                                   : ui_kit::Brightness::light);
}

QObject* QuellmarkApp::routerObject() const {
  return router_.get();
}

QString QuellmarkApp::title() const {
  // The localized messages hold no title of their own.
  return QStringLiteral("Quellmark");
}

QObject* QuellmarkApp::localizationsObject() const {
  return localizations_.get();
}

QObject* QuellmarkApp::messengerObject() const {
  return container_->read(platform::transientMessengerProvider).get();
}

// A context property does not take ownership, so this object and its localizations must outlive
// the QML context they are set on.
void QuellmarkApp::attachTo(QQmlContext& context) {
  context.setContextProperty(QLatin1String(l10n::kLocalizationContextProperty),
                             localizations_.get());
  context.setContextProperty(QLatin1String(kAppContextProperty), this);
}

// A print function given by the platform replaces the throttled debug output; the two are not both
// used.
void QuellmarkApp::printLine(const QString& line) const {
  if (platform_.print) {
    platform_.print(line);
  } else {
    debugPrintThrottled(line);
  }
}

// The task's end is not awaited and dispose() does not stop it. A task started here that uses this
// object after a wait has to test `alive_` first.
void QuellmarkApp::runDetached(QCoro::Task<void> task) {
  detach(std::move(task));
}

void QuellmarkApp::recordStartup(const QString& step, const std::optional<QString>& error,
                                 const std::optional<QString>& details) {
  shell::recordWindowsShellStartup(step, error, details, platform_.environment);
}

// A session that is still loading or has failed without a value counts as signed out, so callers
// skip their work instead of waiting for it.
bool QuellmarkApp::sessionAuthenticated() const {
  const auto session = container_->read(session::sessionControllerProvider);
  const SessionState* value = session.valueOrNull();
  return value && value->isAuthenticated();
}

// ---------------------------------------------------------------------------
// Coordinators and the foreground checks

void QuellmarkApp::startAppCoordinators() {
  // Each of the three starts has its own try block, so a failure in one is logged and the next
  // still runs. The log gets the error's type name, not its text.
  try {
    // The callback is empty because the changes do not matter here; it is the open subscription
    // that counts, and dispose() closes it.
    autoConnectSubscription_ =
        container_->listen(shell::autoConnectCoordinatorProvider,
                           [](const std::shared_ptr<shell::AutoConnectCoordinator>*,
                              const std::shared_ptr<shell::AutoConnectCoordinator>&) {});
  } catch (...) {
    printLine(QStringLiteral("[AUTO-CONNECT] startup failed: ") +
              errorTypeName(std::current_exception()));
  }
  try {
    container_->read(shell::quickConnectIntentCoordinatorProvider)->initAutoConsume();
  } catch (...) {
    printLine(QStringLiteral("[QUICK-CONNECT] init failed: ") +
              errorTypeName(std::current_exception()));
  }
  try {
    // The result is dropped: the controller is read here for the effect of reading it, and
    // syncNow() is called on it at a resume.
    container_->read(shell::pushNotificationSyncControllerProvider);
  } catch (...) {
    printLine(QStringLiteral("[PUSH] sync controller startup failed: ") +
              errorTypeName(std::current_exception()));
  }
  auto opened = container_->read(shell::pushNotificationOpenedProvider);
  std::weak_ptr<bool> alive = alive_;
  // An opened notification leads to the account page only if it is a subscription reminder and
  // someone is signed in; otherwise it changes no route.
  notificationOpenedSubscription_ = opened.listen([this, alive](const QVariantMap& data) {
    if (alive.expired() || !*alive.lock()) return;
    if (shell::isSubscriptionReminder(data) && sessionAuthenticated()) {
      router_->go(QStringLiteral("/account"));
    }
  });

  startPoll(clientUpdateForegroundPollIntervalProvider, clientUpdatePollTimer_,
            [this] { refreshUpdateRequirement(QStringLiteral("foreground_periodic")); });
  startPoll(subscriptionForegroundPollIntervalProvider, subscriptionPollTimer_,
            [this] { runDetached(refreshSubscription(QStringLiteral("foreground_periodic"))); });
  startPoll(runtimeRefreshForegroundPollIntervalProvider, runtimeRefreshPollTimer_, [this] {
    // Container and print function are passed as parameters because a coroutine copies those into
    // its own frame. Captures would stay in the lambda object, which is destroyed when this timer
    // callback returns, while the refresh may still be waiting.
    auto run = [](ProviderContainer* container,
                  std::function<void(const QString&)> print) -> QCoro::Task<void> {
      try {
        co_await container->read(shell::connectionCoordinatorProvider)
            ->refreshActiveRuntimeIfDue(QStringLiteral("foreground_periodic"));
      } catch (...) {
        print(QStringLiteral("[RUNTIME] Foreground refresh failed: ") +
              errorTypeName(std::current_exception()));
      }
    };
    runDetached(run(container_, [this](const QString& line) { printLine(line); }));
  });
  startConnectedRuntimeRefresh();
}

// Sets up one periodic check. An interval of zero or less returns before the cancel, so it leaves
// the timer as it was. With 300 s, `check` is considered every five minutes, and the timer goes on
// running while signed out.
void QuellmarkApp::startPoll(const Provider<milliseconds>& interval, TimerHandle& timer,
                             std::function<void()> check) {
  const milliseconds every = container_->read(interval);
  if (every <= milliseconds::zero()) return;
  timer.cancel();
  std::weak_ptr<bool> alive = alive_;
  timer = scheduler_->periodic(every, [this, alive, check = std::move(check)] {
    const auto live = alive.lock();
    // After dispose() the flag is either gone or, if another holder still keeps it, false; both
    // cases have to be tested.
    if (!live || !*live) return;
    // Signing in is tested on every tick rather than once, so checks begin and stop with the
    // session and need no restart of the timer.
    if (!sessionAuthenticated()) return;
    check();
  });
}

// The reason goes both to the controller and into the log line. The controller is handed over as a
// shared pointer, which keeps it alive while the check is awaited.
void QuellmarkApp::refreshUpdateRequirement(const QString& reason) {
  auto run = [](std::shared_ptr<settings::UpdateRequirementController> controller, QString why,
                std::function<void(const QString&)> print) -> QCoro::Task<void> {
    try {
      co_await controller->evaluateForeground(why);
    } catch (...) {
      print(QStringLiteral("[CLIENT-UPDATE] ") + why + QStringLiteral(" check failed: ") +
            errorTypeName(std::current_exception()));
    }
  };
  runDetached(run(container_->read(settings::updateRequirementControllerProvider), reason,
                  [this](const QString& line) { printLine(line); }));
}

// The reason is taken by value because the coroutine goes on after its caller has returned; a
// reference to the caller's string would dangle. A missing sign-in, access token or session id, or
// an id of blanks only, ends the call without a log line.
QCoro::Task<void> QuellmarkApp::refreshSubscription(QString reason) {
  std::weak_ptr<bool> alive = alive_;
  ProviderContainer* container = container_;
  const auto print = [this](const QString& line) { printLine(line); };
  try {
    // `session` points into `state`, so this copy has to stay in the coroutine's frame for as long
    // as the pointer is used.
    const auto state = container->read(session::sessionControllerProvider);
    const SessionState* session = state.valueOrNull();
    if (!session || !session->isAuthenticated() || !session->accessToken) co_return;
    const QString sessionId = session->sessionId.value_or(QString());
    if (sessionId.trimmed().isEmpty()) co_return;
    // This limit is separate from the poll interval, although both are 900 s. Changing the
    // interval provider alone leaves the limit as it is.
    const seconds refreshAfter(900);
    co_await container->read(subscription::subscriptionRefreshSchedulerProvider)
        ->refreshIfDue(*session->accessToken, sessionId, reason, false, refreshAfter);
    if (alive.expired()) co_return;
    // The shell's snapshot is refreshed only after the subscription call has succeeded. An error
    // in either step ends in the same handler and the same log text.
    co_await container->read(shell::windowsShellIntegrationProvider)->refreshSnapshot();
  } catch (...) {
    // `print` captures `this`, so the flag is tested before the log line is written.
    if (alive.expired()) co_return;
    print(QStringLiteral("[SUBSCRIPTION] Foreground refresh failed: ") +
          errorTypeName(std::current_exception()));
  }
}

void QuellmarkApp::startConnectedRuntimeRefresh() {
  // The tunnel state can change many times during one connection, so the refresh runs only when
  // the connection's key differs from the last one. The same server with a new start time has a
  // new key and is refreshed again.
  connectedRuntimeRefreshSubscription_ = container_->listen(
      vpn::tunnelControllerProvider,
      [this](const AsyncValue<tunnel::TunnelSnapshot>*,
             const AsyncValue<tunnel::TunnelSnapshot>& next) {
        const tunnel::TunnelSnapshot* snapshot = next.valueOrNull();
        if (!snapshot || snapshot->phase() != tunnel::TunnelPhase::connected) return;
        // Tested before the key is stored: a connection seen while signed out is not marked as
        // handled, and a later tunnel update after sign-in can still refresh it.
        if (!sessionAuthenticated()) return;
        const auto key = connectedRuntimeRefreshKey(*snapshot);
        if (!key || key == lastConnectedRuntimeRefreshKey_) return;
        // Stored before the refresh has ended, so further updates do not start it twice. A failed
        // refresh is not repeated for this key; the periodic poll is the next to try.
        lastConnectedRuntimeRefreshKey_ = key;
        auto run = [](std::shared_ptr<shell::ConnectionCoordinator> coordinator,
                      std::function<void(const QString&)> print) -> QCoro::Task<void> {
          try {
            co_await coordinator->refreshActiveRuntimeIfDue(QStringLiteral("connected_session"));
          } catch (...) {
            print(QStringLiteral("[RUNTIME] Connected-session refresh failed: ") +
                  errorTypeName(std::current_exception()));
          }
        };
        runDetached(run(container_->read(shell::connectionCoordinatorProvider),
                        [this](const QString& line) { printLine(line); }));
      },
      true);
}

// Works in strict order: wait for the session controller's first state, look for a stored session,
// refresh it, and only then refresh the subscription, so that call reads the session as the
// refresh left it.
QCoro::Task<void> QuellmarkApp::refreshSubscriptionAfterStartupAuth() {
  std::weak_ptr<bool> alive = alive_;
  ProviderContainer* container = container_;
  try {
    SessionState session = co_await container->future(session::sessionControllerProvider);
    if (alive.expired()) co_return;
    const auto stored = co_await container->read(session::sessionRepositoryProvider)->restore();
    if (alive.expired()) co_return;
    // The stored value itself is not used; it only decides whether a session refresh is tried.
    if (stored) {
      try {
        session = co_await container->read(session::sessionControllerNotifierProvider)
                      ->refreshIfNotRecentlyRefreshed();
      } catch (...) {
        // On a failed refresh `session` keeps the state read earlier. If that one was signed in,
        // the subscription refresh below still runs.
        if (alive.expired()) co_return;
        printLine(QStringLiteral("[SESSION] Startup refresh failed: ") +
                  errorTypeName(std::current_exception()));
      }
    }
    if (alive.expired()) co_return;
    if (*alive.lock() && session.isAuthenticated()) {
      co_await refreshSubscription(QStringLiteral("app_started"));
    }
  } catch (...) {
    if (alive.expired()) co_return;
    printLine(QStringLiteral("[SUBSCRIPTION] Startup refresh failed: ") +
              errorTypeName(std::current_exception()));
  }
  // Marks the end of the start-up network work in the diagnostic log, so a
  // run can tell a quiet client from one still waiting on the backend.
  if (!alive.expired()) bootstrap::diagLog(QStringLiteral("[SUBSCRIPTION] Startup refresh ended"));
}

// ---------------------------------------------------------------------------
// Lifecycle

void QuellmarkApp::didChangeAppLifecycleState(AppLifecycleState state) {
  // States other than resumed are ignored, and so is a resume reported after dispose().
  if (state != AppLifecycleState::resumed || !*alive_) return;
  followSystemAppearance();
  // Comes before the sign-in test because a pending browser sign-in has to be resumed while the
  // user is still signed out.
  runDetached(resumePendingBrowserAuth());
  if (!sessionAuthenticated()) return;
  // The tasks below are started side by side and none waits for another. Only the session and
  // runtime refresh share one coroutine, which keeps those two in order.
  runDetached(refreshSubscription(QStringLiteral("app_resumed")));
  refreshUpdateRequirement(QStringLiteral("app_resumed"));
  runDetached(refreshSessionAndRuntimeOnResume());
  runDetached(container_->read(shell::pushNotificationSyncControllerProvider)->syncNow());
}

QCoro::Task<void> QuellmarkApp::refreshSessionAndRuntimeOnResume() {
  std::weak_ptr<bool> alive = alive_;
  ProviderContainer* container = container_;
  try {
    // The session goes first, so the runtime step runs with a refreshed session where possible. A
    // standard exception here is logged and does not keep the runtime step from running.
    co_await container->read(session::sessionControllerNotifierProvider)
        ->refreshIfNotRecentlyRefreshed();
  } catch (const std::exception&) {
    if (alive.expired()) co_return;
    printLine(QStringLiteral("[SESSION] Resume refresh failed: ") +
              errorTypeName(std::current_exception()));
  }
  if (alive.expired()) co_return;
  try {
    co_await container->read(shell::connectionCoordinatorProvider)
        ->refreshActiveRuntimeIfDue(QStringLiteral("app_resumed"));
  } catch (...) {
    if (alive.expired()) co_return;
    printLine(QStringLiteral("[RUNTIME] Resume refresh failed: ") +
              errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> QuellmarkApp::resumePendingBrowserAuth() {
  std::weak_ptr<bool> alive = alive_;
  ProviderContainer* container = container_;
  try {
    // Waits until the session is known; deciding the route earlier would treat a session still
    // loading as signed out and send the user to onboarding.
    co_await container->future(session::sessionControllerProvider);
    if (alive.expired() || !*alive.lock()) co_return;
    // The hold route is resolved before the sign-in is resumed, so the user is not kept on it
    // during that wait, and again afterwards, because the resumed sign-in may have changed the
    // session.
    resolveStartupHoldRouteIfNeeded();
    co_await container->read(session::sessionControllerNotifierProvider)
        ->resumePendingBrowserSignIn();
    if (alive.expired() || !*alive.lock()) co_return;
    resolveStartupHoldRouteIfNeeded();
  } catch (...) {
    if (alive.expired() || !*alive.lock()) co_return;
    printLine(QStringLiteral("[SESSION] startup browser-auth resume failed: ") +
              errorTypeName(std::current_exception()));
    // A failure must not leave the user on the hold route either, so it is resolved from whatever
    // session state there is now.
    resolveStartupHoldRouteIfNeeded();
  }
}

// Moves on only from "/" or "/auth-loading"; a user already on another page is left there, which
// makes repeated calls harmless. Signed out leads to onboarding. Signed in, the gate decides:
// ready gives "/home", a required first run gives onboarding, and other states stay on the loading
// page.
void QuellmarkApp::resolveStartupHoldRouteIfNeeded() {
  if (!*alive_) return;
  const QString path = pathOf(*router_);
  if (path != u"/" && path != kAuthLoadingPath) return;
  if (!sessionAuthenticated()) {
    router_->go(kOnboardingPath);
    return;
  }
  switch (container_->read(clientRouteGateStatusProvider)) {
    case ClientRouteGateStatus::ready:
      router_->go(kHomePath);
      break;
    case ClientRouteGateStatus::firstRunRequired:
      router_->go(kOnboardingPath);
      break;
    default:
      router_->go(kAuthLoadingPath);
      break;
  }
}

void QuellmarkApp::startSessionRouteSync() {
  sessionRouteSubscription_ = container_->listen(
      clientRouteGateStatusProvider,
      [this](const ClientRouteGateStatus*, const ClientRouteGateStatus& status) {
        // The rule is asked with the bare path, but its answer is compared with the full location.
        // No destination means stay; a destination equal to the current location is skipped, so
        // the same page is not opened again.
        const auto destination = clientRouteGateDestination(pathOf(*router_), status);
        if (destination && *destination != router_->location()) router_->go(*destination);
      },
      true);
}

void QuellmarkApp::startQuickConnectRetry() {
  quickConnectRetrySubscription_ = container_->listen(
      session::sessionControllerProvider,
      [this](const AsyncValue<SessionState>* previous, const AsyncValue<SessionState>& next) {
        const SessionState* before = previous ? previous->valueOrNull() : nullptr;
        const SessionState* after = next.valueOrNull();
        const bool wasAuthenticated = before && before->isAuthenticated();
        // Only the step from signed out to signed in retries the pending intent; updates within a
        // signed-in session do not. A missing previous state, or one without a value, counts as
        // signed out.
        if (!wasAuthenticated && after && after->isAuthenticated()) {
          container_->read(shell::quickConnectIntentCoordinatorProvider)->retryPendingAfterSignIn();
        }
      });
}

void QuellmarkApp::startSessionProof() {
  // Without the request in the environment no listener is added, so ordinary runs write no proof
  // records.
  if (!shell::isWindowsShellProofRequested(platform_.environment)) return;
  sessionProofSubscription_ = container_->listen(
      session::sessionControllerProvider,
      [this](const AsyncValue<SessionState>* previous, const AsyncValue<SessionState>& next) {
        const SessionState* before = previous ? previous->valueOrNull() : nullptr;
        const SessionState* after = next.valueOrNull();
        QString status;
        // The error is tested before the value, so a state with an error is recorded as "error"
        // even if it also carries a session. The authenticated flag and the method still come from
        // that session.
        if (next.hasError()) {
          status = QStringLiteral("error");
        } else if (!after) {
          status = QStringLiteral("loading");
        } else {
          status = session::sessionStatusName(after->status);
        }
        const bool authenticated = after && after->isAuthenticated();
        const QString method =
            after ? session::authMethodName(after->authMethod) : QStringLiteral("unknown");
        const shell::ShellProofFields fields{
            {QStringLiteral("previous_status"),
             before ? session::sessionStatusName(before->status) : QStringLiteral("unknown")},
            {QStringLiteral("status"), status},
            {QStringLiteral("authenticated"), authenticated},
            {QStringLiteral("auth_method"), method}};
        shell::recordWindowsShellProof(QStringLiteral("auth_state_changed"), fields,
                                       platform_.environment);
        // Recorded only on entering the signed-in state. Going from loading to signed in writes
        // both records; a later update of the same session writes just "auth_state_changed".
        if (authenticated && !(before && before->isAuthenticated())) {
          shell::recordWindowsShellProof(QStringLiteral("auth_home_ready"),
                                         {{QStringLiteral("auth_method"), method}},
                                         platform_.environment);
        }
      },
      true);
}

// ---------------------------------------------------------------------------
// The desktop shell

QCoro::Task<void> QuellmarkApp::initializeDesktopShell() {
  std::weak_ptr<bool> alive = alive_;
  // The switch skips both the window contract and the shell integration, and the record keeps the
  // raw value that caused it.
  if (shouldDisableWindowsShell(platform_.environment)) {
    recordStartup(QStringLiteral("desktop_shell_disabled"), std::nullopt,
                  QStringLiteral("reason=QUELLMARK_WINDOWS_DISABLE_SHELL value=") +
                      platform_.environment(QStringLiteral("QUELLMARK_WINDOWS_DISABLE_SHELL"))
                          .value_or(QString()));
    co_return;
  }
  try {
    co_await shell::applyDesktopShellWindowContract(platform_.window.data());
    if (alive.expired()) co_return;
    recordStartup(QStringLiteral("desktop_window_contract_applied"), std::nullopt,
                  QStringLiteral("default=") + decimalOneDigit(shell::kDesktopDefaultWidth) +
                      QLatin1Char('x') + decimalOneDigit(shell::kDesktopDefaultHeight) +
                      QStringLiteral(" min=") + decimalOneDigit(shell::kDesktopMinimumWidth) +
                      QLatin1Char('x') + decimalOneDigit(shell::kDesktopMinimumHeight));
  } catch (...) {
    if (alive.expired()) co_return;
    // The start-up record gets the error's full text, the printed line only its type. The failure
    // does not end the method: the shell integration is still started below.
    recordStartup(QStringLiteral("desktop_window_contract_failed"),
                  errorText(std::current_exception()));
    printLine(QStringLiteral("[DESKTOP-SHELL] window contract failed: ") +
              errorTypeName(std::current_exception()));
  }
  if (alive.expired()) co_return;
  co_await startWindowsShellIntegration();
}

// Writes a start-up record before and after the steps, so the last one shows how far the start
// got. "shell_integration_type" without "shell_start_done" or "shell_start_failed" means start()
// had not finished, or the app was disposed meanwhile.
QCoro::Task<void> QuellmarkApp::startWindowsShellIntegration() {
  std::weak_ptr<bool> alive = alive_;
  try {
    recordStartup(QStringLiteral("shell_start_begin"));
    auto integration = container_->read(shell::windowsShellIntegrationProvider);
    recordStartup(QStringLiteral("shell_integration_type"), std::nullopt, integration->typeName());
    co_await integration->start(*router_);
    if (alive.expired()) co_return;
    recordStartup(QStringLiteral("shell_start_done"));
  } catch (...) {
    if (alive.expired()) co_return;
    recordStartup(QStringLiteral("shell_start_failed"), errorText(std::current_exception()));
    printLine(QStringLiteral("[WINDOWS-SHELL] startup failed: ") +
              errorTypeName(std::current_exception()));
  }
}

}  // namespace qm::client::app
