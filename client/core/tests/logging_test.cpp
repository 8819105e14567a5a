/*
 * Checks two parts of logging: the level filter that passes records to one process-wide handler,
 * and a printer that spreads its output over time. The printer spends a character budget per
 * window and queues what does not fit, with its timer driven by a virtual scheduler, so the test
 * decides when a window ends.
 */
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qm::client {
namespace {

using namespace std::chrono_literals;

// The root is process-wide: each test puts back what it found.
struct RootGuard {
  LogLevel level = Logger::rootLevel();
  ~RootGuard() {
    Logger::setRootLevel(level);
    // The handler a test sets refers to that test's local variables, so it must not stay installed
    // after the test.
    Logger::setRootHandler({});
  }
};

TEST(LoggerTest, RecordsBelowTheRootLevelAreDroppedAndTheRestCarryTheirNames) {
  RootGuard guard;
  std::vector<QString> lines;
  Logger::setRootHandler([&](const LogRecord& r) {
    lines.push_back(logLevelName(r.level) + QLatin1Char(' ') + r.loggerName + QLatin1Char(' ') +
                    r.message);
  });
  const Logger logger(QStringLiteral("TunnelController"));
  // The level is changed between calls on the same logger, so it has to be looked up for each
  // record and not fixed when the logger is made.
  Logger::setRootLevel(LogLevel::warning);
  logger.fine(QStringLiteral("a"));
  logger.info(QStringLiteral("b"));
  logger.warning(QStringLiteral("c"));
  logger.severe(QStringLiteral("d"));
  Logger::setRootLevel(LogLevel::all);
  logger.fine(QStringLiteral("e"));
  EXPECT_EQ(lines, (std::vector<QString>{QStringLiteral("WARNING TunnelController c"),
                                         QStringLiteral("SEVERE TunnelController d"),
                                         QStringLiteral("FINE TunnelController e")}));
}

TEST(ThrottledPrinterTest, ABurstIsSpreadOverWindowsInOrderWithoutLoss) {
  VirtualScheduler scheduler;
  std::vector<QString> printed;
  ThrottledPrinter printer(
      scheduler, [&](const QString& l) { printed.push_back(l); }, 10, 1s);
  printer.print(QStringLiteral("[A] 1234"));  // 8
  printer.print(QStringLiteral("[A] 5"));     // would pass 10: waits
  printer.print(QStringLiteral("[A] 6"));
  printer.print(QStringLiteral("[A] long line over budget"));
  EXPECT_EQ(printed.size(), 1u);
  scheduler.advance(999ms);
  EXPECT_EQ(printed.size(), 1u);
  scheduler.advance(1ms);
  // The new window has room for both short lines, 5 + 5 = 10, so the budget may be filled exactly.
  // The long line has 25 characters and waits for a window of its own.
  EXPECT_EQ(printed.size(), 3u);
  scheduler.advance(1s);
  ASSERT_EQ(printed.size(), 4u);  // a line longer than the budget goes out alone
  EXPECT_EQ(printed.back(), QStringLiteral("[A] long line over budget"));
  EXPECT_EQ(printer.pending(), 0u);
}

}  // namespace
}  // namespace qm::client
