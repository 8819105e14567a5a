#pragma once
// The contract between the activation model and whoever performs an
// activation, the reading of a refused activation into an outcome (the
// backend's device-limit reply included), and the customer texts of the
// activation card's error codes.

#include <QList>
#include <QString>

#include <cstdint>
#include <exception>
#include <optional>

#include "client/app/core/product/customer_connect_failure.hpp"

namespace qm::client::onboarding {

enum class ActivationInputSource { manual, qrScan, photoImport, sharedText };
enum class ActivationSubmissionStatus {
  success,
  invalidCode,
  expiredCode,
  networkError,
  deviceLimitExceeded,
  unexpectedError
};
enum class ActivationUiErrorCode {
  emptyCode,
  invalidFormat,
  invalidCode,
  expiredCode,
  networkError,
  unexpectedError
};

// "<Enumeration>.<value>".
QString toString(ActivationInputSource source);
QString toString(ActivationSubmissionStatus status);
QString toString(ActivationUiErrorCode code);

// The text the activation card shows for a code when no customer
// presentation of the failure reason is available.
QString activationUiErrorText(ActivationUiErrorCode code, bool russian);

struct ActivationReplaceableDevice {
  QString deviceId;
  QString platform;
  QString deviceName;
  bool operator==(const ActivationReplaceableDevice&) const = default;
};

// Why a new device was refused: the account's device slots are full.
class ActivationDeviceLimitState {
 public:
  // The occupied count is raised to at least the number of listed devices;
  // negative unmanaged and over-limit counts become 0.
  ActivationDeviceLimitState(std::int64_t deviceLimit, QList<ActivationReplaceableDevice> devices,
                             std::int64_t occupiedDeviceCount, std::int64_t unmanagedDeviceCount,
                             std::int64_t overLimitBy, bool canManageDevices, bool retrySupported);

  std::int64_t deviceLimit() const { return deviceLimit_; }
  const QList<ActivationReplaceableDevice>& replaceableDevices() const { return devices_; }
  std::int64_t occupiedDeviceCount() const { return occupied_; }
  std::int64_t unmanagedDeviceCount() const { return unmanaged_; }
  std::int64_t overLimitBy() const { return overLimitBy_; }
  bool canManageDevices() const { return canManageDevices_; }
  bool retrySupported() const { return retrySupported_; }

  bool operator==(const ActivationDeviceLimitState&) const = default;

 private:
  std::int64_t deviceLimit_;
  QList<ActivationReplaceableDevice> devices_;
  std::int64_t occupied_;
  std::int64_t unmanaged_;
  std::int64_t overLimitBy_;
  bool canManageDevices_;
  bool retrySupported_;
};

struct ActivationSubmissionRequest {
  QString code;
  std::optional<QString> replaceDeviceId;
};

struct ActivationSubmissionResult {
  ActivationSubmissionStatus status = ActivationSubmissionStatus::unexpectedError;
  std::optional<product_truth::CustomerConnectFailureReason> connectFailureReason;
  // Only with deviceLimitExceeded.
  std::optional<ActivationDeviceLimitState> deviceLimitState;
};

// The outcome of an activation that failed with `error`.
ActivationSubmissionResult mapActivationError(const std::exception_ptr& error);

}  // namespace qm::client::onboarding
