// A person's clicks on the orb over the real repositories and a vault that
// counts its round trips, each 5 ms of virtual time: the first connect may
// read the vault, a warm one reads nothing and its settings and catalogue
// stages take no time; a change between connects still reaches the next
// one, and a sign-out makes the next connect read afresh.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/vpn/application/requested_reconnects.hpp"
#include "client/app/features/vpn/application/testing/connect_click_world.hpp"
#include "client/core/logging.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/core/testing/log_capture.hpp"
#include "client/secure_storage/caching_secure_vault.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using testing::ConnectClickWorld;

class ConnectClickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world.start();
    ASSERT_FALSE(run(world.restoreSession()));
  }
  void TearDown() override {
    world.stop();
    clock.advance(std::chrono::minutes{5});
    QCoreApplication::processEvents();
  }

  // Runs `task` on virtual time until it ends; its failure, or null.
  std::exception_ptr run(QCoro::Task<void> task) {
    auto result = SharedResult<void>::fromTask(std::move(task));
    for (int i = 0; i < 200000 && !result.isCompleted(); ++i) {
      QCoreApplication::processEvents();
      clock.advance(1ms);
    }
    EXPECT_TRUE(result.isCompleted());
    return result.isCompleted() ? qm::client::testing::completedError(result) : nullptr;
  }

  // Lets `span` of virtual time pass, with the event loop running.
  void wait(std::chrono::milliseconds span) {
    for (auto passed = 0ms; passed < span; passed += 100ms) {
      QCoreApplication::processEvents();
      clock.advance(100ms);
    }
    QCoreApplication::processEvents();
  }

  // A click on the orb to "Connected", then back to idle; the vault's reads
  // during the connect.
  int click() {
    const int before = world.counting->reads;
    const auto failure = run(world.coordinator->connect());
    EXPECT_FALSE(failure) << errorText(failure).toStdString();
    EXPECT_EQ(world.controller->current().phase(), TunnelPhase::connected);
    const int reads = world.counting->reads - before;
    EXPECT_FALSE(run(world.coordinator->disconnect()));
    return reads;
  }

  std::int64_t stageMs(const char* name) const {
    for (const auto& [stage, ms] : world.controller->connectTelemetry().stageTimingsMs) {
      if (stage == QLatin1String(name)) return ms;
    }
    ADD_FAILURE() << "no stage " << name;
    return -1;
  }

  VirtualScheduler clock;
  ConnectClickWorld world{
      clock, 5ms, [](std::shared_ptr<secure_storage::SecureVault> counting) {
        return std::make_shared<secure_storage::CachingSecureVault>(std::move(counting));
      }};
};

TEST_F(ConnectClickTest, AWarmConnectReadsNothingFromTheVault) {
  EXPECT_GT(click(), 0);
  for (int warm = 0; warm < 2; ++warm) {
    EXPECT_EQ(click(), 0) << "warm connect " << warm;
    EXPECT_EQ(stageMs("load_settings_ms"), 0);
    EXPECT_EQ(stageMs("refresh_catalog_if_stale_ms"), 0);
    EXPECT_EQ(stageMs("verify_subscription_can_connect_ms"), 0);
  }
  EXPECT_EQ(world.bridge->connects, 3);
}

// The connect ensures the notification permission and keeps what it heard,
// which diagnostics shows when the live status cannot be read.
TEST_F(ConnectClickTest, AClickKeepsTheNotificationStatusItObtained) {
  EXPECT_FALSE(world.coordinator->lastNotificationStatus().has_value());
  click();
  const auto kept = world.coordinator->lastNotificationStatus();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->toJsonText().toStdString(), R"({"checked":true,"supported":false})");
}

// The same clicks straight on the vault, the way the client ran before it
// remembered: every connect reads the settings again, 5 ms a key.
TEST(ConnectClickWithoutMemoryTest, EveryConnectReadsTheVault) {
  VirtualScheduler clock;
  {
    ConnectClickWorld world{
        clock, 5ms, [](std::shared_ptr<secure_storage::SecureVault> counting) { return counting; }};
    world.start();
    const auto runOnClock = [&clock](QCoro::Task<void> task) {
      auto result = SharedResult<void>::fromTask(std::move(task));
      for (int i = 0; i < 200000 && !result.isCompleted(); ++i) {
        QCoreApplication::processEvents();
        clock.advance(1ms);
      }
      ASSERT_TRUE(result.isCompleted());
      EXPECT_FALSE(qm::client::testing::completedError(result));
    };
    runOnClock(world.restoreSession());
    for (int connect = 0; connect < 2; ++connect) {
      const int before = world.counting->reads;
      runOnClock(world.coordinator->connect());
      EXPECT_GT(world.counting->reads - before, 20) << connect;
      runOnClock(world.coordinator->disconnect());
    }
    std::int64_t loadSettings = -1;
    for (const auto& [stage, ms] : world.controller->connectTelemetry().stageTimingsMs) {
      if (stage == QLatin1String("load_settings_ms")) loadSettings = ms;
    }
    EXPECT_GE(loadSettings, 5 * 17);
    world.stop();
    clock.advance(std::chrono::minutes{5});
    QCoreApplication::processEvents();
  }
}

TEST_F(ConnectClickTest, ASettingChangedBetweenConnectsReachesTheNextOne) {
  click();
  ASSERT_TRUE(world.bridge->lastHandoff.contains(QStringLiteral("\"kill_switch\":\"soft\"")));
  const auto repository = world.container->read(settings::settingsRepositoryProvider);
  EXPECT_FALSE(run(repository->setKillSwitch(settings::KillSwitchMode::off)));
  EXPECT_EQ(click(), 0);
  EXPECT_TRUE(world.bridge->lastHandoff.contains(QStringLiteral("\"kill_switch\":\"off\"")))
      << world.bridge->lastHandoff.toStdString();
  EXPECT_EQ(world.store->values.at(QString::fromLatin1(settings::kKillSwitchModeKey)), u"off");
}

TEST_F(ConnectClickTest, AfterTheSessionEndsTheNextConnectReadsAfresh) {
  click();
  ASSERT_EQ(click(), 0);
  EXPECT_FALSE(run(world.vault->clearSession()));
  EXPECT_GT(click(), 0);
}

// The tunnel service stopped while nothing was connected: the click's
// connect is refused by the service and ends at once, without waiting out
// the attempt's slice for a tunnel that cannot come up (a retry made after
// the service is started would otherwise wait behind it) and without
// blaming the server: once the service runs, the next click connects the
// same, only server.
TEST_F(ConnectClickTest, AConnectRefusedByAStoppedServiceEndsAtOnceAndCoolsNoServer) {
  world.bridge->stopService();
  const auto pressed = clock.monotonic();
  EXPECT_TRUE(run(world.coordinator->connect()));
  EXPECT_LT(clock.monotonic() - pressed, 2s);
  // Shown as the stopped service, which home offers to start.
  const TunnelSnapshot refused = world.controller->current();
  EXPECT_EQ(refused.phase(), TunnelPhase::error);
  EXPECT_TRUE(
      product_truth::customerSystemSettingsRecoveryRequired(refused, QStringLiteral("windows")));

  world.bridge->stopped = false;
  const auto failure = run(world.coordinator->connect());
  EXPECT_FALSE(failure) << errorText(failure).toStdString();
  EXPECT_EQ(world.controller->current().phase(), TunnelPhase::connected);
  EXPECT_EQ(world.controller->current().serverId(), testing::kClickServer);
  EXPECT_EQ(world.bridge->connects, 1);
}

// The service stopped under a connected tunnel, then the person disconnects:
// the host is gone, so the disconnect ends at its first read instead of
// asking a missing service again every 100 ms for 15 s, logs its one failure
// once, and leaves the page on the stopped service (which offers to start
// it), not on a failed disconnect.
TEST_F(ConnectClickTest, ADisconnectFromAStoppedServiceEndsAtOnceAndLogsOnce) {
  const client::testing::LogCapture log;
  const auto severe = [&log] { return log.messages(LogLevel::severe); };
  const auto connected = run(world.coordinator->connect());
  ASSERT_FALSE(connected) << errorText(connected).toStdString();
  world.bridge->stopService();
  const int before = world.bridge->disconnects;

  const auto pressed = clock.monotonic();
  const auto failure = run(world.coordinator->disconnect());
  const auto took = clock.monotonic() - pressed;

  EXPECT_FALSE(failure) << errorText(failure).toStdString();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(world.bridge->disconnects - before, 1);
  EXPECT_EQ(severe().size(), 1) << severe().join(QLatin1Char('\n')).toStdString();
  const TunnelSnapshot gone = world.controller->current();
  EXPECT_TRUE(
      product_truth::customerSystemSettingsRecoveryRequired(gone, QStringLiteral("windows")))
      << tunnel::toString(gone.phase()).toStdString() << " "
      << gone.rawLastErrorCode().value_or(QStringLiteral("none")).toStdString();

  // The next tunnel's same failure is news again.
  world.bridge->stopped = false;
  const auto reconnected = run(world.coordinator->connect());
  ASSERT_FALSE(reconnected) << errorText(reconnected).toStdString();
  world.bridge->stopService();
  EXPECT_FALSE(run(world.coordinator->disconnect()));
  EXPECT_EQ(severe().size(), 2) << severe().join(QLatin1Char('\n')).toStdString();
}

// "Fix it" starts the service, and the person presses Disconnect before
// the service answers: the disconnect meets no service and ends, but the
// service then resumes the tunnel it kept. The disconnect holds: once the
// service answers, it is sent, and the tunnel ends.
TEST_F(ConnectClickTest, ADisconnectThatMetAStoppedServiceIsSentWhenTheServiceAnswers) {
  const auto connected = run(world.coordinator->connect());
  ASSERT_FALSE(connected) << errorText(connected).toStdString();
  world.bridge->stopService();
  EXPECT_FALSE(run(world.coordinator->disconnect()));
  const int before = world.bridge->disconnects;

  world.bridge->startServiceResuming();
  wait(10s);
  EXPECT_EQ(world.bridge->disconnects - before, 1);
  EXPECT_EQ(world.controller->current().phase(), TunnelPhase::idle);
  wait(30s);
  EXPECT_EQ(world.controller->current().phase(), TunnelPhase::idle);
  EXPECT_EQ(world.bridge->disconnects - before, 1);

  // A connect asked for after it replaces the owed disconnect.
  const auto again = run(world.coordinator->connect());
  ASSERT_FALSE(again) << errorText(again).toStdString();
  world.bridge->stopService();
  EXPECT_FALSE(run(world.coordinator->disconnect()));
  world.bridge->stopped = false;
  const auto third = run(world.coordinator->connect());
  ASSERT_FALSE(third) << errorText(third).toStdString();
  const int disconnects = world.bridge->disconnects;
  wait(30s);
  EXPECT_EQ(world.bridge->disconnects, disconnects);
  EXPECT_EQ(world.controller->current().phase(), TunnelPhase::connected);
}

// A service started again may answer idle before it resumes what it kept (a
// service stopped during a pause resumes when the pause ends). The disconnect
// that met it stopped is still sent at its first answer, so the kept tunnel
// never comes back; one the running service refuses stays owed and goes with
// its next answer.
TEST_F(ConnectClickTest, ADisconnectOwedToAStoppedServiceIsSentWhenItFirstAnswersIdle) {
  for (const int refused : {0, 1}) {
    SCOPED_TRACE(refused == 0 ? "received at once" : "refused once");
    const auto connected = run(world.coordinator->connect());
    ASSERT_FALSE(connected) << errorText(connected).toStdString();
    world.bridge->stopService();
    EXPECT_FALSE(run(world.coordinator->disconnect()));
    const int before = world.bridge->disconnects;

    world.bridge->refusedDisconnects = refused;
    world.bridge->startServiceAnsweringIdle();
    wait(10s);
    EXPECT_EQ(world.bridge->disconnects - before, 1);

    world.bridge->resumeKept();
    wait(10s);
    EXPECT_EQ(world.controller->current().phase(), TunnelPhase::idle);
    EXPECT_EQ(world.bridge->disconnects - before, 1 + refused);
    // Received once: nothing more is owed.
    wait(30s);
    EXPECT_EQ(world.controller->current().phase(), TunnelPhase::idle);
    EXPECT_EQ(world.bridge->disconnects - before, 1 + refused);
  }
}

// A reconnect, and a connect that switches a running tunnel (another
// location, a server of the person's own), are asked for by the person:
// every phase they pass through is published while the mark says so, so
// the desktop notices do not take them for trouble. A connect from idle is
// no reconnect.
TEST_F(ConnectClickTest, ASwitchThePersonAskedForIsMarkedWhileItRuns) {
  const auto requested = world.container->read(requestedReconnectsProvider);
  QList<std::pair<TunnelPhase, bool>> shown;
  ProviderSubscription watch = world.container->listen(
      tunnelControllerProvider, [&shown, requested](const AsyncValue<TunnelSnapshot>*,
                                                    const AsyncValue<TunnelSnapshot>& next) {
        if (const auto* s = next.valueOrNull()) shown.append({s->phase(), requested->running()});
      });
  const auto connected = run(world.coordinator->connect());
  ASSERT_FALSE(connected) << errorText(connected).toStdString();
  for (const auto& [phase, marked] : shown) {
    EXPECT_FALSE(marked) << tunnel::toString(phase).toStdString();
  }

  for (const bool switchByConnect : {false, true}) {
    SCOPED_TRACE(switchByConnect ? "a connect while connected" : "a reconnect");
    shown.clear();
    VpnConnectOptions options;
    options.allowWhileActive = true;
    const auto switched = switchByConnect ? run(world.coordinator->connect(options))
                                          : run(world.coordinator->reconnect());
    ASSERT_FALSE(switched) << errorText(switched).toStdString();
    EXPECT_EQ(world.controller->current().phase(), TunnelPhase::connected);
    ASSERT_FALSE(shown.isEmpty());
    for (const auto& [phase, marked] : shown) {
      if (phase != TunnelPhase::connected) {
        EXPECT_TRUE(marked) << tunnel::toString(phase).toStdString();
      }
    }
    EXPECT_FALSE(requested->running());
  }
  watch.close();
  EXPECT_FALSE(run(world.coordinator->disconnect()));
}

// A reconnect for a settings change that the host refuses (Smart
// AmneziaWG without the kill switch) while it keeps the running tunnel: the
// caller hears the refusal, but no error of that tunnel reaches whoever
// watches its state, the desktop notices among them. A refused switch that
// ended the tunnel still shows its failure.
TEST_F(ConnectClickTest, ASwitchTheHostRefusesShowsNoErrorWhileTheTunnelIsKept) {
  for (const bool tunnelEnds : {false, true}) {
    SCOPED_TRACE(tunnelEnds ? "the tunnel ends" : "the tunnel is kept");
    const auto connected = run(world.coordinator->connect());
    ASSERT_FALSE(connected) << errorText(connected).toStdString();
    const TunnelSnapshot running = world.controller->current();
    ASSERT_EQ(running.phase(), TunnelPhase::connected);
    QList<TunnelPhase> shown;
    ProviderSubscription watch = world.container->listen(
        tunnelControllerProvider,
        [&shown](const AsyncValue<TunnelSnapshot>*, const AsyncValue<TunnelSnapshot>& next) {
          if (const auto* s = next.valueOrNull()) shown.append(s->phase());
        });
    world.bridge->refuseNextConnect = TunnelSnapshot(TunnelSnapshot::Fields{
        .phase = TunnelPhase::error,
        .lastErrorCode = TunnelErrorCode::protocolUnsupported,
        .rawLastErrorCode = QStringLiteral("awg_smart_requires_kill_switch"),
        .lastErrorMessage = QStringLiteral("awg_smart_requires_kill_switch")});
    world.bridge->refusalEndsTunnel = tunnelEnds;

    const auto refused = run(world.coordinator->reconnect());
    EXPECT_EQ(product_truth::customerConnectFailureReasonFromError(refused),
              product_truth::CustomerConnectFailureReason::protocolUnsupported)
        << errorText(refused).toStdString();
    wait(5s);
    watch.close();
    EXPECT_EQ(shown.contains(TunnelPhase::error), tunnelEnds);
    if (!tunnelEnds) {
      EXPECT_EQ(world.controller->current().phase(), TunnelPhase::connected);
      EXPECT_EQ(world.controller->current().connectedSince(), running.connectedSince());
    }
    EXPECT_FALSE(run(world.coordinator->disconnect()));
  }
}

}  // namespace
}  // namespace qm::client::vpn
