#pragma once
// The customer-facing reason of a failed connect, until the account
// subsystem fills it: the reasons the tunnel and connection code name, each
// with its stable snake_case code (the snapshot's raw error code), and the
// connect exceptions that carry one.

#include <QString>

#include <optional>
#include <stdexcept>

namespace qm::client::subscription {

enum class CustomerConnectFailureReason {
  authenticationRequired,
  subscriptionExpired,
  subscriptionSuspended,
  subscriptionUnavailable,
  subscriptionUnverified,
  deviceAllocationPending,
  protectionFailure,
  deviceLimit,
  deviceAccessUnavailable,
  permissionMissing,
  otherVpn,
  profileDamaged,
  protocolUnsupported,
  updateRequired,
  noInternet,
  captivePortal,
  networkRestricted,
  serverUnavailable,
  maintenance,
  noServers,
};

// The stable code, such as "device_allocation_pending".
QString stableCode(CustomerConnectFailureReason reason);
// The reason whose stable code equals `code` exactly, else none.
std::optional<CustomerConnectFailureReason> customerConnectFailureReasonFromCode(
    const std::optional<QString>& code);

class CustomerConnectFailureException : public std::runtime_error {
 public:
  CustomerConnectFailureException(CustomerConnectFailureReason reason, const QString& message)
      : std::runtime_error(message.toStdString()), reason_(reason) {}
  CustomerConnectFailureReason reason() const { return reason_; }

 private:
  CustomerConnectFailureReason reason_;
};

class UpdateRequiredException : public CustomerConnectFailureException {
 public:
  explicit UpdateRequiredException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::updateRequired, message) {}
};

class PlatformProtocolUnsupportedException : public CustomerConnectFailureException {
 public:
  explicit PlatformProtocolUnsupportedException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::protocolUnsupported,
                                        message) {}
};

class SubscriptionBlockedException : public CustomerConnectFailureException {
 public:
  using CustomerConnectFailureException::CustomerConnectFailureException;
};

}  // namespace qm::client::subscription
