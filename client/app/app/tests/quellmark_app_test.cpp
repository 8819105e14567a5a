// The root application state on virtual time: the foreground checks and when
// they run, the connected-session refresh key, the start-up hold routes, the
// resume, the self-check conflict and the desktop shell's start (or its
// switch-off), with every collaborator a recording fake.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QTemporaryDir>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "client/app/app/app_router.hpp"
#include "client/app/app/quellmark_app.hpp"
#include "client/app/app/tests/router_test_support.hpp"
#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::app {
namespace {

using namespace std::chrono_literals;
using client::testing::gatedValue;
using testing::GateFixture;
using testing::signedIn;
using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// Stands in for the tunnel refresh. The body appends the reason and finishes without suspending,
// and QCoro tasks start eagerly, so the entry is in the list by the time the call returns and
// tests can read it straight after an event.
class RecordingCoordinator final : public shell::ConnectionCoordinator {
 public:
  QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason) override {
    reasons << reason;
    co_return;
  }
  QStringList reasons;
};

// Just evaluateForeground leaves a trace. evaluateNow answers with a default state unrecorded, so
// an empty `reasons` speaks for the foreground checks alone.
class RecordingUpdates final : public settings::UpdateRequirementController {
 public:
  QCoro::Task<settings::UpdateRequirementState> evaluateForeground(QString reason, bool) override {
    reasons << reason;
    co_return settings::UpdateRequirementState{};
  }
  QCoro::Task<settings::UpdateRequirementState> evaluateNow(QString, bool) override {
    co_return settings::UpdateRequirementState{};
  }
  QCoro::Task<void> ignoreAvailableUpdate() override { co_return; }
  void requireRuntimeUpdate() override {}
  settings::UpdateRequirementState state() const override { return {}; }
  QStringList reasons;
};

// Checks the arguments inside the fake, so each call in each test must carry the signed-in token,
// be unforced and use a 900 second time to live. Session ids and reasons are kept in step, one
// entry each per call.
class RecordingSubscriptions final : public subscription::SubscriptionRefreshScheduler {
 public:
  QCoro::Task<subscription::SubscriptionRefreshResult> refreshIfDue(
      QString token, QString sessionId, QString reason, bool force,
      std::chrono::seconds ttl) override {
    EXPECT_EQ(token, QStringLiteral("token-1"));
    EXPECT_FALSE(force);
    EXPECT_EQ(ttl, std::chrono::seconds{900});
    sessions << sessionId;
    reasons << reason;
    co_return subscription::SubscriptionRefreshResult{};
  }
  QStringList reasons;
  QStringList sessions;
};

// Counts two calls, the guarded refresh and the resume of a browser sign-in. The others answer
// with a signed-in state without being counted. State changes in the tests come from the gates'
// setSession, not from these return values.
class RecordingSession final : public session::SessionController {
 public:
  QCoro::Task<session::SessionState> refreshIfNotRecentlyRefreshed() override {
    ++refreshes;
    co_return signedIn();
  }
  QCoro::Task<std::optional<session::SessionState>> currentOrRefreshingSession() override {
    co_return signedIn();
  }
  // An empty answer stands for no sign-in waiting to be resumed, so the call is counted while no
  // session comes out of it.
  QCoro::Task<std::optional<session::SessionState>> resumePendingBrowserSignIn() override {
    ++resumes;
    co_return std::nullopt;
  }
  QCoro::Task<session::SessionState> refresh() override { co_return signedIn(); }
  QCoro::Task<session::SessionState> activate(QString, std::optional<QString>) override {
    co_return signedIn();
  }
  QCoro::Task<session::SessionState> testLogin(QString, QString, QString) override {
    co_return signedIn();
  }
  QCoro::Task<void> logout() override { co_return; }
  QCoro::Task<void> revoke(bool) override { co_return; }
  int refreshes = 0;
  int resumes = 0;
};

// Answers to the shell's type name as the real one does, and counts calls.
class RecordingShellIntegration final : public shell::WindowsShellIntegration {
 public:
  QString typeName() const override { return QStringLiteral("TrayDesktopShellIntegration"); }
  QCoro::Task<void> start(QObject&) override {
    ++startCalls_;
    started_ = true;
    co_return;
  }
  // Counts a refresh once start() has run. An earlier call is dropped, so a count of zero can also
  // mean that refreshes were asked before the start.
  QCoro::Task<void> refreshSnapshot() override {
    if (started_) ++refreshCalls_;
    co_return;
  }
  int startCalls() const { return startCalls_; }
  int refreshCalls() const { return refreshCalls_; }

 private:
  int startCalls_ = 0;
  int refreshCalls_ = 0;
  bool started_ = false;
};

class RecordingPush final : public shell::PushNotificationSyncController {
 public:
  QCoro::Task<void> syncNow() override {
    ++syncs;
    co_return;
  }
  int syncs = 0;
};

// Both entry points raise the same counter and answer false, so `starts == 0` shows that neither
// self-check was even asked to start.
class RecordingRunners final : public shell::ReleaseSelfCheckRunners {
 public:
  bool startStableIfSelected() override {
    ++starts;
    return false;
  }
  bool startAwgIfSelected() override {
    ++starts;
    return false;
  }
  int starts = 0;
};

// Wires the fakes into a provider container and a platform description whose clock, lifecycle,
// first frame, environment and output are in the test's hands. Prepare the fixture first, then
// call start(), then drive events; changes to `platform` or `environment` belong before start(),
// because start-up reads them.
struct AppFixture {
  using Environment = std::map<QString, QString>;
  // `extra` adds overrides for providers that the default list leaves alone, such as a poll
  // interval or the brightness source. The fakes already exist when the body runs, since their
  // member initialisers come first.
  explicit AppFixture(Environment env = {}, std::vector<ProviderOverride> extra = {})
      : environment(std::move(env)) {
    // The tunnel controller is the one provider given as a builder: it waits on `never`, which
    // stays open for the whole test. Snapshots therefore come from publish(), and no idle value
    // from the build can arrive later and replace them.
    std::vector<ProviderOverride> overrides{
        shell::connectionCoordinatorProvider.overrideWithValue(coordinator),
        settings::updateRequirementControllerProvider.overrideWithValue(updates),
        subscription::subscriptionRefreshSchedulerProvider.overrideWithValue(subscriptions),
        session::sessionControllerNotifierProvider.overrideWithValue(session),
        // Nothing stored: the start-up refresh follows the controller's session.
        session::sessionRepositoryProvider.overrideWithValue(
            std::make_shared<session::SessionRepository>(
                nullptr, std::make_shared<secure_storage::testing::MemoryVault>(), &scheduler,
                &tunnel::NativeReconnectAuthority::instance())),
        shell::pushNotificationSyncControllerProvider.overrideWithValue(push),
        shell::releaseSelfCheckRunnersProvider.overrideWithValue(runners),
        shell::windowsShellIntegrationProvider.overrideWithValue(tray),
        vpn::tunnelControllerProvider.overrideWith(
            [never = never](Ref) { return gatedValue(never, TunnelSnapshot::idle()); }),
    };
    for (auto& o : extra) overrides.push_back(std::move(o));
    // The list is moved away here, so each override has to be in it before this line.
    gates = std::make_unique<GateFixture>(std::move(overrides));
    platform.scheduler = &scheduler;
    platform.lifecycle = lifecycle;
    // Keeps the callback instead of running it, so a test decides when the first frame has
    // happened. There is one slot: a second registration would replace the first.
    platform.afterFirstFrame = [this](std::function<void()> callback) {
      firstFrame = std::move(callback);
    };
    platform.window = &window;
    // Reads the fixture's map and not the process environment, so variables set on the build
    // machine can't change a result. A missing name gives nullopt, which differs from a name set
    // to an empty string.
    platform.environment = [this](const QString& name) -> std::optional<QString> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    platform.print = [this](const QString& line) { printed << line; };
  }

  // The gates go before `never` is completed. In the other order the waiting tunnel build could
  // finish while they still exist and deliver its idle snapshot during teardown.
  ~AppFixture() {
    gates.reset();
    never.setValue();
  }

  // Runs the app's constructor, which may throw, as the self-check conflict does. The app is built
  // on the fixture's container, so declare it after the fixture: it is then destroyed first.
  std::unique_ptr<QuellmarkApp> start() {
    return std::make_unique<QuellmarkApp>(*gates->container, platform);
  }
  // Sets the provider's state directly as loaded data, passing by the build that is still waiting,
  // so listeners see the snapshot as if the controller had produced it.
  void publish(TunnelSnapshot snapshot) {
    gates->container->setState(vpn::tunnelControllerProvider,
                               AsyncValue<TunnelSnapshot>::data(std::move(snapshot)));
  }
  // Gives the startup log as steps without their times, which keeps comparisons exact. A log that
  // can't be opened gives an empty list, so a missing file shows up as a mismatch in the caller.
  QStringList startupSteps(const QString& proofDir) const {
    QFile file(QDir(proofDir).filePath(QLatin1String(shell::kWindowsShellStartupLogName)));
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList steps;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
      // "<time> <step>[ details=...]"
      if (!line.isEmpty()) steps << line.section(QLatin1Char(' '), 1);
    }
    return steps;
  }

  // Gate for the tunnel build. The destructor completes it so that nothing is left waiting.
  SharedResult<void> never;
  std::shared_ptr<RecordingCoordinator> coordinator = std::make_shared<RecordingCoordinator>();
  std::shared_ptr<RecordingUpdates> updates = std::make_shared<RecordingUpdates>();
  std::shared_ptr<RecordingSubscriptions> subscriptions =
      std::make_shared<RecordingSubscriptions>();
  std::shared_ptr<RecordingSession> session = std::make_shared<RecordingSession>();
  std::shared_ptr<RecordingPush> push = std::make_shared<RecordingPush>();
  std::shared_ptr<RecordingRunners> runners = std::make_shared<RecordingRunners>();
  std::shared_ptr<RecordingShellIntegration> tray = std::make_shared<RecordingShellIntegration>();
  // Starts hidden, so the first resume is a change.
  std::shared_ptr<AppLifecycle> lifecycle =
      std::make_shared<AppLifecycle>(AppLifecycleState::hidden);
  std::map<QString, QString> environment;
  // Time moves when a test calls advance(), so hours of polling run at once and interval edges can
  // be hit to the second.
  VirtualScheduler scheduler;
  // A real window, so a QGuiApplication must exist before a fixture is built.
  QWindow window;
  QuellmarkAppPlatform platform;
  std::function<void()> firstFrame;
  QStringList printed;
  // Must be gone before `scheduler`, because the session repository among its overrides holds a
  // pointer to that clock. The destructor sees to it, and the place as last member gives the same
  // order.
  std::unique_ptr<GateFixture> gates;
};

// Leaves the selected protocol unset, so a refresh key made from this snapshot falls back to
// `protocol`.
TunnelSnapshot connected(const char* server, const char* protocol, std::optional<UtcMicros> since) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                                               .protocol = QLatin1String(protocol),
                                               .serverId = QLatin1String(server),
                                               .connectedSince = since});
}

TEST(QuellmarkAppTest, SignedOutNoTickChecksAndAResumeOnlyResumesSignIn) {
  AppFixture f;
  auto app = f.start();
  f.gates->setSession(session::SessionState{});
  // Start-up itself tries to resume a sign-in once. The count is kept so that the later check
  // measures what the lifecycle change adds.
  const int resumesAtStart = f.session->resumes;
  EXPECT_EQ(resumesAtStart, 1);
  // Long enough for each check to come due many times: at the rates seen in the signed-in test,
  // 7200 seconds would bring 24 runtime refreshes and 4 update checks.
  f.scheduler.advance(std::chrono::hours{2});
  f.lifecycle->setState(AppLifecycleState::resumed);
  // Leaving the foreground must not count as a resume, so the two changes together add one call
  // and not two.
  f.lifecycle->setState(AppLifecycleState::inactive);
  EXPECT_EQ(f.session->resumes, resumesAtStart + 1);
  EXPECT_TRUE(f.coordinator->reasons.isEmpty());
  EXPECT_TRUE(f.updates->reasons.isEmpty());
  EXPECT_TRUE(f.subscriptions->reasons.isEmpty());
  EXPECT_EQ(f.session->refreshes, 0);
  EXPECT_EQ(f.push->syncs, 0);
}

TEST(QuellmarkAppTest, SignedInChecksRunOnTheirIntervalsAndAZeroIntervalTurnsOneOff) {
  // Zero for the subscription poll alone. The other intervals keep their defaults, so the test
  // shows that one check can be off while the rest run.
  AppFixture f({}, {subscriptionForegroundPollIntervalProvider.overrideWithValue(0ms)});
  auto app = f.start();
  f.gates->setSession(signedIn());
  f.gates->setFirstRun(true);
  // The start-up refresh, with the session id as the session holds it.
  EXPECT_EQ(f.subscriptions->reasons, QStringList{QStringLiteral("app_started")});
  // The spaces around the id are deliberate: they show that it is handed on untrimmed.
  EXPECT_EQ(f.subscriptions->sessions, QStringList{QStringLiteral(" session-1 ")});

  // One second short of the update check. The runtime refresh has come due at 300, 600, 900, 1200
  // and 1500 seconds, which makes five.
  f.scheduler.advance(std::chrono::seconds{1799});
  EXPECT_TRUE(f.updates->reasons.isEmpty());
  EXPECT_EQ(f.coordinator->reasons.size(), 5);
  // At 1800 seconds both fall due: the first update check and the sixth runtime refresh. The
  // subscription list still holds its start-up entry alone, where a running poll would have added
  // to it.
  f.scheduler.advance(std::chrono::seconds{1});
  EXPECT_EQ(f.updates->reasons, QStringList{QStringLiteral("foreground_periodic")});
  EXPECT_EQ(f.coordinator->reasons, QStringList(6, QStringLiteral("foreground_periodic")));
  EXPECT_EQ(f.subscriptions->reasons, QStringList{QStringLiteral("app_started")});
  EXPECT_EQ(f.tray->refreshCalls(), 0);  // the tray has not started

  // Emptied so that the whole list can be compared after the resume, which proves that it asks
  // exactly one runtime refresh.
  f.coordinator->reasons.clear();
  f.lifecycle->setState(AppLifecycleState::resumed);
  // The zero interval stops the periodic poll but not the refresh on resume.
  EXPECT_EQ(f.subscriptions->reasons.constLast(), QStringLiteral("app_resumed"));
  EXPECT_EQ(f.updates->reasons.constLast(), QStringLiteral("app_resumed"));
  EXPECT_EQ(f.coordinator->reasons, QStringList{QStringLiteral("app_resumed")});
  EXPECT_EQ(f.session->refreshes, 1);
  EXPECT_EQ(f.push->syncs, 1);
}

TEST(QuellmarkAppTest, EachConnectionAsksOneConnectedSessionRefresh) {
  AppFixture f;
  auto app = f.start();
  f.gates->setSession(signedIn());
  const UtcMicros since{std::chrono::microseconds{1'700'000'000'123'456}};
  // Three snapshots of one connection: the second repeats the first, and the third differs by the
  // spaces around the server id. Trimming gives all of them the same key, so one refresh is asked.
  f.publish(connected(" fi-hel-03 ", "amneziawg", since));
  f.publish(connected(" fi-hel-03 ", "amneziawg", since));
  f.publish(connected("fi-hel-03", "amneziawg", since));
  EXPECT_EQ(f.coordinator->reasons, QStringList{QStringLiteral("connected_session")});
  // The key is server, protocol and start time in microseconds, joined by bars. The last key is
  // remembered, and a snapshot that yields it again asks nothing.
  EXPECT_EQ(app->lastConnectedRuntimeRefreshKey(),
            QStringLiteral("fi-hel-03|amneziawg|1700000000123456"));
  // A new start time is a new connection.
  f.publish(connected("fi-hel-03", "amneziawg", since + std::chrono::seconds{5}));
  EXPECT_EQ(f.coordinator->reasons.size(), 2);
  // Without a start time a fixed word takes its place. The key still differs from the last one, so
  // a third refresh follows.
  f.publish(connected("fi-hel-03", "amneziawg", std::nullopt));
  EXPECT_EQ(f.coordinator->reasons.size(), 3);
  EXPECT_TRUE(
      app->lastConnectedRuntimeRefreshKey()->endsWith(QStringLiteral("|missing_connected_since")));
  // The selected protocol wins over the protocol; no server, protocol or time gives no key.
  TunnelSnapshot selected(
      TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                             .protocol = QStringLiteral("xray"),
                             .selectedProtocol = QStringLiteral(" xray.reality ")});
  // The empty server leaves the leading bar, and the selected protocol is trimmed before use. One
  // known part is enough for a key.
  EXPECT_EQ(connectedRuntimeRefreshKey(selected),
            QStringLiteral("|xray.reality|missing_connected_since"));
  EXPECT_EQ(connectedRuntimeRefreshKey(TunnelSnapshot::idle()), std::nullopt);
}

TEST(QuellmarkAppTest, SignedOutSnapshotsAskNoRefresh) {
  AppFixture f;
  auto app = f.start();
  f.gates->setSession(session::SessionState{});
  // The same snapshot would give a valid key and ask a refresh when signed in, so the empty list
  // comes from the session state and not from the snapshot.
  f.publish(connected("fi-hel-03", "amneziawg", std::nullopt));
  EXPECT_TRUE(f.coordinator->reasons.isEmpty());
}

TEST(QuellmarkAppTest, TheStartupHoldRouteFollowsTheSession) {
  {
    AppFixture f;
    auto app = f.start();
    // No session has been set yet, so the router holds on the loading route until setSession
    // decides where to go.
    EXPECT_EQ(app->router().location(), QStringLiteral("/auth-loading"));
    f.gates->setSession(session::SessionState{});
    EXPECT_EQ(app->router().location(), QStringLiteral("/onboarding"));
  }
  {
    // A second fixture gives this half its own container and router, so the route reached above
    // can't carry over.
    AppFixture f;
    auto app = f.start();
    f.gates->setFirstRun(true);
    f.gates->setSession(signedIn());
    EXPECT_EQ(app->router().location(), QStringLiteral("/home"));
  }
}

TEST(QuellmarkAppTest, ConflictingSelfChecksStopTheRootAndWriteNothing) {
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  // Both switches name the same platform, which is what makes them conflict. They share one output
  // folder, so a single emptiness check covers the files of both.
  AppFixture f({{QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE"), QStringLiteral("windows")},
                {QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE"), QStringLiteral("windows")},
                {QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_DIR"), out.path()},
                {QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_DIR"), out.path()}});
  try {
    f.start();
    // Reached if the constructor returns normally. A different exception type isn't caught below
    // and fails the test as well.
    FAIL() << "the root state started";
  } catch (const StateError& error) {
    EXPECT_EQ(error.message(), QStringLiteral("conflicting_native_release_smoke_modes"));
  }
  // The conflict has to be found before a runner is asked and before a file is created, or a
  // half-started check could leave results behind.
  EXPECT_EQ(f.runners->starts, 0);
  EXPECT_TRUE(QDir(out.path()).isEmpty());
  // One switch alone is no conflict.
  AppFixture single({{QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE"), QStringLiteral("windows")},
                     {QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE"), QStringLiteral("linux")}});
  EXPECT_NO_THROW(single.start());
}

TEST(QuellmarkAppTest, TheDesktopShellStartsAfterTheFirstFrameUnlessSwitchedOff) {
  struct Case {
    std::optional<QString> value;
    bool disabled;
  };
  // The switch is trimmed and compared without regard to case, so " Yes " and "ON" turn the shell
  // off. "0", "off" and an absent variable leave it on.
  const Case cases[] = {
      {QStringLiteral(" Yes "), true}, {QStringLiteral("1"), true},    {QStringLiteral("ON"), true},
      {QStringLiteral("0"), false},    {QStringLiteral("off"), false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    QTemporaryDir proof;
    ASSERT_TRUE(proof.isValid());
    std::map<QString, QString> env{
        {QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR"), proof.path()}};
    if (c.value) env[QStringLiteral("QUELLMARK_WINDOWS_DISABLE_SHELL")] = *c.value;
    AppFixture f(env);
    auto app = f.start();
    // Calling an empty std::function throws, so stop here if start-up registered nothing.
    ASSERT_TRUE(f.firstFrame);
    // Up to the first frame just the initial record may exist. Window and tray work seen here
    // would mean that the shell didn't wait.
    EXPECT_EQ(f.startupSteps(proof.path()), QStringList{QStringLiteral("init_state")});
    // The fakes finish without suspending, so the whole start sequence is done when this returns
    // and the log can be read at once.
    f.firstFrame();
    const QString value = c.value.value_or(QString());
    if (c.disabled) {
      // The log keeps the value as it was set: for " Yes " the record ends in "value= Yes " with
      // its spaces, though the decision used the trimmed form.
      EXPECT_EQ(f.startupSteps(proof.path()),
                (QStringList{QStringLiteral("init_state"), QStringLiteral("shell_start_post_frame"),
                             QStringLiteral("desktop_shell_disabled details=reason="
                                            "QUELLMARK_WINDOWS_DISABLE_SHELL value=") +
                                 value}))
          << value.toStdString();
      EXPECT_EQ(f.tray->startCalls(), 0);
      EXPECT_FALSE(f.window.isVisible());
    } else {
      // The order matters as well as the content: the window gets its sizes before the tray start
      // begins, and the done record follows once that start has finished.
      EXPECT_EQ(f.startupSteps(proof.path()),
                (QStringList{QStringLiteral("init_state"), QStringLiteral("shell_start_post_frame"),
                             QStringLiteral("desktop_window_contract_applied "
                                            "details=default=1040.0x720.0 min=420.0x620.0"),
                             QStringLiteral("shell_start_begin"),
                             QStringLiteral("shell_integration_type "
                                            "details=TrayDesktopShellIntegration"),
                             QStringLiteral("shell_start_done")}))
          << value.toStdString();
      EXPECT_EQ(f.tray->startCalls(), 1);
      // The window itself is checked too, since the log line alone wouldn't prove that the sizes
      // were applied.
      EXPECT_EQ(f.window.minimumSize(), QSize(420, 620));
      EXPECT_EQ(f.window.size(), QSize(1040, 720));
      EXPECT_TRUE(f.window.isVisible());
    }
  }
}

TEST(QuellmarkAppTest, AMissingWindowIsRecordedAndTheTrayStillStarts) {
  QTemporaryDir proof;
  AppFixture f(
      AppFixture::Environment{{QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR"), proof.path()}});
  // Has to come before start(), which hands the platform to the app.
  f.platform.window = nullptr;
  auto app = f.start();
  f.firstFrame();
  const QStringList steps = f.startupSteps(proof.path());
  // Guards at(2) below. The first two entries are init_state and shell_start_post_frame, so the
  // window step is the third.
  ASSERT_GE(steps.size(), 3);
  EXPECT_TRUE(
      steps.at(2).startsWith(QStringLiteral("desktop_window_contract_failed error=StateError")));
  // A failed window step is logged and printed, then the sequence goes on to its end instead of
  // stopping there.
  EXPECT_EQ(steps.constLast(), QStringLiteral("shell_start_done"));
  EXPECT_EQ(f.printed,
            QStringList{QStringLiteral("[DESKTOP-SHELL] window contract failed: StateError")});
}

TEST(QuellmarkAppTest, TheSessionProofRecordsEachChange) {
  QTemporaryDir proof;
  // Uses the other folder variable, the DESKTOP one, which the proof writer accepts as well as the
  // WINDOWS one.
  AppFixture f(
      AppFixture::Environment{{QStringLiteral("QUELLMARK_DESKTOP_SHELL_PROOF_DIR"), proof.path()}});
  auto app = f.start();
  f.gates->setSession(signedIn());
  // Read while the app is still running, so each record must have reached the file by the time
  // setSession returns.
  QFile file(QDir(proof.path()).filePath(QLatin1String(shell::kWindowsShellProofLogName)));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(file.readAll()).trimmed().split(QLatin1Char('\n'));
  // Trimming drops the last newline, which would otherwise add a fourth, empty line. The start
  // writes one record, and the single session change writes two: the change itself and then the
  // home-ready event.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[0].contains(QStringLiteral("\"status\":\"loading\"")));
  EXPECT_TRUE(lines[1].contains(QStringLiteral("\"event\":\"auth_state_changed\"")));
  EXPECT_TRUE(lines[1].contains(QStringLiteral("\"status\":\"authenticated\"")));
  // The change record gives its previous status as unknown, although the record before it says
  // loading.
  EXPECT_TRUE(lines[1].contains(QStringLiteral("\"previous_status\":\"unknown\"")));
  EXPECT_TRUE(lines[2].contains(QStringLiteral("\"event\":\"auth_home_ready\"")));
  EXPECT_TRUE(lines[2].contains(QStringLiteral("\"auth_method\":\"activationCode\"")));
}

TEST(QuellmarkAppTest, ShellProofRecordsGoOnlyToOurOwnFilesAndNeverThroughALink) {
  // Each case prepares `root` and names the proof folder; nothing outside
  // `root/own` may change, start-up must not stop, and the records are
  // written when the folder is a plain one of ours.
  const QByteArray kUntouched = "untouched\n";
  struct Case {
    const char* name;
    std::function<QString(const QString& root)> prepare;
  };
  // ASSERT_TRUE inside a lambda returns from the lambda and not from the test. The failure is
  // still reported, but the case goes on.
  const auto writeFile = [&](const QString& path) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(kUntouched);
  };
  const Case cases[] = {
      {"folder is a link",
       [&](const QString& root) {
         QDir(root).mkdir(QStringLiteral("target"));
         // The first path is the target and the second is the link's name. Records written through
         // the link would land in `target`, which has to stay empty.
         QFile::link(root + QStringLiteral("/target"), root + QStringLiteral("/proof"));
         return root + QStringLiteral("/proof");
       }},
      {"folder is a file",
       [&](const QString& root) {
         writeFile(root + QStringLiteral("/proof"));
         return root + QStringLiteral("/proof");
       }},
      {"log files are links",
       [&](const QString& root) {
         QDir(root).mkdir(QStringLiteral("proof"));
         writeFile(root + QStringLiteral("/victim"));
         // Both log names point at one file with known content, so an append or a truncation by
         // either writer shows up in the comparison below.
         for (const char* name :
              {shell::kWindowsShellStartupLogName, shell::kWindowsShellProofLogName}) {
           QFile::link(root + QStringLiteral("/victim"),
                       root + QStringLiteral("/proof/") + QLatin1String(name));
         }
         return root + QStringLiteral("/proof");
       }},
      {"log files are dangling links",
       [&](const QString& root) {
         QDir(root).mkdir(QStringLiteral("proof"));
         // The target doesn't exist. Opening such a link for writing with creation allowed would
         // make the file `created`, whose absence is checked below.
         for (const char* name :
              {shell::kWindowsShellStartupLogName, shell::kWindowsShellProofLogName}) {
           QFile::link(root + QStringLiteral("/created"),
                       root + QStringLiteral("/proof/") + QLatin1String(name));
         }
         return root + QStringLiteral("/proof");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QString proof = c.prepare(root.path());
    const shell::EnvironmentReader env = [&](const QString& name) -> std::optional<QString> {
      if (name == u"QUELLMARK_WINDOWS_SHELL_PROOF_DIR") return proof;
      return std::nullopt;
    };
    // The two recorders write to different logs, so both are called to put both file names to the
    // test.
    shell::recordWindowsShellStartup(QStringLiteral("init_state"), std::nullopt, std::nullopt, env);
    shell::recordWindowsShellProof(QStringLiteral("auth_state_changed"), {}, env);
    // Looks at the top level of the root alone, where `victim` and the plain file `proof` lie. A
    // stray new file there would fail too, as its content wouldn't match.
    for (const QString& name : QDir(root.path()).entryList(QDir::Files | QDir::NoDotAndDotDot)) {
      QFile file(QDir(root.path()).filePath(name));
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
      EXPECT_EQ(file.readAll(), kUntouched) << name.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(root.path() + QStringLiteral("/created")));
    // A folder that doesn't exist also counts as empty, so the check holds in the cases that make
    // no target.
    EXPECT_TRUE(QDir(root.path() + QStringLiteral("/target")).isEmpty());
  }

  // A FIFO in place of the log is left alone: no write and no wait for a reader.
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QByteArray fifo =
      (root.path() + QLatin1Char('/') + QLatin1String(shell::kWindowsShellStartupLogName))
          .toLocal8Bit();
  ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer. With a reader in place, a writer could
  // open the FIFO and its bytes would be seen here, so a stray record can't go unnoticed.
  const int reader = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const shell::EnvironmentReader env = [&](const QString& name) -> std::optional<QString> {
    if (name == u"QUELLMARK_DESKTOP_SHELL_PROOF_DIR") return root.path();
    return std::nullopt;
  };
  shell::recordWindowsShellStartup(QStringLiteral("init_state"), std::nullopt, std::nullopt, env);
  char byte = 0;
  // Zero means that no writer has the FIFO open, and -1 that nothing is there to read yet. Either
  // is fine; 1 would mean that a record was written.
  EXPECT_LT(::read(reader, &byte, 1), 1);
  ::close(reader);

  // A plain folder of ours gets the record.
  shell::recordWindowsShellProof(QStringLiteral("auth_state_changed"), {}, env);
  // The FIFO still lies in the same folder, so refusing one log doesn't keep the other from being
  // written.
  QFile written(root.path() + QLatin1Char('/') + QLatin1String(shell::kWindowsShellProofLogName));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_TRUE(written.readAll().contains("\"event\":\"auth_state_changed\""));
}

TEST(QuellmarkAppTest, TheThemeFollowsTheBrightnessSourceAtStartAndOnEachResume) {
  std::optional<std::uint32_t> setting = 0u;
  // The source reads `setting` through a reference each time it is asked, so assigning the
  // variable later changes its next answer. Here 0 reads as dark and no value as light.
  auto source = platform::makeSettingBrightnessSource([&setting] { return setting; });
  ui_kit::CalyraTheme& theme = ui_kit::CalyraTheme::instance();
  VirtualScheduler themeClock;
  // The theme is one object for the whole process. It gets a clock of its own, apart from the
  // fixture's, so the colour change can be moved on without setting off the app's timers.
  theme.setScheduler(&themeClock);
  // Starts from light, so the dark target below must come from the app's start and not from an
  // earlier test.
  theme.setSystemBrightness(ui_kit::Brightness::light, false);
  {
    AppFixture f({}, {platform::systemBrightnessSourceProvider.overrideWithValue(source)});
    auto app = f.start();
    EXPECT_EQ(theme.target(), ui_kit::CalyraColorTokens::dark());
    // The target switches at once, while the tokens in use reach it over time; 200 milliseconds
    // are enough for them to arrive.
    themeClock.advance(std::chrono::milliseconds{200});
    EXPECT_EQ(theme.tokens(), ui_kit::CalyraColorTokens::dark());

    // A change while in the background is seen on the return only.
    setting = std::nullopt;
    // From hidden to inactive is a change but not a resume, so the source isn't read again and the
    // theme stays dark although the setting is already gone.
    f.lifecycle->setState(AppLifecycleState::inactive);
    EXPECT_EQ(theme.target(), ui_kit::CalyraColorTokens::dark());
    f.lifecycle->setState(AppLifecycleState::resumed);
    EXPECT_EQ(theme.target(), ui_kit::CalyraColorTokens::light());
  }
  // `themeClock` is local to the test, so the shared theme must let go of it before the test
  // returns. The app has already gone with the inner block, and the light setting is put back for
  // the tests that follow.
  theme.setScheduler(nullptr);
  theme.setSystemBrightness(ui_kit::Brightness::light, false);
}

}  // namespace
}  // namespace qm::client::app
