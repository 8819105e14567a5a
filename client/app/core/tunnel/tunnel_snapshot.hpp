#pragma once
// The client module's view of the tunnel: one immutable TunnelSnapshot value
// (a different type from the host-API record of the same name), its
// TunnelPhase, and the tunnel error codes with their wire strings.

#include "client/core/iso8601.hpp"
#include "client/tunnel_api/tunnel_phase.hpp"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

namespace qm::client::tunnel {

using tunnel_api::TunnelPhase;

// The phase's name, such as "connected".
QString toString(TunnelPhase phase);

enum class TunnelErrorCode {
  permissionDenied,
  otherAlwaysOnVpn,
  vpnPreempted,
  subscriptionBlocked,
  authenticationFailed,
  updateRequired,
  runtimeBundleInvalid,
  protocolUnsupported,
  bootstrapDnsFailed,
  hostStartFailed,
  handshakeTimeout,
  engineCrashed,
  killSwitchArmFailed,
  networkUnavailable,
  networkValidationLost,
  networkSuspended,
  networkRestricted,
  networkBlocked,
  networkChanged,
  networkDnsRouteChanged,
  networkCaptivePortal,
  networkMonitorUnavailable,
  dnsMismatch,
  routeMismatch,
  osProfileRejected,
  disconnectFailed,
  noActiveSession,
};

// The snake_case wire string that the host and the service send.
QString toWire(TunnelErrorCode code);
// The code whose wire string equals `wire` exactly (case-sensitive), else none.
std::optional<TunnelErrorCode> tunnelErrorCodeFromWire(const std::optional<QString>& wire);

class TunnelSnapshot {
 public:
  // Every field, by name; `phase` is required, the rest default as shown.
  struct Fields {
    TunnelPhase phase;
    std::optional<QString> protocol{};
    std::optional<QString> serverId{};
    std::optional<QString> serverDisplayName{};
    std::optional<QString> selectedProtocol{};
    std::optional<QString> routingMode{};
    std::optional<UtcMicros> connectedSince{};
    std::optional<UtcMicros> runtimeStartedAt{};
    std::int64_t bytesUp = 0;
    std::int64_t bytesDown = 0;
    std::optional<UtcMicros> lastHandshakeAt{};
    bool killSwitchArmed = false;
    std::optional<QString> killSwitchMode{};
    std::optional<QString> killSwitchCapability{};
    std::optional<std::int64_t> pauseUntilEpochMs{};
    std::optional<QString> protectionReasonCode{};
    std::optional<std::int64_t> shieldBlockedResponses{};
    std::optional<QString> shieldCounterReasonCode{};
    std::optional<std::int64_t> appliedWfpFilterCount{};
    bool alwaysOnEnabled = false;
    bool lockdownEnabled = false;
    std::optional<bool> enforceRoutesEnabled{};
    std::optional<bool> includeAllNetworksEnabled{};
    std::optional<bool> strictDnsRequired{};
    std::optional<bool> strictDnsApplied{};
    std::optional<QString> strictDnsProofId{};
    std::optional<bool> filteringDegraded{};
    std::optional<TunnelErrorCode> lastErrorCode{};
    std::optional<QString> rawLastErrorCode{};
    std::optional<QString> lastErrorMessage{};
    std::optional<QString> exitIp{};
    std::optional<QString> country{};
    std::optional<QString> city{};
    std::optional<std::int64_t> reservedValue{};

    bool operator==(const Fields&) const = default;
  };

  // The overrides and clear flags of copyWith. A set clear flag empties its
  // field even when an override is given; clearLastErrorCode also empties
  // rawLastErrorCode.
  struct Changes {
    std::optional<TunnelPhase> phase{};
    std::optional<QString> serverId{};
    std::optional<QString> serverDisplayName{};
    std::optional<QString> selectedProtocol{};
    std::optional<QString> routingMode{};
    std::optional<bool> killSwitchArmed{};
    std::optional<bool> lockdownEnabled{};
    std::optional<TunnelErrorCode> lastErrorCode{};
    std::optional<QString> rawLastErrorCode{};
    std::optional<QString> lastErrorMessage{};
    bool clearConnectedSince = false;
    bool clearLastErrorCode = false;
    bool clearLastErrorMessage = false;
    bool clearLastHandshakeAt = false;
    bool clearRawLastErrorCode = false;
    bool clearServerDisplayName = false;
  };

  explicit TunnelSnapshot(Fields fields) : f_(std::move(fields)) {}

  // The value readers take when no snapshot is known yet.
  static TunnelSnapshot idle() { return TunnelSnapshot(Fields{.phase = TunnelPhase::idle}); }

  TunnelSnapshot copyWith(const Changes& changes) const;

  const Fields& fields() const { return f_; }
  TunnelPhase phase() const { return f_.phase; }
  const std::optional<QString>& protocol() const { return f_.protocol; }
  const std::optional<QString>& serverId() const { return f_.serverId; }
  const std::optional<QString>& serverDisplayName() const { return f_.serverDisplayName; }
  const std::optional<QString>& selectedProtocol() const { return f_.selectedProtocol; }
  const std::optional<QString>& routingMode() const { return f_.routingMode; }
  const std::optional<UtcMicros>& connectedSince() const { return f_.connectedSince; }
  const std::optional<UtcMicros>& runtimeStartedAt() const { return f_.runtimeStartedAt; }
  std::int64_t bytesUp() const { return f_.bytesUp; }
  std::int64_t bytesDown() const { return f_.bytesDown; }
  const std::optional<UtcMicros>& lastHandshakeAt() const { return f_.lastHandshakeAt; }
  bool killSwitchArmed() const { return f_.killSwitchArmed; }
  const std::optional<QString>& killSwitchMode() const { return f_.killSwitchMode; }
  const std::optional<QString>& killSwitchCapability() const { return f_.killSwitchCapability; }
  const std::optional<std::int64_t>& pauseUntilEpochMs() const { return f_.pauseUntilEpochMs; }
  const std::optional<QString>& protectionReasonCode() const { return f_.protectionReasonCode; }
  const std::optional<std::int64_t>& shieldBlockedResponses() const {
    return f_.shieldBlockedResponses;
  }
  const std::optional<QString>& shieldCounterReasonCode() const {
    return f_.shieldCounterReasonCode;
  }
  const std::optional<std::int64_t>& appliedWfpFilterCount() const {
    return f_.appliedWfpFilterCount;
  }
  bool alwaysOnEnabled() const { return f_.alwaysOnEnabled; }
  bool lockdownEnabled() const { return f_.lockdownEnabled; }
  const std::optional<bool>& enforceRoutesEnabled() const { return f_.enforceRoutesEnabled; }
  const std::optional<bool>& includeAllNetworksEnabled() const {
    return f_.includeAllNetworksEnabled;
  }
  const std::optional<bool>& strictDnsRequired() const { return f_.strictDnsRequired; }
  const std::optional<bool>& strictDnsApplied() const { return f_.strictDnsApplied; }
  const std::optional<QString>& strictDnsProofId() const { return f_.strictDnsProofId; }
  const std::optional<bool>& filteringDegraded() const { return f_.filteringDegraded; }
  const std::optional<TunnelErrorCode>& lastErrorCode() const { return f_.lastErrorCode; }
  const std::optional<QString>& rawLastErrorCode() const { return f_.rawLastErrorCode; }
  const std::optional<QString>& lastErrorMessage() const { return f_.lastErrorMessage; }
  const std::optional<QString>& exitIp() const { return f_.exitIp; }
  const std::optional<QString>& country() const { return f_.country; }
  const std::optional<QString>& city() const { return f_.city; }
  const std::optional<std::int64_t>& reservedValue() const { return f_.reservedValue; }

  // Phases resolvingRuntimeBundle through reconnecting.
  bool isActive() const;
  // Active or error; or the kill switch is armed; or idle with a pause deadline.
  bool canDisconnect() const;
  bool isPrivateProfile() const;
  bool isHostOwnedEngineRollback() const;
  bool hasAppliedStrictDnsProof() const;
  // The running engine has really carried the tunnel since it started.
  bool hasFreshRuntimeProof(bool requireReceivedTraffic) const;

  // "TunnelSnapshot(phase=TunnelPhase.<name>, protocol=..., server=...,
  // routingMode=..., exitIp=..., country=..., city=..., strictDnsApplied=...)",
  // absent values as "null".
  QString toString() const;
  std::size_t hash() const noexcept;
  friend bool operator==(const TunnelSnapshot&, const TunnelSnapshot&) = default;

 private:
  Fields f_;
};

std::ostream& operator<<(std::ostream& os, const TunnelSnapshot& v);

}  // namespace qm::client::tunnel
