/*
 * Builds the settings page out of three parts: an actions object that works through a set of
 * ports, a screen model that shows input sets, and a watcher that makes a new set when a watched
 * provider changes. Many callbacks read the container when they are called, while values such as
 * the language and the contract are read once at build. The container is captured by reference, so
 * it must outlive these callbacks; the router, page and screen are held through QPointer instead.
 * The actions are made before the screen, so the ports for sheets reach it through a shared holder
 * that is filled in afterwards.
 */
#include "client/app/app/settings_route.hpp"

#include <QPointer>
#include <QQuickItem>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_builders.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/service_repair.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/settings/application/ad_blocking_notifier.hpp"
#include "client/app/features/settings/application/settings_change_road.hpp"
#include "client/app/features/settings/presentation/about_sheet.hpp"
#include "client/app/features/settings/presentation/choice_sheets.hpp"
#include "client/app/features/settings/presentation/settings_route_actions.hpp"
#include "client/app/features/settings/presentation/settings_screen_model.hpp"
#include "client/app/features/settings/presentation/trusted_networks_sheet.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/logging.hpp"
#include "client/core/uncaught.hpp"
#include "qm/build_settings.hpp"

namespace qm::client::app {

namespace {

using settings::SettingsRouteActions;
using settings::SettingsScreenInputs;
using settings::SettingsScreenModel;

// The length is passed along because a string_view need not end in a null byte.
QString fromBuild(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Returns a copy, since the pointer refers into `value`, which is often a temporary straight from
// container.read. An AsyncValue that holds no value gives nullopt.
template <typename T>
std::optional<T> currentValue(const AsyncValue<T>& value) {
  if (const T* v = value.valueOrNull()) return *v;
  return std::nullopt;
}

// Keeps the page's subscriptions for as long as the screen model lives, and
// hands the screen a new input set on every change.
class SettingsRouteWatcher final : public QObject {
 public:
  // The screen is the QObject parent, so Qt deletes the watcher with it. That is why a plain
  // screen pointer is enough and why the caller need not keep the new object.
  SettingsRouteWatcher(ProviderContainer& container, SettingsScreenModel* screen,
                       std::function<SettingsScreenInputs()> inputs)
      : QObject(screen), screen_(screen), inputs_(std::move(inputs)) {
    // Generic parameters let one lambda serve providers of different value types. What they carry
    // is ignored, because inputs_ reads the whole state again. A provider newly read in
    // settingsScreenState needs its own listen here if its changes are to reach the screen at
    // once.
    auto rebuild = [this](const auto*, const auto&) { screen_->setInputs(inputs_()); };
    subscriptions_.push_back(container.listen(vpn::tunnelControllerProvider, rebuild));
    subscriptions_.push_back(
        container.listen(product_truth::canonicalCustomerPresentationProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::protocolPreferenceProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::fastProtocolAvailableProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::adBlockingProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::settingsViewModelProvider, rebuild));
  }
  // The callbacks capture `this`, so they have to be closed before the members they use are gone.
  ~SettingsRouteWatcher() override {
    for (auto& subscription : subscriptions_) subscription.close();
  }

 private:
  SettingsScreenModel* screen_;
  std::function<SettingsScreenInputs()> inputs_;
  std::vector<ProviderSubscription> subscriptions_;
};

// Asks the catalogue afresh (no cached copy), lets the customer state see
// it, and answers whether it offers Fast here. Its parameters, not a
// closure's captures, hold what it needs while it waits.
QCoro::Task<bool> refreshFastProtocol(ProviderContainer* container,
                                      std::function<bool()> attached) {
  const auto repository = container->read(catalog::vpnCatalogRepositoryProvider);
  const auto fetched = co_await repository->fetchForCurrentSession(std::chrono::seconds{0});
  // The page may have been left while the fetch ran. The answer is then false even if the fetched
  // catalogue offers Fast, and the customer state's catalogue is not invalidated.
  if (!attached()) co_return false;
  // Comes after the fetch, so the provider is not recomputed before the new catalogue has arrived.
  container->invalidate(product_truth::customerServiceCatalogProvider);
  // Judges the catalogue just fetched rather than reading it back through the provider; the
  // platform takes part in the decision.
  co_return settings::catalogOffersFastProtocol(fetched,
                                                container->read(platform::clientPlatformProvider));
}

// The session now, else the session controller's first value.
QCoro::Task<std::optional<session::SessionState>> currentOrPendingSession(
    ProviderContainer* container) {
  {
    // The enclosing block ends `value` before the wait below, so the suspended coroutine does not
    // hold on to it. The state is copied out because the pointer refers into `value`.
    const auto value = container->read(session::sessionControllerProvider);
    if (const auto* state = value.valueOrNull()) {
      co_return std::optional<session::SessionState>(*state);
    }
  }
  // Having no session value yet means waiting here, not returning nullopt: both ways out hand back
  // a filled optional.
  auto pending = container->future(session::sessionControllerProvider);
  co_return std::optional<session::SessionState>(co_await std::move(pending));
}

// A coroutine of its own, so that the bridge lives in its frame until openServices has finished.
// The runner is taken by value for the same reason.
QCoro::Task<void> openServicesConsole(std::shared_ptr<vpn::ProcessRunner> runner) {
  const vpn::WindowsServiceSettingsBridge bridge(std::move(runner));
  co_await bridge.openServices();
}

// The screen's item, where its sheets find their place; none before the
// screen is shown.
QQuickItem* settingsHostItem(const QPointer<SettingsScreenModel>& screen) {
  // Also null when the screen model is already deleted, since QPointer clears itself, or when its
  // host is not a QQuickItem.
  return screen ? qobject_cast<QQuickItem*>(screen->hostItem()) : nullptr;
}

// The ports of the page's moves: the web pages in the app's language, the
// clipboard, the notices while the page is shown, and the router's moves.
void addSettingsNavigationPorts(settings::SettingsRoutePorts& ports, ProviderContainer& container,
                                QPointer<AppRouter> r, std::function<bool()> attached,
                                const QString& locale) {
  // Read at the time of the call, whereas the language, launcher and clipboard below are fixed
  // when the page is built.
  ports.webBase = [&container] {
    return container.read(bootstrap::appEnvironmentProvider).effectiveWebBaseUrl();
  };
  ports.languageCode = locale;
  ports.russian = locale == u"ru";
  ports.launcher = container.read(platform::urlLauncherProvider);
  ports.clipboard = container.read(platform::clipboardProvider);
  ports.attached = std::move(attached);
  ports.showMessage = [&container](const QString& text, std::chrono::milliseconds duration) {
    container.read(platform::transientMessengerProvider)->show(text, duration);
  };
  // The weak pointer turns a move asked for after the router's end into a no-op; the same holds
  // for push.
  ports.go = [r](const QString& to) {
    if (r) r->go(to);
  };
  ports.push = [r](const QString& to) {
    if (r) r->push(to);
  };
}

// The ports over the session: its tokens, the account cache and refresh,
// the build's contract, the settings view model and the update checks.
void addSettingsSessionPorts(settings::SettingsRoutePorts& ports, ProviderContainer& container) {
  // No session value gives nullopt, but a session that lacks its token or id gives an empty string
  // in that place. A caller therefore has to check the strings as well as the optional.
  ports.session = [&container]() -> std::optional<std::pair<QString, QString>> {
    // Kept in a local because `state` points into it.
    const auto value = container.read(session::sessionControllerProvider);
    const auto* state = value.valueOrNull();
    if (!state) return std::nullopt;
    return std::make_pair(state->accessToken.value_or(QString()),
                          state->sessionId.value_or(QString()));
  };
  // Read once and captured by both lambdas, so the cache read and the refresh go to the same
  // repository.
  const auto accounts = container.read(account::accountRepositoryProvider);
  ports.readAccountCache = [accounts](QString sessionId) {
    return accounts->readCache(std::move(sessionId));
  };
  ports.refreshAccount = [accounts](QString token, QString sessionId) {
    return accounts->refresh(std::move(token), std::move(sessionId));
  };
  // These three are taken at build time and not read again. The view model the screen shows is a
  // separate read, repeated for each input set in settingsScreenState.
  ports.productContract = container.read(product_truth::compiledClientProductContractProvider);
  ports.viewModel = container.read(settings::settingsViewModelProvider);
  ports.updates = container.read(settings::updateRequirementControllerProvider);
}

// The ports over the connection: the tunnel's snapshot, the coordinator's
// moves, the protocol and ad blocking changes, and the service console.
void addSettingsConnectionPorts(settings::SettingsRoutePorts& ports, ProviderContainer& container) {
  // Gives nullopt as long as the tunnel controller has no value.
  ports.tunnelSnapshot = [&container] {
    return currentValue(container.read(vpn::tunnelControllerProvider));
  };
  // A lookup rather than a stored coordinator: connect, reconnect and disconnect each read the
  // provider at the moment they are called.
  auto coordinator = [&container] { return container.read(vpn::vpnConnectionCoordinatorProvider); };
  ports.connect = [coordinator] { return coordinator()->connect(); };
  ports.reconnect = [coordinator] { return coordinator()->reconnect(); };
  ports.disconnect = [coordinator] { return coordinator()->disconnect(); };
  ports.setProtocolPreference = [&container](vpn::VpnProtocolPreference preference, bool confirm) {
    return container.read(settings::protocolPreferenceNotifierProvider)
        ->setPreference(preference, confirm);
  };
  ports.setAdBlocking = [&container](bool enabled) {
    return container.read(settings::adBlockingNotifierProvider)->setEnabled(enabled);
  };
  // The provider's value is itself a callable; the second pair of parentheses runs it.
  ports.settingsReconnect = [&container] {
    return container.read(settings::settingsReconnectProvider)();
  };
  ports.platform = container.read(platform::clientPlatformProvider);
  // The runner is read on the call and handed over by value, so the task does not depend on this
  // lambda while it runs.
  ports.openServicesConsole = [&container] {
    return openServicesConsole(container.read(vpn::processRunnerProvider));
  };
}

// The ports of the sheets over the screen, which exists only later: they
// find their place through `screenHolder`.
void addSettingsSheetPorts(settings::SettingsRoutePorts& ports, ProviderContainer& container,
                           std::shared_ptr<QPointer<SettingsScreenModel>> screenHolder) {
  // The devices sheet over this page, in device-limit mode exactly when the
  // customer's access is held by the device limit; no plan change from here.
  ports.manageDevices = [&container, screenHolder]() {
    // The holder is dereferenced on the call, not on capture. It is still empty while the ports
    // are being filled and gets its screen later in buildSettingsRoutePage.
    QQuickItem* context = settingsHostItem(*screenHolder);
    // Worked out as the sheet opens, so it reflects the customer's access at that moment and not
    // at page build.
    const bool deviceLimitMode =
        container.read(product_truth::canonicalCustomerStateProvider).access ==
        product_truth::CustomerAccessState::deviceLimit;
    return account::showDevicesSheet(context, container, deviceLimitMode);
  };
  // The managed location picker over this page, on the catalogue
  // repository's stores as they are when it opens.
  ports.locationSession = [&container] { return currentOrPendingSession(&container); };
  ports.locationStores = [&container] { return container.read(vpn::homeRouteStoresProvider); };
  ports.invalidateServiceCatalog = [&container] {
    container.invalidate(product_truth::customerServiceCatalogProvider);
  };
  ports.showLocationPicker = [screenHolder](catalog::ManagedLocationPickerInputs in) {
    return catalog::showManagedLocationPicker(settingsHostItem(*screenHolder), std::move(in));
  };
  ports.tunnelBridge = container.read(tunnel::tunnelHostBridgeProvider);
}

// What the screen shows now: the settings, the protocol and ad blocking
// choices, the tunnel and the customer's presentation.
SettingsScreenInputs settingsScreenState(ProviderContainer& container, bool russian) {
  SettingsScreenInputs in;
  in.viewModel = container.read(settings::settingsViewModelProvider);
  in.isTvMode = container.read(platform::tvModeProvider);
  in.russian = russian;
  in.protocolPreference = currentValue(container.read(settings::protocolPreferenceProvider));
  in.fastProtocolAvailable = container.read(settings::fastProtocolAvailableProvider);
  // The provider's value is already an optional, so currentValue yields an optional inside an
  // optional. value_or flattens it: a provider without a value and a value that says "none" both
  // reach the screen as nullopt.
  in.adBlockingState =
      currentValue(container.read(settings::adBlockingProvider)).value_or(std::nullopt);
  in.tunnelSnapshot = currentValue(container.read(vpn::tunnelControllerProvider));
  in.customerPresentation = container.read(product_truth::canonicalCustomerPresentationProvider);
  return in;
}

// The screen's operations: the page's actions and the router's moves.
void addSettingsScreenActions(SettingsScreenInputs& in, ProviderContainer& container,
                              const std::shared_ptr<SettingsRouteActions>& actions,
                              QPointer<AppRouter> r, std::function<bool()> attached) {
  // Returns the task instead of awaiting it in the lambda. A rebuild may replace this input set,
  // and the lambda with it, while the fetch waits, and the task holds its own copy of `attached`.
  in.onRefreshFastProtocol = [&container, attached] {
    return refreshFastProtocol(&container, attached);
  };
  // The protocol and ad blocking callbacks return their result to the screen. Capturing `actions`
  // by shared pointer keeps the operations alive as long as an input set refers to them.
  in.onProtocolSelected = [actions](vpn::VpnProtocolPreference preference) {
    return actions->changeProtocol(preference);
  };
  in.onAdBlockingChanged = [actions](bool enabled) { return actions->changeAdBlocking(enabled); };
  // These callbacks hand nothing back for the screen to wait on, so the tasks run detached.
  in.onCheckForUpdates = [actions] { detach(actions->checkForUpdates()); };
  in.onOpenServiceStatus = [actions] { detach(actions->openStatusLink()); };
  in.onOpenSupport = [actions] { detach(actions->openSupport()); };
  in.onOpenPrivacy = [actions] { actions->openLegal(QStringLiteral("/privacy")); };
  in.onOpenTerms = [actions] { actions->openLegal(QStringLiteral("/terms")); };
  // Diagnostics is pushed over this page; the home, account and signed-out moves below use go
  // instead.
  in.onOpenDiagnostics = routerPush(r, QStringLiteral("/settings/diagnostics"));
  in.onOpenHome = routerGo(r, QStringLiteral("/home"));
  in.onOpenAccount = routerGo(r, QStringLiteral("/account"));
  in.onSignedOut = routerGo(r, QStringLiteral("/onboarding"));
}

// The screen's sheets, over its item; none before it is shown.
void addSettingsScreenSheets(SettingsScreenInputs& in, ProviderContainer& container,
                             const std::shared_ptr<SettingsRouteActions>& actions,
                             QPointer<SettingsScreenModel> screenPointer, bool russian) {
  in.onOpenAbout = [&container, screenPointer, actions, russian] {
    auto* host = settingsHostItem(screenPointer);
    // Without a host item the About action does nothing.
    if (!host) return;
    detach(settings::showAboutSheet(container, host, actions, russian));
  };
  // This sheet and the next two owe the screen a result, so they are called even when the host is
  // null. The About and trusted networks sheets are detached and can simply be skipped. TV mode is
  // read as the sheet opens.
  in.showProtocolSheet = [&container, screenPointer](bool fast, bool needsFull,
                                                     vpn::VpnProtocolPreference current) {
    return settings::showProtocolSheet(container, settingsHostItem(screenPointer),
                                       container.read(platform::tvModeProvider), fast, needsFull,
                                       current);
  };
  in.showRoutingModeSheet = [&container, screenPointer](runtime::RoutingMode current, bool smart) {
    return settings::showRoutingModeSheet(container, settingsHostItem(screenPointer),
                                          container.read(platform::tvModeProvider), current, smart);
  };
  in.showSiteRulesSheet = [&container, screenPointer](runtime::LocalSiteRules rules) {
    return settings::showSiteRulesSheet(container, settingsHostItem(screenPointer),
                                        std::move(rules));
  };
  in.showTrustedNetworksSheet = [&container, screenPointer] {
    if (auto* host = settingsHostItem(screenPointer)) {
      detach(settings::showTrustedNetworksSheet(container, host));
    }
  };
}

}  // namespace

RoutePage* buildSettingsRoutePage(ProviderContainer& container, AppRouter* router,
                                  const QString& location) {
  // Read once, so the texts and links made from it keep this language until the page is built
  // again.
  const QString locale = container.read(l10n::appLocaleProvider);
  const bool russian = locale == u"ru";
  auto* page =
      new RoutePage(QStringLiteral("settings"), QStringLiteral("SettingsRoutePage"), location);
  QPointer<AppRouter> r = router;
  // Both captures below are weak, so `attached` may be called after the router or the page is
  // gone. It asks about this page object, not about the "/settings" location.
  QPointer<RoutePage> shownPage = page;
  std::function<bool()> attached = [r, shownPage] { return routerShows(r, shownPage); };

  // The page's actions over its ports; the sheets' place is the screen's,
  // made below.
  auto screenHolder = std::make_shared<QPointer<SettingsScreenModel>>();
  settings::SettingsRoutePorts ports;
  addSettingsNavigationPorts(ports, container, r, attached, locale);
  addSettingsSessionPorts(ports, container);
  addSettingsConnectionPorts(ports, container);
  addSettingsSheetPorts(ports, container, screenHolder);
  // The ports are moved into the actions here, so all four groups have to be filled before this
  // line. The screen can follow later because the sheet ports share the holder.
  const auto actions = std::make_shared<SettingsRouteActions>(std::move(ports));

  // The screen, handed a fresh input set now and on every change.
  auto* screen = new SettingsScreenModel(SettingsScreenInputs{});
  // Weak because the closures that use it are stored in the screen's own inputs and in its child
  // watcher; the screen is not kept alive by them.
  QPointer<SettingsScreenModel> screenPointer = screen;
  *screenHolder = screen;
  auto inputs = [&container, actions, screenPointer, russian, r, attached] {
    SettingsScreenInputs in = settingsScreenState(container, russian);
    in.recoveryDispatcher = actions->recoveryDispatcher();
    addSettingsScreenActions(in, container, actions, r, attached);
    addSettingsScreenSheets(in, container, actions, screenPointer, russian);
    const auto env = container.read(bootstrap::appEnvironmentProvider);
    // The environment's version wins and the build's constant stands in when it is empty. The
    // build number has no such fallback.
    in.version = env.version().isEmpty() ? fromBuild(build::kVersion) : env.version();
    in.buildNumber = env.buildNumber();
    in.scheduler = container.read(clockProvider);
    return in;
  };
  // The watcher reacts to changes, so without this first call the screen would stay on the empty
  // input set it was constructed with until something changed.
  screen->setInputs(inputs());
  new SettingsRouteWatcher(container, screen, inputs);
  // The page takes the screen, and with it the watcher, so deleting the page also closes the
  // subscriptions.
  page->setModel(screen);
  return page;
}

// Wraps the page from buildSettingsRoutePage in what the route table adds: the details map and the
// desktop frame with its titles.
RoutePage* buildSettingsPage(const RouteBuild& build) {
  auto* page = buildSettingsRoutePage(build.container, build.router, build.location);
  QVariantMap details;
  // The views learn just whether a contract exists, not what it says.
  details[QStringLiteral("hasProductContract")] = build.contract.has_value();
  page->setDetails(details);
  // The 2 is this page's tab and branch index. The scaffold uses it to tell which tab is the
  // current one.
  auto fields = scaffoldFields(build.router, titleOf(build.locale, "Settings", "Настройки"), 2);
  fields.subtitle = titleOf(build.locale, "Connection and support", "Подключение и поддержка");
  fields.maxContentWidth = 680;
  page->setScaffold(new shell::DesktopShellScaffoldModel(std::move(fields)));
  return page;
}

}  // namespace qm::client::app
