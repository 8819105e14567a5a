// ISO 8601 date-times as the client reads and writes them.
//
// Reading accepts a year of four to six digits with an optional sign, a
// two-digit month and day (dashes optional), then optionally "T" or a blank, a
// two-digit hour, optional minutes and seconds (colons optional), an optional
// fraction after "." or "," (kept to the microsecond, further digits dropped)
// and an optional offset ("Z", "z" or a sign with hours and optional minutes,
// optionally after a blank). Calendar fields out of range (month 13, hour 24,
// second 60, offset hour 24) are refused rather than carried into the next
// unit, and so are instants beyond 100,000,000 days from the epoch. A text
// without an offset is read as UTC; callers that require an offset test for it
// first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringView>

namespace qm::client {

using UtcMicros = std::chrono::sys_time<std::chrono::microseconds>;

std::optional<UtcMicros> parseIso8601(QStringView text);

// True when the text ends in "Z", "z", or a sign, two digits, ":" and two
// digits (an offset written without the colon does not count).
bool hasExplicitUtcOffset(QStringView text) noexcept;

// UTC in the extended form with milliseconds and "Z":
// YYYY-MM-DDTHH:MM:SS.mmmZ, with three more fraction digits when the instant
// has a microsecond part. Years outside 0-9999 are written with a sign
// ("-0001", "+010000").
QString formatIso8601Utc(UtcMicros t);

// to - from in microseconds, saturated at the int64 limits: times read from
// outside may lie farther apart than the difference can hold.
std::int64_t microsBetween(UtcMicros from, UtcMicros to) noexcept;

}  // namespace qm::client
