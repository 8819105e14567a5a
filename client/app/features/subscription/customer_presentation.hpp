#pragma once
// The customer-facing presentation of a connect failure reason for a given
// customer state.
//
// STAND-IN: this file holds only the shape that screens already call, and
// customerConnectFailurePresentation gives none, so callers fall back to
// their own texts. The customer-state work replaces this file whole with the
// real state, its derivation and the presentation texts.

#include <QString>

#include <optional>

#include "client/app/features/product_truth/customer_connect_failure.hpp"
#include "client/app/features/product_truth/customer_connection_proof.hpp"

namespace qm::client::subscription {

enum class CustomerAccessState {
  unknown,
  unverified,
  unavailable,
  signedOut,
  authenticating,
  active,
  grace,
  expired,
  suspended,
  deviceLimit
};
enum class CustomerUpdateState { current, optional, required, unsupported };
enum class CustomerPermissionState { unknown, required, requesting, granted, denied, damaged };
enum class CustomerNetworkState { online, constrained, captive, offline };
enum class CustomerTunnelState {
  unconfigured,
  disconnected,
  paused,
  preparing,
  connecting,
  connected,
  reconnecting,
  disconnecting,
  degraded,
  blocked,
  error
};
enum class CustomerServiceState { normal, maintenance, incident };
enum class ManagedRecoveryPlatform { unknown };

struct CanonicalCustomerState {
  CustomerAccessState access = CustomerAccessState::unknown;
  std::optional<QString> runtimeAccessReasonCode;
  CustomerUpdateState update = CustomerUpdateState::current;
  CustomerPermissionState permission = CustomerPermissionState::unknown;
  CustomerNetworkState network = CustomerNetworkState::online;
  CustomerTunnelState tunnel = CustomerTunnelState::unconfigured;
  CustomerServiceState service = CustomerServiceState::normal;
  ManagedRecoveryPlatform platform = ManagedRecoveryPlatform::unknown;
  product_truth::CustomerConnectionProof connectionProof;
  std::optional<QString> stableErrorCode;
  std::optional<QString> lastErrorMessage;
  QString locationLabel;
  std::optional<QString> connectedTargetLabel;
};

struct CanonicalCustomerPresentation {
  QString title;
  QString body;
  QString titleRu;
  QString bodyRu;
};

// None until the customer-state work lands (see the note above).
std::optional<CanonicalCustomerPresentation> customerConnectFailurePresentation(
    const CanonicalCustomerState& state, product_truth::CustomerConnectFailureReason reason);

}  // namespace qm::client::subscription
