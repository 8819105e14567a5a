/*
 * Drives the activation view model with a scripted callback and checks what it sends, which
 * outcome it keeps and how often it announces a change. A submission is validated, handed to the
 * callback, held for one turn of the event loop and then written back into the model as success,
 * an error or a device limit. Tests that need the middle of that path keep the task from submit(),
 * act while it waits and finish it with runTask(). Notifications are counted exactly, so an
 * additional or missing changed signal fails a test.
 */
#include "client/app/features/onboarding/application/onboarding_view_model.hpp"

#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>

#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::onboarding {
namespace {

using product_truth::CustomerConnectFailureReason;
using qm::client::testing::runTask;
using Status = ActivationSubmissionStatus;

// The full form, with four groups after the prefix. The validation test shows that three groups
// are refused as invalidFormat.
const QString kModelCode = QStringLiteral("QM-AB12-CD34-EF56-GH78");

// The route flow's callback, answering each call with the next scripted
// outcome (or throwing it) after one turn of the event loop.
struct ScriptedActivation {
  // Filled at the call, before the wait, so a request is recorded even if its answer is an
  // exception or the model is gone by then.
  std::vector<ActivationSubmissionRequest> requests;
  ActivationSubmissionResult next{Status::success, std::nullopt, std::nullopt};
  // Takes precedence over next, which is then ignored.
  bool throwInstead = false;

  // The callback and its running answers point at this script, so it must outlive the model and
  // any submission still waiting.
  OnboardingViewModel::ActivateCallback callback() {
    return [this](ActivationSubmissionRequest request) {
      requests.push_back(request);
      return answer(this);
    };
  }
  // The script as it stands after the turn; the script is a parameter, so
  // nothing this waits with dies with the callback.
  static QCoro::Task<ActivationSubmissionResult> answer(ScriptedActivation* script) {
    // Even a zero wait suspends the coroutine, so submit() returns while the model is still
    // submitting. The double-submit, dispose and deletion tests depend on that gap.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (script->throwInstead) throw network::ControlPlaneException(503, QString());
    auto copy = script->next;
    co_return copy;
  }
};

// The order of the members matters: the model's initializer takes the callback from activation,
// which must therefore be built first and destroyed last.
struct ModelFixture {
  ScriptedActivation activation;
  OnboardingViewModel model{activation.callback(),
                            ActivationSetupInputParser(QStringLiteral("quellmark.net"))};
  int notifications = 0;
  ModelFixture() {
    QObject::connect(&model, &OnboardingViewModel::changed, [this] { ++notifications; });
  }
};

// The ids dev-1 and dev-2 are the only ones replaceDevice() may accept in the tests below.
ActivationDeviceLimitState twoDevices() {
  return ActivationDeviceLimitState(
      2,
      {{QStringLiteral("dev-1"), QStringLiteral("windows"), QStringLiteral("Desk")},
       {QStringLiteral("dev-2"), QStringLiteral("ios"), QStringLiteral("Phone")}},
      2, 0, 0, true, true);
}

TEST(OnboardingViewModelTest, ValidationStopsBadCodesBeforeTheCallback) {
  ModelFixture f;
  runTask(f.model.submit());
  EXPECT_EQ(f.model.errorCode(), ActivationUiErrorCode::emptyCode);
  // Surrounding spaces are not what fails here, as the padded code further down passes. The
  // missing fourth group is.
  f.model.updateCode(QStringLiteral(" QM-AB12-CD34-EF56 "));
  runTask(f.model.submit());
  EXPECT_EQ(f.model.errorCode(), ActivationUiErrorCode::invalidFormat);
  EXPECT_TRUE(f.activation.requests.empty());
  EXPECT_EQ(f.notifications, 3);  // two refusals, one clearing by the edit

  f.model.updateCode(QStringLiteral("  ") + kModelCode.toLower());
  runTask(f.model.submit());
  ASSERT_EQ(f.activation.requests.size(), 1u);
  // The leading spaces are gone but the lower case is kept: the model accepts it and sends it on
  // without changing it to capitals.
  EXPECT_EQ(f.activation.requests[0].code, kModelCode.toLower());
  EXPECT_EQ(f.activation.requests[0].replaceDeviceId, std::nullopt);
  EXPECT_TRUE(f.model.activated());
  EXPECT_EQ(f.model.errorCode(), std::nullopt);
}

// The first submission is still waiting in the callback when the second is made. The second
// returns without a request or a notification, so the count stays at two.
TEST(OnboardingViewModelTest, TwoQuickSubmitsMakeOneCall) {
  ModelFixture f;
  f.model.updateCode(kModelCode);
  auto first = f.model.submit();
  EXPECT_TRUE(f.model.isSubmitting());
  runTask(f.model.submit());
  runTask(std::move(first));
  EXPECT_EQ(f.activation.requests.size(), 1u);
  EXPECT_FALSE(f.model.isSubmitting());
  EXPECT_EQ(f.notifications, 2);  // start and end
}

// A device limit sets neither an error code nor a failure reason, only its own state. An exception
// from the callback is caught and becomes unexpectedError, with a reason drawn from the failure,
// here a 503 reply.
TEST(OnboardingViewModelTest, OutcomesOfTheCallback) {
  struct Case {
    const char* name;
    ActivationSubmissionResult result;
    bool throws;
    std::optional<ActivationUiErrorCode> error;
    std::optional<CustomerConnectFailureReason> reason;
    bool deviceLimit;
  };
  const Case cases[] = {
      {"invalid",
       {Status::invalidCode, std::nullopt, std::nullopt},
       false,
       ActivationUiErrorCode::invalidCode,
       std::nullopt,
       false},
      {"expired",
       {Status::expiredCode, std::nullopt, std::nullopt},
       false,
       ActivationUiErrorCode::expiredCode,
       std::nullopt,
       false},
      {"network",
       {Status::networkError, CustomerConnectFailureReason::apiUnreachable, std::nullopt},
       false,
       ActivationUiErrorCode::networkError,
       CustomerConnectFailureReason::apiUnreachable,
       false},
      {"device limit",
       {Status::deviceLimitExceeded, std::nullopt, twoDevices()},
       false,
       std::nullopt,
       std::nullopt,
       true},
      {"callback throws",
       {},
       true,
       ActivationUiErrorCode::unexpectedError,
       CustomerConnectFailureReason::serverUnavailable,
       false},
  };
  for (const auto& tc : cases) {
    ModelFixture f;
    f.activation.next = tc.result;
    f.activation.throwInstead = tc.throws;
    f.model.updateCode(kModelCode);
    runTask(f.model.submit());
    EXPECT_FALSE(f.model.isSubmitting()) << tc.name;
    EXPECT_FALSE(f.model.activated()) << tc.name;
    EXPECT_EQ(f.model.errorCode(), tc.error) << tc.name;
    EXPECT_EQ(f.model.connectFailureReason(), tc.reason) << tc.name;
    EXPECT_EQ(f.model.deviceLimitState().has_value(), tc.deviceLimit) << tc.name;
    // A failure reason is shown through its presentation, keyed by the code.
    const auto presentation = f.model.connectFailurePresentation();
    // The presentation exists exactly when there is a reason, so an invalid or expired code has
    // none.
    EXPECT_EQ(presentation.has_value(), tc.reason.has_value()) << tc.name;
    if (presentation && tc.reason) {
      EXPECT_EQ(presentation->key, product_truth::stableCode(*tc.reason)) << tc.name;
    }
  }
}

// A replacement needs a limit state that lists the device. Otherwise it ends silently, with no
// request, error or notification.
TEST(OnboardingViewModelTest, ReplaceDeviceOnlyForAListedDevice) {
  ModelFixture f;
  f.activation.next = {Status::deviceLimitExceeded, std::nullopt, twoDevices()};
  f.model.updateCode(kModelCode);
  runTask(f.model.replaceDevice(QStringLiteral("dev-1")));  // no limit state yet
  EXPECT_TRUE(f.activation.requests.empty());
  runTask(f.model.submit());
  ASSERT_TRUE(f.model.deviceLimitState());
  const int before = f.notifications;
  // An unknown id, a blank one and one that differs only in case: ids are compared exactly apart
  // from surrounding spaces, so DEV-1 does not match dev-1.
  for (const QString& id :
       {QStringLiteral("dev-3"), QStringLiteral("   "), QStringLiteral("DEV-1")}) {
    runTask(f.model.replaceDevice(id));
  }
  EXPECT_EQ(f.activation.requests.size(), 1u);
  EXPECT_EQ(f.notifications, before);
  f.activation.next = {Status::success, std::nullopt, std::nullopt};
  runTask(f.model.replaceDevice(QStringLiteral(" dev-2 ")));
  ASSERT_EQ(f.activation.requests.size(), 2u);
  // The id is sent trimmed, and the success that follows also clears the limit state.
  EXPECT_EQ(f.activation.requests[1].replaceDeviceId, QStringLiteral("dev-2"));
  EXPECT_TRUE(f.model.activated());
  EXPECT_FALSE(f.model.deviceLimitState());
}

// The return value tells whether a code was found, not whether anything changed, so repeating an
// import returns true without a notification.
TEST(OnboardingViewModelTest, ImportsNotifyOnlyForAChange) {
  ModelFixture f;
  const QString link = QStringLiteral("quellmark://activate?code=") + kModelCode;
  EXPECT_FALSE(
      f.model.importActivationCodeFromSetupInput(u"no code here", ActivationInputSource::qrScan));
  EXPECT_EQ(f.notifications, 0);
  EXPECT_TRUE(f.model.importActivationCodeFromSetupInput(link, ActivationInputSource::sharedText));
  EXPECT_EQ(f.model.code(), kModelCode);
  EXPECT_EQ(f.model.inputSource(), ActivationInputSource::sharedText);
  EXPECT_EQ(f.notifications, 1);
  // The same code from the same source: nothing to announce.
  EXPECT_TRUE(
      f.model.importActivationCodeFromSetupInput(kModelCode, ActivationInputSource::sharedText));
  EXPECT_EQ(f.notifications, 1);
  // From another source: once.
  EXPECT_TRUE(f.model.importActivationCodeFromNativeSetupResult(
      {ClientNativeSetupImportSource::photoImport, ClientNativeSetupImportStatus::imported,
       kModelCode}));
  EXPECT_EQ(f.model.inputSource(), ActivationInputSource::photoImport);
  EXPECT_EQ(f.notifications, 2);
  // The same again after an outcome was set: the clearing announces it once.
  f.activation.next = {Status::invalidCode, std::nullopt, std::nullopt};
  // Leaves invalidCode in the model. The next import changes neither code nor source, so its one
  // notification can only come from clearing that error.
  runTask(f.model.submit());
  const int afterSubmit = f.notifications;
  EXPECT_TRUE(
      f.model.importActivationCodeFromSetupInput(kModelCode, ActivationInputSource::photoImport));
  EXPECT_EQ(f.notifications, afterSubmit + 1);
  EXPECT_EQ(f.model.errorCode(), std::nullopt);
  // A result that is not an import changes nothing.
  EXPECT_FALSE(f.model.importActivationCodeFromNativeSetupResult(
      {ClientNativeSetupImportSource::qrScan, ClientNativeSetupImportStatus::cancelled,
       std::nullopt}));
  EXPECT_EQ(f.model.inputSource(), ActivationInputSource::photoImport);
  // Typing the same text announces nothing but makes the source manual.
  f.model.updateCode(kModelCode);
  // Unlike an import, typing changes the source without announcing it.
  EXPECT_EQ(f.model.inputSource(), ActivationInputSource::manual);
  EXPECT_EQ(f.notifications, afterSubmit + 1);
}

// Disposing stops the signal, not the work: the running submission still stores its error and ends
// the busy state, while the count stays at the one notification from the start.
TEST(OnboardingViewModelTest, AfterDisposeNobodyIsNotified) {
  ModelFixture f;
  f.activation.next = {Status::expiredCode, std::nullopt, std::nullopt};
  f.model.updateCode(kModelCode);
  auto running = f.model.submit();
  EXPECT_EQ(f.notifications, 1);
  f.model.dispose();
  runTask(std::move(running));
  EXPECT_EQ(f.model.errorCode(), ActivationUiErrorCode::expiredCode);
  EXPECT_FALSE(f.model.isSubmitting());
  EXPECT_TRUE(f.model.isDisposed());
  EXPECT_EQ(f.notifications, 1);
}

// The script is a separate local here because it must survive the model. After the wait the
// coroutine has to notice that the model is gone, since any access to its members would touch
// freed memory.
TEST(OnboardingViewModelTest, ASubmissionOutlivingItsModelIsDropped) {
  ScriptedActivation activation;
  auto* model = new OnboardingViewModel(
      activation.callback(), ActivationSetupInputParser(QStringLiteral("quellmark.net")));
  model->updateCode(kModelCode);
  auto running = model->submit();
  delete model;
  runTask(std::move(running));
  // The request was made before the deletion, so dropping the submission discards its outcome and
  // not the call itself.
  EXPECT_EQ(activation.requests.size(), 1u);
}

}  // namespace
}  // namespace qm::client::onboarding
