// The engine processes the service started, kept in its protected work
// folder, so that a later start can end those of an earlier run that outlived
// it. An engine is known by what the service recorded when it launched it:
// its process id together with that process's creation time, never by its
// name, so a process that took the id over later is never touched.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "common/process/creation_time.hpp"

namespace qm::platform {
class FileSecurity;
}

namespace qm::host {

// The record's file in the runtime work folder.
inline constexpr std::string_view kEngineRecordFileName = "engine-processes.json";

// One launched engine: its id, its creation time (a Windows file time, as
// the platform reports it), its start (the boot and the clock ticks after
// it, which name the process whatever the wall clock does; absent in a
// record written before starts were kept, which is judged by the creation
// time) and the path it was launched from.
struct RecordedEngine {
  pid_t pid = 0;
  std::uint64_t created = 0;
  std::optional<process::ProcessStart> start;
  std::string path;
};

// What ending an earlier run's engines did: the engines it ended, and why
// it did not end them all (or could not empty the record), when so.
struct EndedEngines {
  std::vector<RecordedEngine> ended;
  Error error;
};

class EngineProcessRecord {
 public:
  explicit EngineProcessRecord(std::filesystem::path file);
  // The same over other file security than the service's (tests).
  EngineProcessRecord(std::filesystem::path file, platform::FileSecurity& fs)
      : file_(std::move(file)), fs_(fs) {}

  // Adds a launched engine; entries whose process has ended are dropped.
  Status noteStarted(pid_t pid, std::string_view path);

  // Ends every recorded engine that still runs (the same id with the same
  // start) and waits, bounded by the context, until each is gone; then
  // empties the record. The engines it ended, also when ending another one
  // or emptying the record failed (the record is then kept). A record that
  // cannot be read (a link, another owner, damaged content) ends nothing and
  // fails.
  EndedEngines endEarlierRun(const Context& ctx);

 private:
  Result<std::vector<RecordedEngine>> readLocked() const;
  Status writeLocked(const std::vector<RecordedEngine>& engines) const;

  const std::filesystem::path file_;
  platform::FileSecurity& fs_;
  std::mutex mu_;
};

// The start's end of an earlier run's engines: ends those the record names,
// notes each one ended through `noteEnded`, and then waits through
// `interfaceGone` until the tunnel interface they held is gone, also when
// ending them failed part way (those ended may still be letting go of it,
// and one the record could not tell of may hold it). The failure of either.
Status endEarlierRunEngines(const Context& ctx, EngineProcessRecord& record,
                            const std::function<void(const RecordedEngine&)>& noteEnded,
                            const std::function<Status(const Context&)>& interfaceGone);

}  // namespace qm::host
