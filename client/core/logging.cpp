/*
 * Passes log records to one process-wide handler, writes developer messages to Qt logging
 * categories and rate-limits console lines. Logger objects hold only a name; level and handler sit
 * in a shared root that takes effect for all of them at once. The throttled printer queues each
 * line and sends what the current window allows, leaving the rest to a timer that calls the same
 * drain step.
 */
#include "client/core/logging.hpp"

#include <QByteArray>
#include <QLoggingCategory>

#include <cstdio>
#include <map>
#include <memory>

#include "client/core/scheduler.hpp"

namespace qm::client {
namespace {

struct Root {
  LogLevel level = LogLevel::info;
  std::function<void(const LogRecord&)> handler;
};

// Built on first use, so loggers also work during the start-up of other static objects.
Root& root() {
  static Root instance;
  return instance;
}

}  // namespace

QString logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::all:
      return QStringLiteral("ALL");
    case LogLevel::fine:
      return QStringLiteral("FINE");
    case LogLevel::info:
      return QStringLiteral("INFO");
    case LogLevel::warning:
      return QStringLiteral("WARNING");
    case LogLevel::severe:
      return QStringLiteral("SEVERE");
    case LogLevel::off:
      return QStringLiteral("OFF");
  }
  return QStringLiteral("INFO");
}

void Logger::log(LogLevel level, const QString& message) const {
  const Root& r = root();
  // Off needs its own test: a record logged at level off would otherwise pass, as 2000 is not
  // below 2000.
  if (static_cast<int>(level) < static_cast<int>(r.level) || r.level == LogLevel::off) return;
  if (r.handler) r.handler(LogRecord{level, name_, message});
}

void Logger::setRootLevel(LogLevel level) {
  root().level = level;
}

LogLevel Logger::rootLevel() {
  return root().level;
}

void Logger::setRootHandler(std::function<void(const LogRecord&)> handler) {
  root().handler = std::move(handler);
}

void developerLog(const QString& source, const QString& message) {
  // Categories keep the pointer to their name, so both live for the process.
  struct Category {
    QByteArray name;
    std::unique_ptr<QLoggingCategory> category;
  };
  static std::map<QString, Category> categories;
  auto it = categories.find(source);
  if (it == categories.end()) {
    Category entry{source.toUtf8(), nullptr};
    it = categories.emplace(source, std::move(entry)).first;
    // Made only once the entry is in the map, from the name stored there: map nodes stay in place
    // when others are added, so the pointer remains valid.
    it->second.category = std::make_unique<QLoggingCategory>(it->second.name.constData());
  }
  qCInfo(*it->second.category).noquote() << message;
}

ThrottledPrinter::ThrottledPrinter(Scheduler& scheduler, std::function<void(const QString&)> sink,
                                   qsizetype budget, std::chrono::milliseconds window)
    : scheduler_(&scheduler),
      sink_(std::move(sink)),
      budget_(budget > 0 ? budget : 1),
      window_(window) {}

void ThrottledPrinter::print(const QString& line) {
  queue_.push_back(line);
  drain();
}

// Sends queued lines while they fit the window. With a budget of 10 and lines of 6, 3 and 4
// characters, the first two go out (9) and the third waits, since 13 is over.
void ThrottledPrinter::drain() {
  const auto now = scheduler_->monotonic();
  if (now - windowStart_ >= window_) {
    windowStart_ = now;
    used_ = 0;
  }
  // A line longer than the whole budget still goes out, alone in its window.
  while (!queue_.empty() && (used_ == 0 || used_ + queue_.front().size() <= budget_)) {
    QString line = std::move(queue_.front());
    queue_.pop_front();
    used_ += line.size();
    sink_(line);
  }
  // One timer at a time is enough, because each drain schedules the next one if lines remain.
  if (!queue_.empty() && !drainScheduled_) {
    drainScheduled_ = true;
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(window_ - (now - windowStart_));
    scheduler_->singleShot(wait, [this] {
      // Cleared before draining, or the drain could not schedule a further timer for what is still
      // queued.
      drainScheduled_ = false;
      drain();
    });
  }
}

void debugPrintThrottled(const QString& line) {
  static ThrottledPrinter printer(Scheduler::system(), [](const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fprintf(stderr, "%s\n", bytes.constData());
  });
  printer.print(line);
}

}  // namespace qm::client
