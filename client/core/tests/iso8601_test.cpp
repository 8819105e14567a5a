/*
 * Checks the ISO 8601 reader and writer, the test for an explicit offset, and the distance between
 * two instants. Most cases make a round trip: text is parsed to a UTC time point in microseconds,
 * then formatted and compared, so an offset has to be applied while reading. Text outside the
 * accepted forms or ranges gives an empty result.
 */
#include "client/core/iso8601.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qm::client {
namespace {

using std::chrono::microseconds;

TEST(Iso8601Test, ReadsTheAcceptedFormsAsUtc) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2030-01-01T03:00:00+03:00", "2030-01-01T00:00:00.000Z"},
      {"2030-01-01T00:00:00Z", "2030-01-01T00:00:00.000Z"},
      {"2030-01-01 00:00:00z", "2030-01-01T00:00:00.000Z"},
      {"20300101T0000Z", "2030-01-01T00:00:00.000Z"},
      {"2030-01-01T10Z", "2030-01-01T10:00:00.000Z"},
      {"2030-01-01T00:00:00 -01:30", "2030-01-01T01:30:00.000Z"},
      {"2030-01-01T00:00:00.5Z", "2030-01-01T00:00:00.500Z"},
      {"2030-01-01T00:00:00,123456Z", "2030-01-01T00:00:00.123456Z"},
      {"2030-01-01T00:00:00.1234569Z", "2030-01-01T00:00:00.123456Z"},  // dropped, not rounded
      {"2030-01-01T00:00:00.000001Z", "2030-01-01T00:00:00.000001Z"},
      {"+002030-01-01T00:00:00Z", "2030-01-01T00:00:00.000Z"},
      {"012030-01-01T00:00:00Z", "+012030-01-01T00:00:00.000Z"},
      {"-0001-01-01T00:00:00Z", "-0001-01-01T00:00:00.000Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.000Z"},
      {"2030-01-01T00:00:00", "2030-01-01T00:00:00.000Z"},  // no offset reads as UTC
      // Out-of-range fields are refused, not carried over.
      {"2030-13-01T00:00:00Z", nullptr},
      {"2023-02-29T00:00:00Z", nullptr},
      {"2030-01-01T24:00:00Z", nullptr},
      {"2030-01-01T00:60:00Z", nullptr},
      {"2030-01-01T00:00:60Z", nullptr},
      {"2030-01-01T00:00:00+24:00", nullptr},
      // Malformed.
      {"203-01-01T00:00:00Z", nullptr},
      {"1234567-01-01T00:00:00Z", nullptr},
      {"2030-1-01T00:00:00Z", nullptr},
      {"2030-01-01X00:00:00Z", nullptr},
      {"2030-01-01T00:00:00.Z", nullptr},
      {"2030-01-01T00:00:00Z ", nullptr},
      {"2030-01-01T00:00:00Z\n", nullptr},
      {"\xD9\xA2\xD9\xA0\xD9\xA3\xD9\xA0-01-01T00:00:00Z", nullptr},  // non-ASCII digits
      // Beyond 100,000,000 days from the epoch.
      {"999999-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto t = parseIso8601(QString::fromUtf8(c.in));
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
    } else {
      // The value is dereferenced next, so a refused input has to end the test here.
      ASSERT_TRUE(t.has_value()) << c.in;
      EXPECT_EQ(formatIso8601Utc(*t).toStdString(), c.out) << c.in;
    }
  }
}

TEST(Iso8601Test, KeepsMicrosecondsAndNegativeInstants) {
  const auto a = parseIso8601(u"1969-12-31T23:59:59.999999Z");
  ASSERT_TRUE(a);
  // One microsecond before the epoch is -1. The fraction counts forward from 23:59:59 even though
  // the instant is negative.
  EXPECT_EQ(a->time_since_epoch(), microseconds(-1));
  EXPECT_EQ(formatIso8601Utc(UtcMicros(microseconds(1))), "1970-01-01T00:00:00.000001Z");
}

TEST(Iso8601Test, ExplicitOffsetNeedsZOrAColonForm) {
  EXPECT_TRUE(hasExplicitUtcOffset(u"2030-01-01T00:00:00Z"));
  EXPECT_TRUE(hasExplicitUtcOffset(u"2030-01-01T00:00:00z"));
  EXPECT_TRUE(hasExplicitUtcOffset(u"2030-01-01T00:00:00-05:30"));
  // An offset without its colon does not count as explicit here, and neither does a missing one.
  EXPECT_FALSE(hasExplicitUtcOffset(u"2030-01-01T00:00:00+0300"));
  EXPECT_FALSE(hasExplicitUtcOffset(u"2030-01-01T00:00:00"));
  EXPECT_FALSE(hasExplicitUtcOffset(u""));
}

// The result is the second instant minus the first, so swapping the arguments flips the sign. The
// distance between the two extremes is 2^64 - 1, far beyond int64, and a plain signed subtraction
// would be undefined behaviour; the result is held at the nearest limit instead.
TEST(Iso8601Test, MicrosBetweenSaturatesInsteadOfOverflowing) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const UtcMicros earliest{microseconds{kMin}};
  const UtcMicros latest{microseconds{kMax}};
  const UtcMicros t{microseconds{1'000}};
  EXPECT_EQ(microsBetween(t, UtcMicros{microseconds{4'000}}), 3'000);
  EXPECT_EQ(microsBetween(UtcMicros{microseconds{4'000}}, t), -3'000);
  EXPECT_EQ(microsBetween(earliest, latest), kMax);
  EXPECT_EQ(microsBetween(latest, earliest), kMin);
}

}  // namespace
}  // namespace qm::client
