// The browser sign-in flow: the race of the callback link against polling,
// the sign-in the browser opens, and the resume of one left pending.

#include <cstdint>
#include <optional>
#include <vector>

#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_controller_impl.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"

namespace qm::client::session {

using namespace controller_detail;

// Stops both routes of a running browser sign-in race; the sign-in then
// fails its intent check with SessionOperationCancelled.
void SessionController::Impl::endBrowserRace() {
  if (!activeRace) return;
  // The signals are copied and activeRace is emptied first, so code that setValue resumes finds no
  // race left to end a second time.
  RaceSignals race = *activeRace;
  activeRace.reset();
  // Either signal may be complete already, because the route that wins completes the other route's
  // signal itself.
  if (!race.callback.isCompleted()) race.callback.setValue();
  if (!race.poll.isCompleted()) race.poll.setValue();
}

// Waits for the browser's callback, trades its code and verifier for a session record, then stops
// the poll route.
QCoro::Task<SessionRecord> SessionController::Impl::callbackRoute(
    std::shared_ptr<SessionRepository> repository, std::shared_ptr<BrowserAuthBroker> broker,
    std::uint64_t g, SharedResult<void> callbackCancel, SharedResult<void> pollCancel) {
  // A coroutine member keeps just a raw this in its frame. Holding self keeps the Impl alive
  // across the waits below.
  auto self = shared_from_this();
  log(QStringLiteral("signInWithBrowser: waiting for callback"));
  const auto payload = co_await broker->awaitExchangePayload(callbackCancel);
  // The wait lasts as long as the person takes in the browser. A sign-in superseded meanwhile
  // stops here, before its code is exchanged.
  checkIntent(g);
  log(QStringLiteral("signInWithBrowser: callback received, exchanging"));
  SessionRecord record =
      co_await repository->exchangeMobileAuth(payload.code, payload.codeVerifier);
  // Polling is stopped after the exchange has succeeded, not when the callback arrives. If the
  // exchange throws, the poll route goes on and can still win.
  if (!pollCancel.isCompleted()) pollCancel.setValue();
  co_return record;
}

// Asks the backend for the result by state and verifier, for the case where the callback link does
// not reach this app. It takes no generation: the caller checks the intent once the race is over.
QCoro::Task<SessionRecord> SessionController::Impl::pollRoute(
    std::shared_ptr<SessionRepository> repository, BrowserAuthPendingState pending,
    SharedResult<void> callbackCancel, SharedResult<void> pollCancel) {
  auto self = shared_from_this();
  SessionRecord record =
      co_await repository->awaitMobileAuthByState(pending.codeVerifier, pending.state, pollCancel);
  log(QStringLiteral("signInWithBrowser: desktop state polling resolved"));
  if (!callbackCancel.isCompleted()) callbackCancel.setValue();
  co_return record;
}

QCoro::Task<SessionRecord> SessionController::Impl::exchangeDesktopBrowserAuth(
    std::shared_ptr<SessionRepository> repository, std::shared_ptr<BrowserAuthBroker> broker,
    BrowserAuthPendingState pending, std::uint64_t g) {
  auto self = shared_from_this();
  log(QStringLiteral("signInWithBrowser: desktop callback+poll race begin"));
  SharedResult<void> callbackCancel;
  SharedResult<void> pollCancel;
  // The number tells this race from a later one. A newer sign-in may have put its own signals in
  // activeRace by the time this one wakes.
  const std::uint64_t raceId = ++nextRaceId;
  // Stored before the routes are made, because a QCoro task runs at once up to its first
  // suspension and endBrowserRace must be able to reach both signals.
  activeRace = RaceSignals{raceId, callbackCancel, pollCancel};
  std::vector<SharedResult<SessionRecord>> routes;
  routes.push_back(SharedResult<SessionRecord>::fromTask(
      callbackRoute(repository, broker, g, callbackCancel, pollCancel)));
  routes.push_back(SharedResult<SessionRecord>::fromTask(
      pollRoute(repository, pending, callbackCancel, pollCancel)));
  std::exception_ptr failure;
  std::optional<SessionRecord> record;
  try {
    record.emplace(co_await firstSuccessful(std::move(routes)));
  } catch (...) {
    failure = std::current_exception();
  }
  // Without the id comparison, an old race ending late would remove the signals of the race that
  // replaced it.
  if (activeRace && activeRace->id == raceId) activeRace.reset();
  // Both signals are completed on success and on failure alike, before the rethrow, so no route is
  // left waiting after the race.
  if (!callbackCancel.isCompleted()) callbackCancel.setValue();
  if (!pollCancel.isCompleted()) pollCancel.setValue();
  if (failure) std::rethrow_exception(failure);
  log(QStringLiteral("signInWithBrowser: desktop auth race resolved"));
  co_return std::move(*record);
}

// Runs the sign-in from opening the browser to a built state. Success is published by
// publishWhenCurrent in the caller; after a failure this method settles the published value
// itself.
QCoro::Task<SessionState> SessionController::Impl::signInWithBrowserInternal(
    std::shared_ptr<SessionRepository> repository, std::uint64_t g) {
  auto self = shared_from_this();
  // Taken before the first wait, so a failure can be answered with what was shown when the sign-in
  // began.
  const auto previousValue = published();
  const auto previousState = publishedData();
  // C++ forbids co_await inside a catch handler. The failure is carried out of it, and the waiting
  // clean-up runs below.
  std::exception_ptr failure;
  try {
    co_await waitForTeardown(repository, g);
    log(QStringLiteral("signInWithBrowser: start"));
    auto broker = ref->read(browserAuthBrokerProvider);
    const auto pending = co_await broker->start();
    checkIntent(g);
    SessionRecord record = co_await exchangeDesktopBrowserAuth(repository, broker, pending, g);
    checkIntent(g);
    log(QStringLiteral("signInWithBrowser: exchange OK sid=") + redacted(record.sessionId()));
    SessionState s = co_await buildAuthenticatedState(record, g);
    checkIntent(g);
    log(QStringLiteral("signInWithBrowser: authenticated"));
    // The pending state is kept until the session is fully built. The condition keeps a superseded
    // sign-in from clearing the pending state of its successor.
    if (live() && intentGeneration == g) co_await clearPendingBestEffort("auth");
    co_return s;
  } catch (...) {
    failure = std::current_exception();
  }
  // A superseded attempt leaves here with a cancellation and publishes nothing, whatever its own
  // failure was.
  checkIntent(g);
  if (errorIs<SessionOperationCancelled>(failure)) std::rethrow_exception(failure);
  log(QStringLiteral("signInWithBrowser: FAILED ") + errorText(failure));
  const auto current = publishedData();
  // With no session published, three cases follow. A session that was expired is cleared from
  // storage and becomes signed out; a loading value becomes signed out, since putting loading back
  // would leave watchers waiting; otherwise the earlier value returns.
  if (!current || !current->isAuthenticated()) {
    if (previousState && previousState->status == SessionStatus::expired) {
      co_await forcedLocalSignOut(repository);
      checkIntent(g);
      publishData(SessionState::signedOut());
    } else if (previousValue.isLoading()) {
      publishData(SessionState::signedOut());
    } else {
      publish(previousValue);
    }
    log(QStringLiteral("signInWithBrowser: preserving pending state for desktop retry"));
    std::rethrow_exception(failure);
  }
  // A session exists despite this failure: keep it.
  const auto restored = co_await repository->restore();
  checkIntent(g);
  // beginIntent cancelled the refresh timer of the session that is being kept, so it is set again.
  // Both id and access token must match, or the timer would follow a stored record other than the
  // published one.
  if (restored && restored->sessionId() == current->sessionId &&
      restored->accessToken() == current->accessToken) {
    scheduleRefresh(*restored, false);
  }
  log(QStringLiteral("signInWithBrowser: preserving authenticated state after late failure"));
  if (live() && intentGeneration == g) co_await clearPendingBestEffort("auth");
  co_return SessionState(*current);
}

QCoro::Task<SessionState> SessionController::Impl::signInWithBrowser() {
  auto self = shared_from_this();
  ensureBuilt();
  // A second call joins the running sign-in and shares its result. Beginning a new intent here
  // would cancel the first.
  if (const auto running = activeBrowserSignIn.running()) {
    co_return co_await running->get();
  }
  auto repository = repository_();
  // Must come before run: beginIntent forgets activeBrowserSignIn and would drop the sign-in just
  // registered there.
  const std::uint64_t g = beginIntent(*repository);
  co_return co_await activeBrowserSignIn.run(
      publishWhenCurrent(signInWithBrowserInternal(repository, g), g));
}

// Finishes a browser sign-in left from before, either from a callback that started the app or by
// polling. It returns nullopt when there is nothing to resume.
QCoro::Task<std::optional<SessionState>> SessionController::Impl::resumeInternal(std::uint64_t g) {
  auto self = shared_from_this();
  if (publishedAuthenticated()) {
    co_await clearPendingBestEffort("auth");
    log(
        QStringLiteral("resumePendingBrowserSignIn: ignored stale pending auth while "
                       "authenticated"));
    co_return std::nullopt;
  }
  const auto previousValue = published();
  bool payloadRead = false;
  bool polled = false;
  std::exception_ptr failure;
  try {
    auto repository = repository_();
    co_await waitForTeardown(repository, g);
    auto broker = ref->read(browserAuthBrokerProvider);
    const auto payload = co_await broker->tryReadInitialExchangePayload();
    checkIntent(g);
    std::optional<SessionRecord> record;
    if (!payload) {
      const auto pending = co_await broker->readPendingState();
      checkIntent(g);
      if (!pending) co_return std::nullopt;
      // payloadRead and polled record how far the attempt got; the failure path uses them to
      // decide whether the pending state is cleared.
      polled = true;
      log(QStringLiteral("resumePendingBrowserSignIn: state-poll pending state detected"));
      checkIntent(g);
      record.emplace(
          co_await repository->awaitMobileAuthByState(pending->codeVerifier, pending->state));
      log(QStringLiteral("resumePendingBrowserSignIn: state-poll OK sid=") +
          redacted(record->sessionId()));
    } else {
      // Set before the exchange, so a payload whose exchange fails is cleared as well.
      payloadRead = true;
      log(QStringLiteral("resumePendingBrowserSignIn: startup callback detected"));
      log(QStringLiteral("resumePendingBrowserSignIn: exchanging"));
      record.emplace(co_await repository->exchangeMobileAuth(payload->code, payload->codeVerifier));
      checkIntent(g);
      log(QStringLiteral("resumePendingBrowserSignIn: exchange OK sid=") +
          redacted(record->sessionId()));
    }
    // buildAuthenticatedState begins with an intent check, which covers the poll branch that has
    // none after its wait.
    SessionState s = co_await buildAuthenticatedState(*record, g);
    checkIntent(g);
    publishData(s);
    log(QStringLiteral("resumePendingBrowserSignIn: authenticated"));
    if (live() && intentGeneration == g) co_await clearPendingBestEffort("auth");
    co_return s;
  } catch (...) {
    failure = std::current_exception();
  }
  checkIntent(g);
  if (errorIs<SessionOperationCancelled>(failure)) std::rethrow_exception(failure);
  log(QStringLiteral("resumePendingBrowserSignIn: FAILED ") + errorText(failure));
  // A cancelled sign-in puts the earlier value back without an error. Other failures are attached
  // to the earlier data, or to a signed-out state if there was none.
  if (errorIs<BrowserAuthCancelledException>(failure)) {
    publish(previousValue);
  } else {
    const SessionState base =
        previousValue.hasValue() ? *previousValue.valueOrNull() : SessionState::signedOut();
    publishData(base.withBrowserSignInError(failure));
  }
  // After polling, a timeout clears the pending state, but a transport error keeps it so that a
  // later resume can poll again. A payload that was read is cleared on either kind of failure.
  if ((payloadRead || (polled && errorIs<BrowserAuthTimeoutException>(failure))) && live() &&
      intentGeneration == g) {
    co_await clearPendingBestEffort("auth");
  }
  std::rethrow_exception(failure);
}

QCoro::Task<std::optional<SessionState>> SessionController::Impl::resumePendingBrowserSignIn() {
  auto self = shared_from_this();
  ensureBuilt();
  if (const auto running = activeBrowserSignIn.running()) {
    co_return std::optional<SessionState>(co_await running->get());
  }
  if (const auto running = activeResume.running()) {
    co_return co_await running->get();
  }
  // The current generation is used without beginning an intent, so a resume does not cancel other
  // work, while a later sign-in or sign-out supersedes it.
  const std::uint64_t g = intentGeneration;
  checkIntent(g);
  co_return co_await activeResume.run(resumeInternal(g));
}

QCoro::Task<SessionState> SessionController::signInWithBrowser() {
  return impl_->signInWithBrowser();
}

QCoro::Task<std::optional<SessionState>> SessionController::resumePendingBrowserSignIn() {
  return impl_->resumePendingBrowserSignIn();
}

namespace {
// The controller is a parameter, so the sign-in's frame holds it for as long
// as the sign-in waits, whatever becomes of the action that started it.
QCoro::Task<void> signInWithBrowserOn(std::shared_ptr<SessionController> controller) {
  co_await controller->signInWithBrowser();
}
}  // namespace

const Provider<BrowserSignInAction> browserSignInCallbackProvider{
    "browserSignInCallbackProvider", [](Ref ref) -> BrowserSignInAction {
      // The controller is read once, when the action is made.
      auto controller = ref.read(sessionControllerNotifierProvider);
      // This lambda is not a coroutine. It passes the controller on as an argument, so nothing
      // depends on the capture once it returns.
      return [controller] { return signInWithBrowserOn(controller); };
    }};

}  // namespace qm::client::session
