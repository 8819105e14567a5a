#pragma once
// The design system's colour token set: seventeen named colours in four
// variants (dark and light, each normal or high-contrast). Screens take
// colours only from the current set; a theme change cross-fades two sets
// through lerp().

#include <QColor>
#include <QRgb>

#include <array>
#include <cstddef>

namespace qm::client::ui_kit {

enum class Brightness { dark, light };

class CalyraColorTokens {
 public:
  // The tokens in their fixed order.
  enum Token : std::size_t {
    background,
    surface,
    surfaceRaised,
    surfaceHigh,
    hairline,
    outline,
    accent,
    accentPressed,
    onAccent,
    success,
    warning,
    danger,
    textPrimary,
    textSecondary,
    textTertiary,
    navSurface,
    shadow,
    tokenCount,
  };
  using Colors = std::array<QRgb, tokenCount>;

  static CalyraColorTokens dark(bool highContrast = false);
  static CalyraColorTokens light(bool highContrast = false);
  // The plain (never high-contrast) set of a brightness.
  static CalyraColorTokens of(Brightness brightness);

  Brightness brightness() const { return brightness_; }
  bool isDark() const { return brightness_ == Brightness::dark; }
  QRgb argb(Token token) const { return colors_[token]; }
  QColor color(Token token) const { return QColor::fromRgba(colors_[token]); }
  const Colors& colors() const { return colors_; }

  // `accent` with alpha 30 (dark) or 24 (light).
  QColor accentSoft() const;
  // `tone` with alpha 31 (dark) or 22 (light).
  QColor toneSoft(const QColor& tone) const;

  // Every channel (alpha included) straight from this set to `other` at `t`
  // (clamped to 0..1); the brightness is this set's below 0.5, `other`'s from 0.5.
  CalyraColorTokens lerp(const CalyraColorTokens& other, double t) const;
  // lerp() for a value that may not be a token set: anything else leaves this set.
  CalyraColorTokens lerp(const CalyraColorTokens* other, double t) const {
    return other ? lerp(*other, t) : *this;
  }

  // The token's name as screens spell it ("background", "navSurface", ...).
  static const char* name(Token token);

  friend bool operator==(const CalyraColorTokens&, const CalyraColorTokens&) = default;

 private:
  CalyraColorTokens(Brightness brightness, const Colors& colors)
      : brightness_(brightness), colors_(colors) {}
  Brightness brightness_;
  Colors colors_;
};

// `color` with its alpha channel replaced by `alpha` (0-255).
QColor withAlpha(const QColor& color, int alpha);

}  // namespace qm::client::ui_kit
