#pragma once
// The system's appearance for the client's theme: the brightness source over
// the desktop's "AppsUseLightTheme" setting (the title bar's own), handed to
// the design system's theme before the engine loads so the first frame is
// drawn in it.

#include <memory>

namespace qm::client::platform {
class SystemBrightnessSource;
}

namespace qm::host {

namespace platform {
class DesktopWindows;
}

// The desktop must outlive the source.
std::shared_ptr<client::platform::SystemBrightnessSource> makeDesktopBrightnessSource(
    platform::DesktopWindows& desktop);

// Sets the theme to the source's brightness at once (no cross-fade), with
// the stand-in accessibility settings.
void applySystemAppearance(const client::platform::SystemBrightnessSource& brightness);

}  // namespace qm::host
