/*
 * Builds the colour sets from two constant tables, one dark and one light, and blends between
 * sets. The factories copy a table, pass it through the high-contrast changes if asked, and pair
 * it with its brightness. Blending works token by token and channel by channel, and yields a new
 * set without changing either source. The tables and the list of names are all indexed by the
 * Token enum, so their order must change together with it.
 */
#include "client/ui_kit/theme/calyra_color_tokens.hpp"

#include <algorithm>
#include <cmath>

namespace qm::client::ui_kit {

namespace {

using T = CalyraColorTokens;

// Each value is 0xAARRGGBB with the colour not premultiplied: 0x17FFFFFF is white at alpha 23. A
// missing entry would still compile and become zero, fully transparent.
constexpr T::Colors kDark = {
    0xFF0B0D12, 0xFF151820, 0xFF1D2029, 0xFF262A35, 0x17FFFFFF, 0x24FFFFFF,
    0xFF4ECDC4, 0xFF3DB5AD, 0xFF052A27, 0xFF5BD6A2, 0xFFF2B85B, 0xFFFF7085,
    0xFFF2F4F8, 0xFFA4ADBD, 0xFF838D9F, 0xE6181B23, 0x8C000000,
};
constexpr T::Colors kLight = {
    0xFFF2F3F6, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFE5E7ED, 0x1C0B0D12, 0x290B0D12,
    0xFF0A7C75, 0xFF086660, 0xFFFFFFFF, 0xFF13784A, 0xFF8F5B00, 0xFFC42640,
    0xFF0B0D12, 0xFF4D5566, 0xFF606879, 0xEBFFFFFF, 0x2E0B0D12,
};

// High contrast strengthens the two line colours and the two secondary text
// colours and makes the navigation surface opaque; nothing else moves.
T::Colors highContrastOf(T::Colors colors, bool dark) {
  // The set arrives by value, so the constant tables stay as they are. The dark hairline goes from
  // alpha 23 to 71.
  colors[T::hairline] = dark ? 0x47FFFFFF : 0x520B0D12;
  colors[T::outline] = dark ? 0x80FFFFFF : 0x8C0B0D12;
  colors[T::textSecondary] = dark ? 0xFFD2D8E2 : 0xFF2E3442;
  colors[T::textTertiary] = dark ? 0xFFB4BDCB : 0xFF424A5A;
  // These equal the surface token of the same brightness.
  colors[T::navSurface] = dark ? 0xFF151820 : 0xFFFFFFFF;
  return colors;
}

int lerpChannel(int a, int b, double t) {
  // Rounds to the nearest step, halves away from zero: from 11 to 242 at 0.5 is 126.5, giving 127.
  // A falling channel works too, since b - a is then negative.
  return std::clamp(static_cast<int>(std::lround(a + (b - a) * t)), 0, 255);
}

QRgb lerpArgb(QRgb a, QRgb b, double t) {
  return qRgba(lerpChannel(qRed(a), qRed(b), t), lerpChannel(qGreen(a), qGreen(b), t),
               lerpChannel(qBlue(a), qBlue(b), t), lerpChannel(qAlpha(a), qAlpha(b), t));
}

}  // namespace

QColor withAlpha(const QColor& color, int alpha) {
  QColor result = color;
  result.setAlpha(std::clamp(alpha, 0, 255));
  return result;
}

CalyraColorTokens CalyraColorTokens::dark(bool highContrast) {
  return {Brightness::dark, highContrast ? highContrastOf(kDark, true) : kDark};
}

CalyraColorTokens CalyraColorTokens::light(bool highContrast) {
  return {Brightness::light, highContrast ? highContrastOf(kLight, false) : kLight};
}

CalyraColorTokens CalyraColorTokens::of(Brightness brightness) {
  return brightness == Brightness::dark ? dark() : light();
}

QColor CalyraColorTokens::accentSoft() const {
  return withAlpha(color(accent), isDark() ? 30 : 24);
}

QColor CalyraColorTokens::toneSoft(const QColor& tone) const {
  return withAlpha(tone, isDark() ? 31 : 22);
}

CalyraColorTokens CalyraColorTokens::lerp(const CalyraColorTokens& other, double t) const {
  // NaN would pass through the clamp unchanged and has no meaningful rounding, so it counts as 0
  // and gives this set's colours.
  if (std::isnan(t)) t = 0;
  t = std::clamp(t, 0.0, 1.0);
  Colors mixed{};
  for (std::size_t i = 0; i < tokenCount; ++i) mixed[i] = lerpArgb(colors_[i], other.colors_[i], t);
  return {t < 0.5 ? brightness_ : other.brightness_, mixed};
}

const char* CalyraColorTokens::name(Token token) {
  static constexpr std::array<const char*, tokenCount> kNames = {
      "background",  "surface",       "surfaceRaised", "surfaceHigh", "hairline", "outline",
      "accent",      "accentPressed", "onAccent",      "success",     "warning",  "danger",
      "textPrimary", "textSecondary", "textTertiary",  "navSurface",  "shadow",
  };
  // The bound check keeps tokenCount, which is no colour, from reading past the array.
  return token < tokenCount ? kNames[token] : "";
}

}  // namespace qm::client::ui_kit
