// The theme singleton on virtual time: a brightness or contrast change
// cross-fades linearly and lands on the new set at 200 ms, not before.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>

#include "client/core/scheduler.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::ui_kit {
namespace {

using namespace std::chrono_literals;
using T = CalyraColorTokens;

// The process's theme, put into a known state and handed back to the system
// scheduler afterwards.
class ThemeOnVirtualTime : public ::testing::Test {
 protected:
  // The clock goes in first so that the later steps already run on virtual time. Passing false for
  // the brightness skips the fade, so a test starts on exactly the light set.
  void SetUp() override {
    theme().setScheduler(&clock);
    theme().setAccessibilitySettings(settings);
    theme().setSystemBrightness(Brightness::light, false);
  }
  // The theme is process-wide and holds the address of this fixture's clock, so it must let go
  // here, before the fixture's members are destroyed.
  void TearDown() override {
    theme().setScheduler(nullptr);
    theme().setAccessibilitySettings(nullptr);
    theme().setSystemBrightness(Brightness::light, false);
  }
  static CalyraTheme& theme() { return CalyraTheme::instance(); }

  VirtualScheduler clock;
  std::shared_ptr<StandInAccessibilitySettings> settings =
      std::make_shared<StandInAccessibilitySettings>();
};

TEST_F(ThemeOnVirtualTime, ABrightnessChangeReachesTheNewColoursAt200Milliseconds) {
  int changes = 0;
  const auto counting = QObject::connect(&theme(), &CalyraTheme::changed, [&] { ++changes; });
  ASSERT_EQ(theme().tokens(), T::light());

  theme().setSystemBrightness(Brightness::dark);
  // Frames come every 16 ms: the one at 112 ms is past the middle.
  clock.advance(112ms);
  // Seven frames of 16 ms make 112 ms, and 112 / 200 = 0.56 of the way. The brightness already
  // reads dark because it switches at one half.
  const T pastMiddle = theme().tokens();
  EXPECT_EQ(pastMiddle, T::light().lerp(T::dark(), 0.56));
  EXPECT_EQ(pastMiddle.brightness(), Brightness::dark);
  clock.advance(87ms);
  // Now at 199 ms. Only the colours are compared, since the brightness has read dark since the
  // middle of the fade.
  EXPECT_NE(theme().tokens().colors(), T::dark().colors());
  EXPECT_TRUE(theme().animating());
  clock.advance(1ms);
  EXPECT_EQ(theme().tokens(), T::dark());
  EXPECT_FALSE(theme().animating());
  // More than two signals means the steps in between were announced too, not just a start and an
  // end.
  EXPECT_GT(changes, 2);
  EXPECT_EQ(QGuiApplication::palette().color(QPalette::Window), T::dark().color(T::background));
  // A finished fade must leave no frame timer behind.
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // The lambda refers to a local variable and the theme outlives this test, so the connection has
  // to end here.
  QObject::disconnect(counting);
}

TEST_F(ThemeOnVirtualTime, AnEarlyStepIsLinearAndTheSameBrightnessStartsNothing) {
  theme().setSystemBrightness(Brightness::light);
  EXPECT_FALSE(theme().animating());
  theme().setSystemBrightness(Brightness::dark);
  clock.advance(48ms);
  // Three frames of 16 ms: 48 / 200 = 0.24, with no easing curve applied.
  EXPECT_EQ(theme().tokens(), T::light().lerp(T::dark(), 0.24));
}

TEST_F(ThemeOnVirtualTime, HighContrastFromTheSettingsFadesToTheStrongerSet) {
  settings->setHighContrast(true);
  theme().refreshAccessibility();
  EXPECT_TRUE(theme().highContrast());
  clock.advance(200ms);
  EXPECT_EQ(theme().tokens(), T::light(true));

  settings->setReduceMotion(true);
  theme().refreshAccessibility();
  EXPECT_TRUE(theme().motionReduced());
}

TEST_F(ThemeOnVirtualTime, AChangeDuringAFadeStartsFromTheColoursOnScreen) {
  theme().setSystemBrightness(Brightness::dark);
  clock.advance(96ms);
  // The first fade stands at 96 / 200 = 0.48 here. The reversal starts its own 200 ms from this
  // mixture, so 96 ms later it is 0.48 of the way from `shown` to light, and it ends after the
  // remaining 104 ms.
  const T shown = theme().tokens();
  theme().setSystemBrightness(Brightness::light);
  clock.advance(96ms);
  EXPECT_EQ(theme().tokens(), shown.lerp(T::light(), 0.48));
  clock.advance(104ms);
  EXPECT_EQ(theme().tokens(), T::light());
}

TEST_F(ThemeOnVirtualTime, ReadingTheSameBrightnessDuringAFadeKeepsItsEnd) {
  theme().setSystemBrightness(Brightness::dark);
  clock.advance(100ms);
  // A return to the foreground reads the setting again while the fade runs.
  theme().setSystemBrightness(Brightness::dark);
  // Neither repeated reading may restart the fade: a restart at 100 ms would leave it only halfway
  // at 200 ms.
  theme().refreshAccessibility();
  clock.advance(100ms);
  EXPECT_EQ(theme().tokens(), T::dark());
  EXPECT_FALSE(theme().animating());
}

TEST(CalyraThemeComponentsTest, FixedAndStateColours) {
  CalyraTheme& theme = CalyraTheme::instance();
  theme.setSystemBrightness(Brightness::light, false);
  EXPECT_EQ(theme.snackBarBackground().rgba(), 0xFF1D2029u);
  EXPECT_EQ(theme.tooltipText().rgba(), 0xFFF2F4F8u);
  EXPECT_EQ(theme.navContentClearance(false, 0), 84);
  EXPECT_EQ(theme.navContentClearance(true, 0), 90);
  // The 34 raises the result by 22, from 90 to 112, so the second argument is not simply added on
  // top.
  EXPECT_EQ(theme.navContentClearance(true, 34), 112);
}

}  // namespace
}  // namespace qm::client::ui_kit
