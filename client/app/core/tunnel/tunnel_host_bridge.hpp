#pragma once
// The client module's one way to the tunnel: every operation becomes a
// TunnelControlApi call, every host snapshot is mapped into the client's
// TunnelSnapshot and published on a stream, a connect is guarded against a
// concurrent clean-up by the operation generation, and on Windows the
// verified routing-asset file is inlined into the connect hand-off.

#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json_fwd.hpp>

#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/tunnel_api/other_apis.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

namespace qm::client::tunnel {

class NativeReconnectAuthority;

// The client module's repair result (JSON keys in snake_case).
struct AppleNetworkExtensionRepairResult {
  QString platform = QStringLiteral("unknown");
  bool supported = false;
  QString action = QStringLiteral("unknown");
  std::int64_t profileResetCount = 0;
  std::int64_t profileReloadCount = 0;
  bool thirdPartyProfilesUntouched = true;
  bool onDemandRestored = false;
  std::optional<QString> reason;
  std::optional<QString> errorCode;
  std::optional<QString> errorMessage;

  static AppleNetworkExtensionRepairResult fromJson(const nlohmann::json& object);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AppleNetworkExtensionRepairResult&) const = default;
};

class TunnelHostBridge {
 public:
  virtual ~TunnelHostBridge() = default;
  virtual QCoro::Task<void> connect(QString handoff) = 0;
  virtual QCoro::Task<void> disconnect() = 0;
  virtual QCoro::Task<void> reconnect() = 0;
  virtual QCoro::Task<TunnelSnapshot> getSnapshot() = 0;
  virtual BroadcastStream<TunnelSnapshot>& snapshots() = 0;
  virtual QCoro::Task<void> setKillSwitchEnabled(bool enabled) = 0;
  virtual QCoro::Task<QString> exportDiagnostics() = 0;
  virtual QCoro::Task<QString> getOrCreateAwgClientPublicKey() = 0;
  virtual QCoro::Task<void> forgetResumableRuntimeProfile() = 0;
  virtual QCoro::Task<AppleNetworkExtensionRepairResult> repairAppleNetworkExtension() = 0;
  virtual void dispose() = 0;
};

class PhysicalNetworkHostBridge {
 public:
  virtual ~PhysicalNetworkHostBridge() = default;
  virtual QCoro::Task<PhysicalNetworkSnapshot> getPhysicalNetwork() = 0;
};

class NativePauseHostBridge {
 public:
  virtual ~NativePauseHostBridge() = default;
  virtual QCoro::Task<void> pause(std::int64_t durationMinutes) = 0;
  virtual QCoro::Task<void> resume() = 0;
};

class NativeFailoverHostBridge {
 public:
  virtual ~NativeFailoverHostBridge() = default;
  virtual QCoro::Task<bool> prepareForFailover() = 0;
};

// The service manager's word on the tunnel service, asked without the
// service's pipe: reading it wakes nothing of the service.
class TunnelServiceStatusHostBridge {
 public:
  virtual ~TunnelServiceStatusHostBridge() = default;
  virtual QCoro::Task<tunnel_api::TunnelInstallStatus> installStatus() = 0;
};

class WifiIdentityPermissionHostBridge {
 public:
  virtual ~WifiIdentityPermissionHostBridge() = default;
  virtual QCoro::Task<tunnel_api::WifiIdentityPermissionResult> requestWifiIdentityPermission() = 0;
  virtual QCoro::Task<bool> openAppPermissionSettings() = 0;
};

// The one log line of a disconnect the client sends the host, naming why:
// every road that sends one (the coordinator, a sign-out, a pause) logs it
// once per request, however often its wait asks the host again.
QString disconnectRequestedLine(const QString& cause);

// The host's snapshot record as the client's value. Fails when a time is
// outside what a date-time can hold.
TunnelSnapshot mapHostSnapshot(const tunnel_api::TunnelSnapshot& host);

class ChannelTunnelHostBridge final : public TunnelHostBridge,
                                      public PhysicalNetworkHostBridge,
                                      public NativePauseHostBridge,
                                      public NativeFailoverHostBridge,
                                      public WifiIdentityPermissionHostBridge,
                                      public TunnelServiceStatusHostBridge,
                                      private tunnel_api::TunnelEventApiHandler {
 public:
  static constexpr std::size_t kRecentLineLimit = 200;

  struct Options {
    // Default: the generated control API with the empty suffix.
    std::shared_ptr<tunnel_api::TunnelControlApi> controlApi;
    std::optional<QString> notificationSessionApiBaseUrl;
    bool registerEventApi = true;
    // Default: the shared (disabled) authority.
    NativeReconnectAuthority* authority = nullptr;
  };

  ChannelTunnelHostBridge(tunnel_api::BinaryMessenger& messenger, Options options);
  ~ChannelTunnelHostBridge() override;

  QCoro::Task<void> connect(QString handoff) override;
  QCoro::Task<void> disconnect() override;
  QCoro::Task<void> reconnect() override;
  QCoro::Task<TunnelSnapshot> getSnapshot() override;
  BroadcastStream<TunnelSnapshot>& snapshots() override { return snapshots_; }
  QCoro::Task<void> setKillSwitchEnabled(bool enabled) override;
  QCoro::Task<QString> exportDiagnostics() override;
  QCoro::Task<QString> getOrCreateAwgClientPublicKey() override;
  QCoro::Task<void> forgetResumableRuntimeProfile() override;
  QCoro::Task<AppleNetworkExtensionRepairResult> repairAppleNetworkExtension() override;
  void dispose() override;

  QCoro::Task<PhysicalNetworkSnapshot> getPhysicalNetwork() override;
  QCoro::Task<void> pause(std::int64_t durationMinutes) override;
  QCoro::Task<void> resume() override;
  QCoro::Task<bool> prepareForFailover() override;
  QCoro::Task<tunnel_api::WifiIdentityPermissionResult> requestWifiIdentityPermission() override;
  QCoro::Task<bool> openAppPermissionSettings() override;
  QCoro::Task<tunnel_api::TunnelInstallStatus> installStatus() override;
  QCoro::Task<bool> releaseFailedInitialAttempt(QString attemptId);
  QCoro::Task<void> primeNotificationSessionContext();

  BroadcastStream<std::int64_t>& userDisconnectRequests() { return userDisconnects_; }
  BroadcastStream<QString>& logLines() { return logLines_; }
  const std::deque<QString>& recentLines() const { return recentLines_; }
  std::int64_t operationGeneration() const { return generation_; }
  bool isDisposed() const { return disposed_; }
  // The host-API messenger, for the other host APIs on the same channels.
  tunnel_api::BinaryMessenger& messenger() const { return *messenger_; }

 private:
  void onSnapshot(const tunnel_api::TunnelSnapshot& snapshot) override;
  void onLogLine(const QString& line) override;
  void onUserDisconnectRequested(std::int64_t requestId) override;

  tunnel_api::BinaryMessenger* messenger_;
  std::shared_ptr<tunnel_api::TunnelControlApi> controlApi_;
  std::optional<QString> notificationBase_;
  bool registersEvents_;
  NativeReconnectAuthority* authority_;
  BroadcastStream<TunnelSnapshot> snapshots_;
  BroadcastStream<QString> logLines_;
  BroadcastStream<std::int64_t> userDisconnects_;
  std::deque<QString> recentLines_;
  bool disposed_ = false;
  std::int64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The routing-asset file size bounds of the hand-off (1 byte to 8 MiB).
inline constexpr std::int64_t kMaxRoutingAssetBytes = 8'388'608;

// The hand-off with its verified routing asset's file replaced by the file's
// bytes as `content_base64`; any other text unchanged. Fails with the host
// error "invalid_routing_asset" when the file is missing, empty, too large or
// unreadable.
QString inlineVerifiedRoutingAssetContent(const QString& handoff);

// The client's control API on Windows: a connect inlines the routing asset first.
class WindowsTunnelControlApi final : public tunnel_api::TunnelControlApi {
 public:
  using tunnel_api::TunnelControlApi::TunnelControlApi;
  QCoro::Task<void> connect(QString runtimeBundleJson) override;
};

std::shared_ptr<ChannelTunnelHostBridge> createPlatformTunnelHostBridge(
    tunnel_api::BinaryMessenger& messenger);

// The host capabilities named in a diagnostics export: a top-level
// `host_capabilities` list when present, else one inside the text of a
// `diagnostics` member; only a list of strings counts; any other JSON, the
// empty set. None when the text, or the text inside, is not JSON: that is no
// answer of the host's.
std::optional<std::set<QString>> hostCapabilitiesFromDiagnostics(const QString& text);

extern const Provider<std::shared_ptr<TunnelHostBridge>> tunnelHostBridgeProvider;
extern const Provider<bool> nativePauseSupportedProvider;
// What the host can run, from the bridge's diagnostics export. A read that
// failed (the service stopped or unreachable, an export that is not JSON)
// fails the provider: it is not the empty set of a host that answered.
extern const AsyncProvider<std::set<QString>> tunnelRuntimeCapabilitiesProvider;

// The host's runtime capabilities as the provider holds them, read from the
// host again when its last read failed. Fails with the read's failure while
// the host still cannot be read.
QCoro::Task<std::set<QString>> readTunnelRuntimeCapabilities(ProviderContainer& container);

}  // namespace qm::client::tunnel
