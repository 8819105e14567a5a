// The two connect proofs on the scriptable host bridge and virtual time:
// their deadlines (own budget, the installing-profile extension and its
// ceiling, a failover deadline), slow host reads, stale epochs, fail-closed
// phases and their exact texts.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using product_truth::CustomerConnectionProofFailure;
using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeTunnelHostBridge;
using Fields = TunnelSnapshot::Fields;

// Stands for a connect that a newer one replaced. The throwIfSuperseded hook of env() throws it,
// and the supersession tests recognise it in a wait's result by type name alone.
class ProofSuperseded : public ClientException {
 public:
  ProofSuperseded() : ClientException(QStringLiteral("superseded")) {}
  QString typeName() const override { return QStringLiteral("_ConnectSupersededException"); }
};

// The id and protocol here must match those in inPhase(), or the host's snapshots would describe
// another tunnel than the one awaited. Both also appear as "fi-hel-03/xray.reality" in the
// expected texts, so a change here has to be made in all of them.
ResolvedVpnConnectTarget target() {
  ResolvedVpnConnectTarget t;
  t.serverId = QStringLiteral("fi-hel-03");
  t.protocol = QStringLiteral("xray.reality");
  t.routingMode = runtime::RoutingMode::fullTunnel;
  return t;
}

// Carries the target's identity but no connect time and no handshake, so a snapshot from here
// proves nothing by itself; connectedSince() adds those fields.
TunnelSnapshot inPhase(TunnelPhase phase) {
  return TunnelSnapshot(Fields{.phase = phase,
                               .serverId = QStringLiteral("fi-hel-03"),
                               .selectedProtocol = QStringLiteral("xray.reality"),
                               .routingMode = QStringLiteral("full_tunnel")});
}

// A connected snapshot with the whole proof: its runtime shook hands at the
// connect and strict DNS is not demanded.
TunnelSnapshot connectedSince(UtcInstant since) {
  // Works on a copy of the fields and builds a new snapshot from it, the same way a test takes one
  // part of the proof away again.
  Fields f = inPhase(TunnelPhase::connected).fields();
  f.connectedSince = since;
  // A handshake at the very instant of the connect counts as fresh. Without any handshake the wait
  // ends with runtimeProofStale.
  f.lastHandshakeAt = since;
  f.strictDnsRequired = false;
  return TunnelSnapshot(f);
}

// How a wait ended. A null error means success only together with done: a wait cut off by the
// limit of run() leaves the error null too.
struct Outcome {
  bool done = false;
  // Virtual time, counted in the 50 ms steps of run(), so it can lie up to one step behind the
  // moment the wait really ended.
  std::chrono::milliseconds after{0};
  std::exception_ptr error;
};

class ConnectProofsTest : public ::testing::Test {
 protected:
  // Declared before the bridge, which keeps its address: members are built in this order and
  // destroyed in reverse, so the clock outlives its user.
  VirtualScheduler clock;
  FakeTunnelHostBridge bridge{&clock};
  // What the canonical wait sees as the controller's state; empty means nothing has been
  // published. The hook reads it at each call, so a test may change it while a wait runs.
  std::optional<TunnelSnapshot> published;
  bool superseded = false;

  // Builds a fresh environment at each call, so a test can swap the host read or drop the contract
  // without touching another case. The hooks capture the fixture and read its members live.
  ConnectProofEnvironment env() {
    ConnectProofEnvironment e;
    e.scheduler = &clock;
    e.readHostSnapshot = [this] { return bridge.getSnapshot(); };
    e.publishedSnapshot = [this] { return published; };
    e.throwIfSuperseded = [this] {
      if (superseded) throw ProofSuperseded();
    };
    // The same clock that in() counts from, which makes a failover deadline and the wait's own
    // time comparable.
    e.failoverNow = [this] { return clock.nowUtc(); };
    // This budget is printed in kHostTimeout as 60000ms, and the canonical one below in its texts
    // as 25000ms. Changing either breaks the exact texts.
    e.hostProofTimeout = 60s;
    // Together with the 50 ms step of run() this gives the 300 ms tolerance that the deadline
    // tests allow.
    e.pollInterval = 250ms;
    e.canonicalProofBudget = 25s;
    // The proof is judged by a product contract; with none set, even a fully proven snapshot ends
    // in platformApplicabilityUnknown.
    e.contract = product_truth::CompiledClientProductContract::fromBuild(QStringLiteral("direct"),
                                                                         QStringLiteral("windows"));
    return e;
  }

  // Runs the wait on virtual time for at most `limit`.
  Outcome run(QCoro::Task<void> task, std::chrono::milliseconds limit = 200s) {
    // Started before the clock moves, so a wait that can end at its first look ends with an
    // elapsed time of 0 ms. The shared result can be asked for completion and read afterwards.
    auto result = SharedResult<void>::fromTask(std::move(task));
    // The default limit of 200 s lies above the longest expected wait, 120 s, so reaching it shows
    // a wait that does not end.
    const auto start = clock.monotonic();
    while (!result.isCompleted() && clock.monotonic() - start < limit) clock.advance(50ms);
    Outcome out;
    out.done = result.isCompleted();
    out.after = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic() - start);
    if (out.done) {
      // Turns the finished result into an exception pointer. The task returned here is dropped, so
      // the error must be written before the call returns, which is why this runs only for a
      // completed result. Both values are passed as arguments, since captures would live in a
      // closure that is gone after this statement.
      [](SharedResult<void> r, std::exception_ptr& e) -> QCoro::Task<void> {
        try {
          co_await r.get();
        } catch (...) {
          e = std::current_exception();
        }
      }(result, out.error);
    }
    return out;
  }

  // Counts from the present virtual time, so it has to be called right before the wait it limits:
  // the clock keeps running from case to case.
  std::optional<UtcInstant> in(std::chrono::milliseconds d) { return clock.nowUtc() + d; }
};

// The proof failure carried by a proof time-out, or nothing for an error of another type. The
// pointer must not be null, as rethrow_exception requires.
std::optional<CustomerConnectionProofFailure> proofFailureOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const NetworkDiagnosisProofTimeoutStateError& error) {
    return error.proofFailure();
  } catch (...) {
  }
  return std::nullopt;
}

// Names the configured budget, not the time waited: the same text is expected after 5 s, 90 s and
// 120 s.
const QString kHostTimeout = QStringLiteral(
    "Native host did not confirm fresh connected runtime for fi-hel-03/xray.reality within "
    "60000ms.");

// The earliest limit wins. Handshaking gets the 60 s budget, while an installing profile may
// stretch it to 120 s; a failover deadline at 90 s cuts that stretch, and one at 5 s cuts the
// plain budget.
TEST_F(ConnectProofsTest, FreshHostProofGivesUpAtTheRightDeadline) {
  struct Case {
    const char* name;
    TunnelPhase hostPhase;
    std::optional<std::chrono::milliseconds> failoverIn;
    std::chrono::milliseconds endsAt;
  };
  for (const Case& c : {
           Case{"handshaking, own budget", TunnelPhase::handshaking, std::nullopt, 60s},
           Case{"installing extends to the ceiling", TunnelPhase::installingProfile, std::nullopt,
                120s},
           Case{"installing stops at the failover deadline", TunnelPhase::installingProfile, 90s,
                90s},
           Case{"failover deadline before the budget", TunnelPhase::handshaking, 5s, 5s},
       }) {
    SCOPED_TRACE(c.name);
    // A bridge of its own for each case, so no answers or call counts carry over. It must live
    // until run() returns, because the hook holds it by reference.
    FakeTunnelHostBridge host{&clock};
    host.getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(inPhase(c.hostPhase)));
    auto e = env();
    e.readHostSnapshot = [&host] { return host.getSnapshot(); };
    const auto deadline = c.failoverIn ? in(*c.failoverIn) : std::nullopt;

    const Outcome out = run(awaitFreshHostRuntimeProof(e, std::nullopt, deadline, target()));

    ASSERT_TRUE(out.done);
    // Within one poll of the deadline, never before it.
    EXPECT_GE(out.after, c.endsAt);
    // One 250 ms poll plus one 50 ms clock step.
    EXPECT_LE(out.after, c.endsAt + 300ms);
    EXPECT_EQ(errorMessage(out.error), kHostTimeout);
    // The host answered throughout but never reported a connected tunnel, which is a different
    // failure from a connected one with an old epoch.
    EXPECT_EQ(proofFailureOf(out.error), CustomerConnectionProofFailure::nativeRuntimeMissing);
  }
}

TEST_F(ConnectProofsTest, SlowHostReadsAreAwaitedAgainAndNamedInTheTimeout) {
  // Stays unanswered for the whole wait, so each poll finds the same read still pending.
  SharedResult<TunnelSnapshot> never;
  bridge.getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::manual(never));

  const Outcome out = run(awaitFreshHostRuntimeProof(env(), std::nullopt, std::nullopt, target()));
  // Lets the abandoned read end.
  never.setValue(inPhase(TunnelPhase::idle));

  ASSERT_TRUE(out.done);
  EXPECT_EQ(errorMessage(out.error),
            kHostTimeout + " Last host snapshot error: _HostSnapshotPollTimeout.");
  // One read for the full 60 s: a poll that times out goes back to the pending read instead of
  // piling a new one on a slow host.
  EXPECT_EQ(bridge.count("getSnapshot"), 1);
  // No snapshot ever arrived, so there is no proof to find fault with.
  EXPECT_FALSE(proofFailureOf(out.error).has_value());
}

TEST_F(ConnectProofsTest, FailedHostReadIsNamedAndReadAgain) {
  bridge.getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::fail(SocketException(QStringLiteral("pipe closed"))));

  const Outcome out = run(awaitFreshHostRuntimeProof(env(), std::nullopt, std::nullopt, target()));

  EXPECT_EQ(errorMessage(out.error), kHostTimeout + " Last host snapshot error: SocketException.");
  // 60 s at one read per 250 ms gives about 240 reads; more than 100 shows that a failed read is
  // followed by new ones up to the deadline.
  EXPECT_GT(bridge.count("getSnapshot"), 100);
}

// A host read refused because the tunnel service is not running ends the
// wait at once with that refusal: nothing will come up until the service is
// started, and a wait to the deadline would hold the connect (and any retry
// behind it) for the whole attempt slice. A dropped pipe may still recover
// and is read again.
TEST_F(ConnectProofsTest, AStoppedServiceEndsTheWaitAtOnce) {
  struct Case {
    const char* code;
    bool endsAtOnce;
  };
  for (const Case& c : {Case{"service_unavailable", true}, Case{"service_not_running", true},
                        Case{"pipe_disconnected", false}}) {
    SCOPED_TRACE(c.code);
    FakeTunnelHostBridge host{&clock};
    host.getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::fail(
        tunnel_api::HostApiError(QString::fromLatin1(c.code), QStringLiteral("refused"))));
    auto e = env();
    e.readHostSnapshot = [&host] { return host.getSnapshot(); };

    // The 20 s deadline is what ends the dropped-pipe case, well before the 60 s budget; the two
    // stopped-service codes must end long before it.
    const Outcome out = run(awaitFreshHostRuntimeProof(e, std::nullopt, in(20s), target()));

    ASSERT_TRUE(out.done);
    ASSERT_TRUE(out.error);
    if (c.endsAtOnce) {
      EXPECT_LT(out.after, 1s);
      EXPECT_EQ(host.count("getSnapshot"), 1);
      // The caller must get the host's refusal itself, not a time-out wrapped around it, to tell a
      // stopped service from a slow one.
      EXPECT_TRUE(isStoppedServiceFailure(out.error)) << errorText(out.error).toStdString();
    } else {
      EXPECT_GE(out.after, 20s);
    }
  }
}

TEST_F(ConnectProofsTest, OldTunnelsEpochIsNoProofButANewOneIs) {
  // The old tunnel connected ten minutes ago. Passed as the baseline, its epoch marks what was
  // already there before this connect.
  const UtcInstant oldEpoch = clock.nowUtc() - 10min;
  const TunnelSnapshot baseline = connectedSince(oldEpoch);

  bridge.getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(baseline));
  const Outcome stale = run(awaitFreshHostRuntimeProof(env(), baseline, std::nullopt, target()));
  EXPECT_EQ(errorMessage(stale.error), kHostTimeout);
  EXPECT_EQ(proofFailureOf(stale.error), CustomerConnectionProofFailure::staleConnectionEpoch);

  // Queued answers are used before the default. The first poll sees the old epoch again and goes
  // on, the second sees a new one about 250 ms later and ends the wait.
  bridge.getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(baseline));
  bridge.getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(connectedSince(clock.nowUtc())));
  const Outcome fresh = run(awaitFreshHostRuntimeProof(env(), baseline, std::nullopt, target()));
  ASSERT_TRUE(fresh.done);
  EXPECT_FALSE(fresh.error);
  EXPECT_LT(fresh.after, 1s);
}

// A clean connected snapshot of the target is not enough: the wait asks for
// the whole proof, with this build's contract.
TEST_F(ConnectProofsTest, AConnectedSnapshotWithoutTheWholeProofIsNoProof) {
  // Each case starts from a full proof and takes away one thing, so the failure reported can be
  // traced to that one change.
  struct Case {
    const char* name;
    void (*change)(Fields&);
    bool withContract;
    CustomerConnectionProofFailure failure;
  };
  for (const Case& c : {
           Case{"no handshake since the connect", [](Fields& f) { f.lastHandshakeAt.reset(); },
                true, CustomerConnectionProofFailure::runtimeProofStale},
           Case{"strict DNS demanded, not applied", [](Fields& f) { f.strictDnsRequired = true; },
                true, CustomerConnectionProofFailure::dnsProofMissing},
           Case{"no product contract", [](Fields&) {}, false,
                CustomerConnectionProofFailure::platformApplicabilityUnknown},
       }) {
    SCOPED_TRACE(c.name);
    // Made inside the loop because each case uses up 60 s of virtual time; the connect and
    // handshake times are thus current for each case.
    Fields f = connectedSince(clock.nowUtc()).fields();
    c.change(f);
    FakeTunnelHostBridge host{&clock};
    host.getSnapshotAnswers.setDefault(FakeAnswer<TunnelSnapshot>::value(TunnelSnapshot(f)));
    auto e = env();
    e.readHostSnapshot = [&host] { return host.getSnapshot(); };
    if (!c.withContract) e.contract.reset();

    const Outcome out = run(awaitFreshHostRuntimeProof(e, std::nullopt, std::nullopt, target()));

    ASSERT_TRUE(out.done);
    EXPECT_EQ(errorMessage(out.error), kHostTimeout);
    // The text is the same in all three cases, so this value is the only thing that tells the
    // caller what was lacking.
    EXPECT_EQ(proofFailureOf(out.error), c.failure);
  }
}

// Idle is ambiguous: before any activity it means the host has not begun, after handshaking it
// means the tunnel ended. The other phases here end the wait at first sight.
TEST_F(ConnectProofsTest, FailClosedHostPhasesEndTheWaitAtOnce) {
  struct Case {
    const char* name;
    std::vector<TunnelPhase> phases;
    // Empty when the wait is expected to go on and succeed.
    QString message;
  };
  for (const Case& c : {
           Case{"idle before anything active waits on", {TunnelPhase::idle, TunnelPhase::idle}, ""},
           Case{"idle after handshaking",
                {TunnelPhase::handshaking, TunnelPhase::idle},
                "Native host reached fail-closed post-connect phase idle for "
                "fi-hel-03/xray.reality."},
           Case{"degraded",
                {TunnelPhase::degraded},
                "Native host reached fail-closed post-connect phase degraded for "
                "fi-hel-03/xray.reality."},
           Case{"permission required",
                {TunnelPhase::permissionRequired},
                "Native host reached fail-closed post-connect phase permissionRequired for "
                "fi-hel-03/xray.reality."},
       }) {
    SCOPED_TRACE(c.name);
    FakeTunnelHostBridge host{&clock};
    for (TunnelPhase p : c.phases)
      host.getSnapshotAnswers.push(FakeAnswer<TunnelSnapshot>::value(inPhase(p)));
    // Then a proof, so that a wait that goes on ends well.
    host.getSnapshotAnswers.setDefault(
        FakeAnswer<TunnelSnapshot>::value(connectedSince(clock.nowUtc())));
    auto e = env();
    e.readHostSnapshot = [&host] { return host.getSnapshot(); };

    const Outcome out = run(awaitFreshHostRuntimeProof(e, std::nullopt, std::nullopt, target()));

    ASSERT_TRUE(out.done);
    if (c.message.isEmpty()) {
      EXPECT_FALSE(out.error);
    } else {
      EXPECT_EQ(errorMessage(out.error), c.message);
      // A plain state error, unlike the time-out type that carries a proof failure.
      EXPECT_EQ(errorTypeName(out.error), "StateError");
    }
    // The wait reads nothing after the phase that ends it: handshaking then idle takes two reads.
    // Idle twice takes three, since the default's proof is needed as well.
    EXPECT_EQ(host.count("getSnapshot"), static_cast<int>(c.phases.size()) + (c.message.isEmpty()));
  }
}

// This wait reads the published state and not the host. It keeps polling while nothing is
// published or a handshake runs, and ends without delay on a proof or a failed phase.
TEST_F(ConnectProofsTest, CanonicalProofOutcomes) {
  struct Case {
    const char* name;
    std::optional<TunnelSnapshot> published;
    std::optional<std::chrono::milliseconds> failoverIn;
    QString message;
    std::chrono::milliseconds endsAt;
  };
  // The list is built before the first case runs, so the connected snapshot is about 30 s old when
  // its turn comes, after the 25 s and 5 s waits.
  for (const Case& c : {
           Case{"nothing published", std::nullopt, std::nullopt,
                "Canonical tunnel state did not confirm connected platform proof for "
                "fi-hel-03/xray.reality within 25000ms.",
                25s},
           Case{"handshaking until the failover deadline", inPhase(TunnelPhase::handshaking), 5s,
                "Canonical tunnel state did not confirm connected platform proof for "
                "fi-hel-03/xray.reality within 25000ms.",
                5s},
           Case{"degraded", inPhase(TunnelPhase::degraded), std::nullopt,
                "Canonical tunnel proof failed in degraded for fi-hel-03/xray.reality.", 0ms},
           Case{"blocked", inPhase(TunnelPhase::blocked), std::nullopt,
                "Canonical tunnel proof failed in blocked for fi-hel-03/xray.reality.", 0ms},
           Case{"connected", connectedSince(clock.nowUtc()), std::nullopt, "", 0ms},
       }) {
    SCOPED_TRACE(c.name);
    published = c.published;
    const auto deadline = c.failoverIn ? in(*c.failoverIn) : std::nullopt;

    const Outcome out = run(awaitCanonicalControllerConnectedProof(env(), deadline, target()));

    ASSERT_TRUE(out.done);
    // A success is compared as an empty string, which in Qt equals a null one.
    EXPECT_EQ(out.error ? errorMessage(out.error) : QString(), c.message);
    EXPECT_GE(out.after, c.endsAt);
    EXPECT_LE(out.after, c.endsAt + 300ms);
  }
}

// Both waits run side by side on one clock, so a single flag must stop the two of them.
TEST_F(ConnectProofsTest, SupersessionStopsBothWaitsAtTheirNextPoll) {
  bridge.getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::handshaking)));
  published = inPhase(TunnelPhase::handshaking);
  auto host = SharedResult<void>::fromTask(
      awaitFreshHostRuntimeProof(env(), std::nullopt, std::nullopt, target()));
  auto canonical = SharedResult<void>::fromTask(
      awaitCanonicalControllerConnectedProof(env(), std::nullopt, target()));
  // Still waiting after 2 s, so the end seen below comes from the flag; the next 300 ms leave room
  // for one 250 ms poll.
  clock.advance(2s);
  EXPECT_FALSE(host.isCompleted());
  superseded = true;
  clock.advance(300ms);
  for (auto* r : {&host, &canonical}) {
    ASSERT_TRUE(r->isCompleted());
    const std::exception_ptr e = qm::client::testing::completedError(*r);
    EXPECT_EQ(errorTypeName(e), "_ConnectSupersededException");
  }
}

TEST_F(ConnectProofsTest, SupersessionDuringTheLastPollIsNoTimeout) {
  // The deadline passes while the last poll waits: the superseded work ends
  // superseded, not with a time-out its caller would report.
  bridge.getSnapshotAnswers.setDefault(
      FakeAnswer<TunnelSnapshot>::value(inPhase(TunnelPhase::handshaking)));
  published = inPhase(TunnelPhase::handshaking);
  const auto deadline = in(1s);
  auto host = SharedResult<void>::fromTask(
      awaitFreshHostRuntimeProof(env(), std::nullopt, deadline, target()));
  auto canonical = SharedResult<void>::fromTask(
      awaitCanonicalControllerConnectedProof(env(), deadline, target()));
  // Polls fall at 0, 250, 500 and 750 ms, so at 800 ms both waits are asleep. When they wake, the
  // 1 s deadline and the flag hold at once, and the flag must be looked at first.
  clock.advance(800ms);
  superseded = true;
  clock.advance(300ms);
  for (auto* r : {&host, &canonical}) {
    ASSERT_TRUE(r->isCompleted());
    const std::exception_ptr e = qm::client::testing::completedError(*r);
    EXPECT_EQ(errorTypeName(e).toStdString(), "_ConnectSupersededException");
  }
}

// Two ways to overflow are covered: a span too large for the finer unit of the instant, and a sum
// that passes its end. Both must stop at the limit, as a wrapped deadline would lie in the past.
TEST(ConnectProofRules, DeadlinesSaturateInsteadOfOverflowing) {
  const UtcInstant at{std::chrono::seconds{1'700'000'000}};
  EXPECT_EQ(plusSaturating(at, 1500ms), at + 1500ms);
  EXPECT_EQ(plusSaturating(at, -1500ms), at - 1500ms);
  EXPECT_EQ(plusSaturating(at, std::chrono::milliseconds::max()), UtcInstant::max());
  EXPECT_EQ(plusSaturating(at, std::chrono::milliseconds::min()), UtcInstant::min());
  // Only 1 us is left before the maximum, and 1 ms would pass it by 999 us.
  EXPECT_EQ(plusSaturating(UtcInstant::max() - 1us, 1ms), UtcInstant::max());
}

// The second argument tells whether an active phase was seen before, and idle is the phase whose
// answer turns on it. The failed phases are checked with false and the ordinary ones with true,
// the harder value for each group.
TEST(ConnectProofRules, FailClosedPhases) {
  for (TunnelPhase p : {TunnelPhase::degraded, TunnelPhase::permissionRequired,
                        TunnelPhase::blocked, TunnelPhase::error}) {
    EXPECT_TRUE(isFailClosedPostConnectState(p, false)) << tunnel::toString(p).toStdString();
  }
  EXPECT_FALSE(isFailClosedPostConnectState(TunnelPhase::idle, false));
  EXPECT_TRUE(isFailClosedPostConnectState(TunnelPhase::idle, true));
  for (TunnelPhase p : {TunnelPhase::handshaking, TunnelPhase::reconnecting,
                        TunnelPhase::disconnecting, TunnelPhase::connected}) {
    EXPECT_FALSE(isFailClosedPostConnectState(p, true)) << tunnel::toString(p).toStdString();
  }
}

}  // namespace
}  // namespace qm::client::vpn
