// The update notice over the notice model, as the home screen shows it: the
// pictures of docs/screenshots/updates/ (available, downloading and error,
// in English and Russian), written there when QM_SCREENSHOT_DIR names the
// folder.

#include <gtest/gtest.h>

#include <vector>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTest>

#include <ostream>

#include "client/app/features/vpn/presentation/desktop_updater_notice_model.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uri.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::vpn {
namespace {

using Phase = settings::DesktopUpdaterPhase;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

// `QM_HOME_VIEW_DIR` has to be defined by the build as a string literal, since it is joined to the
// file name at compile time.
const QUrl kUpdateNoticeHost =
    QUrl::fromLocalFile(QStringLiteral(QM_HOME_VIEW_DIR "/UpdateNoticeHost.qml"));

// The managed form leads to an in-app install, the other to a web page. The choice matters most
// for the error picture, where just the second form brings up the manual download button.
settings::UpdateCta noticeCtaFor(bool managed) {
  settings::UpdateCta cta;
  if (managed) {
    cta.kind = settings::UpdateCtaKind::windowsInstaller;
    cta.installMode = settings::UpdateInstallMode::downloadAndInstall;
    cta.presentationId = settings::UpdateCtaPresentationId::windowsInstaller;
    cta.uri = *Uri::parse(u"https://download.quellmark.net/windows/Quellmark-1.4.0.msi");
  } else {
    cta.kind = settings::UpdateCtaKind::directDownload;
    cta.presentationId = settings::UpdateCtaPresentationId::windowsDownload;
    cta.uri = *Uri::parse(u"https://quellmark.net/apps/windows");
  }
  return cta;
}

// One picture to draw. `state` is matched by name in `noticeModelFor` and also becomes part of the
// test name and the screenshot name.
struct NoticePicture {
  const char* state;
  bool russian;
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of `NoticePicture`.
// Failures then print "error_ru" instead of the raw bytes of the struct.
void PrintTo(const NoticePicture& picture, std::ostream* out) {
  *out << picture.state << "_" << (picture.russian ? "ru" : "en");
}

// "available" matches neither branch and keeps the default updater state with the managed action.
// Any other unmatched name would draw that same picture, so a new state needs its own branch here.
DesktopUpdaterNoticeModel noticeModelFor(const NoticePicture& picture) {
  settings::DesktopUpdaterUxState state;
  const QString name = QString::fromLatin1(picture.state);
  bool managed = true;
  if (name == QLatin1String("downloading")) {
    state.phase = Phase::downloading;
    state.targetVersion = QStringLiteral("1.4.0");
    // One eighth of the total, so the bar is partly filled and the label has both byte counts to
    // fit.
    state.downloadedBytes = 13'107'200;
    state.totalBytes = 104'857'600;
  } else if (name == QLatin1String("error")) {
    state.phase = Phase::error;
    state.errorMessage = QStringLiteral("sha256 mismatch: expected aaaa…, got bbbb…");
    // Without the managed installer the error notice adds the manual download button, which makes
    // its button row harder to fit.
    managed = false;
  }
  const l10n::AppLocalizationsEn en;
  const l10n::AppLocalizationsRu ru;
  // The cast gives both arms of the conditional the common base type; the two localization classes
  // would not otherwise agree on one.
  return DesktopUpdaterNoticeModel::fromUpdateRequirement(
      noticeCtaFor(managed), picture.russian ? static_cast<const l10n::AppLocalizations&>(ru) : en,
      QStringLiteral("1.4.0"), false, state);
}

class UpdateNoticePictures : public ::testing::TestWithParam<NoticePicture> {
 protected:
  // The theme is one instance shared by the whole process. Setting it before each picture keeps an
  // earlier test or the system's own brightness from changing the colours.
  void SetUp() override {
    ui_kit::CalyraTheme::instance().setAccessibilitySettings(nullptr);
    ui_kit::CalyraTheme::instance().setSystemBrightness(ui_kit::Brightness::dark, false);
  }
};

TEST_P(UpdateNoticePictures, DrawsTheNoticeOverTheModel) {
  const NoticePicture& picture = GetParam();
  const DesktopUpdaterNoticeModel model = noticeModelFor(picture);
  QmlHarness h(QSize(1040, 720));
  // The property must be in place before the load, because the bindings in the QML file read
  // `noticeModel` as they are created. The page gets a map made from the model, not the model
  // itself.
  h.engine().rootContext()->setContextProperty(QStringLiteral("noticeModel"), model.toVariantMap());
  // Fatal on failure, since the lookups below need a loaded root; the QML errors are printed with
  // it.
  ASSERT_TRUE(h.load(kUpdateNoticeHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  QQuickItem* title =
      qm::client::testing::findItem(h.root(), QStringLiteral("updater.notice.title"));
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->property("text").toString(), model.title);
  QQuickItem* primary =
      qm::client::testing::findItem(h.root(), QStringLiteral("updater.notice.primary"));
  ASSERT_NE(primary, nullptr);
  EXPECT_EQ(primary->property("label").toString(), model.primaryActionLabel);
  // The size and fade transitions settle.
  QTest::qWait(400);
  ASSERT_TRUE(h.awaitFrame());
  // Every text fits its control in either language: each shown button as
  // wide as its label on one line, side by side without overlapping and
  // within the card (whose right edge the version pill marks); the title
  // on one line beside the pill.
  QQuickItem* pill =
      qm::client::testing::findItem(h.root(), QStringLiteral("updater.notice.versionPill"));
  ASSERT_NE(pill, nullptr);
  // The pill, the title and the buttons may have different parents, so their rectangles are
  // compared in scene coordinates.
  const QRectF pillRect = pill->mapRectToScene(QRectF(0, 0, pill->width(), pill->height()));
  std::vector<QRectF> shownButtons;
  for (const char* name : {"updater.notice.remindLater", "updater.notice.downloadManually",
                           "updater.notice.close", "updater.notice.primary"}) {
    SCOPED_TRACE(name);
    QQuickItem* button = qm::client::testing::findItem(h.root(), QString::fromLatin1(name));
    ASSERT_NE(button, nullptr);
    // The model decides which buttons appear, so a hidden one is skipped: it takes no room and its
    // size says nothing about the layout.
    if (!button->isVisible()) continue;
    // Half a pixel is allowed for fractional text widths: a label needing 120.4 fits a button 120
    // wide, one needing 121 does not.
    EXPECT_GE(button->width() + 0.5, button->implicitWidth())
        << button->property("label").toString().toStdString();
    const QRectF rect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    EXPECT_LE(rect.right(), pillRect.right() + 0.5);
    // Each button is compared with those already seen, which covers every pair of shown buttons
    // once. Rectangles that merely share an edge do not count as intersecting.
    for (const QRectF& other : shownButtons) EXPECT_FALSE(rect.intersects(other));
    shownButtons.push_back(rect);
  }
  // A title narrower than its implicit width would be wrapped or cut, so this is what proves the
  // single line.
  EXPECT_LE(title->implicitWidth(), title->width() + 0.5) << model.title.toStdString();
  EXPECT_LE(title->mapRectToScene(QRectF(0, 0, title->width(), title->height())).right(),
            pillRect.left());

  // Saved after the layout checks, under a name such as "downloading_ru", so each state and
  // language has its own file.
  keepScreenshot(h.grab(), QString::fromLatin1(picture.state) +
                               (picture.russian ? QStringLiteral("_ru") : QStringLiteral("_en")));
}

INSTANTIATE_TEST_SUITE_P(
    Updates, UpdateNoticePictures,
    ::testing::Values(NoticePicture{"available", false}, NoticePicture{"available", true},
                      NoticePicture{"downloading", false}, NoticePicture{"downloading", true},
                      NoticePicture{"error", false}, NoticePicture{"error", true}),
    [](const ::testing::TestParamInfo<NoticePicture>& info) {
      // The suffix must be unique and made of letters, digits and underscores. It also lets one
      // picture be run by a filter such as "*error_ru".
      return std::string(info.param.state) + (info.param.russian ? "_ru" : "_en");
    });

}  // namespace
}  // namespace qm::client::vpn
