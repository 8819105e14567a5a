// The e-mail trial sheet and the TV pairing panel offscreen over scripted
// repository calls on virtual time: both sheet steps opened the way the
// onboarding screen opens them, and the panel with its QR code in the dark
// theme. With QM_SCREENSHOT_DIR set, the pictures of
// docs/screenshots/onboarding/ are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

#include "client/app/core/platform/tv_mode_provider.hpp"
#include "client/app/features/onboarding/application/tests/trial_pairing_fixture.hpp"
#include "client/app/features/onboarding/presentation/email_trial_sheet_model.hpp"
#include "client/app/features/onboarding/presentation/tv_pairing_panel_model.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/uncaught.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;
using qm::client::testing::click;
using qm::client::testing::findItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;
using testing::FakeAnswer;
using testing::TrialPairingFixture;
using ui_kit::Brightness;
using ui_kit::CalyraTheme;

const QUrl kSheetHost =
    QUrl::fromLocalFile(QStringLiteral(QM_ONBOARDING_VIEW_DIR "/SheetHost.qml"));
// Reads its model from the panelModel context property, which has to be set before this file is
// loaded.
const QUrl kPanelHost =
    QUrl::fromLocalFile(QStringLiteral(QM_ONBOARDING_VIEW_DIR "/PanelHost.qml"));

// True when the item exists and neither it nor an ancestor is hidden. A null item skips the loop
// and gives false, so the result of findItem can be passed in unchecked, even while the item
// doesn't exist yet.
bool shown(QQuickItem* item) {
  for (QQuickItem* i = item; i; i = i->parentItem()) {
    if (!i->isVisible()) return false;
  }
  return item != nullptr;
}

// Sends one key click per character to the window, so the text goes to whichever item has the
// focus; click the field first. A character outside Latin-1 turns into 0 here, so keep the text to
// plain ASCII.
void typeText(QmlHarness& h, const QString& text) {
  for (const QChar c : text) QTest::keyClick(&h.window(), c.toLatin1());
}

// Fixes the locale so that the English texts compared below don't depend on the system language.
// Returned as a vector so that a test can append its own overrides before it builds the fixture.
std::vector<ProviderOverride> english() {
  std::vector<ProviderOverride> overrides;
  overrides.push_back(l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")));
  return overrides;
}

class TrialPairingViews : public ::testing::Test {
 protected:
  // Applied before each test because the theme instance is shared between them.
  void SetUp() override { CalyraTheme::instance().setSystemBrightness(Brightness::dark, false); }
};

TEST_F(TrialPairingViews, TheSheetShowsBothStepsAndClosesOnSuccess) {
  TrialPairingFixture f(english());
  // Creates the controller and lets its first work finish before the sheet opens, so the sheet
  // starts from a settled state.
  f.emailTrial();
  f.clock.flush();
  QmlHarness h(QSize(480, 720));
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  bool closed = false;
  // A coroutine that takes what it needs as parameters, which are copied into its frame, instead
  // of capturing them. The done flag is set once the awaited sheet call has returned, so it marks
  // the end of the sheet's whole run.
  auto showing = [](QQuickItem* host, ProviderContainer* c, bool* done) -> QCoro::Task<void> {
    co_await showEmailTrialSheet(host, *c);
    *done = true;
  };
  // Detached because the call lasts as long as the sheet is open, and the test has to go on and
  // operate the sheet meanwhile.
  detach(showing(h.root(), f.container.get(), &closed));
  // A popup is placed in the window's overlay and not under the host item, so the searches start
  // at the window's content item.
  QQuickItem* overlay = h.window().contentItem();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shown(findItem(overlay, QStringLiteral("emailTrial.email"))); }));
  ASSERT_TRUE(h.awaitFrame());
  QTest::qWait(300);  // the popup's opening transition, if any
  ASSERT_TRUE(h.awaitFrame());
  keepScreenshot(h.grab(), QStringLiteral("email-trial-email-step-dark"));
  EXPECT_FALSE(shown(findItem(overlay, QStringLiteral("emailTrial.code"))));

  QQuickItem* email = findItem(overlay, QStringLiteral("emailTrial.email"));
  click(h, email);
  // There is no dot after the at sign, so the address breaks the rule: the error shows and no
  // request goes out.
  typeText(h, QStringLiteral("person@example"));
  QTest::keyClick(&h.window(), Qt::Key_Return);
  QQuickItem* error = findItem(overlay, QStringLiteral("emailTrial.error"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown(error); }));
  EXPECT_EQ(error->property("text").toString(), QStringLiteral("Check the address"));
  EXPECT_TRUE(f.trial->requested.empty());
  // The rejected address is still in the field and the field still has the focus, so these keys
  // complete it. The request below carries both parts joined.
  typeText(h, QStringLiteral(".test"));
  QTest::keyClick(&h.window(), Qt::Key_Return);
  f.clock.flush();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return shown(findItem(overlay, QStringLiteral("emailTrial.code"))); }));
  EXPECT_EQ(f.trial->requested, std::vector<QString>{QStringLiteral("person@example.test")});
  // Three of the thirty seconds of the resend countdown pass, so the button is visible but must
  // still be disabled.
  f.advance(3s);
  QQuickItem* resend = findItem(overlay, QStringLiteral("emailTrial.resend"));
  ASSERT_TRUE(shown(resend));
  EXPECT_FALSE(resend->isEnabled());
  ASSERT_TRUE(h.awaitFrame());
  QTest::qWait(50);
  ASSERT_TRUE(h.awaitFrame());
  keepScreenshot(h.grab(), QStringLiteral("email-trial-code-step-dark"));

  click(h, findItem(overlay, QStringLiteral("emailTrial.code")));
  typeText(h, testing::kTrialToken);
  click(h, findItem(overlay, QStringLiteral("emailTrial.primary")));
  f.clock.flush();
  EXPECT_EQ(f.sessions->trialTokens, std::vector<QString>{testing::kTrialToken});
  // The sheet closes through the real event loop, so this has to wait even though the virtual
  // clock has already been flushed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return closed; }));
}

// The address is user input that is put into a sentence. This test types one that contains tags
// and tells from the line count whether the text was laid out literally.
TEST_F(TrialPairingViews, TheAddressIsShownAsTypedNeverAsMarkup) {
  TrialPairingFixture f(english());
  f.emailTrial();
  f.clock.flush();
  QmlHarness h(QSize(480, 720));
  ASSERT_TRUE(h.load(kSheetHost)) << h.errors().toStdString();
  detach(showEmailTrialSheet(h.root(), *f.container));
  QQuickItem* overlay = h.window().contentItem();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shown(findItem(overlay, QStringLiteral("emailTrial.email"))); }));
  ASSERT_TRUE(h.awaitFrame());
  QTest::qWait(300);  // the popup's opening transition, if any
  // Fits the address rule, and would be a heading if read as markup.
  const QString address = QStringLiteral("<h1>a</h1>@b.co");
  click(h, findItem(overlay, QStringLiteral("emailTrial.email")));
  typeText(h, address);
  QTest::keyClick(&h.window(), Qt::Key_Return);
  f.clock.flush();
  // The request has to carry the tags unchanged; an address that was altered on the way would make
  // the layout check below meaningless.
  ASSERT_EQ(f.trial->requested, std::vector<QString>{address});
  // Looked up again on each try, since the item may not exist until the code step is built. The
  // last hit is kept for the check after the wait.
  QQuickItem* sent = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    sent = findItem(overlay, QStringLiteral("emailTrial.sent"));
    return shown(sent);
  }));
  ASSERT_TRUE(h.awaitFrame());
  // As plain text the sentence runs over two lines; as markup the heading
  // breaks it into three.
  EXPECT_EQ(sent->property("lineCount").toInt(), 2);
}

// Takes the panel from creation to removal: the code, the countdown, the drawn QR image, and the
// return to idle once the panel is deleted.
TEST_F(TrialPairingViews, ThePanelShowsTheCodeAndItsQr) {
  {
    // This build is never in TV mode: no panel.
    TrialPairingFixture plain(english());
    EXPECT_EQ(
        makeTvPairingPanelModel(*plain.container, QStringLiteral("https://web.quellmark.test")),
        nullptr);
  }
  auto overrides = english();
  // Has to be in the list before the fixture is built, because the factory reads TV mode from the
  // fixture's container.
  overrides.push_back(platform::tvModeProvider.overrideWithValue(true));
  TrialPairingFixture f(std::move(overrides));
  f.pairing->createAnswers.push(
      FakeAnswer<session::DeviceAuthorization>::value(f.authorization(125s)));
  // A default answer rather than a queued one, so every poll during the test finds the sign-in
  // still pending and the code stays on screen.
  f.pairing->pollAnswers.setDefault(
      FakeAnswer<session::DeviceAuthorizationPoll>::value(testing::pendingPoll(5)));
  // The test owns the model. It is declared before the window so that it is destroyed after the
  // QML that reads it.
  auto model = makeTvPairingPanelModel(*f.container, QStringLiteral("https://web.quellmark.test"));
  ASSERT_NE(model, nullptr);
  QmlHarness h(QSize(520, 280));
  h.engine().rootContext()->setContextProperty(QStringLiteral("panelModel"), model.get());
  ASSERT_TRUE(h.load(kPanelHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // The model starts ticking in shown(), so this waits until the panel has made that call.
  // Flushing earlier would find no pairing request to run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->isTicking(); }));
  f.clock.flush();
  QQuickItem* qr = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] {
    // The image gets a source only once a link exists and the provider is installed, so both the
    // item and its status are checked on each try.
    qr = findItem(h.root(), QStringLiteral("onboarding.tvPairingQr"));
    return qr && qr->property("status").toInt() == 1;  // Image.Ready
  }));
  EXPECT_EQ(findItem(h.root(), QStringLiteral("tvPairing.userCode"))->property("text").toString(),
            QStringLiteral("ABCD-2345"));
  // The code was valid for 125 seconds; after 5 of them 120 are left, which reads 2:00.
  f.advance(5s);
  EXPECT_EQ(findItem(h.root(), QStringLiteral("tvPairing.remaining"))->property("text").toString(),
            QStringLiteral("Code valid for 2:00"));
  QTest::qWait(250);  // the cross-fade
  ASSERT_TRUE(h.awaitFrame());
  const QImage image = h.grab();
  keepScreenshot(image, QStringLiteral("tv-pairing-panel-dark"));
  // The QR region holds light and dark pixels, not one colour.
  const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
  // The item's rectangle is in logical units while the grabbed image is in device pixels. At a
  // ratio of 2, an item at x 100 starts at pixel 200.
  const qreal ratio = image.devicePixelRatio();
  const QRect pixels(static_cast<int>(area.x() * ratio), static_cast<int>(area.y() * ratio),
                     static_cast<int>(area.width() * ratio),
                     static_cast<int>(area.height() * ratio));
  QSet<QRgb> colours;
  // Samples every second pixel in both directions, which is plenty to meet both colours and reads
  // a quarter of the area.
  for (int y = pixels.top(); y <= pixels.bottom(); y += 2) {
    for (int x = pixels.left(); x <= pixels.right(); x += 2) colours.insert(image.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 1);
  EXPECT_TRUE(colours.contains(qRgb(255, 255, 255)));

  // The panel goes away: the pairing returns to idle.
  delete findItem(h.root(), QStringLiteral("panel"));
  // Deleting the panel only queues the cancel on the virtual clock; this flush runs it, and the
  // idle check at the end relies on that.
  f.clock.flush();
  // One more frame lets the scene graph release the QR code's texture.
  h.window().update();
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_EQ(f.tvPairing()->state().status, TvPairingStatus::idle);
}

// The first code request fails and the second succeeds. The retry is made with the keyboard alone,
// so the button must take the focus by itself when the failure appears.
TEST_F(TrialPairingViews, AFailedPairingOffersANewCodeWithTheFocus) {
  auto overrides = english();
  overrides.push_back(platform::tvModeProvider.overrideWithValue(true));
  TrialPairingFixture f(std::move(overrides));
  f.pairing->createAnswers.push(FakeAnswer<session::DeviceAuthorization>::fail(
      testing::backendError(403, "DEVICE_LIMIT_EXCEEDED")));
  f.pairing->createAnswers.push(
      FakeAnswer<session::DeviceAuthorization>::value(f.authorization(600s)));
  auto model = makeTvPairingPanelModel(*f.container, QStringLiteral("https://web.quellmark.test"));
  QmlHarness h(QSize(520, 280));
  h.engine().rootContext()->setContextProperty(QStringLiteral("panelModel"), model.get());
  ASSERT_TRUE(h.load(kPanelHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->isTicking(); }));
  f.clock.flush();
  const QString failure =
      QStringLiteral("All device slots are in use. Free one in your account and get a new code.");
  // The item's object name ends in the failure text, so finding it also proves which message is
  // shown.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shown(findItem(h.root(), QStringLiteral("tvPairing.retry.") + failure)); }));
  QQuickItem* newCode = findItem(h.root(), QStringLiteral("tvPairing.newCode"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return newCode->hasActiveFocus(); }));
  QTest::keyClick(&h.window(), Qt::Key_Return);
  f.clock.flush();
  // One request came from opening the panel and one from the Return key, so a key press that
  // started two would be caught here.
  EXPECT_EQ(f.pairing->creates, 2);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return shown(findItem(h.root(), QStringLiteral("tvPairing.pending"))); }));

  // The panel goes before the window, and one more frame lets the scene
  // graph release the QR code's texture, as a long-lived window would.
  delete findItem(h.root(), QStringLiteral("panel"));
  // Runs the cancel that the panel's removal queued while the fixture and its controller still
  // exist.
  f.clock.flush();
  h.window().update();
  ASSERT_TRUE(h.awaitFrame());
}

}  // namespace
}  // namespace qm::client::onboarding
