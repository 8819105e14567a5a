#pragma once
// The customer-facing reason of a failed connect, until the account
// subsystem fills it: every reason with its stable code (the code a failure
// snapshot carries as its raw error code), the mappers from codes, errors and
// subscription state to a reason, and the connect exceptions that carry one.

#include <QString>

#include <exception>
#include <optional>

#include "client/core/client_error.hpp"

namespace qm::client::subscription {

enum class CustomerConnectFailureReason {
  subscriptionUnverified,
  subscriptionExpired,
  subscriptionSuspended,
  subscriptionUnavailable,
  deviceLimit,
  deviceAllocationPending,
  deviceAccessUnavailable,
  authenticationRequired,
  maintenance,
  serverUnavailable,
  noServers,
  noInternet,
  apiUnreachable,
  networkRestricted,
  captivePortal,
  transportFailure,
  updateRequired,
  permissionMissing,
  otherVpn,
  profileDamaged,
  protocolUnsupported,
  runtimeInvalid,
  hostFailure,
  protectionFailure,
  unknown,
};

// The stable code, such as "access.device_pending".
QString stableCode(CustomerConnectFailureReason reason);
// "CustomerConnectFailureReason.<name>".
QString toString(CustomerConnectFailureReason reason);

// The reason of a code (trimmed, lower-cased): a stable code, else a known
// synonym, else by the response status: 426 update required, 401 signed out,
// 500 and above a service incident, anything else unknown.
CustomerConnectFailureReason customerConnectFailureReasonFromCode(
    const std::optional<QString>& code, std::optional<int> statusCode = std::nullopt);

// The reason a thrown error stands for; unknown for errors of no known kind.
CustomerConnectFailureReason customerConnectFailureReasonFromError(const std::exception_ptr& error);

// The reason a subscription refuses connecting, or none when it does not.
std::optional<CustomerConnectFailureReason> customerSubscriptionBlockReason(
    std::optional<bool> canConnect, bool deviceLimitReached,
    const std::optional<QString>& runtimeAccessReasonCode, const QString& statusName,
    bool verified);

class CustomerConnectFailureException : public ClientException {
 public:
  CustomerConnectFailureException(CustomerConnectFailureReason reason, const QString& message)
      : ClientException(message), reason_(reason) {}
  CustomerConnectFailureReason reason() const { return reason_; }
  QString typeName() const override { return QStringLiteral("CustomerConnectFailureException"); }

 private:
  CustomerConnectFailureReason reason_;
};

class UpdateRequiredException : public CustomerConnectFailureException {
 public:
  explicit UpdateRequiredException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::updateRequired, message) {}
  QString typeName() const override { return QStringLiteral("UpdateRequiredException"); }
};

class PlatformProtocolUnsupportedException : public CustomerConnectFailureException {
 public:
  explicit PlatformProtocolUnsupportedException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::protocolUnsupported,
                                        message) {}
  QString typeName() const override {
    return QStringLiteral("PlatformProtocolUnsupportedException");
  }
};

class SubscriptionBlockedException : public CustomerConnectFailureException {
 public:
  using CustomerConnectFailureException::CustomerConnectFailureException;
  QString typeName() const override { return QStringLiteral("SubscriptionBlockedException"); }
};

}  // namespace qm::client::subscription
