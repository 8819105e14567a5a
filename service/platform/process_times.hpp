// Process creation times as Windows reports them: a file time, the number
// of 100-nanosecond intervals since 1 January 1601 UTC. Here they are read
// from /proc: the process's start in clock ticks after boot
// (/proc/<pid>/stat) plus the boot time (/proc/stat), so every reader of one
// process's creation time gets the same value (common/process/creation_time).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/error/error.hpp"

namespace qm::platform {

// The creation time of the process; ERROR_INVALID_PARAMETER (87) when no
// process has that id.
Result<std::uint64_t> processCreationFileTime(pid_t pid);
Result<std::uint64_t> currentProcessCreationFileTime();

}  // namespace qm::platform
