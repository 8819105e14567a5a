/*
 * Runs the release self-checks against fakes, from the choice made by environment variables to the
 * result file and the exit code. A start object supplies the provider container, replaces
 * connecting, disconnecting and exiting with recording lambdas, and serves the environment from a
 * map. A test fills that map, calls startUp() and, where a run is expected, calls result(), which
 * turns the event loop until the run asks to exit. The checks then compare the recorded calls with
 * the events in the result file. The runs that start here end in failure, either for want of
 * expected addresses or because connecting throws.
 */
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <map>

#include <nlohmann/json.hpp>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/preferences/domain/vpn_connect_policy.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/vpn/application/native_release_smoke_checks.hpp"
#include "client/app/features/vpn/application/tests/https_echo_fixture.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::shell {
namespace {

using Json = nlohmann::json;
using settings::KillSwitchMode;
using tunnel::TunnelSnapshot;

// The root state's start-up as far as the runners go, over a process whose
// providers are fakes: a signed-in session, an idle host, the kill switch off.
struct SelfCheckStart {
  using Environment = std::map<QString, QString>;

  // With recordConnects the coordinator notes each connect and then fails it, but lets a
  // disconnect succeed. Without it both calls fail, which also takes away the run's means of
  // cleaning up.
  explicit SelfCheckStart(Environment env, bool recordConnects = true)
      : environment(std::move(env)) {
    // The known starting value: a run that raises the kill switch and does not restore it shows up
    // as a difference from off.
    settingsRepository->snapshot.killSwitch = KillSwitchMode::off;
    // Every probe gets a success reply with one fixed address, which is not the address whose
    // digest the coordinator test expects.
    echo.respond = [](const QUrlQuery& q) {
      return vpn::testing::httpReply(200, vpn::testing::echoBody(q, "198.51.100.1"));
    };
    // The lambdas below capture this, so the object must stay where it was constructed for as long
    // as the container may call them.
    ReleaseSelfCheckSeams seams;
    if (recordConnects) {
      seams.connect = [this](vpn::VpnTransportMode mode, runtime::RoutingMode routing,
                             bool allowWhileActive) -> QCoro::Task<void> {
        // Written as mode:routing:allowWhileActive, for example "stable:full_tunnel:false".
        connects << QStringLiteral("%1:%2:%3")
                        .arg(mode == vpn::VpnTransportMode::stable ? "stable" : "fast",
                             routing.wireName(), allowWhileActive ? "true" : "false");
        // The unreachable co_return below makes the lambda a coroutine. The exception is then kept
        // in the task and surfaces where the runner awaits it, not at the call itself.
        throw StateError(QStringLiteral("lab stop"));
        co_return;
      };
      seams.disconnect = []() -> QCoro::Task<void> { co_return; };
    } else {
      // A coordinator that refuses every call.
      seams.connect = [](vpn::VpnTransportMode, runtime::RoutingMode, bool) -> QCoro::Task<void> {
        throw StateError(QStringLiteral("connection coordinator unavailable"));
        co_return;
      };
      seams.disconnect = []() -> QCoro::Task<void> {
        throw StateError(QStringLiteral("connection coordinator unavailable"));
        co_return;
      };
    }
    seams.suppressAutoConnectForProcess = [this] { ++suppressions; };
    seams.exitProcess = [this](int code) { exitCodes.push_back(code); };
    // Looks into the member map on each call, so a test can add variables after construction as
    // long as it does so before startUp().
    seams.environment = [this](const QString& name) -> std::optional<QString> {
      const auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    // Built last, when the seams are complete, because the provider is given them as a value.
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&clock),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge)),
        settings::settingsRepositoryProvider.overrideWithValue(
            std::static_pointer_cast<settings::SettingsRepository>(settingsRepository)),
        session::sessionControllerProvider.overrideWith(
            [](Ref) -> QCoro::Task<session::SessionState> {
              co_return session::SessionState{.status = session::SessionStatus::authenticated};
            }),
        vpn::tunnelControllerProvider.overrideWith(
            [](Ref) -> QCoro::Task<TunnelSnapshot> { co_return TunnelSnapshot::idle(); }),
        releaseSelfCheckSeamsProvider.overrideWithValue(seams),
    });
  }

  // What the root state's initialisation does with the runners.
  void startUp() {
    // Comes first because it throws on a conflicting selection, before the runners are even read.
    validateNativeReleaseSmokeSelection(container->read(releaseSelfCheckSeamsProvider).environment);
    const auto runners = container->read(releaseSelfCheckRunnersProvider);
    // The second runner is tried only if the first did not start, so one start-up begins at most
    // one run.
    if (!runners->startStableIfSelected()) runners->startAwgIfSelected();
  }

  // The result file, once the run has asked to exit; empty when none exists.
  Json result() {
    // The run advances through the event loop, so the loop is turned in 5 ms slices until an exit
    // code arrives. The 30 s limit keeps a stuck run from hanging the test.
    QDeadlineTimer guard(30'000);
    while (exitCodes.empty() && !guard.hasExpired()) {
      QEventLoop loop;
      QTimer::singleShot(5, &loop, &QEventLoop::quit);
      loop.exec();
    }
    QFile file(QDir(root.path()).filePath(QStringLiteral("latest.json")));
    if (!file.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(file.readAll().toStdString());
  }

  // Keeps the order of the file, so tests can compare the course of a run as a list of names.
  static QStringList events(const Json& result) {
    QStringList out;
    for (const auto& e : result["events"]) {
      out << QString::fromStdString(e["event"].get<std::string>());
    }
    return out;
  }

  QTemporaryDir root;
  Environment environment;
  // Declared before the bridge, whose initialiser takes its address.
  VirtualScheduler clock;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  std::shared_ptr<settings::testing::FakeSettingsRepository> settingsRepository =
      std::make_shared<settings::testing::FakeSettingsRepository>();
  vpn::testing::LoopbackHttpsEcho echo;
  QStringList connects;
  int suppressions = 0;
  std::vector<int> exitCodes;
  // Declared last so that it is destroyed first, while the clock, the fakes and the recording
  // fields its providers refer to still exist.
  std::unique_ptr<ProviderContainer> container;
};

// Only an exact "windows" selects a runner: "linux" and "Windows" start nothing, and a switch for
// another platform does not conflict with a valid one.
TEST(ReleaseSelfCheckRunnersTest, TheEnvironmentSelectsOneRunnerOncePerProcess) {
  struct Case {
    const char* what;
    std::map<const char*, const char*> switches;
    const char* schema;  // of the run that started, or "" for none
  };
  const Case cases[] = {
      {"nothing selected", {}, ""},
      {"stable",
       {{"QUELLMARK_NATIVE_STABLE_SMOKE", "windows"}},
       "quellmark.native.stable_smoke.v1"},
      {"AmneziaWG", {{"QUELLMARK_NATIVE_AWG_SMOKE", "windows"}}, "quellmark.native.awg_smoke.v1"},
      {"stable for another platform", {{"QUELLMARK_NATIVE_STABLE_SMOKE", "linux"}}, ""},
      {"AmneziaWG in other case", {{"QUELLMARK_NATIVE_AWG_SMOKE", "Windows"}}, ""},
      {"stable beside AmneziaWG for another platform",
       {{"QUELLMARK_NATIVE_STABLE_SMOKE", "windows"}, {"QUELLMARK_NATIVE_AWG_SMOKE", "linux"}},
       "quellmark.native.stable_smoke.v1"},
  };
  for (const Case& c : cases) {
    SelfCheckStart::Environment env;
    for (const auto& [name, value] : c.switches) {
      env[QString::fromLatin1(name)] = QString::fromLatin1(value);
    }
    SelfCheckStart start(env);
    ASSERT_TRUE(start.root.isValid());
    // Both runners get a folder and the exit switch in each case, so the selection variable alone
    // decides what starts. A wrongly started run would also leave its files where the test looks.
    for (const char* prefix : {"QUELLMARK_NATIVE_STABLE_SMOKE", "QUELLMARK_NATIVE_AWG_SMOKE"}) {
      start.environment[QString::fromLatin1(prefix) + QStringLiteral("_DIR")] = start.root.path();
      start.environment[QString::fromLatin1(prefix) + QStringLiteral("_EXIT")] =
          QStringLiteral("1");
    }
    start.startUp();
    const bool started = *c.schema != '\0';
    // Read before the event loop turns again, so auto-connect has to be suppressed during
    // startUp() itself and not later in the run.
    EXPECT_EQ(start.suppressions, started ? 1 : 0) << c.what;
    if (!started) {
      EXPECT_TRUE(QDir(start.root.path()).isEmpty()) << c.what;
      continue;
    }
    // Without expected egress lists the run ends at once.
    const Json result = start.result();
    EXPECT_EQ(result.value("schema", ""), c.schema) << c.what;
    EXPECT_EQ(result.value("status", ""), "fail") << c.what;
    // A second start-up in the same process starts nothing more.
    start.startUp();
    // The count would be 2 if the same process could start a second run.
    EXPECT_EQ(start.suppressions, 1) << c.what;
  }
}

// The refusal is checked on two paths: through startUp(), where the validation throws, and by a
// direct call to the runner, which skips that validation and must refuse by itself.
TEST(ReleaseSelfCheckRunnersTest, AConflictingSelectionStartsNothing) {
  SelfCheckStart start(
      {{QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE"), QStringLiteral("windows")},
       {QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE"), QStringLiteral("windows")}});
  start.environment[QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_DIR")] = start.root.path();
  const auto runners = start.container->read(releaseSelfCheckRunnersProvider);
  // The element type is spelled out because the two lambdas have different types and could not
  // form one list otherwise.
  for (const std::function<void()>& step : std::initializer_list<std::function<void()>>{
           [&] { start.startUp(); }, [&] { runners->startStableIfSelected(); }}) {
    try {
      step();
      // Reached only when a step returns without throwing.
      ADD_FAILURE() << "a runner started";
    } catch (const StateError& error) {
      EXPECT_EQ(error.message(), QStringLiteral("conflicting_native_release_smoke_modes"));
    }
  }
  EXPECT_EQ(start.suppressions, 0);
  EXPECT_TRUE(QDir(start.root.path()).isEmpty());
}

// Each case gives the runner all it needs to get as far as connecting, then follows the failure
// through clean-up, restored settings and exit.
TEST(ReleaseSelfCheckRunnersTest, ARunnerDrivesTheConnectionCoordinatorAndTheSettings) {
  // The echo server speaks HTTPS, so without TLS support in Qt the runs would fail for a reason
  // that has nothing to do with the runner.
  ASSERT_TRUE(QSslSocket::supportsSsl());
  const QString digest = vpn::nativeSmokeEgressDigest(QStringLiteral("203.0.113.9"));
  struct Case {
    const char* what;
    const char* runner;  // "STABLE" or "AWG"
    bool recordConnects;
    QStringList connects;
    QString error;
    // The last events of the run in order; what comes before them is not pinned.
    QStringList tail;
    KillSwitchMode preferenceAfter;
  };
  const Case cases[] = {
      {"stable",
       "STABLE",
       true,
       {"stable:full_tunnel:false"},
       "lab stop",
       {"kill_switch_requested", "failed", "native_idle", "kill_switch_preference_restored",
        "finished"},
       KillSwitchMode::off},
      {"AmneziaWG",
       "AWG",
       true,
       {"fast:full_tunnel:true"},
       "lab stop",
       {"kill_switch_requested", "failed", "native_idle", "kill_switch_preference_restored",
        "finished"},
       KillSwitchMode::off},
      // A run whose coordinator refuses fails where it first needs it and
      // cannot disconnect, so it leaves the preference raised.
      {"a coordinator that refuses",
       "STABLE",
       false,
       {},
       "connection coordinator unavailable",
       {"kill_switch_requested", "failed", "cleanup_failed", "finished"},
       KillSwitchMode::soft},
  };
  for (const Case& c : cases) {
    SelfCheckStart start({}, c.recordConnects);
    ASSERT_TRUE(start.echo.listening());
    const QString prefix = QStringLiteral("QUELLMARK_NATIVE_%1_SMOKE").arg(c.runner);
    start.environment[prefix] = QStringLiteral("windows");
    start.environment[prefix + QStringLiteral("_DIR")] = start.root.path();
    start.environment[prefix + QStringLiteral("_PROBE_URL")] = start.echo.url().toString();
    start.environment[prefix + QStringLiteral("_EXPECTED_IP_SHA256S")] = digest;
    start.environment[prefix + QStringLiteral("_EXIT")] = QStringLiteral("1");
    start.startUp();
    const Json result = start.result();
    EXPECT_EQ(start.connects, c.connects) << c.what;
    EXPECT_EQ(start.exitCodes, std::vector<int>{1}) << c.what;
    EXPECT_EQ(start.suppressions, 1) << c.what;
    const QStringList got = SelfCheckStart::events(result);
    // With 8 events and a tail of 5 this compares from index 3 on. A run with fewer events than
    // the tail gives a shorter list and fails.
    EXPECT_EQ(got.mid(got.size() - c.tail.size()), c.tail) << c.what;
    // Checks only the message; that a "failed" event exists at all is proved by the tail
    // comparison above.
    for (const auto& e : result["events"]) {
      if (e["event"] == "failed") {
        EXPECT_EQ(e["data"]["error"], c.error.toStdString()) << c.what;
      }
    }
    EXPECT_EQ(start.settingsRepository->snapshot.killSwitch, c.preferenceAfter) << c.what;
  }
}

}  // namespace
}  // namespace qm::client::shell
