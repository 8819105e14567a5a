/*
 * Builds the client's fixed palettes by value and flattens one into a map with string keys for
 * QML. The high-contrast flag picks between two complete sets, so no colour is computed from
 * another.
 */
#include "client/ui_kit/calyra_theme.hpp"

namespace qm::client::ui_kit {

QVariantMap ThemeData::toVariantMap() const {
  QVariantMap map;
  map[QStringLiteral("name")] = name;
  // Derived from the name's prefix: "dark-high-contrast" gives true, "light" false. A dark theme
  // renamed without that prefix would report itself as light.
  map[QStringLiteral("dark")] = name.startsWith(QStringLiteral("dark"));
  map[QStringLiteral("background")] = background;
  map[QStringLiteral("surface")] = surface;
  map[QStringLiteral("border")] = border;
  map[QStringLiteral("text")] = text;
  map[QStringLiteral("mutedText")] = mutedText;
  map[QStringLiteral("accent")] = accent;
  map[QStringLiteral("onAccent")] = onAccent;
  map[QStringLiteral("selectedTab")] = selectedTab;
  return map;
}

ThemeData CalyraTheme::light(bool highContrast) {
  if (highContrast) {
    // Values fill ThemeData in its declaration order, and swapped colours would still compile.
    // fromRgb ignores alpha, so these six-digit values are opaque.
    return {QStringLiteral("light-high-contrast"),
            QColor::fromRgb(0xffffffu),
            QColor::fromRgb(0xffffffu),
            QColor::fromRgb(0x000000u),
            QColor::fromRgb(0x000000u),
            QColor::fromRgb(0x1a1a1au),
            QColor::fromRgb(0x00553au),
            QColor::fromRgb(0xffffffu),
            QColor::fromRgb(0xd6ede3u)};
  }
  return {QStringLiteral("light"),    QColor::fromRgb(0xf5f7f8u), QColor::fromRgb(0xffffffu),
          QColor::fromRgb(0xdde3e7u), QColor::fromRgb(0x13202bu), QColor::fromRgb(0x5b6b78u),
          QColor::fromRgb(0x1f8f66u), QColor::fromRgb(0xffffffu), QColor::fromRgb(0xe3f2ecu)};
}

ThemeData CalyraTheme::dark(bool highContrast) {
  if (highContrast) {
    // Background and surface are both black here, so only the white border sets them apart.
    return {QStringLiteral("dark-high-contrast"),
            QColor::fromRgb(0x000000u),
            QColor::fromRgb(0x000000u),
            QColor::fromRgb(0xffffffu),
            QColor::fromRgb(0xffffffu),
            QColor::fromRgb(0xe6e6e6u),
            QColor::fromRgb(0x5ff0b4u),
            QColor::fromRgb(0x000000u),
            QColor::fromRgb(0x124232u)};
  }
  // onAccent repeats the background's 0x0f1720, where the light theme uses white.
  return {QStringLiteral("dark"),     QColor::fromRgb(0x0f1720u), QColor::fromRgb(0x16212cu),
          QColor::fromRgb(0x263443u), QColor::fromRgb(0xf2f5f7u), QColor::fromRgb(0x9aa9b6u),
          QColor::fromRgb(0x3fb68bu), QColor::fromRgb(0x0f1720u), QColor::fromRgb(0x1d3a31u)};
}

}  // namespace qm::client::ui_kit
