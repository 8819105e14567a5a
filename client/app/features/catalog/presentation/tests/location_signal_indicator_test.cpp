// The signal level of a location row: every boundary of the load and
// latency table, the cap of a degraded location and the bar colour.

#include <gtest/gtest.h>

#include "client/app/features/catalog/presentation/location_signal_indicator.hpp"

namespace qm::client::catalog {
namespace {

// Feeds a table of degraded flag, latency and load to fromTelemetry and checks the level and
// colour role of each row, and that the key and the degraded flag come back as given. Thresholds
// are tested from both sides, such as 84 and 85 % load, so a limit moved by one fails a row.
TEST(LocationSignalIndicatorTest, LevelsAndColoursFromTelemetry) {
  using Opt = std::optional<std::int64_t>;
  struct Case {
    const char* name;
    bool degraded;
    Opt latency;
    Opt load;
    int level;
    const char* color;
  };
  // At 39 % load the latency lowers the level: 119 ms gives 4, 120 ms gives 3 and 200 ms gives 2.
  // Without a load the latency decides alone, with steps at 80, 150 and 250 ms. Degraded is a cap
  // at 2 and does not raise a level: 85 % load still gives 1.
  const Case cases[] = {
      {"85 % load", false, std::nullopt, 85, 1, "danger"},
      {"84 % load", false, std::nullopt, 84, 2, "warning"},
      {"70 % load", false, 10, 70, 2, "warning"},
      {"69 % load, 119 ms", false, 119, 69, 3, "success"},
      {"40 % load, 50 ms", false, 50, 40, 3, "success"},
      {"39 % load, 119 ms", false, 119, 39, 4, "success"},
      {"39 % load, 120 ms", false, 120, 39, 3, "success"},
      {"39 % load, 200 ms", false, 200, 39, 2, "warning"},
      {"39 % load, 199 ms", false, 199, 39, 3, "success"},
      {"90 % load, no latency", false, std::nullopt, 90, 1, "danger"},
      {"degraded, 20 % and 50 ms", true, 50, 20, 2, "warning"},
      {"degraded, 85 %", true, std::nullopt, 85, 1, "danger"},
      {"no load, 80 ms", false, 80, std::nullopt, 3, "success"},
      {"no load, 79 ms", false, 79, std::nullopt, 4, "success"},
      {"no load, 150 ms", false, 150, std::nullopt, 2, "warning"},
      {"no load, 149 ms", false, 149, std::nullopt, 3, "success"},
      {"no load, 250 ms", false, 250, std::nullopt, 1, "danger"},
      {"no load, 249 ms", false, 249, std::nullopt, 2, "warning"},
      {"no telemetry", false, std::nullopt, std::nullopt, 4, "success"},
      {"degraded without telemetry", true, std::nullopt, std::nullopt, 2, "warning"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the loop goes on after a failed EXPECT.
    SCOPED_TRACE(c.name);
    const auto s = LocationSignalIndicator::fromTelemetry(
        c.degraded, QStringLiteral("location_signal.DE"), c.latency, c.load);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.colorRole(), QString::fromLatin1(c.color));
    EXPECT_EQ(s.key, QStringLiteral("location_signal.DE"));
    EXPECT_EQ(s.degraded, c.degraded);
  }
}

}  // namespace
}  // namespace qm::client::catalog
