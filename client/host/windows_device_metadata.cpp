/*
 * Builds one metadata record from what MachineInfo reports, each item on its own, so a missing
 * value leaves its field unset and the rest still filled. Text passes through ToUtf8OrAbsent,
 * which keeps empty strings out of the record. Nothing is cached here: each Read asks the machine
 * again.
 */
#include "client/host/windows_device_metadata.hpp"

#include <QString>

#include "client/host/platform/machine_info.hpp"

namespace qm::host {

using host_api::quellmark_metadata::DeviceMetadata;
using platform::kBiosKey;
using platform::kCryptographyKey;
using platform::kWindowsVersionKey;

std::optional<std::string> ToUtf8OrAbsent(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const QByteArray utf8 =
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUtf8();
  // Decoding can leave nothing of a non-empty input, such as a lone byte order mark, so emptiness
  // is tested again.
  if (utf8.isEmpty()) return std::nullopt;
  return utf8.toStdString();
}

std::optional<std::string> ReadMachineRegistryString(platform::MachineInfo& machine,
                                                     const std::string& key,
                                                     const std::string& value) {
  const auto raw = machine.readMachineString(key, value);
  if (!raw || raw->empty()) return std::nullopt;
  // Without a zero, find gives npos and substr keeps the whole value; "ACME\0\0" becomes "ACME",
  // and a value that starts with a zero counts as absent.
  const std::size_t zero = raw->find('\0');
  return ToUtf8OrAbsent(std::string_view(*raw).substr(0, zero));
}

std::optional<std::string> ReadHardwareIdentity(platform::MachineInfo& machine) {
  const auto guid = ReadMachineRegistryString(machine, kCryptographyKey, "MachineGuid");
  if (!guid) return std::nullopt;
  const auto sid = machine.processUserSid();
  if (!sid) return std::nullopt;
  const auto sidText = ToUtf8OrAbsent(*sid);
  if (!sidText) return std::nullopt;
  return *guid + ":" + *sidText;
}

host_api::ErrorOr<DeviceMetadata> WindowsDeviceMetadata::Read() {
  DeviceMetadata record;
  if (const auto name = machine_->physicalDnsHostName()) {
    if (const auto text = ToUtf8OrAbsent(*name)) record.set_device_name(*text);
  }
  if (const auto maker = ReadMachineRegistryString(*machine_, kBiosKey, "SystemManufacturer")) {
    record.set_manufacturer(*maker);
  }
  if (const auto model = ReadMachineRegistryString(*machine_, kBiosKey, "SystemProductName")) {
    record.set_model(*model);
  }
  const auto build = ReadMachineRegistryString(*machine_, kWindowsVersionKey, "CurrentBuildNumber");
  const auto major = machine_->readMachineDword(kWindowsVersionKey, "CurrentMajorVersionNumber");
  const auto minor = machine_->readMachineDword(kWindowsVersionKey, "CurrentMinorVersionNumber");
  // The version needs all three parts: 10, 0 and "19045" give "10.0.19045", while one missing part
  // leaves the field unset.
  if (major && minor && build) {
    record.set_os_version(std::to_string(*major) + "." + std::to_string(*minor) + "." + *build);
  }
  if (const auto identity = ReadHardwareIdentity(*machine_)) record.set_hardware_identity(*identity);
  return record;
}

}  // namespace qm::host
