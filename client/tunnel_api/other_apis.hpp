#pragma once
// The smaller host-API groups, client module's side, each with its own codec:
// device metadata (129 DeviceMetadata), startup task (129
// WindowsStartupTaskState, 130 WindowsStartupTaskStatus), Wi-Fi identity (129
// WifiIdentityPermissionResult), quick connect and initial attempt (no custom
// values). The Windows host serves only the first two; calls on the others
// fail with "channel-error" there.

#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/standard_codec.hpp"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace qm::tunnel_api {

// --- device metadata ---

struct DeviceMetadata {
  std::optional<QString> deviceName;
  std::optional<QString> manufacturer;
  std::optional<QString> model;
  std::optional<QString> osVersion;
  std::optional<QString> hardwareIdentity;  // item 4; may be missing from the list
  EncodableList encode() const;
  static DeviceMetadata decode(const EncodableList& items);
  bool operator==(const DeviceMetadata&) const = default;
};

const StandardMessageCodec& deviceMetadataCodec();

class DeviceMetadataApi {
 public:
  explicit DeviceMetadataApi(BinaryMessenger& messenger, QString suffix = {});
  QCoro::Task<DeviceMetadata> read();

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

// --- startup task ---

enum class WindowsStartupTaskState : std::int32_t {
  unavailable,
  disabled,
  disabledByUser,
  disabledByPolicy,
  enabled,
  unknown,
};
inline constexpr std::int64_t kWindowsStartupTaskStateCount = 6;

struct WindowsStartupTaskStatus {
  bool packaged = false;
  bool available = false;
  WindowsStartupTaskState state = WindowsStartupTaskState::unavailable;
  std::optional<QString> message;
  EncodableList encode() const;
  static WindowsStartupTaskStatus decode(const EncodableList& items);
  bool operator==(const WindowsStartupTaskStatus&) const = default;
};

const StandardMessageCodec& startupTaskCodec();

class WindowsStartupTaskApi {
 public:
  explicit WindowsStartupTaskApi(BinaryMessenger& messenger, QString suffix = {});
  QCoro::Task<std::optional<WindowsStartupTaskStatus>> getStartupTaskStatus();
  QCoro::Task<WindowsStartupTaskStatus> setStartupTaskEnabled(bool enabled);

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

// --- Wi-Fi identity ---

enum class WifiIdentityPermissionResult : std::int32_t { granted, denied, permanentlyDenied };
inline constexpr std::int64_t kWifiIdentityPermissionResultCount = 3;

const StandardMessageCodec& wifiIdentityCodec();

class WifiIdentityPermissionApi {
 public:
  explicit WifiIdentityPermissionApi(BinaryMessenger& messenger, QString suffix = {});
  QCoro::Task<WifiIdentityPermissionResult> requestWifiIdentityPermission();
  QCoro::Task<bool> openAppPermissionSettings();

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

// --- quick connect ---

const StandardMessageCodec& quickConnectCodec();

class QuickConnectHostApi {
 public:
  explicit QuickConnectHostApi(BinaryMessenger& messenger, QString suffix = {});
  QCoro::Task<bool> consumeOpenConnectIntent();
  QCoro::Task<std::optional<QString>> peekPendingRoutingModeIntent();
  QCoro::Task<void> clearPendingRoutingModeIntent();

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

class QuickConnectClientApiHandler {
 public:
  virtual ~QuickConnectClientApiHandler() = default;
  // Must answer at once; start longer work without waiting for it.
  virtual void onQuickConnectIntentAvailable() = 0;
};

// Registers the handler, or removes it when `handler` is null.
void setUpQuickConnectClientApi(BinaryMessenger& messenger, QuickConnectClientApiHandler* handler,
                                const QString& suffix = {});

// --- initial attempt ---

const StandardMessageCodec& initialAttemptCodec();

class AndroidInitialAttemptApi {
 public:
  explicit AndroidInitialAttemptApi(BinaryMessenger& messenger, QString suffix = {});
  QCoro::Task<bool> releaseFailedInitialAttempt(QString initialAttemptId);

 private:
  BinaryMessenger* messenger_;
  QString suffix_;
};

}  // namespace qm::tunnel_api
