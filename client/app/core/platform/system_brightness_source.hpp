#pragma once
// The system's brightness, the one source the client's theme and the main
// window's title bar follow: the user setting "AppsUseLightTheme" under the
// personalization key (a value of 0 means dark; anything else, an absent or
// unreadable value included, means light). Read at start and on each return
// to the foreground.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::platform {

// The personalization key and value the setting lives under.
inline constexpr char kPersonalizeKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr char kAppsUseLightThemeValue[] = "AppsUseLightTheme";

class SystemBrightnessSource {
 public:
  virtual ~SystemBrightnessSource() = default;
  // Whether applications should be light (re-read on every call).
  virtual bool appsUseLightTheme() const = 0;
};

// A source over a reader of the setting's 32-bit value (nullopt: absent or unreadable).
std::shared_ptr<SystemBrightnessSource> makeSettingBrightnessSource(
    std::function<std::optional<std::uint32_t>()> readAppsUseLightTheme);

// The light answer for a setting's value.
bool appsUseLightThemeFrom(std::optional<std::uint32_t> value);

// The process's source; without one from the host, always light.
extern const Provider<std::shared_ptr<SystemBrightnessSource>> systemBrightnessSourceProvider;

}  // namespace qm::client::platform
