#include "client/app/app/settings_route.hpp"

#include <QPointer>
#include <QQuickItem>

#include "client/app/app/app_router.hpp"
#include "client/app/app/route_page.hpp"
#include "client/app/bootstrap/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/account/data/account_repository.hpp"
#include "client/app/features/account/presentation/devices_sheet.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/product_truth/customer_state_providers.hpp"
#include "client/app/features/product_truth/product_contract_provider.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/settings/ad_blocking_notifier.hpp"
#include "client/app/features/settings/presentation/about_sheet.hpp"
#include "client/app/features/settings/presentation/choice_sheets.hpp"
#include "client/app/features/settings/presentation/settings_route_actions.hpp"
#include "client/app/features/settings/presentation/settings_screen_model.hpp"
#include "client/app/features/settings/presentation/trusted_networks_sheet.hpp"
#include "client/app/features/settings/settings_change_road.hpp"
#include "client/app/features/shell/presentation/desktop_shell_scaffold.hpp"
#include "client/app/features/vpn/application/service_repair.hpp"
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

QString fromBuild(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

template <typename T>
std::optional<T> currentValue(const AsyncValue<T>& value) {
  if (const T* v = value.valueOrNull()) return *v;
  return std::nullopt;
}

// Keeps the page's subscriptions for as long as the screen model lives, and
// hands the screen a new input set on every change.
class SettingsRouteWatcher final : public QObject {
 public:
  SettingsRouteWatcher(ProviderContainer& container, SettingsScreenModel* screen,
                       std::function<SettingsScreenInputs()> inputs)
      : QObject(screen), screen_(screen), inputs_(std::move(inputs)) {
    auto rebuild = [this](const auto*, const auto&) { screen_->setInputs(inputs_()); };
    subscriptions_.push_back(container.listen(vpn::tunnelControllerProvider, rebuild));
    subscriptions_.push_back(
        container.listen(product_truth::canonicalCustomerPresentationProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::protocolPreferenceProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::fastProtocolAvailableProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::adBlockingProvider, rebuild));
    subscriptions_.push_back(container.listen(settings::settingsViewModelProvider, rebuild));
  }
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
  if (!attached()) co_return false;
  container->invalidate(product_truth::customerServiceCatalogProvider);
  co_return settings::catalogOffersFastProtocol(fetched,
                                                container->read(platform::clientPlatformProvider));
}

// The session now, else the session controller's first value.
QCoro::Task<std::optional<session::SessionState>> currentOrPendingSession(
    ProviderContainer* container) {
  {
    const auto value = container->read(session::sessionControllerProvider);
    if (const auto* state = value.valueOrNull()) {
      co_return std::optional<session::SessionState>(*state);
    }
  }
  auto pending = container->future(session::sessionControllerProvider);
  co_return std::optional<session::SessionState>(co_await std::move(pending));
}

QCoro::Task<void> openServicesConsole(std::shared_ptr<vpn::ProcessRunner> runner) {
  const vpn::WindowsServiceSettingsBridge bridge(std::move(runner));
  co_await bridge.openServices();
}

}  // namespace

RoutePage* buildSettingsRoutePage(ProviderContainer& container, AppRouter* router,
                                  const QString& location) {
  const QString locale = container.read(l10n::appLocaleProvider);
  const bool russian = locale == u"ru";
  auto* page =
      new RoutePage(QStringLiteral("settings"), QStringLiteral("SettingsRoutePage"), location);
  QPointer<AppRouter> r = router;
  QPointer<RoutePage> shownPage = page;
  auto attached = [r, shownPage] { return r && shownPage && r->page() == shownPage.data(); };

  settings::SettingsRoutePorts ports;
  ports.webBase = [&container] {
    return container.read(bootstrap::appEnvironmentProvider).effectiveWebBaseUrl();
  };
  ports.languageCode = locale;
  ports.russian = russian;
  ports.launcher = container.read(platform::urlLauncherProvider);
  ports.clipboard = container.read(platform::clipboardProvider);
  ports.attached = attached;
  ports.showMessage = [&container](const QString& text, std::chrono::milliseconds duration) {
    container.read(platform::transientMessengerProvider)->show(text, duration);
  };
  ports.go = [r](const QString& to) {
    if (r) r->go(to);
  };
  ports.push = [r](const QString& to) {
    if (r) r->push(to);
  };
  ports.session = [&container]() -> std::optional<std::pair<QString, QString>> {
    const auto value = container.read(session::sessionControllerProvider);
    const auto* state = value.valueOrNull();
    if (!state) return std::nullopt;
    return std::make_pair(state->accessToken.value_or(QString()),
                          state->sessionId.value_or(QString()));
  };
  const auto accounts = container.read(account::accountRepositoryProvider);
  ports.readAccountCache = [accounts](QString sessionId) {
    return accounts->readCache(std::move(sessionId));
  };
  ports.refreshAccount = [accounts](QString token, QString sessionId) {
    return accounts->refresh(std::move(token), std::move(sessionId));
  };
  ports.productContract = container.read(product_truth::compiledClientProductContractProvider);
  ports.viewModel = container.read(settings::settingsViewModelProvider);
  ports.updates = container.read(settings::updateRequirementControllerProvider);
  ports.tunnelSnapshot = [&container] {
    return currentValue(container.read(vpn::tunnelControllerProvider));
  };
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
  ports.settingsReconnect = [&container] {
    return container.read(settings::settingsReconnectProvider)();
  };
  ports.platform = container.read(platform::clientPlatformProvider);
  ports.openServicesConsole = [&container] {
    return openServicesConsole(container.read(vpn::processRunnerProvider));
  };
  // The devices sheet over this page, in device-limit mode exactly when the
  // customer's access is held by the device limit; no plan change from here.
  // The screen exists only below, so the sheet finds its place through this.
  auto screenHolder = std::make_shared<QPointer<SettingsScreenModel>>();
  ports.manageDevices = [&container, screenHolder]() {
    QQuickItem* context =
        *screenHolder ? qobject_cast<QQuickItem*>((*screenHolder)->hostItem()) : nullptr;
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
    QQuickItem* host =
        *screenHolder ? qobject_cast<QQuickItem*>((*screenHolder)->hostItem()) : nullptr;
    return catalog::showManagedLocationPicker(host, std::move(in));
  };
  ports.tunnelBridge = container.read(tunnel::tunnelHostBridgeProvider);
  const auto actions = std::make_shared<SettingsRouteActions>(std::move(ports));

  auto* screen = new SettingsScreenModel(SettingsScreenInputs{});
  QPointer<SettingsScreenModel> screenPointer = screen;
  *screenHolder = screen;
  auto hostOf = [](QPointer<SettingsScreenModel> s) {
    return s ? qobject_cast<QQuickItem*>(s->hostItem()) : nullptr;
  };
  auto inputs = [&container, actions, screenPointer, hostOf, russian, r, attached] {
    SettingsScreenInputs in;
    in.viewModel = container.read(settings::settingsViewModelProvider);
    in.isTvMode = container.read(platform::tvModeProvider);
    in.russian = russian;
    in.protocolPreference = currentValue(container.read(settings::protocolPreferenceProvider));
    in.fastProtocolAvailable = container.read(settings::fastProtocolAvailableProvider);
    in.onRefreshFastProtocol = [&container, attached] {
      return refreshFastProtocol(&container, attached);
    };
    in.onProtocolSelected = [actions](vpn::VpnProtocolPreference preference) {
      return actions->changeProtocol(preference);
    };
    in.adBlockingState =
        currentValue(container.read(settings::adBlockingProvider)).value_or(std::nullopt);
    in.onAdBlockingChanged = [actions](bool enabled) { return actions->changeAdBlocking(enabled); };
    in.tunnelSnapshot = currentValue(container.read(vpn::tunnelControllerProvider));
    in.customerPresentation = container.read(product_truth::canonicalCustomerPresentationProvider);
    in.recoveryDispatcher = actions->recoveryDispatcher();
    in.onCheckForUpdates = [actions] { detach(actions->checkForUpdates()); };
    in.onOpenServiceStatus = [actions] { detach(actions->openStatusLink()); };
    in.onOpenSupport = [actions] { detach(actions->openSupport()); };
    in.onOpenPrivacy = [actions] { actions->openLegal(QStringLiteral("/privacy")); };
    in.onOpenTerms = [actions] { actions->openLegal(QStringLiteral("/terms")); };
    in.onOpenDiagnostics = [r] {
      if (r) r->push(QStringLiteral("/settings/diagnostics"));
    };
    in.onOpenHome = [r] {
      if (r) r->go(QStringLiteral("/home"));
    };
    in.onOpenAccount = [r] {
      if (r) r->go(QStringLiteral("/account"));
    };
    in.onSignedOut = [r] {
      if (r) r->go(QStringLiteral("/onboarding"));
    };
    in.onOpenAbout = [&container, screenPointer, hostOf, actions, russian] {
      auto* host = hostOf(screenPointer);
      if (!host) return;
      detach(settings::showAboutSheet(container, host, actions, russian));
    };
    in.showProtocolSheet = [&container, screenPointer, hostOf](bool fast, bool needsFull,
                                                               vpn::VpnProtocolPreference current) {
      return settings::showProtocolSheet(container, hostOf(screenPointer),
                                         container.read(platform::tvModeProvider), fast, needsFull,
                                         current);
    };
    in.showRoutingModeSheet = [&container, screenPointer, hostOf](runtime::RoutingMode current,
                                                                  bool smart) {
      return settings::showRoutingModeSheet(container, hostOf(screenPointer),
                                            container.read(platform::tvModeProvider), current,
                                            smart);
    };
    in.showSiteRulesSheet = [&container, screenPointer, hostOf](runtime::LocalSiteRules rules) {
      return settings::showSiteRulesSheet(container, hostOf(screenPointer), std::move(rules));
    };
    in.showTrustedNetworksSheet = [&container, screenPointer, hostOf] {
      if (auto* host = hostOf(screenPointer)) {
        detach(settings::showTrustedNetworksSheet(container, host));
      }
    };
    const auto env = container.read(bootstrap::appEnvironmentProvider);
    in.version = env.version().isEmpty() ? fromBuild(build::kVersion) : env.version();
    in.buildNumber = env.buildNumber();
    in.scheduler = container.read(clockProvider);
    return in;
  };
  screen->setInputs(inputs());
  new SettingsRouteWatcher(container, screen, inputs);
  page->setModel(screen);
  return page;
}

}  // namespace qm::client::app
