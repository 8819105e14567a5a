// Structured logging: one JSON object per line naming an event of a fixed
// catalogue, redaction of sensitive fields and texts, security lines, and the
// copy of warnings and errors into the event log.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "service/tunnel/service_log.hpp"

namespace qm::host {

// A destination of bytes. write returns how many bytes it took.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
};

// Writes to a file descriptor (standard error for the structured log).
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> write(std::string_view bytes) override;

 private:
  int fd_;
};

// Keeps everything written, for tests and for callers that collect output.
class BufferWriter final : public ByteWriter {
 public:
  Result<std::size_t> write(std::string_view bytes) override;
  std::string contents() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

struct Field {
  std::string name;
  nlohmann::json value;
};

// The event catalogue: the coordinator's events are defined beside the
// coordinator; the host adds those of the service, the pipe and the firewall.
using LogEvent = tunnel::LogEvent;

namespace events {
using namespace tunnel::events;
inline constexpr LogEvent ServiceStarting{1000, "ServiceStarting", "service starting"};
inline constexpr LogEvent ServiceReady{1001, "ServiceReady", "service ready"};
inline constexpr LogEvent ServiceStopping{1003, "ServiceStopping", "service stopping"};
inline constexpr LogEvent ServiceFatal{1004, "ServiceFatal", "service fatal error"};
inline constexpr LogEvent PipeClientConnected{1100, "PipeClientConnected", "pipe client connected"};
inline constexpr LogEvent PipeClientDisconnected{1101, "PipeClientDisconnected",
                                                 "pipe client disconnected"};
inline constexpr LogEvent PipeAuthFailed{1102, "PipeAuthFailed", "pipe authentication failed"};
inline constexpr LogEvent PipeAuthzDenied{1103, "PipeAuthzDenied", "pipe authorization denied"};
}  // namespace events

// The whole catalogue, in id order.
const std::vector<LogEvent>& eventCatalogue();

class Logger {
 public:
  // A logger with component "service", no version, writing to standard error.
  Logger();
  Logger(std::string component, std::string version, std::shared_ptr<ByteWriter> out);

  Logger Component(std::string_view component) const;

  void Info(const LogEvent& e, const std::vector<Field>& fields = {}) const;
  void Warn(const LogEvent& e, const std::vector<Field>& fields = {}) const;
  void Error(const LogEvent& e, const std::vector<Field>& fields = {}) const;
  // Logs only; never ends the process.
  void Fatal(const LogEvent& e, const std::vector<Field>& fields = {}) const;
  // One record; an empty message means the event's default message.
  void log(std::string_view level, const LogEvent& e, std::string_view message,
           const std::vector<Field>& fields) const;

  const std::string& component() const { return component_; }
  const std::string& version() const { return version_; }

 private:
  struct Sink {
    std::shared_ptr<ByteWriter> out;
    std::mutex writeMu;
  };
  std::string component_;
  std::string correlationID_;
  std::string operationID_;
  std::string version_;
  std::shared_ptr<Sink> sink_;
};

// Bumps the service epoch and installs a new default logger with component
// "service", the version and standard error (or `out`).
Logger Initialize(std::string_view version, std::shared_ptr<ByteWriter> out = nullptr);
Logger Default();
Logger Component(std::string_view component);
std::uint64_t ServiceEpoch();
std::uint64_t BumpServiceEpoch();

// ---- redaction ----------------------------------------------------------------

// Builds the redaction patterns (also built on first use); the process entry
// calls it so that no record pays for the compilation.
void prepareRedactionPatterns();
std::string RedactString(std::string_view text);
// The first 8 hex digits of the SHA-256 of the text.
std::string RedactSID(std::string_view sid);
nlohmann::json redactFieldValue(std::string_view name, const nlohmann::json& value);

// ---- event log ---------------------------------------------------------------

// What the structured log forwards to the event log: level, event, and a
// field map that holds at most "error_code".
using EventLogRecordWriter = std::function<Status(std::string_view level, const LogEvent& event,
                                                  const std::optional<nlohmann::json>& fields)>;
// Replaces the writer in the slot (an empty function disables the copy).
void setEventLogWriter(EventLogRecordWriter writer);
// "<name>: <redacted message>[ fields=<compact json>]", cut to 29997 bytes
// and "…" when longer than 30000 bytes.
std::string formatWindowsEventLogMessage(const LogEvent& event,
                                         const std::optional<nlohmann::json>& fields);

// ---- plain line loggers ------------------------------------------------------------

// The text with every ASCII control character (and DEL) written as an
// escape ("\n", "\r", "\t", "\x1b", ...), and the C1 controls and the
// Unicode line and paragraph separators as "\u0085", "\u2028", ..., so that
// text a caller chose can never start a line of its own in a line-based log.
std::string escapeControlCharacters(std::string_view text);

// A logger of plain lines: a prefix, optionally the UTC date and time
// ("2006/01/02 15:04:05 "), the message and a line feed, written in one call.
// Control characters in the message are escaped; one trailing line feed is
// the line's own.
class LineLogger {
 public:
  LineLogger(std::string prefix, bool withDateTime, std::shared_ptr<ByteWriter> out);
  void print(std::string_view message);
  void setOutput(std::shared_ptr<ByteWriter> out);

 private:
  std::string prefix_;
  bool withDateTime_;
  std::mutex mu_;
  std::shared_ptr<ByteWriter> out_;
};

// The process-wide plain line logger for free-form progress lines.
LineLogger& standardLineLogger();
// The security line logger ("quellmark-security ", UTC date and time).
LineLogger& securityLineLogger();
void SetSecurityOutput(std::shared_ptr<ByteWriter> out);

// A security event: the prefixed line, and for the pipe's known events a
// structured record of component "ipc".
void LogSecurityEvent(std::string_view event, const std::map<std::string, nlohmann::json>& fields);
// "map[k:v ...]" with keys in ascending order.
std::string formatFieldMap(const std::optional<nlohmann::json>& map);

}  // namespace qm::host
