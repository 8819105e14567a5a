// The copy of warnings and errors into the Application event log under the
// source "QuellmarkTunnelService".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/host/logging.hpp"
#include "service/platform/event_log.hpp"

namespace qm::host {

// The source counts as registered when its key holds the text value
// "EventMessageFile" and the numbers "TypesSupported" and "CustomSource";
// otherwise, when the executable's path is known, the source is installed
// with CustomSource 1, the executable as message file and TypesSupported 7.
// Installation failures are ignored.
void ensureWindowsEventLogSource(::qm::platform::EventLog& log);

// Opens the event log once, on the first record, and writes every later
// record through that handle; when opening failed nothing is ever written.
class EventLogRecordSink {
 public:
  explicit EventLogRecordSink(std::function<std::unique_ptr<::qm::platform::EventLog>()> facility)
      : facility_(std::move(facility)) {}
  Status write(std::string_view level, const LogEvent& event,
               const std::optional<nlohmann::json>& fields);

 private:
  std::function<std::unique_ptr<::qm::platform::EventLog>()> facility_;
  std::once_flag once_;
  std::unique_ptr<::qm::platform::EventLog> log_;
  std::unique_ptr<::qm::platform::EventLogWriter> handle_;
  std::mutex writeMu_;
};

// The largest the stand-in's Application log grows (20 MiB, the Windows
// default for that log); above it the log is deleted and started over, so
// records that callers cause cannot fill the disk.
inline constexpr std::uint64_t kEventLogLimit = 20ull * 1024 * 1024;

// The writer the structured log starts with: a sink over this machine's
// event log stand-in in the simulation directory.
EventLogRecordWriter defaultEventLogRecordWriter();

}  // namespace qm::host
