/*
 * Exercises the actions behind the settings page and the about sheet with fakes in place of the
 * app's services. A fixture fills a set of ports with lambdas that append to lists, so a test sets
 * up its members, runs one action to its end and reads back what was launched, shown, logged or
 * navigated to. A copied port set lets a test replace a single port and build a second actions
 * object from it. The about sheet is tested apart from the fixture, first as plain content
 * computed from an update state and then as a model whose check is held open until the test
 * completes it.
 */
#include "client/app/features/settings/presentation/settings_route_actions.hpp"

#include "client/app/features/settings/presentation/about_sheet.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

#include <QCoreApplication>
#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using platform::testing::FakeClipboard;
using platform::testing::FakeUrlLauncher;

// A message as the page would show it, with the time it stays up.
struct Shown {
  QString text;
  std::chrono::milliseconds duration;
};

// Answers update checks with a prepared state or an error, and notes the updater phase the view
// model had at the moment of the check.
class ScriptedUpdates final : public UpdateRequirementController {
 public:
  UpdateRequirementState answer;
  bool fails = false;
  QStringList reasons;
  std::vector<DesktopUpdaterPhase> phaseDuringCheck;
  // Set by the fixture after the view model has loaded. While it is null no phase is recorded.
  std::shared_ptr<SettingsViewModel> model;
  QCoro::Task<UpdateRequirementState> evaluateForeground(QString reason, bool force) override {
    // A forced check is marked in the text itself, so "shell_menu_update" with force becomes
    // "shell_menu_update:forced".
    reasons << reason + (force ? QStringLiteral(":forced") : QString());
    // Recorded before the possible throw, so a check that fails leaves its phase as well.
    if (model) phaseDuringCheck.push_back(model->snapshot().desktopUpdaterState.phase);
    // This function is a coroutine, so the error is carried by the task and reaches whoever awaits
    // it.
    if (fails) throw StateError(QStringLiteral("manifest down"));
    co_return UpdateRequirementState(answer);
  }
  QCoro::Task<UpdateRequirementState> evaluateNow(QString, bool) override {
    auto copy = answer;
    co_return copy;
  }
  QCoro::Task<void> ignoreAvailableUpdate() override { co_return; }
  void requireRuntimeUpdate() override {}
  UpdateRequirementState state() const override { return answer; }
};

// The catalogue repository's stores, recording what the picker asks of them.
class RecordingLocationStores final : public vpn::HomeRouteStores {
 public:
  QStringList calls;
  QCoro::Task<catalog::VpnSelection> restoreSelection() override { co_return {}; }
  QCoro::Task<catalog::VpnSavedLocations> restoreSavedLocations() override { co_return {}; }
  QCoro::Task<std::optional<catalog::VpnCatalogSnapshot>> readCatalogCache() override {
    co_return std::nullopt;
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchCatalogIfStale(QString,
                                                               std::chrono::seconds) override {
    co_return {};
  }
  QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> readSubscriptionCache(
      std::optional<QString>) override {
    co_return std::nullopt;
  }
  QCoro::Task<catalog::VpnSelection> persistCountrySelection(QString code) override {
    // Shares one list with the catalogue fetch, so a test can compare the order of the two as well
    // as their arguments.
    calls << QStringLiteral("persist:") + code;
    co_return {};
  }
  QCoro::Task<catalog::VpnCatalogSnapshot> fetchForCurrentSession(
      std::chrono::seconds maxAge) override {
    // Records the accepted age in seconds: 15 minutes is written as "fetch:900".
    calls << QStringLiteral("fetch:%1").arg(maxAge.count());
    co_return {};
  }
  std::function<void()> captureSessionGuard() override {
    // A guard that does nothing when called, so it doesn't interrupt a location change.
    return [] {};
  }
  QCoro::Task<catalog::VpnSavedLocations> clearSavedLocations() override { co_return {}; }
  QCoro::Task<catalog::VpnSavedLocations> setFavoriteCountry(QString, bool) override {
    co_return {};
  }
  QCoro::Task<void> persistSelection(std::optional<QString>, std::optional<QString>,
                                     catalog::VpnSelectionPreference) override {
    co_return;
  }
};

// Holds everything the ports read and write. Most ports capture the fixture, so changing a flag or
// a state affects actions that already exist.
struct SettingsRouteActionsTest : ::testing::Test {
  void SetUp() override {
    // The load is finished before a test body starts, so tests begin with a loaded snapshot.
    auto loading = viewModel->load();
    runTask(std::move(loading));
    updates->model = viewModel;
  }
  // The fixture outlives every read it answers; a copy of the cached
  // record leaves the fixture's own in place.
  static QCoro::Task<std::optional<account::AccountSnapshot>> readCache(
      SettingsRouteActionsTest* fixture, QString sessionId) {
    // Noted before the answer, so an empty cache still counts as a read. The fixture arrives as a
    // parameter and is therefore kept in the coroutine's frame, not in a lambda's captures.
    fixture->cacheReads << sessionId;
    co_return std::optional<account::AccountSnapshot>(fixture->cached);
  }
  // Builds a new actions object from the fixture as it is now. Launcher, clipboard, view model,
  // updates and tunnel bridge are copied as shared pointers, so replacing one of those members
  // needs another call. State behind the lambdas, such as the session or the tunnel, is read when
  // a port is called.
  std::shared_ptr<SettingsRouteActions> make() {
    SettingsRoutePorts p;
    p.webBase = [] { return QStringLiteral("https://quellmark.net"); };
    p.languageCode = QStringLiteral("en");
    p.launcher = launcher;
    p.clipboard = clipboard;
    p.showMessage = [this](const QString& text, std::chrono::milliseconds d) {
      shown.push_back({text, d});
    };
    p.log = [this](const QString& line) { logged << line; };
    // Tells the actions whether the page is still there. Tests clear it to play a page that was
    // left while work was running.
    p.attached = [this] { return pageShown; };
    p.go = [this](const QString& location) { went << location; };
    p.push = [this](const QString& location) { pushed << location; };
    p.session = [this] { return session; };
    p.readAccountCache = [this](QString sessionId) {
      return readCache(this, std::move(sessionId));
    };
    p.refreshAccount = [this](QString token,
                              QString sessionId) -> QCoro::Task<account::AccountSnapshot> {
      // Token and session id are joined with a slash, as in "token/session-1", and are noted even
      // when the refresh then fails.
      refreshes << token + QLatin1Char('/') + sessionId;
      if (refreshFails) throw StateError(QStringLiteral("offline"));
      co_return account::AccountSnapshot(refreshed);
    };
    p.viewModel = viewModel;
    p.updates = updates;
    // Read again on each call, which lets one actions object be tested against a series of tunnel
    // phases.
    p.tunnelSnapshot = [this] { return tunnel; };
    p.connect = [this]() -> QCoro::Task<void> {
      steps << QStringLiteral("connect");
      co_return;
    };
    p.reconnect = [this]() -> QCoro::Task<void> {
      steps << QStringLiteral("reconnect");
      co_return;
    };
    p.setProtocolPreference = [this](vpn::VpnProtocolPreference, bool) -> QCoro::Task<void> {
      // Fails inside the task, so the action meets the error when it awaits the change, as with a
      // store that can't write.
      if (protocolFails) throw StateError(QStringLiteral("vault"));
      co_return;
    };
    p.locationSession = [this]() -> QCoro::Task<std::optional<session::SessionState>> {
      co_return std::optional<session::SessionState>(locationSession);
    };
    p.locationStores = [this] { return locationStores; };
    p.invalidateServiceCatalog = [this] { ++catalogInvalidations; };
    p.showLocationPicker = [this](catalog::ManagedLocationPickerInputs in) {
      // Forwards to a static coroutine, which keeps the fixture pointer and the inputs in its own
      // frame while it is suspended.
      return pickLocation(this, std::move(in));
    };
    p.tunnelBridge = tunnelBridge;
    return std::make_shared<SettingsRouteActions>(std::move(p));
  }
  // The picker as a person uses it: the catalogue loads, a country is
  // chosen and stored, and the page may be left meanwhile.
  static QCoro::Task<void> pickLocation(SettingsRouteActionsTest* self,
                                        catalog::ManagedLocationPickerInputs in) {
    // Noted before the possible failure, so a picker that opens and then fails can be told from
    // one that wasn't opened.
    self->pickerLocales << in.localeName;
    if (self->pickerFails) throw TimeoutException(QStringLiteral("catalog"));
    const QString code = QStringLiteral("DE");
    // Goes through the inputs the actions supplied, and so ends up in the recording stores as a
    // catalogue fetch.
    auto loading = in.loadCatalog();
    co_await std::move(loading);
    in.onCatalogLoaded();
    auto storing = in.persistCountrySelection(code);
    co_await std::move(storing);
    // Changed after the country is stored and before the choice is reported, which is the gap in
    // which a person may leave the page.
    self->pageShown = self->shownWhenChosen;
    auto chosen = in.onLocationChosen(code, std::nullopt, vpn::VpnTransportMode::stable);
    co_await std::move(chosen);
  }
  void setUpdaterPhase(DesktopUpdaterPhase phase) {
    // Copies the current updater state with another phase and waits for the change, so the phase
    // is in place when the next action starts.
    runTask(viewModel->setDesktopUpdaterState(
        viewModel->snapshot().desktopUpdaterState.copyWith({.phase = phase})));
  }
  DesktopUpdaterPhase updaterPhase() const {
    return viewModel->snapshot().desktopUpdaterState.phase;
  }

  // Must stay above the view model: members are initialised in order of declaration, and the view
  // model's initialiser uses the repository.
  std::shared_ptr<testing::FakeSettingsRepository> repository =
      std::make_shared<testing::FakeSettingsRepository>();
  std::shared_ptr<SettingsViewModel> viewModel =
      std::make_shared<SettingsViewModel>(repository, SettingsChangeCallbacks{});
  std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
  std::shared_ptr<FakeUrlLauncher> launcher = std::make_shared<FakeUrlLauncher>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::vector<Shown> shown;
  QStringList logged, went, pushed, cacheReads, refreshes, steps;
  // Access token and session id used for the support link. Empty means signed out, independently
  // of the session the location picker uses.
  std::optional<std::pair<QString, QString>> session;
  std::optional<account::AccountSnapshot> cached;
  account::AccountSnapshot refreshed;
  bool refreshFails = false;
  bool protocolFails = false;
  std::optional<tunnel::TunnelSnapshot> tunnel;
  bool pageShown = true;
  // Signed in by default, so the picker tests need to change it just for the failing cases.
  std::optional<session::SessionState> locationSession = session::SessionState{
      .status = session::SessionStatus::authenticated, .accessToken = QStringLiteral("token")};
  std::shared_ptr<RecordingLocationStores> locationStores =
      std::make_shared<RecordingLocationStores>();
  int catalogInvalidations = 0;
  bool pickerFails = false;
  // Becomes pageShown once the picker has stored its choice. False plays a page left before the
  // choice arrived.
  bool shownWhenChosen = true;
  QStringList pickerLocales;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> tunnelBridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
};

// The settings and update fakes answer every read with what the test set: a
// second read sees the same snapshot and state, not what the first one left.
TEST(SettingsFakesTest, EveryReadAnswersWhatTheTestSet) {
  testing::FakeSettingsRepository settings;
  settings.snapshot.desktopUpdaterState.targetVersion = QStringLiteral("0.4.0");
  settings.snapshot.localSiteRules = *runtime::LocalSiteRules::fromText(
      QStringLiteral("site.example"), runtime::LocalSiteRulesMode::exceptions);
  testing::FakeUpdateRequirementController updates;
  updates.evaluated.latestVersion = QStringLiteral("0.5.0");
  // Two reads are needed: a fake that moved its member into the first answer would pass read 1 and
  // return an emptied value in read 2.
  for (int read = 1; read <= 2; ++read) {
    SCOPED_TRACE(read);
    const SettingsSnapshot loaded = runTask(settings.load());
    EXPECT_EQ(loaded.desktopUpdaterState.targetVersion, QStringLiteral("0.4.0"));
    EXPECT_EQ(loaded.localSiteRules.rules().size(), 1);
    EXPECT_EQ(runTask(updates.evaluateForeground(QString(), false)).latestVersion,
              QStringLiteral("0.5.0"));
    EXPECT_EQ(runTask(updates.evaluateNow(QString(), false)).latestVersion,
              QStringLiteral("0.5.0"));
  }
}

TEST_F(SettingsRouteActionsTest, UpdateStatusWhileRestartReadyGoesHomeWithoutACheck) {
  // An update that is ready to install makes another check pointless, and the phase must come out
  // unchanged.
  setUpdaterPhase(DesktopUpdaterPhase::restartReady);
  runTask(make()->checkForUpdates());
  EXPECT_TRUE(updates->reasons.isEmpty());
  EXPECT_EQ(went, QStringList{QStringLiteral("/home")});
  EXPECT_EQ(updaterPhase(), DesktopUpdaterPhase::restartReady);
}

TEST_F(SettingsRouteActionsTest, ManualCheckStoresWhatItLearnt) {
  // Nothing found: idle and "No updates" for 3 s, after checking meanwhile.
  updates->answer.fetchedAt = UtcMicros{std::chrono::microseconds{1}};
  // The prepared state has a fetch time and no offer, which is what counts as a confirmed "No
  // updates".
  runTask(make()->checkForUpdates());
  EXPECT_EQ(updates->reasons, QStringList{QStringLiteral("shell_menu_update:forced")});
  // Seen from inside the check: the phase moved to checking before the controller was asked, and
  // is idle again afterwards.
  EXPECT_EQ(updates->phaseDuringCheck, std::vector{DesktopUpdaterPhase::checking});
  EXPECT_EQ(updaterPhase(), DesktopUpdaterPhase::idle);
  // Ends the test if the message is missing, since the next lines index into the list.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, QStringLiteral("No updates"));
  EXPECT_EQ(shown[0].duration, std::chrono::milliseconds{3000});
  EXPECT_TRUE(went.isEmpty());

  // A stale or unavailable manifest keeps the old state silently.
  for (auto stale :
       {&UpdateRequirementState::forceStale, &UpdateRequirementState::metadataUnavailable}) {
    // Downloading differs from both idle and checking, so the expectation below can tell a
    // restored phase from a reset one.
    setUpdaterPhase(DesktopUpdaterPhase::downloading);
    shown.clear();
    // Starts from a blank state so that the one flag picked by the member pointer is the sole
    // cause of the outcome.
    updates->answer = {};
    updates->answer.*stale = true;
    runTask(make()->checkForUpdates());
    EXPECT_EQ(updaterPhase(), DesktopUpdaterPhase::downloading);
    EXPECT_TRUE(shown.empty());
  }

  // A failed check restores it as well.
  updates->fails = true;
  // The error must not leave the action: runTask returns normally, the phase set before is back
  // and no message appears.
  runTask(make()->checkForUpdates());
  EXPECT_EQ(updaterPhase(), DesktopUpdaterPhase::downloading);
  EXPECT_TRUE(shown.empty());

  // Found: available with its version, and the home screen.
  setUpdaterPhase(DesktopUpdaterPhase::idle);
  updates->fails = false;
  updates->answer = {};
  updates->answer.available = true;
  updates->answer.latestVersion = QStringLiteral("0.4.0");
  runTask(make()->checkForUpdates());
  EXPECT_EQ(updaterPhase(), DesktopUpdaterPhase::updateAvailable);
  EXPECT_EQ(viewModel->snapshot().desktopUpdaterState.targetVersion, QStringLiteral("0.4.0"));
  // Exactly one entry, so none of the earlier checks in this test moved to the home screen.
  EXPECT_EQ(went, QStringList{QStringLiteral("/home")});
}

TEST_F(SettingsRouteActionsTest, SupportLinkUsesTheAccountItCanTrust) {
  // Signed out: neither cache nor refresh; the default link with its locale.
  runTask(make()->openSupport());
  EXPECT_TRUE(cacheReads.isEmpty());
  EXPECT_TRUE(refreshes.isEmpty());
  ASSERT_EQ(launcher->launched.size(), 1);
  EXPECT_EQ(launcher->launched[0].toString(),
            QStringLiteral("https://quellmark.net/support?locale=en"));

  // A failed refresh: the cached help address, logged by type only.
  session = std::make_pair(QStringLiteral("token"), QStringLiteral("session-1"));
  // Cached and refreshed accounts have different contents, so the launched address shows which of
  // them was used.
  cached = account::AccountSnapshot{};
  cached->helpUrl = QStringLiteral("https://quellmark.net/help/cached");
  refreshFails = true;
  runTask(make()->openSupport());
  EXPECT_EQ(cacheReads, QStringList{QStringLiteral("session-1")});
  // The first half of the session pair is sent as the token and the second as the session id. The
  // cache is asked with the id alone.
  EXPECT_EQ(refreshes, QStringList{QStringLiteral("token/session-1")});
  EXPECT_EQ(launcher->launched.last().toString(),
            QStringLiteral("https://quellmark.net/help/cached"));
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith(QStringLiteral("[SETTINGS] Account refresh unavailable: ")));
  // The thrown message was "offline". The log may carry the error's type but not its text.
  EXPECT_FALSE(logged[0].contains(QStringLiteral("offline")));
}

TEST_F(SettingsRouteActionsTest, ARejectedOrUnopenedLinkIsCopiedWithAMessage) {
  // Rejected by the allow-list: the default link is copied.
  session = std::make_pair(QStringLiteral("token"), QStringLiteral("session-1"));
  refreshed.helpUrl = QStringLiteral("https://quellmark.net/help/fresh");
  // Works on a copy of the ports, so the stricter check applies to this one actions object and not
  // to those made later.
  SettingsRoutePorts ports = make()->ports();
  ports.isUrlApproved = [](const QString&) { return false; };
  // The temporary actions object lives until the end of this statement, and runTask finishes
  // within it, so the task doesn't outlast its owner.
  runTask(std::make_shared<SettingsRouteActions>(ports)->openSupport());
  EXPECT_TRUE(launcher->launched.isEmpty());
  // The account's own help address was refused, so it isn't copied either. The clipboard gets the
  // default support link.
  EXPECT_EQ(clipboard->value, QStringLiteral("https://quellmark.net/support?locale=en"));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, QStringLiteral("Couldn’t open the browser. Link copied."));
  EXPECT_EQ(shown[0].duration, std::chrono::milliseconds{3000});

  // The browser refusing an approved link copies that same link.
  launcher->answer = false;
  // A new object with the usual check, which lets the help address through. The failure now lies
  // with the launcher, so the account's link is the one copied.
  runTask(make()->openSupport());
  EXPECT_EQ(clipboard->value, QStringLiteral("https://quellmark.net/help/fresh"));
  EXPECT_EQ(shown.size(), 2u);
}

TEST_F(SettingsRouteActionsTest, FixedPagesBypassTheAllowListAndFallBackToDiagnostics) {
  SettingsRoutePorts ports = make()->ports();
  ports.isUrlApproved = [](const QString&) { return false; };
  auto actions = std::make_shared<SettingsRouteActions>(ports);
  runTask(actions->openServiceStatusPage());
  runTask(actions->openCaptivePortal());
  // Both pages open although the check refuses every address, which shows that they don't consult
  // it.
  ASSERT_EQ(launcher->launched.size(), 2);
  EXPECT_EQ(launcher->launched[0].toString(), QStringLiteral("https://quellmark.net/status"));
  EXPECT_EQ(launcher->launched[1].toString(), QStringLiteral("http://captive.quellmark.net/"));
  EXPECT_TRUE(pushed.isEmpty());
  // Legal links do go through it, and do nothing when refused.
  actions->openLegal(QStringLiteral("/privacy"));
  // Still two launches: the refused legal link added none and raised no error.
  EXPECT_EQ(launcher->launched.size(), 2);
  make()->openLegal(QStringLiteral("/terms"));
  EXPECT_EQ(launcher->launched.last().toString(), QStringLiteral("https://quellmark.net/terms"));

  // The launcher is shared, so the actions object made earlier sees this change too.
  launcher->throws = true;
  runTask(actions->openServiceStatusPage());
  runTask(actions->openCaptivePortal());
  EXPECT_EQ(pushed, QStringList({QStringLiteral("/settings/diagnostics"),
                                 QStringLiteral("/settings/diagnostics")}));
  EXPECT_EQ(logged, QStringList({QStringLiteral("[SETTINGS] Failed to open service status: "
                                                "StateError"),
                                 QStringLiteral("[SETTINGS] Failed to open captive portal: "
                                                "StateError")}));
  // These pages fall back to diagnostics, while the support link falls back to the clipboard.
  EXPECT_TRUE(clipboard->value == std::nullopt);
}

TEST_F(SettingsRouteActionsTest, RetryConnectionReconnectsOnlyALiveTunnel) {
  // One object serves all the cases, because the tunnel port reads the fixture's current value on
  // each dispatch.
  auto actions = make();
  // No snapshot, idle and blocked lead to a fresh connect. Error and degraded count as a live
  // tunnel and are reconnected.
  const std::vector<std::pair<std::optional<tunnel::TunnelPhase>, const char*>> cases = {
      {std::nullopt, "connect"},
      {tunnel::TunnelPhase::idle, "connect"},
      {tunnel::TunnelPhase::blocked, "connect"},
      {tunnel::TunnelPhase::error, "reconnect"},
      {tunnel::TunnelPhase::degraded, "reconnect"},
  };
  for (const auto& [phase, expected] : cases) {
    // Cleared per case, so the comparison below also rules out a connect and a reconnect in the
    // same retry.
    steps.clear();
    tunnel = phase ? std::optional(tunnel::TunnelSnapshot({.phase = *phase})) : std::nullopt;
    runTask(actions->recoveryDispatcher()->dispatch(
        product_truth::CustomerRecoveryAction::retryConnection));
    EXPECT_EQ(steps, QStringList{QString::fromLatin1(expected)});
  }
  // Neither resume nor wait has a handler here.
  EXPECT_FALSE(
      actions->recoveryDispatcher()->canDispatch(product_truth::CustomerRecoveryAction::resume));
  EXPECT_FALSE(
      actions->recoveryDispatcher()->canDispatch(product_truth::CustomerRecoveryAction::wait));
}

TEST_F(SettingsRouteActionsTest, ChangeLocationOpensThePickerAndLeavesForHomeOnceChosen) {
  using product_truth::CustomerRecoveryAction;
  runTask(make()->recoveryDispatcher()->dispatch(CustomerRecoveryAction::changeLocation));
  EXPECT_EQ(pickerLocales, QStringList{QStringLiteral("en")});
  // The list fixes the order: the catalogue is fetched with a 900 second age limit, then the
  // chosen country is stored.
  EXPECT_EQ(locationStores->calls,
            QStringList({QStringLiteral("fetch:900"), QStringLiteral("persist:DE")}));
  EXPECT_EQ(catalogInvalidations, 1);
  EXPECT_EQ(went, QStringList{QStringLiteral("/home")});
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(logged.isEmpty());

  // A choice made after the page was left stays stored but goes nowhere.
  went.clear();
  // The picker still runs to its end here. The page counts as left by the time the choice is
  // reported, so the move to the home screen is dropped.
  shownWhenChosen = false;
  runTask(make()->recoveryDispatcher()->dispatch(CustomerRecoveryAction::changeLocation));
  EXPECT_TRUE(went.isEmpty());
}

TEST_F(SettingsRouteActionsTest, ChangeLocationWithoutASignedInSessionOrAPickerSaysItFailed) {
  const session::SessionState signedIn = *locationSession;
  // Still authenticated in status but without a token, to show that the status alone isn't enough
  // to open the picker.
  session::SessionState withoutToken = signedIn;
  withoutToken.accessToken = std::nullopt;
  struct Case {
    const char* name;
    std::optional<session::SessionState> session;
    bool pickerFails;
    bool russian;
    // The type name expected at the end of the log line. A missing session gives Exception, while
    // a picker error keeps its own type.
    const char* log;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no session", std::nullopt, false, false, "Exception",
       "Couldn’t change location. Try again."},
      {"signed out", session::SessionState::signedOut(), false, false, "Exception",
       "Couldn’t change location. Try again."},
      {"no access token", withoutToken, false, true, "Exception",
       "Не удалось сменить локацию. Попробуйте ещё раз."},
      {"picker failed", signedIn, true, false, "TimeoutException",
       "Couldn’t change location. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shown.clear();
    logged.clear();
    pickerLocales.clear();
    locationSession = c.session;
    pickerFails = c.pickerFails;
    SettingsRoutePorts ports = make()->ports();
    // Chooses the language of the message. The language code in the ports stays "en", so the
    // Russian text comes from this flag alone.
    ports.russian = c.russian;
    runTask(std::make_shared<SettingsRouteActions>(ports)->recoveryDispatcher()->dispatch(
        product_truth::CustomerRecoveryAction::changeLocation));
    // The locale list doubles as a counter: 0 when the session stops the action before the picker,
    // 1 when the picker opened and then failed.
    EXPECT_EQ(pickerLocales.size(), c.pickerFails ? 1 : 0);
    EXPECT_EQ(logged, QStringList{QStringLiteral("[SETTINGS] Failed to change managed location: ") +
                                  QString::fromLatin1(c.log)});
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, QString::fromUtf8(c.message));
    EXPECT_EQ(shown[0].duration, SettingsRouteActions::kStandardMessage);
    EXPECT_TRUE(went.isEmpty());
  }
  // The page was left: the failure is logged, nothing is said.
  shown.clear();
  logged.clear();
  locationSession = std::nullopt;
  pageShown = false;
  runTask(make()->recoveryDispatcher()->dispatch(
      product_truth::CustomerRecoveryAction::changeLocation));
  // The error isn't lost when nobody is there to read it: the log line is written either way, and
  // just the message depends on the page.
  EXPECT_EQ(logged.size(), 1);
  EXPECT_TRUE(shown.empty());
}

TEST_F(SettingsRouteActionsTest, RepairProfileAsksTheHostThenOpensTheDiagnosticsOverSettings) {
  // This host proves no repair: the diagnostics always follow, on top of
  // settings, and the connection is not retried.
  runTask(
      make()->recoveryDispatcher()->dispatch(product_truth::CustomerRecoveryAction::repairProfile));
  // The fake host records the names of the calls it gets, which is how the repair request is seen.
  EXPECT_TRUE(tunnelBridge->calls.contains(QStringLiteral("repairAppleNetworkExtension")));
  // Pushed and not replaced, so going back from the diagnostics returns to settings.
  EXPECT_EQ(pushed, QStringList{QStringLiteral("/settings/diagnostics")});
  EXPECT_TRUE(went.isEmpty());
  EXPECT_TRUE(steps.isEmpty());

  // Without a host bridge, and after the page was left.
  pushed.clear();
  // Takes effect in the next make(), which copies the pointer. A null bridge skips the repair
  // request and still leads to the diagnostics.
  tunnelBridge = nullptr;
  runTask(
      make()->recoveryDispatcher()->dispatch(product_truth::CustomerRecoveryAction::repairProfile));
  EXPECT_EQ(pushed, QStringList{QStringLiteral("/settings/diagnostics")});
  pushed.clear();
  pageShown = false;
  tunnelBridge = std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
  runTask(
      make()->recoveryDispatcher()->dispatch(product_truth::CustomerRecoveryAction::repairProfile));
  // Leaving the page doesn't cancel the repair request, it just suppresses the navigation after
  // it.
  EXPECT_TRUE(tunnelBridge->calls.contains(QStringLiteral("repairAppleNetworkExtension")));
  EXPECT_TRUE(pushed.isEmpty());
}

TEST_F(SettingsRouteActionsTest, FailedChangesSayWhatFailed) {
  protocolFails = true;
  runTask(make()->changeProtocol(vpn::VpnProtocolPreference::stable));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].text, QStringLiteral("Couldn’t save the mode. Try again."));

  // Ad blocking stored, but the reconnect after it failed: still its message.
  SettingsRoutePorts ports = make()->ports();
  // Captured by reference in the port below, so it has to outlive the task. runTask completes
  // within this scope.
  int stored = 0;
  ports.setAdBlocking = [&stored](bool) -> QCoro::Task<void> {
    ++stored;
    co_return;
  };
  ports.settingsReconnect = []() -> QCoro::Task<void> {
    throw StateError(QStringLiteral("reconnect"));
    // Not reached, but needed: it makes the lambda a coroutine, so the error arrives when the task
    // is awaited and not at the call itself.
    co_return;
  };
  ports.russian = true;
  runTask(std::make_shared<SettingsRouteActions>(ports)->changeAdBlocking(false));
  // The setting was written once before the reconnect failed, so the message can appear although
  // the new value is already stored.
  EXPECT_EQ(stored, 1);
  // The message from the protocol change is still first in the list, so this one is at index 1.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, QStringLiteral("Не удалось изменить блокировку рекламы."));
}

TEST(AboutSheetContentTest, StatesInTheirOrder) {
  // The arguments are the update state, whether a check is running, and whether the texts are in
  // Russian.
  const auto none = aboutSheetContent(std::nullopt, false, false);
  EXPECT_EQ(none.pillText, QStringLiteral("Couldn’t check for updates."));
  EXPECT_EQ(none.information, QStringLiteral("App version"));
  EXPECT_EQ(none.buttonText, QStringLiteral("Refresh"));
  // A state without a manifest check is not confirmed current either.
  EXPECT_EQ(aboutSheetContent(UpdateRequirementState{}, false, false), none);

  UpdateRequirementState current;
  current.fetchedAt = UtcMicros{std::chrono::microseconds{1}};
  EXPECT_EQ(aboutSheetContent(current, false, true).pillText, QStringLiteral("Нет обновлений"));
  EXPECT_EQ(aboutSheetContent(current, false, false).pillVariant, QStringLiteral("success"));
  // The fetch time is still set. A stale manifest outweighs it, and the content falls back to the
  // unconfirmed one.
  current.forceStale = true;
  EXPECT_EQ(aboutSheetContent(current, false, false), none);

  UpdateRequirementState offered;
  // The required flag is enough for an offer: available stays unset here, and so does the fetch
  // time.
  offered.required = true;
  offered.latestVersion = QStringLiteral("0.4.0");
  const auto update = aboutSheetContent(offered, false, false);
  EXPECT_TRUE(update.offersUpdate);
  EXPECT_EQ(update.information, QStringLiteral("Version 0.4.0 is available."));
  EXPECT_EQ(update.buttonText, QStringLiteral("Download and install"));
  // The same offered state with a check running: the check takes precedence in the pill and makes
  // the button busy.
  const auto checking = aboutSheetContent(offered, true, false);
  EXPECT_EQ(checking.pillText, QStringLiteral("Checking"));
  EXPECT_TRUE(checking.buttonBusy);
}

// Answers each evaluation when the test says so.
class HeldUpdates final : public UpdateRequirementController {
 public:
  // What the sheet finds before its first check. The test leaves it at its default, so later texts
  // must come from the answers to the checks.
  UpdateRequirementState current;
  // The result of the latest evaluation. Null until the first one, so a test must activate the
  // sheet before setting a value.
  std::shared_ptr<SharedResult<UpdateRequirementState>> pending;
  QStringList reasons;
  QCoro::Task<UpdateRequirementState> evaluateForeground(QString reason, bool force) override {
    reasons << reason + (force ? QStringLiteral(":forced") : QString());
    pending = std::make_shared<SharedResult<UpdateRequirementState>>();
    // A second owner in the coroutine's frame keeps this result alive while it is awaited, even if
    // a later evaluation replaces the member.
    auto held = pending;
    co_return co_await held->get();
  }
  QCoro::Task<UpdateRequirementState> evaluateNow(QString, bool) override {
    auto copy = current;
    co_return copy;
  }
  QCoro::Task<void> ignoreAvailableUpdate() override { co_return; }
  void requireRuntimeUpdate() override {}
  UpdateRequirementState state() const override { return current; }
};

TEST(AboutSheetModelTest, TheButtonChecksOnceAndLeavesOnlyForAnUpdate) {
  auto updates = std::make_shared<HeldUpdates>();
  AboutSheetModel sheet(updates, QStringLiteral("0.3.11"), QStringLiteral("141"), false);
  int leaves = 0;
  // Counts the requests to leave the sheet. The counter is captured by reference and is declared
  // after the sheet, so nothing may emit once this scope ends.
  QObject::connect(&sheet, &AboutSheetModel::updateRequested, [&leaves] { ++leaves; });
  EXPECT_EQ(sheet.pillText(), QStringLiteral("Couldn’t check for updates."));

  // Nothing found: the check runs once while the flag is set, then the
  // sheet stays with the controller's new state.
  sheet.activate();
  // The flag is up as soon as activate returns, while the held evaluation is still open.
  EXPECT_TRUE(sheet.checking());
  EXPECT_EQ(sheet.buttonText(), QStringLiteral("Checking…"));
  sheet.activate();  // ignored while checking
  // One entry after two activations: the second found the check running and didn't start another.
  EXPECT_EQ(updates->reasons, QStringList{QStringLiteral("shell_menu_update:forced")});
  UpdateRequirementState current;
  current.fetchedAt = UtcMicros{std::chrono::microseconds{1}};
  updates->pending->setValue(current);
  // Lets the waiting coroutine and its queued work run before the sheet is inspected.
  QCoreApplication::processEvents();
  EXPECT_FALSE(sheet.checking());
  // The text changed although the controller's current state didn't, so the sheet shows the state
  // its check returned.
  EXPECT_EQ(sheet.pillText(), QStringLiteral("No updates"));
  EXPECT_EQ(leaves, 0);

  // Found: the sheet leaves for the update.
  sheet.activate();
  UpdateRequirementState found;
  found.available = true;
  found.latestVersion = QStringLiteral("0.4.0");
  // This is a new pending result, created by the second check. The first one has already been
  // completed.
  updates->pending->setValue(found);
  QCoreApplication::processEvents();
  EXPECT_EQ(leaves, 1);
  // Offered already: it leaves at once, without another check.
  sheet.activate();
  EXPECT_EQ(leaves, 2);
  // Four activations in all but two checks: one was ignored during a check, and the last one used
  // the offer already known.
  EXPECT_EQ(updates->reasons.size(), 2);
}

}  // namespace
}  // namespace qm::client::settings
