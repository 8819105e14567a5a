#pragma once
// Whether a tunnel snapshot proves a connect, until the account subsystem
// fills the whole evaluation: the snapshot must be a clean `connected` one,
// match the expected server, protocol and routing mode, carry its connection
// epoch and, when a new epoch is required, one that differs from the
// snapshot seen before the connect. A private-profile snapshot needs a clean
// `connected` phase and its epoch. Strict DNS and platform protection are
// not evaluated here and count as not applicable.

#include <optional>

#include <QString>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client::subscription {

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
};

struct CustomerConnectionProofEvaluation {
  CustomerConnectionProof proof;
  std::optional<CustomerConnectionProofFailure> failure;

  bool isSufficient() const { return !failure && proof.isSufficient(); }
};

struct CustomerConnectionProofExpectation {
  std::optional<QString> serverId;
  std::optional<QString> protocol;
  std::optional<runtime::RoutingMode> routingMode;
  // The snapshot seen before the connect began.
  std::optional<tunnel::TunnelSnapshot> previousSnapshot;
  bool requireNewEpoch = false;
};

CustomerConnectionProofEvaluation evaluateCustomerConnectionProof(
    const tunnel::TunnelSnapshot& snapshot,
    const CustomerConnectionProofExpectation& expectation = {});

}  // namespace qm::client::subscription
