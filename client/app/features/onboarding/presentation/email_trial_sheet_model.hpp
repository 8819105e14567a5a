#pragma once
// The e-mail trial sheet's own state: the two fields, the address of the last
// request from this sheet, the code step, the busy flags and the 30-second
// resend countdown, over the e-mail trial controller. EmailTrialSheet.qml
// only draws what this model computes; the countdown runs on the scheduler.
//
// Closing the sheet (close()) stops the countdown and drops the fields; the
// controller and its pending trial stay.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/onboarding/application/email_trial_controller.hpp"
#include "client/core/scheduler.hpp"

class QQuickItem;

namespace qm::client::onboarding {

// The address rule: one "@" with non-blank text on both sides and a dot after it.
bool isPlausibleTrialEmail(const QString& trimmedAddress);

class EmailTrialSheetModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString emailText READ emailText WRITE setEmailText NOTIFY changed)
  Q_PROPERTY(QString codeText READ codeText WRITE setCodeText NOTIFY changed)
  Q_PROPERTY(bool codeStep READ codeStep NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool isSending READ isSending NOTIFY changed)
  Q_PROPERTY(bool isSubmittingCode READ isSubmittingCode NOTIFY changed)
  Q_PROPERTY(int resendCountdown READ resendCountdown NOTIFY changed)
  Q_PROPERTY(bool resendVisible READ resendVisible NOTIFY changed)
  Q_PROPERTY(bool resendEnabled READ resendEnabled NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
  Q_PROPERTY(bool russian READ russian NOTIFY changed)

 public:
  EmailTrialSheetModel(std::shared_ptr<EmailTrialController> controller, Scheduler& clock,
                       bool russian, QObject* parent = nullptr);
  ~EmailTrialSheetModel() override;

  QString emailText() const { return emailText_; }
  QString codeText() const { return codeText_; }
  void setEmailText(const QString& text);
  void setCodeText(const QString& text);
  const std::optional<QString>& sentTo() const { return sentTo_; }
  bool awaitingCode() const { return awaitingCode_; }
  // The code step is shown unless the trial has expired.
  bool codeStep() const;
  bool isSending() const { return isSending_; }
  bool isSubmittingCode() const { return isSubmittingCode_; }
  bool busy() const { return isSending_ || isSubmittingCode_; }
  int resendCountdown() const { return countdown_; }
  bool resendVisible() const { return sentTo_.has_value(); }
  bool resendEnabled() const { return !busy() && countdown_ == 0; }
  bool isClosed() const { return closed_; }
  bool russian() const { return russian_; }
  // The local error, else the controller's failure text.
  QString errorText() const;
  // Every text the sheet shows, in the current language.
  QVariantMap texts() const;

  // Send: checks the address and asks for the e-mail.
  Q_INVOKABLE void send();
  // Back to the e-mail step; the address and sentTo stay.
  Q_INVOKABLE void changeAddress();
  // Redeems the pasted code.
  Q_INVOKABLE void submitCode();
  QCoro::Task<void> sendNow();
  QCoro::Task<void> submitCodeNow();

 public slots:
  // The sheet went away.
  void close();

 signals:
  void changed();
  // The trial succeeded: the sheet closes itself.
  void closeRequested();

 private:
  QString text(const char* english, const char* russian) const;
  void onControllerState();
  void startCountdown();
  void tick();

  std::shared_ptr<EmailTrialController> controller_;
  Scheduler* clock_;
  bool russian_;
  QString emailText_;
  QString codeText_;
  std::optional<QString> sentTo_;
  std::optional<QString> localError_;
  bool awaitingCode_ = false;
  bool isSending_ = false;
  bool isSubmittingCode_ = false;
  int countdown_ = 0;
  TimerHandle countdownTimer_;
  bool closed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Opens the sheet as a modal sheet in the window of `host`; completes when it
// has closed. Nothing is shown when `host` has no window or engine.
QCoro::Task<void> showEmailTrialSheet(QQuickItem* host, ProviderContainer& container);

}  // namespace qm::client::onboarding
