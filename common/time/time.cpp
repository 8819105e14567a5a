/*
 * Converts between RFC 3339 text and a 64-bit count of nanoseconds since 1970. Reading walks the
 * text once with a cursor, settles its shape before checking ranges, subtracts the zone offset,
 * and joins seconds and fraction under overflow checks. Writing goes the other way: the count is
 * split into a floored second and a non-negative fraction, then laid out as a calendar date and
 * time of day. The lowest count is reserved for the zero time, so both directions handle it before
 * doing ordinary arithmetic.
 */
#include "common/time/time.hpp"

#include <cstdint>
#include <limits>

#include "common/text/text.hpp"

namespace qm::time {
namespace {

using std::chrono::day;
using std::chrono::days;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
// 0001-01-01T00:00:00Z in seconds since 1970.
constexpr std::int64_t kZeroTimeSeconds = -62'135'596'800;

// Division in C++ truncates toward zero, which would put instants before 1970 in the wrong second
// or day. With a = -1 and b = 86400, q is 0 and the remainder is -1, so the result becomes -1, the
// last day of 1969. b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  std::int64_t seconds;  // since 1970, floored
  std::int64_t nanos;    // 0..999999999
};

// The zero time is answered first, since its count would otherwise come out as a date in 1677. For
// other instants, -100'000'000 ns becomes second -1 with 900'000'000 ns, that is 23:59:59.9.
Civil split(TimePoint t) {
  if (isZero(t)) return {kZeroTimeSeconds, 0};
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t rem = ns % kNanosPerSecond;  // secs * 10^9 may not fit near the lower end
  if (rem < 0) rem += kNanosPerSecond;
  return {floorDiv(ns, kNanosPerSecond), rem};
}

std::string formatCivil(std::int64_t seconds, std::int64_t nanos, bool withFraction) {
  const std::int64_t dayNumber = floorDiv(seconds, kSecondsPerDay);
  // Stays within 0..86399 because the day was floored: second -1 is day -1 with 86399 left, or
  // 23:59:59.
  const std::int64_t sod = seconds - dayNumber * kSecondsPerDay;
  const year_month_day ymd{sys_days{days{dayNumber}}};
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  if (withFraction && nanos != 0) {
    // Padding to nine digits keeps leading zeros, so 1 ns gives "000000001" and 500'000'000 gives
    // "5" after trimming. The non-zero check above guarantees that the trimming loop stops.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  out += 'Z';
  return out;
}

// A cursor over the text that reads fixed-width decimal fields.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Moves the cursor only if all n characters are digits; on failure value may hold a partial
  // number. Signs and spaces are refused like any other non-digit.
  bool digits(std::size_t n, int& value) {
    if (s_.size() - pos_ < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += n;
    return true;
  }
  // Consumes c only on a match, so it also serves to test for optional parts.
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool atEnd() const { return pos_ == s_.size(); }
  // The '\0' returned at the end is neither a digit nor a sign, so callers need no separate end
  // check.
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

TimePoint zeroTime() {
  return TimePoint::min();
}

bool isZero(TimePoint t) {
  return t == TimePoint::min();
}

Result<TimePoint> parseRfc3339(std::string_view text) {
  const auto refuse = [&](std::string_view reason) {
    return fail(errorf("parsing time {} as RFC 3339: {}", text::quote(text), reason));
  };
  Reader r(text);
  int y, mo, d, h, mi, s;
  if (!r.digits(4, y) || !r.literal('-') || !r.digits(2, mo) || !r.literal('-') ||
      !r.digits(2, d)) {
    return refuse("bad date, want YYYY-MM-DD");
  }
  if (!r.literal('T')) return refuse("want 'T' between date and time");
  if (!r.digits(2, h) || !r.literal(':') || !r.digits(2, mi) || !r.literal(':') ||
      !r.digits(2, s)) {
    return refuse("bad time of day, want hh:mm:ss");
  }
  std::int64_t nanos = 0;
  if (r.literal('.')) {
    std::size_t count = 0;
    while (r.peek() >= '0' && r.peek() <= '9') {
      int digit;
      r.digits(1, digit);
      // Counted before the digit is added, so a tenth digit is refused, even a zero.
      if (++count > 9) return refuse("fraction longer than 9 digits");
      nanos = nanos * 10 + digit;
    }
    if (count == 0) return refuse("fraction without digits");
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times to give 500'000'000.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (!r.literal('Z')) {
    const char sign = r.peek();
    int oh, om;
    if ((sign != '+' && sign != '-') || !r.literal(sign) || !r.digits(2, oh) || !r.literal(':') ||
        !r.digits(2, om)) {
      return refuse("want 'Z' or a numeric offset +hh:mm / -hh:mm");
    }
    if (oh > 23 || om > 59) return refuse("time zone offset out of range");
    // +03:00 gives 10800 and -02:30 gives -9000; -00:00 gives 0 and so reads as UTC.
    offsetSeconds = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.atEnd()) return refuse("extra text after the time");

  if (mo < 1 || mo > 12) return refuse("month out of range");
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() accounts for month lengths and leap years. The month is checked earlier, so a failure
  // here is down to the day.
  if (d < 1 || !ymd.ok()) return refuse("day out of range");
  if (h > 23) return refuse("hour out of range");
  if (mi > 59) return refuse("minute out of range");
  if (s > 59) return refuse("second out of range");

  const std::int64_t seconds = sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay +
                               h * 3600 + mi * 60 + s - offsetSeconds;
  // Must come before the multiplication below, which would overflow for this instant and refuse
  // it.
  if (seconds == kZeroTimeSeconds && nanos == 0) return zeroTime();
  // Near the lower end seconds * 10^9 alone would not fit, while the instant
  // does: borrow the fraction from the next second up.
  std::int64_t wholeSeconds = seconds, fraction = nanos;
  // Second -9223372037 with 145'224'193 ns becomes -9223372036 with -854'775'807 ns, which fits.
  if (wholeSeconds < 0 && fraction > 0) {
    wholeSeconds += 1;
    fraction -= kNanosPerSecond;
  }
  std::int64_t ns;
  // The lowest count is refused even though it fits, because it would be taken for the zero time.
  if (__builtin_mul_overflow(wholeSeconds, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, fraction, &ns) || ns == std::numeric_limits<std::int64_t>::min()) {
    return refuse("instant outside 1677-09-21T00:12:43Z to 2262-04-11T23:47:16Z");
  }
  return TimePoint(std::chrono::nanoseconds(ns));
}

std::string formatRfc3339(TimePoint t) {
  const Civil c = split(t);
  return formatCivil(c.seconds, c.nanos, false);
}

std::string formatRfc3339Nano(TimePoint t) {
  const Civil c = split(t);
  return formatCivil(c.seconds, c.nanos, true);
}

}  // namespace qm::time
