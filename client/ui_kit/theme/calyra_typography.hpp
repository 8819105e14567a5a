#pragma once
// The type scale: fifteen roles in "Inter" plus two monospaced data styles in
// "JetBrainsMono" whose fixed-width figures keep digits in one column.

#include <QColor>
#include <QFont>
#include <QString>

#include <array>
#include <cstddef>
#include <optional>

namespace qm::client::ui_kit {

struct CalyraTextStyle {
  QString family;
  QColor color;
  double size = 0;
  double height = 1;  // line height as a multiple of the size
  int weight = 400;
  double letterSpacing = 0;

  // The style as a font (pixel size, weight, absolute letter spacing).
  QFont toFont() const;
  friend bool operator==(const CalyraTextStyle&, const CalyraTextStyle&) = default;
};

class CalyraTypography {
 public:
  enum Role : std::size_t {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
    roleCount,
  };
  using TextTheme = std::array<CalyraTextStyle, roleCount>;

  static constexpr const char* kFamily = "Inter";
  static constexpr const char* kMonoFamily = "JetBrainsMono";

  static TextTheme textTheme(const QColor& color);
  // Body medium in the monospaced family at 13 (height and weight kept).
  static CalyraTextStyle dataMono(const TextTheme& theme);
  // Body small in the monospaced family at 12.
  static CalyraTextStyle dataMonoSmall(const TextTheme& theme);

  // "bodyLarge" -> bodyLarge; also "dataMono" and "dataMonoSmall" through style().
  static std::optional<Role> roleNamed(const QString& name);
  // A role or data style by name, in `color`; body medium for an unknown name.
  static CalyraTextStyle style(const QString& name, const QColor& color);
};

}  // namespace qm::client::ui_kit
