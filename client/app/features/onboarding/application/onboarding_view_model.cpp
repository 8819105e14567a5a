/*
 * Keeps the activation code being entered and runs one attempt on it through the supplied
 * callback. Typed text, text from outside and native import results end in the same held code and
 * source, and taking new input clears the previous outcome. submit() and replaceDevice() meet in
 * submitWith(), which validates, marks the model busy, awaits the callback and then writes the
 * outcome before announcing it. A thrown error lands in the same fields as a returned result, so
 * readers of the state need no second path.
 */
#include "client/app/features/onboarding/application/onboarding_view_model.hpp"

#include <QPointer>

#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::onboarding {

using product_truth::CustomerConnectFailureReason;

OnboardingViewModel::OnboardingViewModel(ActivateCallback onActivate,
                                         ActivationSetupInputParser parser, QObject* parent)
    : QObject(parent), onActivate_(std::move(onActivate)), parser_(std::move(parser)) {}

// An attempt that ends after dispose() still updates the fields; the flag tested here is what
// keeps it silent.
void OnboardingViewModel::notify() {
  if (!isDisposed_) emit changed();
}

// The return value tells the caller that a notification has already gone out. isSubmitting_ is
// left alone, so an edit during a running attempt does not let a second one start.
bool OnboardingViewModel::clearRetryState() {
  const bool hadState = connectFailureReason_ || activated_ || errorCode_ || deviceLimitState_;
  connectFailureReason_.reset();
  activated_ = false;
  errorCode_.reset();
  deviceLimitState_.reset();
  if (hadState) notify();
  return hadState;
}

void OnboardingViewModel::updateCode(const QString& text) {
  code_ = trimUnicode(text);
  // An edit turns a scanned or shared code into a manual one, even if the text ends up the same.
  inputSource_ = ActivationInputSource::manual;
  clearRetryState();
}

bool OnboardingViewModel::importActivationCodeFromSetupInput(QStringView text,
                                                             ActivationInputSource source) {
  const auto parsed = parser_.parseCode(text);
  if (!parsed) return false;
  const QString code = trimUnicode(*parsed);
  // Must be worked out before the assignments below overwrite the old values. The source counts by
  // itself: scanning the very code that was typed is still a change.
  const bool changedInput = code != code_ || source != inputSource_;
  code_ = code;
  inputSource_ = source;
  // clearRetryState() runs first and notifies by itself if it cleared something, so one import
  // emits at most one signal. The fields are already set by then, so listeners read the new code.
  if (!clearRetryState() && changedInput) notify();
  return true;
}

bool OnboardingViewModel::importActivationCodeFromNativeSetupResult(
    const ClientNativeSetupImportResult& result) {
  // An imported status without a code counts as no import, which keeps the dereference at the end
  // valid.
  if (result.status != ClientNativeSetupImportStatus::imported || !result.activationCode) {
    return false;
  }
  ActivationInputSource source = ActivationInputSource::manual;
  switch (result.source) {
    case ClientNativeSetupImportSource::qrScan:
      source = ActivationInputSource::qrScan;
      break;
    case ClientNativeSetupImportSource::photoImport:
      source = ActivationInputSource::photoImport;
      break;
    case ClientNativeSetupImportSource::sharedText:
      source = ActivationInputSource::sharedText;
      break;
  }
  return importActivationCodeFromSetupInput(*result.activationCode, source);
}

std::optional<ActivationUiErrorCode> OnboardingViewModel::validateCode() const {
  // Tested before the format because code_ is stored trimmed: a field of blanks is reported as
  // empty, not as malformed.
  if (code_.isEmpty()) return ActivationUiErrorCode::emptyCode;
  if (!isActivationCode(code_)) return ActivationUiErrorCode::invalidFormat;
  return std::nullopt;
}

QCoro::Task<void> OnboardingViewModel::submit() {
  return submitWith(std::nullopt);
}

// Not a coroutine itself: the checks run during the call, and the trimmed copy is what goes on by
// value, so deviceId need not outlive the call.
QCoro::Task<void> OnboardingViewModel::replaceDevice(const QString& deviceId) {
  const QString id = trimUnicode(deviceId);
  if (!deviceLimitState_ || id.isEmpty()) return submitNothing();
  for (const auto& device : deviceLimitState_->replaceableDevices()) {
    if (device.deviceId == id) return submitWith(id);
  }
  return submitNothing();
}

QCoro::Task<void> OnboardingViewModel::submitNothing() {
  co_return;
}

QCoro::Task<void> OnboardingViewModel::submitWith(std::optional<QString> replaceDeviceId) {
  // Nothing is awaited between this test and setting the flag, so a second call on the same thread
  // cannot slip in between.
  if (isSubmitting_) co_return;
  if (const auto invalid = validateCode()) {
    errorCode_ = invalid;
    deviceLimitState_.reset();
    notify();
    co_return;
  }
  isSubmitting_ = true;
  notify();

  // The model may be destroyed while the activation runs; the outcome is
  // then dropped.
  // The callback is copied so that it outlives a model destroyed meanwhile.
  QPointer<OnboardingViewModel> self(this);
  const ActivateCallback onActivate = onActivate_;
  ActivationSubmissionRequest request{code_, std::move(replaceDeviceId)};
  std::optional<ActivationSubmissionResult> result;
  std::exception_ptr failure;
  try {
    result = co_await onActivate(std::move(request));
  } catch (...) {
    // Kept for later instead of handled here, so that the check for a destroyed model comes before
    // any member is written on both paths.
    failure = std::current_exception();
  }
  if (!self) co_return;

  if (result) {
    // Taken for each status, so a result without a reason also wipes the reason of an earlier
    // attempt.
    connectFailureReason_ = result->connectFailureReason;
    switch (result->status) {
      case ActivationSubmissionStatus::success:
        activated_ = true;
        errorCode_.reset();
        deviceLimitState_.reset();
        break;
      case ActivationSubmissionStatus::invalidCode:
        errorCode_ = ActivationUiErrorCode::invalidCode;
        deviceLimitState_.reset();
        break;
      case ActivationSubmissionStatus::expiredCode:
        errorCode_ = ActivationUiErrorCode::expiredCode;
        deviceLimitState_.reset();
        break;
      case ActivationSubmissionStatus::networkError:
        errorCode_ = ActivationUiErrorCode::networkError;
        deviceLimitState_.reset();
        break;
      case ActivationSubmissionStatus::unexpectedError:
        errorCode_ = ActivationUiErrorCode::unexpectedError;
        deviceLimitState_.reset();
        break;
      case ActivationSubmissionStatus::deviceLimitExceeded:
        // The device list takes the place of an error code here; replaceDevice() accepts ids from
        // this list alone.
        errorCode_.reset();
        deviceLimitState_ = result->deviceLimitState;
        break;
    }
  } else {
    // An empty result means the await threw, so failure is set on this branch.
    connectFailureReason_ = product_truth::customerConnectFailureReasonFromError(failure);
    errorCode_ = ActivationUiErrorCode::unexpectedError;
    deviceLimitState_.reset();
  }
  // Cleared before the signal, so listeners see the end of the attempt together with its outcome.
  isSubmitting_ = false;
  notify();
}

std::optional<product_truth::CanonicalCustomerPresentation>
OnboardingViewModel::connectFailurePresentation() const {
  if (!connectFailureReason_) return std::nullopt;
  // A fixed baseline: nothing is known about the account or the tunnel
  // beyond the failure itself.
  product_truth::CanonicalCustomerState baseline;
  baseline.access = product_truth::CustomerAccessState::unknown;
  baseline.update = product_truth::CustomerUpdateState::current;
  baseline.permission = product_truth::CustomerPermissionState::unknown;
  baseline.network = product_truth::CustomerNetworkState::online;
  baseline.tunnel = product_truth::CustomerTunnelState::error;
  baseline.service = product_truth::CustomerServiceState::normal;
  baseline.platform = product_truth::ManagedRecoveryPlatform::unknown;
  baseline.connectionProof = product_truth::CustomerConnectionProof{};
  return product_truth::customerConnectFailurePresentation(baseline, *connectFailureReason_);
}

void OnboardingViewModel::dispose() {
  // Stops later signals, while the line below drops the receivers already connected. The held code
  // and a running attempt are not touched.
  isDisposed_ = true;
  disconnect(this, &OnboardingViewModel::changed, nullptr, nullptr);
}

}  // namespace qm::client::onboarding
