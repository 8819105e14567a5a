// RFC 3339 reading and writing on UTC time points with nanosecond precision.
//
// A TimePoint counts nanoseconds since 1970 in 64 bits, so it reaches from
// 1677-09-21T00:12:43Z to 2262-04-11T23:47:16Z. Its lowest value stands for
// the zero time (below); every other instant is an ordinary one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::time {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time (unset): 0001-01-01T00:00:00Z, the instant before any real one.
// It is held as TimePoint::min(), which compares before every other instant;
// it reads from and writes as "0001-01-01T00:00:00Z".
TimePoint zeroTime();
bool isZero(TimePoint t);

// Reads an RFC 3339 date-time: YYYY-MM-DD, upper-case 'T', hh:mm:ss, an
// optional fraction of 1 to 9 digits, then 'Z' or +hh:mm / -hh:mm. Nothing is
// trimmed; ranges are checked (month, day of month, hour, minute, second,
// offset; a leap second 60 is refused). The result is in UTC. An instant
// outside the range above (other than the zero time) is refused.
// Errors read "parsing time \"<text>\" as RFC 3339: <reason>".
Result<TimePoint> parseRfc3339(std::string_view text);

// "2025-01-01T00:00:00Z": UTC, whole seconds (fraction dropped), "Z".
std::string formatRfc3339(TimePoint t);
// As above with the fraction kept (up to nanoseconds, trailing zeros dropped).
std::string formatRfc3339Nano(TimePoint t);

}  // namespace qm::time
