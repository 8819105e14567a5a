// A process's creation time as Windows reports it: a file time, the number
// of 100-nanosecond intervals since 1 January 1601 UTC. Here it is read from
// /proc: the process's start in clock ticks after boot (/proc/<pid>/stat)
// plus the boot time (/proc/stat), so every reader of one process's creation
// time, in whichever program, gets the same value. A process id together
// with that time names one process: an id handed to a later process comes
// with another time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error/error.hpp"

namespace qm::process {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// What one read of a process's record tells of it.
struct ProcessState {
  std::uint64_t created = 0;  // its creation time, a file time
  bool ended = false;         // it has exited and only waits to be collected
};

// The proc file system the reads go through: the system's, or a planted
// copy in tests.
inline const std::filesystem::path kProcRoot = "/proc";

// The state of the process; nullopt when no process has that id; a failure
// when its record cannot be read as expected.
Result<std::optional<ProcessState>> processState(pid_t pid,
                                                 const std::filesystem::path& proc = kProcRoot);

// The creation time of the process, as processState gives it.
Result<std::optional<std::uint64_t>> creationFileTime(pid_t pid);

// What a record keeps of a process it names: its id and, when known, what
// it was created with.
struct RecordedProcess {
  long pid = 0;
  std::optional<std::uint64_t> created;
};

// The record of the process that reads as `state` now.
RecordedProcess recordOf(long pid, const ProcessState& state);

// Whether the process recorded as `recorded` still runs: not when the id
// names no process, names one created at another time (the id was handed
// on), or names one that has exited and only waits to be collected. A record
// without a time is judged by its id alone; a record that cannot be read
// counts as running.
bool recordedProcessRuns(const RecordedProcess& recorded,
                         const std::filesystem::path& proc = kProcRoot);

}  // namespace qm::process
