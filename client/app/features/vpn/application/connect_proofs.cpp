/*
 * Waits, by polling, until a tunnel that was just requested is proven to be up, and throws
 * otherwise. One wait reads snapshots from the host and judges each against the target and the
 * baseline; the other judges the snapshot already published and starts no reads. Both loops check
 * for supersession before they look at a snapshot, return on the first sufficient proof, throw on
 * a fail-closed phase and sleep one poll interval between rounds. The environment and the target
 * are passed by value, so the coroutine frames own them across suspensions.
 */
#include "client/app/features/vpn/application/connect_proofs.hpp"

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/async.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {
namespace {

using product_truth::CustomerConnectionProofEvaluation;
using product_truth::CustomerConnectionProofExpectation;
using product_truth::CustomerConnectionProofFailure;

// A deadline can only be compared with the clock it was measured on, so each wait picks its clock
// once, by whether it has a failover deadline, and passes the same flag throughout. Without a
// failover clock the scheduler's time is used.
UtcInstant nowFor(const ConnectProofEnvironment& env, bool failover) {
  return failover && env.failoverNow ? env.failoverNow() : env.scheduler->nowUtc();
}

QString targetLabel(const ResolvedVpnConnectTarget& target) {
  return target.serverId + QLatin1Char('/') + target.protocol;
}

}  // namespace

UtcInstant plusSaturating(UtcInstant at, std::chrono::milliseconds by) {
  using Rep = std::chrono::microseconds::rep;
  Rep micros = 0;
  Rep sum = 0;
  // Either step can overflow: the conversion to microseconds (60'000 ms becomes 60'000'000) and
  // then the addition.
  if (__builtin_mul_overflow(by.count(), Rep{1000}, &micros) ||
      __builtin_add_overflow(at.time_since_epoch().count(), micros, &sum)) {
    // The sign of `by` alone picks the end: the product overflows in its direction, and a sum only
    // overflows when both parts have the same sign.
    return by.count() < 0 ? UtcInstant::min() : UtcInstant::max();
  }
  return UtcInstant(std::chrono::microseconds(sum));
}

bool isFailClosedPostConnectState(TunnelPhase phase, bool activeSeen) {
  switch (phase) {
    case TunnelPhase::degraded:
    case TunnelPhase::permissionRequired:
    case TunnelPhase::blocked:
    case TunnelPhase::error:
      return true;
    case TunnelPhase::idle:
      // Before any active phase, idle may just mean that the host has not begun, so polling goes
      // on; after one it means the tunnel went down again.
      return activeSeen;
    default:
      return false;
  }
}

namespace {

// The failure's code as the host gave it, else its tunnel error code.
std::optional<QString> failureCode(const TunnelSnapshot& snapshot) {
  const std::optional<QString>& raw = snapshot.rawLastErrorCode();
  // A code of blanks counts as none, but a usable one is returned untrimmed.
  if (raw && !raw->trimmed().isEmpty()) return raw;
  if (snapshot.lastErrorCode()) return tunnel::toWire(*snapshot.lastErrorCode());
  return std::nullopt;
}

}  // namespace

std::exception_ptr failClosedConnectError(const TunnelSnapshot& snapshot, const QString& message) {
  const std::optional<QString> code = failureCode(snapshot);
  if (code && product_truth::customerConnectFailureReasonFromCode(code) ==
                  product_truth::CustomerConnectFailureReason::protocolUnsupported) {
    return std::make_exception_ptr(product_truth::PlatformProtocolUnsupportedException(message));
  }
  return std::make_exception_ptr(StateError(message));
}

CustomerConnectionProofEvaluation freshConnectedHostRuntimeProof(
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const TunnelSnapshot& snapshot, const std::optional<TunnelSnapshot>& baseline,
    const ResolvedVpnConnectTarget& target) {
  CustomerConnectionProofExpectation expectation;
  expectation.serverId = target.serverId;
  expectation.protocol = target.protocol;
  expectation.routingMode = target.routingMode;
  expectation.previousSnapshot = baseline;
  // A tunnel that was already connected could match the target in server, protocol and routing
  // mode, so only a new epoch tells the new connection from the old one. With no baseline, or one
  // in another phase, none is demanded.
  expectation.requireNewEpoch = baseline && baseline->phase() == TunnelPhase::connected;
  return product_truth::evaluateCustomerConnectionProof(contract, snapshot, expectation);
}

QCoro::Task<void> awaitFreshHostRuntimeProof(ConnectProofEnvironment env,
                                             std::optional<TunnelSnapshot> baseline,
                                             std::optional<UtcInstant> failoverDeadline,
                                             ResolvedVpnConnectTarget target) {
  const bool failover = failoverDeadline.has_value();
  const UtcInstant start = nowFor(env, failover);
  const UtcInstant ceiling = plusSaturating(start, kFreshHostProofCeiling);
  // The failover deadline caps every deadline set below, extensions included: with 40 s left of
  // it, a 60 s budget ends at 40 s.
  const auto bounded = [&](UtcInstant at) {
    return failoverDeadline && *failoverDeadline < at ? *failoverDeadline : at;
  };
  UtcInstant deadline = bounded(plusSaturating(start, env.hostProofTimeout));

  // A read that outlives its bound is awaited again in the next poll, not
  // started again.
  std::optional<SlicedWait<TunnelSnapshot>> pending;
  // Cleared by each successful read, so the final message mentions an error only if the newest
  // read failed or was still unanswered.
  std::exception_ptr lastReadError;
  std::optional<CustomerConnectionProofFailure> lastFailure;
  bool activeSeen = false;
  // Runs before a read and again after it, because the refusal may be reported while the read is
  // being awaited.
  const auto throwIfRefused = [&] {
    if (!env.hostRefusal) return;
    const std::optional<TunnelSnapshot> refusal = env.hostRefusal();
    if (!refusal) return;
    const QString code = failureCode(*refusal).value_or(QStringLiteral("no_code"));
    std::rethrow_exception(failClosedConnectError(
        *refusal, QStringLiteral("Native host refused the connect for ") + targetLabel(target) +
                      QStringLiteral(" (") + code + QStringLiteral(")")));
  };
  while (nowFor(env, failover) < deadline) {
    env.throwIfSuperseded();
    throwIfRefused();
    if (!pending) pending.emplace(env.readHostSnapshot());
    std::optional<TunnelSnapshot> snapshot;
    // With the default 250 ms interval, a read that takes 1.2 s is given up on at 500 ms, awaited
    // again from 750 ms and answered in that second slice.
    const bool answered = co_await pending->within(*env.scheduler, kHostSnapshotReadBound);
    if (!answered) {
      lastReadError = std::make_exception_ptr(HostSnapshotPollTimeout());
    } else {
      try {
        snapshot.emplace(co_await pending->get());
        lastReadError = nullptr;
      } catch (...) {
        lastReadError = std::current_exception();
      }
      // Reached for a value and for a failure alike, so the next poll starts a new read.
      pending.reset();
      // Nothing comes up while the tunnel service is not running; the
      // refusal itself ends the attempt.
      if (isStoppedServiceFailure(lastReadError)) {
        // Supersession goes first, so a connect that has been replaced ends as replaced and not
        // with the service's error.
        env.throwIfSuperseded();
        std::rethrow_exception(lastReadError);
      }
    }
    if (snapshot) {
      env.throwIfSuperseded();
      throwIfRefused();
      if (snapshot->phase() == TunnelPhase::installingProfile) {
        // Every snapshot in this phase restarts the budget from now, up to the ceiling. With the
        // defaults, one seen at 50 s moves the deadline from 60 s to 110 s, and one at 80 s moves
        // it to 120 s, not 140 s.
        const UtcInstant extended = plusSaturating(nowFor(env, failover), env.hostProofTimeout);
        deadline = bounded(extended < ceiling ? extended : ceiling);
      }
      const CustomerConnectionProofEvaluation evaluation =
          freshConnectedHostRuntimeProof(env.contract, *snapshot, baseline, target);
      if (evaluation.isSufficient()) co_return;
      // Kept for the timeout error; a later read that fails leaves it as it is.
      lastFailure = evaluation.failure;
      // Stays set for the rest of the wait, so an idle snapshot after an active one ends the
      // attempt while a leading idle one does not.
      if (snapshot->isActive()) activeSeen = true;
      if (isFailClosedPostConnectState(snapshot->phase(), activeSeen)) {
        std::rethrow_exception(failClosedConnectError(
            *snapshot, QStringLiteral("Native host reached fail-closed post-connect phase ") +
                           tunnel::toString(snapshot->phase()) + QStringLiteral(" for ") +
                           targetLabel(target) + QStringLiteral(".")));
      }
    }
    // The deadline is tested only at the top of the loop, so a poll begun just before it still
    // runs to its end.
    co_await sleepFor(*env.scheduler, env.pollInterval);
  }
  // The last wait may have outlived the request.
  env.throwIfSuperseded();
  QString message = QStringLiteral("Native host did not confirm fresh connected runtime for ") +
                    targetLabel(target) + QStringLiteral(" within ") +
                    QString::number(env.hostProofTimeout.count()) + QStringLiteral("ms.");
  if (lastReadError) {
    message += QStringLiteral(" Last host snapshot error: ") + errorTypeName(lastReadError) +
               QStringLiteral(".");
  }
  throw NetworkDiagnosisProofTimeoutStateError(message, lastFailure);
}

QCoro::Task<void> awaitCanonicalControllerConnectedProof(ConnectProofEnvironment env,
                                                         std::optional<UtcInstant> failoverDeadline,
                                                         ResolvedVpnConnectTarget target) {
  const bool failover = failoverDeadline.has_value();
  // This budget is fixed: no phase extends it, and only an earlier failover deadline shortens it.
  UtcInstant deadline = plusSaturating(nowFor(env, failover), env.canonicalProofBudget);
  if (failoverDeadline && *failoverDeadline < deadline) deadline = *failoverDeadline;
  bool activeSeen = false;
  while (nowFor(env, failover) < deadline) {
    env.throwIfSuperseded();
    if (const std::optional<TunnelSnapshot> snapshot = env.publishedSnapshot()) {
      // No baseline or new epoch is asked for here; telling the new tunnel from an old one is the
      // host wait's part.
      CustomerConnectionProofExpectation expectation;
      expectation.serverId = target.serverId;
      expectation.protocol = target.protocol;
      expectation.routingMode = target.routingMode;
      if (product_truth::evaluateCustomerConnectionProof(env.contract, *snapshot, expectation)
              .isSufficient()) {
        co_return;
      }
      if (snapshot->isActive()) activeSeen = true;
      if (isFailClosedPostConnectState(snapshot->phase(), activeSeen)) {
        // Unlike the host wait, this is a plain state error whatever failure code the snapshot
        // carries.
        throw StateError(QStringLiteral("Canonical tunnel proof failed in ") +
                         tunnel::toString(snapshot->phase()) + QStringLiteral(" for ") +
                         targetLabel(target) + QStringLiteral("."));
      }
    }
    co_await sleepFor(*env.scheduler, env.pollInterval);
  }
  // Without this check a connect replaced during the last sleep would be reported as a proof
  // timeout, which the failover walk takes for an ingress failure.
  env.throwIfSuperseded();
  throw NetworkDiagnosisProofTimeoutStateError(
      QStringLiteral("Canonical tunnel state did not confirm connected platform proof for ") +
      targetLabel(target) + QStringLiteral(" within ") +
      QString::number(env.canonicalProofBudget.count()) + QStringLiteral("ms."));
}

}  // namespace qm::client::vpn
