// Engine telemetry: the parsers that turn the in-process device's UAPI text
// and the Xray core's statistics output into the telemetry records of the
// engine status, the bounded statistics query, and the configuration step
// that makes a Smart AWG core publish its counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/runtime/attempt_records.hpp"

namespace qm {
class Context;
}

namespace qm::engine {

// The most statistics output a query may produce and a parser reads.
inline constexpr std::size_t kStatsOutputLimit = 16384;
// The most UAPI text ParseAWGTelemetry reads.
inline constexpr std::size_t kUAPITextLimit = 1048576;

inline constexpr std::string_view kNativeAWGStatsPrefix = "quellmark>>>awg>>>";
inline constexpr std::string_view kNativeWireGuardStatsPrefix = "quellmark>>>wireguard>>>";

// A device id of the Smart AWG core: exactly 32 lower-case hex digits.
bool isDeviceGeneration(std::string_view s);

// The UAPI "get" text of a device with exactly one peer: its last handshake
// (0 when none) and its byte counters. Every failure is "invalid AWG native
// telemetry". The caller adds the device generation and the times.
Result<desktopruntime::AWGTelemetry> ParseAWGTelemetry(std::string_view uapi);

// One counter of the core's statistics, from the value's raw JSON text:
// empty is 0; a JSON string is read by its content; the text must be a
// decimal 64-bit number of at least 0. Else "invalid AWG statistic".
Result<std::int64_t> parseAWGStatsCounter(std::string_view raw);

// The six peer counters of a core-hosted device under prefix + tag + ">>>",
// checked for freshness against the core's start and now (Unix ms). Every
// failure is "current native AWG statistics unavailable".
Result<desktopruntime::AWGTelemetry> parseNativePeerStats(std::string_view output,
                                                          std::string_view prefix,
                                                          std::string_view tag,
                                                          std::int64_t coreStartedAtMs,
                                                          std::int64_t nowMs);

// The proxy outbound's uplink and downlink counters; the caller fills the
// two times. Every failure is "private_profile_traffic_unavailable".
Result<desktopruntime::PrivateProxyTelemetry> parsePrivateProxyStats(std::string_view output,
                                                                     std::string_view tag);

// Runs one statistics query with exactly the given environment, bound to
// the context; its standard output, at most kStatsOutputLimit bytes. Fails
// with the context's error once it has ended, else "native AWG statistics
// query failed" (also when the output overflowed).
Result<std::string> execXrayStatsQuery(const Context& ctx, std::string_view path,
                                       const std::vector<std::string>& args,
                                       const std::vector<std::string>& env);

// Turns on the outbound traffic statistics of a compiled core document.
Result<std::string> enableAWGTelemetryStats(std::string_view document);

}  // namespace qm::engine
