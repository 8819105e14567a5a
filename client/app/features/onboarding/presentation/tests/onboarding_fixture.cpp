/*
 * Lets QML tests drive a real onboarding screen model while the test script decides when and how
 * each action ends. makeScreen wires the model to callbacks that count their runs and, for sign-in
 * and activation, return a task that stays pending. The finish methods then complete the latest
 * pending result with a named outcome, and advance moves the scheduler's time by hand. A screen
 * therefore has to be made and its action started before finishing it has any effect.
 */
#include "client/app/features/onboarding/presentation/tests/onboarding_fixture.hpp"

#include <QQmlEngine>

#include <chrono>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/core/errors.hpp"

namespace qm::client::onboarding::testing {

namespace {

// Builds the 409 error for a limit of two devices with both places taken. The argument fills only
// over_limit_by, so deviceLimit(1) reports one device too many while the list still holds two.
std::exception_ptr deviceLimit(int overLimitBy) {
  const QString body =
      QStringLiteral(
          R"({"code":"DEVICE_LIMIT_EXCEEDED","device_limit":2,"over_limit_by":%1,"active_devices":[)"
          R"({"device_id":"a","platform":"windows","device_name":"Desk","last_seen_at":"2026-01-02T03:04:05Z"},)"
          R"({"device_id":"b","platform":"android","device_name":"Phone","last_seen_at":"2026-01-02T03:04:05Z"}],)"
          R"("recovery":{"action":"MANAGE_DEVICES","account_path":"/account/devices","retry_supported":true}})")
          .arg(overLimitBy);
  return std::make_exception_ptr(network::ControlPlaneException(409, body));
}

// The returned action keeps raw pointers into the fixture, which must outlive it. Each run puts a
// new result in the slot, so finishing always applies to the latest run.
OnboardingAction waitingAction(std::shared_ptr<SharedResult<void>>* slot, int* runs,
                               OnboardingQmlFixture* fixture) {
  // Plain: get()'s task holds the result's state itself.
  return [slot, runs, fixture] {
    // Counted before the signal, so a listener that reads the counter already sees the new run.
    ++*runs;
    emit fixture->counted();
    *slot = std::make_shared<SharedResult<void>>();
    return (*slot)->get();
  };
}

}  // namespace

QObject* OnboardingQmlFixture::makeScreen(const QString& step, bool autoDev, bool russian) {
  OnboardingScreenInputs in;
  // Any step name other than "vpnDisclosure" opens the access step.
  in.step = step == u"vpnDisclosure" ? session::ClientFirstRunStep::vpnDisclosure
                                     : session::ClientFirstRunStep::access;
  // Completes immediately, unlike the sign-in actions, so accepting the disclosure needs no finish
  // call.
  in.onAcceptVpnDisclosure = [this]() -> QCoro::Task<void> {
    ++accepted_;
    emit counted();
    co_return;
  };
  in.onBrowserSignIn = waitingAction(&browser_, &browserRuns_, this);
  in.onQuickDevSignIn = waitingAction(&dev_, &devRuns_, this);
  in.autoDevSignIn = autoDev;
  in.devSignInLabel = QStringLiteral("Developer sign-in");
  in.onStartEmailTrial = [this] {
    ++trials_;
    emit counted();
  };
  in.onOpenDeviceManagement = []() -> QCoro::Task<void> { co_return; };
  in.onActivate = [this](ActivationSubmissionRequest) {
    ++activations_;
    emit counted();
    activation_ = std::make_shared<SharedResult<ActivationSubmissionResult>>();
    return activation_->get();
  };
  in.onActivateId = 1;
  // A second call destroys the previous model, so a script must not go on using the pointer it got
  // earlier.
  model_ = std::make_unique<OnboardingScreenModel>(std::move(in), scheduler_, russian,
                                                   QStringLiteral("@quellmark_vpn_bot"));
  // The fixture owns the model, not the script that receives it.
  QQmlEngine::setObjectOwnership(model_.get(), QQmlEngine::CppOwnership);
  return model_.get();
}

void OnboardingQmlFixture::advance(int milliseconds) {
  scheduler_.advance(std::chrono::milliseconds{milliseconds});
}

void OnboardingQmlFixture::finishBrowser(const QString& outcome) {
  // Without a started sign-in there is nothing to complete and the call is ignored.
  if (!browser_) return;
  if (outcome == u"ok") {
    browser_->setValue();
  } else if (outcome == u"limit") {
    // Carries the full device list, whereas "limitBare" has the same error code with no details,
    // which exercises the screen without them. An unknown outcome name ends in a general
    // StateError.
    browser_->setException(deviceLimit(0));
  } else if (outcome == u"limitBare") {
    browser_->setException(std::make_exception_ptr(network::ControlPlaneException(
        409, QStringLiteral(R"({"code":"DEVICE_LIMIT_EXCEEDED"})"))));
  } else if (outcome == u"cancel") {
    browser_->setException(std::make_exception_ptr(session::BrowserAuthCancelledException()));
  } else if (outcome == u"timeout") {
    browser_->setException(std::make_exception_ptr(session::BrowserAuthTimeoutException()));
  } else {
    browser_->setException(std::make_exception_ptr(StateError(QStringLiteral("other"))));
  }
}

void OnboardingQmlFixture::finishActivation(const QString& outcome, int overLimitBy) {
  if (!activation_) return;
  if (outcome == u"ok") {
    activation_->setValue(ActivationSubmissionResult{ActivationSubmissionStatus::success,
                                                     std::nullopt, std::nullopt});
  } else {
    // A failed activation is delivered as a value, not as an exception: the error is first mapped
    // to a submission result, in contrast to the sign-in actions.
    activation_->setValue(mapActivationError(deviceLimit(overLimitBy)));
  }
}

void OnboardingQmlFixture::finishDev(bool ok) {
  if (!dev_) return;
  if (ok) {
    dev_->setValue();
  } else {
    dev_->setException(std::make_exception_ptr(StateError(QStringLiteral("no"))));
  }
}

QString OnboardingQmlFixture::lastTransient() const {
  // Empty until a screen has been made.
  return model_ ? model_->lastTransientMessage() : QString();
}

}  // namespace qm::client::onboarding::testing
