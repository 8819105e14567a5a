/*
 * Checks the RFC 3339 reader and the two formatters against each other and against fixed instants.
 * Accepted texts are parsed and written back with and without the fraction, refused texts must
 * yield an error, and the zero time and both ends of the 64-bit range are tested on their own. The
 * tests share no state and can run in any order.
 */
#include "common/time/time.hpp"

#include <gtest/gtest.h>

namespace qm::time {
namespace {

using namespace std::chrono_literals;

// Each text is parsed once and the result written by both formatters, so a row covers offset
// conversion and fraction handling together. For instance 21:30 at -02:30 gains two and a half
// hours and lands on midnight of the next year.
TEST(Rfc3339Test, ReadsAndConvertsToUtc) {
  struct Case {
    std::string text;
    std::string nano;   // formatRfc3339Nano of the result
    std::string whole;  // formatRfc3339 of the result
  };
  const Case cases[] = {
      {"2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2025-01-01T03:00:00+03:00", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2024-12-31T21:30:00-02:30", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"2000-02-29T23:00:00-00:00", "2000-02-29T23:00:00Z", "2000-02-29T23:00:00Z"},
      {"2024-02-29T12:00:00.5Z", "2024-02-29T12:00:00.5Z", "2024-02-29T12:00:00Z"},
      {"2025-06-01T10:20:30.123456789+01:00", "2025-06-01T09:20:30.123456789Z",
       "2025-06-01T09:20:30Z"},
      {"2025-06-01T10:20:30.000000001Z", "2025-06-01T10:20:30.000000001Z", "2025-06-01T10:20:30Z"},
      // Before 1970 the whole second is the one the instant falls in.
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59Z"},
      // The ends of the range.
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
      {"1677-09-21T00:12:43.145224193Z", "1677-09-21T00:12:43.145224193Z", "1677-09-21T00:12:43Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result and must not run
    // on an error.
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ(formatRfc3339Nano(*t), c.nano) << c.text;
    EXPECT_EQ(formatRfc3339(*t), c.whole) << c.text;
  }
  EXPECT_EQ(*parseRfc3339("2025-01-01T03:00:00+03:00"), *parseRfc3339("2025-01-01T00:00:00Z"));
  // Compares with a plain duration, so an error that the reader and the formatters shared could
  // not cancel itself out.
  EXPECT_EQ(*parseRfc3339("1970-01-01T00:00:01.5Z"), TimePoint(1500ms));
}

TEST(Rfc3339Test, RefusesWhatIsNotExactlyTheForm) {
  const std::string bad[] = {
      " 2025-01-01T00:00:00Z",  // nothing is trimmed
      "2025-01-01T00:00:00Z ",
      "2025-01-01t00:00:00Z",  // lower-case letters
      "2025-01-01T00:00:00z",
      "2025-01-01 00:00:00Z",
      "2025-01-01T00:00:00",  // no zone
      "2025-1-01T00:00:00Z",
      "+2025-01-01T00:00:00Z",
      "2025-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "2025-01-01T24:00:00Z",
      "2025-01-01T23:60:00Z",
      "2025-12-31T23:59:60Z",  // leap second
      "2025-01-01T00:00:00.Z",
      "2025-01-01T00:00:00.1234567890Z",  // more than nanoseconds
      "2025-01-01T00:00:00,5Z",
      "2025-01-01T00:00:00+24:00",
      "2025-01-01T00:00:00+03:60",
      "2025-01-01T00:00:00+0300",
      "2025-01-01T00:00:00+03",
      "9999-12-31T23:59:59Z",  // beyond what a TimePoint holds
      "0001-01-01T00:00:00.000000001Z",
  };
  for (const auto& text : bad) EXPECT_FALSE(parseRfc3339(text)) << text;
  // The leading space fails the very first digit read, hence the date message; the quoted text
  // keeps the space.
  EXPECT_EQ(parseRfc3339(" 2025-01-01T00:00:00Z").error().text(),
            R"(parsing time " 2025-01-01T00:00:00Z" as RFC 3339: bad date, want YYYY-MM-DD)");
  // 60 is a well-formed two-digit field, so it passes the shape checks and is stopped only by the
  // range check.
  EXPECT_EQ(parseRfc3339("2025-12-31T23:59:60Z").error().text(),
            R"(parsing time "2025-12-31T23:59:60Z" as RFC 3339: second out of range)");
}

TEST(Rfc3339Test, ZeroTimeAndFarInstants) {
  EXPECT_TRUE(isZero(zeroTime()));
  EXPECT_FALSE(isZero(TimePoint{}));
  EXPECT_LT(zeroTime(), TimePoint::min() + 1ns);
  EXPECT_EQ(formatRfc3339(zeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Nano(zeroTime()), "0001-01-01T00:00:00Z");
  // The second text equals the zero time only once its offset is subtracted.
  for (const char* text : {"0001-01-01T00:00:00Z", "0001-01-01T03:00:00+03:00"}) {
    auto t = parseRfc3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_TRUE(isZero(*t)) << text;
  }
  EXPECT_EQ(formatRfc3339(TimePoint{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRfc3339Nano(TimePoint::max()), "2262-04-11T23:47:16.854775807Z");
  // The count is -9223372036.854775807 s; rounding down gives second 43, where truncation would
  // give 44.
  EXPECT_EQ(formatRfc3339(TimePoint::min() + 1ns), "1677-09-21T00:12:43Z");
}

}  // namespace
}  // namespace qm::time
