// Where the account's device inventory comes from. Host-bridge vocabulary
// that the account reply uses; it belongs with the host bridge's records
// once those exist and is kept self-contained so it can move there as is.
#pragma once

#include <optional>

#include <QString>

namespace qm::client {

// The first value is the device list of the access panel, keyed by hardware
// id; its wire text stays the backend's "REMNAWAVE_HWID".
enum class DeviceInventorySource { panelHardwareId, controlPlaneHistory, unavailable };

// "REMNAWAVE_HWID", "CONTROL_PLANE_HISTORY", "UNAVAILABLE".
QString serializedName(DeviceInventorySource source);

// The value whose serialized name equals the text exactly (case-sensitive,
// untrimmed); none for none or any other text. Never fails.
std::optional<DeviceInventorySource> deviceInventorySourceFromSerialized(
    const std::optional<QString>& text);

}  // namespace qm::client
