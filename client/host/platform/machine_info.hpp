#pragma once
// What the device-metadata host API reads of the machine, in the shape the
// Windows sources have: the computer name, string and 32-bit values of the
// local machine's registry (64-bit view), and the process user's SID.
//
// Here the registry values come from Linux sources (docs/platform.md):
//   HARDWARE\DESCRIPTION\System\BIOS  SystemManufacturer  /sys/class/dmi/id/sys_vendor
//                                     SystemProductName   /sys/class/dmi/id/product_name
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion
//                                     CurrentMajorVersionNumber, CurrentMinorVersionNumber,
//                                     CurrentBuildNumber: the kernel release (uname), its
//                                     first, second and third numbers
//   SOFTWARE\Microsoft\Cryptography   MachineGuid         /etc/machine-id
// and the SID is S-1-22-1-<uid>.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::host::platform {

inline constexpr char kBiosKey[] = "HARDWARE\\DESCRIPTION\\System\\BIOS";
inline constexpr char kWindowsVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr char kCryptographyKey[] = "SOFTWARE\\Microsoft\\Cryptography";

class MachineInfo {
 public:
  virtual ~MachineInfo() = default;
  // The physical DNS host name; none when it cannot be read or does not fit
  // 256 characters.
  virtual std::optional<std::string> physicalDnsHostName() = 0;
  // A string value's raw text (may be empty or hold zero characters); none
  // when the value is absent or not a string.
  virtual std::optional<std::string> readMachineString(const std::string& key,
                                                       const std::string& value) = 0;
  virtual std::optional<std::uint32_t> readMachineDword(const std::string& key,
                                                        const std::string& value) = 0;
  // The process token's user SID in string form; none when it cannot be read.
  virtual std::optional<std::string> processUserSid() = 0;
};

// The machine as Linux describes it; `root` prefixes every file path (tests
// point it at a folder of their own).
std::unique_ptr<MachineInfo> makeLinuxMachineInfo(std::string root = {});

}  // namespace qm::host::platform
