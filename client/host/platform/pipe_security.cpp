/*
 * Turns a socket's file permissions into allow entries keyed by SID text. The mode and owning
 * group come from lstat, the finer grants from the POSIX access list in an extended attribute;
 * without that attribute the mode bits decide. A single permission bit is enough to count as
 * admitted, whichever bit it is. An empty result therefore means nobody is admitted, while nullopt
 * means the permissions could not be read.
 */
#include "client/host/platform/pipe_security.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace qm::host::platform {
namespace {

constexpr std::uint8_t kAllowed = 0;

// A gid that is not the local group's, or a failed lookup, gets a SID built from the number: 1000
// gives S-1-22-2-1000.
std::string GroupSid(std::uint32_t gid) {
  // The local "users" group is what the Users alias means here.
  group g{};
  group* found = nullptr;
  char buf[4096];
  if (::getgrnam_r("users", &g, buf, sizeof buf, &found) == 0 && found && found->gr_gid == gid) {
    return "S-1-5-32-545";
  }
  return "S-1-22-2-" + std::to_string(gid);
}

void AddOwner(std::vector<AccessEntry>& out) {
  // The socket's owner is the account the service runs as, its LocalSystem;
  // root, its Administrators, may always connect.
  out.push_back({kAllowed, "S-1-5-18"});
  out.push_back({kAllowed, "S-1-5-32-544"});
}

std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

std::optional<std::vector<AccessEntry>> ReadPipeAccessList(const std::filesystem::path& socket) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return std::nullopt;
  std::vector<AccessEntry> out;
  // The list holds an entry per admitted account, so its size is asked first;
  // a list that grows between the two reads is read again.
  std::vector<unsigned char> buffer;
  ssize_t n = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    n = ::lgetxattr(socket.c_str(), "system.posix_acl_access", nullptr, 0);
    if (n <= 0) break;
    buffer.resize(static_cast<std::size_t>(n));
    n = ::lgetxattr(socket.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
    if (n >= 0 || errno != ERANGE) break;
  }
  // A missing attribute leaves the mode to decide; other errors fail, including a list that
  // outgrew its buffer on all three attempts.
  if (n < 0 && errno != ENODATA && errno != ENOTSUP) return std::nullopt;
  const unsigned char* acl = buffer.data();
  // Returns before acl is read, as buffer may be empty, and keeps the unsigned subtraction below
  // from wrapping.
  if (n < 4) {
    if ((st.st_mode & S_IRWXU) != 0) AddOwner(out);
    if ((st.st_mode & S_IRWXG) != 0) out.push_back({kAllowed, GroupSid(st.st_gid)});
    if ((st.st_mode & S_IRWXO) != 0) out.push_back({kAllowed, "S-1-1-0"});
    return out;
  }
  constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                          kMask = 0x10, kOther = 0x20;
  // Eight-byte entries follow a four-byte header: 44 bytes hold (44 - 4) / 8 = 5.
  const std::size_t count = (static_cast<std::size_t>(n) - 4) / 8;
  // The mask may come after entries it limits, so a first pass finds it; 7 limits nothing. A named
  // user with 6 under mask 1 keeps 6 & 1 = 0 and is left out.
  std::uint16_t mask = 7;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = acl + 4 + i * 8;
    if (Le16(e) == kMask) mask = Le16(e + 2);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = acl + 4 + i * 8;
    const std::uint16_t tag = Le16(e);
    const std::uint16_t perm = Le16(e + 2);
    const std::uint32_t id = Le32(e + 4);
    switch (tag) {
      case kUserObj:
        if (perm != 0) AddOwner(out);
        break;
      case kUser:
        if ((perm & mask) != 0) out.push_back({kAllowed, "S-1-22-1-" + std::to_string(id)});
        break;
      case kGroupObj:
        if ((perm & mask) != 0) out.push_back({kAllowed, GroupSid(st.st_gid)});
        break;
      case kGroup:
        if ((perm & mask) != 0) out.push_back({kAllowed, GroupSid(id)});
        break;
      case kOther:
        if (perm != 0) out.push_back({kAllowed, "S-1-1-0"});
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace qm::host::platform
