/*
 * Builds text styles from a table of fifteen roles and looks them up by name. style() builds the
 * whole table in the wanted colour, then returns one role's row or a monospaced style derived from
 * a body row. The Role enum, kRoleNames and the rows of textTheme() are joined by index alone, so
 * a role added or moved in one must be added or moved in all three.
 */
#include "client/ui_kit/theme/calyra_typography.hpp"

namespace qm::client::ui_kit {

namespace {

CalyraTextStyle makeStyle(int weight, const QColor& color, double size, double height,
                          double tracking = 0) {
  return {QString::fromLatin1(CalyraTypography::kFamily), color, size, height, weight, tracking};
}

constexpr std::array<const char*, CalyraTypography::roleCount> kRoleNames = {
    "displayLarge",  "displayMedium", "displaySmall", "headlineLarge", "headlineMedium",
    "headlineSmall", "titleLarge",    "titleMedium",  "titleSmall",    "bodyLarge",
    "bodyMedium",    "bodySmall",     "labelLarge",   "labelMedium",   "labelSmall",
};

}  // namespace

QFont CalyraTextStyle::toFont() const {
  QFont font(family);
  // Qt takes whole pixels here, so a fractional size is rounded. Line height and colour do not fit
  // in a QFont; whoever draws the text must apply them separately.
  font.setPixelSize(qRound(size));
  font.setWeight(static_cast<QFont::Weight>(weight));
  font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
  // Tabular figures come from the monospaced family itself.
  font.setStyleHint(family == QLatin1String(CalyraTypography::kMonoFamily) ? QFont::Monospace
                                                                           : QFont::SansSerif);
  return font;
}

CalyraTypography::TextTheme CalyraTypography::textTheme(const QColor& color) {
  // After the colour, each row gives size, line height factor and tracking in pixels.
  return {
      makeStyle(700, color, 34, 1.1, -0.85),  makeStyle(700, color, 30, 1.12, -0.7),
      makeStyle(700, color, 26, 1.15, -0.55), makeStyle(600, color, 24, 1.2, -0.45),
      makeStyle(600, color, 20, 1.25, -0.3),  makeStyle(600, color, 18, 1.25, -0.25),
      makeStyle(600, color, 17, 1.3, -0.2),   makeStyle(600, color, 16, 1.3, -0.15),
      makeStyle(600, color, 14, 1.3, -0.05),  makeStyle(400, color, 16, 1.45, -0.1),
      makeStyle(400, color, 15, 1.45, -0.05), makeStyle(400, color, 13, 1.4),
      makeStyle(600, color, 15, 1.25, -0.1),  makeStyle(500, color, 13, 1.3),
      makeStyle(500, color, 12, 1.3, 0.1),
  };
}

CalyraTextStyle CalyraTypography::dataMono(const TextTheme& theme) {
  // A copy, so the theme's row is untouched; colour, weight 400 and height 1.45 carry over, while
  // the tracking of -0.05 is cleared below.
  CalyraTextStyle style = theme[bodyMedium];
  style.family = QString::fromLatin1(kMonoFamily);
  style.size = 13;
  style.letterSpacing = 0;
  return style;
}

CalyraTextStyle CalyraTypography::dataMonoSmall(const TextTheme& theme) {
  CalyraTextStyle style = theme[bodySmall];
  style.family = QString::fromLatin1(kMonoFamily);
  style.size = 12;
  style.letterSpacing = 0;
  return style;
}

std::optional<CalyraTypography::Role> CalyraTypography::roleNamed(const QString& name) {
  for (std::size_t i = 0; i < roleCount; ++i) {
    // The match is exact, including case.
    if (name == QLatin1String(kRoleNames[i])) return static_cast<Role>(i);
  }
  return std::nullopt;
}

CalyraTextStyle CalyraTypography::style(const QString& name, const QColor& color) {
  const TextTheme theme = textTheme(color);
  // The data styles are tested first because roleNamed() does not know them and the fallback would
  // turn them into body medium.
  if (name == u"dataMono") return dataMono(theme);
  if (name == u"dataMonoSmall") return dataMonoSmall(theme);
  return theme[roleNamed(name).value_or(bodyMedium)];
}

}  // namespace qm::client::ui_kit
