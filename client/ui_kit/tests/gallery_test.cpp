// The gallery of every control in the four token sets, grabbed offscreen and
// kept as PNGs; and the committed screenshots, none of which is one colour.
//
// Refreshing docs/screenshots/ui_kit (from the worktree root, after a build):
//   QM_UI_KIT_SCREENSHOTS=docs/screenshots/ui_kit QT_QPA_PLATFORM=offscreen
//   QT_QUICK_BACKEND=software build/dev/client/ui_kit/qm_client_ui_kit_tests
//   --gtest_filter='UiKitGalleryTest.*'
// (one line). The orb's own page, OrbGallery.qml, goes to orb_dark.png and
// orb_light.png the same way.

#include <gtest/gtest.h>

#include <QDir>
#include <QFontInfo>
#include <QImage>
#include <QQmlEngine>

#include <algorithm>

#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_fonts.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"
#include "client/ui_kit/theme/calyra_typography.hpp"

namespace qm::client::ui_kit {
namespace {

// One row of the gallery run. The name is also the screenshot's file name, so renaming a row means
// renaming its committed PNG as well.
struct TokenSet {
  const char* name;
  Brightness brightness;
  bool highContrast;
};

constexpr TokenSet kSets[] = {
    {"dark", Brightness::dark, false},
    {"dark_high_contrast", Brightness::dark, true},
    {"light", Brightness::light, false},
    {"light_high_contrast", Brightness::light, true},
};

// The committed images are found through the source directory compiled into the test, so the check
// does not depend on the working directory. A refresh writes to the path in the environment
// variable instead.
QString committedDir() {
  return QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/docs/screenshots/ui_kit");
}

TEST(UiKitGalleryTest, EveryControlRendersInTheFourTokenSets) {
  CalyraTheme& theme = CalyraTheme::instance();
  // Empty when the variable is unset, and then the run writes nothing to a screenshot directory. A
  // relative path is resolved against the working directory.
  const QString refreshInto = qEnvironmentVariable("QM_UI_KIT_SCREENSHOTS");
  for (const TokenSet& set : kSets) {
    SCOPED_TRACE(set.name);
    auto settings = std::make_shared<StandInAccessibilitySettings>();
    settings->setHighContrast(set.highContrast);
    theme.setAccessibilitySettings(settings);
    // Applied without a fade, so the page is not caught between two sets. The settings go in first
    // because the high contrast flag comes from them.
    theme.setSystemBrightness(set.brightness, false);
    // Stops before anything is drawn, so a picture of the wrong set is never saved under this
    // set's name.
    ASSERT_EQ(theme.tokens(), set.brightness == Brightness::dark
                                  ? CalyraColorTokens::dark(set.highContrast)
                                  : CalyraColorTokens::light(set.highContrast));

    testing::QmlHarness harness(QSize(900, 1040));
    harness.engine().addImportPath(QStringLiteral("qrc:/qt/qml"));
    // The page is read from the source tree, while the kit's modules it imports are found under
    // the resource path added above.
    ASSERT_TRUE(harness.load(QUrl::fromLocalFile(
        QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/client/ui_kit/gallery/Gallery.qml"))))
        << harness.errors().toStdString();
    // The grab needs a window that has drawn at least once.
    ASSERT_TRUE(harness.awaitFrame());
    const QImage shot = harness.grab();
    // Catches a page that loaded without errors but drew nothing. The pixel checked next lies ten
    // rows above the bottom edge of the 1040-pixel window, at half its width.
    EXPECT_FALSE(testing::isUniform(shot));
    // The page is drawn in the set's background.
    EXPECT_EQ(shot.pixelColor(450, 1030).rgb(), theme.background().rgb());
    const QString name = QStringLiteral("ui_kit_") + QString::fromLatin1(set.name);
    EXPECT_FALSE(testing::keepPng(shot, name).isEmpty());
    if (!refreshInto.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(refreshInto));
      EXPECT_TRUE(shot.save(refreshInto + QLatin1Char('/') + QString::fromLatin1(set.name) +
                            QStringLiteral(".png")));
    }
  }
  // The theme is shared by the whole process, so later tests would otherwise start with the last
  // row's light high contrast set.
  theme.setAccessibilitySettings(nullptr);
  theme.setSystemBrightness(Brightness::light, false);
}

TEST(UiKitGalleryTest, TheBundledFamiliesResolveUnderTheKitsNames) {
  // Without both fonts the checks below would examine whatever substitute the system picks, so the
  // test stops here.
  ASSERT_EQ(loadCalyraFonts(), 2);
  const QColor ink(Qt::black);
  // QFontInfo describes the font actually matched, not the one requested, so a silent substitution
  // shows up as another family name.
  const QFontInfo body(CalyraTypography::style(QStringLiteral("bodyMedium"), ink).toFont());
  EXPECT_EQ(body.family(), QStringLiteral("Inter"));
  const QFontInfo mono(CalyraTypography::style(QStringLiteral("dataMono"), ink).toFont());
  // The kit's style calls this family JetBrainsMono, without a space; the name reported after
  // matching has one.
  EXPECT_EQ(mono.family(), QStringLiteral("JetBrains Mono"));
  EXPECT_TRUE(mono.fixedPitch());
}

// Draws nothing and reads only the files on disk. Their size must equal the gallery window's, so
// resizing that window calls for refreshed screenshots.
TEST(UiKitGalleryTest, TheCommittedScreenshotsShowTheFourSetsAndNoneIsOneColour) {
  for (const TokenSet& set : kSets) {
    SCOPED_TRACE(set.name);
    const QImage image(committedDir() + QLatin1Char('/') + QString::fromLatin1(set.name) +
                       QStringLiteral(".png"));
    // A missing or unreadable file gives a null image, which would make the checks below
    // meaningless.
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(900, 1040));
    EXPECT_FALSE(testing::isUniform(image));
  }
}

TEST(UiKitGalleryTest, TheOrbRendersItsFiveStatesInDarkAndLight) {
  CalyraTheme& theme = CalyraTheme::instance();
  const QString refreshInto = qEnvironmentVariable("QM_UI_KIT_SCREENSHOTS");
  for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
    const bool dark = brightness == Brightness::dark;
    SCOPED_TRACE(dark);
    // Only the brightness is set here; contrast stays as earlier tests left it, which is one
    // reason they hand their settings back.
    theme.setSystemBrightness(brightness, false);
    testing::QmlHarness harness(QSize(900, 260));
    harness.engine().addImportPath(QStringLiteral("qrc:/qt/qml"));
    ASSERT_TRUE(
        harness.load(QUrl::fromLocalFile(QString::fromUtf8(QM_SOURCE_DIR) +
                                         QStringLiteral("/client/ui_kit/gallery/OrbGallery.qml"))))
        << harness.errors().toStdString();
    ASSERT_TRUE(harness.awaitFrame());
    const QImage shot = harness.grab();
    EXPECT_FALSE(testing::isUniform(shot));
    // The connected orb's beacon, at the top of its disc, is near white.
    const QColor beacon = shot.pixelColor(20 + 2 * 156 + 68, 20 + int(68 - 0.985 * 0.33 * 136));
    // The orbs are 136 wide and start every 156 pixels after a margin of 20, so the third one's
    // centre is at x = 20 + 312 + 68 = 400. The beacon's row is 20 + int(68 - 44.2) = 43. Testing
    // the smallest channel rules out a bright but tinted colour.
    EXPECT_GT(std::min({beacon.red(), beacon.green(), beacon.blue()}), 200);
    const QString name = dark ? QStringLiteral("orb_dark") : QStringLiteral("orb_light");
    EXPECT_FALSE(testing::keepPng(shot, name).isEmpty());
    if (!refreshInto.isEmpty()) {
      ASSERT_TRUE(QDir().mkpath(refreshInto));
      EXPECT_TRUE(shot.save(refreshInto + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
  }
  theme.setSystemBrightness(Brightness::light, false);
}

TEST(UiKitGalleryTest, TheCommittedOrbScreenshotsAreNotOneColour) {
  for (const char* name : {"orb_dark", "orb_light"}) {
    SCOPED_TRACE(name);
    const QImage image(committedDir() + QLatin1Char('/') + QString::fromLatin1(name) +
                       QStringLiteral(".png"));
    ASSERT_FALSE(image.isNull());
    // The same size as the orb page's window above; the two have to change together.
    EXPECT_EQ(image.size(), QSize(900, 260));
    EXPECT_FALSE(testing::isUniform(image));
  }
}

}  // namespace
}  // namespace qm::client::ui_kit
