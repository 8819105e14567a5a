#pragma once
// Logging of the client world.
//
// - Logger: a named logger with the levels fine, info, warning and severe.
//   Records that pass the root level go to the one root handler (the
//   start-up sequence forwards them to the diagnostic log).
// - developerLog: the developer log, on Qt logging categories named by source.
// - debugPrintThrottled: the console print for progress lines ("[AREA] ...")
//   that never reach the log file; rate-limited so a burst cannot flood the
//   console, never dropping a line.

#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>

namespace qm::client {

class Scheduler;

enum class LogLevel : int {
  all = 0,
  fine = 500,
  info = 800,
  warning = 900,
  severe = 1000,
  off = 2000
};

// "FINE", "INFO", "WARNING", "SEVERE" ("ALL", "OFF" for the bounds).
QString logLevelName(LogLevel level);

struct LogRecord {
  LogLevel level;
  QString loggerName;
  QString message;
};

class Logger {
 public:
  explicit Logger(QString name) : name_(std::move(name)) {}
  const QString& name() const { return name_; }

  void fine(const QString& message) const { log(LogLevel::fine, message); }
  void info(const QString& message) const { log(LogLevel::info, message); }
  void warning(const QString& message) const { log(LogLevel::warning, message); }
  void severe(const QString& message) const { log(LogLevel::severe, message); }
  void log(LogLevel level, const QString& message) const;

  // The root: records below its level are dropped (default: info). The
  // handler is process-wide; an empty one drops every record.
  static void setRootLevel(LogLevel level);
  static LogLevel rootLevel();
  static void setRootHandler(std::function<void(const LogRecord&)> handler);

 private:
  QString name_;
};

// Writes `message` to the developer log under `source` (a Qt logging
// category of that name, at info level).
void developerLog(const QString& source, const QString& message);

// A console printer that lets at most `budget` characters through per
// `window`; the rest waits, in order, for the next windows on `scheduler`.
class ThrottledPrinter {
 public:
  ThrottledPrinter(Scheduler& scheduler, std::function<void(const QString&)> sink,
                   qsizetype budget = 12 * 1024,
                   std::chrono::milliseconds window = std::chrono::seconds{1});
  void print(const QString& line);
  std::size_t pending() const { return queue_.size(); }

 private:
  void drain();

  Scheduler* scheduler_;
  std::function<void(const QString&)> sink_;
  qsizetype budget_;
  std::chrono::milliseconds window_;
  std::deque<QString> queue_;
  std::chrono::microseconds windowStart_{0};
  qsizetype used_ = 0;
  bool drainScheduled_ = false;
};

// The process's throttled console print (standard error, system scheduler).
void debugPrintThrottled(const QString& line);

}  // namespace qm::client
