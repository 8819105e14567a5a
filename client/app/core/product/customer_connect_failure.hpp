#pragma once
// The customer-facing reason of a failed connect. Whatever broke (a gate of
// the client, the backend, the network, the tunnel service) is reduced to one
// reason whose stable code doubles as the presentation key, so a reason
// survives being written into a tunnel snapshot as its raw error code and
// read back. Also the exceptions the connect gates throw to carry a reason.

#include <QString>

#include <exception>
#include <optional>

#include "client/core/client_error.hpp"

namespace qm::client::tunnel {
class TunnelSnapshot;
}

namespace qm::client::product_truth {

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

// The reason of a stable, tunnel, backend or host code (trimmed and
// lower-cased): a reason's own code, else a known synonym, else by the
// response status: 426 update required, 401 signed out, 500 and above a
// service incident, anything else (or no status) unknown.
CustomerConnectFailureReason customerConnectFailureReasonFromCode(
    const std::optional<QString>& code, std::optional<int> statusCode = std::nullopt);

// The reason a thrown error stands for; unknown for errors of no known kind.
CustomerConnectFailureReason customerConnectFailureReasonFromError(const std::exception_ptr& error);

// The reason a subscription refuses connecting, or none when it does not.
std::optional<CustomerConnectFailureReason> customerSubscriptionBlockReason(
    std::optional<bool> canConnect, bool deviceLimitReached,
    const std::optional<QString>& runtimeAccessReasonCode, const QString& statusName,
    bool verified);

// The stable failure code of a tunnel snapshot: its raw error code when that
// is exactly a reason's code, else the wire name of its error code, else the
// raw code (which may be none).
std::optional<QString> customerStableConnectFailureCode(const tunnel::TunnelSnapshot& snapshot);

class CustomerConnectFailureException : public ClientException {
 public:
  explicit CustomerConnectFailureException(CustomerConnectFailureReason reason,
                                           const QString& message = {})
      : ClientException(message), reason_(reason) {}
  CustomerConnectFailureReason reason() const { return reason_; }
  QString typeName() const override { return QStringLiteral("CustomerConnectFailureException"); }
  // The text form: the type name, or "<type name>(<message>)" for the
  // exceptions that carry a message.
  virtual QString toString() const { return typeName(); }

 private:
  CustomerConnectFailureReason reason_;
};

// A connect step that needs a signed-in session and has none.
class SessionExpiredException : public CustomerConnectFailureException {
 public:
  explicit SessionExpiredException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::authenticationRequired,
                                        message) {}
  QString typeName() const override { return QStringLiteral("SessionExpiredException"); }
  QString toString() const override;
};

// The connect gate's fresh subscription does not allow connecting.
class SubscriptionBlockedException : public CustomerConnectFailureException {
 public:
  SubscriptionBlockedException(CustomerConnectFailureReason reason, const QString& message)
      : CustomerConnectFailureException(reason, message) {}
  QString typeName() const override { return QStringLiteral("SubscriptionBlockedException"); }
  QString toString() const override;
};

// A required client update blocks connecting.
class UpdateRequiredException : public CustomerConnectFailureException {
 public:
  explicit UpdateRequiredException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::updateRequired, message) {}
  QString typeName() const override { return QStringLiteral("UpdateRequiredException"); }
  QString toString() const override;
};

// The platform, the protocol or the host bridge cannot run a managed tunnel.
class PlatformProtocolUnsupportedException : public CustomerConnectFailureException {
 public:
  explicit PlatformProtocolUnsupportedException(const QString& message)
      : CustomerConnectFailureException(CustomerConnectFailureReason::protocolUnsupported,
                                        message) {}
  QString typeName() const override {
    return QStringLiteral("PlatformProtocolUnsupportedException");
  }
  QString toString() const override;
};

}  // namespace qm::client::product_truth
