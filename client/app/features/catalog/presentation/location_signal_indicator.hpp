#pragma once
// The signal bars of a location row: a level from 1 (poor) to 4 (good) read
// from the location's best load and latency, capped for a degraded location.

#include <QString>

#include <cstdint>
#include <optional>

namespace qm::client::catalog {

struct LocationSignalIndicator {
  int level = 4;
  bool degraded = false;
  // The indicator's stable key ("location_signal." and the row's code).
  QString key;

  // Load absent: 4 without latency, else by latency (>249: 1, >149: 2,
  // >79: 3, else 4). Load present (absent latency counts as 0): load <= 39
  // and latency <= 119 gives 4; else load > 69 or latency > 199 gives 1 when
  // the load is above 84, else 2; else 3. Degraded caps the level at 2.
  static LocationSignalIndicator fromTelemetry(bool degraded, QString key,
                                               std::optional<std::int64_t> latencyMs,
                                               std::optional<std::int64_t> loadPercent);

  // The colour token of the filled bars: "danger" for level 1, "warning" for
  // level 2 or a degraded location, else "success".
  QString colorRole() const;

  bool operator==(const LocationSignalIndicator&) const = default;
};

}  // namespace qm::client::catalog
