// The connection coordinator's flights on the scripted controller, the fake
// host bridge and virtual time: who shares or queues behind a running
// connect, supersession by disconnect, refused admission and native user
// disconnects, the wait for an idle host, and private profile delete.

#include <gtest/gtest.h>

#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/app/features/vpn/application/auto_connect_coordinator.hpp"
#include "client/app/features/vpn/application/home_recovery_operations.hpp"
#include "client/app/features/vpn/application/tests/coordinator_fixture.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using runtime::RoutingMode;
using testing::CoordinatorFixture;
using testing::CoordinatorHarness;
using testing::FakeAnswer;
using testing::kServer;
using testing::phaseSnapshot;
using testing::privateProfile;

using VpnConnectionCoordinatorTest = CoordinatorFixture;

// The controller's next host connect waits for the returned outcome.
SharedResult<void> holdNextHostConnect(CoordinatorHarness& h) {
  // The handle returned and the one given to the fake stand for the same result, so completing the
  // returned one ends the held host connect. It is completed with setValue() for success or
  // setException() for a refusal.
  SharedResult<void> release;
  // One answer is pushed, not a new default, so a single host connect is held and a follow-up goes
  // through at once. Call this before the connect is flushed, or the connect will already have
  // taken another answer.
  h.tunnelControl->connectAnswers.push(FakeAnswer<void>::manual(release));
  return release;
}

// An automatic request whose admission check answers at once with the given value. The check is a
// coroutine lambda, so its capture lives in the closure and not in the coroutine frame: a copy of
// the closure must outlive the task it returns.
VpnConnectOptions automatic(bool admitted) {
  VpnConnectOptions o;
  o.initiator = VpnConnectInitiator::autoConnect;
  o.autoConnectAdmission = [admitted]() -> QCoro::Task<bool> { co_return admitted; };
  return o;
}

// The initiator stays at its default, so this counts as a person's request that may run over a
// live tunnel. It does not ask for the disconnect tail to be suppressed, which sets it apart from
// reconnectOptions() in the table below.
VpnConnectOptions manualWhileActive() {
  VpnConnectOptions o;
  o.allowWhileActive = true;
  return o;
}

// Sets by hand the three fields that mark a reconnect, so the table can pass it through connect()
// like the other requests instead of calling reconnect().
VpnConnectOptions reconnectOptions() {
  VpnConnectOptions o;
  o.initiator = VpnConnectInitiator::reconnect;
  o.allowWhileActive = true;
  o.suppressDisconnectTailSnapshots = true;
  return o;
}

// Holds the first request at the host, sends the second, and checks whether the second shared the
// flight or queued behind it. Two things make it queue: it allows running while active, or it is
// manual and the running flight is automatic. Otherwise it shares the flight and its outcome.
TEST_F(VpnConnectionCoordinatorTest, ARequestDuringARunningFlightIsQueuedOnlyByTheRule) {
  struct Case {
    const char* name;
    VpnConnectOptions first;
    VpnConnectOptions second;
    // False means the second caller joined the running flight. The two flag columns are then not
    // checked, because no second host connect exists to read them from.
    bool queued;
    // The follow-up's flags as the controller gets them.
    bool allowWhileActive;
    bool suppressTail;
  };
  // In the third row the second request is a plain default one, yet its follow-up reaches the
  // controller with both flags set: the coordinator adds them to turn it into a reprofile. The
  // fourth row shows that flags the caller chose pass through unchanged, so the tail stays
  // unsuppressed there.
  const std::vector<Case> cases{
      {"manual during manual", {}, {}, false, false, false},
      {"automatic during manual", {}, automatic(true), false, false, false},
      {"manual during automatic: reprofile", automatic(true), {}, true, true, true},
      {"manual allowed while active", {}, manualWhileActive(), true, true, false},
      {"reconnect", {}, reconnectOptions(), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row, because the call counts and the command generation checked below
    // are totals since the start.
    CoordinatorHarness h;
    h.start();
    auto release = holdNextHostConnect(h);
    auto first = h.begin(h.coordinator->connect(c.first));
    auto second = h.begin(h.coordinator->connect(c.second));
    h.clock.flush();
    EXPECT_EQ(h.coordinator->hasQueuedConnectRequest(), c.queued);
    // Whether it shares or queues, the second request must not reach the host while the first is
    // held there.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), 1);
    EXPECT_EQ(h.outcomeOf(second), "pending");

    release.setValue();
    h.clock.flush();
    EXPECT_EQ(h.outcomeOf(first), "ok");
    EXPECT_EQ(h.outcomeOf(second), "ok");
    // An assertion that stops the row, since connectRequests.back() below is the follow-up only if
    // a second request was really made.
    ASSERT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), c.queued ? 2 : 1);
    if (c.queued) {
      const auto& followUp = h.tunnelControl->connectRequests.back();
      EXPECT_EQ(followUp.allowWhileActive, c.allowWhileActive);
      EXPECT_EQ(followUp.suppressDisconnectTailSnapshots, c.suppressTail);
    }
    // The follow-up ran under the flight's own generation.
    EXPECT_EQ(h.coordinator->commandGeneration(), 1);
    // The flight covers its follow-up too, so it has ended only once both have run.
    EXPECT_FALSE(h.coordinator->connectFlightRunning());
  }
}

// Two plain connects share one flight, so a single failure at the host must reach both callers
// with the same text, and the controller sees one connect.
TEST_F(VpnConnectionCoordinatorTest, CallersSharingAFlightGetItsFailure) {
  start();
  SharedResult<void> release = holdNextHostConnect(*this);
  auto first = begin(coordinator->connect());
  auto second = begin(coordinator->connect());
  clock.flush();
  // The message "host refused" does not come back to the callers. The expected text carries the
  // stage and the error's type name, so a change to the wrapping shows up here.
  release.setException(std::make_exception_ptr(StateError(QStringLiteral("host refused"))));
  clock.flush();
  // The candidate walk hands the attempt's failure on as it saw it.
  const std::string failure =
      "_ManagedIngressCandidateFailure: Managed ingress candidate failed at "
      "local_engine_tun_readiness (StateError).";
  EXPECT_EQ(outcomeOf(first), failure);
  EXPECT_EQ(outcomeOf(second), failure);
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  EXPECT_FALSE(coordinator->connectFlightRunning());
}

// The queue holds one request: a newer reconnect takes the place of the one waiting. The callers
// of the replaced requests are not dropped but complete together with the one that ran.
TEST_F(VpnConnectionCoordinatorTest, OfThreeReconnectsDuringAFlightOnlyTheLastRuns) {
  start();
  auto release = holdNextHostConnect(*this);
  auto first = begin(coordinator->connect());
  clock.flush();
  std::vector<SharedResult<void>> reconnects;
  // The first two are identical and the third asks for the full tunnel, so the routing mode of the
  // second controller request tells which of them ran.
  for (auto mode : {RoutingMode::smartTunnel, RoutingMode::smartTunnel, RoutingMode::fullTunnel}) {
    reconnects.push_back(begin(coordinator->reconnect(mode, std::nullopt)));
  }
  // The last differs from the first two only by its routing mode.
  clock.flush();
  release.setValue();
  clock.flush();

  EXPECT_EQ(outcomeOf(first), "ok");
  for (const auto& r : reconnects) EXPECT_EQ(outcomeOf(r), "ok");
  // One request for the first connect and one for the three reconnects. The size must hold before
  // index 1 is read.
  ASSERT_EQ(tunnelControl->connectRequests.size(), 2u);
  EXPECT_EQ(tunnelControl->connectRequests[1].routingMode, RoutingMode::fullTunnel);
  EXPECT_TRUE(tunnelControl->connectRequests[1].allowWhileActive);
}

// A held connect, a reconnect queued behind it, then two disconnects. The disconnects share one
// run, the queue is emptied at once, and each caller still ends normally after the late host
// connect returns.
TEST_F(VpnConnectionCoordinatorTest, DisconnectDuringAFlightSupersedesItAndDropsTheQueue) {
  start();
  auto release = holdNextHostConnect(*this);
  auto connecting = begin(coordinator->connect());
  clock.flush();
  auto queued = begin(coordinator->reconnect());
  clock.flush();
  // Without something in the queue here, the later check that the disconnect emptied it would
  // prove nothing.
  ASSERT_TRUE(coordinator->hasQueuedConnectRequest());

  // The second call passes false, as the self-checks do. It joins the first, so the host has been
  // asked once, and the user's disconnect is still recorded because the first call was a user's.
  auto disconnecting = begin(coordinator->disconnect());
  auto secondDisconnect = begin(coordinator->disconnect(false));
  clock.flush();
  // The host is asked before the superseded connect is waited for.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
  // The queue is dropped as soon as the disconnect is admitted, before the superseded connect has
  // returned.
  EXPECT_FALSE(coordinator->hasQueuedConnectRequest());
  EXPECT_EQ(outcomeOf(disconnecting), "pending");

  release.setValue();
  // The disconnect polls the host every 100 ms until it is idle. Flushing alone would not reach
  // the next poll, so time has to move.
  clock.advance(100ms);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(queued), "ok");
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  EXPECT_EQ(outcomeOf(secondDisconnect), "ok");
  // The queued reconnect ended "ok" for its caller without ever reaching the controller.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  // The late host connect brought a tunnel up after the first request, so
  // the host was asked once more.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 2);
  // One entry for two disconnects: the one made with false records no suppression.
  EXPECT_EQ(*autoConnectCalls, QStringList{QStringLiteral("suppressForUserDisconnect")});
}

TEST_F(VpnConnectionCoordinatorTest, AFailureThatLandsAfterADisconnectIsNoFailure) {
  // The catalogue read fails only after the user disconnected: the
  // superseded connect completes normally.
  start();
  // Held at the catalogue read, an earlier step than the host connect, so the disconnect arrives
  // before the controller has been asked for anything.
  SharedResult<network::ClientCatalogResponse> catalogue;
  backend->catalogAnswers.push(FakeAnswer<network::ClientCatalogResponse>::manual(catalogue));
  auto connecting = begin(coordinator->connect());
  clock.flush();
  ASSERT_EQ(outcomeOf(connecting), "pending");
  auto disconnecting = begin(coordinator->disconnect());
  clock.flush();
  // The flight was superseded before this error arrived, so the error must not reach the caller as
  // a failed connect.
  catalogue.setException(std::make_exception_ptr(SocketException(QStringLiteral("reset"))));
  clock.advance(100ms);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  // The superseded flight stops at the catalogue and does not go on to open a tunnel.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 0);
  EXPECT_FALSE(coordinator->connectFlightRunning());
}

// A refused admission is no error for the caller: the controller is told of the refusal, the host
// is not asked to connect, and no connect attempt is reported.
TEST_F(VpnConnectionCoordinatorTest, AutomaticConnectRefusedAtAdmissionEndsQuietly) {
  start();
  auto connecting = begin(coordinator->connect(automatic(false)));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("admissionRefused")), 1);
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 0);
  // The refusal superseded the rest of the request.
  EXPECT_EQ(coordinator->commandGeneration(), 2);
  // A refusal must not look like a failed connect in the reports.
  EXPECT_TRUE(reporter->attempts().empty());
}

// A person's successful connect undoes what an earlier disconnect by the user set for automatic
// connection. The hook is called once, and the list holds no other call.
TEST_F(VpnConnectionCoordinatorTest, ManualSuccessLiftsTheUserDisconnectSuppression) {
  start();
  auto connecting = begin(coordinator->connect());
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(*autoConnectCalls, QStringList{QStringLiteral("clearSuppressionAfterManualSuccess")});
}

// The system's report carries a time, and requests admitted at or before it are superseded.
// Virtual time makes the edge exact: the first two requests are admitted in the reported
// millisecond, the last one 100 ms after it.
TEST_F(VpnConnectionCoordinatorTest, NativeUserDisconnectSupersedesRequestsAdmittedAtOrBeforeIt) {
  start();
  auto release = holdNextHostConnect(*this);
  auto connecting = begin(coordinator->connect());
  clock.flush();
  // Whole milliseconds, rounded down, the unit the report is given in. The clock has only been
  // flushed since the connect began, so this is also the millisecond of its admission.
  const auto atMs =
      std::chrono::floor<std::chrono::milliseconds>(clock.nowUtc().time_since_epoch()).count();

  coordinator->observeNativeUserDisconnect(atMs);
  clock.flush();
  EXPECT_EQ(
      tunnelControl->count(QStringLiteral("invalidatePendingOperationsForExternalDisconnect")), 1);
  // One step for the connect and one for the system's disconnect, so the held flight can tell that
  // it was superseded.
  EXPECT_EQ(coordinator->commandGeneration(), 2);
  // A request admitted in the same millisecond is dropped at once.
  auto sameMillisecond = begin(coordinator->connect());
  // Released after the second request, so that one is judged by its admission time while the
  // superseded flight is still running.
  release.setValue();
  clock.advance(100ms);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(sameMillisecond), "ok");
  // The request of the same millisecond completed without a controller call of its own.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  // The late host connect must not leave a tunnel up after the system's disconnect, so the host is
  // asked to stop.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);

  // An older report changes nothing; a later request runs.
  coordinator->observeNativeUserDisconnect(atMs - 1);
  // Admitted 100 ms past the cut-off. The report for one millisecond earlier must neither move the
  // cut-off nor supersede this request.
  auto later = begin(coordinator->connect());
  clock.flush();
  EXPECT_EQ(outcomeOf(later), "ok");
  // The first held connect and this one; the request dropped in between adds none.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 2);
}

// "Fix it" and the tray's Connect on a stopped service note the commands
// before they start the service and ask, before they connect, what came
// since: a disconnect of any kind, a connect other than automatic
// connection's. The notes are the recovery's own, over this coordinator.
TEST_F(VpnConnectionCoordinatorTest, ARecoveryWaitingForTheServiceSeesWhatCameSinceItsNote) {
  using By = ConnectOvertakenBy;
  // The ways a command can arrive while the recovery waits. They are kept apart because a user's
  // disconnect, the self-checks' and the system's take different calls but must all read as a
  // disconnect.
  enum class Command { automatic, connect, reconnect, disconnect, selfCheckDisconnect, native };
  struct Case {
    const char* name;
    std::vector<Command> commands;
    By seen;
  };
  // Automatic connection counts as nothing, since the person has not asked for anything new. In
  // the last row both kinds came, and the disconnect is the one reported: the recovery must not
  // connect after it.
  const Case cases[] = {
      {"nothing", {}, By::nothing},
      {"automatic connection", {Command::automatic}, By::nothing},
      {"the person's connect", {Command::connect}, By::connect},
      {"the person's reconnect", {Command::reconnect}, By::connect},
      {"the person's disconnect", {Command::disconnect}, By::disconnect},
      {"the self-checks' disconnect", {Command::selfCheckDisconnect}, By::disconnect},
      {"the system's own disconnect", {Command::native}, By::disconnect},
      {"a connect, then a disconnect", {Command::connect, Command::disconnect}, By::disconnect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start();
    // The note is a function: it remembers the state at this moment and, when called later,
    // compares it with the state then. It has to be taken before the first command, or that
    // command goes unseen.
    const auto since = homeRecoveryRunnerInputsFrom(*h.container).noteCommands();
    for (const Command command : c.commands) {
      SharedResult<void> done;
      switch (command) {
        case Command::automatic:
          // Admitted, so the connect really runs; the expected answer is still that nothing
          // overtook the recovery.
          done = h.begin(h.coordinator->connect(automatic(true)));
          break;
        case Command::connect:
          done = h.begin(h.coordinator->connect());
          break;
        case Command::reconnect:
          done = h.begin(h.coordinator->reconnect());
          break;
        case Command::disconnect:
          done = h.begin(h.coordinator->disconnect());
          break;
        case Command::selfCheckDisconnect:
          done = h.begin(h.coordinator->disconnect(false));
          break;
        case Command::native:
          h.coordinator->observeNativeUserDisconnect(
              std::chrono::floor<std::chrono::milliseconds>(h.clock.nowUtc().time_since_epoch())
                  .count());
          // The system's disconnect returns no task to wait for. Completing the result by hand
          // lets the shared check below hold for each kind of command.
          done.setValue();
          break;
      }
      // Each command is finished before the next starts, so the last row is a connect that
      // succeeded and was then ended, not one superseded in flight.
      h.clock.flush();
      ASSERT_EQ(h.outcomeOf(done), "ok");
    }
    EXPECT_EQ(since(), c.seen);
  }
}

// The wait for an idle host has a limit of 15 s. The rows differ in what the host says meanwhile,
// which decides how often it is asked again and which last error the message names.
TEST_F(VpnConnectionCoordinatorTest, DisconnectFailsWhenTheHostNeverReportsIdle) {
  struct Case {
    const char* name;
    // Prepares the fake host for the row. The second argument is the result a hung read waits on;
    // the rows whose host answers ignore it.
    std::function<void(CoordinatorHarness&, SharedResult<TunnelSnapshot>)> host;
    QString lastError;
    int disconnectRequests;
    int snapshotReads;
  };
  // Builds a host that answers each read with one fixed phase. The phase is captured by value
  // because the returned function is stored in the table and runs later. The fake must also be
  // kept from going idle on disconnect, or the wait would end at once.
  const auto stays = [](TunnelPhase phase) {
    return [phase](CoordinatorHarness& f, SharedResult<TunnelSnapshot>) {
      f.tunnelControl->hostIdlesOnDisconnect = false;
      f.bridge->getSnapshotAnswers.setDefault(
          FakeAnswer<TunnelSnapshot>::value(phaseSnapshot(phase)));
    };
  };
  // A poll every 100 ms over 15000 ms gives 150 reads. A handshaking host is asked again after
  // each one, so 1 + 150 = 151 requests. A host that says it is disconnecting is left to finish,
  // so the first request stays the only one. A hung read never returns to the loop: one read, one
  // request, and the time-out as the last error.
  const std::vector<Case> cases{
      // Polls at 0, 100, ... 14900 ms; asked again after every answer that is
      // neither idle nor disconnecting, and a request that went through
      // clears the last error.
      {"stays handshaking", stays(TunnelPhase::handshaking), "unknown", 151, 150},
      {"says disconnecting", stays(TunnelPhase::disconnecting), "StateError", 1, 150},
      {"read hangs",
       [](CoordinatorHarness& f, SharedResult<TunnelSnapshot> read) {
         f.tunnelControl->hostIdlesOnDisconnect = false;
         f.bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::manual(read));
       },
       "TimeoutException", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start();
    SharedResult<TunnelSnapshot> hungRead;
    c.host(h, hungRead);
    auto disconnecting = h.begin(h.coordinator->disconnect());
    // One millisecond short of the limit the wait must still be running; the next step lands
    // exactly on 15000 ms.
    h.clock.advance(14'999ms);
    EXPECT_EQ(h.outcomeOf(disconnecting), "pending");
    h.clock.advance(1ms);
    EXPECT_EQ(
        h.outcomeOf(disconnecting),
        "StateError: Native host did not confirm idle after disconnect within 15000ms (last=" +
            c.lastError.toStdString() + ").");
    // The controller is told once that the disconnect could not be confirmed.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("markDisconnectUnverified")), 1);
    EXPECT_EQ(h.bridge->count(QStringLiteral("disconnect")), c.disconnectRequests);
    EXPECT_EQ(h.bridge->count(QStringLiteral("getSnapshot")), c.snapshotReads);
    // Completes the hung read after the checks, so its answer comes when the disconnect has
    // already failed. In the other rows no read waits on it.
    hungRead.setValue(TunnelSnapshot::idle());
  }
}

// The container is disposed (the client quits) while a flight waits on the
// host: the flight ends, and nothing it held keeps the coordinator alive.
TEST_F(VpnConnectionCoordinatorTest, DisposalEndsAFlightWaitingOnTheHost) {
  // Each row stops the flight at a different kind of wait: the timer between two polls, a read
  // that has not answered, and the wait for a connect to be proven.
  struct Case {
    const char* name;
    bool connect;
    bool readHangs;
    std::string outcome;
  };
  const std::vector<Case> cases{
      {"disconnect between polls", false, false, "_ConnectSupersededException"},
      {"disconnect within a hung read", false, true, "_ConnectSupersededException"},
      // A superseded connect ends as a normal completion.
      {"connect awaiting its proof", true, false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start();
    SharedResult<TunnelSnapshot> hungRead;
    // With both switches off the fake host neither goes idle nor comes up by itself, so a
    // disconnect and a connect alike stay pending until disposal.
    h.tunnelControl->hostIdlesOnDisconnect = false;
    h.tunnelControl->connectBringsTunnelUp = false;
    h.bridge->getSnapshotAnswers.setDefault(
        c.readHangs ? FakeAnswer<TunnelSnapshot>::manual(hungRead)
                    : FakeAnswer<TunnelSnapshot>::value(phaseSnapshot(TunnelPhase::handshaking)));
    auto flight =
        c.connect ? h.begin(h.coordinator->connect()) : h.begin(h.coordinator->disconnect());
    // Polls fall on whole 100 ms, so 1250 ms lies between the ones at 1200 and 1300. Disposal then
    // meets a waiting timer and not a read in progress.
    h.clock.advance(1250ms);
    ASSERT_EQ(h.outcomeOf(flight), "pending");

    // The test's own reference is dropped first and the container then disposed. If the
    // coordinator still lives after that, something in the flight holds it.
    std::weak_ptr<VpnConnectionCoordinator> weak = h.coordinator;
    h.coordinator.reset();
    h.container->dispose();
    // Nothing advances the clock between disposal and these checks: the flight ends through the
    // disposal itself, not through a later timer.
    EXPECT_EQ(h.outcomeOf(flight), c.outcome);
    EXPECT_TRUE(weak.expired());
    // A timer left behind could fire into a coordinator that is gone.
    EXPECT_EQ(h.clock.pendingTimers(), 0u);
    // The read answers after the coordinator has been destroyed, as a slow host might.
    hungRead.setValue(TunnelSnapshot::idle());
  }
}

// The delete is held at the step where the host forgets the profile. A connect begun meanwhile
// must not reach the controller until the delete has ended, or it could use a profile that is
// being removed.
TEST_F(VpnConnectionCoordinatorTest, ConnectWaitsForAPrivateProfileDelete) {
  start({privateProfile(QStringLiteral("p1"))});
  SharedResult<void> forget;
  bridge->forgetAnswers.push(FakeAnswer<void>::manual(forget));
  auto deleting = begin(coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
  clock.flush();
  auto connecting = begin(coordinator->connect());
  clock.flush();
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 0);

  forget.setValue();
  clock.flush();
  EXPECT_EQ(outcomeOf(deleting), "ok");
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 1);
}

// A reconnect admitted during the system's disconnect waits behind a delete
// while the user disconnects; it then queues behind the superseded connect.
// The user's disconnect drops it, as it drops every queued request, and
// later requests run.
TEST_F(VpnConnectionCoordinatorTest, AConnectQueuedBehindAUsersDisconnectNeverWedgesIt) {
  start({privateProfile(QStringLiteral("p1"))});
  // From here the order of steps is the test. Four results are held or released in turn: the host
  // connect, the system's disconnect, the delete's forget step and the user's disconnect between
  // them.
  auto release = holdNextHostConnect(*this);
  auto connecting = begin(coordinator->connect());
  clock.flush();
  SharedResult<void> systemDisconnect;
  // Pushed before the report below, so that the disconnect the report leads to takes this answer
  // and stays open.
  bridge->disconnectAnswers.push(FakeAnswer<void>::manual(systemDisconnect));
  coordinator->observeNativeUserDisconnect(
      std::chrono::floor<std::chrono::milliseconds>(clock.nowUtc().time_since_epoch()).count());
  // Moves past the reported millisecond. Without it the reconnect would count as admitted at the
  // cut-off and be dropped at once, and would not come to wait behind the delete.
  clock.advance(10ms);
  auto reconnecting = begin(coordinator->reconnect());
  SharedResult<void> forget;
  bridge->forgetAnswers.push(FakeAnswer<void>::manual(forget));
  auto deleting = begin(coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
  clock.flush();
  // Ends the system's disconnect while the delete is still held, so the reconnect now has the
  // delete left to wait for.
  systemDisconnect.setValue();
  clock.flush();
  auto disconnecting = begin(coordinator->disconnect());
  clock.flush();
  // Released after the user's disconnect has begun: this is what lets the reconnect move on while
  // that disconnect is waiting for the superseded connect.
  forget.setValue();
  clock.flush();
  // The first connect returns last. If the disconnect waited for a flight that in turn waited for
  // the queued reconnect, the callers below would stay pending.
  release.setValue();
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(deleting), "ok");
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(reconnecting), "ok");
  // The first connect alone reached the controller; the reconnect completed for its caller without
  // running.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);

  // A fresh connect and disconnect show that no flight, queue entry or wait was left over to block
  // later requests.
  auto later = begin(coordinator->connect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(later), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 2);
  auto laterDisconnect = begin(coordinator->disconnect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(laterDisconnect), "ok");
}

// A request ends its last step after a native user disconnect superseded it,
// with a reconnect admitted after that disconnect queued behind it. The
// flight ends and its callers with it; the reconnect is not left behind to
// run after some later, unrelated connect.
TEST_F(VpnConnectionCoordinatorTest, AFlightThatEndsSupersededLeavesNoFollowUpForALaterOne) {
  // Stands for the final step of a successful manual connect. Holding it keeps the flight open
  // after the tunnel is up, the moment when a follow-up can still queue.
  SharedResult<void> lastStep;
  // The overrides must be in place before start().
  overrides.push_back(
      autoConnectSuppressionHooksProvider.overrideWithValue(AutoConnectSuppressionHooks{
          .suppressForUserDisconnect = []() -> QCoro::Task<void> { co_return; },
          // get()'s task holds the result's state itself.
          .clearSuppressionAfterManualSuccess = [lastStep] { return lastStep.get(); }}));
  start({privateProfile(QStringLiteral("p1"))});
  VpnConnectOptions options;
  // The request carries its own copy of the profile; the one given to start() is the stored one it
  // is checked against.
  options.privateProfile =
      std::make_shared<private_servers::PrivateServerProfile>(privateProfile(QStringLiteral("p1")));
  auto connecting = begin(coordinator->connect(options));
  clock.flush();
  // Pending here means that the flight has come as far as its held last step.
  ASSERT_EQ(outcomeOf(connecting), "pending");
  const auto admittedMs =
      std::chrono::floor<std::chrono::milliseconds>(clock.nowUtc().time_since_epoch()).count();
  // The first request is admitted at 0 ms and the reconnect at 10 ms. The report below says 5 ms,
  // so it supersedes the first and not the second.
  clock.advance(10ms);
  auto reconnecting = begin(coordinator->reconnect());
  clock.flush();
  ASSERT_TRUE(coordinator->hasQueuedConnectRequest());
  // The system's disconnect happened between the two requests.
  coordinator->observeNativeUserDisconnect(admittedMs + 5);
  // The held step ends without error, so the flight has to notice by itself that it was superseded
  // while waiting.
  lastStep.setValue();
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(reconnecting), "ok");
  EXPECT_FALSE(coordinator->connectFlightRunning());
  // An entry left here would run at the end of the next flight, long after its caller was told it
  // had completed.
  EXPECT_FALSE(coordinator->hasQueuedConnectRequest());

  auto later = begin(coordinator->connect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(later), "ok");
  // One for the first request and one for the later connect, which names no profile itself. The
  // held step is already completed by now, so the later connect is not stopped there.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connectPrivateProfile")), 2);
}

// The host answers a connect with a snapshot. A reconnect it refuses at once
// (Smart AmneziaWG while traffic without VPN is allowed) while it keeps the
// running tunnel fails at once as that refusal: no wait for a proof that
// never comes, no disconnect, and the server is not cooled for it.
TEST_F(VpnConnectionCoordinatorTest, AReconnectTheHostRefusesLeavesTheTunnelAndTheServerAlone) {
  // The tunnel is up before the reconnect starts, and the fake is then told not to raise a new
  // one. The refusal is therefore the one thing the reconnect can end on.
  start();
  const TunnelSnapshot running = testing::connectedSnapshot(
      kServer, testing::kProtocol, RoutingMode::fullTunnel, tunnelControl->nextEpoch());
  tunnelControl->bringUp(running);
  tunnelControl->connectBringsTunnelUp = false;

  auto reconnecting = begin(coordinator->reconnect());
  clock.flush();
  // The reconnect must be waiting for its proof before the refusal arrives; otherwise the test
  // would not cover that wait.
  ASSERT_EQ(outcomeOf(reconnecting), "pending");
  // Sent as an event, not stored as the published snapshot, which keeps showing the running
  // tunnel. The raw code and the message carry the same text.
  bridge->emitSnapshot(TunnelSnapshot(TunnelSnapshot::Fields{
      .phase = TunnelPhase::error,
      .lastErrorCode = TunnelErrorCode::protocolUnsupported,
      .rawLastErrorCode = QStringLiteral("awg_smart_requires_kill_switch"),
      .lastErrorMessage = QStringLiteral("awg_smart_requires_kill_switch")}));
  clock.advance(1s);

  // Checked before errorOf(), which needs a finished result.
  ASSERT_TRUE(reconnecting.isCompleted());
  EXPECT_EQ(product_truth::customerConnectFailureReasonFromError(errorOf(reconnecting)),
            product_truth::CustomerConnectFailureReason::protocolUnsupported)
      << outcomeOf(reconnecting);
  // Neither a disconnect nor a move to another server: both would cost the person the tunnel that
  // still works.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("disconnect")), 0);
  EXPECT_EQ(tunnelControl->count(QStringLiteral("prepareForFailover")), 0);
  EXPECT_EQ(tunnelControl->publishedSnapshot, std::optional<TunnelSnapshot>(running));

  // The same server connects again at once.
  tunnelControl->connectBringsTunnelUp = true;
  auto again = begin(coordinator->reconnect());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(again), "ok");
  // The refused reconnect and this one. That the second reaches the host within the second shows
  // that the server was not set aside after the refusal.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 2);
}

// From idle the host's refusal stays on its snapshot: a connect the
// person's settings rule out ends at once as that reason (so the screen can
// name it) and cools no server.
TEST_F(VpnConnectionCoordinatorTest, AConnectTheSettingsRuleOutEndsAsThatReasonAndCoolsNothing) {
  start();
  // Here the refusal is the default answer to every snapshot read, so it is found by reading and
  // not by an event as in the test above.
  tunnelControl->connectBringsTunnelUp = false;
  bridge->getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(TunnelSnapshot::Fields{
          .phase = TunnelPhase::error,
          .lastErrorCode = TunnelErrorCode::protocolUnsupported,
          .rawLastErrorCode = QStringLiteral("awg_smart_requires_kill_switch"),
          .lastErrorMessage = QStringLiteral("awg_smart_requires_kill_switch")})));
  // The second press is the check on cooling: had the first one set the server aside, the second
  // would not reach the host, and the count would stay at 1 when it should be 2.
  for (int press = 1; press <= 2; ++press) {
    SCOPED_TRACE(press);
    auto connecting = begin(coordinator->connect());
    clock.advance(1s);
    ASSERT_TRUE(connecting.isCompleted());
    EXPECT_EQ(product_truth::customerConnectFailureReasonFromError(errorOf(connecting)),
              product_truth::CustomerConnectFailureReason::protocolUnsupported)
        << outcomeOf(connecting);
    EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), press);
  }
}

// Every disconnect the client sends is logged once, with its cause, however
// often the wait for an idle host asks again.
TEST_F(VpnConnectionCoordinatorTest, ADisconnectIsLoggedOnceWithItsCause) {
  // The fake host stays connected after the disconnect, so the wait asks it again. After 1 s at
  // least two requests must have gone out, or a single log line would say nothing about repeats.
  start();
  tunnelControl->bringUp(testing::connectedSnapshot(
      kServer, testing::kProtocol, RoutingMode::fullTunnel, tunnelControl->nextEpoch()));
  tunnelControl->hostIdlesOnDisconnect = false;
  auto disconnecting = begin(coordinator->disconnect());
  clock.advance(1s);
  ASSERT_GE(tunnelControl->count(QStringLiteral("disconnect")), 2);
  // The host goes idle at last, and the next poll ends the wait.
  tunnelControl->bringUp(TunnelSnapshot::idle());
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  // The filter would also find a second line with another cause, so this checks both the number of
  // lines and the wording.
  EXPECT_EQ(diagLines->filter(QStringLiteral("Disconnect requested")),
            QStringList{
                QStringLiteral("[CONNECT] Disconnect requested (the person turned the VPN off)")});
}

// The vault holds "kept" while the request carries a copy of "gone". The request fails with
// private_profile_removed before the controller gets any call at all.
TEST_F(VpnConnectionCoordinatorTest, PrivateProfileRequestForADeletedProfileFails) {
  start({privateProfile(QStringLiteral("kept"))});
  VpnConnectOptions options;
  options.privateProfile = std::make_shared<private_servers::PrivateServerProfile>(
      privateProfile(QStringLiteral("gone")));
  auto connecting = begin(coordinator->connect(options));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "StateError: private_profile_removed");
  EXPECT_EQ(tunnelControl->calls, QStringList{});
}

// A private connect counts as done when the host's snapshot shows the tunnel, not when the connect
// call returns. The rows cover a proof, a tunnel that was already up, an error and no proof at
// all.
TEST_F(VpnConnectionCoordinatorTest, PrivateProfileConnectIsProvenByTheHostSnapshot) {
  // Makes each snapshot read show the given phase for this profile's id, and stops the fake from
  // bringing a tunnel up by itself.
  const auto hostShows = [](TunnelPhase phase) {
    return [phase](CoordinatorHarness& h) {
      h.tunnelControl->connectBringsTunnelUp = false;
      h.bridge->getSnapshotAnswers.setDefault(
          FakeAnswer<TunnelSnapshot>::value(phaseSnapshot(phase, QStringLiteral("private:p1"))));
    };
  };
  struct Case {
    const char* name;
    bool allowWhileActive;
    std::function<void(CoordinatorHarness&)> host;
    // Virtual time until the outcome is due; zero means that a flush is enough.
    std::chrono::milliseconds waited;
    std::string outcome;
    int privateConnects;
    int disconnects;
    bool suppressionLifted;
  };
  // The first row keeps the fake's usual behaviour, in which a connect brings up a new tunnel. In
  // the second the tunnel is already up, so no connect is sent and the suppression stays as it
  // was.
  const std::vector<Case> cases{
      {"a fresh connected tunnel", true, [](CoordinatorHarness&) {}, 0ms, "ok", 1, 0, true},
      // Without a reprofile, a tunnel already up is left alone.
      {"already up, no reprofile", false, hostShows(TunnelPhase::connected), 0ms, "ok", 0, 0,
       false},
      {"the host fails it", true, hostShows(TunnelPhase::error), 0ms,
       "StateError: Private server connection error", 1, 0, false},
      // Never a new connected epoch: asked to stop after the 60 s proof time-out.
      {"never proven", true, hostShows(TunnelPhase::handshaking), 60s,
       "StateError: Private server connection was not confirmed by the VPN service", 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start({privateProfile(QStringLiteral("p1"))});
    c.host(h);
    VpnConnectOptions options;
    options.allowWhileActive = c.allowWhileActive;
    options.privateProfile = std::make_shared<private_servers::PrivateServerProfile>(
        privateProfile(QStringLiteral("p1")));
    auto connecting = h.begin(h.coordinator->connect(options));
    h.clock.flush();
    // For the 60 s row: still pending at 59,999 ms, and failed one millisecond later.
    if (c.waited > 0ms) {
      h.clock.advance(c.waited - 1ms);
      EXPECT_EQ(h.outcomeOf(connecting), "pending");
      h.clock.advance(1ms);
    }
    EXPECT_EQ(h.outcomeOf(connecting), c.outcome);
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("connectPrivateProfile")), c.privateConnects);
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("disconnect")), c.disconnects);
    // Lifted in the row where this request itself brought the tunnel up, and in none of the
    // others.
    EXPECT_EQ(h.autoConnectCalls->contains(QStringLiteral("clearSuppressionAfterManualSuccess")),
              c.suppressionLifted);
    // A private profile has its own controller call and must not go through the managed servers'
    // connect.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), 0);
  }
}

// Deletes form a line. The first is held at the forget step, so the second has logged its start
// but not yet asked the host for its state.
TEST_F(VpnConnectionCoordinatorTest, DeletesRunOneAfterTheOther) {
  start({privateProfile(QStringLiteral("p1")), privateProfile(QStringLiteral("p2"))});
  SharedResult<void> forget;
  bridge->forgetAnswers.push(FakeAnswer<void>::manual(forget));
  auto first = begin(coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
  auto second = begin(coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p2"))));
  clock.flush();
  // The second has only logged its admission.
  EXPECT_EQ(diagLines->filter(QStringLiteral("stage=admission_begin")).size(), 2);
  EXPECT_EQ(
      tunnelControl->count(QStringLiteral("refreshHostSnapshot:private_profile_delete_admission")),
      1);

  // The first one's failure is its own: the second still runs.
  forget.setException(std::make_exception_ptr(StateError(QStringLiteral("host gone"))));
  clock.flush();
  EXPECT_EQ(outcomeOf(first), "StateError: host gone");
  EXPECT_EQ(outcomeOf(second), "ok");
  // The log names the last stage begun, here the forget step. The elapsed time is 0 because
  // flushing does not move virtual time.
  EXPECT_TRUE(diagLines->contains(QStringLiteral(
      "[PRIVATE-DELETE] failed_stage=native_forget_begin error_type=StateError elapsed_ms=0")));
  const auto left = valueOf(begin(privateServers->list()));
  // The size is asserted before front() is read. What remains is p1, whose delete failed; p2 is
  // gone.
  ASSERT_EQ(left.size(), 1);
  EXPECT_EQ(left.front().id, QStringLiteral("p1"));
}

// Compares the whole log for three states of the host. The forget step and the disconnect appear
// when the profile is in use, and a connect in progress refuses the delete before anything is
// removed.
TEST_F(VpnConnectionCoordinatorTest, PrivateProfileDeleteLogsEachStage) {
  // Builds the expected lines from the stage names alone. The elapsed time is fixed at 0, which
  // holds as long as the test flushes and does not advance the clock.
  const auto stages = [](std::initializer_list<const char*> names) {
    QStringList lines;
    for (const char* n : names) {
      lines << QStringLiteral("[PRIVATE-DELETE] stage=%1 elapsed_ms=0").arg(QLatin1String(n));
    }
    return lines;
  };
  struct Case {
    const char* name;
    TunnelSnapshot host;
    QStringList lines;
    std::string outcome;
    bool deleted;
  };
  const std::vector<Case> cases{
      {"connected to the profile",
       testing::connectedSnapshot(QStringLiteral("private:p1"), QStringLiteral("amneziawg"),
                                  RoutingMode::fullTunnel, UtcMicros{}),
       [&] {
         // The coordinator logs its disconnect line in between the stages. Index 2 puts it after
         // admission_begin at 0 and disconnect_begin at 1, and before disconnect_complete.
         QStringList lines = stages({"admission_begin", "disconnect_begin", "disconnect_complete",
                                     "native_forget_begin", "native_forget_complete",
                                     "vault_delete_begin", "vault_delete_complete"});
         lines.insert(2, QStringLiteral("[CONNECT] Disconnect requested (the person deleted the "
                                        "private server in use)"));
         return lines;
       }(),
       "ok", true},
      {"connected to a managed server",
       testing::connectedSnapshot(kServer, QStringLiteral("amneziawg"), RoutingMode::fullTunnel,
                                  UtcMicros{}),
       stages({"admission_begin", "vault_delete_begin", "vault_delete_complete"}), "ok", true},
      {"a managed connect handshaking", phaseSnapshot(TunnelPhase::handshaking),
       stages({"admission_begin"}) +
           QStringList{QStringLiteral(
               "[PRIVATE-DELETE] failed_stage=admission_begin error_type=StateError elapsed_ms=0")},
       "StateError: private_profile_delete_busy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start({privateProfile(QStringLiteral("p1"))});
    // Sets the host's state directly, with no connect through the coordinator, so the log starts
    // with the delete's own lines.
    h.tunnelControl->bringUp(c.host);
    auto deleting =
        h.begin(h.coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
    h.clock.flush();
    EXPECT_EQ(h.outcomeOf(deleting), c.outcome);
    // Joined into one text, so that a mismatch prints both logs in full.
    EXPECT_EQ(h.diagLines->join(u'\n').toStdString(), c.lines.join(u'\n').toStdString());
    auto left = h.begin(h.privateServers->list());
    h.clock.flush();
    // The refused delete must leave the profile in the vault.
    EXPECT_EQ(h.valueOf(left).size(), c.deleted ? 0 : 1);
    // Eight lines, seven stages and the disconnect line, occur in the first row alone; the others
    // have three and two. A changed number of log lines there has to be carried over to this
    // condition.
    EXPECT_EQ(h.bridge->count(QStringLiteral("forgetResumableRuntimeProfile")),
              c.lines.size() == 8 ? 1 : 0);
  }
}

// The shell's interface takes the transport mode as text. This follows a known mode to the host,
// an unknown one to its error, and a disconnect through to the bridge.
TEST_F(VpnConnectionCoordinatorTest, TheShellReachesTheCoordinator) {
  start();
  auto shellCoordinator = container->read(shell::connectionCoordinatorProvider);
  auto connecting = begin(shellCoordinator->connect(QStringLiteral("fast")));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 1);

  // The text is checked before the coordinator acts: the tunnel from the first connect is left
  // alone, and the connect count stays at 1.
  auto unknown = begin(shellCoordinator->reconnect(QStringLiteral("warp")));
  clock.flush();
  EXPECT_EQ(outcomeOf(unknown),
            "ArgumentError: Invalid argument (transportMode): Unknown transport mode: warp");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);

  auto disconnecting = begin(shellCoordinator->disconnect());
  clock.flush();
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
}

TEST_F(VpnConnectionCoordinatorTest, TheShellsWiringHandsAUserDisconnectToAutomaticConnection) {
  // The process's own wiring, not the recording hooks: the suppression
  // record is written for the network the user disconnected on.
  tunnel::PhysicalNetworkSnapshot office;
  // The network must have an attachment id, since the key that the suppression is stored under for
  // it is dereferenced below without a check.
  office.platform = QStringLiteral("windows");
  office.type = tunnel::PhysicalNetworkType::ethernet;
  office.attachmentId = QStringLiteral("adapter-1:aaaaaaaa-0000-0000-0000-000000000001");
  office.available = true;
  office.validated = true;
  // Assigned, not appended, so it replaces what the list held. The two entries that follow must
  // come after it.
  overrides = shell::connectionCoordinationOverrides();
  overrides.push_back(
      settings::appLifecycleProvider.overrideWithValue(std::make_shared<settings::AppLifecycle>()));
  // The reader answers with this fixed network each time. It is captured by value, so the answer
  // does not depend on the local variable.
  overrides.push_back(settings::physicalNetworkReaderProvider.overrideWithValue(
      [office]() -> QCoro::Task<tunnel::PhysicalNetworkSnapshot> { co_return office; }));
  start();
  const QString key = QString::fromLatin1(settings::kNetworkAutoConnectSuppressionKey);

  auto connecting = begin(coordinator->connect());
  clock.flush();
  ASSERT_EQ(outcomeOf(connecting), "ok");
  auto disconnecting = begin(coordinator->disconnect());
  clock.flush();
  ASSERT_EQ(outcomeOf(disconnecting), "ok");
  auto autoConnect = container->read(autoConnectCoordinatorProvider);
  // Both marks are set by the one disconnect: for this network and for the launch.
  EXPECT_TRUE(autoConnect->networkSuppressed());
  EXPECT_TRUE(autoConnect->launchSuppressed());
  ASSERT_TRUE(vault->values.contains(key));
  // The record is tied to the network, so its key must appear in the stored text.
  EXPECT_TRUE(vault->values.at(key).contains(*office.attachmentKey()));

  // A disconnect the self-checks make is no user's: nothing more is stored.
  vault->values.erase(key);
  // A person's successful connect lifts the network's suppression, which gives the quiet
  // disconnect below a clean start.
  auto again = begin(coordinator->connect());
  clock.flush();
  ASSERT_EQ(outcomeOf(again), "ok");
  EXPECT_FALSE(autoConnect->networkSuppressed());
  auto quiet = begin(coordinator->disconnect(false));
  clock.flush();
  ASSERT_EQ(outcomeOf(quiet), "ok");
  // The key was erased above, so finding it here would mean that the self-checks' disconnect had
  // been recorded as a user's.
  EXPECT_FALSE(vault->values.contains(key));
}

}  // namespace
}  // namespace qm::client::vpn
