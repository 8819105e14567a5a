#pragma once
// How the client describes this device to the backend: the device name and
// model cleaned of placeholder and local-network names, the OS version, and
// the continuity proof (a digest of the machine's hardware identity bound to
// platform and distribution channel; the identity itself is never sent).

#include <QString>

#include <optional>

#include "client/app/core/network/session_wire_records.hpp"
#include "client/tunnel_api/other_apis.hpp"

namespace qm::client::product_truth {
class CompiledClientProductContract;
}

namespace qm::client::session {

// The platform this client names itself by.
inline constexpr char kDevicePlatform[] = "WINDOWS";

struct ClientDeviceProfile {
  QString deviceName;
  std::optional<QString> model;
  std::optional<QString> osVersion;
  std::optional<DeviceContinuity> continuity;
};

// Trim, upper case, each run of "-" and white space made "_".
QString normalizeDevicePlatform(const QString& platform);

// None for none, blank, technical labels and (on mobile platforms) Mac host
// names; otherwise the label trimmed and without one local-network suffix.
std::optional<QString> cleanClientDeviceLabel(const std::optional<QString>& label,
                                              const std::optional<QString>& platform = {});
bool isTechnicalClientDeviceLabel(const QString& label);
QString platformDeviceFallback(const QString& platform);

// The continuity proof of an identity, or none when the contract is missing,
// is for another platform, or the identity does not fit the platform's shape.
std::optional<DeviceContinuity> deriveDeviceContinuity(
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const QString& platform, const std::optional<QString>& hardwareIdentity);

ClientDeviceProfile resolveClientDeviceProfileForPlatform(
    std::optional<DeviceContinuity> continuity, const tunnel_api::DeviceMetadata& metadata,
    const QString& platform);

// The runtime's own OS version text and locale name, the fallbacks of a
// device description.
QString runtimeOsVersion();
QString runtimeLocaleName();
// The application's build version.
QString applicationVersion();

}  // namespace qm::client::session
