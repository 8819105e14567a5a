/*
 * Declares the data and interfaces through which host and client module talk about the tunnel. A
 * TunnelControlApi implementation receives calls once SetUp has bound it, and answers either by
 * return value or through a callback; TunnelEventApi carries snapshots the other way. Both
 * directions share one codec, which moves records as lists ordered like their fields. Required
 * fields are constructor parameters and nullable ones are set afterwards, so field order,
 * constructor, ToList and FromList form one contract.
 */
#pragma once
// The executable's side of the tunnel namespace: records with their list
// forms, the codec serializer (custom ids 129..134), the abstract
// TunnelControlApi with SetUp, and the TunnelEventApi sender.

#include "client/host/host_api/host_api_common.hpp"
#include "client/host/host_api/record_fields.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::host_api {

// The numbers travel on the wire as they are, so the values must stay fixed and match those of the
// client module; a new phase needs a new number.
enum class TunnelPhase : std::int32_t {
  kIdle = 0,
  kPermissionRequired = 1,
  kResolvingRuntimeBundle = 2,
  kInstallingProfile = 3,
  kStartingHost = 4,
  kArmingKillSwitch = 5,
  kHandshaking = 6,
  kConnected = 7,
  kDegraded = 8,
  kReconnecting = 9,
  kDisconnecting = 10,
  kBlocked = 11,
  kError = 12,
};

class TunnelPermissionState {
 public:
  // Three bools in a row: a swapped argument compiles without complaint, so keep to the order
  // granted, requires_user_action, supported.
  TunnelPermissionState(bool granted, bool requires_user_action, bool supported)
      : granted_(granted), requires_user_action_(requires_user_action), supported_(supported) {}
  QM_HOST_API_FIELD(bool, granted)
  QM_HOST_API_FIELD(bool, requires_user_action)
  QM_HOST_API_FIELD(bool, supported)
 public:
  EncodableList ToList() const;
  static TunnelPermissionState FromList(const EncodableList& list);
  bool operator==(const TunnelPermissionState&) const = default;
};

// A picture of the tunnel at one moment. Phase, the two byte counters and three protection flags
// must be known to build one; what else is known is added through the setters.
class TunnelSnapshot {
 public:
  TunnelSnapshot(TunnelPhase phase, std::int64_t bytes_up, std::int64_t bytes_down,
                 bool kill_switch_armed, bool always_on_enabled, bool lockdown_enabled)
      : phase_(phase),
        bytes_up_(bytes_up),
        bytes_down_(bytes_down),
        kill_switch_armed_(kill_switch_armed),
        always_on_enabled_(always_on_enabled),
        lockdown_enabled_(lockdown_enabled) {}
  // The fields are declared in list order: phase is position 0 and runtime_started_at_epoch_ms is
  // position 28. Keeping them so makes the numeric indexes in FromList checkable by counting.
  QM_HOST_API_FIELD(TunnelPhase, phase)
  QM_HOST_API_NULLABLE_TEXT_FIELD(protocol)
  QM_HOST_API_NULLABLE_TEXT_FIELD(server_id)
  QM_HOST_API_NULLABLE_TEXT_FIELD(selected_protocol)
  QM_HOST_API_NULLABLE_TEXT_FIELD(routing_mode)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, connected_since_epoch_ms)
  QM_HOST_API_FIELD(std::int64_t, bytes_up)
  QM_HOST_API_FIELD(std::int64_t, bytes_down)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, last_handshake_at_epoch_ms)
  QM_HOST_API_FIELD(bool, kill_switch_armed)
  QM_HOST_API_FIELD(bool, always_on_enabled)
  QM_HOST_API_FIELD(bool, lockdown_enabled)
  QM_HOST_API_NULLABLE_FIELD(bool, include_all_networks_enabled)
  QM_HOST_API_NULLABLE_FIELD(bool, strict_dns_required)
  QM_HOST_API_NULLABLE_FIELD(bool, strict_dns_applied)
  QM_HOST_API_NULLABLE_TEXT_FIELD(strict_dns_proof_id)
  QM_HOST_API_NULLABLE_TEXT_FIELD(last_error_code)
  QM_HOST_API_NULLABLE_TEXT_FIELD(last_error_message)
  QM_HOST_API_NULLABLE_FIELD(bool, enforce_routes_enabled)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, reserved19)
  QM_HOST_API_NULLABLE_FIELD(bool, filtering_degraded)
  QM_HOST_API_NULLABLE_TEXT_FIELD(kill_switch_mode)
  QM_HOST_API_NULLABLE_TEXT_FIELD(kill_switch_capability)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, pause_until_epoch_ms)
  QM_HOST_API_NULLABLE_TEXT_FIELD(protection_reason_code)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, shield_blocked_responses)
  QM_HOST_API_NULLABLE_TEXT_FIELD(shield_counter_reason_code)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, applied_wfp_filter_count)
  QM_HOST_API_NULLABLE_FIELD(std::int64_t, runtime_started_at_epoch_ms)
 public:
  EncodableList ToList() const;
  // Expects the layout ToList produces; nullable items that are null stay unset in the result.
  static TunnelSnapshot FromList(const EncodableList& list);
  // Compares all fields, the counters included, so two snapshots that differ only in bytes_up are
  // unequal.
  bool operator==(const TunnelSnapshot&) const = default;
};

class TunnelInstallStatus {
 public:
  // installed comes before running here and in the list, at positions 0 and 1.
  TunnelInstallStatus(bool installed, bool running) : installed_(installed), running_(running) {}
  QM_HOST_API_FIELD(bool, installed)
  QM_HOST_API_FIELD(bool, running)
 public:
  EncodableList ToList() const;
  static TunnelInstallStatus FromList(const EncodableList& list);
  bool operator==(const TunnelInstallStatus&) const = default;
};

class AppleNetworkExtensionRepairResult {
 public:
  // Takes the seven required fields, which are list positions 0 to 6. The reason and the two error
  // texts are set separately when there is something to tell.
  AppleNetworkExtensionRepairResult(std::string_view platform, bool supported,
                                    std::string_view action, std::int64_t profile_reset_count,
                                    std::int64_t profile_reload_count,
                                    bool third_party_profiles_untouched, bool on_demand_restored)
      : platform_(platform),
        supported_(supported),
        action_(action),
        profile_reset_count_(profile_reset_count),
        profile_reload_count_(profile_reload_count),
        third_party_profiles_untouched_(third_party_profiles_untouched),
        on_demand_restored_(on_demand_restored) {}
  QM_HOST_API_TEXT_FIELD(platform)
  QM_HOST_API_FIELD(bool, supported)
  QM_HOST_API_TEXT_FIELD(action)
  QM_HOST_API_FIELD(std::int64_t, profile_reset_count)
  QM_HOST_API_FIELD(std::int64_t, profile_reload_count)
  QM_HOST_API_FIELD(bool, third_party_profiles_untouched)
  QM_HOST_API_FIELD(bool, on_demand_restored)
  QM_HOST_API_NULLABLE_TEXT_FIELD(reason)
  QM_HOST_API_NULLABLE_TEXT_FIELD(error_code)
  QM_HOST_API_NULLABLE_TEXT_FIELD(error_message)
 public:
  EncodableList ToList() const;
  static AppleNetworkExtensionRepairResult FromList(const EncodableList& list);
  bool operator==(const AppleNetworkExtensionRepairResult&) const = default;
};

class LaunchableAppInfo {
 public:
  // Both parameters are text views, so the compiler cannot catch a swap of package name and label.
  LaunchableAppInfo(std::string_view package_name, std::string_view label)
      : package_name_(package_name), label_(label) {}
  QM_HOST_API_TEXT_FIELD(package_name)
  QM_HOST_API_TEXT_FIELD(label)
 public:
  EncodableList ToList() const;
  static LaunchableAppInfo FromList(const EncodableList& list);
  bool operator==(const LaunchableAppInfo&) const = default;
};

// The tunnel namespace's codec extension; one instance for the process.
class HostApiCodecSerializer : public tunnel_api::StandardCodecSerializer {
 public:
  ~HostApiCodecSerializer() override;
  // Handles the phase and the five record types, then defers to the base for the rest.
  void writeValue(const EncodableValue& value, tunnel_api::ByteWriter& writer) const override;
  // Has to accept exactly what writeValue emits for each custom id; change the two together.
  EncodableValue readValueOfType(std::uint8_t type, tunnel_api::ByteReader& reader) const override;

  static const HostApiCodecSerializer& GetInstance();
};

// The tunnel namespace's message codec over HostApiCodecSerializer.
const StandardMessageCodec& TunnelHostApiCodec();

// The sixteen tunnel operations the executable offers the client module.
class TunnelControlApi {
 public:
  using VoidResult = std::function<void(std::optional<HostApiError> reply)>;

  // The operations come in two shapes. Those that return a value are answered as soon as they
  // return, so slow work in them delays the reply; those that take a callback may finish later
  // through it.
  virtual ~TunnelControlApi() = default;
  virtual ErrorOr<TunnelPermissionState> GetPermissionState() = 0;
  virtual ErrorOr<TunnelSnapshot> GetSnapshot() = 0;
  // The result callback may be kept and called after this method returns.
  virtual void GetPhysicalNetwork(std::function<void(ErrorOr<std::string> reply)> result) = 0;
  // An empty optional means there is no error to report; the other methods with this return type
  // follow the same convention.
  virtual std::optional<HostApiError> RequestPermission() = 0;
  virtual ErrorOr<TunnelInstallStatus> InstallStatus() = 0;
  // The string belongs to the decoded message. Copy it before starting work that outlives the
  // call; the callback can be kept.
  virtual void Connect(const std::string& runtime_bundle_json, VoidResult result) = 0;
  virtual std::optional<HostApiError> Disconnect() = 0;
  virtual ErrorOr<bool> PrepareForFailover() = 0;
  virtual std::optional<HostApiError> ForgetResumableRuntimeProfile() = 0;
  virtual std::optional<HostApiError> Reconnect() = 0;
  // host is null when the caller sent none or sent something other than text. Both it and
  // reason_code are borrowed for the call, so copy them if the pause completes later.
  virtual void Pause(std::int64_t duration_minutes, const std::string& reason_code,
                     const std::string* host, VoidResult result) = 0;
  virtual void Resume(VoidResult result) = 0;
  virtual ErrorOr<std::string> GetOrCreateAwgClientPublicKey() = 0;
  // Called only with a definite value, because the handler answers a null argument itself.
  virtual std::optional<HostApiError> SetKillSwitchEnabled(bool enabled) = 0;
  virtual ErrorOr<std::string> ExportDiagnostics() = 0;
  virtual ErrorOr<AppleNetworkExtensionRepairResult> RepairAppleNetworkExtension() = 0;

  // Binds one handler per method channel to `api`, or removes them when
  // `api` is null. The handlers keep `api`'s address: remove them before
  // `api` is destroyed.
  static void SetUp(BinaryMessenger* messenger, TunnelControlApi* api,
                    const std::string& message_channel_suffix = "");
};

// Sends tunnel events to the client module.
class TunnelEventApi {
 public:
  explicit TunnelEventApi(BinaryMessenger* messenger);
  // The suffix becomes part of the channel name, so it must equal the one the receiving side
  // listens with.
  TunnelEventApi(BinaryMessenger* messenger, const std::string& message_channel_suffix);

  // Exactly one of the callbacks runs once the client module answered.
  void OnSnapshot(const TunnelSnapshot& snapshot, std::function<void()> on_success,
                  std::function<void(const HostApiError&)> on_error);

 private:
  // Borrowed, not owned: it has to stay valid for as long as OnSnapshot may be called, and it is
  // used without a null test.
  BinaryMessenger* messenger_;
  std::string suffix_;
};

}  // namespace qm::host_api
