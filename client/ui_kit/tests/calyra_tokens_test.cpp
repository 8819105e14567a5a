// The token sets, their derived colours and interpolation, the type scale and
// the accessibility preferences without a source.

#include <gtest/gtest.h>

#include <set>

#include "client/ui_kit/accessibility/calyra_accessibility_preferences.hpp"
#include "client/ui_kit/theme/calyra_color_tokens.hpp"
#include "client/ui_kit/theme/calyra_typography.hpp"

namespace qm::client::ui_kit {
namespace {

using T = CalyraColorTokens;

// Walks the tokens by index, which relies on their enumerators running from 0 to tokenCount - 1
// without gaps. The sets' brightness is not compared. An ordered set makes the result independent
// of the order in which a test lists its tokens.
std::set<T::Token> differingTokens(const T& a, const T& b) {
  std::set<T::Token> tokens;
  for (std::size_t i = 0; i < T::tokenCount; ++i) {
    const auto token = static_cast<T::Token>(i);
    if (a.argb(token) != b.argb(token)) tokens.insert(token);
  }
  return tokens;
}

// Comparing whole sets fails both when a listed token stops changing and when an unlisted one
// starts to.
TEST(CalyraColorTokensTest, HighContrastChangesTheLineSecondaryTextAndNavigationTokensOnly) {
  const std::set<T::Token> expected = {T::hairline, T::outline, T::textSecondary, T::textTertiary,
                                       T::navSurface};
  EXPECT_EQ(differingTokens(T::dark(), T::dark(true)), expected);
  EXPECT_EQ(differingTokens(T::light(), T::light(true)), expected);
  // Values are 0xAARRGGBB, so this outline is white at alpha 0x80, about half opaque.
  EXPECT_EQ(T::dark(true).argb(T::outline), 0x80FFFFFFu);
  EXPECT_EQ(T::light(true).argb(T::navSurface), 0xFFFFFFFFu);
  EXPECT_EQ(T::dark(true).brightness(), Brightness::dark);
}

TEST(CalyraColorTokensTest, OfGivesThePlainSetOfABrightness) {
  EXPECT_EQ(T::of(Brightness::dark), T::dark());
  // The two dark sets share a brightness, so this inequality rests on the colours that high
  // contrast changes.
  EXPECT_NE(T::of(Brightness::dark), T::dark(true));
  EXPECT_EQ(T::of(Brightness::light), T::light());
  EXPECT_EQ(T::light().argb(T::background), 0xFFF2F3F6u);
  EXPECT_EQ(T::dark().argb(T::shadow), 0x8C000000u);
}

TEST(CalyraColorTokensTest, LerpMixesEveryChannelAndSwitchesBrightnessAtOneHalf) {
  const T a = T::dark();
  const T b = T::light(true);
  // The ends are compared by colours alone; the brightness has its own checks below, as it jumps
  // instead of mixing.
  EXPECT_EQ(a.lerp(b, 0).colors(), a.colors());
  EXPECT_EQ(a.lerp(b, 1).colors(), b.colors());
  EXPECT_EQ(a.lerp(b, 0).brightness(), Brightness::dark);
  EXPECT_EQ(a.lerp(b, 0.49).brightness(), Brightness::dark);
  // Exactly one half already counts as the target's brightness.
  EXPECT_EQ(a.lerp(b, 0.5).brightness(), Brightness::light);
  EXPECT_EQ(a.lerp(b, 1).brightness(), Brightness::light);
  // Alpha moves too: hairline 17FFFFFF -> 520B0D12 halfway.
  const QRgb half = a.lerp(b, 0.5).argb(T::hairline);
  // The added 1 rounds a half upwards. Alpha is (23 + 82 + 1) / 2 = 53, where the exact middle is
  // 52.5; red is (255 + 11 + 1) / 2 = 133, where the middle is exactly 133 and the extra 1 is
  // dropped by integer division.
  EXPECT_EQ(qAlpha(half), (0x17 + 0x52 + 1) / 2);
  EXPECT_EQ(qRed(half), (0xFF + 0x0B + 1) / 2);
  // Fractions outside 0..1 stay at the ends; anything but a token set changes nothing.
  EXPECT_EQ(a.lerp(b, 7.5), b);
  EXPECT_EQ(a.lerp(b, -1), a);
  // A null argument takes the place of a token set and must give back the starting set, whatever
  // the fraction.
  EXPECT_EQ(a.lerp(nullptr, 0.7), a);
}

TEST(CalyraColorTokensTest, SoftTintsReplaceTheAlpha) {
  // Only the top byte differs from the opaque accent: 0x1E in dark and 0x18 in light. The tone
  // tints below use their own pair, 0x1F and 0x16, so the two functions cannot share one alpha.
  EXPECT_EQ(T::dark().accentSoft().rgba(), 0x1E4ECDC4u);
  EXPECT_EQ(T::light().accentSoft().rgba(), 0x180A7C75u);
  EXPECT_EQ(T::dark().toneSoft(T::dark().color(T::danger)).rgba(), 0x1FFF7085u);
  EXPECT_EQ(T::light().toneSoft(T::light().color(T::danger)).rgba(), 0x16C42640u);
}

TEST(CalyraTypographyTest, TheScaleAndTheDataStyles) {
  const auto theme = CalyraTypography::textTheme(QColor(Qt::red));
  int positive = 0;
  for (const auto& style : theme) {
    EXPECT_EQ(style.family, QStringLiteral("Inter"));
    EXPECT_EQ(style.color, QColor(Qt::red));
    if (style.letterSpacing > 0) ++positive;
  }
  // Together with the next check this makes labelSmall the one style with positive spacing.
  EXPECT_EQ(positive, 1);
  EXPECT_DOUBLE_EQ(theme[CalyraTypography::labelSmall].letterSpacing, 0.1);
  EXPECT_DOUBLE_EQ(theme[CalyraTypography::bodySmall].letterSpacing, 0);
  EXPECT_DOUBLE_EQ(theme[CalyraTypography::labelMedium].letterSpacing, 0);
  EXPECT_EQ(theme[CalyraTypography::displayMedium].size, 30);
  EXPECT_EQ(theme[CalyraTypography::displayMedium].weight, 700);

  // The data styles are derived from a finished text theme and take its colour. That is why the
  // lookup by name further down, given the same red, must equal `mono`.
  const CalyraTextStyle mono = CalyraTypography::dataMono(theme);
  EXPECT_EQ(mono.family, QStringLiteral("JetBrainsMono"));
  EXPECT_DOUBLE_EQ(mono.size, 13);
  EXPECT_DOUBLE_EQ(mono.height, 1.45);
  EXPECT_EQ(mono.weight, 400);
  EXPECT_DOUBLE_EQ(mono.letterSpacing, 0);
  const CalyraTextStyle monoSmall = CalyraTypography::dataMonoSmall(theme);
  EXPECT_DOUBLE_EQ(monoSmall.size, 12);
  EXPECT_DOUBLE_EQ(monoSmall.height, 1.4);
  EXPECT_EQ(CalyraTypography::style(QStringLiteral("dataMono"), QColor(Qt::red)), mono);
  // An unknown name falls back to bodyMedium in the requested colour instead of failing.
  EXPECT_EQ(CalyraTypography::style(QStringLiteral("nonsense"), QColor(Qt::red)),
            theme[CalyraTypography::bodyMedium]);
}

TEST(CalyraAccessibilityPreferencesTest, NoSourceGivesThreeFalseFlags) {
  const auto none = CalyraAccessibilityPreferences::of(nullptr);
  EXPECT_FALSE(none.reduceMotion);
  EXPECT_FALSE(none.highContrast);
  EXPECT_FALSE(none.accessibleNavigation);
  EXPECT_FALSE(none.motionReduced());

  // Only one flag is set, which shows that flags are read separately and that reduceMotion alone
  // is enough for motionReduced().
  StandInAccessibilitySettings settings;
  settings.setReduceMotion(true);
  const auto read = CalyraAccessibilityPreferences::of(&settings);
  EXPECT_TRUE(read.reduceMotion);
  EXPECT_FALSE(read.highContrast);
  EXPECT_TRUE(read.motionReduced());
}

}  // namespace
}  // namespace qm::client::ui_kit
