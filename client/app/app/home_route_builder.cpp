// The "/home" page: the connection through the shell's coordinator, the
// tunnel controller's pause and host refresh, and the recovery operations
// that leave the page (support, status, plans, devices, repair).
#include <QPointer>
#include <QQuickItem>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/onboarding/data/client_onboarding_state.hpp"
#include "client/app/features/plans/presentation/plan_checkout_screen.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/app/features/vpn/presentation/pause_sheet.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::app {

namespace {

// The home route's operations that await. Each is a coroutine over what it
// needs as parameters, which live for its whole run: a lambda coroutine's
// captures die with its closure.
QCoro::Task<void> refreshHostSnapshotOf(std::shared_ptr<vpn::TunnelController> tunnel,
                                        QString reason) {
  co_await tunnel->refreshHostSnapshot(std::move(reason));
}

QCoro::Task<session::ClientVpnPermissionStatus> tunnelPermissionStatus(ProviderContainer& c) {
  const auto value = c.read(vpn::tunnelControllerProvider);
  const auto* snapshot = value.valueOrNull();
  co_return snapshot ? session::permissionStatusFromTunnelSnapshot(*snapshot)
                     : session::ClientVpnPermissionStatus::notDetermined;
}

// The tunnel's state after the host refresh says what became of the VPN
// permission; the onboarding preflight stores it.
QCoro::Task<void> refreshPermissionPreflight(ProviderContainer& c) {
  auto preflight = c.read(session::clientOnboardingPreflightControllerProvider);
  auto currentStatus = [&c] { return tunnelPermissionStatus(c); };
  co_await preflight->refreshAfterAppActive(std::move(currentStatus));
}

QCoro::Task<void> retryConnectionOn(QPointer<vpn::HomeRoutePageObject> home) {
  if (home) co_await home->controller().viewModel().retryConnection();
}

QCoro::Task<void> nothingOnHome() {
  co_return;
}

QCoro::Task<bool> noTrialOnHome() {
  co_return false;
}

QCoro::Task<void> disconnectAtUiBoundary(std::shared_ptr<shell::ConnectionCoordinator> c) {
  try {
    co_await c->disconnect();
  } catch (...) {
    debugPrintThrottled(QStringLiteral("[HOME] Disconnect failed at UI boundary: ") +
                        errorTypeName(std::current_exception()));
  }
}

// Plans and renewal from the home page: the view model's view of the
// person, the page's subscription reload, and the checkout and trial on a
// screen over the page's item.
void addHomePlansInputs(vpn::HomeRecoveryRunnerInputs& in, ProviderContainer& container,
                        QPointer<vpn::HomeRoutePageObject> home, QPointer<AppRouter> r,
                        QString locale) {
  auto model = [home]() -> vpn::HomeViewModel* {
    return home ? &home->controller().viewModel() : nullptr;
  };
  in.isNeverSubscribed = [model] { return model() && model()->isNeverSubscribed(); };
  in.freeTrialDays = [model] { return model() ? model()->freeTrialDays() : 0; };
  in.canConnect = [model] { return model() && model()->canConnect(); };
  in.connect = [model] { return model() ? model()->connect() : nothingOnHome(); };
  in.reloadSubscription = [home] {
    return home ? home->controller().loadSubscriptionState() : nothingOnHome();
  };
  auto screen = [&container, home, locale]() -> std::shared_ptr<plans::PlanCheckoutScreen> {
    return std::make_shared<plans::QuickPlanCheckoutScreen>(
        home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr, container,
        l10n::lookupAppLocalizations(locale), QLocale(locale));
  };
  in.startFreeTrial = [&container, home, screen] {
    return home ? plans::startFreeTrial(screen(), container) : noTrialOnHome();
  };
  in.openPlanCheckout = [&container, screen](
                            product_truth::ResolvedClientCommerceAuthority authority,
                            std::optional<QString> currency, std::optional<QString> plan) {
    return plans::openPlanCheckout(std::move(currency), authority, screen(), container,
                                   std::move(plan));
  };
  in.openAccount = routerGo(r, QStringLiteral("/account"));
}

// The devices sheet over the home page; no page item yet: nothing shown.
QCoro::Task<void> showDevicesSheetOn(ProviderContainer& c, QPointer<vpn::HomeRoutePageObject> home,
                                     std::function<QCoro::Task<void>()> openPlans) {
  auto* item = home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr;
  if (!item) co_return;
  const auto state = c.read(product_truth::canonicalCustomerStateProvider);
  std::function<void()> changePlan = [openPlans] {
    if (openPlans) detach(openPlans());
  };
  co_await account::showDevicesSheet(item, c, vpn::devicesSheetDeviceLimitMode(&state),
                                     std::move(changePlan));
}

// The pause sheet over the page's window; no page item yet: no choice.
QCoro::Task<std::optional<int>> showPauseSheetOn(ProviderContainer& c,
                                                 QPointer<vpn::HomeRoutePageObject> home) {
  auto presenter = c.read(platform::modalPresenterProvider);
  auto* item = home ? qobject_cast<QQuickItem*>(home->hostItem()) : nullptr;
  if (!presenter || !item) co_return std::nullopt;
  QObject* pageModel = home->homeObject();
  co_return co_await vpn::showPauseSheet(*presenter, item, pageModel);
}

// The page's own actions: connect, disconnect and reconnect through the
// shell's coordinator, and the browser sign-in, whose callback it yields.
session::BrowserSignInAction addHomePageActions(RoutePage* page, ProviderContainer& container) {
  auto coordinator = [&container] { return container.read(shell::connectionCoordinatorProvider); };
  page->addAction(QStringLiteral("connect"),
                  [coordinator] { detach(coordinator()->connect(std::nullopt)); });
  page->addAction(QStringLiteral("disconnect"),
                  [coordinator] { detach(disconnectAtUiBoundary(coordinator())); });
  page->addAction(QStringLiteral("reconnect"),
                  [coordinator] { detach(coordinator()->reconnect(std::nullopt)); });
  auto browser = container.read(session::browserSignInCallbackProvider);
  page->addAction(QStringLiteral("browserSignIn"), [browser] { detach(browser()); });
  return browser;
}

// The page's logic: the coordinator's operations, the tunnel controller's
// pause and host refresh, and the shell's proof of a shown home page.
vpn::HomeRouteInputs homeRouteInputs(ProviderContainer& container,
                                     const session::BrowserSignInAction& browser) {
  vpn::HomeRouteInputs inputs;
  auto coordinator = [&container] { return container.read(shell::connectionCoordinatorProvider); };
  auto modeName = [](std::optional<vpn::VpnTransportMode> mode) -> std::optional<QString> {
    if (!mode) return std::nullopt;
    return vpn::wireName(*mode);
  };
  inputs.onConnect = [coordinator, modeName](std::optional<vpn::VpnTransportMode> mode) {
    return coordinator()->connect(modeName(mode));
  };
  inputs.onDisconnect = [coordinator] { return coordinator()->disconnect(); };
  inputs.onReconnect = [coordinator, modeName](std::optional<vpn::VpnTransportMode> mode) {
    return coordinator()->reconnect(modeName(mode));
  };
  inputs.onSignIn = [browser] { return browser(); };
  auto tunnel = [&container] { return container.read(vpn::tunnelControllerNotifierProvider); };
  inputs.pause = [tunnel](int minutes) { return tunnel()->pause(minutes); };
  inputs.resumePause = [tunnel] { return tunnel()->resumePause(); };
  inputs.refreshHostSnapshot = [tunnel](QString reason) {
    return refreshHostSnapshotOf(tunnel(), std::move(reason));
  };
  inputs.recordShellProof = [](const QString& event) { shell::recordWindowsShellProof(event, {}); };
  inputs.refreshPermissionPreflight = [&container] {
    return refreshPermissionPreflight(container);
  };
  inputs.showTransientMessage = [&container](const QString& text,
                                             std::chrono::milliseconds duration) {
    container.read(platform::transientMessengerProvider)->show(text, duration);
  };
  inputs.lifecycle = container.read(settings::appLifecycleProvider);
  // The page's notes go to the client's log, not only to the console.
  inputs.log = container.read(routerDiagLogProvider);
  return inputs;
}

// The page's logic in the app's language, stopped once the router leaves
// the page: a page the router has left is only deleted later, and must not
// react to the life cycle or its timers meanwhile.
vpn::HomeRoutePageObject* makeHomeLogic(ProviderContainer& container, AppRouter* router,
                                        RoutePage* page, vpn::HomeRouteInputs inputs,
                                        const QString& locale) {
  auto* home = new vpn::HomeRoutePageObject(container, std::move(inputs));
  home->controller().dependenciesChanged(l10n::lookupAppLocalizations(locale));
  if (router) {
    QPointer<AppRouter> r = router;
    QPointer<RoutePage> shown = page;
    QObject::connect(router, &AppRouter::locationChanged, home, [r, shown, home] {
      if (!r || r->page() != shown.data()) home->controller().dispose();
    });
  }
  return home;
}

// The recovery operations that leave the page: the support and status
// pages, the captive-portal probe and the service repair, with the plans
// road of renewal.
vpn::HomeRecoveryRunnerHandlers homeRecoveryHandlers(ProviderContainer& container,
                                                     QPointer<AppRouter> r,
                                                     QPointer<vpn::HomeRoutePageObject> home,
                                                     const QString& locale) {
  auto recoveryInputs = vpn::homeRecoveryRunnerInputsFrom(container);
  recoveryInputs.languageCode = [locale] { return locale; };
  recoveryInputs.russian = [locale] { return locale == u"ru"; };
  recoveryInputs.attached = [home] { return home && home->controller().attached(); };
  recoveryInputs.openDiagnostics = routerGo(r, QStringLiteral("/settings/diagnostics"));
  recoveryInputs.retryConnection = [home] { return retryConnectionOn(home); };
  addHomePlansInputs(recoveryInputs, container, home, r, locale);
  return std::make_shared<vpn::HomeRecoveryRunner>(std::move(recoveryInputs))->handlers();
}

// The page's recovery buttons over the runner's handlers.
vpn::HomeRecoveryOperations homeRecoveryOperations(ProviderContainer& container,
                                                   QPointer<vpn::HomeRoutePageObject> home,
                                                   const vpn::HomeRecoveryRunnerHandlers& runner) {
  vpn::HomeRecoveryOperations recovery;
  recovery.contactSupport = runner.openSupport;
  recovery.openStatus = runner.openServiceStatus;
  recovery.openCaptivePortal = runner.openCaptivePortal;
  recovery.openSystemSettings = runner.openSystemVpnSettings;
  recovery.renewAccess = runner.openPlans;
  // The devices sheet over this page, in device-limit mode when access
  // stops there; its plan change runs the same plans road as renewal.
  recovery.manageDevices = [&container, home, openPlans = runner.openPlans] {
    return showDevicesSheetOn(container, home, openPlans);
  };
  recovery.repairProfile = runner.repairManagedProfile;
  return recovery;
}

}  // namespace

RoutePage* buildHomePage(const RouteBuild& build) {
  ProviderContainer& container = build.container;
  QPointer<AppRouter> r = build.router;
  auto* page = build.newPage(QStringLiteral("HomeRoutePage"));
  const auto browser = addHomePageActions(page, container);
  auto* home = makeHomeLogic(container, build.router, page, homeRouteInputs(container, browser),
                             build.locale);
  QPointer<vpn::HomeRoutePageObject> homeObject = home;
  const auto runner = homeRecoveryHandlers(container, r, homeObject, build.locale);
  home->setNavigator([r](const QString& location) {
    if (r) r->go(location);
  });
  home->setRecoveryOperations(homeRecoveryOperations(container, homeObject, runner));
  home->setShowPauseSheet(
      [&container, homeObject] { return showPauseSheetOn(container, homeObject); });
  home->setOpenPrivateServers(routerPush(r, QStringLiteral("/private-servers")));
  page->setModel(home);
  page->setScaffold(scaffoldFor(build.router, titleOf(build.locale, "Home", "Главная"), 0, false));
  return page;
}

}  // namespace qm::client::app
