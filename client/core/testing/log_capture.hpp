#pragma once
// The records the client's loggers pass to the root while a capture is
// alive, at every level; the root's level and handler are restored with the
// capture, however the test ends.

#include <QString>
#include <QStringList>

#include <vector>

#include "client/core/logging.hpp"

namespace qm::client::testing {

class LogCapture {
 public:
  LogCapture() : level_(Logger::rootLevel()) {
    Logger::setRootLevel(LogLevel::all);
    Logger::setRootHandler([this](const LogRecord& record) { records.push_back(record); });
  }
  ~LogCapture() {
    Logger::setRootHandler({});
    Logger::setRootLevel(level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages logged at `least` or above, in order.
  QStringList messages(LogLevel least = LogLevel::all) const {
    QStringList out;
    for (const LogRecord& record : records) {
      if (record.level >= least) out << record.message;
    }
    return out;
  }

  std::vector<LogRecord> records;

 private:
  LogLevel level_;
};

}  // namespace qm::client::testing
