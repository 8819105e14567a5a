/*
 * Takes the accessible-navigation flag from the toolkit at each call, and copies a settings port
 * into a plain value that later changes don't reach.
 */
#include "client/ui_kit/accessibility/calyra_accessibility_preferences.hpp"

#include <QAccessible>

namespace qm::client::ui_kit {

bool StandInAccessibilitySettings::accessibleNavigation() const {
  return QAccessible::isActive();
}

CalyraAccessibilityPreferences CalyraAccessibilityPreferences::of(
    const SystemAccessibilitySettings* settings) {
  if (!settings) return {};
  return {settings->reduceMotion(), settings->highContrast(), settings->accessibleNavigation()};
}

}  // namespace qm::client::ui_kit
