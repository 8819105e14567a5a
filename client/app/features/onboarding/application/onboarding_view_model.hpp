#pragma once
// The model behind the onboarding screen's activation card: the code being
// entered and where it came from, at most one activation at a time through
// the callback the route flow supplies, and the outcome of the last attempt.
//
// Listeners hear `changed` only when something they show changed: an edit of
// the text alone is not announced (the field holds its own text), a
// submission announces its start and its end, and an edit or import announces
// that the last outcome was cleared. After dispose() nobody is notified.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "client/app/features/onboarding/application/activation_submission.hpp"
#include "client/app/features/onboarding/domain/activation_setup_input_parser.hpp"
#include "client/app/features/onboarding/domain/client_native_setup_import.hpp"

namespace qm::client::product_truth {
struct CanonicalCustomerPresentation;
}  // namespace qm::client::product_truth

namespace qm::client::onboarding {

class OnboardingViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString code READ code NOTIFY changed)
  Q_PROPERTY(bool isSubmitting READ isSubmitting NOTIFY changed)
  Q_PROPERTY(bool activated READ activated NOTIFY changed)

 public:
  using ActivateCallback =
      std::function<QCoro::Task<ActivationSubmissionResult>(ActivationSubmissionRequest)>;

  explicit OnboardingViewModel(ActivateCallback onActivate,
                               ActivationSetupInputParser parser = ActivationSetupInputParser(),
                               QObject* parent = nullptr);

  const QString& code() const { return code_; }
  ActivationInputSource inputSource() const { return inputSource_; }
  bool isSubmitting() const { return isSubmitting_; }
  bool activated() const { return activated_; }
  std::optional<ActivationUiErrorCode> errorCode() const { return errorCode_; }
  std::optional<product_truth::CustomerConnectFailureReason> connectFailureReason() const {
    return connectFailureReason_;
  }
  const std::optional<ActivationDeviceLimitState>& deviceLimitState() const {
    return deviceLimitState_;
  }
  bool isDisposed() const { return isDisposed_; }

  // The person edited the field.
  Q_INVOKABLE void updateCode(const QString& text);
  // Takes the one code outside text carries; false (and nothing changes)
  // when it carries none.
  bool importActivationCodeFromSetupInput(QStringView text, ActivationInputSource source);
  bool importActivationCodeFromNativeSetupResult(const ClientNativeSetupImportResult& result);

  std::optional<ActivationUiErrorCode> validateCode() const;

  // One activation of the held code; ignored while one is in flight. Never
  // fails: a failure of the callback becomes unexpectedError.
  QCoro::Task<void> submit();
  // Activates in place of one of the listed devices; does nothing for an id
  // that is blank or not listed.
  QCoro::Task<void> replaceDevice(const QString& deviceId);

  // The customer presentation of the failure reason, when there is one.
  std::optional<product_truth::CanonicalCustomerPresentation> connectFailurePresentation() const;

  void dispose();

 signals:
  void changed();

 private:
  QCoro::Task<void> submitWith(std::optional<QString> replaceDeviceId);
  static QCoro::Task<void> submitNothing();
  bool clearRetryState();
  void notify();

  ActivateCallback onActivate_;
  ActivationSetupInputParser parser_;
  QString code_;
  ActivationInputSource inputSource_ = ActivationInputSource::manual;
  bool isSubmitting_ = false;
  bool activated_ = false;
  std::optional<ActivationUiErrorCode> errorCode_;
  std::optional<product_truth::CustomerConnectFailureReason> connectFailureReason_;
  std::optional<ActivationDeviceLimitState> deviceLimitState_;
  bool isDisposed_ = false;
};

}  // namespace qm::client::onboarding
