// What names one process, read from /proc. The process's start in clock
// ticks after boot (/proc/<pid>/stat) together with the boot's id
// (/proc/sys/kernel/random/boot_id) names it for as long as it runs: an id
// handed to a later process comes with another start, and neither moves when
// the wall clock is stepped. Its creation time as Windows reports it (a file
// time, the number of 100-nanosecond intervals since 1 January 1601 UTC) is
// that start plus the boot time of /proc/stat, which the kernel moves with
// every step of the wall clock: it is for showing, and for records written
// before the start was kept, never the only key where the start is known.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error/error.hpp"

namespace qm::process {

// 100-nanosecond intervals from 1601-01-01 to 1970-01-01.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// The start of a process: the boot it runs in and its start in clock ticks
// after that boot.
struct ProcessStart {
  std::string bootId;
  std::uint64_t ticks = 0;
  bool operator==(const ProcessStart&) const = default;
};

// What one read of a process's record tells of it.
struct ProcessState {
  std::uint64_t created = 0;  // its creation time, a file time
  ProcessStart start;         // what names it while it runs
  bool ended = false;         // it has exited and only waits to be collected
};

// The proc file system the reads go through: the system's, or a planted
// copy in tests.
inline const std::filesystem::path kProcRoot = "/proc";

// The state of the process; nullopt when no process has that id; a failure
// when its record cannot be read as expected, or cannot be read at all
// although the id names a process (a proc mounted with hidepid hides other
// users' processes).
Result<std::optional<ProcessState>> processState(pid_t pid,
                                                 const std::filesystem::path& proc = kProcRoot);

// The creation time of the process, as processState gives it.
Result<std::optional<std::uint64_t>> creationFileTime(pid_t pid);

// What a record keeps of a process it names: its id and, when known, its
// creation time and its start.
struct RecordedProcess {
  long pid = 0;
  std::optional<std::uint64_t> created;
  std::optional<ProcessStart> start;
};

// The record of the process that reads as `state` now.
RecordedProcess recordOf(long pid, const ProcessState& state);

// Whether `now` is the process `recorded` names: the same start when the
// record keeps one (a record of an earlier boot names no process now), else
// the same creation time when it keeps that (a record written before the
// start was kept), else any process with the id.
bool isRecordedProcess(const RecordedProcess& recorded, const ProcessState& now);

// Whether the process recorded as `recorded` still runs: not when the id
// names no process, names another one than the record's (the id was handed
// on), or names one that has exited and only waits to be collected. A record
// that cannot be read counts as running.
bool recordedProcessRuns(const RecordedProcess& recorded,
                         const std::filesystem::path& proc = kProcRoot);

}  // namespace qm::process
