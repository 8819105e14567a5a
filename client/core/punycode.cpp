/*
 * Encodes one label as Punycode (RFC 3492): ASCII characters first, then base-36 numbers that tell
 * a decoder where each other code point goes. punycodeEncode takes the non-ASCII code points in
 * ascending order, and adapt retunes the digit thresholds after each one. Case is kept and no
 * prefix is added.
 */
#include "client/core/punycode.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include <QList>

namespace qm::client {
namespace {

constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTmin = 1;
constexpr std::uint32_t kTmax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;

QChar digit(std::uint32_t d) {
  return QChar(d < 26 ? u'a' + d : u'0' + (d - 26));
}

std::uint32_t adapt(std::uint32_t delta, std::uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta / 2;
  delta += delta / numPoints;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<QString> punycodeEncode(QStringView label) {
  const QList<uint> ucs4 = label.toUcs4();
  const std::vector<std::uint32_t> input(ucs4.begin(), ucs4.end());
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

  QString out;
  for (std::uint32_t c : input) {
    if (c < 0x80) out += QChar(static_cast<char16_t>(c));
  }
  const auto basicCount = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basicCount;
  // An all-ASCII label also gets the delimiter: "abc" gives "abc-".
  if (basicCount > 0) out += QLatin1Char('-');

  std::uint32_t n = kInitialN;
  std::uint32_t delta = 0;
  std::uint32_t bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (std::uint32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    // Dividing first keeps the multiplication and addition below from wrapping.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (std::uint32_t c : input) {
      // Each smaller code point is a position already filled, which the decoder must step over.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      // For "bücher", delta is (252 - 128) * 6 + 1 = 745, written least significant digit first as
      // "kva", so the result is "bcher-kva".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basicCount);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace qm::client
