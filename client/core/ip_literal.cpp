/*
 * Reads and writes IP addresses as text, and reads signed 64-bit integers in decimal or hex. The
 * parsers accept a string only if all of it fits, and return nullopt otherwise. The IPv6 parser
 * hands a dotted ending to the IPv4 parser, so both forms follow the same octet rules. Addresses
 * are held as bytes with the most significant first.
 */
#include "client/core/ip_literal.hpp"

#include <limits>

#include "client/core/unicode_text.hpp"

namespace qm::client {

std::optional<Ipv4Bytes> parseIpv4(QStringView s) {
  Ipv4Bytes out{};
  int part = 0;
  qsizetype i = 0;
  while (true) {
    const qsizetype start = i;
    int value = 0;
    // Stopping at three digits keeps `value` small; a fourth digit is then found where a dot or
    // the end must be, and the text is rejected.
    while (i < s.size() && isAsciiDigit(s[i].unicode()) && i - start < 3) {
      value = value * 10 + (s[i].unicode() - u'0');
      ++i;
    }
    const qsizetype len = i - start;
    // A lone "0" is a valid octet, but "01" is refused.
    if (len == 0 || value > 255 || (len > 1 && s[start] == u'0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != u'.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<Ipv6Bytes> parseIpv6(QStringView s) {
  // Groups before and after the "::" (if any), read left to right.
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  int headCount = 0;
  int tailCount = 0;
  bool compressed = false;
  qsizetype i = 0;
  const qsizetype n = s.size();
  if (n < 2) return std::nullopt;
  if (s[0] == u':') {
    if (s[1] != u':') return std::nullopt;
    compressed = true;
    i = 2;
    // A bare "::" is the all-zero address.
    if (i == n) return Ipv6Bytes{};
  }
  while (i < n) {
    auto& groups = compressed ? tail : head;
    int& count = compressed ? tailCount : headCount;
    if (headCount + tailCount >= 8) return std::nullopt;
    // A dotted IPv4 tail takes the last two groups.
    qsizetype end = i;
    while (end < n && s[end] != u':') ++end;
    if (end == n && s.mid(i, end - i).contains(u'.')) {
      auto v4 = parseIpv4(s.mid(i, end - i));
      // The dotted part needs two free groups, so at most six may come before it.
      if (!v4 || headCount + tailCount > 6) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[count++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = n;
      break;
    }
    const qsizetype len = end - i;
    if (len < 1 || len > 4) return std::nullopt;
    int value = 0;
    for (qsizetype k = i; k < end; ++k) {
      const int h = hexDigitValue(s[k].unicode());
      if (h < 0) return std::nullopt;
      value = value * 16 + h;
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    i = end;
    if (i == n) break;
    ++i;                              // the ':'
    if (i == n) return std::nullopt;  // a single trailing ':'
    if (s[i] == u':') {
      if (compressed) return std::nullopt;  // a second "::"
      compressed = true;
      ++i;
      if (i == n) break;
    }
  }
  const int total = headCount + tailCount;
  // Without "::" exactly eight groups are needed. With it at most seven may be written, so that it
  // stands for at least one zero group.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::array<std::uint16_t, 8> groups{};
  for (int k = 0; k < headCount; ++k) groups[k] = head[k];
  // The tail is aligned to the end and the gap stays zero: "fe80::1" puts fe80 in group 0 and 1 in
  // group 7.
  for (int k = 0; k < tailCount; ++k) groups[8 - tailCount + k] = tail[k];
  Ipv6Bytes out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
  }
  return out;
}

// A valid IPv6 text contains a colon and a valid IPv4 text never does, so the colon alone picks
// the parser.
bool isIpLiteral(QStringView s) {
  return s.contains(u':') ? parseIpv6(s).has_value() : parseIpv4(s).has_value();
}

QString formatIpv4(const Ipv4Bytes& b) {
  return QStringLiteral("%1.%2.%3.%4").arg(b[0]).arg(b[1]).arg(b[2]).arg(b[3]);
}

QString formatIpv6(const Ipv6Bytes& b) {
  std::array<int, 8> g{};
  for (int k = 0; k < 8; ++k) g[k] = b[2 * k] << 8 | b[2 * k + 1];
  int bestStart = -1;
  int bestLen = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int e = k;
    while (e < 8 && g[e] == 0) ++e;
    // A single zero group is written as "0", not shortened. The strict comparison keeps the first
    // of equally long runs, so 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
    if (e - k >= 2 && e - k > bestLen) {
      bestStart = k;
      bestLen = e - k;
    }
    k = e;
  }
  QString out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += QStringLiteral("::");
      // The loop's own increment supplies the last step over the run.
      k += bestLen - 1;
      continue;
    }
    // The "::" already ends in a colon, so the group after it adds none.
    if (!out.isEmpty() && !out.endsWith(QLatin1Char(':'))) out += QLatin1Char(':');
    out += QString::number(g[k], 16);
  }
  return out;
}

// Takes surrounding white space, one sign, leading zeros and a 0x prefix after the sign: "-0x10"
// gives -16. A sign or prefix without digits is rejected.
std::optional<std::int64_t> parseLooseInteger(QStringView raw) {
  const QString s = trimUnicode(raw);
  qsizetype i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  int base = 10;
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so the most negative value fits.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i].unicode();
    const int d = base == 16 ? hexDigitValue(c) : (isAsciiDigit(c) ? c - u'0' : -1);
    if (d < 0) return std::nullopt;
    // Checks before multiplying, as signed overflow is undefined. Division truncates toward zero,
    // which makes the bound exact: after -922337203685477580 a decimal 8 still fits and a 9 does
    // not.
    if (value < (kMin + d) / base) return std::nullopt;
    value = value * base - d;
  }
  if (!negative) {
    // The smallest value has no positive counterpart, so 9223372036854775808 without a minus sign
    // is out of range.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace qm::client
