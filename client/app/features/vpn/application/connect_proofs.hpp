#pragma once
// The two proofs a connect waits for once the tunnel controller's connect
// returned: first that the native host reports a fresh connected runtime for
// exactly the server, protocol and routing mode asked for (so an old tunnel,
// or one to another server, is never taken for the new one), then that the
// controller's own published state passes the customer connection proof.
// Both poll, both give up at a deadline, and both stop early when the tunnel
// falls into a fail-closed state.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"
#include "client/app/features/vpn/application/vpn_target_order.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::vpn {

using tunnel::TunnelPhase;
using tunnel::TunnelSnapshot;

// A proof that did not come in time, or an exhausted failover budget (the
// latter without a proof failure). The failover walk treats it as an
// ingress failure.
class NetworkDiagnosisProofTimeoutStateError : public StateError {
 public:
  explicit NetworkDiagnosisProofTimeoutStateError(
      QString message,
      std::optional<product_truth::CustomerConnectionProofFailure> proofFailure = std::nullopt)
      : StateError(std::move(message)), proofFailure_(proofFailure) {}
  QString typeName() const override {
    return QStringLiteral("_NetworkDiagnosisProofTimeoutStateError");
  }
  // Why the last snapshot seen was not a proof.
  const std::optional<product_truth::CustomerConnectionProofFailure>& proofFailure() const {
    return proofFailure_;
  }

 private:
  std::optional<product_truth::CustomerConnectionProofFailure> proofFailure_;
};

// One host snapshot read that did not answer within its bound.
class HostSnapshotPollTimeout : public ClientException {
 public:
  HostSnapshotPollTimeout() : ClientException(QStringLiteral("host snapshot read timed out")) {}
  QString typeName() const override { return QStringLiteral("_HostSnapshotPollTimeout"); }
};

inline constexpr std::chrono::milliseconds kHostSnapshotReadBound{500};
inline constexpr std::chrono::milliseconds kFreshHostProofCeiling{120'000};

// `at` moved on by `by`, held at the ends of the time range instead of
// overflowing (budgets and time-outs are settings).
UtcInstant plusSaturating(UtcInstant at, std::chrono::milliseconds by);

// degraded, permission_required, blocked and error; idle once an active phase was seen.
bool isFailClosedPostConnectState(TunnelPhase phase, bool activeSeen);

// The customer connection proof of a host snapshot for the target, with the
// baseline, requiring a new connected epoch when the baseline was connected.
product_truth::CustomerConnectionProofEvaluation freshConnectedHostRuntimeProof(
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const TunnelSnapshot& snapshot, const std::optional<TunnelSnapshot>& baseline,
    const ResolvedVpnConnectTarget& target);

// What the waits read and how they tell time.
struct ConnectProofEnvironment {
  Scheduler* scheduler = nullptr;
  // The host bridge's snapshot read.
  std::function<QCoro::Task<TunnelSnapshot>()> readHostSnapshot;
  // The tunnel controller's published snapshot, none while it has none.
  std::function<std::optional<TunnelSnapshot>()> publishedSnapshot;
  // Throws when the connect's generation is no longer current.
  std::function<void()> throwIfSuperseded;
  // The failover clock, used whenever a failover deadline is given.
  std::function<UtcInstant()> failoverNow;
  // The host's refusal of this attempt, once the host reported one (its
  // answer comes as a snapshot, which a later read may already have
  // replaced by the tunnel that stayed up); none: nothing refused yet.
  std::function<std::optional<TunnelSnapshot>()> hostRefusal;
  // This build's product contract (none proves no connect).
  std::optional<product_truth::CompiledClientProductContract> contract;
  std::chrono::milliseconds hostProofTimeout{60'000};
  std::chrono::milliseconds pollInterval{250};
  std::chrono::milliseconds canonicalProofBudget{25'000};
};

// The error a connect ends with when the tunnel is fail-closed in
// `snapshot`: a protocol the person's settings rule out stays that (no
// other server would do better), anything else is a state error.
std::exception_ptr failClosedConnectError(const TunnelSnapshot& snapshot, const QString& message);

QCoro::Task<void> awaitFreshHostRuntimeProof(ConnectProofEnvironment env,
                                             std::optional<TunnelSnapshot> baseline,
                                             std::optional<UtcInstant> failoverDeadline,
                                             ResolvedVpnConnectTarget target);

QCoro::Task<void> awaitCanonicalControllerConnectedProof(ConnectProofEnvironment env,
                                                         std::optional<UtcInstant> failoverDeadline,
                                                         ResolvedVpnConnectTarget target);

}  // namespace qm::client::vpn
