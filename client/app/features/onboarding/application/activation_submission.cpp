/*
 * Turns a failed activation attempt into values the UI can show. mapActivationError reads the HTTP
 * status, API code and body of a control-plane failure and picks a submission status; for a
 * device-limit conflict it also builds the details from the reply. It does so through small JSON
 * helpers that give nothing when a field is absent or of the wrong type, so a malformed reply
 * leads to a plainer result. The remaining functions turn the enumerations into names and into
 * Russian or English messages.
 */
#include "client/app/features/onboarding/application/activation_submission.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::onboarding {
namespace {

using product_truth::CustomerConnectFailureReason;
using Json = nlohmann::ordered_json;

// A count from the backend: a finite number equal to its integer part, not
// below zero and within 64-bit range (3.0 counts as 3; 3.5, -1, 1e30 and the
// text "3" do not).
std::optional<std::int64_t> nonNegativeWholeNumber(const Json* value) {
  // Null is what member() gives for an absent key, so the two calls can be nested without a check
  // between them.
  if (value == nullptr) return std::nullopt;
  // is_number_integer() is also true for unsigned values, so this branch has to come first; it
  // checks the range before narrowing to the signed type.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value->is_number_integer()) {
    const auto v = value->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  if (value->is_number_float()) {
    const double v = value->get<double>();
    // 2^63 is the first value outside the signed 64-bit range.
    constexpr double kLimit = 9223372036854775808.0;
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined behaviour. A double can hold 2^63 but not 2^63 - 1, hence >= against the limit.
    if (!std::isfinite(v) || v != std::trunc(v) || v < 0 || v >= kLimit) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// The pointer refers into object and is valid only while object lives. A member that is present
// but JSON null gives a non-null pointer, which the callers' type tests then turn down.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<QString> stringMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return QString::fromStdString(value->get<std::string>());
}

// The device-limit details of a 409 reply, or none when the body is missing
// something or does not add up.
std::optional<ActivationDeviceLimitState> deviceLimitStateFromBody(const Json& body) {
  // The limit and the device array are the two fields without a fallback; the other counts can be
  // derived from them.
  const auto limit = nonNegativeWholeNumber(member(body, "device_limit"));
  const Json* activeDevices = member(body, "active_devices");
  if (!limit || activeDevices == nullptr || !activeDevices->is_array()) return std::nullopt;

  QList<ActivationReplaceableDevice> devices;
  for (const Json& entry : *activeDevices) {
    const auto id = stringMember(entry, "device_id");
    const auto platform = stringMember(entry, "platform");
    const auto name = stringMember(entry, "device_name");
    const auto lastSeen = stringMember(entry, "last_seen_at");
    // An incomplete entry is skipped, so one bad device does not hide the others: of three entries
    // with one lacking a name, two are listed. last_seen_at must parse even though it is not kept.
    if (!id || !platform || !name || !lastSeen || !parseIso8601(*lastSeen)) continue;
    devices.append({*id, *platform, *name});
  }
  const auto listed = static_cast<std::int64_t>(devices.size());

  // Stays optional so that "not given" differs from 0: a given count is checked against the totals
  // below, a missing one is derived as occupied - managed.
  std::optional<std::int64_t> unmanaged;
  if (const Json* occupancy = member(body, "unmanaged_occupancy");
      occupancy != nullptr && occupancy->is_object()) {
    unmanaged = nonNegativeWholeNumber(member(*occupancy, "count"));
  }
  const std::int64_t managed =
      nonNegativeWholeNumber(member(body, "managed_device_count")).value_or(listed);
  std::int64_t occupied = 0;
  // The backend's own total wins; without it, managed 3 and unmanaged 2 give 5. The builtin
  // returns true when the sum overflows, and the reply is then refused.
  if (const auto given = nonNegativeWholeNumber(member(body, "occupied_device_count"))) {
    occupied = *given;
  } else if (__builtin_add_overflow(managed, unmanaged.value_or(0), &occupied)) {
    return std::nullopt;
  }
  std::int64_t over = 0;
  // A given value is taken as it stands, without comparing it to the counts. Otherwise limit 3 and
  // occupied 5 give 2, and a total at or under the limit leaves 0.
  if (const auto given = nonNegativeWholeNumber(member(body, "over_limit_by"))) {
    over = *given;
  } else if (occupied > *limit) {
    over = occupied - *limit;
  }

  bool canManageDevices = false;
  // The defaults lean opposite ways: managing devices needs the explicit action and a non-blank
  // path, while retrying is allowed unless the reply holds a boolean false.
  bool retrySupported = true;
  if (const Json* recovery = member(body, "recovery");
      recovery != nullptr && recovery->is_object()) {
    const auto action = stringMember(*recovery, "action");
    const auto accountPath = stringMember(*recovery, "account_path");
    canManageDevices =
        action == QStringLiteral("MANAGE_DEVICES") && accountPath && !isBlankUnicode(*accountPath);
    if (const Json* retry = member(*recovery, "retry_supported"); retry && retry->is_boolean()) {
      retrySupported = retry->get<bool>();
    }
  }

  // managed + unmanaged cannot overflow here: both are at most occupied.
  const bool coherent = occupied > 0 && managed >= listed && occupied >= managed &&
                        (!unmanaged || (*unmanaged <= occupied - managed));
  // The unmanaged count may be smaller than the gap but not larger: with occupied 5 and managed 3,
  // a count of 1 or 2 passes and 3 fails. The test of occupied >= managed comes first, so the
  // subtraction cannot go negative.
  if (!coherent) return std::nullopt;
  return ActivationDeviceLimitState(*limit, std::move(devices), occupied,
                                    unmanaged.value_or(occupied - managed), over, canManageDevices,
                                    retrySupported);
}

// Leaves the device-limit details empty; the one result that carries them is built directly in
// mapActivationError.
ActivationSubmissionResult result(ActivationSubmissionStatus status,
                                  std::optional<CustomerConnectFailureReason> reason = {}) {
  return ActivationSubmissionResult{status, reason, std::nullopt};
}

}  // namespace

QString toString(ActivationInputSource source) {
  switch (source) {
    case ActivationInputSource::manual:
      return QStringLiteral("ActivationInputSource.manual");
    case ActivationInputSource::qrScan:
      return QStringLiteral("ActivationInputSource.qrScan");
    case ActivationInputSource::photoImport:
      return QStringLiteral("ActivationInputSource.photoImport");
    case ActivationInputSource::sharedText:
      return QStringLiteral("ActivationInputSource.sharedText");
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new enumerator is not handled; the functions below follow the same pattern.
  return {};
}

QString toString(ActivationSubmissionStatus status) {
  switch (status) {
    case ActivationSubmissionStatus::success:
      return QStringLiteral("ActivationSubmissionStatus.success");
    case ActivationSubmissionStatus::invalidCode:
      return QStringLiteral("ActivationSubmissionStatus.invalidCode");
    case ActivationSubmissionStatus::expiredCode:
      return QStringLiteral("ActivationSubmissionStatus.expiredCode");
    case ActivationSubmissionStatus::networkError:
      return QStringLiteral("ActivationSubmissionStatus.networkError");
    case ActivationSubmissionStatus::deviceLimitExceeded:
      return QStringLiteral("ActivationSubmissionStatus.deviceLimitExceeded");
    case ActivationSubmissionStatus::unexpectedError:
      return QStringLiteral("ActivationSubmissionStatus.unexpectedError");
  }
  return {};
}

QString toString(ActivationUiErrorCode code) {
  switch (code) {
    case ActivationUiErrorCode::emptyCode:
      return QStringLiteral("ActivationUiErrorCode.emptyCode");
    case ActivationUiErrorCode::invalidFormat:
      return QStringLiteral("ActivationUiErrorCode.invalidFormat");
    case ActivationUiErrorCode::invalidCode:
      return QStringLiteral("ActivationUiErrorCode.invalidCode");
    case ActivationUiErrorCode::expiredCode:
      return QStringLiteral("ActivationUiErrorCode.expiredCode");
    case ActivationUiErrorCode::networkError:
      return QStringLiteral("ActivationUiErrorCode.networkError");
    case ActivationUiErrorCode::unexpectedError:
      return QStringLiteral("ActivationUiErrorCode.unexpectedError");
  }
  return {};
}

QString activationUiErrorText(ActivationUiErrorCode code, bool russian) {
  switch (code) {
    case ActivationUiErrorCode::emptyCode:
      return russian ? QStringLiteral("Введите код активации")
                     : QStringLiteral("Enter an activation code");
    case ActivationUiErrorCode::invalidFormat:
      return russian ? QStringLiteral("Введите код в формате QM-XXXX-XXXX-XXXX-XXXX")
                     : QStringLiteral("Use the format QM-XXXX-XXXX-XXXX-XXXX");
    // Both codes share one message, so the text does not tell the user whether the code was wrong
    // or had run out.
    case ActivationUiErrorCode::invalidCode:
    case ActivationUiErrorCode::expiredCode:
      return russian ? QStringLiteral("Код неверный или устарел.")
                     : QStringLiteral("This code is invalid or expired.");
    case ActivationUiErrorCode::networkError:
      return russian ? QStringLiteral("Нет связи с сервером. Проверьте интернет.")
                     : QStringLiteral("No connection to the server. Check your internet.");
    case ActivationUiErrorCode::unexpectedError:
      return russian ? QStringLiteral("Что-то пошло не так. Попробуйте ещё раз.")
                     : QStringLiteral("Something went wrong. Try again.");
  }
  return {};
}

// Negative unmanaged and over-limit counts become 0, and the occupied count is raised to at least
// the number of listed devices. That size is read from the member devices_, as the parameter has
// been moved from; members initialise in declaration order, so devices_ must be declared ahead of
// occupied_.
ActivationDeviceLimitState::ActivationDeviceLimitState(std::int64_t deviceLimit,
                                                       QList<ActivationReplaceableDevice> devices,
                                                       std::int64_t occupiedDeviceCount,
                                                       std::int64_t unmanagedDeviceCount,
                                                       std::int64_t overLimitBy,
                                                       bool canManageDevices, bool retrySupported)
    : deviceLimit_(deviceLimit),
      devices_(std::move(devices)),
      occupied_(std::max(static_cast<std::int64_t>(devices_.size()), occupiedDeviceCount)),
      unmanaged_(std::max<std::int64_t>(0, unmanagedDeviceCount)),
      overLimitBy_(std::max<std::int64_t>(0, overLimitBy)),
      canManageDevices_(canManageDevices),
      retrySupported_(retrySupported) {}

ActivationSubmissionResult mapActivationError(const std::exception_ptr& error) {
  using Status = ActivationSubmissionStatus;
  // Worked out before the rethrow so that both the handler and the final return can use it.
  const CustomerConnectFailureReason reason =
      product_truth::customerConnectFailureReasonFromError(error);
  try {
    // An exception_ptr has to be rethrown before its type can be examined. A null one skips this
    // and ends at the final return.
    if (error) std::rethrow_exception(error);
  } catch (const network::ControlPlaneException& e) {
    const int status = e.statusCode();
    if (status == 409) {
      const auto code = e.apiErrorCode();
      if (code == QStringLiteral("DEVICE_LIMIT_EXCEEDED") ||
          code == QStringLiteral("DEVICE_SLOT_PENDING_RECONCILIATION")) {
        if (const auto body = e.jsonBody()) {
          // When the details are missing or do not add up, control drops out of these ifs to the
          // checks below, so deviceLimitExceeded always comes with its state.
          if (auto state = deviceLimitStateFromBody(*body)) {
            return ActivationSubmissionResult{Status::deviceLimitExceeded, std::nullopt,
                                              std::move(state)};
          }
        }
      }
      // A 409 with another recognised reason is reported as networkError carrying that reason.
      // Unknown and deviceLimit go on to the switch, where 409 becomes unexpectedError without a
      // reason.
      if (reason != CustomerConnectFailureReason::unknown &&
          reason != CustomerConnectFailureReason::deviceLimit) {
        return result(Status::networkError, reason);
      }
    }
    // Statuses not listed, such as 500, share the default and keep the reason.
    switch (status) {
      case 400:
      case 401:
        return result(Status::invalidCode);
      case 409:
        return result(Status::unexpectedError);
      case 423:
        return result(Status::expiredCode);
      default:
        return result(Status::networkError, reason);
    }
  } catch (...) {
  }
  // Reached for a null error and for exceptions other than ControlPlaneException, which the empty
  // handler swallows.
  return result(Status::networkError, reason);
}

}  // namespace qm::client::onboarding
