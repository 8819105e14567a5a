// Results of one connect attempt that the service attaches to the parsed
// bundle envelope: the engine switch taken and the telemetry seen while the
// connection was proved.
#pragma once

#include <cstdint>
#include <string>

namespace desktopruntime {

// How the engine router moved to the new configuration.
struct CoreSwitchMetric {
  std::string Path;  // "full_rebuild", "core_only" or "full_fallback"
  std::string Reason;
  std::string Outcome;  // "success", "failed" or "cancelled"
  std::int64_t DurationMs = 0;

  bool operator==(const CoreSwitchMetric&) const = default;
};

// Telemetry of one start of the AmneziaWG device.
struct AWGTelemetry {
  std::string DeviceGeneration;
  std::int64_t DeviceStartedAtMs = 0;
  std::int64_t ObservedAtMs = 0;
  std::int64_t LastHandshakeAtMs = 0;  // 0 when no handshake was seen
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;

  bool operator==(const AWGTelemetry&) const = default;
};

// Traffic counters of a private profile's proxy outbound.
struct PrivateProxyTelemetry {
  std::int64_t ProcessStartedAtMs = 0;
  std::int64_t ObservedAtMs = 0;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;

  bool operator==(const PrivateProxyTelemetry&) const = default;
};

}  // namespace desktopruntime
