// Quick-connect intents: on the Windows host (the real channel bridge over a
// messenger no host answers) and, platform-neutrally, over a scripted host
// API, a session and tunnel state the test sets and a connection door that
// records what it is asked.

#include "client/app/features/vpn/application/quick_connect_intent_coordinator.hpp"

#include <gtest/gtest.h>

#include <QStringList>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/preferences/testing/fake_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_connection_door.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/other_apis.hpp"

namespace qm::client::vpn {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using runtime::RoutingMode;
using session::SessionState;
using session::SessionStatus;
using tunnel::TunnelSnapshot;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

// The status, token and session id of a signed-in user. A default SessionState stands for signed
// out in these tests.
const SessionState kSignedIn{.status = SessionStatus::authenticated,
                             .accessToken = QStringLiteral("access"),
                             .sessionId = QStringLiteral("session-1")};

TunnelSnapshot inPhase(TunnelPhase phase) {
  return TunnelSnapshot(TunnelSnapshot::Fields{.phase = phase});
}

// Each call is answered from a queue the test fills. The counters go up when a call is made, not
// when its answer arrives, so a test can see that a step has begun while its answer is still held
// back.
class FakeQuickConnectHost final : public QuickConnectHost {
 public:
  FakeQueue<bool> consumeAnswers;
  FakeQueue<std::optional<QString>> peekAnswers;
  FakeQueue<void> clearAnswers;
  int consumes = 0;
  int clears = 0;
  // Not owned. It is null before the coordinator registers itself and again after it is disposed.
  tunnel_api::QuickConnectClientApiHandler* receiver = nullptr;
  int receiverChanges = 0;

  QCoro::Task<bool> consumeOpenConnectIntent() override {
    ++consumes;
    return consumeAnswers.next(nullptr);
  }
  QCoro::Task<std::optional<QString>> peekPendingRoutingModeIntent() override {
    return peekAnswers.next(nullptr);
  }
  QCoro::Task<void> clearPendingRoutingModeIntent() override {
    ++clears;
    return clearAnswers.next(nullptr);
  }
  void setUpReceiver(tunnel_api::QuickConnectClientApiHandler* r) override {
    receiver = r;
    ++receiverChanges;
  }
};

// Builds the provider container around the fakes and records what the coordinator asks for. Set
// the session, tunnel and bridge before start(), which hands them to the container; a later change
// of session has to go through container->setState.
class QuickConnectHarness {
 public:
  // With `realHost`, the generated host API over the bridge's messenger.
  void start(bool realHost = false) {
    // The failure is looked up when the door is called, not when it is built, and the call is
    // recorded first, so a failed connect still appears in calls.
    door.connect = [this]() -> QCoro::Task<void> {
      calls << QStringLiteral("connect");
      if (connectFailure) std::rethrow_exception(connectFailure);
      co_return;
    };
    door.reconnect = [this](std::optional<RoutingMode> mode) -> QCoro::Task<void> {
      calls << QStringLiteral("reconnect:") + (mode ? mode->wireName() : QStringLiteral("none"));
      if (reconnectFailure) std::rethrow_exception(reconnectFailure);
      co_return;
    };
    std::vector<ProviderOverride> overrides{
        clockProvider.overrideWithValue(&clock),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            channelBridge ? channelBridge : std::shared_ptr<tunnel::TunnelHostBridge>(bridge)),
        session::sessionControllerProvider.overrideWithValue(session),
        tunnelControllerProvider.overrideWithValue(controller),
        settings::settingsRepositoryProvider.overrideWithValue(settings),
        vpnConnectionDoorProvider.overrideWithValue(door),
        coordinationConsoleProvider.overrideWithValue(
            [this](const QString& line) { lines << line; }),
    };
    // Left without an override, the provider builds its own host API on top of the bridge given
    // above.
    if (!realHost) overrides.push_back(quickConnectHostApiProvider.overrideWithValue(host));
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    coordinator = container->read(quickConnectIntentCoordinatorProvider);
    settle();
  }
  // The coordinator and container go first, and then the leftover timers and events are run while
  // the clock and the fakes they may touch still exist. The container is null if start() was never
  // called.
  ~QuickConnectHarness() {
    coordinator.reset();
    if (container) container->dispose();
    clock.flush();
    drainEvents();
  }
  // Events can set timers and timers can post events, so the two are run in turn. Four rounds are
  // a fixed limit: a longer chain would need more.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      drainEvents();
      clock.flush();
    }
  }
  // Both the controller and the host report `phase`.
  void tunnelIn(TunnelPhase phase) {
    // The controller value matters only if this runs before start(). The bridge answer is a
    // default, so each later snapshot read gets the same phase.
    controller = inPhase(phase);
    bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(controller));
  }
  // Returns only when the task is done, so a host answer the drain waits for must already be
  // available. To watch a drain in mid-step, start the task without waiting, as the last two tests
  // do.
  bool drain() { return runTask(coordinator->consumePendingActions()); }

  // Declared first and so destroyed last, because the fake bridge and the container hold its
  // address.
  VirtualScheduler clock;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  // The Windows host's bridge, over a messenger that no host answers.
  tunnel_api::LocalBinaryMessenger messenger;
  std::shared_ptr<tunnel::TunnelHostBridge> channelBridge;
  std::shared_ptr<FakeQuickConnectHost> host = std::make_shared<FakeQuickConnectHost>();
  std::shared_ptr<settings::testing::FakeSettingsRepository> settings =
      std::make_shared<settings::testing::FakeSettingsRepository>();
  SessionState session = kSignedIn;
  TunnelSnapshot controller = TunnelSnapshot::idle();
  VpnConnectionDoor door = VpnConnectionDoor::unavailable();
  std::exception_ptr connectFailure;
  std::exception_ptr reconnectFailure;
  QStringList calls;
  QStringList lines;
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<QuickConnectIntentCoordinator> coordinator;
};

TEST(QuickConnectTest, OnWindowsTheReceiverIdlesAndADrainConsumesNothing) {
  QuickConnectHarness h;
  // Has to be in place before start(true), since the real host API sends its calls through this
  // bridge.
  h.channelBridge = tunnel::createPlatformTunnelHostBridge(h.messenger);
  h.start(true);
  const QString receiverChannel =
      tunnel_api::hostApiChannel(u"QuickConnectClientApi", u"onQuickConnectIntentAvailable");
  // Building the coordinator alone registers nothing; initAutoConsume() does, and calling it twice
  // must do no harm.
  EXPECT_FALSE(h.messenger.hasHandler(receiverChannel));
  h.coordinator->initAutoConsume();
  h.coordinator->initAutoConsume();
  EXPECT_TRUE(h.messenger.hasHandler(receiverChannel));
  h.settle();
  EXPECT_TRUE(h.lines.isEmpty());
  EXPECT_TRUE(h.calls.isEmpty());

  // No host answers on the messenger, so the call fails. The drain turns that into one log line
  // and a result of false.
  EXPECT_FALSE(h.drain());
  EXPECT_EQ(h.lines,
            QStringList{QStringLiteral("[QUICK-CONNECT] launch intent failed: HostApiError")});
  EXPECT_TRUE(h.calls.isEmpty());

  h.container->dispose();
  EXPECT_FALSE(h.messenger.hasHandler(receiverChannel));
}

TEST(QuickConnectTest, RoutingModeIntentWaitsForSignInThenReconnectsAnActiveTunnel) {
  QuickConnectHarness h;
  h.session = SessionState{};
  h.tunnelIn(TunnelPhase::connected);
  h.host->peekAnswers.setDefault(
      FakeAnswer<std::optional<QString>>::value(QStringLiteral("full_tunnel")));
  h.start();
  // Signed out, the routing intent is only peeked at. Clearing it now would lose the user's
  // choice, so it stays with the host until a later drain can apply it.
  EXPECT_FALSE(h.drain());
  EXPECT_EQ(h.host->clears, 0);  // still pending
  EXPECT_EQ(h.settings->snapshot.routingMode, RoutingMode::smartTunnel);

  h.container->setState(session::sessionControllerProvider,
                        AsyncValue<SessionState>::data(kSignedIn));
  EXPECT_TRUE(h.drain());
  EXPECT_EQ(h.settings->snapshot.routingMode, RoutingMode::fullTunnel);
  EXPECT_EQ(h.host->clears, 1);
  EXPECT_EQ(h.calls, QStringList{QStringLiteral("reconnect:full_tunnel")});
  // The signed-out drain went on to the open-connect intent; this one ended
  // with the routing change.
  EXPECT_EQ(h.host->consumes, 1);
}

// Each row is one drain from a fresh harness. A routing intent that is applied ends the drain, so
// in "smart routing while idle" the waiting open intent causes no connect. An unsupported mode is
// logged and the drain goes on to the open intent. A connect happens only when signed in, with a
// readable host snapshot that is idle and not paused.
TEST(QuickConnectTest, DrainSteps) {
  struct Case {
    const char* name;
    std::optional<QString> routingIntent;
    bool openIntent;
    TunnelPhase phase;
    // Runs after the phase is set and before start(), so it can replace the host snapshot or the
    // session for its row.
    std::function<void(QuickConnectHarness&)> arrange;
    bool consumed;
    QStringList calls;
    QStringList lines;
  };
  const auto none = [](QuickConnectHarness&) {};
  const std::vector<Case> cases = {
      {"open and connect",
       std::nullopt,
       true,
       TunnelPhase::idle,
       none,
       true,
       {QStringLiteral("connect")},
       {}},
      {"no intent", std::nullopt, false, TunnelPhase::idle, none, false, {}, {}},
      {"open and connect while connected",
       std::nullopt,
       true,
       TunnelPhase::connected,
       none,
       false,
       {},
       {}},
      {"open and connect while disconnecting",
       std::nullopt,
       true,
       TunnelPhase::disconnecting,
       none,
       false,
       {},
       {}},
      {"open and connect while paused",
       std::nullopt,
       true,
       TunnelPhase::idle,
       [](QuickConnectHarness& t) {
         // Only the host knows of the pause: the controller still shows plain idle. A coordinator
         // that trusted the controller alone would connect here.
         t.bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(
             TunnelSnapshot::Fields{.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1})));
       },
       false,
       {},
       {}},
      {"open and connect signed out",
       std::nullopt,
       true,
       TunnelPhase::idle,
       [](QuickConnectHarness& t) { t.session = SessionState{}; },
       false,
       {},
       {}},
      {"host snapshot unreadable",
       std::nullopt,
       true,
       TunnelPhase::idle,
       [](QuickConnectHarness& t) {
         // When the host's state cannot be read the drain does not guess: it makes no connect call
         // and logs the error type.
         t.bridge->getSnapshotAnswers.setDefault(
             FakeAnswer<TunnelSnapshot>::fail(SocketException(QStringLiteral("pipe gone"))));
       },
       false,
       {},
       {QStringLiteral("[QUICK-CONNECT] host snapshot preflight failed: SocketException")}},
      {"connect fails",
       std::nullopt,
       true,
       TunnelPhase::idle,
       [](QuickConnectHarness& t) {
         // The intent had already been taken from the host and the door was asked, but a failed
         // connect still counts as not consumed.
         t.connectFailure = std::make_exception_ptr(TimeoutException(QStringLiteral("late")));
       },
       false,
       {QStringLiteral("connect")},
       {QStringLiteral("[QUICK-CONNECT] launch intent failed: TimeoutException")}},
      {"smart routing while idle",
       QStringLiteral("smart_tunnel"),
       true,
       TunnelPhase::idle,
       none,
       true,
       {},
       {}},
      {"unsupported routing mode goes on to open and connect",
       QStringLiteral("Full_Tunnel"),
       true,
       TunnelPhase::idle,
       none,
       true,
       {QStringLiteral("connect")},
       {QStringLiteral("[QUICK-CONNECT] ignoring unsupported routing mode intent")}},
      {"reconnect after a routing change fails",
       QStringLiteral("full_tunnel"),
       false,
       TunnelPhase::handshaking,
       [](QuickConnectHarness& t) {
         // The preference is saved by then, so the intent counts as consumed although the
         // reconnect failed. A StateError is logged at this point, whereas one from connect passes
         // out of the drain.
         t.reconnectFailure = std::make_exception_ptr(StateError(QStringLiteral("busy")));
       },
       true,
       {QStringLiteral("reconnect:full_tunnel")},
       {QStringLiteral("[QUICK-CONNECT] routing preference saved; host reconfiguration "
                       "unavailable: StateError")}},
  };
  for (const auto& c : cases) {
    QuickConnectHarness t;
    // The routing intent is a default answer and would be seen by each peek; the open intent is
    // queued for one call only.
    t.host->peekAnswers.setDefault(FakeAnswer<std::optional<QString>>::value(c.routingIntent));
    t.host->consumeAnswers.push(FakeAnswer<bool>::value(c.openIntent));
    t.tunnelIn(c.phase);
    c.arrange(t);
    t.start();
    EXPECT_EQ(t.drain(), c.consumed) << c.name;
    EXPECT_EQ(t.calls, c.calls) << c.name;
    EXPECT_EQ(t.lines, c.lines) << c.name;
  }
}

// A TimeoutException from connect is logged and gives false, but a StateError points to a mistake
// in the program and has to reach the caller unlogged.
TEST(QuickConnectTest, ProgrammingErrorsPassOn) {
  QuickConnectHarness h;
  h.host->consumeAnswers.push(FakeAnswer<bool>::value(true));
  h.connectFailure =
      std::make_exception_ptr(StateError(QStringLiteral("connection h.coordinator unavailable")));
  h.start();
  EXPECT_THROW(h.drain(), StateError);
  EXPECT_TRUE(h.lines.isEmpty());
  EXPECT_FALSE(h.drain());  // the h.drain is not left marked as running
}

TEST(QuickConnectTest, RequestsDuringADrainMakeExactlyOneMoreStep) {
  QuickConnectHarness h;
  SharedResult<bool> first;
  // The first answer is held back until first.setValue(), which keeps the drain suspended in its
  // first step; the second is ready at once.
  h.host->consumeAnswers.push(FakeAnswer<bool>::manual(first));
  h.host->consumeAnswers.push(FakeAnswer<bool>::value(true));
  h.start();
  h.coordinator->initAutoConsume();
  ASSERT_NE(h.host->receiver, nullptr);

  std::optional<bool> result;
  // The coordinator and the result pointer are passed as parameters because the closure is a
  // temporary: captures would be gone when the coroutine resumes, while parameters live in its
  // frame. The task is kept in a variable so that it lasts until the test ends.
  auto running = [](std::shared_ptr<QuickConnectIntentCoordinator> c,
                    std::optional<bool>* out) -> QCoro::Task<void> {
    *out = co_await c->consumePendingActions();
  }(h.coordinator, &result);
  h.settle();
  ASSERT_EQ(h.host->consumes, 1);
  // Two notices and the drain() below arrive during the first step. They merge into a single
  // request, so the host is asked twice in total, not four times.
  h.host->receiver->onQuickConnectIntentAvailable();
  h.host->receiver->onQuickConnectIntentAvailable();
  EXPECT_FALSE(h.drain());  // answered at once while the first h.drain runs
  h.settle();
  EXPECT_EQ(h.host->consumes, 1);

  // The first step finds nothing and the extra one connects. The original caller gets true, so its
  // result takes in the step added while it was running.
  first.setValue(false);
  h.settle();
  EXPECT_EQ(h.host->consumes, 2);
  EXPECT_EQ(result, std::optional<bool>(true));
  EXPECT_EQ(h.calls, QStringList{QStringLiteral("connect")});
}

TEST(QuickConnectTest, DisposalStopsAfterTheCurrentStep) {
  QuickConnectHarness h;
  SharedResult<bool> first;
  h.host->consumeAnswers.push(FakeAnswer<bool>::manual(first));
  h.start();
  h.coordinator->initAutoConsume();
  std::optional<bool> result;
  auto running = [](std::shared_ptr<QuickConnectIntentCoordinator> c,
                    std::optional<bool>* out) -> QCoro::Task<void> {
    *out = co_await c->consumePendingActions();
  }(h.coordinator, &result);
  h.settle();
  h.host->receiver->onQuickConnectIntentAvailable();  // asks for one more step
  // Disposed while the host's answer is still outstanding and another step has been requested. The
  // receiver is taken off at once, so the host can no longer reach the coordinator.
  h.coordinator->dispose();
  EXPECT_EQ(h.host->receiver, nullptr);

  first.setValue(true);
  h.settle();
  EXPECT_EQ(result, std::optional<bool>(true));  // the current step finished
  EXPECT_EQ(h.host->consumes, 1);                // and no other began
}

}  // namespace
}  // namespace qm::client::vpn
