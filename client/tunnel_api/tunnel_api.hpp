#pragma once
// The tunnel group of the host-API channels, client module's side:
// TunnelControlApi (host API), TunnelEventApi (client API, events from the
// executable), AppInventoryApi, their records and the group's codec.
//
// Custom type bytes of this group: 129 TunnelPhase, 130 TunnelPermissionState,
// 131 TunnelSnapshot, 132 TunnelInstallStatus, 133
// AppleNetworkExtensionRepairResult, 134 LaunchableAppInfo. The client module
// writes every integer (enum indices included) in the 64-bit form and reads
// both forms.

#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/standard_codec.hpp"
#include "client/tunnel_api/tunnel_phase.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace qm::tunnel_api {

// The tunnel's state as the executable reports it. Writers write all 29
// items; a reader needs items 0 to 18 and reads missing later ones as null.
struct TunnelSnapshot {
  TunnelPhase phase = TunnelPhase::idle;
  std::optional<QString> protocol;
  std::optional<QString> serverId;
  std::optional<QString> selectedProtocol;
  std::optional<QString> routingMode;
  std::optional<std::int64_t> connectedSinceEpochMs;
  std::int64_t bytesUp = 0;
  std::int64_t bytesDown = 0;
  std::optional<std::int64_t> lastHandshakeAtEpochMs;
  bool killSwitchArmed = false;
  bool alwaysOnEnabled = false;
  bool lockdownEnabled = false;
  std::optional<bool> includeAllNetworksEnabled;
  std::optional<bool> strictDnsRequired;
  std::optional<bool> strictDnsApplied;
  std::optional<QString> strictDnsProofId;
  std::optional<QString> lastErrorCode;
  std::optional<QString> lastErrorMessage;
  std::optional<bool> enforceRoutesEnabled;
  std::optional<std::int64_t> reserved19;
  std::optional<bool> filteringDegraded;
  std::optional<QString> killSwitchMode;
  std::optional<QString> killSwitchCapability;
  std::optional<std::int64_t> pauseUntilEpochMs;
  std::optional<QString> protectionReasonCode;
  std::optional<std::int64_t> shieldBlockedResponses;
  std::optional<QString> shieldCounterReasonCode;
  std::optional<std::int64_t> appliedWfpFilterCount;
  std::optional<std::int64_t> runtimeStartedAtEpochMs;

  static constexpr std::size_t kItemCount = 29;
  static constexpr std::size_t kRequiredItems = 19;
  EncodableList encode() const;
  static TunnelSnapshot decode(const EncodableList& items);
  bool operator==(const TunnelSnapshot&) const = default;
};

struct TunnelPermissionState {
  bool granted = false;
  bool requiresUserAction = false;
  bool supported = false;
  EncodableList encode() const;
  static TunnelPermissionState decode(const EncodableList& items);
  bool operator==(const TunnelPermissionState&) const = default;
};

struct TunnelInstallStatus {
  bool installed = false;
  bool running = false;
  EncodableList encode() const;
  static TunnelInstallStatus decode(const EncodableList& items);
  bool operator==(const TunnelInstallStatus&) const = default;
};

struct AppleNetworkExtensionRepairResult {
  QString platform;
  bool supported = false;
  QString action;
  std::int64_t profileResetCount = 0;
  std::int64_t profileReloadCount = 0;
  bool thirdPartyProfilesUntouched = false;
  bool onDemandRestored = false;
  std::optional<QString> reason;
  std::optional<QString> errorCode;
  std::optional<QString> errorMessage;
  EncodableList encode() const;
  static AppleNetworkExtensionRepairResult decode(const EncodableList& items);
  bool operator==(const AppleNetworkExtensionRepairResult&) const = default;
};

struct LaunchableAppInfo {
  QString packageName;
  QString label;
  EncodableList encode() const;
  static LaunchableAppInfo decode(const EncodableList& items);
  bool operator==(const LaunchableAppInfo&) const = default;
};

// The tunnel group's codec (one instance for the process).
const StandardMessageCodec& tunnelCodec();

class TunnelControlApi {
 public:
  explicit TunnelControlApi(BinaryMessenger& messenger, QString suffix = {});
  virtual ~TunnelControlApi() = default;

  QCoro::Task<std::optional<TunnelPermissionState>> getPermissionState();
  QCoro::Task<TunnelSnapshot> getSnapshot();
  // The physical network as JSON text.
  QCoro::Task<QString> getPhysicalNetwork();
  QCoro::Task<void> requestPermission();
  QCoro::Task<std::optional<TunnelInstallStatus>> installStatus();
  // A platform's control API may prepare the hand-off before it is sent.
  virtual QCoro::Task<void> connect(QString runtimeBundleJson);
  QCoro::Task<void> disconnect();
  QCoro::Task<bool> prepareForFailover();
  QCoro::Task<void> forgetResumableRuntimeProfile();
  QCoro::Task<void> reconnect();
  QCoro::Task<void> pause(std::int64_t durationMinutes, QString reasonCode,
                          std::optional<QString> host);
  QCoro::Task<void> resume();
  QCoro::Task<QString> getOrCreateAwgClientPublicKey();
  QCoro::Task<void> setKillSwitchEnabled(bool enabled);
  // Diagnostics JSON text.
  QCoro::Task<QString> exportDiagnostics();
  QCoro::Task<std::optional<AppleNetworkExtensionRepairResult>> repairAppleNetworkExtension();

  QString channel(QStringView method) const;

 private:
  QCoro::Task<EncodableValue> call(QString method, std::optional<EncodableList> arguments);
  QCoro::Task<EncodableValue> call(QString method);
  BinaryMessenger* messenger_;
  QString suffix_;
};

// Events from the executable. A handler that throws answers an error reply.
class TunnelEventApiHandler {
 public:
  virtual ~TunnelEventApiHandler() = default;
  virtual void onSnapshot(const TunnelSnapshot& snapshot) = 0;
  virtual void onLogLine(const QString& line) = 0;
  virtual void onUserDisconnectRequested(std::int64_t requestId) = 0;
};

// Registers one handler per TunnelEventApi channel, or removes them all when
// `handler` is null. The handler must outlive its registration.
void setUpTunnelEventApi(BinaryMessenger& messenger, TunnelEventApiHandler* handler,
                         const QString& suffix = {});

class AppInventoryApi {
 public:
  explicit AppInventoryApi(BinaryMessenger& messenger, QString suffix = {});
  // Items may be null.
  QCoro::Task<std::vector<std::optional<LaunchableAppInfo>>> listLaunchableApps();

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

}  // namespace qm::tunnel_api
