#include "client/app/features/vpn/application/managed_ingress_failover.hpp"

#include <algorithm>
#include <set>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/vpn/application/connect_proofs.hpp"
#include "client/core/clock_provider.hpp"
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
  const qsizetype first = key.indexOf(QLatin1Char('|'));
  if (first < 0) return {};
  const qsizetype second = key.indexOf(QLatin1Char('|'), first + 1);
  return second < 0 ? key.mid(first + 1) : key.mid(first + 1, second - first - 1);
}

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

bool isServerSideReason(const std::optional<CustomerConnectFailureReason>& r) {
  return r == CustomerConnectFailureReason::serverUnavailable ||
         r == CustomerConnectFailureReason::maintenance;
}

bool usable(const std::optional<QString>& value) {
  return value && !value->trimmed().isEmpty() && *value != u"none";
}

// Restores the rescue flag when a failed attempt's handling ends, however it ends.
struct RescueFlagReset {
  ManagedIngressFailoverHooks& hooks;
  ~RescueFlagReset() { hooks.setRescueAttemptInProgress(false); }
};

QCoro::Task<void> runSingleConnectRoad(ManagedIngressFailoverHooks& hooks) {
  std::exception_ptr first;
  try {
    co_await hooks.connectAttempt(std::nullopt, NetworkDiagnosisCandidateClass::primary, true,
                                  std::nullopt, std::nullopt);
    co_return;
  } catch (...) {
    first = std::current_exception();
  }
  if (hooks.isSuperseded(first)) std::rethrow_exception(first);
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
  const QString failedServer =
      usable(published.serverId()) ? *published.serverId() : targets.front().serverId;
  const QString failedProtocol = usable(published.selectedProtocol())
                                     ? *published.selectedProtocol()
                                 : usable(published.protocol()) ? *published.protocol()
                                                                : targets.front().protocol;
  for (const Target& t : targets) {
    if (t.serverId == failedServer && t.protocol == failedProtocol) continue;
    const std::optional<Target> next = t;
    co_await hooks.connectAttempt(next, NetworkDiagnosisCandidateClass::fallback, false,
                                  std::nullopt, std::nullopt);
    co_return;
  }
  std::rethrow_exception(first);
}

}  // namespace

QString managedIngressCandidateKey(const ResolvedVpnConnectTarget& target) {
  return target.serverId + QLatin1Char('|') + target.protocol + QLatin1Char('|') +
         target.transportRescue.value_or(QStringLiteral("tcp"));
}

QString managedIngressPlainKey(const ResolvedVpnConnectTarget& target) {
  return target.serverId + QLatin1Char('|') + target.protocol + QStringLiteral("|tcp");
}

bool isRescueVariant(const ResolvedVpnConnectTarget& target) {
  return target.transportRescue.has_value();
}

bool ManagedIngressMemory::isCoolingDown(const ResolvedVpnConnectTarget& target, UtcInstant now) {
  const auto it = cooldownUntil_.find(managedIngressCandidateKey(target));
  if (it == cooldownUntil_.end()) return false;
  if (now < it->second) return true;
  cooldownUntil_.erase(it);
  return false;
}

void ManagedIngressMemory::markCooldown(const ResolvedVpnConnectTarget& target, UtcInstant until) {
  cooldownUntil_[managedIngressCandidateKey(target)] = until;
}

void ManagedIngressMemory::rememberVerifiedSuccess(const ResolvedVpnConnectTarget& target,
                                                   NetworkDiagnosisNetworkClass networkClass,
                                                   UtcInstant now, std::chrono::milliseconds ttl) {
  if (networkClass == NetworkDiagnosisNetworkClass::unknown || ttl.count() <= 0) return;
  verified_[networkClass] = ManagedIngressVerifiedSuccess{managedIngressCandidateKey(target), now};
}

QList<ResolvedVpnConnectTarget> ManagedIngressMemory::preferRecentVerified(
    const QList<ResolvedVpnConnectTarget>& targets, NetworkDiagnosisNetworkClass networkClass,
    UtcInstant now, std::chrono::milliseconds ttl) {
  if (networkClass == NetworkDiagnosisNetworkClass::unknown || targets.size() < 2) return targets;
  const auto it = verified_.find(networkClass);
  if (it == verified_.end()) return targets;
  const bool alive = ttl.count() > 0 && now < plusSaturating(it->second.verifiedAt, ttl);
  if (!alive) {
    verified_.erase(it);
    return targets;
  }
  const QString key = it->second.candidateKey;
  auto found = std::find_if(targets.begin(), targets.end(),
                            [&](const Target& t) { return managedIngressCandidateKey(t) == key; });
  if (found == targets.end()) {
    const QString protocol = protocolOfKey(key);
    found = std::find_if(targets.begin(), targets.end(),
                         [&](const Target& t) { return t.protocol == protocol; });
  }
  const auto index = found - targets.begin();
  if (found == targets.end() || index < 1) return targets;
  QList<Target> out = targets;
  const Target moved = out.takeAt(index);
  out.prepend(moved);
  return out;
}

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

bool shouldAttemptIngressFallback(const std::exception_ptr& error, bool rescueAttemptInProgress) {
  std::exception_ptr keep;
  const ManagedIngressCandidateFailure* failure = asCandidateFailure(error, keep);
  if (!failure) return false;
  const auto& d = failure->details();
  if (holds<product_truth::SubscriptionBlockedException>(d.cause) ||
      holds<product_truth::PlatformProtocolUnsupportedException>(d.cause) ||
      holds<session::SessionExpiredException>(d.cause)) {
    return false;
  }
  if (d.phase == TunnelPhase::permissionRequired || d.phase == TunnelPhase::blocked) return false;
  if (d.reason && isBlockingReason(*d.reason)) return false;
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
  return d.errorCode == TunnelErrorCode::bootstrapDnsFailed ||
         d.errorCode == TunnelErrorCode::hostStartFailed ||
         d.errorCode == TunnelErrorCode::handshakeTimeout ||
         d.errorCode == TunnelErrorCode::dnsMismatch;
}

bool physicalNetworkPreventsFallback(const tunnel::PhysicalNetworkSnapshot& network) {
  if (network.platform == u"unknown") return false;
  return !network.available ||
         (network.capabilities.internetValidationSupported && !network.validated) ||
         network.captivePortal;
}

void RescueAttemptState::set(bool value) {
  if (value_ == value) return;
  value_ = value;
  changes_.add(value);
}

const Provider<std::shared_ptr<RescueAttemptState>> rescueAttemptInProgressProvider{
    "rescueAttemptInProgressProvider", [](Ref) { return std::make_shared<RescueAttemptState>(); }};
const Provider<bool> managedIngressFailoverEnabledProvider{"managedIngressFailoverEnabledProvider",
                                                           [](Ref) { return true; }};
const Provider<int> managedIngressFailoverMaxAttemptsProvider{
    "managedIngressFailoverMaxAttemptsProvider", [](Ref) { return 3; }};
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
      Scheduler* clock = ref.read(clockProvider);
      return [clock] { return clock->nowUtc(); };
    }};

QString managedIngressBudgetExhaustedMessage(const std::exception_ptr& lastFailure) {
  QString text = QStringLiteral("Managed ingress failover exhausted its total attempt budget.");
  if (lastFailure) text += QStringLiteral(" Last failure: ") + errorText(lastFailure);
  return text;
}

QCoro::Task<void> runManagedIngressFailover(ManagedIngressFailoverHooks& hooks,
                                            ManagedIngressMemory& memory,
                                            ManagedIngressFailoverOptions options) {
  const bool automatic = options.automaticProtocolMode;
  const bool failoverOn = automatic || options.failoverEnabled;
  std::optional<QList<Target>> resolved;
  if (!failoverOn) {
    bool anyRescue = false;
    if (options.xhttpRescueEnabled) {
      resolved = co_await hooks.resolveTargets();
      hooks.throwIfSuperseded();
      anyRescue = std::any_of(resolved->begin(), resolved->end(), isRescueVariant);
    }
    if (!anyRescue) {
      co_await runSingleConnectRoad(hooks);
      co_return;
    }
  }

  bool activeAtStart = false;
  if (options.allowWhileActive) {
    activeAtStart = co_await hooks.tunnelActive();
    hooks.throwIfSuperseded();
  }
  if (!resolved) {
    resolved = co_await hooks.resolveTargets();
    hooks.throwIfSuperseded();
  }
  const QList<Target> targets = *resolved;

  const UtcInstant deadline = plusSaturating(hooks.now(), options.totalBudget);
  const int ceiling =
      std::clamp(options.maxAttempts, 0,
                 automatic ? kAutomaticProtocolAttemptCeiling : kFixedProtocolAttemptCeiling);
  if (ceiling < 1 || options.totalBudget.count() <= 0) {
    throw StateError(QStringLiteral("Managed ingress failover budget is disabled."));
  }

  NetworkDiagnosisNetworkClass networkClass = NetworkDiagnosisNetworkClass::unknown;
  if (targets.size() >= 2) networkClass = co_await hooks.readAccessClass();
  hooks.throwIfSuperseded();
  if (!(hooks.now() < deadline)) {
    throw NetworkDiagnosisProofTimeoutStateError(managedIngressBudgetExhaustedMessage());
  }

  QList<Target> bases;
  for (const Target& t : targets) {
    if (isRescueVariant(t)) continue;
    if (!failoverOn && !bases.isEmpty()) break;
    if (failoverOn && memory.isCoolingDown(t, hooks.now())) continue;
    bases.append(t);
  }
  bases = memory.preferRecentVerified(bases, networkClass, hooks.now(), options.verifiedSuccessTtl);
  if (!automatic && bases.size() > ceiling) bases = bases.mid(0, ceiling);

  QList<Target> attempts;
  for (const Target& base : bases) {
    attempts.append(base);
    for (const Target& t : targets) {
      if (t.transportRescue != kXhttp || t.serverId != base.serverId ||
          t.protocol != base.protocol) {
        continue;
      }
      if (failoverOn && memory.isCoolingDown(t, hooks.now())) continue;
      attempts.append(t);
    }
  }
  if (automatic) attempts = orderAutomaticVpnCandidates(attempts);
  if (attempts.isEmpty()) {
    throw StateError(QStringLiteral(
        "All eligible VPN ingress candidates are cooling down after recent failures."));
  }

  int counter = 0;
  std::set<QString> rescueEligible;
  std::exception_ptr lastFailure;
  bool teardownPending = false;
  const auto rescueAllowed = [&](const Target& t) {
    return options.xhttpRescueEnabled && rescueEligible.count(t.serverId) > 0;
  };
  for (qsizetype i = 0; i < attempts.size(); ++i) {
    const Target target = attempts[i];
    const bool rescue = isRescueVariant(target);
    if (rescue && !rescueAllowed(target)) continue;
    if (automatic && counter >= ceiling) break;
    ++counter;
    const std::optional<QString> attemptId = hooks.newInitialAttemptId();
    UtcInstant attemptDeadline = deadline;
    if (automatic) {
      attemptDeadline =
          std::min(plusSaturating(hooks.now(), kAutomaticProtocolAttemptSlice), deadline);
    }
    hooks.setRescueAttemptInProgress(rescue);
    const auto candidateClass = rescue   ? NetworkDiagnosisCandidateClass::rescue
                                : i == 0 ? NetworkDiagnosisCandidateClass::primary
                                         : NetworkDiagnosisCandidateClass::fallback;
    std::exception_ptr error;
    const std::optional<Target> attemptTarget = target;
    const std::optional<UtcInstant> boundedBy = attemptDeadline;
    try {
      co_await hooks.connectAttempt(attemptTarget, candidateClass, i == 0 && !rescue, attemptId,
                                    boundedBy);
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) {
      memory.clearCooldown(managedIngressCandidateKey(target));
      if (rescue) memory.clearCooldown(managedIngressPlainKey(target));
      memory.rememberVerifiedSuccess(target, networkClass, hooks.now(), options.verifiedSuccessTtl);
      hooks.setRescueAttemptInProgress(false);
      co_return;
    }
    if (hooks.isSuperseded(error)) std::rethrow_exception(error);

    RescueFlagReset reset{hooks};
    bool allowed = shouldAttemptIngressFallback(error, hooks.rescueAttemptInProgress());
    if (allowed) allowed = !(co_await hooks.physicalNetworkPreventsFallback());
    // The failure may have come, or the network read ended, after a
    // disconnect: superseded work reports nothing.
    hooks.throwIfSuperseded();
    if (allowed && !rescue && target.protocol == kReality) rescueEligible.insert(target.serverId);
    if (allowed) {
      memory.markCooldown(target, plusSaturating(hooks.now(), options.cooldown));
    }

    bool moreToTry = false;
    if (!(automatic && counter >= ceiling)) {
      for (qsizetype j = i + 1; j < attempts.size() && !moreToTry; ++j) {
        moreToTry = !isRescueVariant(attempts[j]) || rescueAllowed(attempts[j]);
      }
    }

    if (!allowed) {
      if (!activeAtStart && teardownPending) {
        co_await hooks.disconnectHostUntilIdle(false, std::nullopt, false);
        hooks.throwIfSuperseded();
      }
      std::rethrow_exception(error);
    }

    const bool proceed = moreToTry && hooks.now() < deadline;
    bool hostMayHoldState = true;
    {
      std::exception_ptr keep;
      if (const auto* failure = asCandidateFailure(error, keep)) {
        hostMayHoldState = failure->details().errorCode != TunnelErrorCode::runtimeBundleInvalid &&
                           !isServerSideReason(failure->details().reason);
      }
    }
    if (!activeAtStart &&
        (hostMayHoldState || (proceed && !rescue) || (!proceed && teardownPending))) {
      const bool released =
          co_await hooks.disconnectHostUntilIdle(proceed, proceed ? attemptId : std::nullopt, true);
      teardownPending = proceed ? !released : false;
    }
    hooks.throwIfSuperseded();
    if (!moreToTry) std::rethrow_exception(error);
    if (!(hooks.now() < deadline)) {
      if (!activeAtStart && teardownPending) {
        co_await hooks.disconnectHostUntilIdle(false, std::nullopt, false);
        teardownPending = false;
        hooks.throwIfSuperseded();
      }
      throw NetworkDiagnosisProofTimeoutStateError(managedIngressBudgetExhaustedMessage(error));
    }
    lastFailure = error;
  }
  if (lastFailure) std::rethrow_exception(lastFailure);
  throw StateError(QStringLiteral("VPN_CANDIDATES_EXHAUSTED"));
}

}  // namespace qm::client::vpn
