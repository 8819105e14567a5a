/*
 * Grades a location in two steps: the telemetry gives a raw level, then the degraded flag caps it.
 * The colour is worked out later from the stored level and flag.
 */
#include "client/app/features/catalog/presentation/location_signal_indicator.hpp"

#include <algorithm>

namespace qm::client::catalog {

namespace {

int levelFromTelemetry(std::optional<std::int64_t> latencyMs,
                       std::optional<std::int64_t> loadPercent) {
  if (!loadPercent) {
    if (!latencyMs) return 4;
    const auto latency = *latencyMs;
    if (latency > 249) return 1;
    if (latency > 149) return 2;
    if (latency > 79) return 3;
    return 4;
  }
  const auto load = *loadPercent;
  const auto latency = latencyMs.value_or(0);
  if (load <= 39 && latency <= 119) return 4;
  // Load 90 gives 1 and load 75 gives 2, but load 20 with latency 250 also gives 2: beside a known
  // load, latency alone cannot bring the level down to 1.
  if (load > 69 || latency > 199) return load > 84 ? 1 : 2;
  return 3;
}

}  // namespace

LocationSignalIndicator LocationSignalIndicator::fromTelemetry(
    bool degraded, QString key, std::optional<std::int64_t> latencyMs,
    std::optional<std::int64_t> loadPercent) {
  int level = levelFromTelemetry(latencyMs, loadPercent);
  if (degraded) level = std::min(level, 2);
  return LocationSignalIndicator{level, degraded, std::move(key)};
}

QString LocationSignalIndicator::colorRole() const {
  if (level == 1) return QStringLiteral("danger");
  if (level == 2 || degraded) return QStringLiteral("warning");
  return QStringLiteral("success");
}

}  // namespace qm::client::catalog
