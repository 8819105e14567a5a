#pragma once
// Managed ingress failover: a managed connect walks an ordered list of
// connect targets within a fixed attempt count and total time budget, moving
// on only when a failure points at the ingress (unreachable server,
// handshake or DNS failure, no egress, a proof time-out) rather than at the
// account, the device, the local network or a permission. Recently failed
// ingresses cool down for a while, and the ingress last proven on the
// current kind of access network is tried first.
//
// The walk itself is written against ManagedIngressFailoverHooks so that the
// connection coordinator supplies the attempts, the teardown and the host
// reads, and the walk's rules can be exercised on their own.

#include <QList>
#include <QString>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/vpn/application/network_diagnosis.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/provider.hpp"

namespace qm::client::tunnel {
struct PhysicalNetworkSnapshot;
}

namespace qm::client::vpn {

// "<serverId>|<protocol>|<transportRescue or tcp>".
QString managedIngressCandidateKey(const ResolvedVpnConnectTarget& target);
// The key of a target's plain form (same server and protocol over "tcp").
QString managedIngressPlainKey(const ResolvedVpnConnectTarget& target);
bool isRescueVariant(const ResolvedVpnConnectTarget& target);

// The ingress last proven on one kind of access network.
struct ManagedIngressVerifiedSuccess {
  QString candidateKey;
  UtcInstant verifiedAt;
};

// What the coordinator remembers between connects, in memory only: the
// cooldowns by candidate key and the verified ingress by network class.
class ManagedIngressMemory {
 public:
  // An expired entry is removed when looked up.
  bool isCoolingDown(const ResolvedVpnConnectTarget& target, UtcInstant now);
  void markCooldown(const ResolvedVpnConnectTarget& target, UtcInstant until);
  void clearCooldown(const QString& key) { cooldownUntil_.erase(key); }

  // Nothing for `unknown` or a time-to-live of zero or less.
  void rememberVerifiedSuccess(const ResolvedVpnConnectTarget& target,
                               diagnostics::NetworkDiagnosisNetworkClass networkClass,
                               UtcInstant now, std::chrono::milliseconds ttl);
  // The remembered target (by key, else by protocol) moved to the front while
  // its entry lives; an expired entry is forgotten.
  QList<ResolvedVpnConnectTarget> preferRecentVerified(
      const QList<ResolvedVpnConnectTarget>& targets,
      diagnostics::NetworkDiagnosisNetworkClass networkClass, UtcInstant now,
      std::chrono::milliseconds ttl);

  const std::map<QString, UtcInstant>& cooldowns() const { return cooldownUntil_; }
  const std::map<diagnostics::NetworkDiagnosisNetworkClass, ManagedIngressVerifiedSuccess>&
  verified() const {
    return verified_;
  }

 private:
  std::map<QString, UtcInstant> cooldownUntil_;
  std::map<diagnostics::NetworkDiagnosisNetworkClass, ManagedIngressVerifiedSuccess> verified_;
};

// One failed attempt inside the candidate walk.
class ManagedIngressCandidateFailure : public StateError {
 public:
  struct Details {
    std::exception_ptr cause;
    diagnostics::NetworkDiagnosisConnectionStage stage =
        diagnostics::NetworkDiagnosisConnectionStage::unknown;
    std::optional<ConnectivityProbeStatus> connectivityProbe{};
    std::optional<TunnelPhase> phase{};
    std::optional<TunnelErrorCode> errorCode{};
    std::optional<product_truth::CustomerConnectFailureReason> reason{};
    bool bundleInvalidConfirmed = true;
    // The host's own words on the failure, where it gave any.
    std::optional<QString> errorMessage{};
  };

  explicit ManagedIngressCandidateFailure(Details details);
  QString typeName() const override { return QStringLiteral("_ManagedIngressCandidateFailure"); }
  const Details& details() const { return details_; }

 private:
  Details details_;
};

// A failed engine start whose cause lies on this machine (an endpoint that
// cannot be bound, a route in the way, no network): another server would
// meet the same, and this one is not to blame.
bool isLocalHostStartFailure(const std::optional<QString>& hostMessage);
// Whether a failure of the walk may move on to the next target.
bool shouldAttemptIngressFallback(const std::exception_ptr& error, bool rescueAttemptInProgress);
// The local network rules a fallback out: not available, not validated on a
// host that validates, or behind a captive portal. An unknown platform never does.
bool physicalNetworkPreventsFallback(const tunnel::PhysicalNetworkSnapshot& network);

// True while an XHTTP rescue target is being attempted; the home screen
// listens to it.
class RescueAttemptState {
 public:
  bool value() const { return value_; }
  void set(bool value);
  BroadcastStream<bool>& changes() { return changes_; }

 private:
  bool value_ = false;
  BroadcastStream<bool> changes_;
};

extern const Provider<std::shared_ptr<RescueAttemptState>> rescueAttemptInProgressProvider;
extern const Provider<bool> managedIngressFailoverEnabledProvider;
extern const Provider<int> managedIngressFailoverMaxAttemptsProvider;
extern const Provider<std::chrono::milliseconds> managedIngressFailoverTotalBudgetProvider;
extern const Provider<std::chrono::milliseconds> managedIngressFailoverCooldownProvider;
extern const Provider<std::chrono::milliseconds> managedIngressVerifiedSuccessTtlProvider;
using ManagedIngressFailoverClock = std::function<UtcInstant()>;
extern const Provider<ManagedIngressFailoverClock> managedIngressFailoverClockProvider;

inline constexpr int kAutomaticProtocolAttemptCeiling = 3;
inline constexpr int kFixedProtocolAttemptCeiling = 2;
inline constexpr std::chrono::milliseconds kAutomaticProtocolAttemptSlice{20'000};

// "Managed ingress failover exhausted its total attempt budget." and, when
// given, " Last failure: " with the failure's text.
QString managedIngressBudgetExhaustedMessage(const std::exception_ptr& lastFailure = nullptr);

// What the walk needs of the coordinator. Every call that waits is followed
// by a supersession check inside the walk.
class ManagedIngressFailoverHooks {
 public:
  virtual ~ManagedIngressFailoverHooks() = default;
  // The failover clock.
  virtual UtcInstant now() = 0;
  // Throws the coordinator's superseded error when the walk's generation is stale.
  virtual void throwIfSuperseded() = 0;
  // Whether an error is that superseded error (it passes every layer unchanged).
  virtual bool isSuperseded(const std::exception_ptr& error) = 0;
  // Whether the tunnel controller's state is connected or degraded.
  virtual QCoro::Task<bool> tunnelActive() = 0;
  virtual QCoro::Task<QList<ResolvedVpnConnectTarget>> resolveTargets() = 0;
  virtual QCoro::Task<diagnostics::NetworkDiagnosisNetworkClass> readAccessClass() = 0;
  virtual QCoro::Task<bool> physicalNetworkPreventsFallback() = 0;
  // One attempt. Without a target the request's own target is resolved;
  // without a deadline the attempt is not bounded and not wrapped.
  virtual QCoro::Task<void> connectAttempt(
      std::optional<ResolvedVpnConnectTarget> target,
      diagnostics::NetworkDiagnosisCandidateClass candidateClass, bool persistSelection,
      std::optional<QString> initialAttemptId, std::optional<UtcInstant> deadline) = 0;
  // Tears a failed attempt down; `inGeneration` binds it to the walk's generation.
  virtual QCoro::Task<bool> disconnectHostUntilIdle(bool forFailover,
                                                    std::optional<QString> initialAttemptId,
                                                    bool inGeneration) = 0;
  // The tunnel controller's published snapshot.
  virtual TunnelSnapshot publishedSnapshot() = 0;
  // A fresh initial attempt id where the platform uses one; none here.
  virtual std::optional<QString> newInitialAttemptId() = 0;
  virtual bool rescueAttemptInProgress() = 0;
  // Sets the rescue flag (ignored once the coordinator is gone).
  virtual void setRescueAttemptInProgress(bool value) = 0;
  // A line for the client log: a candidate the walk passes over, and why.
  virtual void note(const QString& line) { static_cast<void>(line); }
};

struct ManagedIngressFailoverOptions {
  bool automaticProtocolMode = false;
  bool failoverEnabled = true;
  bool xhttpRescueEnabled = true;
  bool allowWhileActive = false;
  int maxAttempts = kAutomaticProtocolAttemptCeiling;
  std::chrono::milliseconds totalBudget{60'000};
  std::chrono::milliseconds cooldown{120'000};
  std::chrono::milliseconds verifiedSuccessTtl{1'800'000};
};

// One managed request: the candidate walk, or the single-connect road when
// failover is off and no target offers a rescue transport.
QCoro::Task<void> runManagedIngressFailover(ManagedIngressFailoverHooks& hooks,
                                            ManagedIngressMemory& memory,
                                            ManagedIngressFailoverOptions options);

}  // namespace qm::client::vpn
