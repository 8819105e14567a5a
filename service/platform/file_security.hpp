// The file operations the protected-file layer needs, with file security
// expressed in the Windows form (owner SID, DACL of allow/deny entries), so
// that one validation and one protection routine serve every platform.
//
// The host implementation (makeHostFileSecurity) maps POSIX ownership and
// mode bits to that form; docs/platform.md states the mapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";

// Access rights (Windows numbering).
namespace access {
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
}  // namespace access

enum class AceKind { AccessAllowed, AccessDenied, Other };

struct Ace {
  AceKind kind = AceKind::AccessAllowed;
  std::string sid;
  std::uint32_t mask = 0;
  bool containerInherit = false;
  bool objectInherit = false;
  bool inheritOnly = false;
  bool inherited = false;

  bool operator==(const Ace&) const = default;
};

struct SecurityDescriptor {
  std::string owner;           // empty: the descriptor names no owner
  bool daclPresent = false;    // false: the descriptor has no DACL at all
  bool daclNull = false;       // present but without an access list
  bool daclProtected = false;  // entries are not inherited from the parent
  std::vector<Ace> dacl;
};

// An open file or folder. Closing happens in the destructor.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual bool isDirectory() const = 0;
  // A plain file: no folder, device, socket or named pipe.
  virtual bool isRegularFile() const = 0;
  // A link (symbolic link, junction, mount point) opened as itself.
  virtual bool isReparsePoint() const = 0;
  virtual Result<SecurityDescriptor> security() const = 0;
  // Sets the owner and a protected DACL in one call. An owner the system
  // refuses fails with Windows error 1307 or 1314.
  virtual Status setSecurity(std::string_view ownerSid, const std::vector<Ace>& dacl) = 0;
  // The current size in bytes.
  virtual Result<std::uint64_t> size() const = 0;
  // Reads the whole content from the start.
  virtual Result<std::string> readAll() = 0;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status sync() = 0;
  virtual Status setMode(std::uint32_t mode) = 0;
  virtual Status close() = 0;
};

class FileSecurity {
 public:
  virtual ~FileSecurity() = default;
  // Opens an existing object with the given access. A link is opened itself,
  // never followed. A missing object fails with Windows error 2 or 3.
  virtual Result<std::unique_ptr<FileHandle>> open(const std::filesystem::path& path,
                                                   std::uint32_t desiredAccess) = 0;
  // Creates a new file exclusively (fails when the name exists), open for writing.
  virtual Result<std::unique_ptr<FileHandle>> createExclusive(
      const std::filesystem::path& path) = 0;
  // Opens a file for appending, creating it owner-only when missing. A link
  // is refused, and the open never waits (a named pipe without a reader
  // fails at once); the caller checks what it got before writing.
  virtual Result<std::unique_ptr<FileHandle>> openForAppend(const std::filesystem::path& path) = 0;
  // Creates a folder and its missing parents, new ones with owner-only
  // access. An existing link on the way is followed only when it belongs to
  // a trusted owner (the service's account or root); any other is refused as
  // a reparse point, so nothing is created through a link another user made.
  virtual Status createDirectories(const std::filesystem::path& path) = 0;
  // Replaces `to` with `from` and makes the change durable.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Moves `from` to `to` only when `to` does not exist yet (Windows error 80
  // otherwise), and makes the change durable.
  virtual Status renameNoReplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  virtual Status remove(const std::filesystem::path& path) = 0;
};

// The host implementation over POSIX ownership and mode bits.
//
// The account the service runs under stands for LocalSystem and root for the
// Administrators group (as root both are root). The owner class of the mode
// bits is reported as one entry per trustee in `ownerTrustees` (full access
// when the owner may read and write a file, or read, write and search a
// folder); group and other bits are reported as entries for the group's SID
// "S-1-22-2-<gid>" and for Everyone. A DACL is always present and protected:
// mode bits are the object's own, never inherited. setSecurity accepts only
// the owner-class trustees, Everyone and the object's group, and maps the
// grants back to mode bits.
std::unique_ptr<FileSecurity> makeHostFileSecurity(std::vector<std::string> ownerTrustees);

// The host implementation's createDirectories, for callers that need no
// file security of their own: new folders owner-only, an existing link on
// the way passed only when this account or root owns it.
Status createTrustedDirectories(const std::filesystem::path& path);

// The SID the host implementation reports as the owner of a POSIX user id:
// LocalSystem for the service's own account, Administrators for root,
// "S-1-22-1-<uid>" for anyone else.
std::string sidForUid(unsigned uid);

}  // namespace qm::platform
