// The onboarding screen's QML view offscreen over its model with scripted
// actions: the disclosure step in English and Russian, the sign-in step with
// an error above the browser device-limit card, and the code card with its
// device list. With QM_SCREENSHOT_DIR set, the pictures of
// docs/screenshots/onboarding/ are written there.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <memory>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/onboarding/application/onboarding_screen.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"
#include "client/ui_kit/theme/calyra_theme.hpp"

namespace qm::client::onboarding {
namespace {

using qm::client::testing::click;
using qm::client::testing::drainEvents;
using qm::client::testing::findItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;
using qm::client::testing::shownTexts;
using session::ClientFirstRunStep;
using ui_kit::Brightness;
using ui_kit::CalyraTheme;

// The host's directory comes in as a macro that must expand to a string literal, because it is
// joined to the file name at compile time. The tests set the screenModel context property before
// they load this file, so its bindings find the model on their first evaluation.
const QUrl kHost =
    QUrl::fromLocalFile(QStringLiteral(QM_ONBOARDING_VIEW_DIR "/OnboardingScreenHost.qml"));

// Builds the failure for a full account. The body is consistent with itself: two listed devices
// plus one unmanaged slot make up the limit of three. The device id "a" comes back later as the
// last part of a row's object name, and the unmanaged count as the "1 slot" sentence, so changing
// the body means changing those checks too.
std::exception_ptr limitError(int overLimitBy) {
  const QString body =
      QStringLiteral(
          R"({"code":"DEVICE_LIMIT_EXCEEDED","device_limit":3,"over_limit_by":%1,"active_devices":[)"
          R"({"device_id":"a","platform":"windows","device_name":"Desk","last_seen_at":"2026-01-02T03:04:05Z"},)"
          R"({"device_id":"b","platform":"android","device_name":"Phone","last_seen_at":"2026-01-02T03:04:05Z"}],)"
          R"("unmanaged_occupancy":{"count":1},)"
          R"("recovery":{"action":"MANAGE_DEVICES","account_path":"/account/devices","retry_supported":true}})")
          .arg(overLimitBy);
  // Packed as an exception pointer so that one value serves both uses: the browser action rethrows
  // it, and the code test passes it to mapActivationError.
  return std::make_exception_ptr(network::ControlPlaneException(409, body));
}

// Scripts the screen's actions. The callbacks capture this, so a fixture has to stay in place and
// outlive the model built from it; each test declares it first, which makes it the last to be
// destroyed.
struct ViewFixture {
  VirtualScheduler scheduler;
  int accepted = 0;
  // Read when the browser action runs, not when the inputs are built, so a test can set it after
  // the screen has loaded. While it is null the sign-in succeeds.
  std::exception_ptr browserFailure;
  // Null until the first activation starts. Each further activation replaces it, so it refers to
  // the latest one.
  std::shared_ptr<SharedResult<ActivationSubmissionResult>> pending;

  // Each call returns a separate set of inputs that all report to this one fixture. A test may
  // still change a field, such as signInError, before it builds the model.
  OnboardingScreenInputs inputs(ClientFirstRunStep step) {
    OnboardingScreenInputs in;
    in.step = step;
    in.onAcceptVpnDisclosure = [this]() -> QCoro::Task<void> {
      ++accepted;
      co_return;
    };
    in.onBrowserSignIn = [this]() -> QCoro::Task<void> {
      // Thrown inside the coroutine body, so the failure is stored in the task and reaches whoever
      // awaits it instead of escaping from the call itself.
      if (browserFailure) std::rethrow_exception(browserFailure);
      co_return;
    };
    in.onOpenDeviceManagement = []() -> QCoro::Task<void> { co_return; };
    // The activation stays open after this returns: its task ends when the test sets a value on
    // pending.
    in.onActivate = [this](ActivationSubmissionRequest) {
      pending = std::make_shared<SharedResult<ActivationSubmissionResult>>();
      return pending->get();
    };
    in.onActivateId = 1;
    return in;
  }
};

class OnboardingView : public ::testing::Test {
 protected:
  // The theme is a shared instance that outlives a single test, so the dark setting is applied
  // again before each one. Screenshots then don't depend on the machine's own theme.
  void SetUp() override { CalyraTheme::instance().setSystemBrightness(Brightness::dark, false); }
};

// Runs the same screen once per language, with a new fixture, model and window each time, so the
// expected count of one acceptance holds for both passes.
TEST_F(OnboardingView, TheDisclosureStepInBothLanguagesAndGotIt) {
  for (const bool russian : {false, true}) {
    ViewFixture f;
    OnboardingScreenModel model(f.inputs(ClientFirstRunStep::vpnDisclosure), f.scheduler, russian,
                                QStringLiteral("@quellmark_vpn_bot"));
    // Declared after the model so that it is destroyed first. The QML engine and its bindings are
    // then gone before the object they read.
    QmlHarness h(QSize(520, 900));
    h.engine().rootContext()->setContextProperty(QStringLiteral("screenModel"), &model);
    ASSERT_TRUE(h.load(kHost)) << h.errors().toStdString();
    ASSERT_TRUE(h.awaitFrame());
    const QStringList texts = shownTexts(h.root());
    EXPECT_TRUE(texts.contains(russian ? QStringLiteral("Как работает VPN")
                                       : QStringLiteral("How the VPN works")))
        << texts.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(texts.contains(russian ? QStringLiteral("Понятно") : QStringLiteral("Got it")));
    keepScreenshot(h, russian ? QStringLiteral("disclosure_ru") : QStringLiteral("disclosure_en"));
    click(h, findItem(h.root(), QStringLiteral("onboarding.acceptVpnDisclosure")));
    // Work that the click has queued must run before the count is read.
    drainEvents();
    EXPECT_EQ(f.accepted, 1);
  }
}

// Brings two independent failures onto the screen together: a timeout handed in with the inputs,
// and a device limit that the click produces. Neither may hide the other, and their order on
// screen matters.
TEST_F(OnboardingView, TheSignInErrorStandsAboveTheBrowserDeviceLimitCard) {
  ViewFixture f;
  auto in = f.inputs(ClientFirstRunStep::access);
  in.signInError = std::make_exception_ptr(session::BrowserAuthTimeoutException());
  OnboardingScreenModel model(in, f.scheduler, false, QStringLiteral("@quellmark_vpn_bot"));
  QmlHarness h(QSize(520, 900));
  h.engine().rootContext()->setContextProperty(QStringLiteral("screenModel"), &model);
  ASSERT_TRUE(h.load(kHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // Set only now, after the first frame, so the screen starts with the timeout error alone and the
  // card can come only from the click.
  f.browserFailure = limitError(0);
  click(h, findItem(h.root(), QStringLiteral("onboarding.browserSignIn")));
  drainEvents();
  ASSERT_TRUE(h.awaitFrame());
  QQuickItem* error = findItem(h.root(), QStringLiteral("onboarding.signInError"));
  QQuickItem* card = findItem(h.root(), QStringLiteral("onboarding.browserDeviceLimitRecovery"));
  ASSERT_NE(error, nullptr);
  ASSERT_NE(card, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_TRUE(card->isVisible());
  // The two items may have different parents, so their own y values can't be compared. Scene
  // coordinates put both on one scale, where the smaller y is higher up.
  EXPECT_LT(error->mapToScene({0, 0}).y(), card->mapToScene({0, 0}).y());
  const QStringList texts = shownTexts(h.root());
  EXPECT_TRUE(texts.contains(QStringLiteral("Try signing in again")));
  EXPECT_TRUE(texts.contains(QStringLiteral("1 slot is used by other apps.")))
      << texts.join(QLatin1Char('|')).toStdString();
  // The limit is reported by the card alone; a snack bar would tell the user the same thing twice.
  EXPECT_FALSE(findItem(h.root(), QStringLiteral("onboarding.snackBar"))->isVisible());
  keepScreenshot(h, QStringLiteral("sign_in_error_device_limit"));
}

// Follows the code path from the closed card to the device list: reveal the field, submit a code,
// then end the activation with a device limit.
TEST_F(OnboardingView, TheCodeCardWithItsDeviceList) {
  ViewFixture f;
  OnboardingScreenModel model(f.inputs(ClientFirstRunStep::access), f.scheduler, false,
                              QStringLiteral("@quellmark_vpn_bot"));
  QmlHarness h(QSize(520, 1100));
  h.engine().rootContext()->setContextProperty(QStringLiteral("screenModel"), &model);
  ASSERT_TRUE(h.load(kHost)) << h.errors().toStdString();
  ASSERT_TRUE(h.awaitFrame());
  // The card and the button that opens it exclude each other: before the click the card is hidden,
  // and afterwards the button is.
  EXPECT_FALSE(findItem(h.root(), QStringLiteral("onboarding.activationFallback"))->isVisible());
  click(h, findItem(h.root(), QStringLiteral("onboarding.haveCode")));
  ASSERT_TRUE(h.awaitFrame());
  EXPECT_TRUE(findItem(h.root(), QStringLiteral("onboarding.activationFallback"))->isVisible());
  EXPECT_FALSE(findItem(h.root(), QStringLiteral("onboarding.haveCode"))->isVisible());
  // Entered through the model rather than by key presses, so the text check at the end also proves
  // that the model's code reaches the QML field.
  model.codeEdited(QStringLiteral("QM-AB12-CD34-EF56-GH78"));
  model.submitCode();
  drainEvents();
  // Shows that the submission reached the scripted action. It has to be an ASSERT, since the next
  // step dereferences the pointer.
  ASSERT_TRUE(f.pending);
  // The limit arrives as an ordinary result made from the error, not as a thrown exception, so the
  // activation itself completes normally.
  f.pending->setValue(mapActivationError(limitError(0)));
  drainEvents();
  ASSERT_TRUE(h.awaitFrame());
  // The suffix "a" is the first device id in the body from limitError, so this finds the row of
  // that one device.
  ASSERT_NE(findItem(h.root(), QStringLiteral("onboarding.replaceDevice.a")), nullptr);
  EXPECT_TRUE(findItem(h.root(), QStringLiteral("onboarding.deviceLimitRecovery"))->isVisible());
  // The field keeps the code, and no error text shows under it.
  EXPECT_EQ(findItem(h.root(), QStringLiteral("onboarding.activationCodeField"))
                ->property("text")
                .toString(),
            QStringLiteral("QM-AB12-CD34-EF56-GH78"));
  keepScreenshot(h, QStringLiteral("code_card_devices"));
}

}  // namespace
}  // namespace qm::client::onboarding
