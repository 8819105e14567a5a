/*
 * Drives the e-mail trial sheet: it checks and sends the address, submits the pasted code, counts
 * down to the next resend and builds the texts to show. Requests go to the shared controller, and
 * results come back in two ways, through the code after each co_await and through the controller's
 * stateChanged signal. Every change of visible state ends in changed(), which all the QML
 * properties listen to. Closing is final for a model: once closed_ is set, setters, timers and
 * resumed coroutines do nothing more. The function at the end creates the QML popup, ties its life
 * to a model and waits until it is gone.
 */
#include "client/app/features/onboarding/presentation/email_trial_sheet_model.hpp"

#include <QDebug>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>

#include <utility>

#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::onboarding {

bool isPlausibleTrialEmail(const QString& trimmedAddress) {
  static const QRegularExpression rule(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
  return rule.match(trimmedAddress).hasMatch();
}

// A sheet opened while a trial is already pending starts at the code step. Reading controller_ in
// that initializer relies on it being declared before awaitingCode_, because the parameter has
// been moved from by then.
EmailTrialSheetModel::EmailTrialSheetModel(std::shared_ptr<EmailTrialController> controller,
                                           Scheduler& clock, bool russian, QObject* parent)
    : QObject(parent),
      controller_(std::move(controller)),
      clock_(&clock),
      russian_(russian),
      awaitingCode_(controller_->state().status == EmailTrialStatus::pending) {
  connect(controller_.get(), &EmailTrialController::stateChanged, this,
          &EmailTrialSheetModel::onControllerState);
}

// Destroying alive_ afterwards makes the weak pointers held by the timer callback and the
// suspended coroutines expire, which is how they learn not to touch this object.
EmailTrialSheetModel::~EmailTrialSheetModel() {
  *alive_ = false;
  countdownTimer_.cancel();
}

QString EmailTrialSheetModel::text(const char* english, const char* russian) const {
  return QString::fromUtf8(russian_ ? russian : english);
}

void EmailTrialSheetModel::setEmailText(const QString& text) {
  // Returning on equal text also ends the round trip when the field writes back a value it has
  // just received from changed().
  if (closed_ || text == emailText_) return;
  emailText_ = text;
  emit changed();
}

void EmailTrialSheetModel::setCodeText(const QString& text) {
  if (closed_ || text == codeText_) return;
  codeText_ = text;
  emit changed();
}

bool EmailTrialSheetModel::codeStep() const {
  const auto& state = controller_->state();
  // An expired trial hides the code step at once, whatever awaitingCode_ says.
  return awaitingCode_ && state.failure != EmailTrialFailure::expired;
}

QString EmailTrialSheetModel::errorText() const {
  // The local address error wins over the controller's failure and stays until a valid address is
  // sent or the address step is reopened.
  if (localError_) return *localError_;
  const auto& state = controller_->state();
  if (state.status == EmailTrialStatus::failure && state.failure) {
    return emailTrialFailureText(*state.failure, russian_).value_or(QString());
  }
  return QString();
}

QVariantMap EmailTrialSheetModel::texts() const {
  QString sent;
  // The address is known only if this sheet sent the request. For a trial that was pending before
  // the sheet opened, the text without an address is used.
  if (sentTo_) {
    sent = russian_ ? QStringLiteral("Ссылка отправлена на ") + *sentTo_ +
                          QStringLiteral(". Откройте её на этом устройстве.")
                    : QStringLiteral("We sent a link to ") + *sentTo_ +
                          QStringLiteral(". Open it on this device.");
  } else {
    sent = text("We sent a link. Open it on this device.",
                "Ссылка отправлена. Откройте её на этом устройстве.");
  }
  const QString seconds = QString::number(countdown_);
  const QString resend =
      countdown_ > 0
          ? (russian_ ? QStringLiteral("Отправить ещё раз через ") + seconds + QStringLiteral(" с")
                      : QStringLiteral("Send again in ") + seconds + QStringLiteral("s"))
          : text("Send again", "Отправить ещё раз");
  return {
      {QStringLiteral("title"), text("Try for free", "Попробовать бесплатно")},
      {QStringLiteral("emailLabel"), QStringLiteral("Email")},
      {QStringLiteral("sent"), sent},
      {QStringLiteral("codeLabel"),
       text("Or paste the code from the email", "Или вставьте код из письма")},
      {QStringLiteral("changeAddress"), text("Change address", "Изменить адрес")},
      {QStringLiteral("resend"), resend},
      {QStringLiteral("primary"),
       codeStep() ? text("Continue", "Продолжить") : text("Get link", "Получить ссылку")},
  };
}

void EmailTrialSheetModel::send() {
  detach(sendNow());
}

void EmailTrialSheetModel::submitCode() {
  detach(submitCodeNow());
}

// Sends the trimmed address unless a request is already running. A bad address sets only the local
// error and never reaches the controller.
QCoro::Task<void> EmailTrialSheetModel::sendNow() {
  if (isSending_ || closed_) co_return;
  const QString address = emailText_.trimmed();
  if (!isPlausibleTrialEmail(address)) {
    localError_ = text("Check the address", "Проверьте адрес");
    emit changed();
    co_return;
  }
  localError_.reset();
  // Recorded before the request, so the resend button becomes visible even if the request then
  // fails.
  sentTo_ = address;
  isSending_ = true;
  emit changed();
  // Both locals live in the coroutine frame: the weak pointer tells whether the model still exists
  // after the wait, and the shared pointer keeps the controller alive even if the model is gone.
  // No member may be read before the expired() check.
  std::weak_ptr<bool> alive = alive_;
  auto controller = controller_;
  co_await controller->request(address);
  if (alive.expired() || closed_) co_return;
  isSending_ = false;
  // The outcome is read from the controller's state. Only a pending trial moves to the code step
  // and starts the countdown, so after a failure the user can try again without waiting.
  awaitingCode_ = controller->state().status == EmailTrialStatus::pending;
  if (awaitingCode_) startCountdown();
  emit changed();
}

QCoro::Task<void> EmailTrialSheetModel::submitCodeNow() {
  const QString code = codeText_.trimmed();
  // An empty code is ignored without an error. Otherwise the result is not handled here but in
  // onControllerState, which asks the sheet to close on success.
  if (isSubmittingCode_ || closed_ || code.isEmpty()) co_return;
  isSubmittingCode_ = true;
  emit changed();
  std::weak_ptr<bool> alive = alive_;
  auto controller = controller_;
  co_await controller->submitToken(code);
  if (alive.expired() || closed_) co_return;
  isSubmittingCode_ = false;
  emit changed();
}

void EmailTrialSheetModel::changeAddress() {
  if (closed_) return;
  countdownTimer_.cancel();
  awaitingCode_ = false;
  // Clearing the count together with the timer makes resending possible straight away instead of
  // leaving it stuck at the old value.
  countdown_ = 0;
  localError_.reset();
  codeText_.clear();
  emit changed();
}

// Runs from the popup's closed signal and again from showEmailTrialSheet, so the second call must
// do nothing. It does not emit changed().
void EmailTrialSheetModel::close() {
  if (closed_) return;
  closed_ = true;
  countdownTimer_.cancel();
  emailText_.clear();
  codeText_.clear();
}

void EmailTrialSheetModel::startCountdown() {
  // Stops an earlier countdown first, so that two timers never count down the same number.
  countdownTimer_.cancel();
  countdown_ = 30;
  std::weak_ptr<bool> alive = alive_;
  countdownTimer_ = clock_->periodic(std::chrono::seconds{1}, [this, alive] {
    if (!alive.expired()) tick();
  });
}

void EmailTrialSheetModel::tick() {
  // With a start value of 30 the timer ticks 30 times and stops itself on the tick that reaches 0,
  // which is also when resendEnabled turns true.
  if (closed_ || countdown_ <= 0) {
    countdownTimer_.cancel();
    return;
  }
  --countdown_;
  if (countdown_ == 0) countdownTimer_.cancel();
  emit changed();
}

void EmailTrialSheetModel::onControllerState() {
  if (closed_) return;
  const auto& state = controller_->state();
  if (state.status == EmailTrialStatus::success) {
    emit changed();
    emit closeRequested();
    return;
  }
  // While this sheet's own request is running, pending is left to sendNow, so that the code step
  // and the countdown start together. Pending from anywhere else switches to the code step here.
  if (state.status == EmailTrialStatus::pending && !isSending_) awaitingCode_ = true;
  if (state.status == EmailTrialStatus::failure && state.failure == EmailTrialFailure::expired) {
    awaitingCode_ = false;
  }
  emit changed();
}

QCoro::Task<void> showEmailTrialSheet(QQuickItem* host, ProviderContainer& container) {
  QQmlEngine* engine = host ? qmlEngine(host) : nullptr;
  if (!host || !host->window() || !engine) co_return;
  auto controller = container.read(emailTrialControllerProvider);
  Scheduler* clock = container.read(clockProvider);
  const bool russian =
      l10n::lookupAppLocalizations(container.read(l10n::appLocaleProvider)).isRussian();
  auto model = std::make_unique<EmailTrialSheetModel>(controller, *clock, russian);

  QQmlComponent component(engine,
                          QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/EmailTrialSheet.qml")));
  QQmlContext* context = qmlContext(host) ? qmlContext(host) : engine->rootContext();
  // Creation is split so that parent and model are set before completeCreate() finishes the
  // bindings and runs the completion handlers.
  QObject* created = component.beginCreate(context);
  if (!created) {
    qDebug().noquote() << "[EMAIL_TRIAL] sheet failed to load:" << component.errorString();
    co_return;
  }
  SharedResult<void> closed;
  QQuickItem* overlayParent = host->window()->contentItem();
  // The QObject parent handles ownership, while the "parent" property below places the popup
  // visually in the window.
  created->setParent(overlayParent);
  created->setProperty("parent", QVariant::fromValue<QObject*>(overlayParent));
  created->setProperty("model", QVariant::fromValue<QObject*>(model.get()));
  component.completeCreate();
  QPointer<QObject> popup(created);
  // Either object's destruction may complete the wait, so the check keeps the result from being
  // set twice. The copy in the lambda shares its state with the one awaited below.
  const auto done = [closed]() mutable {
    if (!closed.isCompleted()) closed.setValue();
  };
  QObject::connect(created, SIGNAL(closed()), model.get(), SLOT(close()));
  const auto closedConnection = QObject::connect(model.get(), &QObject::destroyed, done);
  const auto popupGone = QObject::connect(created, &QObject::destroyed, done);
  // Closing does not end the wait directly: it schedules deletion, and the popup's destroyed
  // signal then completes the result. A popup destroyed without closing, for example along with
  // its window, ends the wait the same way.
  QObject::connect(created, SIGNAL(closed()), created, SLOT(deleteLater()));
  QMetaObject::invokeMethod(created, "open");
  co_await closed.get();
  QObject::disconnect(closedConnection);
  QObject::disconnect(popupGone);
  // Covers a popup that went away without its closed signal. The QPointer is null once the popup
  // has been destroyed, so only one that still exists is scheduled for deletion.
  model->close();
  if (popup) popup->deleteLater();
}

}  // namespace qm::client::onboarding
