/*
 * Selects the kit's style by name; Qt expects this before Controls is first imported.
 */
#include "client/ui_kit/style/calyra_controls_style.hpp"

#include <QQuickStyle>
#include <QString>

namespace qm::client::ui_kit {

void useCalyraControlsStyle() {
  QQuickStyle::setStyle(QString::fromLatin1(kCalyraControlsStyle));
}

}  // namespace qm::client::ui_kit
