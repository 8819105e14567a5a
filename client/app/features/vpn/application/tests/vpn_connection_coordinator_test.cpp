// The connection coordinator's flights on the scripted controller, the fake
// host bridge and virtual time: who shares or queues behind a running
// connect, supersession by disconnect, refused admission and native user
// disconnects, the wait for an idle host, and private profile delete.

#include <gtest/gtest.h>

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
  SharedResult<void> release;
  // The answer is pushed once, so only one host connect is held. A later one in the same test
  // takes the controller's default answer. The pushed answer and the returned result are the same
  // outcome, so a test settles it with setValue or setException whenever it wants the connect to
  // end.
  h.tunnelControl->connectAnswers.push(FakeAnswer<void>::manual(release));
  return release;
}

// The flag is captured by value because the admission callback lives on in the returned options
// after this call has ended.
VpnConnectOptions automatic(bool admitted) {
  VpnConnectOptions o;
  o.initiator = VpnConnectInitiator::autoConnect;
  o.autoConnectAdmission = [admitted]() -> QCoro::Task<bool> { co_return admitted; };
  return o;
}

// The initiator stays at its default, so a flight sees a manual request. Tail suppression stays
// off too, which is how this differs from reconnectOptions at the controller.
VpnConnectOptions manualWhileActive() {
  VpnConnectOptions o;
  o.allowWhileActive = true;
  return o;
}

VpnConnectOptions reconnectOptions() {
  VpnConnectOptions o;
  o.initiator = VpnConnectInitiator::reconnect;
  o.allowWhileActive = true;
  o.suppressDisconnectTailSnapshots = true;
  return o;
}

TEST_F(VpnConnectionCoordinatorTest, ARequestDuringARunningFlightIsQueuedOnlyByTheRule) {
  // Each row starts two connects back to back. When queued is false the second caller joins the
  // running flight and no further host connect follows. When it is true the second request becomes
  // a follow-up with a host connect of its own.
  struct Case {
    const char* name;
    VpnConnectOptions first;
    VpnConnectOptions second;
    bool queued;
    // The follow-up's flags as the controller gets them.
    bool allowWhileActive;
    bool suppressTail;
  };
  // A request is queued when it allows itself to run while active, or when a manual one meets an
  // automatic flight. In that third row neither request sets a flag, yet the follow-up reaches the
  // controller with both set, so the coordinator adds them itself.
  const std::vector<Case> cases{
      {"manual during manual", {}, {}, false, false, false},
      {"automatic during manual", {}, automatic(true), false, false, false},
      {"manual during automatic: reprofile", automatic(true), {}, true, true, true},
      {"manual allowed while active", {}, manualWhileActive(), true, true, false},
      {"reconnect", {}, reconnectOptions(), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each row lets the call counts and the command generation start over; the
    // expected generation of 1 below depends on that.
    CoordinatorHarness h;
    h.start();
    auto release = holdNextHostConnect(h);
    auto first = h.begin(h.coordinator->connect(c.first));
    auto second = h.begin(h.coordinator->connect(c.second));
    h.clock.flush();
    EXPECT_EQ(h.coordinator->hasQueuedConnectRequest(), c.queued);
    // Even a queued request must not reach the host while the first connect is still held, so the
    // count is 1 in every row.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), 1);
    EXPECT_EQ(h.outcomeOf(second), "pending");

    // Only the first host connect was held, so one flush finishes both the flight and any
    // follow-up.
    release.setValue();
    h.clock.flush();
    EXPECT_EQ(h.outcomeOf(first), "ok");
    EXPECT_EQ(h.outcomeOf(second), "ok");
    // This has to stop the row on a mismatch, because the flag checks below take the last connect
    // request to be the follow-up's.
    ASSERT_EQ(h.tunnelControl->count(QStringLiteral("hostConnect")), c.queued ? 2 : 1);
    if (c.queued) {
      const auto& followUp = h.tunnelControl->connectRequests.back();
      EXPECT_EQ(followUp.allowWhileActive, c.allowWhileActive);
      EXPECT_EQ(followUp.suppressDisconnectTailSnapshots, c.suppressTail);
    }
    // The follow-up ran under the flight's own generation.
    EXPECT_EQ(h.coordinator->commandGeneration(), 1);
    EXPECT_FALSE(h.coordinator->connectFlightRunning());
  }
}

TEST_F(VpnConnectionCoordinatorTest, CallersSharingAFlightGetItsFailure) {
  start();
  SharedResult<void> release = holdNextHostConnect(*this);
  auto first = begin(coordinator->connect());
  auto second = begin(coordinator->connect());
  clock.flush();
  release.setException(std::make_exception_ptr(StateError(QStringLiteral("host refused"))));
  clock.flush();
  // The candidate walk hands the attempt's failure on as it saw it.
  const std::string failure =
      "_ManagedIngressCandidateFailure: Managed ingress candidate failed at "
      "local_engine_tun_readiness (StateError).";
  // Both callers get the same wrapped text. It names the failed stage and the error's type,
  // StateError, but not the message "host refused" set above.
  EXPECT_EQ(outcomeOf(first), failure);
  EXPECT_EQ(outcomeOf(second), failure);
  // A single connect shows that the second caller neither started its own attempt nor caused a
  // retry after the failure.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  EXPECT_FALSE(coordinator->connectFlightRunning());
}

TEST_F(VpnConnectionCoordinatorTest, OfThreeReconnectsDuringAFlightOnlyTheLastRuns) {
  start();
  auto release = holdNextHostConnect(*this);
  auto first = begin(coordinator->connect());
  clock.flush();
  std::vector<SharedResult<void>> reconnects;
  // All three are begun while the first host connect is held, so each later one finds its
  // predecessor still waiting and takes its place in the queue.
  for (auto mode : {RoutingMode::smartTunnel, RoutingMode::smartTunnel, RoutingMode::fullTunnel}) {
    reconnects.push_back(begin(coordinator->reconnect(mode)));
  }
  // The last differs from the first two only by its routing mode.
  clock.flush();
  release.setValue();
  clock.flush();

  EXPECT_EQ(outcomeOf(first), "ok");
  // Replaced reconnects end as "ok" instead of failing or hanging, although only the last one ran.
  for (const auto& r : reconnects) EXPECT_EQ(outcomeOf(r), "ok");
  // Four requests come down to two at the controller: the first connect and the fullTunnel
  // reconnect. Stopping here on a mismatch also protects the index 1 reads below.
  ASSERT_EQ(tunnelControl->connectRequests.size(), 2u);
  EXPECT_EQ(tunnelControl->connectRequests[1].routingMode, RoutingMode::fullTunnel);
  EXPECT_TRUE(tunnelControl->connectRequests[1].allowWhileActive);
}

TEST_F(VpnConnectionCoordinatorTest, DisconnectDuringAFlightSupersedesItAndDropsTheQueue) {
  start();
  auto release = holdNextHostConnect(*this);
  auto connecting = begin(coordinator->connect());
  clock.flush();
  auto queued = begin(coordinator->reconnect());
  clock.flush();
  // Without a queued request at this point, the later check that the queue is empty would prove
  // nothing.
  ASSERT_TRUE(coordinator->hasQueuedConnectRequest());

  // Both disconnects begin before the clock runs, and together they lead to one host request at
  // this stage.
  auto disconnecting = begin(coordinator->disconnect());
  auto secondDisconnect = begin(coordinator->disconnect(false));
  clock.flush();
  // The host is asked before the superseded connect is waited for.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);
  EXPECT_FALSE(coordinator->hasQueuedConnectRequest());
  // The host has been asked, but disconnect does not finish while the superseded connect is still
  // held.
  EXPECT_EQ(outcomeOf(disconnecting), "pending");

  release.setValue();
  // Advancing by 100 ms covers a step of the idle wait, which reads the host at 100 ms intervals.
  clock.advance(100ms);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  // The dropped reconnect ends as "ok" without having run; the connect count of 1 below confirms
  // that.
  EXPECT_EQ(outcomeOf(queued), "ok");
  EXPECT_EQ(outcomeOf(disconnecting), "ok");
  EXPECT_EQ(outcomeOf(secondDisconnect), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  // The late host connect brought a tunnel up after the first request, so
  // the host was asked once more.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 2);
  // The whole list is compared, so this also proves that the superseded connect did not clear the
  // suppression, even though its host connect succeeded in the end.
  EXPECT_EQ(*autoConnectCalls, QStringList{QStringLiteral("suppressForUserDisconnect")});
}

TEST_F(VpnConnectionCoordinatorTest, AutomaticConnectRefusedAtAdmissionEndsQuietly) {
  start();
  auto connecting = begin(coordinator->connect(automatic(false)));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("admissionRefused")), 1);
  // Admission is decided before the host is touched, so a refusal leaves no tunnel to take down.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 0);
  // The refusal superseded the rest of the request.
  EXPECT_EQ(coordinator->commandGeneration(), 2);
  EXPECT_TRUE(reporter->attempts().empty());
}

TEST_F(VpnConnectionCoordinatorTest, ManualSuccessLiftsTheUserDisconnectSuppression) {
  start();
  auto connecting = begin(coordinator->connect());
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(*autoConnectCalls, QStringList{QStringLiteral("clearSuppressionAfterManualSuccess")});
}

TEST_F(VpnConnectionCoordinatorTest, NativeUserDisconnectSupersedesRequestsAdmittedAtOrBeforeIt) {
  start();
  auto release = holdNextHostConnect(*this);
  auto connecting = begin(coordinator->connect());
  clock.flush();
  // The report is in whole milliseconds since the epoch, taken from the virtual clock. Flushing
  // does not move that clock, so the next request falls in the same millisecond.
  const auto atMs =
      std::chrono::floor<std::chrono::milliseconds>(clock.nowUtc().time_since_epoch()).count();

  coordinator->observeNativeUserDisconnect(atMs);
  clock.flush();
  EXPECT_EQ(
      tunnelControl->count(QStringLiteral("invalidatePendingOperationsForExternalDisconnect")), 1);
  // The connect took generation 1 and the native report moved it to 2, which is what makes the
  // running flight stale.
  EXPECT_EQ(coordinator->commandGeneration(), 2);
  // A request admitted in the same millisecond is dropped at once.
  auto sameMillisecond = begin(coordinator->connect());
  release.setValue();
  // This also moves the clock 100 ms past the reported disconnect, which the later request needs
  // in order to count as admitted after it.
  clock.advance(100ms);
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(outcomeOf(sameMillisecond), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 1);
  // The total is one host request, against two when the app itself disconnects during a flight.
  EXPECT_EQ(bridge->count(QStringLiteral("disconnect")), 1);

  // An older report changes nothing; a later request runs.
  coordinator->observeNativeUserDisconnect(atMs - 1);
  auto later = begin(coordinator->connect());
  clock.flush();
  EXPECT_EQ(outcomeOf(later), "ok");
  // The two host connects are the first and the last; the request from the same millisecond never
  // got that far.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 2);
}

TEST_F(VpnConnectionCoordinatorTest, DisconnectFailsWhenTheHostNeverReportsIdle) {
  struct Case {
    const char* name;
    std::function<void(CoordinatorHarness&)> host;
    QString lastError;
    // For a host that stays handshaking, 151 is the first request plus one more after each of the
    // 150 reads. A host that says it is disconnecting is not asked again, so its count stays at 1.
    int disconnectRequests;
    int snapshotReads;
  };
  // The phase is captured by value because the returned setup runs later, from the case loop. The
  // snapshot is set as the default answer so that every poll sees the same phase, not just the
  // first.
  const auto stays = [](TunnelPhase phase) {
    return [phase](CoordinatorHarness& f) {
      f.tunnelControl->hostIdlesOnDisconnect = false;
      f.bridge->getSnapshotAnswers.setDefault(
          FakeAnswer<TunnelSnapshot>::value(phaseSnapshot(phase)));
    };
  };
  const std::vector<Case> cases{
      // Polls at 0, 100, ... 14900 ms; asked again after every answer that is
      // neither idle nor disconnecting, and a request that went through
      // clears the last error.
      {"stays handshaking", stays(TunnelPhase::handshaking), "unknown", 151, 150},
      {"says disconnecting", stays(TunnelPhase::disconnecting), "StateError", 1, 150},
      {"read hangs",
       [](CoordinatorHarness& f) {
         f.tunnelControl->hostIdlesOnDisconnect = false;
         // A read that never answers must not hold up the deadline. The wait still ends on time,
         // after one read and one request, with the time-out as its last error.
         f.bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::hang());
       },
       "TimeoutException", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoordinatorHarness h;
    h.start();
    c.host(h);
    auto disconnecting = h.begin(h.coordinator->disconnect());
    // Checking at 14,999 ms and again 1 ms later pins the deadline to exactly 15,000 ms.
    h.clock.advance(14'999ms);
    EXPECT_EQ(h.outcomeOf(disconnecting), "pending");
    h.clock.advance(1ms);
    EXPECT_EQ(
        h.outcomeOf(disconnecting),
        "StateError: Native host did not confirm idle after disconnect within 15000ms (last=" +
            c.lastError.toStdString() + ").");
    // Each way of failing must leave the controller marked as unverified exactly once, whatever
    // the host answered.
    EXPECT_EQ(h.tunnelControl->count(QStringLiteral("markDisconnectUnverified")), 1);
    EXPECT_EQ(h.bridge->count(QStringLiteral("disconnect")), c.disconnectRequests);
    EXPECT_EQ(h.bridge->count(QStringLiteral("getSnapshot")), c.snapshotReads);
  }
}

TEST_F(VpnConnectionCoordinatorTest, ConnectWaitsForAPrivateProfileDelete) {
  start({privateProfile(QStringLiteral("p1"))});
  SharedResult<void> forget;
  // Holding the native forget keeps the delete unfinished for as long as the test needs.
  bridge->forgetAnswers.push(FakeAnswer<void>::manual(forget));
  auto deleting = begin(coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
  clock.flush();
  auto connecting = begin(coordinator->connect());
  clock.flush();
  // The connect has been requested but has not reached the controller, because the delete is still
  // running.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connect")), 0);

  // Once the forget completes, the delete ends and the waiting connect goes ahead without being
  // asked for again.
  forget.setValue();
  clock.flush();
  EXPECT_EQ(outcomeOf(deleting), "ok");
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("hostConnect")), 1);
}

TEST_F(VpnConnectionCoordinatorTest, PrivateProfileRequestForADeletedProfileFails) {
  start({privateProfile(QStringLiteral("kept"))});
  VpnConnectOptions options;
  // The options carry a complete profile object, but the store holds only "kept". The profile
  // passed in is therefore not enough; it must still be stored.
  options.privateProfile = std::make_shared<private_servers::PrivateServerProfile>(
      privateProfile(QStringLiteral("gone")));
  auto connecting = begin(coordinator->connect(options));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "StateError: private_profile_removed");
  // The request fails before the controller gets any call at all.
  EXPECT_EQ(tunnelControl->calls, QStringList{});
}

TEST_F(VpnConnectionCoordinatorTest, PrivateProfileConnectIsProvenByTheHostSnapshot) {
  start({privateProfile(QStringLiteral("p1"))});
  // As the home screen's private server list asks.
  VpnConnectOptions options;
  // The same options are used again below while the first tunnel is up.
  options.allowWhileActive = true;
  options.privateProfile =
      std::make_shared<private_servers::PrivateServerProfile>(privateProfile(QStringLiteral("p1")));
  auto connecting = begin(coordinator->connect(options));
  clock.flush();
  EXPECT_EQ(outcomeOf(connecting), "ok");
  EXPECT_EQ(tunnelControl->count(QStringLiteral("connectPrivateProfile")), 1);
  EXPECT_EQ(*autoConnectCalls, QStringList{QStringLiteral("clearSuppressionAfterManualSuccess")});

  // A host that never shows the new tunnel: asked to stop it, and the
  // connect fails after the 60 s proof time-out.
  tunnelControl->connectBringsTunnelUp = false;
  bridge->getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(
      phaseSnapshot(TunnelPhase::handshaking, QStringLiteral("private:p1"))));
  // The scripted snapshot names the right profile but stays handshaking, so a matching server id
  // alone does not count as proof.
  auto unproven = begin(coordinator->connect(options));
  clock.advance(59'999ms);
  EXPECT_EQ(outcomeOf(unproven), "pending");
  // This goes past the 60 s mark to 60,999 ms, so the test shows the time-out has fired by then
  // but does not pin it to the millisecond.
  clock.advance(1s);
  EXPECT_EQ(outcomeOf(unproven),
            "StateError: Private server connection was not confirmed by the VPN service");
  // The count covers both connects, so the proven one asked for no disconnect.
  EXPECT_EQ(tunnelControl->count(QStringLiteral("disconnect")), 1);
}

TEST_F(VpnConnectionCoordinatorTest, PrivateProfileDeleteLogsEachStage) {
  // The elapsed time is 0 in each expected line because the test only flushes and never advances
  // the virtual clock.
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
  // The running tunnel decides the path. If it belongs to the profile, it is disconnected and
  // forgotten natively before the vault delete. A tunnel to another server is left alone and only
  // the vault entry goes. A connect still handshaking refuses the delete, and the profile is kept.
  const std::vector<Case> cases{
      {"connected to the profile",
       testing::connectedSnapshot(QStringLiteral("private:p1"), QStringLiteral("amneziawg"),
                                  RoutingMode::fullTunnel, UtcMicros{}),
       stages({"admission_begin", "disconnect_begin", "disconnect_complete", "native_forget_begin",
               "native_forget_complete", "vault_delete_begin", "vault_delete_complete"}),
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
    h.tunnelControl->bringUp(c.host);
    auto deleting =
        h.begin(h.coordinator->deletePrivateProfile(privateProfile(QStringLiteral("p1"))));
    h.clock.flush();
    EXPECT_EQ(h.outcomeOf(deleting), c.outcome);
    // Comparing the joined text checks the order as well as the content, and an extra diagnostic
    // line would fail the row.
    EXPECT_EQ(h.diagLines->join(u'\n').toStdString(), c.lines.join(u'\n').toStdString());
    auto left = h.begin(h.privateServers->list());
    h.clock.flush();
    EXPECT_EQ(h.valueOf(left).size(), c.deleted ? 0 : 1);
    // Seven lines occur only in the row that forgets the profile natively; the others have three
    // and two. Adding or removing a stage there means changing this number too.
    EXPECT_EQ(h.bridge->count(QStringLiteral("forgetResumableRuntimeProfile")),
              c.lines.size() == 7 ? 1 : 0);
  }
}

}  // namespace
}  // namespace qm::client::vpn
