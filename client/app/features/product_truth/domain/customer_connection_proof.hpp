#pragma once
// Whether a tunnel snapshot proves a protected connection: a clean
// `connected` phase, fresh runtime activity since the runtime started, the
// routing mode asked for, strict DNS proof when the service demands it, and
// platform protection proof where the product contract requires it. The
// evaluation names the first missing proof. Private-server snapshots follow
// rules of their own.

#include <optional>

#include <QString>

#include "client/app/core/product/product_contract.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client::product_truth {

enum class CustomerProofState { observed, notApplicable, missing, unknown };

enum class CustomerConnectionProofFailure {
  nativeRuntimeMissing,
  serverDrift,
  protocolDrift,
  routingMissing,
  routingDrift,
  connectedEpochMissing,
  runtimeProofStale,
  staleConnectionEpoch,
  dnsApplicabilityUnknown,
  dnsProofMissing,
  platformApplicabilityUnknown,
  appleRouteEnforcementUnknown,
  appleRouteEnforcementMissing,
  appleFullCaptureUnknown,
  appleFullCaptureMissing,
};

// "CustomerProofState.<name>", "CustomerConnectionProofFailure.<name>".
QString toString(CustomerProofState state);
QString toString(CustomerConnectionProofFailure failure);
// The value's name alone, as failures are passed on by name.
QString name(CustomerConnectionProofFailure failure);

struct CustomerConnectionProof {
  bool nativeRuntimeConnected = false;
  bool runtimeProofFresh = false;
  CustomerProofState routing = CustomerProofState::unknown;
  CustomerProofState dns = CustomerProofState::unknown;
  CustomerProofState platformProtection = CustomerProofState::unknown;

  bool isSufficient() const;
  bool operator==(const CustomerConnectionProof&) const = default;
};

struct CustomerConnectionProofEvaluation {
  CustomerConnectionProof proof;
  std::optional<CustomerConnectionProofFailure> failure;

  bool isSufficient() const { return !failure && proof.isSufficient(); }
  bool operator==(const CustomerConnectionProofEvaluation&) const = default;
};

struct CustomerConnectionProofExpectation {
  std::optional<QString> serverId;
  std::optional<QString> protocol;
  std::optional<runtime::RoutingMode> routingMode;
  // The snapshot seen before the connect began.
  std::optional<tunnel::TunnelSnapshot> previousSnapshot;
  // The connect must have produced a new connection epoch.
  bool requireNewEpoch = false;
};

// The contract may be absent (then platform protection is unknown).
CustomerConnectionProofEvaluation evaluateCustomerConnectionProof(
    const std::optional<CompiledClientProductContract>& contract,
    const tunnel::TunnelSnapshot& snapshot,
    const CustomerConnectionProofExpectation& expectation = {});

}  // namespace qm::client::product_truth
