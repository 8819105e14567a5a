// Protected files and folders: one fixed owner and one fixed access list
// (LocalSystem, the Administrators group and the service's own SID), writes
// that a reader sees whole or not at all, and reads that happen only after
// the file and its folder proved to be no links with a trusted owner and
// exactly that access list.
//
// This is the one protected-file layer of the service: the state store, the
// machine key, the start-up trace, the logs and the event-log stand-in all
// reach their files through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error/error.hpp"
#include "service/platform/file_security.hpp"

namespace qm::contracts {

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
// back to Administrators when the system refuses it). An object whose owner
// is not trusted is refused ("owner is not trusted"), never taken over: a
// folder or file another user placed there first stays theirs.
Status protectPath(platform::FileSecurity& fs, const std::filesystem::path& path, bool isFolder);

// Gives an existing folder the protected folder form.
Status ProtectDirectory(const std::filesystem::path& path);
Status ProtectDirectory(platform::FileSecurity& fs, const std::filesystem::path& path);

// The folder protection the runtime assembly and the start-up trace use;
// replaceable in tests, ProtectDirectory by default.
extern std::function<Status(const std::filesystem::path&)> protectDirectoryFunc;

// The service's own data folder (the state directory): creates it and its
// missing parents owner-only, then refuses it unless it is a real folder (no
// link in its place), owned by the service's account or root, and closed to
// writes by anyone else; then gives it the protected form. Failures wrap
// errProtectedPathNotTrusted() with "is a reparse point", "is not a folder",
// "owner is not trusted" or "folder is writable by others".
Status EstablishProtectedDirectory(const std::filesystem::path& path);
Status EstablishProtectedDirectory(platform::FileSecurity& fs, const std::filesystem::path& path);

// The atomic protected write: the target is replaced only by the final move.
class AtomicWriter {
 public:
  AtomicWriter() = default;
  explicit AtomicWriter(platform::FileSecurity& fs) : fs_(&fs) {}
  virtual ~AtomicWriter() = default;
  AtomicWriter(const AtomicWriter&) = default;
  AtomicWriter& operator=(const AtomicWriter&) = default;

  virtual Status WriteFile(const std::filesystem::path& path, std::string_view bytes,
                           std::uint32_t mode);
  // As WriteFile, but the final move happens only when the target does not
  // exist yet; otherwise it fails with Windows error 80 and leaves the
  // existing file alone (for files made once, like a key).
  Status CreateFile(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode);

 private:
  Status write(const std::filesystem::path& path, std::string_view bytes, std::uint32_t mode,
               bool replace);

  platform::FileSecurity* fs_ = nullptr;
};

// Appends to a service-owned log file (the start-up trace, the event-log
// stand-in): the folder must pass EstablishProtectedDirectory, the file is
// opened without following a link and without waiting, and is written only
// when it is a regular file with a trusted owner, which is then given the
// protected form. A file larger than `limit` bytes (when given) is deleted and
// started over first.
Status AppendProtectedFile(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<std::uint64_t> limit = std::nullopt);

// The trusted read. A missing file fails with Windows error 2
// (platform::isNotFound), which callers treat as "not written yet". Only a
// regular file is read: a named pipe, socket or device in its place is
// refused ("is not a regular file") without waiting on it.
Result<std::string> ReadProtectedFile(const std::filesystem::path& path);
// True when a read or open failed because the file or its folder is missing.
bool isNotFound(const Error& err);
Result<std::string> ReadProtectedFile(platform::FileSecurity& fs,
                                      const std::filesystem::path& path);

}  // namespace qm::contracts
