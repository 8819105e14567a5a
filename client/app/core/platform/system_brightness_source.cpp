/*
 * Turns a reader of a setting into the light-or-dark answer. The reader runs on each question and
 * nothing is cached, so a changed setting shows at the next one; the provider here passes no
 * reader, which gives light.
 */
#include "client/app/core/platform/system_brightness_source.hpp"

namespace qm::client::platform {

namespace {

class SettingBrightnessSource final : public SystemBrightnessSource {
 public:
  explicit SettingBrightnessSource(std::function<std::optional<std::uint32_t>()> read)
      : read_(std::move(read)) {}
  bool appsUseLightTheme() const override {
    // Calling an empty std::function would throw, so a missing reader is treated as an absent
    // value.
    return appsUseLightThemeFrom(read_ ? read_() : std::nullopt);
  }

 private:
  std::function<std::optional<std::uint32_t>()> read_;
};

}  // namespace

bool appsUseLightThemeFrom(std::optional<std::uint32_t> value) {
  return !value || *value != 0;
}

std::shared_ptr<SystemBrightnessSource> makeSettingBrightnessSource(
    std::function<std::optional<std::uint32_t>()> readAppsUseLightTheme) {
  return std::make_shared<SettingBrightnessSource>(std::move(readAppsUseLightTheme));
}

const Provider<std::shared_ptr<SystemBrightnessSource>> systemBrightnessSourceProvider{
    "systemBrightnessSourceProvider", [](Ref) { return makeSettingBrightnessSource({}); }};

}  // namespace qm::client::platform
