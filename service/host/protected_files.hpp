// Protected files and folders: one fixed owner and one fixed access list
// (LocalSystem, the Administrators group and the service's own SID), writes
// that a reader sees whole or not at all, and reads that happen only after
// the file and its folder proved to be no links with a trusted owner and
// exactly that access list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "service/platform/file_security.hpp"

namespace qm::host {

inline constexpr std::string_view kServiceName = "QuellmarkTunnelService";

// The trust failure that every refused read wraps: "protected path is not trusted".
const Error& errProtectedPathNotTrusted();

// The per-service SID that Windows derives from a service name:
// "S-1-5-80-" and five decimal numbers from the SHA-1 of the upper-cased
// name in UTF-16LE.
std::string ServiceSID(std::string_view serviceName);

// The service's file security: the host implementation whose trustees are
// LocalSystem, Administrators and ServiceSID(kServiceName).
platform::FileSecurity& serviceFileSecurity();

// Checks a descriptor against the protected form; none when trusted, else an
// error wrapping errProtectedPathNotTrusted() (or a descriptor read error).
Status validateProtectedDescriptor(const platform::SecurityDescriptor& sd);
Status validateProtectedHandle(const platform::FileHandle& handle);

// Opens an existing object without following a link; a link is refused with
// the trust error "is a reparse point".
Result<std::unique_ptr<platform::FileHandle>> openProtectedPath(platform::FileSecurity& fs,
                                                                const std::filesystem::path& path,
                                                                std::uint32_t desiredAccess);

// Gives an existing object the protected form (owner LocalSystem, falling
// back to Administrators when the system refuses it).
Status protectPath(platform::FileSecurity& fs, const std::filesystem::path& path, bool isFolder);

// Gives an existing folder the protected folder form.
Status ProtectDirectory(const std::filesystem::path& path);
Status ProtectDirectory(platform::FileSecurity& fs, const std::filesystem::path& path);

// The folder protection the runtime assembly and the start-up trace use;
// replaceable in tests, ProtectDirectory by default.
extern std::function<Status(const std::filesystem::path&)> protectDirectoryFunc;

// The atomic protected write: the target is replaced only by the final move.
class AtomicWriter {
 public:
  AtomicWriter() = default;
  explicit AtomicWriter(platform::FileSecurity& fs) : fs_(&fs) {}
  Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                   std::uint32_t mode) const;

 private:
  platform::FileSecurity* fs_ = nullptr;
};

// The trusted read. A missing file fails with Windows error 2
// (platform::isNotFound), which callers treat as "not written yet".
Result<std::string> ReadProtectedFile(const std::filesystem::path& path);
Result<std::string> ReadProtectedFile(platform::FileSecurity& fs,
                                      const std::filesystem::path& path);

}  // namespace qm::host
