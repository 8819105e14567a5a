/*
 * Answers registry-style queries about the machine from Linux sources: small text files, the host
 * name, the kernel release and the effective user id. String and number lookups match the key and
 * value name exactly and give none for any other pair. The version values share one path, in which
 * kernelRelease supplies the text and releaseNumber picks one number out of it. Nothing is cached,
 * so a query reads its source afresh.
 */
#include "client/host/platform/machine_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qm::host::platform {
namespace {

constexpr std::size_t kHostNameBuffer = 256;
constexpr std::size_t kMaxValueBytes = 4096;

// Reads at most kMaxValueBytes and silently drops the rest. An empty file gives an empty string;
// none means that the file could not be opened.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxValueBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A short file ends the read with the stream in a failed state, so the byte count, not the
  // state, tells how much of the buffer is real.
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Files end their line; a registry string does not.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The n-th number (0-based) of a release text such as "6.1.0-13-amd64".
std::optional<std::uint64_t> releaseNumber(const std::string& release, int n) {
  // For "6.1.0-13-amd64", n = 2 steps over "6." and "1." and returns 0; n = 3 gives none, because
  // '-' and not '.' follows the third number.
  std::size_t pos = 0;
  for (int i = 0; i <= n; ++i) {
    if (pos >= release.size() || !std::isdigit(static_cast<unsigned char>(release[pos]))) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
      const auto digit = static_cast<std::uint64_t>(release[pos] - '0');
      // Tested before multiplying, as unsigned arithmetic would wrap unnoticed.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++pos;
    }
    if (i == n) return value;
    if (pos >= release.size() || release[pos] != '.') return std::nullopt;
    ++pos;
  }
  return std::nullopt;
}

class LinuxMachineInfo final : public MachineInfo {
 public:
  explicit LinuxMachineInfo(std::string root) : root_(std::move(root)) {}

  std::optional<std::string> physicalDnsHostName() override {
    char buffer[kHostNameBuffer + 1] = {};
    if (::gethostname(buffer, kHostNameBuffer) != 0) return std::nullopt;
    // gethostname may leave a cut name unterminated, so a buffer without a zero in its first 256
    // bytes is refused rather than returned shortened.
    if (std::memchr(buffer, '\0', kHostNameBuffer) == nullptr) return std::nullopt;
    return std::string(buffer);
  }

  std::optional<std::string> readMachineString(const std::string& key,
                                               const std::string& value) override {
    if (key == kBiosKey && value == "SystemManufacturer") {
      return readSmallFile(root_ + "/sys/class/dmi/id/sys_vendor");
    }
    if (key == kBiosKey && value == "SystemProductName") {
      return readSmallFile(root_ + "/sys/class/dmi/id/product_name");
    }
    if (key == kCryptographyKey && value == "MachineGuid") {
      return readSmallFile(root_ + "/etc/machine-id");
    }
    if (key == kWindowsVersionKey && value == "CurrentBuildNumber") {
      const auto n = releaseNumber(kernelRelease(), 2);
      if (!n) return std::nullopt;
      return std::to_string(*n);
    }
    return std::nullopt;
  }

  std::optional<std::uint32_t> readMachineDword(const std::string& key,
                                                const std::string& value) override {
    if (key != kWindowsVersionKey) return std::nullopt;
    int index = -1;
    if (value == "CurrentMajorVersionNumber") index = 0;
    if (value == "CurrentMinorVersionNumber") index = 1;
    if (index < 0) return std::nullopt;
    const auto n = releaseNumber(kernelRelease(), index);
    // A number above 4294967295 gives none instead of losing its high bits.
    if (!n || *n > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  }

  std::optional<std::string> processUserSid() override {
    return "S-1-22-1-" + std::to_string(::geteuid());
  }

 private:
  std::string kernelRelease() {
    // An unreadable file becomes empty text, in which releaseNumber finds no digit, so the caller
    // gets none.
    if (!root_.empty()) return readSmallFile(root_ + "/proc/sys/kernel/osrelease").value_or("");
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return names.release;
  }

  std::string root_;
};

}  // namespace

std::unique_ptr<MachineInfo> makeLinuxMachineInfo(std::string root) {
  return std::make_unique<LinuxMachineInfo>(std::move(root));
}

}  // namespace qm::host::platform
