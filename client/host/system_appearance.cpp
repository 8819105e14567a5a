/*
 * Carries the desktop's light or dark app setting into the theme. One function wraps the setting's
 * lookup as a brightness source; the other asks such a source and sets the shared theme instance.
 */
#include "client/host/system_appearance.hpp"

#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/host/platform/desktop_windows.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::host {

std::shared_ptr<client::platform::SystemBrightnessSource> makeDesktopBrightnessSource(
    platform::DesktopWindows& desktop) {
  // The lambda keeps a reference to the desktop, not a copy, hence the lifetime rule.
  return client::platform::makeSettingBrightnessSource([&desktop] {
    return desktop.readCurrentUserDword(
        QString::fromLatin1(client::platform::kPersonalizeKey),
        QString::fromLatin1(client::platform::kAppsUseLightThemeValue));
  });
}

void applySystemAppearance(const client::platform::SystemBrightnessSource& brightness) {
  auto& theme = client::ui_kit::CalyraTheme::instance();
  theme.setAccessibilitySettings(std::make_shared<client::ui_kit::StandInAccessibilitySettings>());
  // The brightness is asked for once; nothing here follows later changes.
  theme.setSystemBrightness(brightness.appsUseLightTheme() ? client::ui_kit::Brightness::light
                                                           : client::ui_kit::Brightness::dark,
                            false);
}

}  // namespace qm::host
