// RFC 3339 reading and writing on UTC time points with nanosecond precision.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::time {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time (unset): 0001-01-01T00:00:00Z, the instant before any real one.
TimePoint zeroTime();
bool isZero(TimePoint t);

// Reads an RFC 3339 date-time: YYYY-MM-DD, upper-case 'T', hh:mm:ss, an
// optional fraction of 1 to 9 digits, then 'Z' or +hh:mm / -hh:mm. Nothing is
// trimmed; ranges are checked (month, day of month, hour, minute, second,
// offset). The result is in UTC.
Result<TimePoint> parseRfc3339(std::string_view text);

// "2025-01-01T00:00:00Z": UTC, whole seconds (fraction dropped), "Z".
std::string formatRfc3339(TimePoint t);
// As above with the fraction kept (up to nanoseconds, trailing zeros dropped).
std::string formatRfc3339Nano(TimePoint t);

}  // namespace qm::time
