#pragma once
// The one customer-facing answer to "where does this person stand right
// now": access, update, system permission, network, tunnel and service
// health, with the connection proof of the current tunnel snapshot. Derived
// by a pure function from inputs other subsystems own (session,
// subscription, update requirement, tunnel snapshot, product contract,
// platform label, catalogue health, private-server selection), never stored.
// Each field rule is usable alone: the home view model composes its own
// state from them.

#include <QString>

#include <optional>

#include "client/app/core/product/product_contract.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/product_truth/domain/customer_connection_proof.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"

namespace qm::client::session {
struct SessionState;
}
namespace qm::client::subscription {
struct SubscriptionSnapshot;
}
namespace qm::client::settings {
struct UpdateRequirementState;
}
namespace qm::client::catalog {
class VpnCatalogSnapshot;
}

namespace qm::client::product_truth {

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

// "<Enumeration>.<value>".
QString toString(CustomerAccessState value);
QString toString(CustomerUpdateState value);
QString toString(CustomerPermissionState value);
QString toString(CustomerNetworkState value);
QString toString(CustomerTunnelState value);
QString toString(CustomerServiceState value);

struct CanonicalCustomerState {
  CustomerAccessState access = CustomerAccessState::unknown;
  // The backend's runtime-access reason code; none for a private server.
  std::optional<QString> runtimeAccessReasonCode{};
  CustomerUpdateState update = CustomerUpdateState::current;
  CustomerPermissionState permission = CustomerPermissionState::unknown;
  CustomerNetworkState network = CustomerNetworkState::online;
  CustomerTunnelState tunnel = CustomerTunnelState::unconfigured;
  CustomerServiceState service = CustomerServiceState::normal;
  ManagedRecoveryPlatform platform = ManagedRecoveryPlatform::unknown;
  CustomerConnectionProof connectionProof{};
  std::optional<QString> stableErrorCode{};
  std::optional<QString> lastErrorMessage{};
  QString locationLabel{};
  // "Country, City" of the connected server, or whichever of the two is known.
  std::optional<QString> connectedTargetLabel{};

  bool operator==(const CanonicalCustomerState&) const = default;
};

// What the derivation reads. Absent pointers are absent inputs; the pointed
// values only need to outlive the call.
struct CanonicalCustomerInputs {
  QString platformLabel{};
  bool privateServerSelected = false;
  const CompiledClientProductContract* contract = nullptr;
  CustomerServiceState serviceState = CustomerServiceState::normal;
  const session::SessionState* session = nullptr;
  bool sessionLoading = false;
  const subscription::SubscriptionSnapshot* subscription = nullptr;
  bool subscriptionError = false;
  bool subscriptionLoading = false;
  const tunnel::TunnelSnapshot* tunnelSnapshot = nullptr;
  const settings::UpdateRequirementState* updateRequirement = nullptr;
};

CanonicalCustomerState canonicalCustomerStateFromAuthoritativeInputs(
    const CanonicalCustomerInputs& inputs);

// The subscription's fields alone: unverified without verification and
// without the right to connect; then the device limit; then the status.
CustomerAccessState customerAccessStateFromSubscriptionFields(std::optional<bool> canConnect,
                                                              const QString& statusName,
                                                              bool verified,
                                                              bool deviceLimitReached = false);

// idle with a pause deadline is paused; else by the phase's name.
CustomerTunnelState customerTunnelStateFromSnapshot(const tunnel::TunnelSnapshot& snapshot);
// The name lower-cased with every run of blanks, "_" and "-" removed;
// names of no known phase (permissionRequired among them) give unconfigured.
CustomerTunnelState customerTunnelStateFromPhaseName(const QString& name);
CustomerPermissionState customerPermissionStateFromSnapshot(const tunnel::TunnelSnapshot& snapshot,
                                                            const QString& platformLabel);
// required for "permissionrequired" (normalised as above), else granted.
CustomerPermissionState customerPermissionStateFromTunnelPhaseName(const QString& name);
// An error or permission-required snapshot that only the system's settings
// can fix: on Windows a tunnel service that is missing, stopped or refuses
// the pipe; on macOS an unapproved system extension.
bool customerSystemSettingsRecoveryRequired(const tunnel::TunnelSnapshot& snapshot,
                                            const QString& platformLabel);
// A code (in any case, blanks around it) of the tunnel service saying it is
// not there to answer: not installed or not running. Nothing runs a tunnel
// then, and nothing will until the service is started.
bool isStoppedTunnelServiceCode(const QString& code);
// An error or permission-required snapshot whose code (the raw one, else the
// wire name) is one of a stopped tunnel service. Narrower than the settings
// recovery above: a service that refuses the client's pipe still runs, and
// may still hold a tunnel.
bool showsStoppedTunnelService(const tunnel::TunnelSnapshot& snapshot);
CustomerNetworkState customerNetworkStateFromStableErrorCode(const std::optional<QString>& code);
// maintenance when every server says so, incident when every server is in a
// failing health state; any healthy or unlabelled server keeps it normal.
CustomerServiceState customerServiceStateFromCatalog(const catalog::VpnCatalogSnapshot* catalog);

}  // namespace qm::client::product_truth
