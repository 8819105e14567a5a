#pragma once
// The client's themes, a light and a dark one, each also in a high-contrast
// form. Placeholder tokens until the design system fills them in: the colours
// every screen shares, handed to QML as a map.

#include <QColor>
#include <QString>
#include <QVariantMap>

namespace qm::client::ui_kit {

struct ThemeData {
  QString name;
  QColor background;
  QColor surface;
  QColor border;
  QColor text;
  QColor mutedText;
  QColor accent;
  QColor onAccent;
  QColor selectedTab;

  // The colours by name ("background", "surface", ...), plus "name" and "dark".
  QVariantMap toVariantMap() const;
};

class CalyraTheme {
 public:
  static ThemeData light(bool highContrast = false);
  static ThemeData dark(bool highContrast = false);
};

}  // namespace qm::client::ui_kit
