#pragma once
// The pipe's discretionary access list as Windows would report it, derived
// from the socket's owner, mode and POSIX access list the way
// docs/platform.md maps file security: the owner stands for LocalSystem,
// root for Administrators, named users for S-1-22-1-<uid>, groups for
// S-1-22-2-<gid> (the local "users" group for the Users group S-1-5-32-545)
// and the other bits for Everyone (S-1-1-0). POSIX has no deny entries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::host::platform {

struct AccessEntry {
  std::uint8_t type = 0;  // ACE type: 0 allowed, 1 denied, ...
  std::string sid;        // text form
};

// The socket's entries; nullopt when its security cannot be read.
std::optional<std::vector<AccessEntry>> ReadPipeAccessList(const std::filesystem::path& socket);

}  // namespace qm::host::platform
