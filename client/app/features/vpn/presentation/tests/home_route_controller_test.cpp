// The home route page's logic over a container of fakes on virtual time:
// initialisation and disposal, the alive token, routing-mode persistence,
// the preference and subscription loads, reloads on a new token, the
// post-update reconnect, the periodic update check and resume.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>

#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/private_servers/private_server_repository.hpp"
#include "client/app/features/product_truth/customer_state_providers.hpp"
#include "client/app/features/product_truth/managed_recovery.hpp"
#include "client/app/features/product_truth/product_contract_provider.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/app/features/settings/settings_repository.hpp"
#include "client/app/features/settings/update_requirement_controller.hpp"
#include "client/app/features/subscription/client_trial_offer_provider.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connect_policy.hpp"
#include "client/app/features/vpn/presentation/home_page_model.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/qml_harness.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

std::exception_ptr failure() {
  return std::make_exception_ptr(StateError(QStringLiteral("x")));
}

catalog::VpnCatalogSnapshot catalogOf(const char* country) {
  nlohmann::ordered_json server = {{"id", "srv-1"},
                                   {"display_name", "Server"},
                                   {"country_code", country},
                                   {"city", ""},
                                   {"protocols", {"xray.reality"}}};
  return catalog::VpnCatalogSnapshot::fromJson(
      nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array({server})}});
}

class RouteStores final : public HomeRouteStores {
 public:
  explicit RouteStores(Scheduler* clock) : clock_(clock) {
    selection.setDefault(FakeAnswer<catalog::VpnSelection>::value({}));
    cache.setDefault(FakeAnswer<std::optional<catalog::VpnCatalogSnapshot>>::value(std::nullopt));
    fetches.setDefault(FakeAnswer<catalog::VpnCatalogSnapshot>::value(catalogOf("DE")));
    countryWrites.setDefault(FakeAnswer<catalog::VpnSelection>::value({}));
  }
  FakeQueue<catalog::VpnSelection> selection;
  FakeQueue<std::optional<catalog::VpnCatalogSnapshot>> cache;
  FakeQueue<catalog::VpnCatalogSnapshot> fetches;
  int selectionReads = 0;
  int fetchCalls = 0;
  int subscriptionCacheReads = 0;

  QCoro::Task<catalog::VpnSelection> restoreSelection() override {
    ++selectionReads;
    return selection.next(clock_);
  }
  QCoro::Task<catalog::VpnSavedLocations> restoreSavedLocations() override { co_return {}; }
  QCoro::Task<std::optional<catalog::VpnCatalogSnapshot>> readCatalogCache() override {
    return cache.next(clock_);
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchCatalogIfStale(QString,
                                                               std::chrono::seconds) override {
    ++fetchCalls;
    return fetches.next(clock_);
  }
  QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> readSubscriptionCache(
      std::optional<QString>) override {
    ++subscriptionCacheReads;
    co_return std::nullopt;
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchForCurrentSession(std::chrono::seconds) override {
    ++fetchCalls;
    return fetches.next(clock_);
  }
  std::function<void()> captureSessionGuard() override {
    return [] {};
  }
  QCoro::Task<catalog::VpnSavedLocations> clearSavedLocations() override { co_return {}; }
  QCoro::Task<catalog::VpnSavedLocations> setFavoriteCountry(QString, bool) override {
    co_return {};
  }
  FakeQueue<catalog::VpnSelection> countryWrites;
  QStringList countryCodes;
  std::vector<catalog::VpnSelection> restoredWrites;
  // Scripted answers first; else the stored choice, as the repository gives it.
  QCoro::Task<catalog::VpnSelection> persistCountrySelection(QString countryCode) override {
    countryCodes << countryCode;
    if (countryWrites.pending() > 0) co_return co_await countryWrites.next(clock_);
    co_return catalog::VpnSelection{.countryCode = countryCode};
  }
  QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                     std::optional<QString> serverId,
                                     catalog::VpnSelectionPreference preference) override {
    restoredWrites.push_back(catalog::VpnSelection{
        .countryCode = countryCode,
        .serverId = serverId,
        .protocolPreference =
            preference.protocolPreference.value_or(VpnProtocolPreference::automatic)});
    co_return;
  }

 private:
  Scheduler* clock_;
};

class RouteSettings final : public settings::SettingsRepository {
 public:
  RouteSettings() : SettingsRepository(std::make_shared<secure_storage::testing::MemoryVault>()) {}
  settings::SettingsSnapshot snapshot;
  std::vector<runtime::RoutingMode> writes;
  int failWrites = 0;
  QCoro::Task<settings::SettingsSnapshot> load() override { co_return snapshot; }
  QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode) override {
    writes.push_back(mode);
    if (failWrites > 0) {
      --failWrites;
      throw StateError(QStringLiteral("write failed"));
    }
    co_return;
  }
};

class RouteUpdates final : public settings::UpdateRequirementController {
 public:
  QStringList reasons;
  QCoro::Task<settings::UpdateRequirementState> evaluateForeground(QString reason, bool) override {
    reasons << reason;
    co_return {};
  }
  QCoro::Task<settings::UpdateRequirementState> evaluateNow(QString, bool) override {
    co_return {};
  }
  QCoro::Task<void> ignoreAvailableUpdate() override { co_return; }
  void requireRuntimeUpdate() override {}
  settings::UpdateRequirementState state() const override { return {}; }
};

private_servers::PrivateServerProfile ownServer() {
  private_servers::PrivateServerProfile p;
  p.id = QStringLiteral("own-1");
  p.name = p.id;
  p.protocolWireName = QStringLiteral("wireguard");
  return p;
}

template <typename T>
T await(QCoro::Task<T> task, VirtualScheduler& clock) {
  auto slot = std::make_shared<std::optional<T>>();
  detach([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
    *out = co_await std::move(t);
  }(std::move(task), slot));
  clock.flush();
  EXPECT_TRUE(slot->has_value());
  return std::move(**slot);
}

class CountingSheets final : public catalog::LocationSheetPresenter {
 public:
  int shown = 0;
  // The country the person taps; none: the sheet is dismissed.
  std::optional<QString> answer;
  QCoro::Task<std::optional<QString>> present(QQuickItem*,
                                              catalog::LocationPickerViewModel* model) override {
    ++shown;
    if (!answer) return dismissed();
    // The sheet closes itself with the committed code, as the real one does.
    SharedResult<std::optional<QString>> closing;
    QObject::connect(model, &catalog::LocationPickerViewModel::closeRequested,
                     [closing](const QString& code) mutable { closing.setValue(code); });
    model->chooseCountry(*answer);
    return closing.get();
  }

 private:
  static QCoro::Task<std::optional<QString>> dismissed() { co_return std::nullopt; }
};

session::SessionState signedIn(const char* token) {
  return session::SessionState{.status = session::SessionStatus::authenticated,
                               .accessToken = QString::fromLatin1(token),
                               .sessionId = QStringLiteral("session-1")};
}

struct RouteFixture {
  VirtualScheduler clock;
  std::shared_ptr<RouteStores> stores = std::make_shared<RouteStores>(&clock);
  std::shared_ptr<diagnostics::RecordingManagedRecoveryDiagnosisReporter> recoveryReporter =
      std::make_shared<diagnostics::RecordingManagedRecoveryDiagnosisReporter>();
  std::shared_ptr<RouteSettings> settingsRepo = std::make_shared<RouteSettings>();
  std::shared_ptr<subscription::testing::FakeSubscriptionRefreshScheduler> refresh =
      std::make_shared<subscription::testing::FakeSubscriptionRefreshScheduler>(&clock);
  std::shared_ptr<RouteUpdates> updates = std::make_shared<RouteUpdates>();
  std::shared_ptr<platform::AppLifecycle> lifecycle = std::make_shared<platform::AppLifecycle>();
  BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> catalogStream;
  BroadcastStream<int> revisions;
  std::optional<session::SessionState> session = signedIn("token-1");
  TunnelSnapshot initialSnapshot = TunnelSnapshot::idle();
  product_truth::CanonicalCustomerPresentation presentation;
  std::shared_ptr<private_servers::PrivateServerRepository> servers =
      std::make_shared<private_servers::PrivateServerRepository>(
          QList<private_servers::PrivateServerProfile>{ownServer()});
  QStringList logs, proofs, hostRefreshes, messages;
  int connects = 0;
  int reconnects = 0;
  bool reconnectFails = false;
  // How long a reconnect takes on the virtual clock.
  std::chrono::milliseconds reconnectTakes{0};
  bool disconnectFails = false;
  // How long a disconnect takes on the virtual clock.
  std::chrono::milliseconds disconnectTakes{0};
  std::function<void()> frame;
  std::shared_ptr<CountingSheets> sheets = std::make_shared<CountingSheets>();
  std::unique_ptr<ProviderContainer> container;
  std::unique_ptr<HomeRouteController> page;
  // Opened as QML's page object instead, when set before open().
  bool asPageObject = false;
  std::unique_ptr<HomeRoutePageObject> pageObject;

  // The page's operations as coroutines of their own that take the fixture:
  // a disconnect may resume after the page, and its inputs, are gone.
  static QCoro::Task<void> done() { co_return; }
  static QCoro::Task<void> disconnect(RouteFixture* f) {
    if (f->disconnectTakes.count() > 0) co_await sleepFor(f->clock, f->disconnectTakes);
    if (f->disconnectFails) throw FormatException(QStringLiteral("pipe closed"));
  }
  static QCoro::Task<void> reconnect(RouteFixture* f) {
    if (f->reconnectTakes.count() > 0) co_await sleepFor(f->clock, f->reconnectTakes);
    if (f->reconnectFails) throw FormatException(QStringLiteral("no route"));
  }

  void open() {
    const session::SessionState current = session.value_or(session::SessionState::signedOut());
    const TunnelSnapshot first = initialSnapshot;
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&clock),
        tunnelControllerProvider.overrideWithValue(first),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        tunnel::nativePauseSupportedProvider.overrideWithValue(true),
        product_truth::compiledClientProductContractProvider.overrideWithValue(std::nullopt),
        product_truth::canonicalCustomerStateProvider.overrideWithValue({}),
        product_truth::canonicalCustomerPresentationProvider.overrideWithValue(presentation),
        settings::updateRequirementStateProvider.overrideWithValue({}),
        settings::updateRequirementControllerProvider.overrideWithValue(updates),
        session::sessionControllerProvider.overrideWithValue(current),
        rescueAttemptInProgressProvider.overrideWithValue(std::make_shared<RescueAttemptState>()),
        subscription::clientTrialOfferProvider.overrideWithValue({}),
        product_truth::customerServiceCatalogProvider.overrideWith(
            [this](Ref) { return catalogStream; }),
        vpnPreferenceRevisionStreamProvider.overrideWith([this](Ref) { return revisions; }),
        settings::settingsRepositoryProvider.overrideWithValue(settingsRepo),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(refresh),
        homeRouteStoresProvider.overrideWithValue(stores),
        managedRecoveryDiagnosisReporterProvider.overrideWithValue(
            std::static_pointer_cast<ManagedRecoveryDiagnosisReporter>(recoveryReporter)),
        private_servers::privateServerRepositoryProvider.overrideWithValue(servers),
    });
    HomeRouteInputs inputs;
    inputs.onConnect = [this](std::optional<VpnTransportMode>) {
      ++connects;
      return done();
    };
    inputs.onDisconnect = [this] { return disconnect(this); };
    inputs.onReconnect = [this](std::optional<VpnTransportMode>) {
      ++reconnects;
      return reconnect(this);
    };
    inputs.onSignIn = [] { return done(); };
    inputs.refreshHostSnapshot = [this](QString reason) {
      hostRefreshes << reason;
      return done();
    };
    inputs.afterNextFrame = [this](std::function<void()> callback) { frame = std::move(callback); };
    inputs.recordShellProof = [this](const QString& event) { proofs << event; };
    inputs.log = [this](const QString& line) { logs << line; };
    inputs.showTransientMessage = [this](const QString& text) { messages << text; };
    inputs.lifecycle = lifecycle;
    inputs.locationSheetPresenter = sheets;
    if (asPageObject) {
      pageObject = std::make_unique<HomeRoutePageObject>(*container, std::move(inputs));
    } else {
      page = std::make_unique<HomeRouteController>(*container, std::move(inputs));
    }
    clock.flush();
  }

  void pushSnapshot(const TunnelSnapshot& snapshot) {
    container->setState(tunnelControllerProvider, AsyncValue<TunnelSnapshot>::data(snapshot));
    clock.flush();
  }

  void pushSession(std::optional<session::SessionState> next) {
    container->setState(
        session::sessionControllerProvider,
        AsyncValue<session::SessionState>::data(next.value_or(session::SessionState::signedOut())));
    clock.flush();
  }

  ~RouteFixture() {
    pageObject.reset();
    page.reset();
    if (container) container->dispose();
  }
};

QCoro::Task<void> readUpdaterState(std::shared_ptr<RouteSettings> repo,
                                   std::optional<settings::DesktopUpdaterUxState>* out) {
  *out = (co_await repo->SettingsRepository::load()).desktopUpdaterState;
}

TunnelSnapshot withMode(TunnelPhase phase, const char* mode) {
  TunnelSnapshot::Fields f{.phase = phase};
  f.routingMode = QString::fromLatin1(mode);
  return TunnelSnapshot(std::move(f));
}

TEST(HomeRouteControllerTest, PageObjectRegistersTheLastListenerOnTheHostWindowsNextFrame) {
  RouteFixture f;
  f.asPageObject = true;
  f.open();
  HomeRouteController& page = f.pageObject->controller();
  EXPECT_EQ(page.listenerCount(), 7u);
  ASSERT_NE(f.pageObject->viewModelObject(), nullptr);
  EXPECT_EQ(f.pageObject->viewModelObject()->property("displayPhase").toString(),
            QStringLiteral("disconnected"));

  // An item without a window yet: the callback waits for one.
  QQuickWindow window;
  window.resize(120, 80);
  QQuickItem item;
  f.pageObject->setHostItem(&item);
  QCoreApplication::processEvents();
  EXPECT_EQ(page.listenerCount(), 7u);

  item.setParentItem(window.contentItem());
  ASSERT_TRUE(qm::client::testing::awaitFrame(window));
  QCoreApplication::processEvents();
  f.clock.flush();
  EXPECT_EQ(page.listenerCount(), 8u);

  // Closing the page takes the view model's adapter down with it.
  f.pageObject.reset();
  f.clock.flush();
}

TEST(HomeRouteControllerTest, PageObjectOutlivingItsContainerIgnoresTheNextFrame) {
  RouteFixture f;
  f.asPageObject = true;
  f.open();
  QQuickWindow window;
  window.resize(120, 80);
  QQuickItem item;
  item.setParentItem(window.contentItem());
  f.pageObject->setHostItem(&item);
  // The router lets its pages go after the container on shutdown.
  f.container->dispose();
  ASSERT_TRUE(qm::client::testing::awaitFrame(window));
  QCoreApplication::processEvents();
  EXPECT_EQ(f.pageObject->controller().listenerCount(), 7u);
}

TEST(HomeRouteControllerTest, PageObjectRunsRecoveryStepsThroughRoutesAndGivenOperations) {
  using A = product_truth::CustomerRecoveryAction;
  RouteFixture f;
  f.asPageObject = true;
  f.open();
  HomeRoutePageObject& page = *f.pageObject;
  ASSERT_NE(page.homeObject(), nullptr);
  QStringList routes;
  page.setNavigator([&routes](const QString& to) { routes << to; });
  auto dispatch = [&](A action) {
    detach(page.dispatcher()->dispatch(action));
    f.clock.flush();
  };
  // Steps whose operation was not given do nothing.
  dispatch(A::renewAccess);
  int renewals = 0;
  HomeRecoveryOperations operations;
  operations.renewAccess = [&renewals] {
    ++renewals;
    return RouteFixture::done();
  };
  page.setRecoveryOperations(std::move(operations));
  dispatch(A::renewAccess);
  dispatch(A::manageDevices);
  dispatch(A::openAccount);
  dispatch(A::openDiagnostics);
  page.home().openSettings();
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(routes, (QStringList{"/account", "/settings/diagnostics", "/settings"}));
  // The page was given no resume: the dispatcher has no such step.
  EXPECT_FALSE(page.dispatcher()->canDispatch(A::resume));
  EXPECT_TRUE(page.dispatcher()->canDispatch(A::retryConnection));

  // The inline list belongs to the session.
  EXPECT_NE(page.locationListObject(), nullptr);
  int listChanges = 0;
  QObject::connect(&page, &HomeRoutePageObject::locationListChanged,
                   [&listChanges] { ++listChanges; });
  f.pushSession(std::nullopt);
  EXPECT_EQ(page.locationListObject(), nullptr);
  EXPECT_EQ(listChanges, 1);
  EXPECT_FALSE(page.home().bandAllowed());
}

TEST(HomeRouteControllerTest, InitialisesListensAfterTheFrameAndDisposesInOrder) {
  RouteFixture f;
  f.open();
  EXPECT_EQ(f.proofs, QStringList{QStringLiteral("home_route_ready")});
  EXPECT_EQ(f.page->listenerCount(), 7u);  // 1 to 8; the rescue flag listens on its own stream
  EXPECT_TRUE(f.page->homePreferencesLoaded());
  EXPECT_EQ(f.refresh->ttls.size(), 1u);
  ASSERT_TRUE(f.frame);
  f.frame();
  EXPECT_EQ(f.page->listenerCount(), 8u);

  // A revision reloads the preferences, but not while a location change runs.
  f.revisions.add(1);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, 2);
  f.page->setLocationChangeInFlight(true);
  f.revisions.add(2);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, 2);
  f.page->setLocationChangeInFlight(false);

  f.page->dispose();
  EXPECT_FALSE(f.page->attached());
  EXPECT_FALSE(f.page->backgroundUpdateCheckScheduled());
  EXPECT_TRUE(f.page->viewModel().isDisposed());
  f.revisions.add(3);
  f.pushSnapshot(withMode(TunnelPhase::connected, "full_tunnel"));
  f.pushSession(signedIn("token-2"));
  f.lifecycle->setState(platform::AppLifecycleState::paused);
  f.lifecycle->setState(platform::AppLifecycleState::resumed);
  f.clock.advance(std::chrono::hours{7});
  EXPECT_EQ(f.stores->selectionReads, 2);
  EXPECT_TRUE(f.settingsRepo->writes.empty());
  EXPECT_TRUE(f.hostRefreshes.isEmpty());
  EXPECT_TRUE(f.updates->reasons.isEmpty());
}

TEST(HomeRouteControllerTest, CustomerStatesReachTheReporterOnlyForManagedServers) {
  for (const bool ownServerSelected : {false, true}) {
    RouteFixture f;
    f.open();
    if (ownServerSelected) {
      detach(f.servers->select(QStringLiteral("own-1")));
      f.clock.flush();
      f.container->invalidate(private_servers::selectedPrivateServerProvider);
      f.clock.flush();
    }
    auto reporter = f.recoveryReporter;
    EXPECT_TRUE(reporter->recorded().empty());
    f.frame();
    EXPECT_EQ(reporter->recorded().size(), ownServerSelected ? 0u : 1u);
  }
}

TEST(HomeRouteControllerTest, AFailedDisconnectIsLoggedAtThePageAndNotPassedOn) {
  RouteFixture f;
  f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
  f.disconnectFails = true;
  f.open();
  ASSERT_TRUE(f.page->viewModel().canDisconnect());
  detach(f.page->viewModel().disconnect());
  f.clock.flush();
  EXPECT_TRUE(
      f.logs.contains(QStringLiteral("[HOME] Disconnect failed at UI boundary: FormatException")));
  EXPECT_FALSE(f.page->viewModel().errorMessage().has_value());
}

// A quit or a tab change mid-disconnect: the failure comes after the page is
// deleted, and is still logged at the boundary without the page.
TEST(HomeRouteControllerTest, ADisconnectFailingAfterThePageIsDeletedIsStillLogged) {
  RouteFixture f;
  f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
  f.disconnectFails = true;
  f.disconnectTakes = 5s;
  f.open();
  detach(f.page->viewModel().disconnect());
  f.clock.flush();
  f.page->dispose();
  f.page.reset();
  f.clock.advance(5s);
  EXPECT_EQ(
      f.logs,
      QStringList{QStringLiteral("[HOME] Disconnect failed at UI boundary: FormatException")});
}

// The shell lets the page go after the container on shutdown: a load that
// resumes then touches neither.
TEST(HomeRouteControllerTest, ALoadResumingAfterThePageAndTheContainerAreGoneTouchesNeither) {
  RouteFixture f;
  f.session.reset();
  f.stores->cache.push(
      FakeAnswer<std::optional<catalog::VpnCatalogSnapshot>>::value(std::nullopt, 5s));
  f.open();
  EXPECT_FALSE(f.page->homePreferencesLoaded());
  f.page.reset();
  f.container.reset();
  f.clock.advance(10s);
  EXPECT_TRUE(f.logs.isEmpty());
}

TEST(HomeRouteControllerTest, APageClosedDuringALoadStopsQuietly) {
  RouteFixture f;
  f.stores->selection.push(FakeAnswer<catalog::VpnSelection>::value(
      catalog::VpnSelection{.countryCode = QStringLiteral("DE")}, 5s));
  f.refresh->answers.push(
      FakeAnswer<subscription::SubscriptionRefreshResult>::error(failure(), 5s));
  f.open();
  EXPECT_FALSE(f.page->homePreferencesLoaded());
  f.page.reset();
  f.clock.advance(10s);
  EXPECT_TRUE(f.logs.isEmpty());
  EXPECT_EQ(f.stores->fetchCalls, 0);
}

TEST(HomeRouteControllerTest, HostRoutingModeIsWrittenOnceAndAgainAfterAFailedWrite) {
  RouteFixture f;
  f.open();
  const QString ignored = QStringLiteral("[HOME] Ignoring host routing mode: FormatException");
  f.pushSnapshot(withMode(TunnelPhase::connected, "private_profile"));
  f.pushSnapshot(withMode(TunnelPhase::degraded, "private_profile"));
  EXPECT_EQ(f.logs.count(ignored), 2);
  EXPECT_TRUE(f.settingsRepo->writes.empty());

  f.settingsRepo->failWrites = 1;
  f.pushSnapshot(withMode(TunnelPhase::connected, " smart_tunnel "));
  EXPECT_TRUE(
      f.logs.contains(QStringLiteral("[HOME] Failed to persist host routing mode: StateError")));
  f.pushSnapshot(withMode(TunnelPhase::degraded, "smart_tunnel"));
  f.pushSnapshot(withMode(TunnelPhase::connected, "smart_tunnel"));
  f.pushSnapshot(withMode(TunnelPhase::connected, ""));
  ASSERT_EQ(f.settingsRepo->writes.size(), 2u);
  EXPECT_EQ(f.settingsRepo->writes[1], runtime::RoutingMode::smartTunnel);
  f.pushSnapshot(withMode(TunnelPhase::connected, "full_tunnel"));
  ASSERT_EQ(f.settingsRepo->writes.size(), 3u);
  EXPECT_EQ(f.settingsRepo->writes[2], runtime::RoutingMode::fullTunnel);
}

TEST(HomeRouteControllerTest, CatalogueFallbackDecidesThePreferenceLoad) {
  {
    // No stored catalogue, a session and a failing fetch: the whole load fails.
    RouteFixture f;
    f.stores->selection.setDefault(FakeAnswer<catalog::VpnSelection>::value(
        catalog::VpnSelection{.countryCode = QStringLiteral("DE")}));
    f.stores->fetches.push(FakeAnswer<catalog::VpnCatalogSnapshot>::error(failure()));
    f.settingsRepo->snapshot.desktopUpdaterState.reconnectAfterUpdate = true;
    f.open();
    EXPECT_EQ(f.stores->fetchCalls, 1);
    EXPECT_FALSE(f.page->homePreferencesLoaded());
    EXPECT_FALSE(f.page->selectedCountryCode().has_value());
    EXPECT_FALSE(f.page->backgroundUpdateCheckScheduled());
    EXPECT_EQ(f.connects, 0);
    EXPECT_TRUE(
        f.logs.contains(QStringLiteral("[HOME] Failed to load home preferences: StateError")));
  }
  {
    // No stored catalogue and no session: no fetch, the load completes.
    RouteFixture f;
    f.session.reset();
    f.open();
    EXPECT_EQ(f.stores->fetchCalls, 0);
    EXPECT_TRUE(f.page->homePreferencesLoaded());
    EXPECT_EQ(f.refresh->ttls.size(), 0u);
    EXPECT_EQ(f.stores->subscriptionCacheReads, 1);
  }
}

TEST(HomeRouteControllerTest, OnlyANewAccessTokenReloadsBoth) {
  RouteFixture f;
  f.open();
  ASSERT_EQ(f.stores->selectionReads, 1);
  ASSERT_EQ(f.refresh->ttls.size(), 1u);
  f.pushSession(signedIn("token-2"));
  EXPECT_EQ(f.stores->selectionReads, 2);
  EXPECT_EQ(f.refresh->ttls.size(), 2u);
  f.pushSession(signedIn("token-2"));
  f.pushSession(std::nullopt);
  EXPECT_EQ(f.stores->selectionReads, 2);
  EXPECT_EQ(f.refresh->ttls.size(), 2u);
}

TEST(HomeRouteControllerTest, PostUpdateReconnectRunsOncePerPage) {
  struct Row {
    TunnelPhase phase;
    int connects;
  };
  for (const Row& row : {Row{TunnelPhase::connected, 0}, Row{TunnelPhase::idle, 1}}) {
    RouteFixture f;
    f.settingsRepo->snapshot.desktopUpdaterState.reconnectAfterUpdate = true;
    f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = row.phase});
    f.open();
    EXPECT_EQ(f.connects, row.connects);
    std::optional<settings::DesktopUpdaterUxState> stored;
    detach(readUpdaterState(f.settingsRepo, &stored));
    f.clock.flush();
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->reconnectAfterUpdate);
    f.revisions.add(1);
    f.clock.flush();
    EXPECT_EQ(f.stores->selectionReads, 2);
    EXPECT_EQ(f.connects, row.connects);
  }
}

TEST(HomeRouteControllerTest, PeriodicUpdateCheckFollowsAutoCheck) {
  {
    RouteFixture f;
    f.settingsRepo->snapshot.desktopUpdaterPreferences.autoCheck = false;
    f.open();
    EXPECT_FALSE(f.page->backgroundUpdateCheckScheduled());
    f.clock.advance(std::chrono::hours{13});
    EXPECT_TRUE(f.updates->reasons.isEmpty());
  }
  {
    RouteFixture f;
    f.open();
    EXPECT_TRUE(f.page->backgroundUpdateCheckScheduled());
    f.clock.advance(HomeRouteController::kBackgroundUpdateCheckInterval - 1s);
    EXPECT_TRUE(f.updates->reasons.isEmpty());
    f.clock.advance(1s);
    EXPECT_EQ(f.updates->reasons, QStringList{QStringLiteral("periodic_background")});
  }
}

TEST(HomeRouteControllerTest, ResumeRefreshesTheHostSnapshotAndTheUpdateRequirement) {
  RouteFixture f;
  f.open();
  f.lifecycle->setState(platform::AppLifecycleState::hidden);
  EXPECT_TRUE(f.hostRefreshes.isEmpty());
  f.lifecycle->setState(platform::AppLifecycleState::resumed);
  f.clock.flush();
  EXPECT_EQ(f.hostRefreshes, QStringList{QStringLiteral("home_resume_permission_preflight")});
  EXPECT_EQ(f.updates->reasons, QStringList{QStringLiteral("app_resumed")});
}

TEST(HomeRouteLocationTest, QuickLocationUnknownToTheCatalogueShowsUnavailable) {
  RouteFixture f;
  f.open();
  f.catalogStream.add(catalogOf("DE"));
  f.clock.flush();
  f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
  detach(f.servers->select(QStringLiteral("own-1")));
  f.clock.flush();
  detach(f.page->viewModel().selectQuickLocation(QStringLiteral("ZZ")));
  f.clock.flush();
  EXPECT_EQ(f.stores->countryCodes, QStringList{QStringLiteral("ZZ")});
  EXPECT_EQ(f.page->viewModel().preferredCountryLabel(), QStringLiteral("Unavailable"));
  EXPECT_EQ(f.page->viewModel().preferredLocationSubtitle(),
            QStringLiteral("Your saved location is unavailable. Choose another or use Automatic."));
  EXPECT_EQ(f.page->selectedCountryCode(), QStringLiteral("ZZ"));
  EXPECT_TRUE(f.stores->restoredWrites.empty());
  EXPECT_FALSE(await(f.servers->getSelected(), f.clock).has_value());
  EXPECT_TRUE(f.messages.isEmpty());
}

TEST(HomeRouteLocationTest, AFailedStoreIsReportedAndAClosedPageRestores) {
  {
    RouteFixture f;
    f.open();
    f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
    f.stores->countryWrites.push(FakeAnswer<catalog::VpnSelection>::error(
        std::make_exception_ptr(FormatException(QStringLiteral("bad")))));
    detach(f.page->selectQuickLocation(QStringLiteral("DE")));
    f.clock.flush();
    EXPECT_EQ(f.messages, QStringList{QStringLiteral("Couldn’t change location. Try again.")});
    EXPECT_TRUE(f.logs.contains(
        QStringLiteral("[HOME] Failed to change managed location: FormatException")));
    // The guard is down again: a revision reloads.
    const int reads = f.stores->selectionReads;
    f.revisions.add(1);
    f.clock.flush();
    EXPECT_EQ(f.stores->selectionReads, reads + 1);
  }
  {
    RouteFixture f;
    f.open();
    detach(f.servers->select(QStringLiteral("own-1")));
    f.clock.flush();
    f.page->dispose();
    const catalog::VpnSelection previous{.countryCode = QStringLiteral("NL"),
                                         .serverId = QStringLiteral("srv-9")};
    detach(f.page->applyLocationSelection(QStringLiteral("DE"), std::nullopt, previous));
    f.clock.flush();
    ASSERT_EQ(f.stores->restoredWrites.size(), 1u);
    EXPECT_EQ(f.stores->restoredWrites[0], previous);
    const auto selected = await(f.servers->getSelected(), f.clock);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->id, QStringLiteral("own-1"));
  }
}

TEST(HomeRouteLocationTest, ThePickerWithoutASessionOpensNoSheetAndSaysSo) {
  RouteFixture f;
  f.session.reset();
  f.open();
  f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
  detach(f.page->openLocationPicker());
  f.clock.flush();
  EXPECT_EQ(f.sheets->shown, 0);
  EXPECT_EQ(f.messages, QStringList{QStringLiteral("Couldn’t change location. Try again.")});
  EXPECT_TRUE(
      f.logs.contains(QStringLiteral("[HOME] Failed to change managed location: Exception")));
}

TEST(HomeRouteLocationTest, APickedLocationIsAppliedAndReplacesTheOwnServer) {
  RouteFixture f;
  f.open();
  detach(f.servers->select(QStringLiteral("own-1")));
  f.clock.flush();
  f.sheets->answer = QStringLiteral("DE");
  QQuickWindow window;
  QQuickItem host;
  host.setParentItem(window.contentItem());
  f.page->setHostItem(&host);
  detach(f.page->openLocationPicker());
  f.clock.flush();
  EXPECT_EQ(f.sheets->shown, 1);
  EXPECT_EQ(f.stores->countryCodes, QStringList{QStringLiteral("DE")});
  EXPECT_EQ(f.page->selectedCountryCode(), QStringLiteral("DE"));
  EXPECT_EQ(f.page->viewModel().preferredCountryCode(), QStringLiteral("DE"));
  EXPECT_FALSE(await(f.servers->getSelected(), f.clock).has_value());
  EXPECT_TRUE(f.messages.isEmpty());
  // The guard is down again: a revision reloads.
  const int reads = f.stores->selectionReads;
  f.revisions.add(1);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, reads + 1);
}

TEST(HomeRouteLocationTest, TheInlineListFollowsTheViewModelAndAppliesItsCommits) {
  RouteFixture f;
  f.open();
  EXPECT_EQ(f.page->desktopLocationListKey(), QStringLiteral("session-1"));
  catalog::ManagedLocationListInputs in = f.page->desktopLocationListInputs();
  EXPECT_TRUE(in.enabled);
  f.pushSnapshot(TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::handshaking}));
  ASSERT_EQ(f.page->viewModel().displayPhase(), HomeDisplayPhase::connecting);
  EXPECT_FALSE(f.page->desktopLocationListInputs().enabled);

  detach(in.onCommitted(catalog::VpnSelection{.countryCode = QStringLiteral("NL")},
                        catalog::VpnSelection{.countryCode = QStringLiteral("DE")},
                        catalogOf("DE").locationForCountryCode(u"DE")));
  f.clock.flush();
  EXPECT_EQ(f.page->selectedCountryCode(), QStringLiteral("DE"));
  EXPECT_EQ(f.page->viewModel().preferredCountryCode(), QStringLiteral("DE"));
  EXPECT_TRUE(f.stores->restoredWrites.empty());
  const int reads = f.stores->selectionReads;
  f.revisions.add(1);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, reads + 1);
}

TEST(HomeRoutePrivateServersTest, ConnectedProfileAndBusyFollowTheSnapshot) {
  struct Row {
    TunnelPhase phase;
    const char* serverId;
    std::optional<QString> connected;
    bool busy;
  };
  const std::vector<Row> rows = {
      {TunnelPhase::connected, "private:own-1", QStringLiteral("own-1"), false},
      {TunnelPhase::connected, "srv-1", std::nullopt, false},
      {TunnelPhase::degraded, "private:own-1", std::nullopt, true},
      {TunnelPhase::handshaking, "private:own-1", std::nullopt, true},
      {TunnelPhase::disconnecting, "private:own-1", std::nullopt, false},
  };
  for (const Row& row : rows) {
    TunnelSnapshot::Fields fields{.phase = row.phase};
    fields.serverId = QString::fromLatin1(row.serverId);
    const TunnelSnapshot snapshot(std::move(fields));
    EXPECT_EQ(privateServersConnectedProfileId(&snapshot), row.connected) << row.serverId;
    EXPECT_EQ(privateServersBusy(&snapshot), row.busy) << static_cast<int>(row.phase);
  }
  EXPECT_FALSE(privateServersConnectedProfileId(nullptr).has_value());
  EXPECT_FALSE(privateServersBusy(nullptr));
}

TEST(HomeRouteLocationTest, AFailedReconnectOntoTheNewLocationRestoresTheEarlierChoice) {
  RouteFixture f;
  f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
  f.stores->selection.setDefault(FakeAnswer<catalog::VpnSelection>::value(
      catalog::VpnSelection{.countryCode = QStringLiteral("NL")}));
  f.reconnectFails = true;
  f.presentation.protection = product_truth::CustomerProtectionState::protected_;
  f.open();
  f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
  detach(f.servers->select(QStringLiteral("own-1")));
  f.clock.flush();
  ASSERT_EQ(f.page->viewModel().displayPhase(), HomeDisplayPhase::connected);
  detach(f.page->selectQuickLocation(QStringLiteral("DE")));
  f.clock.flush();
  EXPECT_EQ(f.reconnects, 1);
  ASSERT_EQ(f.stores->restoredWrites.size(), 1u);
  EXPECT_EQ(f.stores->restoredWrites[0].countryCode, QStringLiteral("NL"));
  EXPECT_EQ(f.page->selectedCountryCode(), QStringLiteral("NL"));
  const auto selected = await(f.servers->getSelected(), f.clock);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->id, QStringLiteral("own-1"));
  // The view model shows its own connection error; this page adds none.
  EXPECT_TRUE(f.messages.isEmpty());
}

TEST(HomeRouteLocationTest, APageDeletedDuringTheReconnectStillRestoresTheEarlierChoice) {
  for (const bool containerGone : {false, true}) {
    SCOPED_TRACE(containerGone ? "container gone too" : "container kept");
    RouteFixture f;
    f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
    f.stores->selection.setDefault(FakeAnswer<catalog::VpnSelection>::value(
        catalog::VpnSelection{.countryCode = QStringLiteral("NL")}));
    f.reconnectTakes = 5s;
    f.presentation.protection = product_truth::CustomerProtectionState::protected_;
    f.open();
    detach(f.servers->select(QStringLiteral("own-1")));
    f.clock.flush();
    detach(f.page->selectQuickLocation(QStringLiteral("DE")));
    f.clock.flush();
    ASSERT_EQ(f.reconnects, 1);
    // The person leaves the screen: the router deletes the page mid-change.
    f.page->dispose();
    f.page.reset();
    if (containerGone) f.container.reset();
    f.clock.advance(5s);
    ASSERT_EQ(f.stores->restoredWrites.size(), 1u);
    EXPECT_EQ(f.stores->restoredWrites[0].countryCode, QStringLiteral("NL"));
    const auto selected = await(f.servers->getSelected(), f.clock);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->id, QStringLiteral("own-1"));
    EXPECT_TRUE(f.messages.isEmpty());
  }
}

}  // namespace
}  // namespace qm::client::vpn
