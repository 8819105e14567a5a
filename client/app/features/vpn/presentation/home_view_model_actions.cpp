// The home view model's actions: each checks its gate, then its action step
// (runActionStep) marks the model busy, clears the last action error,
// notifies and awaits the route page's operation; the action turns a failure
// into the action error shown with an offered recovery. After every wait an
// action stops quietly once the model is disposed or gone, and after its
// first notification once a listener destroyed it.

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/updates/domain/desktop_updater_errors.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/app/features/vpn/presentation/home_view_model_rules.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/logging.hpp"
#include "client/tunnel_api/host_api_error.hpp"

namespace qm::client::vpn {

namespace pt = product_truth;
using settings::DesktopUpdaterPhase;
using tunnel::TunnelPhase;

namespace {

// Trimmed and upper-cased; none when that leaves nothing.
std::optional<QString> homeActionCode(const std::optional<QString>& code) {
  // A missing code and a blank one both come out as none, which selectPreferredLocation reads as
  // the automatic choice; " de " becomes "DE".
  if (!code) return std::nullopt;
  QString c = code->trimmed().toUpper();
  if (c.isEmpty()) return std::nullopt;
  return c;
}

// The host's own refusal text of a pause or resume, as iOS reports it.
std::optional<QString> iosPauseRefusal(const std::exception_ptr& error) {
  // Rethrowing is the way to reach the type inside an exception_ptr. The pointer must not be null,
  // so callers ask only once a failure is known.
  try {
    std::rethrow_exception(error);
  } catch (const tunnel_api::HostApiError& e) {
    // The code prefix has to match as well as the text, so a host error of another kind, or one
    // with an empty message, falls through to the caller's own wording.
    if (e.code().startsWith(QLatin1String("pause_")) && e.hostMessage() &&
        !e.hostMessage()->isEmpty()) {
      return e.hostMessage();
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Tells the one refusal that gets its own pause text from all other failures. An exception of
// another type counts as no and is swallowed here, since the caller still holds the original
// failure.
bool isHostLockdownRefusal(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const tunnel_api::HostApiError& e) {
    return e.code() == QLatin1String("pause_lockdown_active");
  } catch (...) {
  }
  return false;
}

}  // namespace

// Shared front half of the actions. The operation is named by a pointer to its member in ops_, and
// its arguments are taken by value so they live in the coroutine frame across the wait. The step
// raises the busy flag but does not lower it: unless stop is set, the caller lowers it and
// notifies. When stop is set the model may no longer exist, so the caller must return without
// touching a member.
template <typename... Args>
QCoro::Task<HomeViewModel::OperationEnd> HomeViewModel::runActionStep(
    bool* busy, std::function<QCoro::Task<void>(Args...)> HomeViewModelOperations::*operation,
    Args... args) {
  // Raised before notify(), so listeners already see the action running and a second tap meets a
  // closed gate.
  if (busy) *busy = true;
  clearActionError();
  // A local copy keeps the life record readable after the model itself has been destroyed.
  auto life = life_;
  notify();
  // A listener may have destroyed the model.
  if (!life->alive) co_return OperationEnd{.stop = true, .failure = nullptr};
  // The callable is copied out of ops_ because the model, and ops_ with it, can go away during the
  // wait while the operation still uses its captures.
  auto run = ops_.*operation;
  std::exception_ptr failure;
  try {
    co_await run(args...);
  } catch (...) {
    // The failure is carried out as a value, so the caller can tidy up its flags first. An empty
    // operation ends here too, since calling an empty std::function throws.
    failure = std::current_exception();
  }
  // life must be tested first: disposed_ is a member and may be read only while the model is
  // alive.
  if (!life->alive || disposed_) co_return OperationEnd{.stop = true, .failure = nullptr};
  co_return OperationEnd{.failure = failure};
}

// Stores the message and its recovery together, so the button offered belongs to the text shown.
// It does not notify; the caller does that once its other fields are settled.
void HomeViewModel::setActionError(const QString& message,
                                   std::optional<pt::CustomerRecoveryAction> recovery) {
  errorMessage_ = message;
  errorRecoveryAction_ = recovery;
}

// Drops the error as a whole, including disconnectFailed_, which steers the next retry. An action
// must therefore record its own failure after runActionStep, not before.
void HomeViewModel::clearActionError() {
  connectFailureReason_.reset();
  errorMessage_.reset();
  errorRecoveryAction_.reset();
  disconnectFailed_ = false;
}

// Starts the tunnel unless an action is already running. The generation number lets a later
// disconnect take over: if this connect holds 1 and a disconnect moves the counter to 2,
// everything this one would still write is skipped.
QCoro::Task<void> HomeViewModel::connect() {
  if (isBusy_ || !canConnect()) co_return;
  const std::int64_t generation = ++operationGeneration_;
  connectInFlight_ = true;
  pendingConnect_ = true;
  const OperationEnd end = co_await runActionStep(&isBusy_, &HomeViewModelOperations::onConnect);
  if (end.stop) co_return;
  const std::exception_ptr failure = end.failure;

  std::exception_ptr handlingError;
  if (failure) {
    // A disconnect overtook this connect: its failure is no longer news.
    if (generation != operationGeneration_) co_return;
    // Cleared here on failure alone; after a successful operation the pending mark stays set when
    // this method ends.
    pendingConnect_ = false;
    try {
      // Sorting the error and building its text can throw as well. That exception is held back, so
      // the busy flag is still released below.
      const auto reason = pt::customerConnectFailureReasonFromError(failure);
      if (reason == pt::CustomerConnectFailureReason::unknown) {
        setActionError(
            text("Couldn’t connect. Try again.", "Не удалось подключиться. Попробуйте ещё раз."),
            pt::CustomerRecoveryAction::retryConnection);
      } else {
        // A recognised reason is kept as a value beside the text, and both the body and the
        // offered recovery come from the presentation for that reason and the current customer
        // state.
        connectFailureReason_ = reason;
        const auto presentation =
            pt::customerConnectFailurePresentation(canonicalCustomerState(), reason);
        setActionError(presentation.localizedBody(*l10n_), presentation.primaryAction);
      }
    } catch (...) {
      handlingError = std::current_exception();
    }
  }
  // A connect that succeeded after being overtaken gets this far too. The flags then belong to the
  // newer disconnect, and clearing isBusy_ would open the gates while it still runs.
  if (generation == operationGeneration_) {
    connectInFlight_ = false;
    isBusy_ = false;
    notify();
  }
  // Rethrown last, after the flags are released. It uses just the coroutine frame, so it holds
  // even if a listener destroyed the model in the notification above.
  if (handlingError) std::rethrow_exception(handlingError);
}

// Does not test isBusy_ itself, which leaves room for it to overtake a running connect when
// canDisconnect() agrees.
QCoro::Task<void> HomeViewModel::disconnect() {
  if (!canDisconnect()) co_return;
  // Makes a connect still waiting stale; from here on it leaves the flags and the error alone.
  const std::int64_t generation = ++operationGeneration_;
  // The overtaken connect will not reset its marks any more, so they are dropped here, along with
  // the label and routing mode a reconnect may have left pending.
  connectInFlight_ = false;
  pendingConnect_ = false;
  pendingReconnectLabel_.reset();
  pendingRoutingMode_.reset();
  const OperationEnd end = co_await runActionStep(&isBusy_, &HomeViewModelOperations::onDisconnect);
  if (end.stop) co_return;
  const bool failed = end.failure != nullptr;
  if (failed) {
    // Set after the step, which clears it. retryConnection reads it to repeat the disconnect, so
    // the same recovery action does not turn into a connect.
    disconnectFailed_ = true;
    setActionError(
        text("Couldn’t disconnect. Try again.", "Не удалось отключиться. Попробуйте ещё раз."),
        pt::CustomerRecoveryAction::retryConnection);
  }
  // If a newer connect or disconnect has taken the counter, the busy flag is that action's to
  // release.
  if (generation == operationGeneration_) {
    isBusy_ = false;
    notify();
  }
}

// Runs the host's reconnect as one operation and takes no generation of its own. The pending label
// and routing mode are set before the step, so its first notification already shows them.
QCoro::Task<void> HomeViewModel::reconnect() {
  if (!canReconnect()) co_return;
  pendingConnect_ = false;
  pendingReconnectLabel_ = text("Reconnecting…", "Переподключение…");
  pendingRoutingMode_ = hostRoutingMode_;
  const OperationEnd end = co_await runActionStep(&isBusy_, &HomeViewModelOperations::onReconnect);
  if (end.stop) co_return;
  const bool failed = end.failure != nullptr;
  if (failed) {
    setActionError(
        text("Couldn’t reconnect. Try again.", "Не удалось переподключиться. Попробуйте ещё раз."),
        pt::CustomerRecoveryAction::retryConnection);
    // On failure the progress marks are withdrawn with the error. After success they stay set when
    // this method ends.
    pendingReconnectLabel_.reset();
    pendingRoutingMode_.reset();
  }
  isBusy_ = false;
  notify();
}

// Shows the connect as under way while the service is still starting. The returned holder is the
// showing: releasing its last copy ends it, so the caller must keep it for as long as the start
// takes.
std::shared_ptr<void> HomeViewModel::showConnectWhileServiceStarts() {
  // Each start gets its own number. With two starts overlapping, releasing the holder of number 1
  // does nothing once the counter stands at 2.
  const std::int64_t generation = ++serviceStartGeneration_;
  startingService_ = true;
  clearActionError();
  // Ends the showing unless a later start took it over; the retry that
  // already took over has ended it, and the page is told again. Taken
  // before the listeners run: one may destroy the model.
  std::weak_ptr<Life> weak = life_;
  const auto end = [this, weak, generation](void*) {
    // The holder may outlive the model, so the life record is tested before any member is read.
    const auto life = weak.lock();
    if (!life || !life->alive || generation != serviceStartGeneration_) return;
    startingService_ = false;
    notify();
  };
  // A shared_ptr built with a deleter runs it on the last release even when the pointer is null,
  // so no object has to be allocated for the page to own.
  std::shared_ptr<void> holder(nullptr, end);
  notify();
  return holder;
}

QCoro::Task<void> HomeViewModel::retryConnection() {
  // The retry after a service start decides on the state the running
  // service gave, and shows its own progress from here on.
  startingService_ = false;
  // Worked out before any action starts, because each one clears disconnectFailed_. A failed
  // disconnect, or an error phase not marked as safe for a retry, asks for the tunnel to be taken
  // down first.
  const bool takeDown =
      disconnectFailed_ || (snapshot_.phase() == TunnelPhase::error && !isRetryConnectSafeError());
  // The order matters: take down, then reconnect, then connect, and one retry runs just one of
  // them. When a take-down is wanted but canDisconnect() refuses, the other two are still tried.
  if (takeDown && canDisconnect()) {
    co_await disconnect();
    co_return;
  }
  if (canReconnect()) {
    co_await reconnect();
    co_return;
  }
  if (canConnect()) {
    co_await connect();
    co_return;
  }
  // None of the retry's actions can run now: a retry that silently does
  // nothing leaves the person waiting for a connect that never comes.
  Logger(QStringLiteral("HomeViewModel"))
      .warning(QStringLiteral("[HOME] Retry could not run (phase=%1, busy=%2)")
                   .arg(tunnel::toString(snapshot_.phase()),
                        isBusy_ ? QStringLiteral("yes") : QStringLiteral("no")));
  // A running action shows itself; otherwise the page says the retry failed.
  if (isBusy_) co_return;
  // Offers the same retry again, so the person can repeat it once the state has changed.
  setActionError(
      text("Couldn’t connect. Try again.", "Не удалось подключиться. Попробуйте ещё раз."),
      pt::CustomerRecoveryAction::retryConnection);
  notify();
}

// Accepts 5, 15 or 60 minutes; another value, such as 30, returns with no error and no
// notification.
QCoro::Task<void> HomeViewModel::pause(int minutes) {
  if (!canPause() || (minutes != 5 && minutes != 15 && minutes != 60)) co_return;
  const OperationEnd end =
      co_await runActionStep(&isBusy_, &HomeViewModelOperations::onPause, minutes);
  if (end.stop) co_return;
  const std::exception_ptr failure = end.failure;
  if (failure) {
    std::optional<QString> message;
    // The wording is picked from the most exact to the most general: the host's own text on iOS,
    // then the lockdown refusal, then a plain failure. Each later step runs only while no message
    // has been found.
    if (normalizedPlatformIs(QStringLiteral("ios"))) message = iosPauseRefusal(failure);
    if (!message && isHostLockdownRefusal(failure)) {
      message = text("Pause is unavailable: Android blocks connections without VPN.",
                     "Пауза недоступна: в Android включена блокировка без VPN.");
    }
    if (!message) message = text("Couldn't pause.", "Не удалось поставить на паузу.");
    // Names no recovery action, so the default from the declaration applies.
    setActionError(*message);
  }
  isBusy_ = false;
  notify();
}

// The gate also asks for the operation itself. Without that test an empty onResume would throw in
// the step and appear as a failed resume.
QCoro::Task<void> HomeViewModel::resume() {
  if (isBusy_ || !isPaused() || !ops_.onResume) co_return;
  const OperationEnd end = co_await runActionStep(&isBusy_, &HomeViewModelOperations::onResume);
  if (end.stop) co_return;
  const std::exception_ptr failure = end.failure;
  if (failure) {
    std::optional<QString> message;
    if (normalizedPlatformIs(QStringLiteral("ios"))) message = iosPauseRefusal(failure);
    if (!message)
      message = text("Couldn't turn protection back on.", "Не удалось включить защиту.");
    // Protection is still off after a failed resume, so the person is offered a connect instead of
    // the same resume.
    setActionError(*message, pt::CustomerRecoveryAction::connect);
  }
  isBusy_ = false;
  notify();
}

// Without an error there is nothing to change, so listeners are not woken.
void HomeViewModel::clearError() {
  if (!hasActionError()) return;
  clearActionError();
  notify();
}

// Stores the chosen country and, when connected, reconnects to apply it. True means the choice
// stands; false means the reconnect failed and the former choice was put back, or the model went
// away meanwhile. No code, or a blank one, selects the automatic choice.
QCoro::Task<bool> HomeViewModel::selectPreferredLocation(std::optional<QString> countryCode,
                                                         std::optional<QString> countryLabel,
                                                         std::optional<QString> subtitle) {
  // The old values are copied first because the update below overwrites them, and a failed
  // reconnect needs them to go back.
  const auto previousLabel = preferredCountryLabel_;
  const auto previousSubtitle = preferredLocationSubtitle_;
  const auto previousCode = preferredCountryCode_;
  const auto previousNormalized = homeActionCode(previousCode);
  const auto nextNormalized = homeActionCode(countryCode);
  // A lambda, because the location is read twice: now, and again after the reconnect, when it may
  // differ.
  const auto automaticCode = [this]() -> std::optional<QString> {
    const auto location = automaticLocation();
    return location ? homeActionCode(location->countryCode()) : std::nullopt;
  };
  const auto automaticBefore = automaticCode();

  auto life = life_;
  if (!nextNormalized) {
    clearPreferredLocation();
  } else {
    updatePreferredLocation(countryLabel, subtitle, nextNormalized);
  }
  // A listener may have destroyed the model; the choice itself is stored.
  if (!life->alive) co_return true;
  // With no connection shown there is nothing to move; the stored choice is enough.
  if (displayPhase() != HomeDisplayPhase::connected) co_return true;
  // Repeating the same choice normally needs no reconnect. The exception is a known automatic
  // location that differs: choosing "DE" again while it reads "NL" reconnects, whereas "DE" or no
  // known location returns at once.
  if (previousNormalized == nextNormalized &&
      (!nextNormalized || !automaticBefore || automaticBefore == nextNormalized)) {
    co_return true;
  }

  co_await reconnect();
  if (!life->alive || disposed_) co_return false;
  // reconnect() returns no result, so failure is read from the action error. An error is
  // overlooked when the tunnel is connected and the location now matches the choice, since the
  // person got what was asked for.
  if (!hasActionError() ||
      (snapshot_.phase() == TunnelPhase::connected && nextNormalized == automaticCode())) {
    co_return true;
  }
  // Puts the former choice back, with its code in the original spelling. The reconnect error stays
  // visible to explain why.
  if (!previousNormalized) {
    clearPreferredLocation();
  } else {
    updatePreferredLocation(previousLabel, previousSubtitle, previousCode);
  }
  co_return false;
}

// Passes on codes of exactly two characters: " de " goes out as "DE", while "DEU" or an empty text
// is ignored. It bypasses runActionStep, so it sets no busy flag and a failure reaches the
// awaiting caller as an exception.
QCoro::Task<void> HomeViewModel::selectQuickLocation(QString countryCode) {
  const QString code = countryCode.trimmed().toUpper();
  if (code.size() != 2) co_return;
  // Copied for the same reason as in runActionStep: the callable must last through the wait even
  // if the model does not.
  auto operation = ops_.onSelectQuickLocation;
  co_await operation(code);
}

// ------------------------------------------------------------- updates

bool HomeViewModel::requirementUsesManagedInstaller() const {
  // Guards the mark methods below, so an update that merely opens a page or a store leaves the
  // desktop updater state as it was.
  return updateRequirement_.cta && updateRequirement_.cta->usesManagedInstaller();
}

// Starts from default values, so byte counts, errors and retry times of an earlier run do not
// carry over.
settings::DesktopUpdaterUxState HomeViewModel::newUpdaterState(DesktopUpdaterPhase phase) const {
  settings::DesktopUpdaterUxState state{};
  state.phase = phase;
  state.targetVersion = updateRequirement_.targetVersion;
  return state;
}

void HomeViewModel::markUpdateProgress() {
  if (!requirementUsesManagedInstaller()) return;
  desktopUpdaterState_ = newUpdaterState(DesktopUpdaterPhase::downloading);
}

// Native progress can arrive while the open operation is awaited. Phases listed here are kept, so
// a reported restartReady or error is not pulled back, while downloading moves on to installing.
void HomeViewModel::markUpdateLaunched() {
  if (!requirementUsesManagedInstaller()) return;
  switch (desktopUpdaterState_.phase) {
    case DesktopUpdaterPhase::verifying:
    case DesktopUpdaterPhase::installing:
    case DesktopUpdaterPhase::restartReady:
    case DesktopUpdaterPhase::installed:
    case DesktopUpdaterPhase::error:
      return;
    default:
      break;
  }
  desktopUpdaterState_ = newUpdaterState(DesktopUpdaterPhase::installing);
}

// Turns the failure into an error state with its retry plan. Sorting the error can throw, so
// callers run this inside a try and release their flag afterwards.
void HomeViewModel::markUpdateError(const std::exception_ptr& error) {
  if (!requirementUsesManagedInstaller()) return;
  const auto decision = classifyDesktopUpdaterRetry(error, scheduler_);
  auto state = newUpdaterState(DesktopUpdaterPhase::error);
  state.errorMessage = decision.message;
  state.errorKind = decision.kind;
  // The state was built anew, so the count starts at the first attempt.
  state.retryAttempt = 1;
  state.retryDelayMs = decision.retryDelayMs;
  state.nextRetryAt = decision.nextRetryAt;
  desktopUpdaterState_ = state;
}

// Gives the text for a running action when succeeded is false, and the text that follows it when
// true. None means no status line.
std::optional<QString> HomeViewModel::updateActionStatus(bool succeeded) const {
  if (!updateRequirement_.cta) return std::nullopt;
  switch (updateRequirement_.cta->kind) {
    case settings::UpdateCtaKind::windowsInstaller:
    case settings::UpdateCtaKind::macosInstaller:
    case settings::UpdateCtaKind::linuxInstaller:
      return succeeded
                 ? text("Installer started. Finish it and reopen the app.",
                        "Установщик запущен. Завершите установку и перезапустите приложение.")
                 : text("Downloading and checking the update. The installer will open by itself.",
                        "Скачиваем и проверяем обновление. Установщик откроется сам.");
    case settings::UpdateCtaKind::androidDirectApk:
      return succeeded ? text("Download started. Install the file when it’s done.",
                              "Загрузка началась. Установите файл, когда он скачается.")
                       : text("Opening the official download.", "Открываем официальную загрузку.");
    case settings::UpdateCtaKind::store:
    case settings::UpdateCtaKind::directDownload:
      // Once the page is open, there is nothing further for the person to do here.
      if (succeeded) return std::nullopt;
      return text("Opening the update page.", "Открываем страницу обновления.");
  }
  return std::nullopt;
}

// A required update wins over an available one. The method called checks its own gate again, so an
// action already in flight makes this a no-op.
QCoro::Task<void> HomeViewModel::openUpdate() {
  if (updateRequirement_.required) {
    co_await openRequiredUpdate();
  } else if (updateRequirement_.available) {
    co_await openAvailableUpdate();
  } else {
    co_await openFallbackUpdate();
  }
}

QCoro::Task<void> HomeViewModel::openRequiredUpdate() {
  if (!updateRequirement_.required || updateActionInFlight_) co_return;
  co_await runOpenUpdate(true);
}

QCoro::Task<void> HomeViewModel::openAvailableUpdate() {
  if (!updateRequirement_.available || updateRequirement_.required || updateActionInFlight_) {
    co_return;
  }
  co_await runOpenUpdate(false);
}

// Common path of required and available updates; the flag changes just the error text. The status
// and the downloading state are set before the step, so its first notification shows both.
QCoro::Task<void> HomeViewModel::runOpenUpdate(bool required) {
  // Taken before markUpdateProgress overwrites it, for the case where the person cancels.
  const auto remembered = desktopUpdaterState_;
  // Dropped at the start, so a cancel left from an earlier run cannot undo this one.
  openUpdateCancelled_ = false;
  updateStatusMessage_ = updateActionStatus(false);
  markUpdateProgress();
  const OperationEnd end =
      co_await runActionStep(&updateActionInFlight_, &HomeViewModelOperations::onOpenUpdate);
  if (end.stop) co_return;
  const std::exception_ptr failure = end.failure;

  std::exception_ptr handlingError;
  try {
    if (!failure) {
      // A cancel comes as a normal return with the flag set. It brings back the earlier updater
      // state and shows neither success nor error.
      if (openUpdateCancelled_) {
        updateStatusMessage_.reset();
        desktopUpdaterState_ = remembered;
      } else {
        updateStatusMessage_ = updateActionStatus(true);
        markUpdateLaunched();
      }
    } else {
      updateStatusMessage_.reset();
      setActionError(required ? text("Couldn’t open the update. Try again.",
                                     "Не удалось открыть обновление. Попробуйте ещё раз.")
                              : text("Couldn’t start the update. Try again.",
                                     "Не удалось запустить обновление. Попробуйте ещё раз."),
                     pt::CustomerRecoveryAction::openUpdate);
      // Comes after setActionError, so the message is in place even if sorting the failure throws.
      markUpdateError(failure);
    }
  } catch (...) {
    handlingError = std::current_exception();
  }
  // Reached on success, cancel, failure and a failure while handling one; otherwise the update
  // actions would stay blocked.
  updateActionInFlight_ = false;
  notify();
  if (handlingError) std::rethrow_exception(handlingError);
}

// Needs a cta, yet neither a required nor an available update. The status line lasts for the
// operation only and is removed whatever the result.
QCoro::Task<void> HomeViewModel::openFallbackUpdate() {
  if (!updateRequirement_.cta || updateActionInFlight_) co_return;
  updateStatusMessage_ = text("Opening the download page.", "Открываем страницу загрузки.");
  const OperationEnd end = co_await runActionStep(&updateActionInFlight_,
                                                  &HomeViewModelOperations::onOpenUpdateFallback);
  if (end.stop) co_return;
  const bool failed = end.failure != nullptr;
  updateStatusMessage_.reset();
  if (failed) {
    setActionError(text("Couldn’t open the download page. Try again.",
                        "Не удалось открыть страницу загрузки. Попробуйте ещё раз."),
                   pt::CustomerRecoveryAction::openUpdate);
  }
  updateActionInFlight_ = false;
  notify();
}

QCoro::Task<void> HomeViewModel::dismissAvailableUpdate() {
  if (!updateRequirement_.available || updateRequirement_.required) co_return;
  // The requirement is hidden at once and the copy kept, so a failed dismissal can show it again.
  const HomeUpdateRequirementState dismissed = updateRequirement_;
  updateRequirement_ = HomeUpdateRequirementState{};
  updateStatusMessage_.reset();
  // A dismissal holds no busy flag.
  const OperationEnd end =
      co_await runActionStep(nullptr, &HomeViewModelOperations::onDismissAvailableUpdate);
  if (end.stop) co_return;
  const bool failed = end.failure != nullptr;
  // The step's first notification has already shown the update as gone, so success needs no second
  // one.
  if (!failed) co_return;
  // A requirement that arrived meanwhile stays.
  if (updateRequirement_ == HomeUpdateRequirementState{}) updateRequirement_ = dismissed;
  setActionError(text("Couldn’t hide the update. Try again.",
                      "Не удалось скрыть обновление. Попробуйте ещё раз."),
                 pt::CustomerRecoveryAction::openUpdate);
  notify();
}

// Asks for no requirement, just that no other update action is running. As in runOpenUpdate, the
// error is set first and a failure while marking it waits until the flag is free.
QCoro::Task<void> HomeViewModel::restartToUpdate() {
  if (updateActionInFlight_) co_return;
  const OperationEnd end =
      co_await runActionStep(&updateActionInFlight_, &HomeViewModelOperations::onRestartToUpdate);
  if (end.stop) co_return;
  const std::exception_ptr failure = end.failure;
  std::exception_ptr handlingError;
  if (failure) {
    setActionError(text("Couldn’t start the update. Try again.",
                        "Не удалось запустить обновление. Попробуйте ещё раз."),
                   pt::CustomerRecoveryAction::openUpdate);
    try {
      markUpdateError(failure);
    } catch (...) {
      handlingError = std::current_exception();
    }
  }
  updateActionInFlight_ = false;
  notify();
  if (handlingError) std::rethrow_exception(handlingError);
}

void HomeViewModel::applyNativeUpdateProgress(DesktopUpdaterPhase phase,
                                              std::optional<std::int64_t> downloadedBytes,
                                              std::optional<std::int64_t> totalBytes,
                                              std::optional<std::int64_t> progressPercent,
                                              std::optional<QString> statusMessage,
                                              std::optional<QString> targetVersion,
                                              bool isDeltaUpdate) {
  // A report without a version falls back to the one the requirement names.
  const auto target = targetVersion ? targetVersion : updateRequirement_.targetVersion;
  settings::DesktopUpdaterUxStateChanges changes;
  changes.phase = phase;
  changes.targetVersion = target;
  // The clear flags tell an absent value from an unchanged one. A report with 50 bytes done and no
  // total sets clearTotalBytes, so an old total is not paired with the new count.
  changes.clearTargetVersion = !target.has_value();
  // The restart version is touched in this phase alone; reports of other phases leave it as it
  // was.
  if (phase == DesktopUpdaterPhase::restartReady) {
    changes.restartReadyVersion = target;
    changes.clearRestartReadyVersion = !target.has_value();
  }
  changes.downloadedBytes = downloadedBytes;
  changes.clearDownloadedBytes = !downloadedBytes.has_value();
  changes.totalBytes = totalBytes;
  changes.clearTotalBytes = !totalBytes.has_value();
  changes.progressPercent = progressPercent;
  changes.clearProgressPercent = !progressPercent.has_value();
  changes.isDeltaUpdate = isDeltaUpdate;
  desktopUpdaterState_ = desktopUpdaterState_.copyWith(changes);
  // A report without a text keeps the last status line.
  if (statusMessage) updateStatusMessage_ = statusMessage;
  notify();
}

// A counter, not a flag: a second request changes the value again, so the page can notice it
// without resetting anything.
void HomeViewModel::requestDesktopUpdatePrompt() {
  ++desktopUpdatePromptRequests_;
  notify();
}

// Reads and clears in one call, so one confirmation is spent once: the first call after it gives
// true, the next gives false.
bool HomeViewModel::consumeDesktopUpdateDialogConfirmation() {
  const bool confirmed = desktopUpdateConfirmedInDialog_;
  desktopUpdateConfirmedInDialog_ = false;
  return confirmed;
}

}  // namespace qm::client::vpn
