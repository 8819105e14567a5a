// What the coordinator uses of the service's logging: structured records of
// the fixed event catalogue, the free-text diagnostics ring and the start-up
// trace. The service host provides the real writers; the coordinator works
// with none (records are dropped) until they are installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qm::tunnel {

enum class LogLevel { Info, Warn, Error };
// "INFO", "WARN", "ERROR".
std::string_view logLevelName(LogLevel level);

struct LogEvent {
  int id;
  std::string_view name;
  std::string_view message;
};

// The events of the catalogue that the coordinator and its store write.
namespace events {
inline constexpr LogEvent ServiceDegraded{1002, "ServiceDegraded", "service degraded"};
inline constexpr LogEvent ConnectRequested{1300, "ConnectRequested", "connect requested"};
inline constexpr LogEvent ConnectAttemptStarted{1301, "ConnectAttemptStarted",
                                                "connect attempt started"};
inline constexpr LogEvent HandshakeStarted{1302, "HandshakeStarted", "handshake started"};
inline constexpr LogEvent TunnelEstablished{1303, "TunnelEstablished", "tunnel established"};
inline constexpr LogEvent ReconnectStarted{1305, "ReconnectStarted", "reconnect started"};
inline constexpr LogEvent DisconnectRequested{1306, "DisconnectRequested", "disconnect requested"};
inline constexpr LogEvent TunnelDisconnected{1307, "TunnelDisconnected", "tunnel disconnected"};
inline constexpr LogEvent ConnectFailed{1308, "ConnectFailed", "connect failed"};
inline constexpr LogEvent KillSwitchModeChanged{1400, "KillSwitchModeChanged",
                                                "kill-switch mode changed"};
inline constexpr LogEvent KillSwitchApplying{1401, "KillSwitchApplying", "kill-switch applying"};
inline constexpr LogEvent KillSwitchEnforced{1402, "KillSwitchEnforced", "kill-switch enforced"};
inline constexpr LogEvent KillSwitchRemoved{1403, "KillSwitchRemoved", "kill-switch removed"};
inline constexpr LogEvent KillSwitchReconcileFailedSafe{1406, "KillSwitchReconcileFailedSafe",
                                                        "kill-switch reconcile failed safe"};
inline constexpr LogEvent WFPApplyFailed{1407, "WFPApplyFailed", "WFP apply failed"};
inline constexpr LogEvent WFPCleanupOK{1408, "WFPCleanupOK", "WFP cleanup ok"};
}  // namespace events

inline constexpr std::string_view kComponentCoordinator = "coordinator";
inline constexpr std::string_view kComponentService = "service";

using LogValue = std::variant<std::string, bool, std::int64_t>;
struct LogField {
  std::string name;
  LogValue value;

  bool operator==(const LogField&) const = default;
};
using LogFields = std::vector<LogField>;

// The structured service logger; fields keep the order given.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(std::string_view component, LogLevel level, const LogEvent& event,
                   LogFields fields) = 0;
};

class NoopLogger final : public Logger {
 public:
  void log(std::string_view, LogLevel, const LogEvent&, LogFields) override {}
};

// Short free-text lines kept for diagnostics export.
class DiagnosticsRing {
 public:
  virtual ~DiagnosticsRing() = default;
  virtual void Add(std::string_view line) = 0;
};

// A ring that keeps at most maxLines lines and maxBytes bytes of text,
// dropping the oldest first. Each line first passes the sanitiser (the
// service's redaction, installed by the host; none keeps the line as it
// is); a line that comes out empty is dropped.
class MemoryDiagnosticsRing final : public DiagnosticsRing {
 public:
  using Sanitizer = std::function<std::string(std::string_view)>;

  MemoryDiagnosticsRing(std::size_t maxLines, std::size_t maxBytes, Sanitizer sanitizer = {});

  void Add(std::string_view line) override;

  std::vector<std::string> lines() const;
  // Lines dropped to stay within the limits.
  std::size_t omitted() const;

 private:
  const std::size_t maxLines_;
  const std::size_t maxBytes_;
  const Sanitizer sanitizer_;
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
  std::size_t omitted_ = 0;
};

// The start-up trace file of the service state directory ("service-startup.log").
class StartupTrace {
 public:
  virtual ~StartupTrace() = default;
  // Appends one line; failures are the writer's own and are ignored.
  virtual void write(std::string_view line) = 0;
};

class NoopStartupTrace final : public StartupTrace {
 public:
  void write(std::string_view) override {}
};

}  // namespace qm::tunnel
