#pragma once
// The device-metadata host API: the computer's name, maker and model, the
// Windows version and a hardware identity stable for one user on one
// installation. Every item is optional; `Read` never fails.

#include <optional>
#include <string>
#include <string_view>

#include "client/host/host_api/metadata_host_api.hpp"

namespace qm::host::platform {
class MachineInfo;
}

namespace qm::host {

// UTF-8 text of a source value; none for an empty text or one that yields
// nothing. Invalid sequences are replaced, not refused.
std::optional<std::string> ToUtf8OrAbsent(std::string_view text);

// A machine string value up to its first zero character, through ToUtf8OrAbsent.
std::optional<std::string> ReadMachineRegistryString(platform::MachineInfo& machine,
                                                     const std::string& key,
                                                     const std::string& value);

// "<machine GUID>:<user SID>", or none when either is missing.
std::optional<std::string> ReadHardwareIdentity(platform::MachineInfo& machine);

class WindowsDeviceMetadata final : public host_api::quellmark_metadata::DeviceMetadataApi {
 public:
  explicit WindowsDeviceMetadata(platform::MachineInfo& machine) : machine_(&machine) {}
  host_api::ErrorOr<host_api::quellmark_metadata::DeviceMetadata> Read() override;

 private:
  platform::MachineInfo* machine_;
};

}  // namespace qm::host
