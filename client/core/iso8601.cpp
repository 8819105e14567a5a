/*
 * Converts between ISO 8601 text and microsecond counts from the epoch by plain integer
 * arithmetic. Reading matches one regular expression, range-checks the captured fields, turns the
 * date into a day number and then adds the time of day with the offset taken off. Writing goes the
 * other way, splitting the count into a day number and a time of day. Both directions count years
 * from 1 March inside 400-year cycles of 146097 days.
 */
#include "client/core/iso8601.hpp"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include <QRegularExpression>

#include "client/core/unicode_text.hpp"

namespace qm::client {
namespace {

using std::int64_t;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
// The representable range: 100,000,000 days either side of the epoch.
constexpr int64_t kMaxMicros = 100'000'000 * kMicrosPerDay;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day comes last and
  // shifts no other month.
  y -= m <= 2;
  // Integer division truncates toward zero, so a negative year is first moved down by 399 to get
  // the floor: year -1 belongs to era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // For 1970-01-01 y is 1969, giving era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 -
  // 719468 is day 0.
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y;
  int m;
  int d;
};

// The inverse of daysFromCivil, for negative day numbers too: day -1 gives doy 305 and mp 9, which
// is 31 December 1969.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; parseIso8601 tests it before calling.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

const QRegularExpression& dateTimePattern() {
  // Without dashes the year gives digits back until the rest fits: 20240115 cannot have a
  // six-digit year, so it splits into 2024, 01 and 15.
  static const QRegularExpression re(
      QStringLiteral("\\A([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)"
                     "(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
                     "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?\\z"));
  return re;
}

// A group that took no part in the match gives 0, so a date alone means midnight and an offset of
// +02 means +02:00.
int64_t capturedInt(const QRegularExpressionMatch& m, int group) {
  const QString s = m.captured(group);
  return s.isEmpty() ? 0 : s.toLongLong();
}

QString padded(int64_t v, int width) {
  return QString::number(v).rightJustified(width, QLatin1Char('0'));
}

}  // namespace

std::optional<UtcMicros> parseIso8601(QStringView text) {
  // \d must mean ASCII digits only: the pattern runs without Unicode
  // properties, so other decimal digits never match.
  const QRegularExpressionMatch m = dateTimePattern().match(text);
  if (!m.hasMatch()) return std::nullopt;

  const int64_t year = m.captured(1).toLongLong();
  const int64_t month = capturedInt(m, 2);
  const int64_t day = capturedInt(m, 3);
  const int64_t hour = capturedInt(m, 4);
  const int64_t minute = capturedInt(m, 5);
  const int64_t second = capturedInt(m, 6);
  int64_t fraction = 0;
  const QString fractionText = m.captured(7);
  // Scales the digits to exactly six places: "5" becomes 500000 and "1234567" becomes 123456.
  for (int i = 0; i < 6; ++i) {
    fraction = fraction * 10 + (i < fractionText.size() ? fractionText[i].unicode() - u'0' : 0);
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t offsetMinutes = 0;
  if (m.capturedLength(9) > 0) {
    const int64_t oh = capturedInt(m, 10);
    const int64_t om = capturedInt(m, 11);
    if (oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = (oh * 60 + om) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
  }
  const int64_t days = daysFromCivil(year, month, day);
  // Checked before the multiplication so that a six-digit year cannot
  // overflow the microsecond count.
  if (std::llabs(days) > kMaxMicros / kMicrosPerDay + 1) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:30+02:00 gives 36000 + (30 - 120) * 60 = 30600
  // seconds, which is 08:30. The sum may be negative or exceed a day; adding it to the day count
  // carries that over.
  const int64_t seconds = hour * 3600 + (minute - offsetMinutes) * 60 + second;
  const int64_t micros = days * kMicrosPerDay + seconds * kMicrosPerSecond + fraction;
  // The day test above leaves one day of slack because an offset can bring an instant back into
  // range; this test is the exact one.
  if (std::llabs(micros) > kMaxMicros) return std::nullopt;
  return UtcMicros(std::chrono::microseconds(micros));
}

bool hasExplicitUtcOffset(QStringView text) noexcept {
  if (text.isEmpty()) return false;
  const char16_t last = text.back().unicode();
  if (last == u'Z' || last == u'z') return true;
  if (text.size() < 6) return false;
  const QStringView tail = text.right(6);
  return (tail[0] == u'+' || tail[0] == u'-') && isAsciiDigit(tail[1].unicode()) &&
         isAsciiDigit(tail[2].unicode()) && tail[3] == u':' && isAsciiDigit(tail[4].unicode()) &&
         isAsciiDigit(tail[5].unicode());
}

QString formatIso8601Utc(UtcMicros t) {
  const int64_t micros = t.time_since_epoch().count();
  int64_t days = micros / kMicrosPerDay;
  int64_t rest = micros % kMicrosPerDay;
  // Division truncates toward zero, but the time of day must not be negative: -1 microsecond
  // becomes day -1 with 86399999999 left, written as 1969-12-31T23:59:59.999999Z.
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  const Civil c = civilFromDays(days);
  const int64_t secondsOfDay = rest / kMicrosPerSecond;
  const int64_t subsecond = rest % kMicrosPerSecond;

  QString year;
  // The sign is written apart from the digits, since padding a negative number would put zeros
  // before its minus.
  const int64_t absYear = c.y < 0 ? -c.y : c.y;
  if (c.y >= -9999 && c.y <= 9999) {
    year = (c.y < 0 ? QStringLiteral("-") : QString()) + padded(absYear, 4);
  } else {
    year = (c.y < 0 ? QStringLiteral("-") : QStringLiteral("+")) + padded(absYear, 6);
  }
  QString out = year + QLatin1Char('-') + padded(c.m, 2) + QLatin1Char('-') + padded(c.d, 2) +
                QLatin1Char('T') + padded(secondsOfDay / 3600, 2) + QLatin1Char(':') +
                padded(secondsOfDay / 60 % 60, 2) + QLatin1Char(':') +
                padded(secondsOfDay % 60, 2) + QLatin1Char('.') + padded(subsecond / 1000, 3);
  if (subsecond % 1000 != 0) out += padded(subsecond % 1000, 3);
  out += QLatin1Char('Z');
  return out;
}

std::int64_t microsBetween(UtcMicros from, UtcMicros to) noexcept {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                             &out)) {
    return to > from ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace qm::client
