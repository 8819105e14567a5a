/*
 * Holds the state behind the onboarding screen and makes the texts the view shows in English or
 * Russian. The page pushes new inputs through update(), the view calls the handlers, and both
 * paths end in changed(), after which the view reads the labels and card maps again. Browser and
 * development sign-in exclude each other through two busy flags, and one timer may start the
 * development sign-in without a tap. The code card's state lives in a separate view model, which
 * is replaced when the activation callback's id changes. Each asynchronous handler holds a
 * QPointer to the screen and checks it after awaiting, because the screen may be destroyed
 * meanwhile.
 */
#include "client/app/features/onboarding/application/onboarding_screen.hpp"

#include <chrono>
#include <utility>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::onboarding {

namespace {

// This wait is also the window in which update() or a browser sign-in can call the automatic
// sign-in off.
constexpr std::chrono::milliseconds kAutoDevSignInDelay{500};

QString number(std::int64_t n) {
  return QString::number(static_cast<qlonglong>(n));
}

// "<occupied> of <limit> devices in use." or its Russian form.
QString countLine(const ActivationDeviceLimitState& state, bool russian) {
  if (russian) {
    return QStringLiteral("Занято ") + number(state.occupiedDeviceCount()) +
           QStringLiteral(" из ") + number(state.deviceLimit()) + QStringLiteral(" устройств.");
  }
  return number(state.occupiedDeviceCount()) + QStringLiteral(" of ") +
         number(state.deviceLimit()) + QStringLiteral(" devices in use.");
}

// Meant for a positive excess; both callers test overLimitBy() > 0 first. An excess of 2 gives
// "Device limit exceeded by 2."
QString overLimitLine(const ActivationDeviceLimitState& state, bool russian) {
  return (russian ? QStringLiteral("Превышение лимита: ")
                  : QStringLiteral("Device limit exceeded by ")) +
         number(state.overLimitBy()) + QStringLiteral(".");
}

// Zero or a negative count gives an empty string, so the card has no line about other apps. A
// count of 3 gives "3 slots are used by other apps."
QString externalLine(const ActivationDeviceLimitState& state, bool russian) {
  if (state.unmanagedDeviceCount() <= 0) return {};
  return formatExternalOccupancy(russian, state.unmanagedDeviceCount()) +
         (russian ? QStringLiteral(" другими приложениями.") : QStringLiteral(" by other apps."));
}

// Rethrowing is the way to learn the type held by an exception_ptr. The pointer must not be null,
// since rethrowing a null one is undefined; the caller passes only a caught failure.
bool isCancelled(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const session::BrowserAuthCancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

}  // namespace

RussianPluralClass russianPluralClass(std::int64_t n) {
  // Negating in unsigned arithmetic keeps the lowest int64 valid: 0 minus its unsigned value wraps
  // to 2^63, while a signed negation would overflow.
  const std::uint64_t magnitude =
      n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  const std::uint64_t lastTwo = magnitude % 100;
  // The teens must be tested before the last digit. 112 has lastTwo 12 and is many, though its
  // last digit 2 would make it few; 22 passes this test and is few.
  if (lastTwo >= 11 && lastTwo <= 14) return RussianPluralClass::many;
  const std::uint64_t last = magnitude % 10;
  // 1, 21 and 101 are one, but 11 was already taken above. 0 and 5 to 9 fall through to many.
  if (last == 1) return RussianPluralClass::one;
  if (last >= 2 && last <= 4) return RussianPluralClass::few;
  return RussianPluralClass::many;
}

QString russianCount(std::int64_t n, const QString& one, const QString& few, const QString& many) {
  switch (russianPluralClass(n)) {
    case RussianPluralClass::one:
      return number(n) + QLatin1Char(' ') + one;
    case RussianPluralClass::few:
      return number(n) + QLatin1Char(' ') + few;
    case RussianPluralClass::many:
      break;
  }
  return number(n) + QLatin1Char(' ') + many;
}

QString formatExternalOccupancy(bool russian, std::int64_t count) {
  const RussianPluralClass pluralClass = russianPluralClass(count);
  QString text;
  if (russian) {
    text = russianCount(count, QStringLiteral("место"), QStringLiteral("места"),
                        QStringLiteral("мест"));
  } else {
    text = number(count) + (count == 1 ? QStringLiteral(" slot") : QStringLiteral(" slots"));
  }
  // The verb does not follow the noun's class one to one: in Russian both one and many take the
  // singular verb, and only few takes the plural. So 21 gives "21 место занято", 3 gives "3 места
  // заняты" and 5 gives "5 мест занято". In English only exactly 1 is singular, so 21 gives "21
  // slots are used".
  const bool singular = count == 1 || (russian && pluralClass != RussianPluralClass::few);
  if (russian) return text + (singular ? QStringLiteral(" занято") : QStringLiteral(" заняты"));
  return text + (singular ? QStringLiteral(" is used") : QStringLiteral(" are used"));
}

// Picks the text by rethrowing the error and catching it by type. Whatever no branch answers,
// including a null error and a control-plane error other than the device limit, reaches the
// general text at the end.
QString browserSignInErrorMessage(const std::exception_ptr& error, bool russian,
                                  const QString& botHandle) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const network::ControlPlaneException& e) {
    // Both the status and the code must match; another 409 leaves this handler without returning
    // and gets the general text.
    if (e.statusCode() == 409 && e.apiErrorCode() == QStringLiteral("DEVICE_LIMIT_EXCEEDED")) {
      // The counts may be missing from the mapped result, in which case the text gives the advice
      // without numbers. With 3 occupied of 3 the English detail starts "3 of 3 devices in use."
      const auto state = mapActivationError(error).deviceLimitState;
      QString detail;
      if (!state) {
        detail = russian ? QStringLiteral("Освободите место в аккаунте или напишите ") + botHandle +
                               QStringLiteral(".")
                         : QStringLiteral("Free a slot in Account or write to ") + botHandle +
                               QStringLiteral(".");
      } else if (russian) {
        detail = QStringLiteral("Занято ") + number(state->occupiedDeviceCount()) +
                 QStringLiteral(" из ") + number(state->deviceLimit()) +
                 QStringLiteral(" устройств. Освободите место в аккаунте или напишите ") +
                 botHandle + QStringLiteral(".");
      } else {
        detail = number(state->occupiedDeviceCount()) + QStringLiteral(" of ") +
                 number(state->deviceLimit()) +
                 QStringLiteral(" devices in use. Free one in Account or write to ") + botHandle +
                 QStringLiteral(".");
      }
      return (russian ? QStringLiteral("Лимит устройств исчерпан")
                      : QStringLiteral("Device limit reached")) +
             QStringLiteral(". ") + detail + QLatin1Char(' ') +
             (russian ? QStringLiteral("Код ошибки: DEVICE_LIMIT_EXCEEDED.")
                      : QStringLiteral("Error code: DEVICE_LIMIT_EXCEEDED."));
    }
  } catch (const session::BrowserAuthTimeoutException&) {
    return russian ? QStringLiteral("Нет связи с сервером. Проверьте интернет.")
                   : QStringLiteral("No connection to the server. Check your internet.");
  } catch (const TimeoutException&) {
    return russian ? QStringLiteral("Нет связи с сервером. Проверьте интернет.")
                   : QStringLiteral("No connection to the server. Check your internet.");
  } catch (...) {
  }
  return russian ? QStringLiteral("Что-то пошло не так. Попробуйте ещё раз.")
                 : QStringLiteral("Something went wrong. Try again.");
}

// ---------------------------------------------------------------------------

OnboardingScreenModel::OnboardingScreenModel(OnboardingScreenInputs inputs, Scheduler& scheduler,
                                             bool russian, QString botHandle, QObject* parent)
    : QObject(parent),
      inputs_(std::move(inputs)),
      scheduler_(&scheduler),
      russian_(russian),
      botHandle_(std::move(botHandle)),
      showCodeEntry_(inputs_.tvMode) {
  // Forced, because there is no earlier model or id to compare with. The initializer of
  // showCodeEntry_ reads inputs_, not the moved-from parameter, and relies on inputs_ being
  // declared first.
  syncActivationViewModel(nullptr, 0, true);
  scheduleAutoQuickDevSignIn();
}

OnboardingScreenModel::~OnboardingScreenModel() {
  autoDevSignInTimer_.cancel();
  // The model is a child and goes with this object.
  if (viewModel_) {
    // The child model is destroyed by the QObject base, after this class's own members are gone.
    // Disconnecting first keeps anything it emits during dispose() or later from reaching
    // handleActivationStateChanged() on a half-destroyed screen.
    disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_->dispose();
  }
}

// Busy flags, the device-limit card and the failed mark survive an update, since they belong to
// this object and not to the inputs. The code text survives as long as the activation id stays the
// same.
void OnboardingScreenModel::update(OnboardingScreenInputs inputs) {
  // This comparison and the saved id need the old inputs, so they must come before the move below.
  const bool tvTurnedOn = inputs.tvMode && !inputs_.tvMode;
  const auto previousActivate = inputs_.onActivate;
  const std::uint64_t previousId = inputs_.onActivateId;
  inputs_ = std::move(inputs);
  // Entering TV mode opens the code card; leaving it does not close the card, because nothing here
  // sets showCodeEntry_ back to false.
  if (tvTurnedOn && !showCodeEntry_) showCodeEntry_ = true;
  syncActivationViewModel(&previousActivate, previousId, false);
  scheduleAutoQuickDevSignIn();
  emit changed();
}

void OnboardingScreenModel::syncActivationViewModel(
    const OnboardingViewModel::ActivateCallback* previous, std::uint64_t previousId, bool force) {
  // Identity is judged by id because two std::function objects cannot be compared. With an equal
  // id the model stays, along with its typed code and any running submission, and goes on using
  // the callback it was built with. A new callback therefore needs a new id to take effect.
  if (!force && viewModel_ && previous && previousId == inputs_.onActivateId) return;
  if (viewModel_) {
    disconnect(viewModel_, nullptr, this, nullptr);
    viewModel_->dispose();
    // A running submission drops its outcome once its model is gone.
    delete viewModel_.data();
  }
  viewModel_ = new OnboardingViewModel(inputs_.onActivate, ActivationSetupInputParser(), this);
  connect(viewModel_, &OnboardingViewModel::changed, this,
          &OnboardingScreenModel::handleActivationStateChanged);
  // The field follows the new model's code, so text typed into the replaced model is not carried
  // over.
  if (codeText_ != viewModel_->code()) {
    codeText_ = viewModel_->code();
    emit codeTextChanged();
  }
}

// codeEdited() stores the text before passing it to the model, so a change that leaves the code
// equal to it sends no second codeTextChanged. If the model holds a different code, the field
// takes the model's.
void OnboardingScreenModel::handleActivationStateChanged() {
  if (viewModel_ && codeText_ != viewModel_->code()) {
    codeText_ = viewModel_->code();
    emit codeTextChanged();
  }
  emit changed();
}

void OnboardingScreenModel::scheduleAutoQuickDevSignIn() {
  // The scheduled flag is never cleared, so one screen arms the timer at most once, even if the
  // attempt is cancelled or fails.
  if (autoDevSignInScheduled_ || !inputs_.autoDevSignIn) return;
  // Returning before the flag is set leaves the chance open: a later update() that brings an
  // action arms the timer then, and the delay counts from that moment.
  if (!inputs_.onShortcutSignIn && !inputs_.onQuickDevSignIn) return;
  autoDevSignInScheduled_ = true;
  autoDevSignInTimer_.cancel();
  autoTimerArmed_ = true;
  QPointer<OnboardingScreenModel> self = this;
  autoDevSignInTimer_ = scheduler_->singleShot(kAutoDevSignInDelay, [self] {
    if (!self) return;
    // Cleared before the check below, so autoDevSignInPending() is false whether or not the
    // sign-in goes ahead.
    self->autoTimerArmed_ = false;
    // The page stops asking once someone is signed in (a session restored
    // meanwhile): another activation would take another device slot.
    if (!self->inputs_.autoDevSignIn) return;
    detach(self->handleQuickDevSignIn(true));
  });
}

void OnboardingScreenModel::showTransient(const QString& text) {
  lastTransient_ = text;
  emit transientMessage(text);
}

// The literals hold UTF-8 text such as Cyrillic and the ellipsis, so they are decoded as UTF-8 and
// not as Latin-1.
QString OnboardingScreenModel::tr2(const char* english, const char* russian) const {
  return russian_ ? QString::fromUtf8(russian) : QString::fromUtf8(english);
}

QString OnboardingScreenModel::stepName() const {
  switch (inputs_.step) {
    case session::ClientFirstRunStep::vpnDisclosure:
      return QStringLiteral("vpnDisclosure");
    case session::ClientFirstRunStep::access:
      return QStringLiteral("access");
    case session::ClientFirstRunStep::complete:
      break;
  }
  return QStringLiteral("complete");
}

// Follows the error supplied in the inputs, not a failure caught by handleBrowserSignIn(); the
// retry wording appears only after the page passes signInError.
QString OnboardingScreenModel::browserButtonLabel() const {
  return inputs_.signInError ? tr2("Try signing in again", "Повторить вход")
                             : tr2("Sign in or create account", "Войти или создать аккаунт");
}

QString OnboardingScreenModel::devButtonLabel() const {
  // The order is the priority: a running attempt hides an earlier failure, and a failure hides the
  // automatic label. The failed label stays until the next attempt starts.
  if (quickDevSignInInProgress_) return tr2("Signing in…", "Выполняем вход…");
  if (quickDevSignInFailed_) return tr2("Developer sign-in failed", "Ошибка dev-входа");
  if (inputs_.autoDevSignIn) return tr2("Automatic developer sign-in", "Авто dev-вход");
  return inputs_.devSignInLabel;
}

QString OnboardingScreenModel::signInErrorText() const {
  if (!inputs_.signInError) return {};
  return browserSignInErrorMessage(inputs_.signInError, russian_, botHandle_);
}

QVariantMap OnboardingScreenModel::browserDeviceLimit() const {
  QVariantMap card;
  // The state outlives a retry, so the card stays up during a new browser sign-in and its retry
  // label changes to "Checking…".
  if (!browserDeviceLimitState_) return card;
  const auto& state = *browserDeviceLimitState_;
  card[QStringLiteral("title")] = tr2("Device limit reached", "Лимит устройств исчерпан");
  card[QStringLiteral("count")] = countLine(state, russian_);
  card[QStringLiteral("external")] = externalLine(state, russian_);
  card[QStringLiteral("overLimit")] =
      state.overLimitBy() > 0 ? overLimitLine(state, russian_) : QString();
  card[QStringLiteral("free")] = tr2("All device slots are in use. Free one in your account.",
                                     "Все места для устройств заняты. Освободите одно в личном "
                                     "кабинете.");
  card[QStringLiteral("canManageDevices")] = state.canManageDevices();
  card[QStringLiteral("manageLabel")] = manageDevicesInProgress_
                                            ? tr2("Opening…", "Открываем…")
                                            : tr2("Manage devices", "Управлять устройствами");
  card[QStringLiteral("retrySupported")] = state.retrySupported();
  card[QStringLiteral("retryLabel")] = browserSignInInProgress_
                                           ? tr2("Checking…", "Проверяем…")
                                           : tr2("Try signing in again", "Повторить вход");
  return card;
}

QString OnboardingScreenModel::codeErrorText() const {
  if (!viewModel_) return {};
  // A failure presentation takes precedence over the plain error code, which is used only when
  // there is no presentation.
  if (const auto presentation = viewModel_->connectFailurePresentation()) {
    if (russian_) return presentation->localizedBody(l10n::AppLocalizationsRu());
    return presentation->localizedBody(l10n::AppLocalizationsEn());
  }
  if (const auto code = viewModel_->errorCode()) return activationUiErrorText(*code, russian_);
  return {};
}

QString OnboardingScreenModel::activateButtonLabel() const {
  return codeSubmitting() ? tr2("Checking code…", "Проверяем код…")
                          : tr2("Activate code", "Активировать код");
}

QString OnboardingScreenModel::tvCodeButtonLabel() const {
  // Trimming only decides whether there is a code: a field of spaces shows the prompt, while " AB
  // " is shown with its spaces.
  const QString trimmed = codeText_.trimmed();
  if (trimmed.isEmpty()) return tr2("Enter code with TV remote", "Ввести код с пульта ТВ");
  return tr2("Code: ", "Код: ") + codeText_;
}

QVariantMap OnboardingScreenModel::activationDeviceLimit() const {
  QVariantMap list;
  if (!viewModel_ || !viewModel_->deviceLimitState()) return list;
  const auto& state = *viewModel_->deviceLimitState();
  const bool busy = viewModel_->isSubmitting();
  list[QStringLiteral("title")] = tr2("Device limit reached", "Лимит устройств исчерпан");
  list[QStringLiteral("count")] = countLine(state, russian_);
  list[QStringLiteral("external")] = externalLine(state, russian_);
  const QString replaceHint = tr2("Replace a device below or free a slot in Account.",
                                  "Замените устройство ниже или освободите место в аккаунте.");
  if (state.overLimitBy() > 0) {
    list[QStringLiteral("hint")] = overLimitLine(state, russian_) + QLatin1Char(' ') + replaceHint;
    list[QStringLiteral("hintDanger")] = true;
  } else {
    // Without replaceable devices the hint is left empty, since it would point to a list with no
    // rows.
    list[QStringLiteral("hint")] = state.replaceableDevices().isEmpty() ? QString() : replaceHint;
    list[QStringLiteral("hintDanger")] = false;
  }
  list[QStringLiteral("canManageDevices")] = state.canManageDevices();
  list[QStringLiteral("manageLabel")] = tr2("Manage devices", "Управлять устройствами");
  list[QStringLiteral("busy")] = busy;
  QVariantList rows;
  if (state.overLimitBy() == 0) {
    for (const auto& device : state.replaceableDevices()) {
      QVariantMap row;
      row[QStringLiteral("deviceId")] = device.deviceId;
      row[QStringLiteral("label")] = device.deviceName + QStringLiteral(" · ") + device.platform;
      // The busy flag belongs to the whole model, so during any submission every row reads
      // "Replacing…", not just the one tapped.
      row[QStringLiteral("buttonLabel")] =
          busy ? tr2("Replacing…", "Заменяем…") : tr2("Replace", "Заменить");
      rows << row;
    }
  }
  list[QStringLiteral("devices")] = rows;
  return list;
}

// ---------------------------------------------------------------------------
// Handlers

void OnboardingScreenModel::acceptVpnDisclosure() {
  if (!inputs_.onAcceptVpnDisclosure) return;
  // Not awaited and no busy state: a failure leaves the step as it is.
  auto run = [](OnboardingAction action) -> QCoro::Task<void> {
    try {
      co_await action();
    } catch (...) {
    }
  };
  // The action is passed as a parameter and not captured: a coroutine keeps its parameters in its
  // frame, while captures would die with the local lambda when this method returns.
  detach(run(inputs_.onAcceptVpnDisclosure));
}

void OnboardingScreenModel::browserSignIn() {
  detach(handleBrowserSignIn());
}

void OnboardingScreenModel::quickDevSignIn() {
  detach(handleQuickDevSignIn(false));
}

void OnboardingScreenModel::manageDevices() {
  detach(handleManageDevices());
}

void OnboardingScreenModel::startEmailTrial() {
  if (inputs_.onStartEmailTrial) inputs_.onStartEmailTrial();
}

void OnboardingScreenModel::showCodeCard() {
  if (showCodeEntry_) return;
  showCodeEntry_ = true;
  emit changed();
}

void OnboardingScreenModel::codeEdited(const QString& text) {
  // Stored before the model is told, so that handleActivationStateChanged() compares the model's
  // code with the new text and not the old one.
  codeText_ = text;
  if (viewModel_) viewModel_->updateCode(text);
  emit codeTextChanged();
  emit changed();
}

void OnboardingScreenModel::submitCode() {
  if (viewModel_) detach(viewModel_->submit());
}

void OnboardingScreenModel::replaceDevice(const QString& deviceId) {
  if (viewModel_) detach(viewModel_->replaceDevice(deviceId));
}

void OnboardingScreenModel::submitFromTvDialog(const QString& text) {
  // The text must reach the model first, because submit() takes no argument and works from the
  // model's own code.
  codeEdited(text);
  submitCode();
}

QCoro::Task<void> OnboardingScreenModel::handleBrowserSignIn() {
  // One sign-in at a time, of either kind; a second tap is dropped, not queued.
  if (browserSignInInProgress_ || quickDevSignInInProgress_) co_return;
  // A person who chose the browser must not also be signed in by the timer. As
  // autoDevSignInScheduled_ stays true, a later update() does not arm it again.
  autoDevSignInTimer_.cancel();
  autoDevSignInTimer_ = TimerHandle();
  autoTimerArmed_ = false;
  browserSignInInProgress_ = true;
  emit changed();
  QPointer<OnboardingScreenModel> self = this;
  // A local copy, because update() may replace inputs_ during the await and destroy the function
  // object whose captures the running action still uses.
  const OnboardingAction action = inputs_.onBrowserSignIn;
  std::exception_ptr failure;
  try {
    // An empty action counts as success: the busy flag goes on and off and any device-limit card
    // is cleared.
    if (action) co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on members are reached through self, and only after this check, since the screen may
  // have gone during the await.
  if (!self) co_return;
  if (!failure) {
    self->browserDeviceLimitState_.reset();
    self->browserSignInInProgress_ = false;
    emit self->changed();
    co_return;
  }
  // Backing out of the browser is not an error: no message is shown, and a device-limit card from
  // an earlier attempt stays.
  if (isCancelled(failure)) {
    self->browserSignInInProgress_ = false;
    emit self->changed();
    co_return;
  }
  const ActivationSubmissionResult mapped = mapActivationError(failure);
  // The card needs the counts, so a limit refusal without them is told as a transient message
  // instead. That branch leaves an earlier card in place.
  if (mapped.status == ActivationSubmissionStatus::deviceLimitExceeded && mapped.deviceLimitState) {
    self->browserDeviceLimitState_ = mapped.deviceLimitState;
  } else {
    self->showTransient(browserSignInErrorMessage(failure, self->russian_, self->botHandle_));
  }
  // Cleared after the outcome is stored, so the single changed() shows the view the result and the
  // enabled button together.
  self->browserSignInInProgress_ = false;
  emit self->changed();
}

QCoro::Task<void> OnboardingScreenModel::handleQuickDevSignIn(bool automatic) {
  // The timer prefers the shortcut action and falls back to the quick one; a tap uses only the
  // quick one. With just a shortcut supplied, the automatic attempt works while a tap does
  // nothing.
  const OnboardingAction action =
      automatic ? (inputs_.onShortcutSignIn ? inputs_.onShortcutSignIn : inputs_.onQuickDevSignIn)
                : inputs_.onQuickDevSignIn;
  // An automatic attempt that meets a running sign-in is dropped for good, as the timer is not
  // armed twice.
  if (quickDevSignInInProgress_ || browserSignInInProgress_ || !action) co_return;
  quickDevSignInInProgress_ = true;
  quickDevSignInFailed_ = false;
  emit changed();
  QPointer<OnboardingScreenModel> self = this;
  bool failed = false;
  try {
    co_await action();
  } catch (...) {
    // The kind of failure is not examined, so a cancellation also counts as failed here, unlike in
    // the browser sign-in.
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    self->quickDevSignInFailed_ = true;
    self->showTransient(
        self->tr2("Something went wrong. Try again.", "Что-то пошло не так. Попробуйте ещё раз."));
  }
  self->quickDevSignInInProgress_ = false;
  emit self->changed();
}

QCoro::Task<void> OnboardingScreenModel::handleManageDevices() {
  // Guards only against a second opening; the sign-in flags are not consulted, so the page can be
  // opened while a sign-in runs.
  if (manageDevicesInProgress_) co_return;
  manageDevicesInProgress_ = true;
  emit changed();
  QPointer<OnboardingScreenModel> self = this;
  const OnboardingAction action = inputs_.onOpenDeviceManagement;
  bool failed = false;
  try {
    // With no action supplied nothing opens and no message appears.
    if (action) co_await action();
  } catch (...) {
    failed = true;
  }
  if (!self) co_return;
  if (failed) {
    self->showTransient(
        self->tr2("Couldn’t open device management. Try again or contact support.",
                  "Не удалось открыть управление устройствами. Попробуйте ещё раз или напишите в "
                  "поддержку."));
  }
  self->manageDevicesInProgress_ = false;
  emit self->changed();
}

}  // namespace qm::client::onboarding
