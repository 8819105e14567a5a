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
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/catalog/presentation/location_picker_view_model.hpp"
#include "client/app/features/catalog/presentation/managed_location_picker.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/private_servers/data/private_server_repository.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/subscription/application/client_trial_offer_provider.hpp"
#include "client/app/features/subscription/testing/fake_subscription_refresh_scheduler.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/customer_state_providers.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/presentation/desktop_update_notice.hpp"
#include "client/app/features/vpn/presentation/home_page_model.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"
#include "client/app/features/vpn/presentation/home_update_flows.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/completed_result.hpp"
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

// The error travels as an exception_ptr so that a FakeAnswer can hold it and throw it later, after
// a delay if one is given. Tests recognise it by the type name at the end of a log line, such as
// "Failed to load home preferences: StateError"; the text "x" does not matter to them.
std::exception_ptr failure() {
  return std::make_exception_ptr(StateError(QStringLiteral("x")));
}

// Builds a catalogue of one server through the same JSON parser the client uses, with the country
// as the one thing that varies. After catalogOf("DE") a test can use DE as a known country and ZZ
// as one the catalogue does not hold.
catalog::VpnCatalogSnapshot catalogOf(const char* country) {
  nlohmann::ordered_json server = {{"id", "srv-1"},
                                   {"display_name", "Server"},
                                   {"country_code", country},
                                   {"city", ""},
                                   {"protocols", {"xray.reality"}}};
  return catalog::VpnCatalogSnapshot::fromJson(
      nlohmann::ordered_json{{"servers", nlohmann::ordered_json::array({server})}});
}

// Stands in for the page's storage and its catalogue fetches. The queues script answers, delays
// and errors on the virtual clock, while the counters and lists record what the page asked for, so
// a test can tell a load that was started from one that was skipped.
class RouteStores final : public HomeRouteStores {
 public:
  // With nothing scripted, a load finds an empty selection and no stored catalogue, so a page with
  // a session goes on to fetch and gets the DE catalogue. A test that pushes an answer changes the
  // next call; setDefault changes each call that finds the queue empty.
  explicit RouteStores(Scheduler* clock) : clock_(clock) {
    selection.setDefault(FakeAnswer<catalog::VpnSelection>::value({}));
    cache.setDefault(FakeAnswer<std::optional<catalog::VpnCatalogSnapshot>>::value(std::nullopt));
    fetches.setDefault(FakeAnswer<catalog::VpnCatalogSnapshot>::value(catalogOf("DE")));
    countryWrites.setDefault(FakeAnswer<catalog::VpnSelection>::value({}));
  }
  FakeQueue<catalog::VpnSelection> selection;
  FakeQueue<std::optional<catalog::VpnCatalogSnapshot>> cache;
  FakeQueue<catalog::VpnCatalogSnapshot> fetches;
  // Goes up once for each restore of the selection, before the answer arrives. The tests use it as
  // the count of preference loads begun: 1 after a normal open, 2 after one reload.
  int selectionReads = 0;
  // Counts both ways to fetch a catalogue, the one for a stale cache and the one for the current
  // session, so a value of 0 shows that neither was tried.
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
  // The guard handed out does nothing when called, so in these tests a location change is not
  // stopped by this check.
  std::function<void()> captureSessionGuard() override {
    return [] {};
  }
  QCoro::Task<catalog::VpnSavedLocations> clearSavedLocations() override { co_return {}; }
  QCoro::Task<catalog::VpnSavedLocations> setFavoriteCountry(QString, bool) override {
    co_return {};
  }
  FakeQueue<catalog::VpnSelection> countryWrites;
  // The code is appended before the scripted answer is awaited, so a write that then fails is
  // still listed here.
  QStringList countryCodes;
  // Holds whole-selection writes, kept apart from the country choices above. The tests read an
  // entry here as the earlier choice being put back, and an empty list as no rollback.
  std::vector<catalog::VpnSelection> restoredWrites;
  // Scripted answers first; else the stored choice, as the repository gives it.
  QCoro::Task<catalog::VpnSelection> persistCountrySelection(QString countryCode) override {
    countryCodes << countryCode;
    // The pending check keeps the queue's empty default out of the way. Without it an unscripted
    // write of "DE" would answer with an empty selection, and the page would take up no country at
    // all instead of DE.
    if (countryWrites.pending() > 0) co_return co_await countryWrites.next(clock_);
    co_return catalog::VpnSelection{.countryCode = countryCode};
  }
  QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                     std::optional<QString> serverId,
                                     catalog::VpnSelectionPreference preference) override {
    // The three arguments are gathered into one VpnSelection so that a test can compare the write
    // with the earlier choice as a whole. A protocol preference that is not given is recorded as
    // automatic.
    restoredWrites.push_back(catalog::VpnSelection{
        .countryCode = countryCode,
        .serverId = serverId,
        .protocolPreference =
            preference.protocolPreference.value_or(VpnProtocolPreference::automatic)});
    co_return;
  }

 private:
  // Not owned. The scheduler has to outlive the stores and the answers still waiting on it; the
  // fixture sees to this by declaring its clock as the first member, which is therefore destroyed
  // last.
  Scheduler* clock_;
};

// Replaces just the load and the routing-mode write. Other settings the page stores, such as the
// mark to reconnect after an update, go through the real repository into an in-memory vault, where
// readUpdaterState can find them.
class RouteSettings final : public settings::SettingsRepository {
 public:
  RouteSettings() : SettingsRepository(std::make_shared<secure_storage::testing::MemoryVault>()) {}
  // What load() gives each time. Writes by the page do not change it, so a reconnectAfterUpdate
  // set here is still true on a second load; the post-update test needs this to show that the page
  // itself remembers it has reconnected.
  settings::SettingsSnapshot snapshot;
  std::vector<runtime::RoutingMode> writes;
  // The number of coming routing-mode writes that fail. An attempt is put in the writes list
  // before it throws, so one failed write and its successful repeat make two entries.
  int failWrites = 0;
  QCoro::Task<settings::SettingsSnapshot> load() override {
    // The promise moves from an lvalue it is handed, so the member is copied first. Returning it
    // directly would leave the script emptied for the next load.
    auto copy = snapshot;
    co_return copy;
  }
  QCoro::Task<void> setRoutingMode(runtime::RoutingMode mode) override {
    writes.push_back(mode);
    if (failWrites > 0) {
      --failWrites;
      throw StateError(QStringLiteral("write failed"));
    }
    co_return;
  }
};

// Records the reasons given for foreground evaluations, and answers each with a default state.
// What the page shows as its update requirement does not come from here: tests set it through
// updateState before open() and pushUpdate() afterwards.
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

// The updater as a script: each launch is recorded and answered with
// `answer`; the report reads as `report` (none: not written yet).
class ScriptedUpdater final : public WindowsUpdaterLauncher {
 public:
  std::vector<WindowsUpdaterLaunchRequest> requests;
  WindowsUpdaterLaunchResult answer{.status = WindowsUpdaterLaunchStatus::launched,
                                    .reportPath = QStringLiteral("report.json")};
  std::optional<WindowsUpdaterReportSnapshot> report;
  // Counts the polls of the report, including those that find none, so a test can tell how often
  // the page looked and that it has stopped. It is mutable because readReport is const.
  mutable int reads = 0;
  QCoro::Task<WindowsUpdaterLaunchResult> launch(WindowsUpdaterLaunchRequest request) override {
    // The request is stored before the answer is given, so a launch answered with a failure status
    // is also counted.
    requests.push_back(request);
    auto copy = answer;
    co_return copy;
  }
  // The path is ignored. While `report` is empty the page keeps polling; a test moves the update
  // forward by setting a new report and then advancing the clock by one interval.
  std::optional<WindowsUpdaterReportSnapshot> readReport(const QString&) const override {
    ++reads;
    return report;
  }
};

// A dialog the person answers with `answer` (none: dismissed).
class AnsweringPresenter final : public platform::ModalPresenter {
 public:
  std::optional<QVariant> answer;
  std::vector<QVariantMap> shown;
  int required = 0;
  QCoro::Task<std::optional<QVariant>> present(QQuickItem*, QUrl, QVariantMap properties) override {
    shown.push_back(properties);
    co_return std::optional<QVariant>(answer);  // a copy: the promise moves lvalues
  }
  // A required sheet passes through present() as well, so it appears in `shown` and adds to
  // `required`. A test that expects an ordinary sheet therefore checks that `required` is still 0.
  QCoro::Task<std::optional<QVariant>> presentRequired(QQuickItem* item, QUrl source,
                                                       QVariantMap properties) override {
    ++required;
    return present(item, std::move(source), std::move(properties));
  }
};

// The one private server known to the fixture. Tests select it before a location change to see two
// things: that a completed change to a managed location clears it, and that a change which is
// rolled back selects it again.
private_servers::PrivateServerProfile ownServer() {
  private_servers::PrivateServerProfile p;
  p.id = QStringLiteral("own-1");
  p.name = p.id;
  p.protocolWireName = QStringLiteral("wireguard");
  return p;
}

// Runs a task to its end and gives its value. The clock is flushed but not advanced, so the task
// must be able to finish without virtual time passing; one that sleeps needs an advance() by the
// test instead.
template <typename T>
T await(QCoro::Task<T> task, VirtualScheduler& clock) {
  // The slot is shared between this function and the detached coroutine, so the coroutine still
  // has a valid place to write if it has not finished when this function returns.
  auto slot = std::make_shared<std::optional<T>>();
  // The lambda captures nothing and takes what it needs as parameters. Parameters are moved into
  // the coroutine's frame, while captures would belong to the temporary lambda, which is gone at
  // the end of this statement.
  detach([](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<void> {
    *out = co_await std::move(t);
  }(std::move(task), slot));
  clock.flush();
  EXPECT_TRUE(slot->has_value());
  return std::move(**slot);
}

// Plays the person at the location sheet. A dismissal ends at once with no value; a choice goes
// through the picker's own view model, so the store write and the close request come from the real
// code and not from this fake.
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
    // The connection is made before the country is chosen, because the model may ask to close
    // during that very call and the signal would be missed. The lambda holds its own copy of
    // `closing`, which shares its result with the task returned below and so stays valid after
    // this function ends.
    QObject::connect(model, &catalog::LocationPickerViewModel::closeRequested,
                     [closing](const QString& code) mutable { closing.setValue(code); });
    model->chooseCountry(*answer);
    return closing.get();
  }

 private:
  static QCoro::Task<std::optional<QString>> dismissed() { co_return std::nullopt; }
};

// The session id is the same whatever the token. Going from "token-1" to "token-2" is thus a new
// access token within one session, which is the case the reload test needs.
session::SessionState signedIn(const char* token) {
  return session::SessionState{.status = session::SessionStatus::authenticated,
                               .accessToken = QString::fromLatin1(token),
                               .sessionId = QStringLiteral("session-1")};
}

// Holds the fakes, the container and the page for one test. Fields that script the start, such as
// session, initialSnapshot, updateState and the fakes' answers, have to be set before open();
// after it, changes of state go through the push methods. The page's inputs and the overrides keep
// a pointer to the fixture, so it must stay where it is while they live.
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
  // The container is given a copy of this stream. What a test adds here still reaches the page,
  // since copies of a BroadcastStream share their listeners.
  BroadcastStream<std::optional<catalog::VpnCatalogSnapshot>> catalogStream;
  // Each value added tells the page that the stored preferences have changed, which makes it load
  // them again unless a location change is in flight. The numbers themselves carry no meaning for
  // the tests.
  BroadcastStream<int> revisions;
  // No value means signed out: open() and pushSession() both turn it into the signedOut state, so
  // the page sees a state and not a missing one.
  std::optional<session::SessionState> session = signedIn("token-1");
  TunnelSnapshot initialSnapshot = TunnelSnapshot::idle();
  product_truth::CanonicalCustomerPresentation presentation;
  // The repository starts with the server known but not selected. It belongs to the fixture and
  // not to the container, so a test can still read the selection after both the page and the
  // container are gone.
  std::shared_ptr<private_servers::PrivateServerRepository> servers =
      std::make_shared<private_servers::PrivateServerRepository>(
          QList<private_servers::PrivateServerProfile>{ownServer()});
  // Everything the page reports through its inputs is kept in the order it came, so a test can
  // compare a whole list and thereby also rule out extra entries.
  QStringList logs, proofs, hostRefreshes, messages;
  std::vector<std::chrono::milliseconds> messageDurations;
  int connects = 0;
  int reconnects = 0;
  bool reconnectFails = false;
  // How long a reconnect takes on the virtual clock.
  std::chrono::milliseconds reconnectTakes{0};
  bool disconnectFails = false;
  // How long a disconnect takes on the virtual clock.
  std::chrono::milliseconds disconnectTakes{0};
  // The page's request for the next frame is held here and not run. A test calls it to play that
  // frame, and until then the page stays in the state it has before its first frame.
  std::function<void()> frame;
  std::shared_ptr<CountingSheets> sheets = std::make_shared<CountingSheets>();
  std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
  std::shared_ptr<platform::testing::FakeUrlLauncher> browser =
      std::make_shared<platform::testing::FakeUrlLauncher>();
  std::shared_ptr<AnsweringPresenter> dialogs = std::make_shared<AnsweringPresenter>();
  settings::UpdateRequirementState updateState{};
  std::unique_ptr<ProviderContainer> container;
  // open() fills either this or pageObject, as asPageObject says. In a test that uses the page
  // object the controller is reached through it, and this pointer stays null.
  std::unique_ptr<HomeRouteController> page;
  // Opened as QML's page object instead, when set before open().
  bool asPageObject = false;
  std::unique_ptr<HomeRoutePageObject> pageObject;

  // The page's operations as coroutines of their own that take the fixture:
  // a disconnect may resume after the page, and its inputs, are gone.
  static QCoro::Task<void> disconnect(RouteFixture* f) {
    // The wait comes before the failure, so with both set the exception is thrown only after the
    // given time. A test can use that gap to delete the page first.
    if (f->disconnectTakes.count() > 0) co_await sleepFor(f->clock, f->disconnectTakes);
    if (f->disconnectFails) throw FormatException(QStringLiteral("pipe closed"));
  }
  // Ends well by default, at once and without an error. reconnectTakes holds the location change
  // open in the middle, and reconnectFails makes it roll back; the two can be set separately.
  static QCoro::Task<void> reconnect(RouteFixture* f) {
    if (f->reconnectTakes.count() > 0) co_await sleepFor(f->clock, f->reconnectTakes);
    if (f->reconnectFails) throw FormatException(QStringLiteral("no route"));
  }

  // Builds the container with its overrides, then the page on top of it, and flushes the clock so
  // that the work due at once is done on return. Work scripted with a delay is still waiting,
  // which is how the tests catch a page in the middle of a load.
  void open() {
    // The session and the tunnel snapshot are handed over as values at this point. Changing the
    // fixture's fields later does not reach the container.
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
        settings::updateRequirementStateProvider.overrideWithValue(updateState),
        windowsUpdaterLauncherProvider.overrideWithValue(
            std::static_pointer_cast<WindowsUpdaterLauncher>(updater)),
        platform::urlLauncherProvider.overrideWithValue(
            std::static_pointer_cast<platform::UrlLauncher>(browser)),
        platform::modalPresenterProvider.overrideWithValue(
            std::static_pointer_cast<platform::ModalPresenter>(dialogs)),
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
      return client::testing::readyTask();
    };
    inputs.onDisconnect = [this] { return disconnect(this); };
    inputs.onReconnect = [this](std::optional<VpnTransportMode>) {
      ++reconnects;
      return reconnect(this);
    };
    inputs.onSignIn = [] { return client::testing::readyTask(); };
    inputs.refreshHostSnapshot = [this](QString reason) {
      hostRefreshes << reason;
      return client::testing::readyTask();
    };
    // A second request would replace the first, since one callback is kept.
    inputs.afterNextFrame = [this](std::function<void()> callback) { frame = std::move(callback); };
    inputs.recordShellProof = [this](const QString& event) { proofs << event; };
    inputs.log = [this](const QString& line) { logs << line; };
    inputs.showTransientMessage = [this](const QString& text, std::chrono::milliseconds duration) {
      messages << text;
      messageDurations.push_back(duration);
    };
    inputs.lifecycle = lifecycle;
    inputs.locationSheetPresenter = sheets;
    if (asPageObject) {
      pageObject = std::make_unique<HomeRoutePageObject>(*container, std::move(inputs));
    } else {
      page = std::make_unique<HomeRouteController>(*container, std::move(inputs));
    }
    // Without this flush the tests would see a page whose first load has not run, and checks such
    // as homePreferencesLoaded() right after open() would fail.
    clock.flush();
  }

  // Sets the tunnel state as the host would report it, then flushes, so the page's reactions,
  // including an immediate settings write, are finished before the next line of the test.
  void pushSnapshot(const TunnelSnapshot& snapshot) {
    container->setState(tunnelControllerProvider, AsyncValue<TunnelSnapshot>::data(snapshot));
    clock.flush();
  }

  void pushUpdate(const settings::UpdateRequirementState& next) {
    container->setState(settings::updateRequirementStateProvider,
                        AsyncValue<settings::UpdateRequirementState>::data(next));
    clock.flush();
  }

  // Signing out is pushed as a state of its own and not as an absent value, in the same form
  // open() uses.
  void pushSession(std::optional<session::SessionState> next) {
    container->setState(
        session::sessionControllerProvider,
        AsyncValue<session::SessionState>::data(next.value_or(session::SessionState::signedOut())));
    clock.flush();
  }

  // The page goes before the container because it was built on it and may still use it while
  // closing. Either may already be gone: resetting an empty pointer does nothing, and the
  // container is checked since some tests delete it themselves.
  ~RouteFixture() {
    pageObject.reset();
    page.reset();
    if (container) container->dispose();
  }
};

// Calls the base class's load by name, which goes past the scripted snapshot to what the page
// really stored in the vault. The repository is taken by shared_ptr to keep it alive while the
// coroutine runs; `out` must stay valid until the clock has been flushed.
QCoro::Task<void> readUpdaterState(std::shared_ptr<RouteSettings> repo,
                                   std::optional<settings::DesktopUpdaterUxState>* out) {
  *out = (co_await repo->SettingsRepository::load()).desktopUpdaterState;
}

// The mode is passed on as raw text, as the host sends it, so a test can use values with spaces
// around them, an empty one, or one that names no routing mode.
TunnelSnapshot withMode(TunnelPhase phase, const char* mode) {
  TunnelSnapshot::Fields f{.phase = phase};
  f.routingMode = QString::fromLatin1(mode);
  return TunnelSnapshot(std::move(f));
}

// Seven listeners are set up when the page opens and the eighth waits for a drawn frame. This test
// takes that wait through a real window, where the others call the fixture's held callback.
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
  // The item has no window here, so no frame can come. The count must stay at 7 after the event
  // loop has run, which shows that the request is neither dropped nor run early.
  f.pageObject->setHostItem(&item);
  QCoreApplication::processEvents();
  EXPECT_EQ(page.listenerCount(), 7u);

  // Giving the item a parent in the window's tree puts it into that window. The next frame there
  // releases the waiting callback; the flush after it lets the work it started finish.
  item.setParentItem(window.contentItem());
  ASSERT_TRUE(qm::client::testing::awaitFrame(window));
  QCoreApplication::processEvents();
  f.clock.flush();
  EXPECT_EQ(page.listenerCount(), 8u);

  // Closing the page takes the view model's adapter down with it.
  f.pageObject.reset();
  f.clock.flush();
}

// The frame arrives when the container has already been disposed. Registering the eighth listener
// then would reach into a container that no longer works, so the count has to stay at 7.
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
  // Dispatching only starts the step. The flush lets it finish, so the calls below take effect in
  // the order they are written.
  auto dispatch = [&](A action) {
    detach(page.dispatcher()->dispatch(action));
    f.clock.flush();
  };
  // Steps whose operation was not given do nothing.
  dispatch(A::renewAccess);
  // The same action was already sent once before any operation was given. A final count of 1
  // therefore shows both that the first dispatch did nothing and that the operation set later is
  // used.
  int renewals = 0;
  HomeRecoveryOperations operations;
  operations.renewAccess = [&renewals] {
    ++renewals;
    return client::testing::readyTask();
  };
  page.setRecoveryOperations(std::move(operations));
  dispatch(A::renewAccess);
  // The next four calls leave three routes. manageDevices and openAccount together give a single
  // "/account", and the diagnostics and settings pages follow in the order they were asked for.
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
  // Counting starts after the page is open, so the expected 1 is the change made by the sign-out
  // alone. The signal matters to QML, which would otherwise go on holding a list that is gone.
  int listChanges = 0;
  QObject::connect(&page, &HomeRoutePageObject::locationListChanged,
                   [&listChanges] { ++listChanges; });
  f.pushSession(std::nullopt);
  EXPECT_EQ(page.locationListObject(), nullptr);
  EXPECT_EQ(listChanges, 1);
  EXPECT_FALSE(page.home().bandAllowed());
}

// "Fix it" after the tunnel service was lost under a connected tunnel: the
// service's start and the wait for its answer take seconds. The page shows
// the connect from the press on, not the notice it was pressed on, and a
// second press meanwhile starts nothing more; once the service answers, the
// retry connects. A service that does not start leaves the notice again,
// whose "Fix it" then starts anew.
TEST(HomeRouteControllerTest, FixItShowsTheConnectWhileTheServiceStartsAndTakesOnePress) {
  using A = product_truth::CustomerRecoveryAction;
  // Both outcomes share the first half, up to the moment the service start is answered, and part
  // after that. A new fixture for each pass keeps the counters and the page's state separate.
  for (const bool serviceRuns : {true, false}) {
    SCOPED_TRACE(serviceRuns ? "the service starts" : "the service does not start");
    RouteFixture f;
    f.asPageObject = true;
    // The tunnel is in error because the service is gone. This state is left unchanged while the
    // service starts, so a "connecting" seen below comes from the page and not from the tunnel.
    f.initialSnapshot = TunnelSnapshot::idle().copyWith(
        {.phase = TunnelPhase::error,
         .lastErrorCode = tunnel::TunnelErrorCode::engineCrashed,
         .rawLastErrorCode = QStringLiteral("service_unavailable"),
         .lastErrorMessage = QStringLiteral("Не удалось получить состояние VPN-службы.")});
    // Together these make the page offer the settings step as its primary action, the one labelled
    // with the permission recovery text. The label is checked before the press so that the rest
    // does not test a different button.
    f.presentation.key = QStringLiteral("permission.required");
    f.presentation.primaryAction = A::openSystemSettings;
    f.presentation.secondaryAction = A::openDiagnostics;
    f.presentation.protection = product_truth::CustomerProtectionState::actionRequired;
    f.open();
    HomeRoutePageObject& page = *f.pageObject;
    HomePageModel& home = page.home();

    // The service start and the host reads after it each wait until
    // released.
    int starts = 0;
    int reads = 0;
    // A task taken from a SharedResult waits until setValue is called. The lambdas below hold
    // copies that share the same result, so setting it here releases them at the moment the test
    // chooses.
    SharedResult<bool> serviceStart;
    SharedResult<void> serviceAnswered;
    HomeRecoveryRunnerInputs in;
    in.platform = [] { return QStringLiteral("windows"); };
    in.repairService = [&starts, serviceStart] {
      ++starts;
      return serviceStart.get();
    };
    in.refreshHostSnapshot = [&reads, serviceAnswered](std::function<bool()>) {
      ++reads;
      return serviceAnswered.get();
    };
    // The retry goes through the page's own view model, so a connect after the repair is counted
    // in f.connects like one started by a press.
    in.retryConnection = [&f] { return f.pageObject->controller().viewModel().retryConnection(); };
    HomeRecoveryOperations operations;
    operations.openSystemSettings =
        std::make_shared<HomeRecoveryRunner>(std::move(in))->handlers().openSystemVpnSettings;
    page.setRecoveryOperations(std::move(operations));
    const auto shownPhase = [&page] {
      return page.viewModelObject()->property("displayPhase").toString().toStdString();
    };
    // Tries the three ways to the same step: the main button, the settings action of the home
    // model and the dispatcher. Blocking just one of them would leave a path to a second service
    // start.
    const auto pressAgain = [&] {
      home.primaryAction();
      home.openSystemVpnSettings();
      detach(page.dispatcher()->dispatch(A::openSystemSettings));
      f.clock.flush();
    };
    const QString fixIt = home.primaryCtaLabel();
    ASSERT_EQ(fixIt, page.controller().viewModel().permissionRecoveryActionLabel());
    ASSERT_FALSE(fixIt.isEmpty());

    // From here the start is pending. The page shows "connecting" and an empty button label
    // although the tunnel still reports its error, and further presses leave `starts` at 1.
    home.primaryAction();
    f.clock.flush();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(shownPhase(), "connecting");
    EXPECT_TRUE(home.primaryCtaLabel().isEmpty());
    pressAgain();
    EXPECT_EQ(starts, 1);

    serviceStart.setValue(serviceRuns);
    f.clock.flush();
    if (!serviceRuns) {
      // With no service there is no host to read, so the repair ends before that step. The error
      // and its button must come back, and the new press raises `starts` to 2, which shows that
      // the block on repeated presses was lifted.
      EXPECT_EQ(reads, 0);
      EXPECT_EQ(shownPhase(), "error");
      EXPECT_EQ(home.primaryCtaLabel(), fixIt);
      home.primaryAction();
      f.clock.flush();
      EXPECT_EQ(starts, 2);
      continue;
    }
    // The service runs; its host is read until it answers.
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(shownPhase(), "connecting");
    EXPECT_TRUE(home.primaryCtaLabel().isEmpty());
    // Pressing again in the second wait checks that the block covers the whole repair and not just
    // the service start. No connect may happen yet, since the host has not answered.
    pressAgain();
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(f.connects, 0);

    // The recovered host reports an idle tunnel before its answer is released, so the retry starts
    // from a tunnel that is ready to connect. Exactly one connect follows, from the first press
    // and not from the repeated ones.
    f.pushSnapshot(TunnelSnapshot::idle());
    serviceAnswered.setValue();
    f.clock.flush();
    EXPECT_EQ(f.connects, 1);
    EXPECT_EQ(shownPhase(), "connecting");
    EXPECT_EQ(starts, 1);
  }
}

TEST(HomeRouteControllerTest, InitialisesListensAfterTheFrameAndDisposesInOrder) {
  RouteFixture f;
  f.open();
  EXPECT_EQ(f.proofs, QStringList{QStringLiteral("home_route_ready")});
  EXPECT_EQ(f.page->listenerCount(), 7u);  // 1 to 8; the rescue flag listens on its own stream
  EXPECT_TRUE(f.page->homePreferencesLoaded());
  EXPECT_EQ(f.refresh->ttls.size(), 1u);
  ASSERT_TRUE(f.frame);
  // Plays the first frame, on which the eighth listener is added.
  f.frame();
  EXPECT_EQ(f.page->listenerCount(), 8u);

  // A revision reloads the preferences, but not while a location change runs.
  f.revisions.add(1);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, 2);
  // While the flag is set the reload is held back, as loading in the middle of a change could put
  // the old choice back over the new one. The count stays at 2 for the second revision.
  f.page->setLocationChangeInFlight(true);
  f.revisions.add(2);
  f.clock.flush();
  EXPECT_EQ(f.stores->selectionReads, 2);
  f.page->setLocationChangeInFlight(false);

  f.page->dispose();
  EXPECT_FALSE(f.page->attached());
  EXPECT_FALSE(f.page->backgroundUpdateCheckScheduled());
  EXPECT_TRUE(f.page->viewModel().isDisposed());
  // After dispose each source the page listened to is fired once more: a revision, a tunnel
  // snapshot, a new token, a resume and the passing of time. The unchanged counters and empty
  // lists below show that none of them still reaches the page.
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
      // The selection was made directly in the repository, so the provider is invalidated to have
      // it read again. Without this the container could still give the earlier answer, that no own
      // server is selected.
      f.container->invalidate(private_servers::selectedPrivateServerProvider);
      f.clock.flush();
    }
    auto reporter = f.recoveryReporter;
    // Nothing is reported before the first frame, in either case. The frame then brings one record
    // when a managed server is in use and none when the person's own server is selected.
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
  // The whole line is compared, and it ends with the type of the exception: its message, "pipe
  // closed", is not in the log. The view model shows no error either, since the failure was dealt
  // with at the page.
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
  // The disconnect is still asleep for its 5 s when the page is disposed and deleted. The failure
  // comes out of the advance below, and the log list must then hold exactly that one line.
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
  // The delay parks the load at the stored catalogue, after its first step. Without a session it
  // would need no fetch, so it resumes at 5 s on the way to its end, when both the page and the
  // container are gone.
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
  // Both loads are still waiting when the page is closed: the selection would arrive after 5 s,
  // and the subscription refresh would fail after 5 s. Neither may leave a trace, so the late
  // error is not logged and the preference load does not go on to fetch a catalogue.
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
  // The phase changes but the unreadable mode text is the same, so the line is not logged a second
  // time. A host that reports often would otherwise fill the log with it.
  f.pushSnapshot(withMode(TunnelPhase::degraded, "private_profile"));
  EXPECT_EQ(f.logs.count(ignored), 1);  // once while the same text stays ignored
  EXPECT_TRUE(f.settingsRepo->writes.empty());

  f.settingsRepo->failWrites = 1;
  // The spaces around the text are ignored and the mode is read as smart tunnel. This write fails,
  // and the mode must not be remembered as stored, or it would not be tried again.
  f.pushSnapshot(withMode(TunnelPhase::connected, " smart_tunnel "));
  EXPECT_TRUE(
      f.logs.contains(QStringLiteral("[HOME] Failed to persist host routing mode: StateError")));
  // Traced through the list: the failed write is entry 0, this snapshot repeats it as entry 1, the
  // same mode again writes nothing, and an empty mode writes nothing. The change to full tunnel
  // below adds entry 2.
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
    // The reconnect mark is set so that the test can show it is not acted on. After a failed load
    // the page neither connects nor plans the periodic check, and the country that had been read,
    // DE, is not taken over on its own.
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
    // A missing catalogue is an error only when there is a session to fetch it with. Signed out,
    // the page skips both the fetch and the subscription refresh, and reads the stored
    // subscription once.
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
  // The counts go from 1 to 2 for the new token. The same token again, and then the sign-out,
  // leave them at 2, so a repeated session state does not cause needless loads.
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
  // A tunnel that is already up needs no reconnect and an idle one gets exactly one. In both rows
  // the stored mark is cleared, as it would otherwise cause a connect on a later start.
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
    // This second load sees the mark as true again, since the scripted snapshot is not changed by
    // the page's write. The number of connects must still stay as it was.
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
    // Stopping one second short and then adding that second pins the first check to the end of the
    // interval. An early timer would fail the first check and a late one the second.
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
  // Going to the background does nothing by itself; the refresh belongs to the return. The host is
  // asked again then because permissions may have changed while the app was hidden.
  EXPECT_TRUE(f.hostRefreshes.isEmpty());
  f.lifecycle->setState(platform::AppLifecycleState::resumed);
  f.clock.flush();
  EXPECT_EQ(f.hostRefreshes, QStringList{QStringLiteral("home_resume_permission_preflight")});
  EXPECT_EQ(f.updates->reasons, QStringList{QStringLiteral("app_resumed")});
}

TEST(HomeRouteLocationTest, QuickLocationUnknownToTheCatalogueShowsUnavailable) {
  RouteFixture f;
  f.open();
  // The catalogue holds only DE, so ZZ cannot be resolved. The choice is nevertheless stored and
  // kept as the selected one; the page says it is unavailable and does not quietly go back to
  // another location.
  f.catalogStream.add(catalogOf("DE"));
  f.clock.flush();
  // The texts compared below are English, so the language is set here and not left to whatever the
  // page starts with.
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
  // The own server was selected before the change. It must be cleared even though the new country
  // is unknown, as the choice itself succeeded and nothing was rolled back.
  EXPECT_FALSE(await(f.servers->getSelected(), f.clock).has_value());
  EXPECT_TRUE(f.messages.isEmpty());
}

TEST(HomeRouteLocationTest, AFailedStoreIsReportedAndAClosedPageRestores) {
  {
    RouteFixture f;
    f.open();
    f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
    // The next country write fails, so the change ends before anything is stored. The person gets
    // a message and the log gets the error's type, while the text "bad" appears in neither.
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
    // The page is disposed before the change is applied, so nobody is left to carry it on to a
    // connection. The earlier selection, country and server id alike, has to be written back and
    // the own server selected again.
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
  // The missing session is noticed before the sheet is shown, so the person is not offered a list
  // that cannot be used.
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
  // The fake sheet commits DE through the view model, which stores it. countryCodes then holds DE
  // exactly once, so the page takes over the committed choice without writing it a second time.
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
  // These inputs are taken while the tunnel is idle. `enabled` is a value from that moment, so it
  // has to be asked for again after the phase changes, while the onCommitted callback taken here
  // is still good afterwards.
  catalog::ManagedLocationListInputs in = f.page->desktopLocationListInputs();
  EXPECT_TRUE(in.enabled);
  f.pushSnapshot(TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::handshaking}));
  ASSERT_EQ(f.page->viewModel().displayPhase(), HomeDisplayPhase::connecting);
  EXPECT_FALSE(f.page->desktopLocationListInputs().enabled);

  // The first selection is the one before the change and the second the committed one. The page
  // ends on DE and nothing is restored, since the list has already stored the choice itself.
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
  // A profile id is given only for a fully connected tunnel whose server id starts with
  // "private:", and the prefix is cut off: "private:own-1" gives "own-1", "srv-1" gives nothing. A
  // degraded or handshaking tunnel counts as busy, a disconnecting one does not.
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
  // Before the first snapshot there is none to look at. A null pointer is accepted and means no
  // connected profile and not busy.
  EXPECT_FALSE(privateServersConnectedProfileId(nullptr).has_value());
  EXPECT_FALSE(privateServersBusy(nullptr));
}

TEST(HomeRouteLocationTest, AFailedReconnectOntoTheNewLocationRestoresTheEarlierChoice) {
  RouteFixture f;
  f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
  f.stores->selection.setDefault(FakeAnswer<catalog::VpnSelection>::value(
      catalog::VpnSelection{.countryCode = QStringLiteral("NL")}));
  // Storing DE succeeds and the failure comes one step later, at the reconnect. By then both the
  // stored country and the selection of the own server have been changed, so both have to be put
  // back.
  f.reconnectFails = true;
  f.presentation.protection = product_truth::CustomerProtectionState::protected_;
  f.open();
  f.page->viewModel().updateLocalizations(l10n::AppLocalizationsEn());
  detach(f.servers->select(QStringLiteral("own-1")));
  f.clock.flush();
  // A reconnect is part of a location change only when the page shows a connection. Without this
  // check a page in another phase would skip that step, and the test would fail further down for a
  // reason that is hard to see.
  ASSERT_EQ(f.page->viewModel().displayPhase(), HomeDisplayPhase::connected);
  detach(f.page->selectQuickLocation(QStringLiteral("DE")));
  f.clock.flush();
  EXPECT_EQ(f.reconnects, 1);
  ASSERT_EQ(f.stores->restoredWrites.size(), 1u);
  // The stored choice is NL again, and so is the one the page shows. If just the store were
  // restored, the screen would go on naming DE until the next load.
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
    // This reconnect takes time but does not fail. The rollback below is therefore caused by the
    // page being gone when it ends, not by an error.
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
    // The restore runs with the page deleted and, in the second pass, without the container too.
    // It can therefore rely only on what the change took along when it started, here the stores
    // and the server repository, which the fixture keeps alive.
    ASSERT_EQ(f.stores->restoredWrites.size(), 1u);
    EXPECT_EQ(f.stores->restoredWrites[0].countryCode, QStringLiteral("NL"));
    const auto selected = await(f.servers->getSelected(), f.clock);
    ASSERT_TRUE(selected.has_value());
    EXPECT_EQ(selected->id, QStringLiteral("own-1"));
    EXPECT_TRUE(f.messages.isEmpty());
  }
}

// ------------------------------------------------------------ update flows

settings::UpdateCta updateCta(settings::UpdateCtaKind kind) {
  settings::UpdateCta cta;
  cta.kind = kind;
  cta.uri = *Uri::parse(u"https://downloads.quellmark.test/client/quellmark-1.2.0.msi");
  cta.installMode = kind == settings::UpdateCtaKind::directDownload
                        ? settings::UpdateInstallMode::openExternal
                        : settings::UpdateInstallMode::downloadAndInstall;
  // The hash has spaces around it and is in capitals, and the publisher below is padded too, so
  // the dialog's tests can show that both are tidied for display.
  cta.sha256 = QStringLiteral(" ABCDEF0123456789ABCDEF0123456789 ");
  cta.expectedPublisher = QStringLiteral(" Quellmark Test ");
  return cta;
}

// An update that is offered but not required. Tests that need a required one set the flag on a
// copy.
settings::UpdateRequirementState availableUpdate(settings::UpdateCtaKind kind) {
  settings::UpdateRequirementState s;
  s.available = true;
  s.cta = updateCta(kind);
  s.latestVersion = QStringLiteral("1.2.0");
  return s;
}

WindowsUpdaterReportSnapshot reportOf(const char* result, std::optional<QString> stage) {
  WindowsUpdaterReportSnapshot r;
  r.result = QString::fromLatin1(result);
  r.stage = std::move(stage);
  return r;
}

// Runs the task to its end on virtual time and gives what it threw.
std::exception_ptr finish(QCoro::Task<void> task, VirtualScheduler& clock) {
  // Two results are kept because a null error alone is ambiguous: it would look the same for a
  // task that ended well and one that has not ended. `ended` tells them apart, and the returned
  // null then means success. As with await(), the clock is flushed but not advanced.
  auto failure = std::make_shared<std::exception_ptr>();
  auto ended = std::make_shared<bool>(false);
  detach([](QCoro::Task<void> t, std::shared_ptr<std::exception_ptr> error,
            std::shared_ptr<bool> done) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (...) {
      *error = std::current_exception();
    }
    *done = true;
  }(std::move(task), failure, ended));
  clock.flush();
  EXPECT_TRUE(*ended);
  return *failure;
}

// Gives an empty string when there was no error. An exception of another type is not caught here
// and fails the test, so a wrong kind of error cannot pass as one with a wrong text.
QString messageOf(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const ClientException& e) {
    return e.message();
  }
  return {};
}

TEST(HomeUpdateFlowsTest, TheRequirementIsMappedAndATrayCheckIsAnsweredOncePerFetch) {
  RouteFixture f;
  // A required update without a call to action is no update for the page.
  f.updateState.required = true;
  f.updateState.latestVersion = QStringLiteral("9.0.0");
  f.open();
  f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  EXPECT_EQ(f.page->viewModel().updateRequirement(), HomeUpdateRequirementState{});

  settings::UpdateRequirementState required = f.updateState;
  required.cta = updateCta(settings::UpdateCtaKind::windowsInstaller);
  f.pushUpdate(required);
  EXPECT_TRUE(f.page->viewModel().updateRequirement().required);
  EXPECT_EQ(f.page->viewModel().updateRequirement().reason,
            QStringLiteral("Update the app to connect."));
  f.pushUpdate(availableUpdate(settings::UpdateCtaKind::windowsInstaller));
  EXPECT_EQ(f.page->viewModel().updateRequirement().reason,
            QStringLiteral("Version 1.2.0 is available."));
  EXPECT_EQ(f.page->viewModel().updateRequirement().targetVersion, QStringLiteral("1.2.0"));

  // Tray checks, in turn.
  auto trayCheck = [](int minute) {
    settings::UpdateRequirementState s;
    s.reason = QStringLiteral("shell_menu_update");
    // The fetch time is what tells one check from another: two states with the same minute come
    // from the same manifest fetch, and a new minute is a new check.
    s.fetchedAt = UtcMicros{std::chrono::minutes{minute}};
    return s;
  };
  f.pushUpdate(trayCheck(1));
  ASSERT_EQ(f.messages, QStringList{QStringLiteral("No updates")});
  EXPECT_EQ(f.messageDurations.back(), 3000ms);
  // The same manifest fetch seen again says nothing.
  settings::UpdateRequirementState again = trayCheck(1);
  // The elapsed time is changed so that the pushed state differs from the last one and the page
  // has something to react to. The fetch time is the same, and so the message is not shown again.
  again.elapsedMs = 12;
  f.pushUpdate(again);
  // A forced check that fell back to the cache, or no manifest at all.
  settings::UpdateRequirementState stale = trayCheck(2);
  // Minutes 2 and 3 are new, so these two are not silent as repeats. They are silent because the
  // check did not get a fresh manifest, and "No updates" would claim more than is known.
  stale.forceStale = true;
  f.pushUpdate(stale);
  settings::UpdateRequirementState unavailable = trayCheck(3);
  unavailable.metadataUnavailable = true;
  f.pushUpdate(unavailable);
  EXPECT_EQ(f.messages.size(), 1);
  // An update found by the tray check offers the notice again.
  const auto prompts = f.page->viewModel().desktopUpdatePromptRequests();
  settings::UpdateRequirementState found =
      availableUpdate(settings::UpdateCtaKind::windowsInstaller);
  found.reason = QStringLiteral("shell_menu_update");
  found.fetchedAt = UtcMicros{std::chrono::minutes{4}};
  f.pushUpdate(found);
  EXPECT_EQ(f.page->viewModel().desktopUpdatePromptRequests(), prompts + 1);
  EXPECT_EQ(f.messages.size(), 1);
}

TEST(HomeUpdateFlowsTest, AConfirmedInstallFollowsTheReportToTheStagedFileAndRestartAppliesIt) {
  RouteFixture f;
  f.updateState = availableUpdate(settings::UpdateCtaKind::windowsInstaller);
  f.initialSnapshot = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected});
  f.dialogs->answer = QVariant(true);
  f.open();
  f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  HomeViewModel& vm = f.page->viewModel();

  EXPECT_EQ(finish(vm.openAvailableUpdate(), f.clock), nullptr);
  ASSERT_EQ(f.dialogs->shown.size(), 1u);
  // The dialog shows the hash trimmed, in lower case and cut to its first 12 characters with an
  // ellipsis.
  EXPECT_TRUE(f.dialogs->shown[0]["body"].toString().contains(
      QStringLiteral("\nSHA-256: abcdef012345…\n")));
  ASSERT_EQ(f.updater->requests.size(), 1u);
  const WindowsUpdaterLaunchRequest& launch = f.updater->requests[0];
  EXPECT_EQ(launch.channel, QStringLiteral("stable"));
  EXPECT_TRUE(launch.interactive);
  EXPECT_FALSE(launch.applyStaged);
  EXPECT_FALSE(launch.required);
  EXPECT_EQ(launch.targetVersion, QStringLiteral("1.2.0"));
  // The tunnel was up: it comes back after the update.
  std::optional<settings::DesktopUpdaterUxState> stored;
  detach(readUpdaterState(f.settingsRepo, &stored));
  f.clock.flush();
  // Starting the installer will take the tunnel down, so the wish to come back is written to the
  // store before that. The next start of the page reads this mark.
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->reconnectAfterUpdate);

  // No report yet: a read every 250 ms, and on.
  f.clock.advance(1000ms);
  // Reads fall at 250, 500, 750 and 1000 ms, which makes four. There is none at the launch itself,
  // and finding no report does not end the polling.
  EXPECT_EQ(f.updater->reads, 4);
  EXPECT_TRUE(f.page->updaterReportPolling());

  WindowsUpdaterReportSnapshot downloading = reportOf("running", QStringLiteral("downloading"));
  downloading.progressPercent = 40;
  downloading.downloadedBytes = 40;
  downloading.totalBytes = 100;
  f.updater->report = downloading;
  f.clock.advance(250ms);
  EXPECT_EQ(vm.desktopUpdaterState().phase, settings::DesktopUpdaterPhase::downloading);
  EXPECT_EQ(vm.updateStatusMessage(), QStringLiteral("Download Quellmark 1.2.0 (40%)…"));

  WindowsUpdaterReportSnapshot staged = reportOf("staged", std::nullopt);
  staged.downloadedPath = QStringLiteral("C:/Updates/quellmark-1.2.0.msi");
  f.updater->report = staged;
  f.clock.advance(250ms);
  EXPECT_EQ(vm.desktopUpdaterState().phase, settings::DesktopUpdaterPhase::restartReady);
  EXPECT_EQ(vm.updateStatusMessage(), QStringLiteral("Version 1.2.0 is ready. Restart to finish."));
  EXPECT_EQ(f.page->stagedUpdatePath(), QStringLiteral("C:/Updates/quellmark-1.2.0.msi"));
  // This is the sixth read: four without a report, one while downloading and one that found the
  // staged file. A staged result is final, so two more seconds must not add another.
  const int readsWhenStaged = f.updater->reads;
  f.clock.advance(2000ms);
  EXPECT_EQ(f.updater->reads, readsWhenStaged);
  EXPECT_FALSE(f.page->updaterReportPolling());

  // The restart installs the staged file without asking or downloading.
  f.updater->report.reset();
  EXPECT_EQ(finish(vm.restartToUpdate(), f.clock), nullptr);
  EXPECT_EQ(f.dialogs->shown.size(), 1u);
  // The second launch carries the path kept from the report. It is not interactive and no dialog
  // is shown, because the person agreed before the download and has now pressed restart.
  ASSERT_EQ(f.updater->requests.size(), 2u);
  EXPECT_TRUE(f.updater->requests[1].applyStaged);
  EXPECT_FALSE(f.updater->requests[1].interactive);
  EXPECT_EQ(f.updater->requests[1].stagedPath, QStringLiteral("C:/Updates/quellmark-1.2.0.msi"));
  EXPECT_TRUE(f.page->updaterReportPolling());

  // Polling without a report ends only with the page.
  f.clock.advance(500ms);
  const int readsBeforeClose = f.updater->reads;
  // The restart launch begins polling anew, and 500 ms bring two reads. Only the disposal below
  // ends them, since no report ever comes.
  EXPECT_EQ(readsBeforeClose, readsWhenStaged + 2);
  f.page->dispose();
  f.clock.advance(2000ms);
  EXPECT_EQ(f.updater->reads, readsBeforeClose);
}

TEST(HomeUpdateFlowsTest, AFailedReportShowsItsReasonAndStopsPolling) {
  RouteFixture f;
  f.updateState = availableUpdate(settings::UpdateCtaKind::windowsInstaller);
  f.dialogs->answer = QVariant(true);
  f.open();
  f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  EXPECT_EQ(finish(f.page->viewModel().openAvailableUpdate(), f.clock), nullptr);
  WindowsUpdaterReportSnapshot failed = reportOf("fail", QStringLiteral("verify"));
  failed.reason = QStringLiteral("The installer's signature does not match.");
  // A single poll is enough: the failed result is final, its own reason becomes the text on the
  // page, and the polling stops.
  f.updater->report = failed;
  f.clock.advance(250ms);
  EXPECT_EQ(f.page->viewModel().desktopUpdaterState().phase, settings::DesktopUpdaterPhase::error);
  EXPECT_EQ(f.page->viewModel().updateStatusMessage(), failed.reason);
  EXPECT_FALSE(f.page->updaterReportPolling());
}

TEST(HomeUpdateFlowsTest, CancellingIsNoFailureAndADialogConfirmationIsNotAskedAgain) {
  // Three answers that must not install: a plain no, a dismissal without a value, and the text
  // "true", which would count as a yes if the answer were merely converted to a bool.
  for (const std::optional<QVariant>& answer :
       {std::optional<QVariant>(QVariant(false)), std::optional<QVariant>(),
        // Only the button's own answer installs.
        std::optional<QVariant>(QVariant(QStringLiteral("true")))}) {
    RouteFixture f;
    f.updateState = availableUpdate(settings::UpdateCtaKind::windowsInstaller);
    f.dialogs->answer = answer;
    f.open();
    f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
    // Backing out must leave the updater state exactly as it was. A page left in a started phase
    // would show progress for an update that nobody launched.
    const settings::DesktopUpdaterUxState before = f.page->viewModel().desktopUpdaterState();
    EXPECT_EQ(finish(f.page->viewModel().openAvailableUpdate(), f.clock), nullptr);
    EXPECT_EQ(f.dialogs->shown.size(), 1u);
    EXPECT_TRUE(f.updater->requests.empty());
    EXPECT_FALSE(f.page->viewModel().errorMessage().has_value());
    EXPECT_EQ(f.page->viewModel().desktopUpdaterState(), before);
    EXPECT_FALSE(f.page->updaterReportPolling());
  }
  RouteFixture f;
  f.updateState = availableUpdate(settings::UpdateCtaKind::windowsInstaller);
  f.open();
  f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  // The presenter has no answer here and would dismiss a dialog. The launch can therefore only go
  // through because the page does not ask again.
  f.page->viewModel().markDesktopUpdateConfirmedInDialog();
  EXPECT_EQ(finish(f.page->viewModel().openAvailableUpdate(), f.clock), nullptr);
  EXPECT_TRUE(f.dialogs->shown.empty());
  EXPECT_EQ(f.updater->requests.size(), 1u);
}

TEST(HomeUpdateFlowsTest, FailuresCarryTheTextToShow) {
  using Kind = settings::UpdateCtaKind;
  // Each row prepares the fakes, runs one way of opening the update and names the text to show.
  // `arrange` works on the fixture before it is opened.
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(RouteFixture&)> arrange;
    std::function<QCoro::Task<void>(HomeRouteController&)> run;
    const char* message;
  };
  auto open = [](HomeRouteController& page) { return page.openUpdate(); };
  const std::vector<Case> cases{
      {"browser refuses the update page", Kind::directDownload,
       [](RouteFixture& f) { f.browser->answer = false; }, open, "Couldn’t open the update page."},
      {"browser refuses the download page", Kind::windowsInstaller,
       [](RouteFixture& f) { f.browser->answer = false; },
       [](HomeRouteController& page) { return page.openUpdateFallback(); },
       "Couldn’t open the download page."},
      {"launch fails silently", Kind::windowsInstaller,
       [](RouteFixture& f) {
         f.updater->answer = {.status = WindowsUpdaterLaunchStatus::updaterMissing};
       },
       open, "Couldn’t start the update."},
      {"launch fails with a message", Kind::windowsInstaller,
       [](RouteFixture& f) {
         f.updater->answer = {.status = WindowsUpdaterLaunchStatus::launchFailed,
                              .message = QStringLiteral("Updater executable not found.")};
       },
       open, "Updater executable not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteFixture f;
    f.updateState = availableUpdate(c.kind);
    f.dialogs->answer = QVariant(true);
    c.arrange(f);
    f.open();
    f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
    // The text is taken from the exception that leaves the call, which is what the view model
    // would show. No exception at all would give an empty string and fail the comparison.
    EXPECT_EQ(messageOf(finish(c.run(*f.page), f.clock)), QString::fromUtf8(c.message));
  }
}

TEST(HomeUpdateFlowsTest, ADirectDownloadOpensTheBrowserAndNeverTheUpdater) {
  RouteFixture f;
  f.updateState = availableUpdate(settings::UpdateCtaKind::directDownload);
  f.open();
  f.page->dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  EXPECT_EQ(finish(f.page->viewModel().openAvailableUpdate(), f.clock), nullptr);
  ASSERT_EQ(f.browser->launched.size(), 1);
  // The address opened is the one from the call to action. Neither the dialog nor the updater
  // takes part, as the file is fetched in the browser and not by the app.
  EXPECT_EQ(f.browser->launched[0].toString(), f.updateState.cta->uri.toString());
  EXPECT_TRUE(f.updater->requests.empty());
  EXPECT_TRUE(f.dialogs->shown.empty());
  EXPECT_FALSE(f.page->viewModel().errorMessage().has_value());
}

TEST(HomeUpdateFlowsTest, OnlyTheMacosInstallerPromisesAPasswordPrompt) {
  using Kind = settings::UpdateCtaKind;
  struct Case {
    Kind kind;
    const char* locale;
    const char* ending;
  };
  for (const Case& c : {
           // Each installer kind is checked in both languages and by the end of the body, so a
           // Windows text that also spoke of a password would fail. The macOS sentence is added
           // after the one they share.
           Case{Kind::windowsInstaller, "en", "\n\nWe’ll check the file before installing."},
           Case{Kind::windowsInstaller, "ru", "\n\nПеред установкой проверим файл."},
           Case{Kind::macosInstaller, "en",
                "\n\nWe’ll check the file before installing. macOS will ask for your password."},
           Case{Kind::macosInstaller, "ru",
                "\n\nПеред установкой проверим файл. macOS запросит пароль администратора."},
       }) {
    const auto& l10n = l10n::lookupAppLocalizations(QString::fromLatin1(c.locale));
    const TrustedUpdateConfirmation dialog =
        trustedDesktopUpdateConfirmation(updateCta(c.kind), l10n);
    EXPECT_TRUE(dialog.body.endsWith(QString::fromUtf8(c.ending))) << dialog.body.toStdString();
  }
  // The detail lines, and two blank lines meeting when there are none.
  const auto& en = l10n::lookupAppLocalizations(QStringLiteral("en"));
  // The publisher is trimmed, the hash shortened, and the source given as the host name alone and
  // not as the whole address.
  const TrustedUpdateConfirmation full =
      trustedDesktopUpdateConfirmation(updateCta(Kind::windowsInstaller), en);
  EXPECT_TRUE(
      full.body.contains(QStringLiteral("\n\nPublisher: Quellmark Test\nSHA-256: "
                                        "abcdef012345…\nSource: downloads.quellmark.test\n\n")));
  EXPECT_EQ(full.title, QStringLiteral("Install the update?"));
  EXPECT_EQ(full.confirmLabel, QStringLiteral("Download and install"));
  // A publisher of spaces and an empty address leave out their lines completely. The hash has just
  // three characters, fewer than the 12 that are shown, so it appears whole as "abc", still
  // followed by the ellipsis.
  settings::UpdateCta bare = updateCta(Kind::windowsInstaller);
  bare.sha256 = QStringLiteral("AbC");
  bare.expectedPublisher = QStringLiteral("  ");
  bare.uri = Uri{};
  const QString body = trustedDesktopUpdateConfirmation(bare, en).body;
  EXPECT_TRUE(body.contains(QStringLiteral("\n\nSHA-256: abc…\n\n"))) << body.toStdString();
}

TEST(HomeUpdateNoticeTest, ThePageOffersTheNoticeByKeyAndTheRestartMessageWhenReady) {
  RouteFixture f;
  f.asPageObject = true;
  f.updateState = availableUpdate(settings::UpdateCtaKind::windowsInstaller);
  f.open();
  HomeRoutePageObject& page = *f.pageObject;
  page.controller().dependenciesChanged(l10n::lookupAppLocalizations(QStringLiteral("en")));
  QQuickItem host;
  page.setHostItem(&host);
  HomePageModel& home = page.home();

  QVariantMap notice = home.desktopUpdateNotice();
  // The key joins the kind of update, the version, the address, the hash as it was received,
  // spaces included, and the updater's phase. A change in any of these gives a new key, so the
  // page can tell a new notice from one already seen.
  EXPECT_EQ(notice["key"].toString(),
            QStringLiteral("available|1.2.0|https://downloads.quellmark.test/client/"
                           "quellmark-1.2.0.msi| ABCDEF0123456789ABCDEF0123456789 |") +
                settings::wireName(page.controller().viewModel().desktopUpdaterState().phase));
  EXPECT_FALSE(notice["required"].toBool());
  EXPECT_TRUE(notice["managed"].toBool());
  EXPECT_FALSE(notice.contains(QStringLiteral("toastKey")));

  // The sheet's answer: only the action names count.
  QStringList closes;
  QObject::connect(&home, &HomePageModel::desktopUpdateNoticeClosed,
                   [&closes](const QString& action) { closes << action; });
  // A known action name is passed on as it is. An unknown name and a value that is not text both
  // close the notice with an empty action, so the QML side still learns that it was closed.
  for (const QVariant& answer : {QVariant(QStringLiteral("remindLater")),
                                 QVariant(QStringLiteral("uninstall")), QVariant(3)}) {
    f.dialogs->answer = answer;
    home.showDesktopUpdateNotice(false);
    f.clock.flush();
  }
  EXPECT_EQ(closes, (QStringList{"remindLater", "", ""}));
  EXPECT_EQ(f.dialogs->shown.back()["openedWith"].toMap()["key"], notice["key"]);
  EXPECT_EQ(f.dialogs->required, 0);

  // A required update asks for a sheet only its own buttons close.
  settings::UpdateRequirementState required = f.updateState;
  required.required = true;
  // Making the same update required changes the start of its key from "available" to "required",
  // so it counts as a new notice even if the earlier one was put off.
  f.pushUpdate(required);
  EXPECT_TRUE(home.desktopUpdateNotice()["key"].toString().startsWith(u"required|1.2.0|"));
  home.showDesktopUpdateNotice(true);
  f.clock.flush();
  EXPECT_EQ(f.dialogs->required, 1);

  // Ready to restart: the message with its own key, and a restart behind
  // its action.
  page.controller().viewModel().applyNativeUpdateProgress(
      settings::DesktopUpdaterPhase::restartReady);
  // The notice has to be read again, as the map taken earlier is a copy. Its toast key is built
  // from the current key, whose phase part has changed, so it differs from the keys seen before.
  notice = home.desktopUpdateNotice();
  EXPECT_EQ(notice["toastKey"].toString(), notice["key"].toString() + QStringLiteral("|toast"));
  EXPECT_EQ(notice["toastMessage"].toString(),
            QStringLiteral("Version 1.2.0 is ready. Restart to finish."));
  // This is the container's own messenger and not the fixture's message list. It can hold a
  // lasting message with an action, which a timed text cannot.
  auto messenger = f.container->read(platform::transientMessengerProvider);
  home.showRestartMessage(notice["toastMessage"].toString());
  EXPECT_TRUE(messenger->persistent());
  EXPECT_EQ(messenger->actionLabel(), QStringLiteral("Restart"));
  f.dialogs->answer = QVariant(true);
  // Pressing the message's action must lead to the updater. One request in total also shows that
  // the notices opened and closed above launched nothing.
  messenger->triggerAction();
  f.clock.flush();
  EXPECT_EQ(f.updater->requests.size(), 1u);

  // The text form keeps the leading underscore and the type name in front of the value. Changing
  // either changes this text, which is compared in full here.
  EXPECT_EQ(toString(DesktopUpdateNoticeAction::open),
            QStringLiteral("_DesktopUpdateNoticeAction.open"));
  EXPECT_EQ(toString(DesktopUpdateNoticeAction::fallbackDownload),
            QStringLiteral("_DesktopUpdateNoticeAction.fallbackDownload"));
}

}  // namespace
}  // namespace qm::client::vpn
