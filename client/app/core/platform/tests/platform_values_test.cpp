/*
 * Checks how raw settings become typed answers: the data folder, TV mode, the light or dark theme
 * and the device inventory source. Environment and theme settings come in through lambdas, so the
 * cases do not depend on the machine's own values. Where a ProviderContainer is used, it is fresh
 * and has no overrides, so what it reads is the build's default.
 */
#include <gtest/gtest.h>

#include "client/app/core/network/device_inventory_source.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/platform/local_app_data.hpp"
#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/core/provider.hpp"

#include <map>

namespace qm::client::platform {
namespace {

// The per-user data folder: a relative folder would follow the working
// directory, so it counts as unset (as the base-directory rules say), and
// with no usable folder the answer is none rather than the root.
TEST(PlatformValuesTest, LocalAppDataFolderSkipsBlankAndRelativeFolders) {
  using Env = std::map<QString, QString>;
  // An empty expected text means no usable folder. In the second row the blank first variable is
  // skipped and " /d " is trimmed to "/d". A relative "data" falls through to the home folder with
  // "/.local/share" added, or to nothing when there is no home.
  const struct {
    Env env;
    const char* expected;
  } cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}, "/l"},
      {{{"LOCALAPPDATA", "  "}, {"XDG_DATA_HOME", " /d "}, {"HOME", "/h"}}, "/d"},
      {{{"XDG_DATA_HOME", "/d"}}, "/d"},
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", "./data"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", "data"}}, ""},
      {{{"HOME", "home"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // A missing name gives nullopt while a set but empty one gives an empty string, so the table
    // can tell the two apart; the lookup has to pass over both.
    const QString got = localAppDataDirectory([&](const QString& name) -> std::optional<QString> {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    EXPECT_EQ(got, QString::fromUtf8(c.expected)) << c.expected;
  }
}

TEST(PlatformValuesTest, TvModeReadsTheSettingTrimmedAndLowerCased) {
  // The accepted words are 1, true, yes and on, compared whole: "y" and "1 1" are off. The last
  // row starts with a no-break space in UTF-8, so trimming has to cover Unicode spaces and not
  // just ASCII ones.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"1", true},
      {" TRUE ", true},
      {"Yes", true},
      {"on", true},
      {"\ton\n", true},
      {"0", false},
      {"false", false},
      {"y", false},
      {"enabled", false},
      {"1 1", false},
      {"\xC2\xA0"
       "on",
       true},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(tvModeFromSetting(QString::fromUtf8(text)), expected) << text;
  }
}

// A missing setting counts as light, and so does any non-zero number tried here up to the largest.
TEST(PlatformValuesTest, BrightnessIsDarkOnlyForAZeroSetting) {
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, true}, {0u, false}, {1u, true}, {2u, true}, {0xFFFFFFFFu, true}};
  for (const auto& c : cases) {
    const std::optional<std::uint32_t> value = c.first;
    EXPECT_EQ(makeSettingBrightnessSource([value] { return value; })->appsUseLightTheme(),
              c.second);
  }
  // Re-read on every call.
  std::optional<std::uint32_t> setting = 0u;
  // Captured by reference, so the assignment below reaches the source; a value read once and kept
  // would fail the second check.
  const auto source = makeSettingBrightnessSource([&setting] { return setting; });
  EXPECT_FALSE(source->appsUseLightTheme());
  setting = 1u;
  EXPECT_TRUE(source->appsUseLightTheme());
  ProviderContainer container;
  EXPECT_TRUE(container.read(systemBrightnessSourceProvider)->appsUseLightTheme());
}

TEST(PlatformValuesTest, ThisBuildIsTheWindowsClientWithoutTvMode) {
  ProviderContainer container;
  EXPECT_EQ(container.read(clientPlatformProvider), QStringLiteral("windows"));
  EXPECT_FALSE(container.read(tvModeProvider));
}

// Matching neither trims nor folds case, unlike the TV setting: a leading space or lower-case
// letters give nullopt, as do the enumerator's own name and an absent text.
TEST(PlatformValuesTest, DeviceInventorySourceMatchesWireTextsExactly) {
  const std::pair<std::optional<QString>, std::optional<DeviceInventorySource>> cases[] = {
      {QStringLiteral("REMNAWAVE_HWID"), DeviceInventorySource::panelHardwareId},
      {QStringLiteral("CONTROL_PLANE_HISTORY"), DeviceInventorySource::controlPlaneHistory},
      {QStringLiteral("UNAVAILABLE"), DeviceInventorySource::unavailable},
      {QStringLiteral("panelHardwareId"), std::nullopt},
      {QStringLiteral("remnawave_hwid"), std::nullopt},
      {QStringLiteral(" UNAVAILABLE"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(deviceInventorySourceFromSerialized(text), expected)
        << text.value_or(QStringLiteral("<null>")).toStdString();
  }
}

}  // namespace
}  // namespace qm::client::platform
