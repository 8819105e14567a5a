// The Windows Application event log as the service writes to it: event
// sources registered under the EventLog key, and entries reported under a
// source.
//
// makeFileEventLog is the stand-in of this machine: source registrations are
// files under <simulation dir>/eventlog/sources/ and entries are appended,
// one JSON object per line, to <simulation dir>/eventlog/Application.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

enum class EventType : std::uint16_t { Error = 1, Warning = 2, Information = 4 };

struct EventSourceRegistration {
  std::string eventMessageFile;  // text value "EventMessageFile"
  std::uint32_t typesSupported = 0;
  std::uint32_t customSource = 0;
};

class EventLogWriter {
 public:
  virtual ~EventLogWriter() = default;
  virtual Status report(EventType type, std::uint16_t category, std::uint32_t eventId,
                        const std::vector<std::string>& strings) = 0;
};

class EventLog {
 public:
  virtual ~EventLog() = default;
  // The registration of a source, when its key opens for reading and holds
  // all three values.
  virtual Result<EventSourceRegistration> readSource(std::string_view source) = 0;
  // Creates the source key with its values; does nothing when the key exists.
  virtual Status installSource(std::string_view source, const EventSourceRegistration& values) = 0;
  // Opens the local machine's event log for a source.
  virtual Result<std::unique_ptr<EventLogWriter>> open(std::string_view source) = 0;
};

// How the stand-in reaches its files. The service passes its protected-file
// layer (no links followed, regular files of a trusted owner only, folders
// owner-only); when a function is empty, plain owner-only files are used.
struct EventLogFileOps {
  std::function<Status(const std::filesystem::path&, std::string_view)> append;
  std::function<Status(const std::filesystem::path&, std::string_view)> writeFile;
};

std::unique_ptr<EventLog> makeFileEventLog(std::filesystem::path simulationDirectory,
                                           EventLogFileOps ops = {});

}  // namespace qm::platform
