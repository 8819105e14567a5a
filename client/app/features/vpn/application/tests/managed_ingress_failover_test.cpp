// The managed ingress failover walk on scripted attempts and virtual time:
// attempt ceilings, rescue variants, cooldowns, the verified ingress, the
// failures that end the walk, teardown and the total budget; and the rules
// that classify a failed attempt.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using diagnostics::NetworkDiagnosisCandidateClass;
using diagnostics::NetworkDiagnosisConnectionStage;
using diagnostics::NetworkDiagnosisNetworkClass;
using product_truth::CustomerConnectFailureReason;
using Target = ResolvedVpnConnectTarget;
using Stage = NetworkDiagnosisConnectionStage;

const QString kReality = QStringLiteral("xray.reality");
const QString kAwg = QStringLiteral("amneziawg");

// The type name matters as much as the type: the tests recognise a superseded walk by the string
// that errorTypeName gives.
class Superseded : public ClientException {
 public:
  Superseded() : ClientException(QStringLiteral("superseded")) {}
  QString typeName() const override { return QStringLiteral("_ConnectSupersededException"); }
};

// Without further arguments this is a plain Reality target, whose candidate key ends in "tcp", as
// in "a|xray.reality|tcp".
Target target(const QString& server, const QString& protocol = kReality,
              std::optional<QString> rescue = std::nullopt) {
  Target t;
  t.serverId = server;
  t.protocol = protocol;
  t.transportRescue = std::move(rescue);
  return t;
}

// The rescue form of the same server. It has its own key, "a|xray.reality|xhttp", so outcomes and
// cooldowns are kept apart from the plain form's.
Target rescueOf(const QString& server) {
  return target(server, kReality, QStringLiteral("xhttp"));
}

std::exception_ptr candidateFailure(
    std::optional<TunnelErrorCode> code, std::optional<CustomerConnectFailureReason> reason = {},
    std::optional<TunnelPhase> phase = TunnelPhase::error,
    Stage stage = Stage::localEngineTunReadiness,
    std::exception_ptr cause = std::make_exception_ptr(StateError(QStringLiteral("attempt")))) {
  // The defaults describe an attempt that ended in the error phase while the local engine was
  // getting ready. Each test then varies just the detail whose effect it checks.
  ManagedIngressCandidateFailure::Details d;
  d.cause = std::move(cause);
  d.stage = stage;
  d.phase = phase;
  d.errorCode = code;
  d.reason = reason;
  return std::make_exception_ptr(ManagedIngressCandidateFailure(std::move(d)));
}

// A candidate that failed because the host channel refused with `code`, as
// a proof wait that met it ends: the stage and the timeout of a server that
// never answered, the host's refusal as the cause.
std::exception_ptr hostRefusal(const char* code) {
  return candidateFailure(TunnelErrorCode::handshakeTimeout, std::nullopt, TunnelPhase::error,
                          Stage::localEngineTunReadiness,
                          std::make_exception_ptr(tunnel_api::HostApiError(
                              QString::fromLatin1(code), QStringLiteral("refused"))));
}

// A failure of the tunnel service on this machine. The error code alone would allow a fallback, as
// the "host start" rule case shows; the HostApiError in the cause is what must stop it.
std::exception_ptr localFailure(const char* code) {
  return candidateFailure(
      TunnelErrorCode::hostStartFailed, std::nullopt, TunnelPhase::error,
      Stage::localEngineTunReadiness,
      std::make_exception_ptr(tunnel_api::HostApiError(QString::fromLatin1(code),
                                                       QStringLiteral("QuellmarkTunnelService"))));
}

// A failed engine start in the host's own words.
std::exception_ptr hostStartFailure(const char* hostMessage) {
  // Unlike localFailure, the cause here is a plain StateError, so the message text is what sets a
  // local bind or route problem apart from a server's failure.
  ManagedIngressCandidateFailure::Details d;
  d.cause = std::make_exception_ptr(StateError(QStringLiteral("attempt")));
  d.stage = Stage::localEngineTunReadiness;
  d.phase = TunnelPhase::error;
  d.errorCode = TunnelErrorCode::hostStartFailed;
  d.reason = CustomerConnectFailureReason::hostFailure;
  d.errorMessage = QString::fromLatin1(hostMessage);
  return std::make_exception_ptr(ManagedIngressCandidateFailure(std::move(d)));
}

// Gives back the stored cause itself, not a copy of the exception, so a test can check by identity
// that the walk ended with it. Errors of another type give null.
std::exception_ptr causeOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ManagedIngressCandidateFailure& f) {
    return f.details().cause;
  } catch (...) {
    return nullptr;
  }
}

// The usual failure in these tests that lets the walk go on: it points at the server, so the
// ingress cools down and the next one is tried.
std::exception_ptr handshakeTimeout() {
  return candidateFailure(TunnelErrorCode::handshakeTimeout);
}

// Attempts answer from `outcomes` by candidate key (success when none is
// scripted); each may take virtual time first.
class ScriptedHooks final : public ManagedIngressFailoverHooks {
 public:
  explicit ScriptedHooks(VirtualScheduler& clock) : clock_(clock) {}

  QList<Target> targets;
  // Each list is used from the front, and its last entry stays and repeats. A null entry is a
  // success, so {failure, nullptr} fails once and succeeds from then on, while {failure} fails on
  // each attempt.
  std::map<QString, std::vector<std::exception_ptr>> outcomes;
  // Virtual time an attempt takes before it answers; a key without an entry answers at once.
  std::map<QString, std::chrono::milliseconds> durations;
  bool active = false;
  bool networkPreventsFallback = false;
  NetworkDiagnosisNetworkClass accessClass = NetworkDiagnosisNetworkClass::wifi;
  // What the walk reads as the tunnel's published state. The single-connect test fills it with an
  // error, since its scripted exception carries no error code.
  TunnelSnapshot published = TunnelSnapshot::idle();
  // Once set it stays set, and each later throwIfSuperseded call throws.
  bool superseded = false;
  // A disconnect that lands while the physical network is read.
  bool supersedeDuringNetworkRead = false;

  // One record for each call of connectAttempt, written before any delay or failure, so startedAt
  // is the start of the attempt and rescueFlag is the flag's value at that moment.
  struct Attempt {
    QString key;
    NetworkDiagnosisCandidateClass candidateClass;
    bool persist;
    std::optional<UtcInstant> deadline;
    bool rescueFlag;
    UtcInstant startedAt;
  };
  std::vector<Attempt> attempts;
  // "teardown:<forFailover>:<inGeneration>", "accessClass", "physicalNetwork".
  QStringList calls;
  // The exact exceptions thrown, in order, so tests can check that the walk ended with the same
  // object and not just an equal message.
  std::vector<std::exception_ptr> raised;
  bool rescueFlag = false;

  UtcInstant now() override { return clock_.nowUtc(); }
  void throwIfSuperseded() override {
    if (superseded) throw Superseded();
  }
  bool isSuperseded(const std::exception_ptr& error) override {
    try {
      std::rethrow_exception(error);
    } catch (const Superseded&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  QCoro::Task<bool> tunnelActive() override {
    auto copy = active;
    co_return copy;
  }
  QCoro::Task<QList<Target>> resolveTargets() override { co_return QList<Target>(targets); }
  QCoro::Task<NetworkDiagnosisNetworkClass> readAccessClass() override {
    calls << QStringLiteral("accessClass");
    auto copy = accessClass;
    co_return copy;
  }
  QCoro::Task<bool> physicalNetworkPreventsFallback() override {
    calls << QStringLiteral("physicalNetwork");
    // Takes effect before the answer is returned, so the walk is already superseded when it
    // resumes from this read.
    if (supersedeDuringNetworkRead) superseded = true;
    auto copy = networkPreventsFallback;
    co_return copy;
  }
  QCoro::Task<void> connectAttempt(std::optional<Target> t, NetworkDiagnosisCandidateClass cls,
                                   bool persist, std::optional<QString>,
                                   std::optional<UtcInstant> deadline) override {
    // A call without a target stands for the first resolved one, which requires the target list to
    // be non-empty.
    const Target chosen = t ? *t : targets.front();
    const QString key = managedIngressCandidateKey(chosen);
    attempts.push_back(Attempt{key, cls, persist, deadline, rescueFlag, clock_.nowUtc()});
    // Sleeps on the virtual clock, so the attempt finishes only when the walk helper advances time
    // far enough.
    if (const auto d = durations.find(key); d != durations.end())
      co_await sleepFor(clock_, d->second);
    auto& queue = outcomes[key];
    if (queue.empty()) co_return;
    const std::exception_ptr error = queue.front();
    // Keeps the last entry in place, which is what makes it repeat.
    if (queue.size() > 1) queue.erase(queue.begin());
    if (!error) co_return;
    // Recorded just before throwing, so successes leave no trace here.
    raised.push_back(error);
    std::rethrow_exception(error);
  }
  QCoro::Task<bool> disconnectHostUntilIdle(bool forFailover, std::optional<QString>,
                                            bool inGeneration) override {
    // The booleans print as 1 and 0: "teardown:1:1" is a teardown for failover within the
    // generation, "teardown:0:1" a plain one.
    calls << QStringLiteral("teardown:%1:%2").arg(forFailover).arg(inGeneration);
    // Teardown succeeds in each test; a host that fails to become idle isn't scripted here.
    co_return true;
  }
  TunnelSnapshot publishedSnapshot() override { return published; }
  std::optional<QString> newInitialAttemptId() override { return std::nullopt; }
  bool rescueAttemptInProgress() override { return rescueFlag; }
  void setRescueAttemptInProgress(bool value) override { rescueFlag = value; }
  // The lines for the client log.
  QStringList notes;
  void note(const QString& line) override { notes << line; }

  QStringList attemptKeys() const {
    QStringList keys;
    for (const auto& a : attempts) keys << a.key;
    return keys;
  }

 private:
  // Held by reference, so the scheduler must outlive the hooks.
  VirtualScheduler& clock_;
};

// Runs one walk to its end on virtual time; the error it ended with, if any.
std::exception_ptr walk(VirtualScheduler& clock, ScriptedHooks& hooks, ManagedIngressMemory& memory,
                        ManagedIngressFailoverOptions options) {
  // The result is shared so that it can be polled while the clock is driven from outside.
  auto result = SharedResult<void>::fromTask(runManagedIngressFailover(hooks, memory, options));
  // Up to 1000 steps of 100 ms, which is 100 s of virtual time and more than the 60 s budget.
  // Completion is checked before each step, so a walk that has already ended doesn't move the
  // clock.
  for (int i = 0; i < 1000 && !result.isCompleted(); ++i) clock.advance(100ms);
  // Reports a walk that still hangs after those 100 s, before its error is read.
  EXPECT_TRUE(result.isCompleted());
  return qm::client::testing::completedError(result);
}

QString messageOf(const std::exception_ptr& error) {
  return error ? errorMessage(error) : QStringLiteral("<none>");
}

// Leaves the other options at their defaults, so the tests built on this also pin the default
// ceiling and budget.
ManagedIngressFailoverOptions automaticMode() {
  ManagedIngressFailoverOptions o;
  o.automaticProtocolMode = true;
  return o;
}

// Fixed mode counts its ceiling in base targets and lets each be followed by its rescue form,
// where the automatic mode tests count single attempts.
ManagedIngressFailoverOptions fixedMode() {
  ManagedIngressFailoverOptions o;
  o.automaticProtocolMode = false;
  return o;
}

class ManagedIngressFailoverTest : public ::testing::Test {
 protected:
  // Must stay above hooks, which takes a reference to it; members are initialised in the order
  // they are declared.
  VirtualScheduler clock;
  ScriptedHooks hooks{clock};
  ManagedIngressMemory memory;
};

// Four servers that all fail, one more than the ceiling, so the fourth shows that the walk stops
// by count and not because it ran out of targets.
TEST_F(ManagedIngressFailoverTest, AutomaticModeMakesThreeAttemptsAndRethrowsTheThirdFailure) {
  hooks.targets = {target("a"), target("b"), target("c"), target("d")};
  for (const auto& t : hooks.targets)
    hooks.outcomes[managedIngressCandidateKey(t)] = {handshakeTimeout()};
  const UtcInstant start = clock.nowUtc();

  const std::exception_ptr error = walk(clock, hooks, memory, automaticMode());

  ASSERT_EQ(hooks.attempts.size(), 3u);
  ASSERT_EQ(hooks.raised.size(), 3u);
  // Compares exception pointers: the walk must rethrow the third failure itself, not wrap it or
  // build a new one.
  EXPECT_EQ(error, hooks.raised[2]);
  EXPECT_EQ(hooks.attemptKeys(),
            (QStringList{"a|xray.reality|tcp", "b|xray.reality|tcp", "c|xray.reality|tcp"}));
  EXPECT_EQ(hooks.attempts[0].candidateClass, NetworkDiagnosisCandidateClass::primary);
  // Only the first attempt is asked to persist; the ones that fall back to another server are not.
  EXPECT_TRUE(hooks.attempts[0].persist);
  EXPECT_EQ(hooks.attempts[1].candidateClass, NetworkDiagnosisCandidateClass::fallback);
  EXPECT_FALSE(hooks.attempts[1].persist);
  // Each attempt gets a 20 s slice of the 60 s budget.
  EXPECT_EQ(hooks.attempts[0].deadline, start + 20s);
  // Failed attempts are torn down for failover; the last one plainly.
  EXPECT_EQ(hooks.calls,
            (QStringList{"accessClass", "physicalNetwork", "teardown:1:1", "physicalNetwork",
                         "teardown:1:1", "physicalNetwork", "teardown:0:1"}));
  // Every failed ingress cools down; the untried one does not.
  EXPECT_EQ(memory.cooldowns().size(), 3u);
  EXPECT_EQ(memory.cooldowns().count("d|xray.reality|tcp"), 0u);
  // The log tells of each server passed over after its failure; the last
  // failure ends the walk instead.
  const QString failed = QStringLiteral(
      "[CONNECT-SELECT] skipped %1 () for xray.reality: server failed "
      "(_ManagedIngressCandidateFailure); trying the next");
  EXPECT_EQ(hooks.notes, (QStringList{failed.arg("a"), failed.arg("b")}));

  // A second walk passes over the cooling ones and says so.
  hooks.notes.clear();
  // Without scripted outcomes each attempt succeeds. The first walk took no virtual time, so a, b
  // and c are still cooling and d is the one left.
  hooks.outcomes.clear();
  // A null exception pointer converts to false, so EXPECT_FALSE on a walk means that it connected.
  EXPECT_FALSE(walk(clock, hooks, memory, automaticMode()));
  EXPECT_EQ(hooks.attempts.back().key, QStringLiteral("d|xray.reality|tcp"));
  EXPECT_TRUE(hooks.notes.contains(QStringLiteral(
      "[CONNECT-SELECT] skipped a () for xray.reality: failed recently, cooling down")))
      << hooks.notes.join(u'\n').toStdString();
}

TEST_F(ManagedIngressFailoverTest, FixedModeTriesTwoBasesEachFollowedByItsRescue) {
  // The third base, c, is there to show the ceiling: two bases with their rescues make four
  // attempts, and c isn't reached.
  hooks.targets = {target("a"), rescueOf("a"), target("b"), rescueOf("b"), target("c")};
  for (const auto& t : hooks.targets)
    hooks.outcomes[managedIngressCandidateKey(t)] = {handshakeTimeout()};

  const std::exception_ptr error = walk(clock, hooks, memory, fixedMode());

  EXPECT_EQ(hooks.attemptKeys(), (QStringList{"a|xray.reality|tcp", "a|xray.reality|xhttp",
                                              "b|xray.reality|tcp", "b|xray.reality|xhttp"}));
  std::vector<NetworkDiagnosisCandidateClass> classes;
  std::vector<bool> rescueFlags;
  for (const auto& a : hooks.attempts) {
    classes.push_back(a.candidateClass);
    rescueFlags.push_back(a.rescueFlag);
  }
  EXPECT_EQ(classes,
            (std::vector{
                NetworkDiagnosisCandidateClass::primary, NetworkDiagnosisCandidateClass::rescue,
                NetworkDiagnosisCandidateClass::fallback, NetworkDiagnosisCandidateClass::rescue}));
  // The flag is up only during the rescue attempts. The check after it shows that it is lowered
  // again even though the last attempt was a rescue that failed.
  EXPECT_EQ(rescueFlags, (std::vector{false, true, false, true}));
  EXPECT_FALSE(hooks.rescueFlag);
  EXPECT_EQ(error, hooks.raised.back());
}

TEST_F(ManagedIngressFailoverTest, RescueIsTriedOnlyAfterItsRealityFailedInAWayThatFallsBack) {
  // A failure that points at the server, not the ingress, ends the walk
  // before the rescue; one that allows fallback on a non-Reality target
  // makes no rescue eligible.
  hooks.targets = {target("a", kAwg), target("b"), rescueOf("b")};
  // A failure that allows fallback, so the walk moves on to b. The target isn't Reality, so no
  // rescue of a is expected.
  hooks.outcomes["a|amneziawg|tcp"] = {handshakeTimeout()};
  // A device limit would be the same on any ingress, so the rescue of b, though listed, must not
  // be tried.
  hooks.outcomes["b|xray.reality|tcp"] = {
      candidateFailure(std::nullopt, CustomerConnectFailureReason::deviceLimit)};

  walk(clock, hooks, memory, fixedMode());

  EXPECT_EQ(hooks.attemptKeys(), (QStringList{"a|amneziawg|tcp", "b|xray.reality|tcp"}));
}

TEST_F(ManagedIngressFailoverTest, RealityHandshakeTimeoutCoolsItsTcpKeyFor120Seconds) {
  hooks.targets = {target("a"), target("b")};
  // Fails the first time and succeeds afterwards, so a connects as soon as its cooldown lets it be
  // tried again.
  hooks.outcomes["a|xray.reality|tcp"] = {handshakeTimeout(), nullptr};
  // Failed, then b connects.
  EXPECT_FALSE(walk(clock, hooks, memory, automaticMode()));
  ASSERT_EQ(memory.cooldowns().count("a|xray.reality|tcp"), 1u);
  // The attempt took no virtual time, so its start and the moment of failure are the same instant
  // here.
  EXPECT_EQ(memory.cooldowns().at("a|xray.reality|tcp"), hooks.attempts[0].startedAt + 120s);

  struct Case {
    std::chrono::milliseconds after;
    QString firstTried;
  };
  // b is also the verified ingress on this network, so test the cooldown on
  // a network of unknown class, where no verified preference applies.
  hooks.accessClass = NetworkDiagnosisNetworkClass::unknown;
  // The waits add up. After 60 s, a still has 60 s to cool and b goes first; another 61 s makes
  // 121 s, past the 120 s, and a is back at its place in the list.
  for (const Case& c : {Case{60s, "b|xray.reality|tcp"}, Case{61s, "a|xray.reality|tcp"}}) {
    SCOPED_TRACE(c.after.count());
    clock.advance(c.after);
    hooks.attempts.clear();
    EXPECT_FALSE(walk(clock, hooks, memory, automaticMode()));
    ASSERT_FALSE(hooks.attempts.empty());
    EXPECT_EQ(hooks.attempts[0].key, c.firstTried);
    // The class follows the order of the walk, not the list: b is primary while a cools down,
    // although it is listed second.
    EXPECT_EQ(hooks.attempts[0].candidateClass, NetworkDiagnosisCandidateClass::primary);
  }
}

// The plain form of a fails and its rescue connects, so the server is evidently reachable. The
// cooldown set by the plain failure must go, or the next walk would skip the plain form of a
// working server.
TEST_F(ManagedIngressFailoverTest, RescueSuccessClearsTheCooldownOfItsPlainForm) {
  hooks.targets = {target("a"), rescueOf("a"), target("b")};
  hooks.outcomes["a|xray.reality|tcp"] = {handshakeTimeout()};

  EXPECT_FALSE(walk(clock, hooks, memory, fixedMode()));

  EXPECT_EQ(hooks.attemptKeys(), (QStringList{"a|xray.reality|tcp", "a|xray.reality|xhttp"}));
  EXPECT_TRUE(memory.cooldowns().empty());
  EXPECT_FALSE(hooks.rescueFlag);
  ASSERT_EQ(memory.verified().count(NetworkDiagnosisNetworkClass::wifi), 1u);
  // The rescue form's key is remembered, not the plain one's, so a later walk on this network can
  // start with the variant that worked.
  EXPECT_EQ(memory.verified().at(NetworkDiagnosisNetworkClass::wifi).candidateKey,
            "a|xray.reality|xhttp");
}

TEST_F(ManagedIngressFailoverTest, FailuresThatDoNotPointAtTheIngressEndTheWalkAtOnce) {
  struct Case {
    const char* name;
    std::exception_ptr failure;
    bool networkPrevents;
    // Whether the walk gets as far as reading the physical network. It should do so only for a
    // failure that would otherwise allow a fallback.
    bool readsNetwork;
    // What the walk ends with: the failure, or (for a reason the person can
    // act on) its cause.
    bool rethrowsCause = false;
  };
  const std::vector<Case> cases = {
      {"device limit", candidateFailure(std::nullopt, CustomerConnectFailureReason::deviceLimit),
       false, false},
      // The person's own setting rules the protocol out (Smart AmneziaWG
      // without blocking traffic without VPN): no server is to blame.
      {"a protocol the person's settings rule out",
       candidateFailure(TunnelErrorCode::protocolUnsupported,
                        CustomerConnectFailureReason::protocolUnsupported, TunnelPhase::error,
                        Stage::localEngineTunReadiness,
                        std::make_exception_ptr(product_truth::PlatformProtocolUnsupportedException(
                            "awg_smart_requires_kill_switch"))),
       false, false, true},
      // Causes on this machine: the server is not to blame.
      {"an endpoint this machine cannot bind",
       hostStartFailure("host_start_failed: awg_endpoint_bind_failed: dial udp 198.51.100.7: "
                        "Cannot assign requested address"),
       false, false},
      {"a route in the way",
       hostStartFailure(
           "host_start_failed: configure xray network: QUELLMARK_LEASE_ROUTE_CONFLICT"),
       false, false},
      {"permission required",
       candidateFailure(TunnelErrorCode::permissionDenied, std::nullopt,
                        TunnelPhase::permissionRequired),
       false, false},
      {"subscription blocked",
       candidateFailure(std::nullopt, std::nullopt, TunnelPhase::error, Stage::unknown,
                        std::make_exception_ptr(product_truth::SubscriptionBlockedException(
                            CustomerConnectFailureReason::subscriptionExpired, "blocked"))),
       false, false, true},
      {"session expired",
       candidateFailure(std::nullopt, std::nullopt, std::nullopt, Stage::unknown,
                        std::make_exception_ptr(session::SessionExpiredException("gone"))),
       false, false, true},
      {"not a candidate failure", std::make_exception_ptr(StateError("selection")), false, false},
      {"the tunnel service stopped", localFailure("service_unavailable"), false, false},
      {"the tunnel service's pipe dropped", localFailure("pipe_disconnected"), false, false},
      {"network not validated", handshakeTimeout(), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh hooks and memory for each case, so that no cooldown or recorded call carries over to
    // the next.
    ScriptedHooks h{clock};
    ManagedIngressMemory m;
    // Two more servers are available, so a single attempt shows that the walk was ended and didn't
    // merely run out of targets.
    h.targets = {target("a"), target("b"), target("c")};
    h.outcomes["a|xray.reality|tcp"] = {c.failure};
    h.networkPreventsFallback = c.networkPrevents;

    // Compared by identity: either the scripted failure comes back untouched, or exactly the cause
    // stored inside it.
    EXPECT_EQ(walk(clock, h, m, automaticMode()), c.rethrowsCause ? causeOf(c.failure) : c.failure);

    EXPECT_EQ(h.attempts.size(), 1u);
    // The server isn't blamed, so it stays eligible for the next press.
    EXPECT_TRUE(m.cooldowns().empty());
    EXPECT_EQ(h.calls.contains("physicalNetwork"), c.readsNetwork);
    // Nothing was pending, so nothing is torn down.
    EXPECT_FALSE(h.calls.join(',').contains("teardown"));
  }
}

TEST_F(ManagedIngressFailoverTest, OneTargetReadsNoAccessClassAndIgnoresTheVerifiedIngress) {
  // Remembers a server that isn't in the list, for the network class the hooks would report. With
  // one target there is no order to choose, so neither the class nor this entry should matter.
  memory.rememberVerifiedSuccess(target("z"), NetworkDiagnosisNetworkClass::wifi, clock.nowUtc(),
                                 30min);
  hooks.targets = {target("a")};

  EXPECT_FALSE(walk(clock, hooks, memory, automaticMode()));

  EXPECT_FALSE(hooks.calls.contains("accessClass"));
  EXPECT_EQ(hooks.attemptKeys(), QStringList{"a|xray.reality|tcp"});
  // A success on an unknown network class is not remembered.
  EXPECT_EQ(memory.verified().at(NetworkDiagnosisNetworkClass::wifi).candidateKey,
            "z|xray.reality|tcp");
}

TEST_F(ManagedIngressFailoverTest, VerifiedIngressGoesFirstOnItsNetworkClassWhileItLives) {
  // The remembered server is listed last below, so seeing it first can only come from the verified
  // preference.
  memory.rememberVerifiedSuccess(target("c", kAwg), NetworkDiagnosisNetworkClass::wifi,
                                 clock.nowUtc(), 30min);
  struct Case {
    const char* name;
    NetworkDiagnosisNetworkClass networkClass;
    std::chrono::milliseconds after;
    QString first;
  };
  const Target b = target("b", kAwg);
  // The cases share the clock and the memory, so their order counts. The first success renews the
  // entry for c, the second is recorded under ethernet, and the third runs 30 minutes later, when
  // the wifi entry has reached its full lifetime and no longer applies.
  for (const Case& c : {
           Case{"same class", NetworkDiagnosisNetworkClass::wifi, 0ms, "c|amneziawg|tcp"},
           Case{"other class", NetworkDiagnosisNetworkClass::ethernet, 0ms, "a|xray.reality|tcp"},
           Case{"expired", NetworkDiagnosisNetworkClass::wifi, 30min, "a|xray.reality|tcp"},
       }) {
    SCOPED_TRACE(c.name);
    // New hooks for each case, while the memory is the fixture's own and carries over
    // deliberately.
    ScriptedHooks h{clock};
    h.targets = {target("a"), b, target("c", kAwg)};
    h.accessClass = c.networkClass;
    clock.advance(c.after);
    EXPECT_FALSE(walk(clock, h, memory, fixedMode()));
    ASSERT_FALSE(h.attempts.empty());
    EXPECT_EQ(h.attempts[0].key, c.first);
  }
  // The expired entry was forgotten, the last success remembered.
  EXPECT_EQ(memory.verified().at(NetworkDiagnosisNetworkClass::wifi).candidateKey,
            "a|xray.reality|tcp");
}

TEST_F(ManagedIngressFailoverTest, VerifiedProtocolIsPreferredWhenItsServerIsGone) {
  // The remembered server is missing from the list below, so only its protocol can guide the
  // order.
  memory.rememberVerifiedSuccess(target("gone", kAwg), NetworkDiagnosisNetworkClass::wifi,
                                 clock.nowUtc(), 30min);
  const QList<Target> ordered =
      memory.preferRecentVerified({target("a"), target("b"), target("c", kAwg), target("d", kAwg)},
                                  NetworkDiagnosisNetworkClass::wifi, clock.nowUtc(), 30min);
  // Only the first target with the verified protocol moves to the front. The rest keep their
  // order, giving c, a, b, d; the other AmneziaWG target, d, stays last.
  EXPECT_EQ(ordered[0].serverId, "c");
  EXPECT_EQ(ordered[1].serverId, "a");
  EXPECT_EQ(ordered[3].serverId, "d");
}

// The walk still makes its three attempts and ends with an error, but without any teardown, which
// would cut the tunnel the user is connected through.
TEST_F(ManagedIngressFailoverTest, ReprofileOfAnActiveTunnelNeverTearsItDown) {
  hooks.active = true;
  hooks.targets = {target("a"), target("b"), target("c")};
  for (const auto& t : hooks.targets)
    hooks.outcomes[managedIngressCandidateKey(t)] = {handshakeTimeout()};
  auto options = automaticMode();
  // Permits the walk to run although tunnelActive reports a running tunnel.
  options.allowWhileActive = true;

  EXPECT_TRUE(walk(clock, hooks, memory, options));

  EXPECT_EQ(hooks.attempts.size(), 3u);
  EXPECT_FALSE(hooks.calls.join(',').contains("teardown"));
}

TEST_F(ManagedIngressFailoverTest, BudgetRunningOutInTheSecondAttemptEndsTheWalk) {
  // Fixed protocol mode: each attempt is bounded by the total deadline. The
  // rescue attempt is cut off by the budget while another base remains.
  hooks.targets = {target("a"), rescueOf("a"), target("b")};
  // Two attempts of 30 s use up the whole 60 s, so nothing is left for b although the fixed-mode
  // ceiling would still admit a second base.
  hooks.durations["a|xray.reality|tcp"] = 30s;
  hooks.durations["a|xray.reality|xhttp"] = 30s;
  hooks.outcomes["a|xray.reality|tcp"] = {handshakeTimeout()};
  // The failure an attempt reports when the budget cuts it off: no error code, the phase it was
  // in, and a proof timeout with the budget message as its cause.
  const std::exception_ptr cutOff = candidateFailure(
      std::nullopt, std::nullopt, TunnelPhase::handshaking, Stage::localEngineTunReadiness,
      std::make_exception_ptr(
          NetworkDiagnosisProofTimeoutStateError(managedIngressBudgetExhaustedMessage())));
  hooks.outcomes["a|xray.reality|xhttp"] = {cutOff};

  const std::exception_ptr error = walk(clock, hooks, memory, fixedMode());

  EXPECT_EQ(hooks.attempts.size(), 2u);
  // The final error names the exhausted budget and quotes the last failure, so the log keeps both.
  // Its type is that of a proof timeout, as checked below.
  EXPECT_EQ(messageOf(error),
            "Managed ingress failover exhausted its total attempt budget. Last failure: "
            "_ManagedIngressCandidateFailure: Managed ingress candidate failed at "
            "local_engine_tun_readiness (handshaking).");
  EXPECT_EQ(errorTypeName(error), "_NetworkDiagnosisProofTimeoutStateError");
}

TEST_F(ManagedIngressFailoverTest, WalkRefusesBadBudgetsAndAllCoolingTargets) {
  struct Case {
    const char* name;
    int maxAttempts;
    std::chrono::milliseconds budget;
    bool coolAll;
    QString message;
  };
  // Zero and negative attempts and a zero time budget share one message. The last case has a valid
  // budget and fails only because no candidate is left.
  for (const Case& c : {
           Case{"no attempts", 0, 60s, false, "Managed ingress failover budget is disabled."},
           Case{"negative attempts", -4, 60s, false,
                "Managed ingress failover budget is disabled."},
           Case{"no time", 3, 0ms, false, "Managed ingress failover budget is disabled."},
           Case{"all cooling", 3, 60s, true,
                "All eligible VPN ingress candidates are cooling down after recent failures."},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedHooks h{clock};
    ManagedIngressMemory m;
    h.targets = {target("a"), target("b")};
    if (c.coolAll) {
      // The cooldown ends a minute from now and the walk starts at the current virtual time, so
      // both targets are still cooling.
      for (const auto& t : h.targets) m.markCooldown(t, clock.nowUtc() + 1min);
    }
    auto options = automaticMode();
    options.maxAttempts = c.maxAttempts;
    options.totalBudget = c.budget;
    EXPECT_EQ(messageOf(walk(clock, h, m, options)), c.message);
    // The refusal comes before anything is sent to the host.
    EXPECT_TRUE(h.attempts.empty());
  }
}

// A press while every candidate of the location cools down is answered as
// an unavailable server, with one line in the log.
TEST_F(ManagedIngressFailoverTest, AllCoolingAnswersAsAnUnavailableServerInOneLogLine) {
  hooks.targets = {target("a"), target("b", kAwg)};
  for (const auto& t : hooks.targets) memory.markCooldown(t, clock.nowUtc() + 1min);

  const std::exception_ptr error = walk(clock, hooks, memory, automaticMode());

  EXPECT_TRUE(hooks.attempts.empty());
  // The mapping works on the walk's error as it stands, with no attempt behind it, so this error
  // must itself lead to the server-unavailable reason.
  EXPECT_EQ(product_truth::customerConnectFailureReasonFromError(error),
            CustomerConnectFailureReason::serverUnavailable);
  EXPECT_EQ(messageOf(error),
            "All eligible VPN ingress candidates are cooling down after recent failures.");
  // One line for the whole list, with the candidate keys in target order, and no separate
  // "skipped" line for each server.
  EXPECT_EQ(hooks.notes,
            (QStringList{"[CONNECT-SELECT] All eligible VPN ingress candidates are cooling down "
                         "after recent failures. (a|xray.reality|tcp, b|amneziawg|tcp)"}));
}

TEST_F(ManagedIngressFailoverTest, HugeBudgetsAndCooldownsDoNotOverflow) {
  hooks.targets = {target("a"), target("b")};
  hooks.outcomes["a|xray.reality|tcp"] = {handshakeTimeout()};
  auto options = fixedMode();
  // Adding these to the current time would overflow the time type, so the sums must stop at its
  // maximum. The cooldown then reads UtcInstant::max(), and a wrapped value would lie in the past
  // and fail the check.
  options.totalBudget = std::chrono::milliseconds::max();
  options.cooldown = std::chrono::milliseconds::max();
  options.verifiedSuccessTtl = std::chrono::milliseconds::max();
  EXPECT_FALSE(walk(clock, hooks, memory, options));
  EXPECT_EQ(memory.cooldowns().at("a|xray.reality|tcp"), UtcInstant::max());
  // A deadline that had wrapped into the past would have ended the walk before b was tried.
  EXPECT_EQ(hooks.attemptKeys(), (QStringList{"a|xray.reality|tcp", "b|xray.reality|tcp"}));
}

TEST_F(ManagedIngressFailoverTest, SupersessionPassesUnchangedWithoutCooldownOrTeardown) {
  hooks.targets = {target("a"), target("b")};
  // Thrown by the attempt itself, as when a newer request takes over while it runs. The walk must
  // recognise it before applying its failure rules.
  hooks.outcomes["a|xray.reality|tcp"] = {std::make_exception_ptr(Superseded())};
  EXPECT_EQ(errorTypeName(walk(clock, hooks, memory, automaticMode())),
            "_ConnectSupersededException");
  EXPECT_EQ(hooks.attempts.size(), 1u);
  // A superseded attempt says nothing about the server, so a isn't put on cooldown; teardown is
  // left alone too.
  EXPECT_TRUE(memory.cooldowns().empty());
  EXPECT_FALSE(hooks.calls.join(',').contains("teardown"));
}

TEST_F(ManagedIngressFailoverTest, SupersessionDuringTheNetworkReadEndsTheWalkQuietly) {
  // Whether the network then holds the fallback back or not, the walk of a
  // superseded request ends superseded: its caller sees no failure.
  for (const bool prevents : {true, false}) {
    SCOPED_TRACE(prevents);
    ScriptedHooks h{clock};
    ManagedIngressMemory m;
    h.targets = {target("a"), target("b")};
    // A failure that would normally cool a down and move on to b, so the checks below show that
    // supersession overrides both.
    h.outcomes["a|xray.reality|tcp"] = {handshakeTimeout()};
    h.networkPreventsFallback = prevents;
    h.supersedeDuringNetworkRead = true;
    EXPECT_EQ(errorTypeName(walk(clock, h, m, automaticMode())).toStdString(),
              "_ConnectSupersededException");
    // Also for the case where the network allows a fallback: b must not be tried for a request
    // that has been replaced.
    EXPECT_EQ(h.attempts.size(), 1u);
    EXPECT_TRUE(m.cooldowns().empty());
  }
}

// With failover off, a second attempt is made only for an invalid bundle, and goes to another
// protocol of the same server. A handshake timeout, which does fall back in the failover walk,
// ends after one attempt here.
TEST_F(ManagedIngressFailoverTest, SingleConnectRoadFallsBackOnlyForServerSideFailures) {
  struct Case {
    const char* name;
    std::optional<TunnelErrorCode> code;
    std::optional<QString> raw;
    QStringList attempts;
  };
  for (const Case& c : {
           Case{"bundle invalid",
                TunnelErrorCode::runtimeBundleInvalid,
                QStringLiteral("runtime_bundle_invalid"),
                {"a|xray.reality|tcp", "a|amneziawg|tcp"}},
           Case{"handshake",
                TunnelErrorCode::handshakeTimeout,
                QStringLiteral("handshake_timeout"),
                {"a|xray.reality|tcp"}},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedHooks h{clock};
    ManagedIngressMemory m;
    h.targets = {target("a"), target("a", kAwg)};
    // A plain error with no details, so the decision has to come from the published snapshot
    // below.
    h.outcomes["a|xray.reality|tcp"] = {std::make_exception_ptr(StateError("failed"))};
    h.published = TunnelSnapshot(TunnelSnapshot::Fields{.phase = TunnelPhase::error,
                                                        .serverId = QStringLiteral("a"),
                                                        .selectedProtocol = kReality,
                                                        .lastErrorCode = c.code,
                                                        .rawLastErrorCode = c.raw});
    auto options = fixedMode();
    // Both switches are off so that neither the walk over servers nor the rescue variant can
    // account for a second attempt.
    options.failoverEnabled = false;
    options.xhttpRescueEnabled = false;
    walk(clock, h, m, options);
    EXPECT_EQ(h.attemptKeys(), c.attempts);
    if (h.attempts.size() == 2) {
      EXPECT_EQ(h.attempts[1].candidateClass, NetworkDiagnosisCandidateClass::fallback);
      EXPECT_FALSE(h.attempts[1].persist);
      // The fallback attempt gets no deadline, unlike the attempts of a failover walk, which share
      // a total budget.
      EXPECT_FALSE(h.attempts[1].deadline.has_value());
    }
  }
}

TEST(ManagedIngressFallbackRules, ClassifyFailedAttempts) {
  using R = CustomerConnectFailureReason;
  // hasProbe marks that a probe was really made; with success false it stands for a probe that ran
  // and failed.
  ConnectivityProbeStatus failedProbe;
  failedProbe.hasProbe = true;
  failedProbe.success = false;
  const auto proofTimeout =
      std::make_exception_ptr(NetworkDiagnosisProofTimeoutStateError(QStringLiteral("late")));
  // Carries neither code nor reason nor phase, so the stage and the failed probe are all the rule
  // can go by.
  const auto withProbe = [&](Stage stage) {
    ManagedIngressCandidateFailure::Details d;
    d.cause = std::make_exception_ptr(StateError("x"));
    d.stage = stage;
    d.connectivityProbe = failedProbe;
    return std::make_exception_ptr(ManagedIngressCandidateFailure(d));
  };
  // The flag decides on a rescue target: an unconfirmed invalid bundle may be a matter of the
  // variant and allows a fallback, a confirmed one doesn't.
  const auto bundleInvalid = [](bool confirmed) {
    ManagedIngressCandidateFailure::Details d;
    d.errorCode = TunnelErrorCode::runtimeBundleInvalid;
    d.bundleInvalidConfirmed = confirmed;
    return std::make_exception_ptr(ManagedIngressCandidateFailure(d));
  };
  struct Case {
    const char* name;
    std::exception_ptr error;
    // The second argument of the rule: whether the failed attempt was on a rescue target. It
    // differs from false just in the last two bundle cases.
    bool rescue;
    bool fallback;
  };
  // Several cases keep the handshake-timeout code, which allows a fallback by itself, and add one
  // detail that must overrule it: a no-internet reason, the blocked phase or an unsupported
  // protocol as the cause. The last case is the counterpart: a host refusal that leaves the
  // fallback allowed.
  const std::vector<Case> cases = {
      {"handshake timeout", candidateFailure(TunnelErrorCode::handshakeTimeout), false, true},
      {"bootstrap dns", candidateFailure(TunnelErrorCode::bootstrapDnsFailed), false, true},
      {"host start", candidateFailure(TunnelErrorCode::hostStartFailed), false, true},
      {"dns mismatch", candidateFailure(TunnelErrorCode::dnsMismatch), false, true},
      {"engine crashed", candidateFailure(TunnelErrorCode::engineCrashed), false, false},
      {"server unavailable", candidateFailure(std::nullopt, R::serverUnavailable), false, true},
      {"maintenance", candidateFailure(std::nullopt, R::maintenance), false, true},
      {"no internet beats handshake",
       candidateFailure(TunnelErrorCode::handshakeTimeout, R::noInternet), false, false},
      {"blocked phase",
       candidateFailure(TunnelErrorCode::handshakeTimeout, std::nullopt, TunnelPhase::blocked),
       false, false},
      {"proof timeout after the controller",
       candidateFailure(std::nullopt, std::nullopt, std::nullopt, Stage::protectedHttpsEgress,
                        proofTimeout),
       false, true},
      {"proof timeout before the controller",
       candidateFailure(std::nullopt, std::nullopt, std::nullopt, Stage::unknown, proofTimeout),
       false, false},
      {"egress probe failed", withProbe(Stage::protectedHttpsEgress), false, true},
      {"probe failed at another stage", withProbe(Stage::localEngineTunReadiness), false, false},
      {"bundle invalid on a plain target", bundleInvalid(false), false, false},
      {"bundle invalid on a rescue, not confirmed", bundleInvalid(false), true, true},
      {"bundle invalid on a rescue, confirmed", bundleInvalid(true), true, false},
      {"protocol unsupported",
       candidateFailure(
           TunnelErrorCode::handshakeTimeout, std::nullopt, std::nullopt,
           Stage::localEngineTunReadiness,
           std::make_exception_ptr(product_truth::PlatformProtocolUnsupportedException("no"))),
       false, false},
      {"plain error", std::make_exception_ptr(StateError("x")), false, false},
      // The tunnel service on this machine failed, not the server: the
      // failure says nothing about the ingress, whatever stage it ended.
      {"service stopped during the proof wait", localFailure("service_unavailable"), false, false},
      {"service pipe dropped", localFailure("pipe_disconnected"), false, false},
      {"service pipe refused", localFailure("pipe_access_denied"), false, false},
      {"host refusal of the server's own", hostRefusal("handshake_timeout"), false, true},
  };
  for (const Case& c : cases) {
    // The case name is printed on failure, and EXPECT lets the remaining rows run, so one broken
    // rule shows up beside those that still hold.
    EXPECT_EQ(shouldAttemptIngressFallback(c.error, c.rescue), c.fallback) << c.name;
  }
}

TEST(ManagedIngressFallbackRules, PhysicalNetworkPreventsFallback) {
  // Takes the platform, then whether a network is available, validated, able to be validated, and
  // behind a captive portal. The order matters when reading the rows of booleans below.
  const auto network = [](QString platform, bool available, bool validated, bool canValidate,
                          bool portal) {
    tunnel::PhysicalNetworkSnapshot s;
    s.platform = std::move(platform);
    s.available = available;
    s.validated = validated;
    s.captivePortal = portal;
    s.capabilities.internetValidationSupported = canValidate;
    return s;
  };
  // Every other value here speaks against the network, yet an unknown platform doesn't hold the
  // fallback back: without a real reading there is nothing to go by.
  EXPECT_FALSE(physicalNetworkPreventsFallback(network("unknown", false, false, true, true)));
  EXPECT_FALSE(physicalNetworkPreventsFallback(network("windows", true, true, true, false)));
  // Lack of validation counts only where the platform can validate. The same reading with that
  // capability, two lines down, does prevent the fallback.
  EXPECT_FALSE(physicalNetworkPreventsFallback(network("windows", true, false, false, false)));
  EXPECT_TRUE(physicalNetworkPreventsFallback(network("windows", false, true, true, false)));
  EXPECT_TRUE(physicalNetworkPreventsFallback(network("windows", true, false, true, false)));
  // A captive portal is enough by itself, even on a network that is available and validated.
  EXPECT_TRUE(physicalNetworkPreventsFallback(network("windows", true, true, true, true)));
}

TEST(ManagedIngressCandidateFailureText, NamesTheStageAndWhatFailed) {
  struct Case {
    std::exception_ptr error;
    QString message;
  };
  // Has neither stage, phase nor error code, so the text falls back to "unknown" and to the type
  // name of the cause.
  ManagedIngressCandidateFailure::Details byType;
  byType.cause = std::make_exception_ptr(TimeoutException("slow"));
  ManagedIngressCandidateFailure::Details withProof;
  withProof.cause = std::make_exception_ptr(NetworkDiagnosisProofTimeoutStateError(
      "late", product_truth::CustomerConnectionProofFailure::runtimeProofStale));
  withProof.stage = Stage::localEngineTunReadiness;
  // Both a phase and an error code are set, to show that the code wins: the text says
  // handshake_timeout and not handshaking. The phase is named only when there is no code, as in
  // the second case.
  withProof.phase = TunnelPhase::handshaking;
  withProof.errorCode = TunnelErrorCode::handshakeTimeout;
  for (const Case& c : {
           Case{std::make_exception_ptr(ManagedIngressCandidateFailure(byType)),
                "Managed ingress candidate failed at unknown (TimeoutException)."},
           Case{candidateFailure(std::nullopt, std::nullopt, TunnelPhase::permissionRequired,
                                 Stage::protectedHttpsEgress),
                "Managed ingress candidate failed at protected_https_egress (permissionRequired)."},
           Case{std::make_exception_ptr(ManagedIngressCandidateFailure(withProof)),
                "Managed ingress candidate failed at local_engine_tun_readiness "
                "(handshake_timeout; proof=runtimeProofStale)."},
       }) {
    EXPECT_EQ(errorMessage(c.error), c.message);
  }
  // The last part of a key is the rescue transport, or "tcp" without one. Cooldowns and the
  // verified ingress are stored by these strings, so a change of form would separate them from the
  // targets they belong to.
  EXPECT_EQ(managedIngressCandidateKey(rescueOf("x")), "x|xray.reality|xhttp");
  EXPECT_EQ(managedIngressCandidateKey(target("x", kAwg)), "x|amneziawg|tcp");
}

}  // namespace
}  // namespace qm::client::vpn
