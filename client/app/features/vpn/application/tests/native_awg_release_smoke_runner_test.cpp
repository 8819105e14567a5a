/*
 * Runs the native release smoke check from start to finish against a fake tunnel host on virtual
 * time, then inspects its event log, status, exit code and written files. The fixture plays the
 * machine: connect, reconnect and disconnect callbacks replace the host snapshot, the bridge
 * serves that snapshot to the runner, and the egress probe both reports an address and moves the
 * traffic counters. Tests set flags or environment entries first, then call runCheck(), then read
 * the results. One test covers the passing run, one the widest counter growth, and one a table of
 * failures.
 */
#include "client/app/features/vpn/application/native_release_smoke_runners.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <limits>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;

// The echo service answers with this address while the tunnel is connected and with kHome
// otherwise.
const QString kExpected = QStringLiteral("203.0.113.9");
const QString kHome = QStringLiteral("198.51.100.1");

// A lab machine: a host whose tunnel the fake coordinator brings up and down,
// and an echo service that sees the production egress while it is up.
class AwgSmokeLab : public ::testing::Test {
 public:
  // Also called by hand between the cases of the failure table, so it has to leave the host idle
  // and the environment filled each time.
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE"), QStringLiteral("windows"));
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_DIR"), root.filePath("out"));
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IPS"), kExpected);
    environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_EXIT"), QStringLiteral("1"));
    setHost(TunnelSnapshot::idle());
  }

  // Keeps two views in step: host, which the service callbacks read and edit, and the bridge's
  // default snapshot answer.
  void setHost(const TunnelSnapshot& snapshot) {
    host = snapshot;
    bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(snapshot));
  }

  // Connection and handshake times are both the current virtual time, and the counters start at
  // 100, so growth is measured from a base other than zero.
  TunnelSnapshot freshTunnel() {
    return TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::connected,
                                                 .protocol = QStringLiteral("amneziawg"),
                                                 .serverId = QStringLiteral("de-1"),
                                                 .selectedProtocol = QStringLiteral("amneziawg"),
                                                 .routingMode = QStringLiteral("full_tunnel"),
                                                 .connectedSince = clock.nowUtc(),
                                                 .bytesUp = 100,
                                                 .bytesDown = 100,
                                                 .lastHandshakeAt = clock.nowUtc(),
                                                 .killSwitchArmed = true});
  }

  // The callbacks read the fixture's flags when they run, not when they are built. None of them
  // awaits anything, so virtual time stands still inside them except where reconnect advances it.
  NativeSmokeServices services() {
    NativeSmokeServices s;
    s.connect = [this](VpnTransportMode mode, runtime::RoutingMode routing) -> QCoro::Task<void> {
      EXPECT_EQ(mode, VpnTransportMode::fast);
      EXPECT_EQ(routing, runtime::RoutingMode::fullTunnel);
      TunnelSnapshot::Fields f = freshTunnel().fields();
      if (counterExtremes) f.bytesUp = f.bytesDown = std::numeric_limits<std::int64_t>::min();
      setHost(TunnelSnapshot(f));
      co_return;
    };
    s.reconnect = [this](VpnTransportMode, runtime::RoutingMode) -> QCoro::Task<void> {
      // Virtual time does not pass by itself, so without this step the new connection could carry
      // the same start time as the old one.
      if (!reuseEpoch) clock.advance(std::chrono::milliseconds{1});
      TunnelSnapshot::Fields f = freshTunnel().fields();
      // Keeps the old start time while the handshake time and counters are new, so the connection
      // looks like the one before the reconnect.
      if (reuseEpoch) f.connectedSince = host.fields().connectedSince;
      setHost(TunnelSnapshot(f));
      co_return;
    };
    s.disconnect = [this]() -> QCoro::Task<void> {
      setHost(TunnelSnapshot::idle());
      co_return;
    };
    s.sessionAuthenticated = []() -> QCoro::Task<bool> { co_return true; };
    s.tunnelStateLoaded = []() -> QCoro::Task<void> { co_return; };
    // The first callback reads the preference and the second writes it, so a test can see what
    // value the run leaves behind.
    s.killSwitch = {[this]() -> QCoro::Task<QString> { co_return QString(preference); },
                    [this](QString mode) -> QCoro::Task<void> {
                      preference = mode;
                      co_return;
                    }};
    s.measureEgress = [this](QUrl) -> QCoro::Task<QString> {
      if (host.phase() != TunnelPhase::connected) co_return QString(kHome);
      // Takes precedence over trafficFlows. The first probe lifts both counters from the lowest
      // value to the highest, and later probes leave them there.
      if (counterExtremes) {
        TunnelSnapshot::Fields f = host.fields();
        f.bytesUp = f.bytesDown = std::numeric_limits<std::int64_t>::max();
        setHost(TunnelSnapshot(f));
      } else if (trafficFlows) {
        TunnelSnapshot::Fields f = host.fields();
        // Each probe through the tunnel costs 10 bytes up and 20 down, which is the growth the
        // passing test looks for.
        f.bytesUp += 10;
        f.bytesDown += 20;
        setHost(TunnelSnapshot(f));
      }
      co_return QString(kExpected);
    };
    // Records the code instead of ending the test process.
    s.exitProcess = [this](int code) { exitCode = code; };
    return s;
  }

  // Runs the check to its end on virtual time.
  void runCheck() {
    // The runner is handed the environment here, so a test has to finish its changes before
    // calling runCheck().
    runner = std::make_unique<NativeAwgReleaseSmokeRunner>(clock, bridge, environment, services());
    auto done = SharedResult<void>::fromTask(runner->run());
    // At most 2000 steps of 500 ms, or 1000 virtual seconds, so a run that never completes fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && !done.isCompleted(); ++i)
      clock.advance(std::chrono::milliseconds{500});
    ASSERT_TRUE(done.isCompleted());
  }

  QStringList events() const {
    QStringList out;
    // The local copy keeps the JSON alive while the loop walks over its events.
    const auto document = runner->result().document();
    for (const auto& e : document["events"]) {
      out.append(QString::fromStdString(e["event"].get<std::string>()));
    }
    return out;
  }

  std::string failure() const {
    const auto document = runner->result().document();
    for (const auto& e : document["events"]) {
      if (e["event"] == "failed") return e["data"]["error"].get<std::string>();
    }
    // A run without a failed event yields a readable word that matches no expected error.
    return "none";
  }

  QTemporaryDir root;
  VirtualScheduler clock;
  // Built from the clock's address, so the clock has to be declared before it.
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  QProcessEnvironment environment;
  TunnelSnapshot host = TunnelSnapshot::idle();
  QString preference = QStringLiteral("off");
  bool trafficFlows = true;
  bool reuseEpoch = false;
  // The host reports counters from the lowest to the highest value.
  bool counterExtremes = false;
  // Empty until the run asks to exit, so comparing it with 0 also fails when no exit was
  // requested.
  std::optional<int> exitCode;
  std::unique_ptr<NativeAwgReleaseSmokeRunner> runner;
};

TEST_F(AwgSmokeLab, APassingRunGivesTheKillSwitchBackAndExitsZero) {
  runCheck();
  // The order matters to other checks too: connected is the fourth event, which is why tests read
  // its data at index 3.
  QStringList expected{"started", "baseline_ready", "kill_switch_requested", "connected"};
  for (int i = 0; i < 9; ++i) expected.append(QStringLiteral("stability_sample"));
  expected << "stability_pass"
           << "reconnected"
           << "diagnostics_exported"
           << "native_idle"
           << "kill_switch_preference_restored"
           << "disconnected_and_egress_restored"
           << "finished";
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(runner->result().status(), QStringLiteral("pass"));
  EXPECT_EQ(exitCode, 0);
  // The preference was raised from off, and off is what the host hears back.
  EXPECT_EQ(preference, QStringLiteral("off"));
  EXPECT_TRUE(bridge->calls.contains(QStringLiteral("setKillSwitchEnabled:false")));
  // Raising the switch never goes over the bridge as an enable call; only the return to off does.
  EXPECT_FALSE(bridge->calls.contains(QStringLiteral("setKillSwitchEnabled:true")));
  QFile latest(QDir(root.filePath("out")).filePath("latest.json"));
  ASSERT_TRUE(latest.open(QIODevice::ReadOnly));
  EXPECT_EQ(nlohmann::json::parse(latest.readAll().toStdString())["status"], "pass");
  EXPECT_TRUE(QFile::exists(QDir(root.filePath("out")).filePath("diagnostics.json")));
  const auto document = runner->result().document();
  const auto& connected = document["events"][3];
  // One probe lies between the two readings: sent bytes go from 100 to 110 and received bytes from
  // 100 to 120.
  EXPECT_EQ(connected["data"]["native_tx_delta"], 10);
  EXPECT_EQ(connected["data"]["native_rx_delta"], 20);
}

TEST_F(AwgSmokeLab, CounterGrowthAcrossTheWholeRangeIsReportedExactly) {
  counterExtremes = true;
  runCheck();
  const auto document = runner->result().document();
  const auto& connected = document["events"][3];
  // Stops the test if another event sits at index 3, before its data is read as that of connected.
  ASSERT_EQ(connected["event"], "connected");
  // From -2^63 to 2^63 - 1 is a growth of 2^64 - 1, which fits an unsigned 64-bit value but no
  // signed one.
  EXPECT_EQ(connected["data"]["native_tx_delta"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(connected["data"]["native_rx_delta"], std::numeric_limits<std::uint64_t>::max());
}

TEST_F(AwgSmokeLab, FailuresEndTheRunCleanedUpAndExitOne) {
  struct Case {
    const char* what;
    std::function<void(AwgSmokeLab&)> setup;
    const char* error;
    // Tells the two kinds of failure apart: the first two cases fail after the tunnel came up and
    // must report native_idle, while the last two are refused for their settings and go straight
    // to finished.
    const char* afterFailure;  // the event right after "failed"
  };
  const Case cases[] = {
      {"lagging counters", [](AwgSmokeLab& lab) { lab.trafficFlows = false; },
       "protected_https_proof_failed:native_traffic_counters_did_not_advance", "native_idle"},
      {"reused epoch", [](AwgSmokeLab& lab) { lab.reuseEpoch = true; },
       // The old connection is older than the reconnect, so it never counts as ready.
       "native_awg_not_ready:native_connection_not_fresh", "native_idle"},
      {"plain http probe",
       [](AwgSmokeLab& lab) {
         lab.environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_PROBE_URL"),
                                QStringLiteral("http://echo.test/get"));
       },
       "https_probe_url_required", "finished"},
      {"63-digit digest",
       [](AwgSmokeLab& lab) {
         // A SHA-256 digest has 64 hex digits, so this one is a digit short. It fails the run even
         // though SetUp() also supplies a valid plain address.
         lab.environment.insert(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE_EXPECTED_IP_SHA256S"),
                                QString(63, u'a'));
       },
       "expected_production_awg_egress_ips_required", "finished"},
  };
  for (const Case& c : cases) {
    // All cases share one fixture. Starting from an empty environment keeps the probe URL of one
    // case from deciding the error of the next.
    environment = QProcessEnvironment();
    SetUp();
    trafficFlows = true;
    reuseEpoch = false;
    preference = QStringLiteral("off");
    // Otherwise the 1 left by the previous case would satisfy the exit check below.
    exitCode.reset();
    bridge->calls.clear();
    // Applied after the resets, which would undo it, and before runCheck(), which hands the
    // environment over.
    c.setup(*this);
    runCheck();
    EXPECT_EQ(failure(), c.error) << c.what;
    EXPECT_EQ(runner->result().status(), QStringLiteral("fail")) << c.what;
    EXPECT_EQ(exitCode, 1) << c.what;
    const QStringList got = events();
    // If there is no failed event, indexOf gives -1 and this reads index 0, which is started and
    // matches no case.
    EXPECT_EQ(got.value(got.indexOf(QStringLiteral("failed")) + 1),
              QString::fromLatin1(c.afterFailure))
        << c.what;
    EXPECT_EQ(got.first(), QStringLiteral("started")) << c.what;
    EXPECT_EQ(got.last(), QStringLiteral("finished")) << c.what;
    // Whatever the failure, the tunnel must end idle and the preference must be back at off.
    EXPECT_EQ(host.phase(), TunnelPhase::idle) << c.what;
    EXPECT_EQ(preference, QStringLiteral("off")) << c.what;
  }
}

}  // namespace
}  // namespace qm::client::vpn
