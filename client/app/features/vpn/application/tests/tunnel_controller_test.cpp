// The tunnel controller on the scriptable host bridge and virtual time:
// snapshot intake, the state trace, statistics polling and the operations
// that stop, pause, resume or re-read the tunnel.

#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/core/testing/message_capture.hpp"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/observability/data/remote_observability_sink.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using network::ClientObservabilityEventKind;
using network::ClientObservabilityFailureClass;
using network::ClientObservabilityPhase;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeTunnelHostBridge;
using Fields = TunnelSnapshot::Fields;

// The field order is failure class, kind, phase, the order of record()'s arguments;
// ClientTunnelObservabilityTransition in the tables below is filled as kind, phase, class. The
// defaulted equality lets a test compare a whole list of events at once, which checks their number
// and order as well as their content.
struct RecordedEvent {
  ClientObservabilityFailureClass failureClass;
  ClientObservabilityEventKind kind;
  ClientObservabilityPhase phase;
  bool operator==(const RecordedEvent&) const = default;
};

// Stands in for the remote sink, so a test reads the controller's reports from memory. start()
// hands it over through a provider override, and the fixture keeps its own shared pointer to look
// at the events afterwards.
class RecordingSink final : public diagnostics::RemoteObservabilitySink {
 public:
  QCoro::Task<bool> record(ClientObservabilityFailureClass c, ClientObservabilityEventKind k,
                           ClientObservabilityPhase p) override {
    // The event is stored before the coroutine finishes, so the list is up to date even if nobody
    // awaits the returned task.
    events.push_back({c, k, p});
    co_return true;
  }
  std::vector<RecordedEvent> events;
};

// The outcome of a completed result, read without an event loop.
template <typename T>
std::exception_ptr errorOf(const SharedResult<T>& r) {
  return qm::client::testing::completedError(r);
}

template <typename T>
T valueOf(const SharedResult<T>& r) {
  // The result must be completed already: the coroutine below then runs to its end inside the call
  // and fills the optional. On a pending result the optional would still be empty when it is
  // dereferenced, so callers assert isCompleted() first. The optional also spares T a default
  // constructor.
  std::optional<T> out;
  // The lambda captures nothing and takes both values as parameters, because a coroutine keeps its
  // parameters in its frame, while captures would live in the temporary closure that is gone after
  // this statement.
  [](SharedResult<T> r, std::optional<T>& out) -> QCoro::Task<void> {
    out.emplace(co_await r.get());
  }(r, out);
  return *out;
}

// A snapshot of the server "srv-a" over "amneziawg" in smart routing.
TunnelSnapshot snap(TunnelPhase phase, Fields f = Fields{.phase = TunnelPhase::idle}) {
  // The phase argument replaces whatever the fields carry, so the `.phase = TunnelPhase::idle`
  // written in the callers' field lists has no effect on the snapshot.
  f.phase = phase;
  // The three defaults fill only what the caller left unset, so passing "srv-b" or "full_tunnel"
  // gives a snapshot of a different tunnel while the other parts still match. A test that needs a
  // field to stay unset builds TunnelSnapshot directly.
  if (!f.serverId) f.serverId = QStringLiteral("srv-a");
  if (!f.selectedProtocol) f.selectedProtocol = QStringLiteral("amneziawg");
  if (!f.routingMode) f.routingMode = QStringLiteral("smart_tunnel");
  return TunnelSnapshot(std::move(f));
}

// Common ground of the controller tests. A test queues the bridge's answers, starts the
// controller, then emits host snapshots or moves the virtual clock, and finally looks at what was
// published, traced, logged or called on the bridge. No real time passes, so counts of reads per
// second are exact.
class TunnelControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The level is opened fully because the tests look for state lines and other messages as well
    // as warnings; TearDown puts it back to info for the tests that follow.
    Logger::setRootLevel(LogLevel::all);
    // The handler holds a pointer to this fixture and is installed for the whole process, so it
    // has to be taken out again before the fixture is destroyed.
    Logger::setRootHandler([this](const LogRecord& r) {
      if (r.loggerName == QLatin1String("TunnelController")) logs.push_back(r);
    });
  }
  void TearDown() override {
    // The container goes first: its listener appends to `published`, and members are destroyed in
    // reverse order of declaration, so `published` and `logs` would be gone before the container
    // if it were left to the destructor.
    if (container) container->dispose();
    Logger::setRootHandler({});
    Logger::setRootLevel(LogLevel::info);
  }

  // Makes the container and reads the controller's first value.
  void start(bool authenticated = true) {
    // The overrides are built from the fixture's current members, so a test that wants another
    // bridge must replace the member before it calls start(). The session status is fixed here and
    // cannot change during a run.
    std::vector<ProviderOverride> overrides{
        tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
        clockProvider.overrideWithValue(&clock),
        diagnostics::remoteObservabilitySinkProvider.overrideWithValue(sink),
        session::sessionControllerProvider.overrideWithValue(
            session::SessionState{.status = authenticated ? session::SessionStatus::authenticated
                                                          : session::SessionStatus::expired}),
    };
    container = std::make_unique<ProviderContainer>(std::move(overrides));
    // The listener is attached before the first read settles, so the start-up value lands in
    // `published` too; startWith() clears it afterwards. Updates without a value, such as a
    // loading state, are left out.
    container->listen(tunnelControllerProvider, [this](const AsyncValue<TunnelSnapshot>*,
                                                       const AsyncValue<TunnelSnapshot>& v) {
      if (v.hasValue()) published.push_back(v.value());
    });
    // Runs the work that is due now, which settles the first host read, so the caller finds the
    // controller with its first value and not still loading.
    clock.flush();
    controller = container->read(tunnelControllerNotifierProvider);
  }

  TunnelSnapshot value() { return container->read(tunnelControllerProvider).value(); }

  // Starts with the host reporting `initial` and clears what start-up recorded.
  void startWith(const TunnelSnapshot& initial) {
    // The answer has to be queued before start(), because the controller's first host read takes
    // it from there.
    bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(initial));
    start();
    // From here the counts in a test begin at zero and leave out the start-up read. The state
    // trace is not cleared: the initial snapshot keeps seq 1, so the first event a test causes is
    // seq 2.
    published.clear();
    bridge->calls.clear();
  }

  template <typename T>
  SharedResult<T> run(QCoro::Task<T> task) {
    // Flushing runs what is due at the current virtual time. A call that waits for later time,
    // such as an answer with a 2 s delay, comes back still pending and needs clock.advance()
    // before its result may be read.
    auto r = SharedResult<T>::fromTask(std::move(task));
    clock.flush();
    return r;
  }

  std::vector<QString> traceSources() const {
    std::vector<QString> out;
    for (const auto& e : controller->stateTraceStatus().events) out.push_back(e.source);
    return out;
  }

  // Collects from `logs`, which grows over the whole test, start-up included. A test that counts
  // warnings clears `logs` first or compares with a number taken earlier.
  QStringList warnings() const {
    QStringList out;
    for (const auto& r : logs) {
      if (r.level == LogLevel::warning) out << r.message;
    }
    return out;
  }

  bool logged(const QString& text) const {
    for (const auto& r : logs) {
      if (r.message.contains(text)) return true;
    }
    return false;
  }

  // Declared before the bridge, which keeps a pointer to it, so the clock is built earlier and
  // destroyed later.
  VirtualScheduler clock;
  std::shared_ptr<FakeTunnelHostBridge> bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::unique_ptr<ProviderContainer> container;
  std::shared_ptr<TunnelController> controller;
  std::vector<TunnelSnapshot> published;
  std::vector<LogRecord> logs;
};

// A start time for tests that need a connect to be under way; they depend on its being set and not
// on its value.
const auto kT0 = UtcMicros{std::chrono::seconds{1'700'000'000}};

// ---------------------------------------------------------------------------
// Snapshot intake

struct IntakeCase {
  const char* label;
  TunnelSnapshot current;
  TunnelSnapshot incoming;
  // When true, the controller is told that a connect has begun before the incoming snapshot is
  // emitted. That is what separates a leftover idle from the host and a real one in the first
  // case.
  bool connectStarted;
  std::optional<TunnelPhase> publishedPhase;  // none: dropped
  // Compared only when a phase is expected; the dropped cases return before this check, so their
  // empty value states nothing.
  std::optional<TunnelErrorCode> publishedCode;
};

class IntakeTest : public TunnelControllerTest, public ::testing::WithParamInterface<IntakeCase> {};

// Each case starts the controller on `current`, emits `incoming` once and then checks either that
// nothing moved or that exactly one value came out, possibly with a phase and an error code the
// host did not send.
TEST_P(IntakeTest, FiltersAndRewritesHostSnapshots) {
  const auto& c = GetParam();
  startWith(c.current);
  if (c.connectStarted) controller->setConnectStartedAt(kT0);
  bridge->emitSnapshot(c.incoming);
  if (!c.publishedPhase) {
    EXPECT_TRUE(published.empty()) << c.label;
    // An empty list alone would not show that the state survived, so the value is read again and
    // must still have the phase it started with.
    EXPECT_EQ(value().phase(), c.current.phase()) << c.label;
    return;
  }
  ASSERT_EQ(published.size(), 1u) << c.label;
  EXPECT_EQ(published.back().phase(), *c.publishedPhase) << c.label;
  EXPECT_EQ(published.back().lastErrorCode(), c.publishedCode) << c.label;
}

// Lies 100 s after kT0. The cases place handshakes around it: 4 s earlier is 1'700'000'096 and
// still counts as this session's, 6 s earlier is 1'700'000'094 and counts as an older one. The
// tolerance therefore lies between the two.
const auto kConnectedSince = UtcMicros{std::chrono::seconds{1'700'000'100}};

// The cases come in near pairs that differ in one respect. The "srv-b" snapshot is dropped as it
// is, but let through with a start failure and the restored-engine message. A handshake may
// precede connectedSince by 4 s, yet precede runtimeStartedAt by not even 1 s. A transient under a
// connected tunnel is held back unless it carries an error code. The tests are named by index
// because the labels contain spaces, which GoogleTest does not accept in names.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntakeTest,
    ::testing::Values(
        IntakeCase{"idle during handshaking after a connect began is dropped",
                   snap(TunnelPhase::handshaking),
                   TunnelSnapshot::idle(),
                   true,
                   std::nullopt,
                   {}},
        IntakeCase{"idle once connected is accepted",
                   snap(TunnelPhase::connected),
                   TunnelSnapshot::idle(),
                   true,
                   TunnelPhase::idle,
                   {}},
        IntakeCase{"another server while active is dropped",
                   snap(TunnelPhase::handshaking),
                   snap(TunnelPhase::connected,
                        {.phase = TunnelPhase::idle, .serverId = QStringLiteral("srv-b")}),
                   false,
                   std::nullopt,
                   {}},
        IntakeCase{
            "another server's host-owned engine rollback is accepted",
            snap(TunnelPhase::handshaking),
            snap(TunnelPhase::connected,
                 {.phase = TunnelPhase::idle,
                  .serverId = QStringLiteral("srv-b"),
                  .lastErrorCode = TunnelErrorCode::hostStartFailed,
                  .lastErrorMessage = QStringLiteral("Start failed; Previous Engine Restored")}),
            false, TunnelPhase::connected, TunnelErrorCode::hostStartFailed},
        IntakeCase{"handshake 4 s before connectedSince passes",
                   snap(TunnelPhase::handshaking),
                   snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                                 .connectedSince = kConnectedSince,
                                                 .lastHandshakeAt = kConnectedSince - 4s}),
                   false,
                   TunnelPhase::connected,
                   {}},
        IntakeCase{"handshake 6 s before connectedSince is degraded",
                   snap(TunnelPhase::handshaking),
                   snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                                 .connectedSince = kConnectedSince,
                                                 .lastHandshakeAt = kConnectedSince - 6s}),
                   false, TunnelPhase::degraded, TunnelErrorCode::handshakeTimeout},
        IntakeCase{"handshake older than the runtime start is degraded",
                   snap(TunnelPhase::handshaking),
                   snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                                 .runtimeStartedAt = kConnectedSince,
                                                 .lastHandshakeAt = kConnectedSince - 1s}),
                   false, TunnelPhase::degraded, TunnelErrorCode::handshakeTimeout},
        IntakeCase{"steady transient for the same runtime is not published",
                   snap(TunnelPhase::connected),
                   snap(TunnelPhase::handshaking),
                   false,
                   std::nullopt,
                   {}},
        IntakeCase{"transient with an error code is published", snap(TunnelPhase::connected),
                   snap(TunnelPhase::handshaking, {.phase = TunnelPhase::idle,
                                                   .lastErrorCode = TunnelErrorCode::dnsMismatch}),
                   false, TunnelPhase::handshaking, TunnelErrorCode::dnsMismatch}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(TunnelControllerTest, SuppressedTransientIsTracedWithoutMovingTheSignature) {
  startWith(snap(TunnelPhase::connected));
  bridge->emitSnapshot(snap(TunnelPhase::handshaking));
  EXPECT_TRUE(published.empty());
  const auto events = controller->stateTraceStatus().events;
  // One event comes from the initial snapshot and one from the suppressed transient, so a dropped
  // snapshot still leaves a mark in the trace although nothing was published.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].source, QStringLiteral("host_event_stream_suppressed_transient"));
  EXPECT_EQ(events[1].detail, QStringLiteral("current_phase=connected"));
  // The connected state itself is still the last signature: the same state
  // again records nothing new.
  bridge->emitSnapshot(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesUp = 5}));
  // The byte counter of 5 does not take part in the signature either; if it did, or if the
  // suppressed handshake had replaced the signature, a third event would appear here.
  EXPECT_EQ(controller->stateTraceStatus().events.size(), 2u);
}

// When a reconnect replaces a tunnel, the old one still reports its disconnecting and idle phases,
// which must not overwrite the new connect. The test goes through a clean tail, a tail with an
// error message and the final phase that ends the suppression.
TEST_F(TunnelControllerTest, ReconnectTailSuppressionDropsOnlyCleanTailsOfTheOldTunnel) {
  startWith(snap(TunnelPhase::connected));
  // The suppression is staged with the snapshot of the tunnel being replaced, before its tail
  // arrives; the tail snapshots below match it in server, protocol and routing mode.
  controller->stageReconnectDisconnectTailSuppression(snap(TunnelPhase::connected));
  controller->setConnectStartedAt(kT0);
  bridge->emitSnapshot(snap(TunnelPhase::disconnecting));
  bridge->emitSnapshot(snap(TunnelPhase::idle));
  EXPECT_TRUE(published.empty());

  bridge->emitSnapshot(
      snap(TunnelPhase::disconnecting,
           {.phase = TunnelPhase::idle, .lastErrorMessage = QStringLiteral("teardown failed")}));
  // The message alone makes this tail worth showing, so a failed teardown is not hidden. The
  // suppression stays on afterwards, because disconnecting is not a final phase.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().phase(), TunnelPhase::disconnecting);
  EXPECT_TRUE(controller->reconnectTailSuppressionActive());

  // An accepted final phase ends the suppression.
  bridge->emitSnapshot(snap(TunnelPhase::connected,
                            {.phase = TunnelPhase::idle, .serverId = QStringLiteral("srv-a")}));
  EXPECT_FALSE(controller->reconnectTailSuppressionActive());
}

TEST_F(TunnelControllerTest, StaleLeaseBlocksConnectedOnlyWhenItMatches) {
  startWith(snap(TunnelPhase::connected));
  // The lease times are taken relative to the virtual clock, the one the controller is given, so
  // "stale for one second" holds however long the test itself takes.
  const auto now = clock.nowUtc();
  // The lease went stale 1 s ago but expires in an hour, so passing staleAfter is already enough
  // to refuse the tunnel. Server, protocol and routing mode equal the defaults of snap(), which
  // makes it the lease of this tunnel.
  controller->setActiveRuntimeRefreshLease(
      RuntimeRefreshLease{.recommendedAfter = now - 20s,
                          .staleAfter = now - 1s,
                          .expiresAt = now + 1h,
                          .serverId = QStringLiteral("srv-a"),
                          .protocol = QStringLiteral("amneziawg"),
                          .routingMode = QStringLiteral("smart_tunnel")});
  bridge->emitSnapshot(snap(TunnelPhase::connected,
                            {.phase = TunnelPhase::idle, .exitIp = QStringLiteral("203.0.113.1")}));
  ASSERT_EQ(published.size(), 1u);
  // The host reported connected; the controller publishes blocked in its place, with its own code
  // and message, and does not drop the snapshot. The customer therefore sees a refused tunnel and
  // not an outdated state.
  EXPECT_EQ(published.back().phase(), TunnelPhase::blocked);
  EXPECT_EQ(published.back().lastErrorCode(), TunnelErrorCode::runtimeBundleInvalid);
  EXPECT_EQ(published.back().lastErrorMessage(),
            QStringLiteral("Active runtime bundle is stale; refusing connected tunnel without "
                           "fresh runtime proof."));
}

TEST_F(TunnelControllerTest, WhileHandshakingOnlyThePendingLeaseIsConsulted) {
  startWith(snap(TunnelPhase::handshaking));
  const auto now = clock.nowUtc();
  const RuntimeRefreshLease stale{.recommendedAfter = now - 20s,
                                  .staleAfter = now - 1s,
                                  .expiresAt = now + 1h,
                                  .serverId = QStringLiteral("srv-a"),
                                  .protocol = QStringLiteral("amneziawg"),
                                  .routingMode = QStringLiteral("smart_tunnel")};
  // During a connect the active lease may still be the previous tunnel's. Although it is stale and
  // matches in all three fields, it must not block the handshaking tunnel from becoming connected.
  controller->setActiveRuntimeRefreshLease(stale);
  bridge->emitSnapshot(snap(TunnelPhase::connected));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().phase(), TunnelPhase::connected);

  controller->setPendingRuntimeRefreshLease(stale);
  bridge->emitSnapshot(snap(TunnelPhase::connected,
                            {.phase = TunnelPhase::idle, .exitIp = QStringLiteral("203.0.113.9")}));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published.back().phase(), TunnelPhase::blocked);
}

// The first snapshot is published because the phase changes from handshaking to connected. The
// second differs only in bytesUp, 1 against 2, and the event stream does not publish that.
// Counters reach the state through the statistics polls instead.
TEST_F(TunnelControllerTest, CountersAloneFromTheStreamPublishOnce) {
  startWith(snap(TunnelPhase::handshaking));
  bridge->emitSnapshot(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesUp = 1}));
  bridge->emitSnapshot(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesUp = 2}));
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(TunnelControllerTest, DisplayNameComesOnlyFromThePreparedServer) {
  startWith(snap(TunnelPhase::handshaking));
  // The prepared name belongs to "srv-a", the server of the snapshot below, so "Alpha" replaces
  // the name "Host" that came with it.
  controller->setPreparedServerPresentation(QStringLiteral("srv-a"), QStringLiteral("Alpha"));
  bridge->emitSnapshot(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                                     .serverDisplayName = QStringLiteral("Host")}));
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().serverDisplayName(), QStringLiteral("Alpha"));

  // Now the prepared name belongs to another server. The published snapshot carries no name at
  // all, neither "Zed", which would label the wrong server, nor the host's own. The phase changes
  // to degraded so that the snapshot is published.
  controller->setPreparedServerPresentation(QStringLiteral("srv-z"), QStringLiteral("Zed"));
  bridge->emitSnapshot(snap(TunnelPhase::degraded, {.phase = TunnelPhase::idle,
                                                    .serverDisplayName = QStringLiteral("Host")}));
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published.back().serverDisplayName(), std::nullopt);
}

TEST_F(TunnelControllerTest, FailedFirstReadGivesEngineCrashedWithoutPolling) {
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::fail(StateError(QStringLiteral("host gone"))));
  // start() is used here and not startWith(), because the first read has to fail and startWith()
  // queues a successful one. The failure becomes an ordinary value with phase error, so reading
  // the state does not throw.
  start();
  const auto v = value();
  EXPECT_EQ(v.phase(), TunnelPhase::error);
  EXPECT_EQ(v.lastErrorCode(), TunnelErrorCode::engineCrashed);
  EXPECT_EQ(v.lastErrorMessage(), QStringLiteral("Не удалось получить состояние VPN-службы."));
  EXPECT_FALSE(controller->statsPollingActive());
  // The error was made up by the controller and not reported by the host, so the trace, which
  // would begin with the initial host snapshot, stays empty.
  EXPECT_TRUE(controller->stateTraceStatus().events.empty());
  EXPECT_TRUE(logged(QStringLiteral("Initial host snapshot read failed: ")));
  // A failure that is not the host's says nothing about the service.
  EXPECT_EQ(v.rawLastErrorCode(), std::nullopt);
}

// A service stopped before the client started: the host's code stays beside
// the controller's (the customer state recognises a stopped service by it).
TEST_F(TunnelControllerTest, FirstReadRefusedByAStoppedServiceKeepsTheHostsCode) {
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::fail(tunnel_api::HostApiError(
      QStringLiteral("service_unavailable"),
      QStringLiteral("QuellmarkTunnelService pipe was not found; service is not installed or not "
                     "running"))));
  start();
  const auto v = value();
  EXPECT_EQ(v.phase(), TunnelPhase::error);
  EXPECT_EQ(v.lastErrorCode(), TunnelErrorCode::engineCrashed);
  // The code is copied from the HostApiError as text, next to the controller's own engineCrashed.
  // The message shown is the same as for a foreign failure, so this field is what tells the two
  // cases apart.
  EXPECT_EQ(v.rawLastErrorCode(), QStringLiteral("service_unavailable"));
  EXPECT_EQ(v.lastErrorMessage(), QStringLiteral("Не удалось получить состояние VPN-службы."));
  EXPECT_FALSE(controller->statsPollingActive());
}

TEST_F(TunnelControllerTest, InitialSnapshotIsTracedAndStartsPolling) {
  startWith(snap(TunnelPhase::connected));
  EXPECT_EQ(traceSources(), std::vector<QString>{QStringLiteral("initial_host_snapshot")});
  EXPECT_TRUE(controller->statsPollingActive());
}

// ---------------------------------------------------------------------------
// State trace

TEST_F(TunnelControllerTest, TraceKeepsTheLast80Events) {
  startWith(TunnelSnapshot::idle());
  // Each snapshot has another message, "0" to "79", since a repeated state would add no event.
  // With the initial event that makes 81, one more than the trace holds, so seq 1 falls out and
  // the rest runs from 2 to 81.
  for (int i = 0; i < 80; ++i) {
    bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(snap(
        TunnelPhase::error, {.phase = TunnelPhase::idle, .lastErrorMessage = QString::number(i)})));
    run(controller->refreshHostSnapshot(QStringLiteral("diagnostics_local_repair")));
  }
  const auto status = controller->stateTraceStatus();
  ASSERT_EQ(status.eventCount(), 80);
  EXPECT_EQ(status.events.front().seq, 2);
  EXPECT_EQ(status.events.back().seq, 81);
  const auto json = QJsonDocument::fromJson(status.toJsonText().toUtf8()).object();
  EXPECT_EQ(json.value(QStringLiteral("event_count")).toInt(), 80);
  EXPECT_EQ(json.value(QStringLiteral("max_events")).toInt(), 80);
}

TEST_F(TunnelControllerTest, TraceLineAndEventName) {
  startWith(snap(TunnelPhase::connected));
  logs.clear();
  // Built without snap() so that the selected protocol and the routing mode stay unset. The state
  // line then prints routing=none, and the map leaves the missing fields out altogether instead of
  // storing empty ones.
  bridge->emitSnapshot(TunnelSnapshot(Fields{.phase = TunnelPhase::error,
                                             .protocol = QStringLiteral("xray"),
                                             .serverId = QStringLiteral("srv-a"),
                                             .lastErrorCode = TunnelErrorCode::engineCrashed}));
  const auto e = controller->stateTraceStatus().events.back();
  EXPECT_EQ(e.seq, 2);
  EXPECT_EQ(e.previousPhase, QStringLiteral("connected"));
  EXPECT_EQ(e.lastErrorCode, QStringLiteral("engineCrashed"));
  EXPECT_TRUE(logged(
      QStringLiteral("[TUNNEL-STATE] seq=2 source=host_event_stream previous=connected phase=error "
                     "server=srv-a protocol=xray routing=none error=engineCrashed")));
  const auto map = e.toMap();
  EXPECT_FALSE(map.contains(QStringLiteral("selected_protocol")));
  EXPECT_FALSE(map.contains(QStringLiteral("raw_last_error_code")));
}

struct TransitionCase {
  // One row of the transition table. The previous phase is given as text, the form the trace
  // events store it in, and is empty when there was no earlier state. An empty `expected` means
  // that the change is not reported.
  TunnelPhase phase;
  std::optional<TunnelErrorCode> code;
  std::optional<QString> previous;
  std::optional<ClientTunnelObservabilityTransition> expected;
};

TEST(TunnelObservabilityTest, TransitionTable) {
  using K = ClientObservabilityEventKind;
  using C = ClientObservabilityFailureClass;
  using P = ClientObservabilityPhase;
  // Entering a failure is reported once: connected to error counts, error to blocked does not,
  // because the tunnel had already failed. Connected counts as a recovery after blocked or
  // reconnecting, but not after idle, which is a normal connect. A failure without an error code
  // is still reported, with the class unknown.
  const std::vector<TransitionCase> cases{
      {TunnelPhase::error, TunnelErrorCode::engineCrashed, QStringLiteral("connected"),
       ClientTunnelObservabilityTransition{K::connectionFailure, P::error, C::nativeHostError}},
      {TunnelPhase::blocked, TunnelErrorCode::subscriptionBlocked, QStringLiteral("error"),
       std::nullopt},
      {TunnelPhase::connected, std::nullopt, QStringLiteral("blocked"),
       ClientTunnelObservabilityTransition{K::connectionRecovery, P::connected, C::none}},
      {TunnelPhase::connected, std::nullopt, QStringLiteral("reconnecting"),
       ClientTunnelObservabilityTransition{K::connectionRecovery, P::connected, C::none}},
      {TunnelPhase::connected, std::nullopt, QStringLiteral("idle"), std::nullopt},
      {TunnelPhase::degraded, std::nullopt, std::nullopt,
       ClientTunnelObservabilityTransition{K::connectionFailure, P::degraded, C::unknown}},
      {TunnelPhase::error, TunnelErrorCode::networkCaptivePortal, QStringLiteral("handshaking"),
       ClientTunnelObservabilityTransition{K::connectionFailure, P::error, C::networkUnreachable}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deriveClientTunnelObservability(c.phase, c.code, c.previous), c.expected)
        << tunnel::toString(c.phase).toStdString() << " after "
        << c.previous.value_or(QStringLiteral("none")).toStdString();
  }
}

TEST(TunnelObservabilityTest, FailureClassTable) {
  using C = ClientObservabilityFailureClass;
  // Many codes share one class, so the class says less than the code. Codes without a closer
  // match, such as routeMismatch and updateRequired, are reported as a native host error, while a
  // missing code gives unknown.
  const std::vector<std::pair<std::optional<TunnelErrorCode>, C>> cases{
      {TunnelErrorCode::vpnPreempted, C::permissionDenied},
      {TunnelErrorCode::noActiveSession, C::authenticationRequired},
      {TunnelErrorCode::runtimeBundleInvalid, C::runtimeBundleInvalid},
      {TunnelErrorCode::hostStartFailed, C::tunnelStartFailed},
      {TunnelErrorCode::handshakeTimeout, C::connectionTimeout},
      {TunnelErrorCode::bootstrapDnsFailed, C::networkUnreachable},
      {TunnelErrorCode::routeMismatch, C::nativeHostError},
      {TunnelErrorCode::updateRequired, C::nativeHostError},
      {std::nullopt, C::unknown},
  };
  for (const auto& [code, expected] : cases) {
    EXPECT_EQ(clientObservabilityFailureClass(code), expected);
  }
}

TEST_F(TunnelControllerTest, TransitionsReachTheSink) {
  startWith(snap(TunnelPhase::connected));
  bridge->emitSnapshot(snap(TunnelPhase::error, {.phase = TunnelPhase::idle,
                                                 .lastErrorCode = TunnelErrorCode::engineCrashed}));
  bridge->emitSnapshot(
      snap(TunnelPhase::blocked,
           {.phase = TunnelPhase::idle, .lastErrorCode = TunnelErrorCode::runtimeBundleInvalid}));
  // The step from connected to error is reported, the step from error to blocked is not, so one
  // event is expected from two published failures. This checks the same rule as the table above,
  // but through the controller and its sink.
  const std::vector<RecordedEvent> expected{{ClientObservabilityFailureClass::nativeHostError,
                                             ClientObservabilityEventKind::connectionFailure,
                                             ClientObservabilityPhase::error}};
  EXPECT_EQ(sink->events, expected);
}

TEST(TunnelStatusRecordsTest, WindowsStatusTexts) {
  EXPECT_EQ(ConnectivityProbeStatus{}.toJsonText(),
            QStringLiteral(R"({"has_probe":false,"in_flight":false})"));
  PlatformForegroundNotificationPermissionRequester requester;
  using Read = QCoro::Task<ForegroundNotificationPermissionStatus> (
      PlatformForegroundNotificationPermissionRequester::*)() const;
  // Both methods have the same signature, so one loop over member pointers checks that asking for
  // the status and asking for the permission give the same answer on this platform: checked, but
  // not supported.
  for (Read read : {&PlatformForegroundNotificationPermissionRequester::currentStatus,
                    &PlatformForegroundNotificationPermissionRequester::ensurePermission}) {
    auto status =
        SharedResult<ForegroundNotificationPermissionStatus>::fromTask((requester.*read)());
    // This has to hold before valueOf() may be called, and it also shows that neither method waits
    // for anything.
    ASSERT_TRUE(status.isCompleted());
    EXPECT_EQ(valueOf(status).toJsonText(),
              QStringLiteral(R"({"checked":true,"supported":false})"));
  }
}

// ---------------------------------------------------------------------------
// Statistics polling, host loss and session expiry

TEST_F(TunnelControllerTest, CountersChangingPublishOncePerTick) {
  startWith(snap(TunnelPhase::connected));
  // Two equal answers are queued, one for each poll. The first poll brings 10 received bytes where
  // the state had none and publishes; the second brings the same 10 and publishes nothing,
  // although the host was read both times.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(
      snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesDown = 10})));
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(
      snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesDown = 10})));
  clock.advance(1s);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().bytesDown(), 10);
  clock.advance(1s);
  EXPECT_EQ(published.size(), 1u);
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")), 2);
}

TEST_F(TunnelControllerTest, ThirdFailedTickPublishesEngineCrashedAndStops) {
  startWith(snap(TunnelPhase::connected,
                 {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}));
  // Three failures are queued because the third in a row is the limit. After two seconds the count
  // stands at 2 and the person still sees the connected tunnel, so a short hiccup of the host does
  // not show.
  for (int i = 0; i < 3; ++i) {
    bridge->getSnapshotAnswers.push(
        FakeAnswer<TunnelSnapshot>::fail(StateError(QStringLiteral("pipe closed"))));
  }
  clock.advance(2s);
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(controller->failedStatsPolls(), 2);
  clock.advance(1s);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().phase(), TunnelPhase::error);
  EXPECT_EQ(published.back().lastErrorCode(), TunnelErrorCode::engineCrashed);
  // The rest of the snapshot may be carried over, but the start of the session may not: with the
  // host lost there is no session left whose duration could be counted.
  EXPECT_EQ(published.back().connectedSince(), std::nullopt);
  EXPECT_FALSE(controller->statsPollingActive());
  // The loss is a change of the tunnel state like any other: traced, and
  // written to the log once.
  EXPECT_EQ(traceSources().back(), QStringLiteral("host_unavailable"));
  EXPECT_TRUE(
      logged(QStringLiteral("[TUNNEL-STATE] seq=2 source=host_unavailable "
                            "previous=connected phase=error")));
  // From here the lost host is read at its own, slower pace.
  clock.advance(2s);
  // Still the three failed polls: the fast polling has stopped, and the next read is due 3 s after
  // the loss, of which 2 s have passed.
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")), 3);
}

// A service that came back without the client (the service manager's
// recovery actions restart a crashed service after a few seconds, and the
// service resumes the tunnel it kept): while the state shows the host lost
// or the service stopped, the host is read again every 3 s, each failure
// logged once until it changes, and the first answer is published, which
// ends the reads and restarts the statistics polling.
class LostHostTest : public TunnelControllerTest,
                     public ::testing::WithParamInterface<const char*> {
 protected:
  // A failure that comes from the host interface and names the service as unavailable, in contrast
  // to the StateError used elsewhere, which carries no code.
  static FakeAnswer<TunnelSnapshot> refused() {
    return FakeAnswer<TunnelSnapshot>::fail(tunnel_api::HostApiError(
        QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found")));
  }
};

TEST_P(LostHostTest, ALostHostIsReadAgainUntilItAnswers) {
  // There are two ways into the lost state: the very first read is refused, or a connected tunnel
  // loses its host after three failed polls, one per second. What follows must be the same for
  // both. The parameter is a char pointer, so it is compared as text.
  if (QLatin1String(GetParam()) == QLatin1String("unreadableAtStart")) {
    bridge->getSnapshotAnswers.push(refused());
    start();
  } else {
    startWith(snap(TunnelPhase::connected,
                   {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}));
    for (int i = 0; i < 3; ++i) bridge->getSnapshotAnswers.push(refused());
    clock.advance(3s);
  }
  ASSERT_EQ(value().phase(), TunnelPhase::error);
  const int before = bridge->count(QStringLiteral("getSnapshot"));
  // Ten refusals for 30 s at one read every 3 s, so the queue is used up exactly when the clock
  // stops and the default set below answers the next read.
  for (int i = 0; i < 10; ++i) bridge->getSnapshotAnswers.push(refused());
  const auto warningsBefore = warnings().size();
  clock.advance(30s);
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")) - before, 10);
  // Ten identical refusals may add at most one warning; with one line per read there would be ten.
  // The joined list is printed to show which lines were written if this fails.
  EXPECT_LE(warnings().size() - warningsBefore, 1) << warnings().join('\n').toStdString();
  EXPECT_EQ(value().phase(), TunnelPhase::error);

  // A default answers all later reads once the queue is empty. That is needed here because the
  // polling that restarts reads the host every second for the rest of the test.
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(snap(
      TunnelPhase::connected, {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince})));
  clock.advance(3s);
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  EXPECT_EQ(traceSources().back(), QStringLiteral("lost_host_reread"));
  EXPECT_TRUE(controller->statsPollingActive());
  // The host answered: no more reads at the lost host's pace.
  const int answered = bridge->count(QStringLiteral("getSnapshot"));
  clock.advance(9s);
  // Nine reads in 9 s are the statistics polls alone. If the lost host's reads had gone on beside
  // them, three more would have come in this time, making twelve.
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")) - answered, 9);
  EXPECT_TRUE(logged(QStringLiteral("Host answers again (phase=connected)")));
}

// A service stopped under a connected tunnel is traced as the stopped
// service it is, not as a crashed engine: the state line and the trace
// event name its code.
TEST_F(TunnelControllerTest, TheLossOfAStoppedServiceIsTracedAsTheStoppedService) {
  startWith(snap(TunnelPhase::connected,
                 {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}));
  for (int i = 0; i < 3; ++i) {
    bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::fail(tunnel_api::HostApiError(
        QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found"))));
  }
  clock.advance(3s);
  ASSERT_EQ(value().phase(), TunnelPhase::error);
  const auto lost = controller->stateTraceStatus().events.back();
  EXPECT_EQ(lost.phase, QStringLiteral("error"));
  // The trace event leaves the controller's own code empty and names the host's code instead, so a
  // reader of the trace is not told of a crashed engine when the service was merely stopped.
  EXPECT_EQ(lost.lastErrorCode, std::nullopt);
  EXPECT_EQ(lost.rawLastErrorCode, QStringLiteral("service_unavailable"));
  QStringList lines;
  for (const auto& r : logs) {
    // Picks the state lines that report the phase error. The spaces around the text keep it to
    // that one complete field of the line.
    if (r.message.startsWith(QLatin1String("[TUNNEL-STATE]")) &&
        r.message.contains(QLatin1String(" phase=error "))) {
      lines << r.message;
    }
  }
  ASSERT_FALSE(lines.isEmpty());
  // The state line has a single error field at its end, and the host's code has to stand there in
  // place of engineCrashed.
  EXPECT_TRUE(lines.back().endsWith(QLatin1String(" error=service_unavailable")))
      << lines.back().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Losses, LostHostTest,
                         ::testing::Values("lostUnderAConnectedTunnel", "unreadableAtStart"));

// The tunnel service stopped while no tunnel runs (an administrator's
// "stop" while home reads "Not connected"): nothing else reads the host
// then, so the service manager is asked every 5 s, which wakes nothing of
// the service. Only when it says the service does not run is the pipe read,
// and its refusal is shown as the stopped service, read again at the lost
// host's pace until the service answers. Neither a running service nor one
// that stays stopped costs a log line per check.
TEST_F(TunnelControllerTest, AServiceStoppedWhileNoTunnelRunsIsNoticedAndSoIsItsReturn) {
  startWith(TunnelSnapshot::idle());
  logs.clear();
  clock.advance(30s);
  // One check every 5 s gives six in 30 s. The bridge's default answer is used up to here, and
  // none of the six checks led to a read of the snapshot.
  EXPECT_EQ(bridge->installStatusReads, 6);
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")), 0) << "a running service is left alone";
  EXPECT_TRUE(published.empty());

  // Installed but not running is the answer that makes the controller go on to read the pipe. The
  // state is not changed on the service manager's word alone; the refusal of that read supplies
  // the code shown below.
  bridge->installStatusAnswers.setDefault(FakeAnswer<tunnel_api::TunnelInstallStatus>::value(
      tunnel_api::TunnelInstallStatus{.installed = true, .running = false}));
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::fail(tunnel_api::HostApiError(
      QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found"))));
  clock.advance(5s);
  ASSERT_EQ(value().phase(), TunnelPhase::error);
  EXPECT_EQ(value().rawLastErrorCode(), QStringLiteral("service_unavailable"));
  // This is what the preserved code is for: the customer state recognises the stopped service by
  // it and can ask for a recovery in the system settings.
  EXPECT_TRUE(
      product_truth::customerSystemSettingsRecoveryRequired(value(), QStringLiteral("windows")));
  EXPECT_EQ(traceSources().back(), QStringLiteral("host_unavailable"));

  // Stopped for a minute: the lost host's reads, and no new line each time.
  const int checks = bridge->installStatusReads;
  clock.advance(60s);
  EXPECT_EQ(bridge->installStatusReads, checks);
  EXPECT_LE(warnings().size(), 1) << warnings().join('\n').toStdString();

  // Started again from outside the client.
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot::idle()));
  clock.advance(3s);
  EXPECT_EQ(value().phase(), TunnelPhase::idle);
  // The answer replaces the whole lost state, including the code; a code left behind would keep
  // showing a service that is running again as stopped.
  EXPECT_FALSE(value().rawLastErrorCode());
  EXPECT_EQ(traceSources().back(), QStringLiteral("lost_host_reread"));

  // A running tunnel is read every second anyway: no check meanwhile.
  bridge->installStatusAnswers.setDefault(FakeAnswer<tunnel_api::TunnelInstallStatus>::value(
      tunnel_api::TunnelInstallStatus{.installed = true, .running = true}));
  const auto connected =
      snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince});
  // The default is changed before the event is emitted. Otherwise the first poll after it would
  // still read the idle snapshot from above and take the tunnel out of connected.
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(connected));
  bridge->emitSnapshot(connected);
  const int connectedChecks = bridge->installStatusReads;
  clock.advance(20s);
  EXPECT_EQ(value().phase(), TunnelPhase::connected);
  // At one check every 5 s, 20 s would have brought four more. The polls of the connected tunnel
  // would notice a lost service by themselves.
  EXPECT_EQ(bridge->installStatusReads, connectedChecks);
}

// A check whose answer comes after something else was published (a connect
// the person began, an event of the host) decides nothing: the newer state
// stands.
TEST_F(TunnelControllerTest, AServiceCheckOvertakenByAPublicationDecidesNothing) {
  startWith(TunnelSnapshot::idle());
  SharedResult<tunnel_api::TunnelInstallStatus> slow;
  // The answer is held back by hand, so the check that starts after 5 s stays open while a newer
  // state is published.
  bridge->installStatusAnswers.push(FakeAnswer<tunnel_api::TunnelInstallStatus>::manual(slow));
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::fail(tunnel_api::HostApiError(
      QStringLiteral("service_unavailable"), QStringLiteral("pipe was not found"))));
  clock.advance(5s);
  bridge->emitSnapshot(snap(TunnelPhase::startingHost));
  // The late answer says that the service is stopped, and a read of the snapshot would be refused
  // as well. Without the rule that a newer publication wins, this would replace startingHost by an
  // error in the middle of a connect.
  slow.setValue(tunnel_api::TunnelInstallStatus{.installed = true, .running = false});
  clock.flush();
  EXPECT_EQ(value().phase(), TunnelPhase::startingHost);
  EXPECT_NE(traceSources().back(), QStringLiteral("host_unavailable"));
}

// A service that fails every read (one started again that dies at once, a
// recovery waiting 30 s for it) is logged once per change, not per read.
TEST_F(TunnelControllerTest, RepeatedHostReadFailuresAreLoggedOncePerChange) {
  startWith(snap(TunnelPhase::connected));
  // Queues one refusal and makes one read at a time, so each read meets the failure meant for it.
  // The refresh is called without its rethrow flag, so a failure shows only in the log.
  const auto failWith = [this](const char* code, int times) {
    for (int i = 0; i < times; ++i) {
      bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::fail(
          tunnel_api::HostApiError(QString::fromLatin1(code), QStringLiteral("pipe"))));
      run(controller->refreshHostSnapshot(QStringLiteral("home_service_repaired")));
    }
  };
  logs.clear();
  // 120 equal failures give one warning. The other code then adds a second, and three more after a
  // good answer add a third, although their code is the same as before: a success resets what
  // counts as already logged.
  failWith("service_unavailable", 120);
  EXPECT_EQ(warnings().size(), 1u);
  failWith("pipe_disconnected", 3);
  EXPECT_EQ(warnings().size(), 2u);
  // Once the host answered, the same failure is news again.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(snap(TunnelPhase::connected)));
  run(controller->refreshHostSnapshot(QStringLiteral("home_service_repaired")));
  failWith("pipe_disconnected", 3);
  EXPECT_EQ(warnings().size(), 3u) << warnings().join('\n').toStdString();
}

// A service stopped under a running tunnel: the polls that lose the host
// end on the service's own refusal, and the host-loss snapshot keeps that
// code, so the person is offered to start the service rather than a generic
// failure. A loss whose last failure says nothing about the service keeps no
// code.
struct HostLossCase {
  const char* name;
  // The codes are taken in the order of the polls, one per second, and there must be three, since
  // the third failure publishes the loss. A null entry queues a StateError, a failure that carries
  // no host code.
  std::vector<const char*> pollCodes;  // empty: not the host's failure
  // The code expected in the published loss: that of the last poll, or none if the last failure
  // was not the host's.
  std::optional<QString> rawCode;
  bool stoppedService;
};

class HostLossTest : public TunnelControllerTest,
                     public ::testing::WithParamInterface<HostLossCase> {};

TEST_P(HostLossTest, TheLossSnapshotKeepsTheLastRefusalsCode) {
  const HostLossCase& c = GetParam();
  startWith(snap(TunnelPhase::connected,
                 {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}));
  for (const char* code : c.pollCodes) {
    if (code) {
      bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::fail(
          tunnel_api::HostApiError(QString::fromLatin1(code), QStringLiteral("pipe"))));
    } else {
      bridge->getSnapshotAnswers.push(
          FakeAnswer<TunnelSnapshot>::fail(StateError(QStringLiteral("pipe closed"))));
    }
  }
  // Three seconds cover the three failing polls. The loss is published on the last of them, and
  // the next read of the lost host is due later, so exactly one value is expected.
  clock.advance(3s);
  ASSERT_EQ(published.size(), 1u);
  const TunnelSnapshot& lost = published.back();
  EXPECT_EQ(lost.phase(), TunnelPhase::error);
  EXPECT_EQ(lost.lastErrorCode(), TunnelErrorCode::engineCrashed);
  EXPECT_EQ(lost.rawLastErrorCode(), c.rawCode);
  EXPECT_EQ(product_truth::customerSystemSettingsRecoveryRequired(lost, QStringLiteral("windows")),
            c.stoppedService);
}

// The first case changes its code on the way and ends on the stopped service, which is kept. The
// second begins with two such refusals but ends on a failure without a code, so nothing of the
// earlier ones remains and no service recovery is offered.
INSTANTIATE_TEST_SUITE_P(Losses, HostLossTest,
                         ::testing::Values(HostLossCase{"pipeClosedThenServiceGone",
                                                        {"pipe_disconnected", "service_unavailable",
                                                         "service_unavailable"},
                                                        QStringLiteral("service_unavailable"),
                                                        true},
                                           HostLossCase{"lastFailureNotTheHosts",
                                                        {"service_unavailable",
                                                         "service_unavailable", nullptr},
                                                        std::nullopt,
                                                        false}),
                         [](const ::testing::TestParamInfo<HostLossCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(TunnelControllerTest, FailedPollThatRacedAPublicationIsNotCounted) {
  startWith(snap(TunnelPhase::connected));
  SharedResult<TunnelSnapshot> slow;
  // This poll is left open, so that the stream can publish a newer state before it fails.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::manual(slow));
  clock.advance(1s);
  // A stream snapshot is published while the poll waits.
  bridge->emitSnapshot(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                                     .exitIp = QStringLiteral("198.51.100.2")}));
  slow.setException(std::make_exception_ptr(StateError(QStringLiteral("late failure"))));
  clock.flush();
  // The publication in between proves that the host was alive after the poll had begun, so the
  // late failure does not count towards the three that mean a lost host.
  EXPECT_EQ(controller->failedStatsPolls(), 0);
  EXPECT_EQ(published.size(), 1u);
}

TEST_F(TunnelControllerTest, PollingEligibility) {
  struct Case {
    const char* label;
    TunnelSnapshot snapshot;
    bool polls;
  };
  // Polling needs something that can change: a running session or a pause that will end. Idle
  // polls with a pause deadline but not without one, and handshaking polls once connectedSince is
  // set. Reconnecting alone does not poll here, because no earlier connected state exists to
  // compare it with.
  const std::vector<Case> cases{
      {"idle with a pause deadline",
       TunnelSnapshot(Fields{.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1'700'000'900'000}),
       true},
      {"plain idle", TunnelSnapshot::idle(), false},
      {"handshaking with a session",
       snap(TunnelPhase::handshaking,
            {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}),
       true},
      {"handshaking without a session", snap(TunnelPhase::handshaking), false},
      {"reconnecting without a baseline", snap(TunnelPhase::reconnecting), false},
  };
  for (const auto& c : cases) {
    // A new bridge for each case, so that no queued answer or count is carried over. It must be in
    // place before startWith(), which passes the member to the new container. The clock is shared
    // and simply goes on.
    bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
    if (container) container->dispose();
    startWith(c.snapshot);
    EXPECT_EQ(controller->statsPollingActive(), c.polls) << c.label;
  }
}

TEST_F(TunnelControllerTest, ReconnectingKeepsPollingOnlyForTheSameRuntime) {
  startWith(snap(TunnelPhase::connected,
                 {.phase = TunnelPhase::idle, .connectedSince = kConnectedSince}));
  // This snapshot has no connectedSince, and the table above shows that reconnecting alone does
  // not poll. It polls here because server, protocol and routing mode equal those of the connected
  // tunnel before it.
  bridge->emitSnapshot(snap(TunnelPhase::reconnecting));
  EXPECT_TRUE(controller->statsPollingActive());
  // The stream drops another runtime while reconnecting; the host's word
  // through a re-read stops polling.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(
      snap(TunnelPhase::reconnecting,
           {.phase = TunnelPhase::idle, .routingMode = QStringLiteral("full_tunnel")})));
  // The re-read reports "full_tunnel" where the connected tunnel had "smart_tunnel". That makes it
  // another runtime, whose counters would not continue those of the old one.
  run(controller->refreshHostSnapshot(QStringLiteral("diagnostics_local_repair")));
  EXPECT_FALSE(controller->statsPollingActive());
}

TEST_F(TunnelControllerTest, SubscriptionBlockSendsOneDisconnect) {
  // Both kinds of session must lead to the same single disconnect; they differ only in the cause
  // written to the log. An expired session is named as such, although the host's code is
  // subscriptionBlocked in both runs.
  for (const bool authenticated : {true, false}) {
    bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
    if (container) container->dispose();
    logs.clear();
    bridge->getSnapshotAnswers.push(
        FakeAnswer<TunnelSnapshot>::value(snap(TunnelPhase::connected)));
    start(authenticated);
    // The disconnect stays pending while the second block arrives; it is
    // answered at the end so no suspended call outlives the test.
    SharedResult<void> pendingDisconnect;
    bridge->disconnectAnswers.push(FakeAnswer<void>::manual(pendingDisconnect));
    const auto blocked =
        snap(TunnelPhase::blocked,
             {.phase = TunnelPhase::idle, .lastErrorCode = TunnelErrorCode::subscriptionBlocked});
    bridge->emitSnapshot(blocked);
    // The changed message makes this a different snapshot, so it is not held back as a repetition.
    // The single disconnect below is therefore owed to the request that is still open.
    bridge->emitSnapshot(blocked.copyWith({.lastErrorMessage = QStringLiteral("again")}));
    EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
    EXPECT_TRUE(logged(authenticated ? QStringLiteral("Host reported subscription block during "
                                                      "active tunnel. Requesting disconnect.")
                                     : QStringLiteral("Host reported session expiry during "
                                                      "active tunnel. Requesting disconnect.")));
    pendingDisconnect.setValue();
    clock.flush();
  }
}

TEST_F(TunnelControllerTest, FailedSessionExpiryDisconnectAllowsARetry) {
  startWith(snap(TunnelPhase::connected));
  // One refusal is queued. Its failure ends the open request, so the second block may send a
  // disconnect again; if the request stayed marked as open, the tunnel would be left up for good.
  bridge->disconnectAnswers.push(FakeAnswer<void>::fail(StateError(QStringLiteral("refused"))));
  const auto blocked =
      snap(TunnelPhase::blocked,
           {.phase = TunnelPhase::idle, .lastErrorCode = TunnelErrorCode::subscriptionBlocked});
  bridge->emitSnapshot(blocked);
  EXPECT_TRUE(logged(QStringLiteral("Failed to disconnect after subscription block: ")));
  bridge->emitSnapshot(blocked.copyWith({.lastErrorMessage = QStringLiteral("again")}));
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 2);
}

// ---------------------------------------------------------------------------
// Disconnect, pause, resume, failover and re-reads

TEST_F(TunnelControllerTest, DisconnectInANonDisconnectablePhaseIsIgnoredUnlessForced) {
  startWith(TunnelSnapshot::idle());
  // Nothing is up in the idle phase, so the plain call stops at the log line and never reaches the
  // host. The forced call is passed on in the same phase.
  run(controller->disconnect());
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 0);
  EXPECT_TRUE(logged(QStringLiteral(
      "disconnect() called in non-disconnectable phase (phase=TunnelPhase.idle). Ignoring.")));
  run(controller->disconnect(true));
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
}

TEST_F(TunnelControllerTest, FailedDisconnectPublishesAndRethrows) {
  startWith(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle, .bytesUp = 42}));
  bridge->disconnectAnswers.push(FakeAnswer<void>::fail(StateError(QStringLiteral("denied"))));
  auto r = run(controller->disconnect());
  ASSERT_TRUE(r.isCompleted());
  // The caller gets the error as well as the state, so it can react to the failed call itself
  // while the listeners see the published error.
  EXPECT_NE(errorOf(r), nullptr);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().phase(), TunnelPhase::error);
  EXPECT_EQ(published.back().lastErrorCode(), TunnelErrorCode::disconnectFailed);
  EXPECT_EQ(published.back().lastErrorMessage(), QStringLiteral("Не удалось отключить VPN."));
  // The failed disconnect changes the phase, code and message but keeps the rest of the snapshot,
  // since the tunnel may well still be running.
  EXPECT_EQ(published.back().bytesUp(), 42);
}

// A page may ask for a host refresh before anything has read the
// controller's state: there is no host to ask yet, and the state stays idle.
TEST_F(TunnelControllerTest, HostRefreshBeforeTheFirstBuildAsksNothing) {
  container = std::make_unique<ProviderContainer>(
      std::vector<ProviderOverride>{tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
                                    clockProvider.overrideWithValue(&clock)});
  // start() is not used because it would listen to the state and so build it. Reading the notifier
  // alone gives the controller object while its state has not been built.
  controller = container->read(tunnelControllerNotifierProvider);
  auto r = run(controller->refreshHostSnapshot(QStringLiteral("app_resumed")));
  ASSERT_TRUE(r.isCompleted());
  EXPECT_EQ(errorOf(r), nullptr);
  EXPECT_TRUE(bridge->calls.isEmpty()) << bridge->calls.join(',').toStdString();
  EXPECT_EQ(controller->current().phase(), TunnelPhase::idle);
}

TEST_F(TunnelControllerTest, MarkDisconnectUnverified) {
  startWith(snap(TunnelPhase::disconnecting));
  controller->markDisconnectUnverified();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published.back().lastErrorMessage(),
            QStringLiteral("Не удалось подтвердить отключение VPN."));
}

TEST_F(TunnelControllerTest, PauseSendsMinutesAndPublishesTheReRead) {
  client::testing::MessageCapture log;
  startWith(snap(TunnelPhase::connected));
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(
      TunnelSnapshot(Fields{.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1'700'000'900'000})));
  auto r = run(controller->pause(15));
  EXPECT_TRUE(r.isCompleted());
  // The list checks the order as well as the calls: the host is first told to pause and then read,
  // so the published snapshot already has the deadline the host set.
  EXPECT_EQ(bridge->calls,
            (QStringList{QStringLiteral("pause:15"), QStringLiteral("getSnapshot")}));
  EXPECT_EQ(traceSources().back(), QStringLiteral("pause"));
  EXPECT_EQ(value().pauseUntilEpochMs(), 1'700'000'900'000);
  // The pause takes the tunnel down: logged once, as a disconnect with its cause.
  EXPECT_EQ(client::testing::MessageCapture::lines()
                .filter(QStringLiteral("Disconnect requested"))
                .join('\n')
                .toStdString(),
            "[CONNECT] Disconnect requested (the person paused the VPN for 15 minutes)");
}

TEST_F(TunnelControllerTest, PauseReReadIsSkippedWhenANewOperationStarted) {
  startWith(snap(TunnelPhase::handshaking));
  // The host confirms the pause only after 2 s, so run() returns while the call is still waiting
  // and the test can invalidate it.
  bridge->pauseAnswers.push(FakeAnswer<void>::value({}, 2s));
  auto r = run(controller->pause(15));
  controller->invalidatePendingOperationsForExternalDisconnect();
  clock.advance(2s);
  EXPECT_TRUE(r.isCompleted());
  // The pause itself completes without an error, but its follow-up read would describe a state
  // that a newer operation has replaced. The test starts in handshaking without a session, a state
  // that does not poll, so no statistics read can disturb the count.
  EXPECT_EQ(bridge->count(QStringLiteral("getSnapshot")), 0);
}

TEST_F(TunnelControllerTest, ResumePublishesUnderItsSource) {
  startWith(TunnelSnapshot(Fields{.phase = TunnelPhase::idle, .pauseUntilEpochMs = 1}));
  // The answer is taken by the read that follows the resume, and its result is traced under the
  // name of the operation and not as a host event.
  bridge->getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(snap(TunnelPhase::connected)));
  run(controller->resumePause());
  EXPECT_EQ(bridge->count(QStringLiteral("resume")), 1);
  EXPECT_EQ(traceSources().back(), QStringLiteral("resume_pause"));
}

TEST_F(TunnelControllerTest, FailoverTeardownAnswers) {
  for (const bool tornDown : {true, false}) {
    bridge = std::make_shared<FakeTunnelHostBridge>(&clock);
    if (container) container->dispose();
    startWith(snap(TunnelPhase::connected, {.phase = TunnelPhase::idle,
                                            .lastErrorCode = TunnelErrorCode::dnsMismatch,
                                            .rawLastErrorCode = QStringLiteral("dns_mismatch"),
                                            .lastErrorMessage = QStringLiteral("x")}));
    bridge->prepareForFailoverAnswers.push(FakeAnswer<bool>::value(tornDown));
    run(controller->prepareForFailover());
    // The two answers are opposites: if the host took the tunnel down, the next connect starts
    // from a stopped tunnel; if it did not, the connect must be allowed while the old tunnel is
    // still active, or the failover would refuse itself.
    EXPECT_EQ(controller->failoverConnectAllowedWhileActive(), !tornDown);
    if (tornDown) {
      ASSERT_EQ(published.size(), 1u);
      EXPECT_EQ(published.back().phase(), TunnelPhase::disconnecting);
      // The dnsMismatch, its raw code and its message belong to the tunnel just taken down. They
      // are cleared together, so the failover does not show the error it is meant to leave behind.
      EXPECT_EQ(published.back().lastErrorCode(), std::nullopt);
      EXPECT_EQ(published.back().rawLastErrorCode(), std::nullopt);
      EXPECT_EQ(published.back().lastErrorMessage(), std::nullopt);
    } else {
      EXPECT_TRUE(published.empty());
    }
  }
}

TEST_F(TunnelControllerTest, RefreshDuringAConnectKeepsTheInProgressValue) {
  startWith(snap(TunnelPhase::handshaking));
  // A connect is marked as begun, so a refresh from a page must not replace its progress with
  // whatever the host reports at that moment. No answer is queued, and the test needs none.
  controller->setConnectStartedAt(kT0);
  auto r = run(controller->refreshHostSnapshot(QStringLiteral("home_resume_permission_preflight")));
  ASSERT_TRUE(r.isCompleted());
  EXPECT_TRUE(published.empty());
  EXPECT_EQ(value().phase(), TunnelPhase::handshaking);
}

TEST_F(TunnelControllerTest, RefreshReadFailureKeepsOrRethrows) {
  startWith(snap(TunnelPhase::connected));
  // Two equal failures are queued, one for each refresh, so the flag is the sole difference
  // between the calls: without it the error is swallowed, with it the caller receives it.
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::fail(StateError(QStringLiteral("gone"))));
  bridge->getSnapshotAnswers.push(
      FakeAnswer<TunnelSnapshot>::fail(StateError(QStringLiteral("gone"))));
  auto kept = run(controller->refreshHostSnapshot(QStringLiteral("diagnostics_local_repair")));
  ASSERT_TRUE(kept.isCompleted());
  auto failed =
      run(controller->refreshHostSnapshot(QStringLiteral("diagnostics_local_repair"), true));
  ASSERT_TRUE(failed.isCompleted());
  EXPECT_EQ(errorOf(kept), nullptr);
  EXPECT_NE(errorOf(failed), nullptr);
  // A failed re-read leaves the connected state as it was in both calls. Declaring the host lost
  // is left to the statistics polls, which need three failures in a row.
  EXPECT_TRUE(published.empty());
}

}  // namespace
}  // namespace qm::client::vpn
