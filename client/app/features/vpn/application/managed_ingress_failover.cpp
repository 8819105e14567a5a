/*
 * Connects a managed tunnel by trying candidate targets one after another until one connects or
 * the walk must stop. runManagedIngressFailover settles the road, opens the time budget, orders
 * the candidates, then alternates connecting one with settling its failure. IngressFailoverRun
 * carries what one run has learned between these steps, while ManagedIngressMemory, passed in by
 * the caller, brings in cooldowns and the last verified success per network class and takes new
 * ones back. Failures travel as exception pointers, and shouldAttemptIngressFallback judges
 * whether another candidate may help. With failover off and no rescue variant on offer, a simpler
 * road makes one attempt and at most one fallback.
 */
#include "client/app/features/vpn/application/managed_ingress_failover.hpp"

#include <algorithm>
#include <set>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {
namespace {

using diagnostics::NetworkDiagnosisCandidateClass;
using diagnostics::NetworkDiagnosisConnectionStage;
using diagnostics::NetworkDiagnosisNetworkClass;
using product_truth::CustomerConnectFailureReason;
using Target = ResolvedVpnConnectTarget;

const QString kReality = QStringLiteral("xray.reality");
const QString kXhttp = QStringLiteral("xhttp");

// The protocol part of a candidate key: the text between the first and the second "|".
QString protocolOfKey(const QString& key) {
  // For "s1|xray.reality|xhttp" this gives "xray.reality". A key without a bar gives an empty
  // text, and one with a single bar gives everything after it.
  const qsizetype first = key.indexOf(QLatin1Char('|'));
  if (first < 0) return {};
  const qsizetype second = key.indexOf(QLatin1Char('|'), first + 1);
  return second < 0 ? key.mid(first + 1) : key.mid(first + 1, second - first - 1);
}

// Tests the type of a stored exception by rethrowing it, the standard way to look inside an
// exception_ptr. Types derived from E match too, and a null pointer matches nothing.
template <typename E>
bool holds(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Gives typed access to the failure's details, or null for an empty pointer or another type. The
// result points into the exception object, so the caller must hold `keep` for as long as it uses
// the pointer.
const ManagedIngressCandidateFailure* asCandidateFailure(const std::exception_ptr& error,
                                                         std::exception_ptr& keep) {
  if (!holds<ManagedIngressCandidateFailure>(error)) return nullptr;
  keep = error;
  try {
    std::rethrow_exception(error);
  } catch (const ManagedIngressCandidateFailure& f) {
    return &f;
  }
}

// Reasons that forbid moving to another candidate. A reason missing from the list falls to the
// default and does not forbid it, so a new enumerator needs a decision here.
bool isBlockingReason(CustomerConnectFailureReason r) {
  using R = CustomerConnectFailureReason;
  switch (r) {
    case R::authenticationRequired:
    case R::subscriptionExpired:
    case R::subscriptionSuspended:
    case R::subscriptionUnavailable:
    case R::subscriptionUnverified:
    case R::deviceAllocationPending:
    case R::protectionFailure:
    case R::deviceLimit:
    case R::deviceAccessUnavailable:
    case R::permissionMissing:
    case R::otherVpn:
    case R::profileDamaged:
    case R::protocolUnsupported:
    case R::updateRequired:
    case R::noInternet:
    case R::captivePortal:
    case R::networkRestricted:
      return true;
    default:
      return false;
  }
}

// An empty optional equals neither value, so an unknown reason does not count as the server's.
bool isServerSideReason(const std::optional<CustomerConnectFailureReason>& r) {
  return r == CustomerConnectFailureReason::serverUnavailable ||
         r == CustomerConnectFailureReason::maintenance;
}

// Absent, blank and the exact text "none" all count as no value, which lets the caller fall
// through to its next source.
bool usable(const std::optional<QString>& value) {
  return value && !value->trimmed().isEmpty() && *value != u"none";
}

// The candidate failure's cause when that is a customer connect failure,
// else the failure itself.
std::exception_ptr customerFailureCauseOr(const std::exception_ptr& error) {
  std::exception_ptr keep;
  const ManagedIngressCandidateFailure* failure = asCandidateFailure(error, keep);
  if (failure && holds<product_truth::CustomerConnectFailureException>(failure->details().cause)) {
    return failure->details().cause;
  }
  return error;
}

// Restores the rescue flag when a failed attempt's handling ends, however it ends.
struct RescueFlagReset {
  // Holds a reference, so the hooks must outlive the guard. The destructor also runs when the
  // coroutine throws, which settleFailedCandidate does on most of its ways out.
  ManagedIngressFailoverHooks& hooks;
  ~RescueFlagReset() { hooks.setRescueAttemptInProgress(false); }
};

// Makes one attempt with no target, attempt id or deadline, then at most one more on a different
// server and protocol pair. The second one is made only when the published snapshot shows an
// invalid bundle or a server-side reason; otherwise the first failure goes up unchanged.
QCoro::Task<void> runSingleConnectRoad(ManagedIngressFailoverHooks& hooks) {
  std::exception_ptr first;
  const std::optional<Target> requestTarget;
  const std::optional<QString> noAttemptId;
  const std::optional<UtcInstant> unbounded;
  try {
    co_await hooks.connectAttempt(requestTarget, NetworkDiagnosisCandidateClass::primary, true,
                                  noAttemptId, unbounded);
    co_return;
  } catch (...) {
    // The failure is stored and handled after the block because C++ does not allow co_await inside
    // a catch handler, and the fallback below has to await.
    first = std::current_exception();
  }
  if (hooks.isSuperseded(first)) std::rethrow_exception(first);
  // The cause is read from the published tunnel state, not from the exception, so this must run
  // after the attempt has failed and before another one starts.
  const TunnelSnapshot published = hooks.publishedSnapshot();
  const bool bundleInvalid = published.lastErrorCode() == TunnelErrorCode::runtimeBundleInvalid;
  const std::optional<CustomerConnectFailureReason> reason =
      published.rawLastErrorCode()
          ? std::optional(
                product_truth::customerConnectFailureReasonFromCode(published.rawLastErrorCode()))
          : std::nullopt;
  if (!bundleInvalid && !isServerSideReason(reason)) std::rethrow_exception(first);

  const QList<Target> targets = co_await hooks.resolveTargets();
  hooks.throwIfSuperseded();
  if (targets.isEmpty()) std::rethrow_exception(first);
  // What the snapshot names as failed wins; the first resolved target stands in when it names
  // nothing usable. A selected protocol of "none", for example, moves on to the snapshot's plain
  // protocol and then to the first target's.
  const QString failedServer =
      usable(published.serverId()) ? *published.serverId() : targets.front().serverId;
  const QString failedProtocol = usable(published.selectedProtocol())
                                     ? *published.selectedProtocol()
                                 : usable(published.protocol()) ? *published.protocol()
                                                                : targets.front().protocol;
  for (const Target& t : targets) {
    // The comparison leaves out the transport, so a rescue variant of the failed pair is passed
    // over as well.
    if (t.serverId == failedServer && t.protocol == failedProtocol) continue;
    const std::optional<Target> next = t;
    // A failure of this second attempt is not caught here: it replaces the first failure for the
    // caller, and no third target is tried.
    co_await hooks.connectAttempt(next, NetworkDiagnosisCandidateClass::fallback, false,
                                  noAttemptId, unbounded);
    co_return;
  }
  // Reached when each resolved target is the pair that has just failed.
  std::rethrow_exception(first);
}

}  // namespace

// Identity used for cooldowns and verified successes, for example "s1|xray.reality|tcp" for a base
// and "s1|xray.reality|xhttp" for its rescue variant. The two therefore cool down separately.
// protocolOfKey relies on this field order.
QString managedIngressCandidateKey(const ResolvedVpnConnectTarget& target) {
  return target.serverId + QLatin1Char('|') + target.protocol + QLatin1Char('|') +
         target.transportRescue.value_or(QStringLiteral("tcp"));
}

// The key of the base that belongs to a rescue variant, used to lift the base's cooldown when the
// rescue connects.
QString managedIngressPlainKey(const ResolvedVpnConnectTarget& target) {
  return target.serverId + QLatin1Char('|') + target.protocol + QStringLiteral("|tcp");
}

bool isRescueVariant(const ResolvedVpnConnectTarget& target) {
  return target.transportRescue.has_value();
}

// The end of a cooldown is exclusive: at exactly `until` the target is free again. Expired entries
// are dropped on this lookup, so a query can change the map.
bool ManagedIngressMemory::isCoolingDown(const ResolvedVpnConnectTarget& target, UtcInstant now) {
  const auto it = cooldownUntil_.find(managedIngressCandidateKey(target));
  if (it == cooldownUntil_.end()) return false;
  if (now < it->second) return true;
  cooldownUntil_.erase(it);
  return false;
}

// Replaces an earlier end time for the same key, even a later one.
void ManagedIngressMemory::markCooldown(const ResolvedVpnConnectTarget& target, UtcInstant until) {
  cooldownUntil_[managedIngressCandidateKey(target)] = until;
}

// Keeps one success per network class, the newest replacing the older. The lifetime is not stored
// with it: preferRecentVerified applies the one it is given when reading.
void ManagedIngressMemory::rememberVerifiedSuccess(const ResolvedVpnConnectTarget& target,
                                                   NetworkDiagnosisNetworkClass networkClass,
                                                   UtcInstant now, std::chrono::milliseconds ttl) {
  if (networkClass == NetworkDiagnosisNetworkClass::unknown || ttl.count() <= 0) return;
  verified_[networkClass] = ManagedIngressVerifiedSuccess{managedIngressCandidateKey(target), now};
}

// Moves at most one target to the front and leaves the others in their order: with C verified, [A,
// B, C] becomes [C, A, B]. The list comes back unchanged for an unknown network, fewer than two
// targets, or no live record.
QList<ResolvedVpnConnectTarget> ManagedIngressMemory::preferRecentVerified(
    const QList<ResolvedVpnConnectTarget>& targets, NetworkDiagnosisNetworkClass networkClass,
    UtcInstant now, std::chrono::milliseconds ttl) {
  if (networkClass == NetworkDiagnosisNetworkClass::unknown || targets.size() < 2) return targets;
  const auto it = verified_.find(networkClass);
  if (it == verified_.end()) return targets;
  // With a lifetime of 1,800,000 ms, a success at 12:00 counts until just before 12:30. The
  // saturating sum keeps a huge lifetime from overflowing the time.
  const bool alive = ttl.count() > 0 && now < plusSaturating(it->second.verifiedAt, ttl);
  if (!alive) {
    verified_.erase(it);
    return targets;
  }
  const QString key = it->second.candidateKey;
  auto found = std::find_if(targets.begin(), targets.end(),
                            [&](const Target& t) { return managedIngressCandidateKey(t) == key; });
  // Without an exact match, the first target with the same protocol is preferred. A remembered
  // rescue success takes this path too, since its key ends in "|xhttp" while the bases passed in
  // end in "|tcp".
  if (found == targets.end()) {
    const QString protocol = protocolOfKey(key);
    found = std::find_if(targets.begin(), targets.end(),
                         [&](const Target& t) { return t.protocol == protocol; });
  }
  const auto index = found - targets.begin();
  // The end iterator gives an index equal to the list size, so it needs its own test beside the
  // one for a target already in front.
  if (found == targets.end() || index < 1) return targets;
  QList<Target> out = targets;
  const Target moved = out.takeAt(index);
  out.prepend(moved);
  return out;
}

// Builds the text from the most specific detail present: error code, then phase, then the type of
// the cause. The base class is initialised before details_, so the lambda reads `details` before
// it is moved from.
ManagedIngressCandidateFailure::ManagedIngressCandidateFailure(Details details)
    : StateError([&] {
        QString detail;
        if (details.errorCode) {
          detail = tunnel::toWire(*details.errorCode);
        } else if (details.phase) {
          detail = tunnel::toString(*details.phase);
        } else {
          detail = errorTypeName(details.cause);
        }
        if (details.cause) {
          try {
            // Rethrown to reach the proof failure of a timeout, which adds "; proof=..." to the
            // detail. Other causes are swallowed here, as they only leave the text without that
            // part.
            std::rethrow_exception(details.cause);
          } catch (const NetworkDiagnosisProofTimeoutStateError& e) {
            if (e.proofFailure()) {
              detail += QStringLiteral("; proof=") + product_truth::name(*e.proofFailure());
            }
          } catch (...) {
          }
        }
        return QStringLiteral("Managed ingress candidate failed at ") +
               diagnostics::wireName(details.stage) + QStringLiteral(" (") + detail +
               QStringLiteral(").");
      }()),
      details_(std::move(details)) {}

// Finds the markers anywhere in the host's message, whatever their case. No message means no sign
// of a local fault.
bool isLocalHostStartFailure(const std::optional<QString>& hostMessage) {
  if (!hostMessage) return false;
  const QString text = hostMessage->toLower();
  return text.contains(QLatin1String("awg_endpoint_bind_failed")) ||
         text.contains(QLatin1String("route_conflict")) ||
         text.contains(QLatin1String("network_unavailable"));
}

// Decides by order: the vetoes come first, then the cases that allow a fallback, and what matches
// none is refused. An empty error or one that is not a candidate failure is refused at once.
bool shouldAttemptIngressFallback(const std::exception_ptr& error, bool rescueAttemptInProgress) {
  std::exception_ptr keep;
  const ManagedIngressCandidateFailure* failure = asCandidateFailure(error, keep);
  if (!failure) return false;
  const auto& d = failure->details();
  // The tunnel service on this machine failed: another server would meet
  // the same service, and this one is not to blame.
  if (isLocalHostChannelFailure(d.cause)) return false;
  // Must stand before the stage and error-code rules, which could otherwise allow a fallback for
  // the same failure.
  if (holds<product_truth::SubscriptionBlockedException>(d.cause) ||
      holds<product_truth::PlatformProtocolUnsupportedException>(d.cause) ||
      holds<session::SessionExpiredException>(d.cause)) {
    return false;
  }
  if (d.phase == TunnelPhase::permissionRequired || d.phase == TunnelPhase::blocked) return false;
  if (d.reason && isBlockingReason(*d.reason)) return false;
  // An invalid bundle ends the walk for a base target. During a rescue attempt the next candidate
  // may still run, unless the failure is marked as confirmed.
  if (d.errorCode == TunnelErrorCode::runtimeBundleInvalid) {
    return rescueAttemptInProgress && !d.bundleInvalidConfirmed;
  }
  if (d.stage == NetworkDiagnosisConnectionStage::protectedHttpsEgress && d.connectivityProbe &&
      d.connectivityProbe->hasProbe && d.connectivityProbe->success == false) {
    return true;
  }
  if (holds<NetworkDiagnosisProofTimeoutStateError>(d.cause) &&
      d.stage != NetworkDiagnosisConnectionStage::unknown) {
    return true;
  }
  if (isServerSideReason(d.reason)) return true;
  // Has to precede the list below, where hostStartFailed allows a fallback: a message containing
  // "route_conflict" points at this machine, not at the server.
  if (d.errorCode == TunnelErrorCode::hostStartFailed && isLocalHostStartFailure(d.errorMessage)) {
    return false;
  }
  return d.errorCode == TunnelErrorCode::bootstrapDnsFailed ||
         d.errorCode == TunnelErrorCode::hostStartFailed ||
         d.errorCode == TunnelErrorCode::handshakeTimeout ||
         d.errorCode == TunnelErrorCode::dnsMismatch;
}

// An unknown platform gives no verdict and so does not hold the walk back. Missing validation
// counts only where the platform can report it.
bool physicalNetworkPreventsFallback(const tunnel::PhysicalNetworkSnapshot& network) {
  if (network.platform == u"unknown") return false;
  return !network.available ||
         (network.capabilities.internetValidationSupported && !network.validated) ||
         network.captivePortal;
}

void RescueAttemptState::set(bool value) {
  // Setting the same value again emits nothing. The value is stored before the change is sent, so
  // a listener that reads the state sees the new one.
  if (value_ == value) return;
  value_ = value;
  changes_.add(value);
}

const Provider<std::shared_ptr<RescueAttemptState>> rescueAttemptInProgressProvider{
    "rescueAttemptInProgressProvider", [](Ref) { return std::make_shared<RescueAttemptState>(); }};
const Provider<bool> managedIngressFailoverEnabledProvider{"managedIngressFailoverEnabledProvider",
                                                           [](Ref) { return true; }};
// An upper wish only: openFailoverBudget clamps it to the ceiling of the protocol mode.
const Provider<int> managedIngressFailoverMaxAttemptsProvider{
    "managedIngressFailoverMaxAttemptsProvider", [](Ref) { return 3; }};
// One minute for the whole walk, releases between candidates included, not for each attempt.
const Provider<std::chrono::milliseconds> managedIngressFailoverTotalBudgetProvider{
    "managedIngressFailoverTotalBudgetProvider",
    [](Ref) { return std::chrono::milliseconds{60'000}; }};
const Provider<std::chrono::milliseconds> managedIngressFailoverCooldownProvider{
    "managedIngressFailoverCooldownProvider",
    [](Ref) { return std::chrono::milliseconds{120'000}; }};
const Provider<std::chrono::milliseconds> managedIngressVerifiedSuccessTtlProvider{
    "managedIngressVerifiedSuccessTtlProvider",
    [](Ref) { return std::chrono::milliseconds{1'800'000}; }};
const Provider<ManagedIngressFailoverClock> managedIngressFailoverClockProvider{
    "managedIngressFailoverClockProvider", [](Ref ref) -> ManagedIngressFailoverClock {
      // The returned function keeps a raw pointer, so the scheduler must outlive each copy of it.
      Scheduler* clock = ref.read(clockProvider);
      return [clock] { return clock->nowUtc(); };
    }};

QString managedIngressBudgetExhaustedMessage(const std::exception_ptr& lastFailure) {
  QString text = QStringLiteral("Managed ingress failover exhausted its total attempt budget.");
  if (lastFailure) text += QStringLiteral(" Last failure: ") + errorText(lastFailure);
  return text;
}

namespace {

// One failover run: what it settled before the walk and what the walk has
// learned so far.
struct IngressFailoverRun {
  // Stores references only. The options live in the coroutine frame of runManagedIngressFailover,
  // so a run must not be kept beyond it.
  IngressFailoverRun(ManagedIngressFailoverHooks& h, ManagedIngressMemory& m,
                     const ManagedIngressFailoverOptions& o)
      : hooks(h), memory(m), options(o) {}

  ManagedIngressFailoverHooks& hooks;
  ManagedIngressMemory& memory;
  const ManagedIngressFailoverOptions& options;
  bool automatic = false;
  bool failoverOn = false;
  // While true, the walk never asks the host to disconnect, so a tunnel that was already up is not
  // torn down by a failed candidate. It stays false unless allowWhileActive is set.
  bool activeAtStart = false;
  QList<Target> targets;
  UtcInstant deadline{};
  int ceiling = 0;
  // Left at unknown, it switches off both the verified preference and the remembering of a
  // success.
  NetworkDiagnosisNetworkClass networkClass = NetworkDiagnosisNetworkClass::unknown;
  QList<Target> attempts;
  // Counts attempts actually started, rescue variants included; skipped entries do not count.
  int counter = 0;
  // Servers whose xray.reality base failed in this run in a way that permits a fallback. A rescue
  // variant runs only for a server in this set.
  std::set<QString> rescueEligible;
  // Set when a release between candidates reported that the host was not released. A later end of
  // the walk must then finish the teardown.
  bool teardownPending = false;

  bool rescueAllowed(const Target& t) const {
    return options.xhttpRescueEnabled && rescueEligible.count(t.serverId) > 0;
  }
};

// Yields false when the request took the single-connect road (failover off
// and no rescue transport offered); otherwise the targets and whether a
// tunnel was active at the start.
QCoro::Task<bool> resolveFailoverRoad(IngressFailoverRun& run) {
  auto& hooks = run.hooks;
  // Empty means not asked yet, which keeps the targets from being resolved twice when the rescue
  // check has already fetched them.
  std::optional<QList<Target>> resolved;
  if (!run.failoverOn) {
    bool anyRescue = false;
    if (run.options.xhttpRescueEnabled) {
      resolved = co_await hooks.resolveTargets();
      hooks.throwIfSuperseded();
      anyRescue = std::any_of(resolved->begin(), resolved->end(), isRescueVariant);
    }
    if (!anyRescue) {
      co_await runSingleConnectRoad(hooks);
      co_return false;
    }
  }
  if (run.options.allowWhileActive) {
    run.activeAtStart = co_await hooks.tunnelActive();
    hooks.throwIfSuperseded();
  }
  if (!resolved) {
    resolved = co_await hooks.resolveTargets();
    hooks.throwIfSuperseded();
  }
  run.targets = *resolved;
  co_return true;
}

// Yields the run's deadline, attempt ceiling and access class; a disabled
// or already spent budget ends the run.
QCoro::Task<void> openFailoverBudget(IngressFailoverRun& run) {
  auto& hooks = run.hooks;
  // The clock starts after the targets are resolved, so resolving costs no budget, while reading
  // the access class below does.
  run.deadline = plusSaturating(hooks.now(), run.options.totalBudget);
  // A negative wish becomes 0, and 0 ends the run with the disabled-budget error.
  run.ceiling =
      std::clamp(run.options.maxAttempts, 0,
                 run.automatic ? kAutomaticProtocolAttemptCeiling : kFixedProtocolAttemptCeiling);
  if (run.ceiling < 1 || run.options.totalBudget.count() <= 0) {
    throw StateError(QStringLiteral("Managed ingress failover budget is disabled."));
  }
  // With a single target there is nothing to reorder, so the read is spared; its success is then
  // not remembered either, as the class stays unknown.
  if (run.targets.size() >= 2) run.networkClass = co_await hooks.readAccessClass();
  hooks.throwIfSuperseded();
  if (!(hooks.now() < run.deadline)) {
    throw NetworkDiagnosisProofTimeoutStateError(managedIngressBudgetExhaustedMessage());
  }
}

// "[CONNECT-SELECT] skipped <server> (<country>) for <protocol>: <why>".
QString skippedLine(const Target& t, const QString& why) {
  return QStringLiteral("[CONNECT-SELECT] skipped ") + t.serverId + QStringLiteral(" (") +
         t.countryCode.trimmed().toUpper() + QStringLiteral(") for ") + t.protocol +
         (t.transportRescue ? QStringLiteral("+") + *t.transportRescue : QString()) +
         QStringLiteral(": ") + why;
}

// Yields the walk's order: the base targets not cooling down (recently
// verified first, cut to the ceiling for a fixed protocol), each followed
// by its rescue variant.
void orderFailoverAttempts(IngressFailoverRun& run) {
  auto& hooks = run.hooks;
  QList<Target> bases;
  QList<Target> cooling;
  for (const Target& t : run.targets) {
    if (isRescueVariant(t)) continue;
    // With failover off, only the first base is kept and cooldowns are ignored; the walk then
    // serves just that base and its rescue variant.
    if (!run.failoverOn && !bases.isEmpty()) break;
    if (run.failoverOn && run.memory.isCoolingDown(t, hooks.now())) {
      cooling.append(t);
      continue;
    }
    bases.append(t);
  }
  // Must come before the cut: with five bases, a ceiling of 3 and the fifth verified, the walk
  // keeps the fifth, first and second. Cutting first would lose the verified one.
  bases = run.memory.preferRecentVerified(bases, run.networkClass, hooks.now(),
                                          run.options.verifiedSuccessTtl);
  // Automatic mode keeps the full list and is limited by the counter during the walk instead.
  if (!run.automatic && bases.size() > run.ceiling) bases = bases.mid(0, run.ceiling);

  for (const Target& base : bases) {
    run.attempts.append(base);
    for (const Target& t : run.targets) {
      // Only the xhttp transport with the base's own server and protocol is taken. A base that is
      // cooling down therefore keeps its rescue variant out too.
      if (t.transportRescue != kXhttp || t.serverId != base.serverId ||
          t.protocol != base.protocol) {
        continue;
      }
      if (run.failoverOn && run.memory.isCoolingDown(t, hooks.now())) continue;
      run.attempts.append(t);
    }
  }
  // In automatic mode this order replaces the one built above, including the verified preference.
  if (run.automatic) run.attempts = orderAutomaticVpnCandidates(run.attempts);
  if (run.attempts.isEmpty()) {
    // The chosen location has nothing to offer right now: the person is
    // told so (as for an unavailable server), not left with no answer,
    // and the log says it in one line.
    const QString message = QStringLiteral(
        "All eligible VPN ingress candidates are cooling down after recent failures.");
    QStringList keys;
    for (const Target& t : cooling) keys.append(managedIngressCandidateKey(t));
    hooks.note(QStringLiteral("[CONNECT-SELECT] ") + message + QStringLiteral(" (") +
               keys.join(QStringLiteral(", ")) + QLatin1Char(')'));
    throw product_truth::CustomerConnectFailureException(
        product_truth::CustomerConnectFailureReason::serverUnavailable, message);
  }
  for (const Target& t : cooling) {
    hooks.note(skippedLine(t, QStringLiteral("failed recently, cooling down")));
  }
}

// Connects one candidate within its share of the budget; yields true when
// it connected (and is remembered as verified), otherwise its failure in
// `error`.
QCoro::Task<bool> connectFailoverCandidate(IngressFailoverRun& run, qsizetype i,
                                           const Target& target, std::optional<QString> attemptId,
                                           std::exception_ptr& error) {
  auto& hooks = run.hooks;
  const bool rescue = isRescueVariant(target);
  UtcInstant attemptDeadline = run.deadline;
  // Automatic mode gives each candidate a slice so that one slow server cannot use up the budget;
  // a fixed protocol may use all the time that is left.
  if (run.automatic) {
    attemptDeadline =
        std::min(plusSaturating(hooks.now(), kAutomaticProtocolAttemptSlice), run.deadline);
  }
  // Set before the attempt and left standing on failure, because settleFailedCandidate reads it to
  // judge an invalid bundle and resets it afterwards.
  hooks.setRescueAttemptInProgress(rescue);
  const auto candidateClass = rescue   ? NetworkDiagnosisCandidateClass::rescue
                              : i == 0 ? NetworkDiagnosisCandidateClass::primary
                                       : NetworkDiagnosisCandidateClass::fallback;
  const std::optional<Target> attemptTarget = target;
  const std::optional<UtcInstant> boundedBy = attemptDeadline;
  try {
    co_await hooks.connectAttempt(attemptTarget, candidateClass, i == 0 && !rescue, attemptId,
                                  boundedBy);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) co_return false;
  // Lifts the cooldown of what has just worked. After a rescue the base's cooldown, marked earlier
  // in the same walk, goes as well; otherwise the next run would skip the base and with it the
  // rescue.
  run.memory.clearCooldown(managedIngressCandidateKey(target));
  if (rescue) run.memory.clearCooldown(managedIngressPlainKey(target));
  run.memory.rememberVerifiedSuccess(target, run.networkClass, hooks.now(),
                                     run.options.verifiedSuccessTtl);
  hooks.setRescueAttemptInProgress(false);
  co_return true;
}

// After a failed candidate: marks it cooling down when failover may go on,
// releases the host where it may hold state, and returns only when the
// next candidate may run; otherwise rethrows the failure (or the budget's).
QCoro::Task<void> settleFailedCandidate(IngressFailoverRun& run, qsizetype i, const Target& target,
                                        std::optional<QString> attemptId,
                                        std::exception_ptr error) {
  auto& hooks = run.hooks;
  // Comes before any marking, so that a cancelled attempt does not put the server on cooldown.
  if (hooks.isSuperseded(error)) std::rethrow_exception(error);
  const bool rescue = isRescueVariant(target);

  RescueFlagReset reset{hooks};
  const std::optional<QString> noAttemptId;
  bool allowed = shouldAttemptIngressFallback(error, hooks.rescueAttemptInProgress());
  // The network is asked only if the failure itself permits a fallback. When the network is at
  // fault, the server is neither cooled down nor made eligible for rescue.
  if (allowed) allowed = !(co_await hooks.physicalNetworkPreventsFallback());
  // The failure may have come, or the network read ended, after a
  // disconnect: superseded work reports nothing.
  hooks.throwIfSuperseded();
  if (allowed && !rescue && target.protocol == kReality) run.rescueEligible.insert(target.serverId);
  if (allowed) {
    run.memory.markCooldown(target, plusSaturating(hooks.now(), run.options.cooldown));
  }

  bool moreToTry = false;
  // Looks ahead with the same tests the main loop applies. It must follow the insert into
  // rescueEligible, or this server's own rescue variant would be missed. The counter already
  // includes the failed attempt, so 3 of 3 leaves nothing to try.
  if (!(run.automatic && run.counter >= run.ceiling)) {
    for (qsizetype j = i + 1; j < run.attempts.size() && !moreToTry; ++j) {
      moreToTry = !isRescueVariant(run.attempts[j]) || run.rescueAllowed(run.attempts[j]);
    }
  }

  if (!allowed) {
    // Only a release left unfinished by an earlier candidate is completed here; the refused
    // failure itself triggers no disconnect.
    if (!run.activeAtStart && run.teardownPending) {
      co_await hooks.disconnectHostUntilIdle(false, noAttemptId, false);
      hooks.throwIfSuperseded();
    }
    // A reason the person can act on (a setting, the account, an update)
    // goes up as itself, so that the screen that asked names it.
    std::rethrow_exception(customerFailureCauseOr(error));
  }

  const bool proceed = moreToTry && hooks.now() < run.deadline;
  // Assumed unless the failure is an invalid bundle or a server-side reason. An error of another
  // type keeps the cautious answer.
  bool hostMayHoldState = true;
  {
    std::exception_ptr keep;
    if (const auto* failure = asCandidateFailure(error, keep)) {
      hostMayHoldState = failure->details().errorCode != TunnelErrorCode::runtimeBundleInvalid &&
                         !isServerSideReason(failure->details().reason);
    }
  }
  // Releases the host if it may hold state, if a base is followed by another attempt, or if the
  // walk ends with a teardown pending. A rescue refused for maintenance with more to try, for
  // example, goes on without a disconnect.
  if (!run.activeAtStart &&
      (hostMayHoldState || (proceed && !rescue) || (!proceed && run.teardownPending))) {
    std::optional<QString> releasedAttempt;
    if (proceed) releasedAttempt = attemptId;
    const bool released = co_await hooks.disconnectHostUntilIdle(proceed, releasedAttempt, true);
    // Only a release between candidates can leave a teardown pending; the final one clears the
    // flag.
    run.teardownPending = proceed ? !released : false;
  }
  hooks.throwIfSuperseded();
  if (!moreToTry) std::rethrow_exception(error);
  // Checked again because the release above took time and may have crossed the deadline.
  if (!(hooks.now() < run.deadline)) {
    if (!run.activeAtStart && run.teardownPending) {
      co_await hooks.disconnectHostUntilIdle(false, noAttemptId, false);
      run.teardownPending = false;
      hooks.throwIfSuperseded();
    }
    throw NetworkDiagnosisProofTimeoutStateError(managedIngressBudgetExhaustedMessage(error));
  }
  hooks.note(skippedLine(target, QStringLiteral("server failed (") + errorTypeName(error) +
                                     QStringLiteral("); trying the next")));
}

}  // namespace

// The hooks and the memory are held by reference across suspensions, so both must outlive the
// returned task. Options are taken by value and live in the coroutine frame.
QCoro::Task<void> runManagedIngressFailover(ManagedIngressFailoverHooks& hooks,
                                            ManagedIngressMemory& memory,
                                            ManagedIngressFailoverOptions options) {
  // Every await is followed by a supersession check: a disconnect or a newer
  // request ends the run by throwing. The run ends connected on one
  // candidate, or rethrows the failure that ended the walk.
  IngressFailoverRun run(hooks, memory, options);
  run.automatic = options.automaticProtocolMode;
  run.failoverOn = run.automatic || options.failoverEnabled;
  const bool resolved = co_await resolveFailoverRoad(run);
  if (!resolved) co_return;
  co_await openFailoverBudget(run);
  orderFailoverAttempts(run);

  std::exception_ptr lastFailure;
  for (qsizetype i = 0; i < run.attempts.size(); ++i) {
    const Target target = run.attempts[i];
    // Skipped before the counter moves, so a rescue that is not permitted uses up no attempt.
    if (isRescueVariant(target) && !run.rescueAllowed(target)) continue;
    if (run.automatic && run.counter >= run.ceiling) break;
    ++run.counter;
    const std::optional<QString> attemptId = hooks.newInitialAttemptId();
    std::exception_ptr error;
    const bool connected = co_await connectFailoverCandidate(run, i, target, attemptId, error);
    if (connected) co_return;
    // Returning means the next candidate may run; each other outcome leaves by exception and ends
    // the loop.
    co_await settleFailedCandidate(run, i, target, attemptId, error);
    lastFailure = error;
  }
  if (lastFailure) std::rethrow_exception(lastFailure);
  // Reached only when no candidate was started, since each settled failure sets lastFailure.
  throw StateError(QStringLiteral("VPN_CANDIDATES_EXHAUSTED"));
}

}  // namespace qm::client::vpn
