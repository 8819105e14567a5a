/*
 * Restores the stored session at start-up, keeps its tokens fresh, runs the sign-ins and
 * sign-outs, and publishes the resulting SessionState. Control rests on intentGeneration: a build,
 * sign-in or sign-out raises it, and coroutines that kept an older number stop at their next
 * checkIntent. Sign-ins, restores and refreshes lead to buildAuthenticatedState, which sets a
 * timer; the timer calls refresh, which comes back to the same method. Ending a session goes
 * through one shared teardown that sign-ins wait for before they touch storage. The work lives in
 * a shared Impl, so a waiting coroutine can outlast the controller that started it.
 */
#include "client/app/features/session/application/session_controller.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/platform/push_messaging_gateway.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/session/application/session_controller_impl.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::session {

using namespace controller_detail;

namespace {

using namespace std::chrono_literals;
using network::ControlPlaneException;
using network::RefreshOutcomeUnknownException;

// A restore slower than this makes the start continue as signed out.
constexpr auto kStartupRestoreLimit = 3s;
// A refresh is due this long before the access token expires: one that lasts 3600 s is refreshed
// after 3300 s.
constexpr auto kEarlyRefreshMargin = 300s;
// Used after a recoverable failure, and also for tokens that are already inside the margin when
// they arrive.
constexpr auto kRefreshRetryDelay = 30s;
constexpr auto kRecentRefreshWindow = 5s;
// Applies to each tunnel step by itself, so disconnecting and forgetting the profile take up to 4
// s together.
constexpr auto kTunnelStepLimit = 2s;

// An absent value, an empty string and one made of white space all count as blank.
bool isBlank(const std::optional<QString>& value) {
  return !value || value->trimmed().isEmpty();
}

// Recognises the 409 answers after which the session cannot be refreshed again. The marker is
// accepted in the message or in the error code; a 409 without it is not terminal.
bool isTerminalRefreshConflict(const ControlPlaneException& e) {
  if (e.statusCode() != 409) return false;
  auto terminal = [](const std::optional<QString>& text) {
    return text &&
           (*text == u"REFRESH_REPLAY_DETECTED" || *text == u"REFRESH_TOKEN_ROTATION_COLLISION");
  };
  return terminal(e.apiMessage()) || terminal(e.apiErrorCode());
}

// Tells failures worth another try with the same session from those that are not. A 503 or a lost
// connection gives true and a 400 gives false; a 409 counts only with its recovery code.
bool isRecoverableRefreshFailure(const std::exception_ptr& error) {
  if (errorIs<SessionVaultUnavailableException>(error) ||
      errorIs<RefreshOutcomeUnknownException>(error) || isTransportError(error)) {
    return true;
  }
  if (const auto* e = errorAs<ControlPlaneException>(error)) {
    const int status = e->statusCode();
    if (status == 408 || status == 429 || status >= 500) return true;
    return status == 409 && e->apiErrorCode() == QStringLiteral("REFRESH_RECOVERY_REQUIRED");
  }
  return false;
}

// The time left until `expiry` minus the margin, in milliseconds, saturated
// at the limits of the representation instead of overflowing.
std::chrono::milliseconds delayUntilMargin(UtcInstant expiry, UtcInstant now) {
  using Rep = std::chrono::microseconds::rep;
  const Rep margin =
      std::chrono::duration_cast<std::chrono::microseconds>(kEarlyRefreshMargin).count();
  Rep due = 0;
  // The margin is positive, so this can overflow just at the low end. Such an expiry is long past
  // and becomes the smallest delay.
  if (__builtin_sub_overflow(expiry.time_since_epoch().count(), margin, &due)) {
    return std::chrono::milliseconds::min();
  }
  Rep left = 0;
  if (__builtin_sub_overflow(due, now.time_since_epoch().count(), &left)) {
    // An overflowed difference wraps to the opposite sign: a negative left means the true value
    // was too large, a positive one that it was too small.
    return left < 0 ? std::chrono::milliseconds::max() : std::chrono::milliseconds::min();
  }
  // An expiry 3600 s away gives 3300000 ms and one 200 s away gives -100000 ms. The cast rounds
  // towards zero, so less than a millisecond left counts as due.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::microseconds{left});
}

// A restore that did not finish within the start-up limit.
class StartupRestoreTimedOut : public ClientException {
 public:
  // A type of its own lets restoreStartupSession catch the time limit apart from failures of the
  // restore itself.
  StartupRestoreTimedOut() : ClientException(QStringLiteral("startup restore timed out")) {}
  QString typeName() const override { return QStringLiteral("StartupRestoreTimedOut"); }
};

}  // namespace

// What the published value becomes once it is no longer loading.
QCoro::Task<SessionState> SessionController::Impl::settledValue() {
  // Returns or throws at once if the value has settled; otherwise it listens to the provider until
  // data or an error arrives.
  auto self = shared_from_this();
  const auto value = published();
  if (value.hasValue()) co_return SessionState(*value.valueOrNull());
  if (value.hasError()) std::rethrow_exception(value.error());
  if (!live()) throw SessionOperationCancelled();
  SharedResult<SessionState> outcome;
  std::erase_if(settledWaits, [](const auto& wait) { return wait.isCompleted(); });
  // Open waits are listed so that the disposal set up in build can end them; a disposed provider
  // would publish nothing to wake them. Finished ones are dropped first to keep the list short.
  settledWaits.push_back(outcome);
  // Closes the subscription when the frame goes, whether the wait ended with a value, with an
  // error or by the coroutine being destroyed.
  struct Closer {
    ProviderSubscription subscription;
    ~Closer() { subscription.close(); }
  } closer{ref->container().listen(
      sessionControllerProvider,
      [outcome](const AsyncValue<SessionState>*, const AsyncValue<SessionState>& next) mutable {
        if (const auto* v = next.valueOrNull()) outcome.setValue(*v);
        if (next.hasError()) outcome.setException(next.error());
      })};
  co_return co_await outcome.get();
}

// The outcome of `body`, published as data while the intent `g` is current.
QCoro::Task<SessionState> SessionController::Impl::publishWhenCurrent(
    QCoro::Task<SessionState> body, std::uint64_t g) {
  auto self = shared_from_this();
  SessionState s = co_await std::move(body);
  // The check stands between the wait and the publish, so a result that arrives late cannot
  // replace the state of a newer intent. A failure of the body passes through unpublished.
  checkIntent(g);
  publishData(s);
  co_return s;
}

// Makes the caller's operation the current one. If a sign-in holds 4 and a sign-out makes it 5,
// the sign-in's next checkIntent(4) throws. The number is raised first, so whatever the steps
// below wake already finds itself superseded.
std::uint64_t SessionController::Impl::beginIntent(SessionRepository& repository) {
  if (!live()) throw SessionOperationCancelled();
  const std::uint64_t g = ++intentGeneration;
  cancelRefreshTimer();
  // The shared slots are emptied so that later calls start their own work instead of joining work
  // of the old intent.
  activeRefresh.forget();
  activeBrowserSignIn.forget();
  activeResume.forget();
  // Belongs to the old session. Left set, it would let refreshIfNotRecentlyRefreshed skip a
  // refresh the new session needs.
  lastSuccessfulRefreshAt.reset();
  // A running teardown is using the repository to clear storage and must not be cut short.
  // waitForTeardown does this cancelling once the teardown is over.
  if (!activeTeardown) repository.cancelPendingOperations();
  endBrowserRace();
  return g;
}

// Holds a sign-in back until a running sign-out has finished, so the clearing of storage cannot
// remove the new session.
QCoro::Task<void> SessionController::Impl::waitForTeardown(
    std::shared_ptr<SessionRepository> repository, std::uint64_t g) {
  auto self = shared_from_this();
  if (activeTeardown) {
    // A copy of the shared result is awaited, so the wait does not depend on what the slot holds
    // later.
    auto teardown = *activeTeardown.running();
    try {
      co_await teardown.get();
    } catch (...) {
      // The sign-out's own caller hears its failure; a sign-in goes on.
    }
    // Checked before cancelling: a superseded sign-in would otherwise cancel operations of the
    // newer intent.
    checkIntent(g);
    repository->cancelPendingOperations();
  }
  checkIntent(g);
}

void SessionController::Impl::silentRefresh() {
  // The lambda captures nothing and takes self as a parameter. A coroutine's parameters live in
  // its frame, while captures would go with the lambda object.
  auto run = [](std::shared_ptr<Impl> self) -> QCoro::Task<void> {
    try {
      co_await self->refresh();
    } catch (...) {
      // A timer's refresh has nobody to tell; its outcome is published.
    }
  };
  detach(run(shared_from_this()));
}

// Replaces the timer with one for this record, so at most one is pending. afterRefresh says that
// the record has just come from a refresh.
void SessionController::Impl::scheduleRefresh(const SessionRecord& record, bool afterRefresh) {
  cancelRefreshTimer();
  if (!live()) return;
  // With 120 s left the delay is -180 s. A record restored at start-up is then refreshed at once;
  // one that came from a refresh waits 30 s, which prevents an endless run of requests.
  auto delay = delayUntilMargin(record.accessExpiresAt(), now());
  if (delay <= 0ms) {
    // A backend that issues tokens shorter than the margin is asked again
    // after the retry delay, not at once.
    delay = (!afterRefresh && !lastSuccessfulRefreshAt)
                ? 0ms
                : std::chrono::duration_cast<std::chrono::milliseconds>(kRefreshRetryDelay);
  }
  // The timer holds a weak pointer, so a pending refresh does not keep the Impl alive.
  std::weak_ptr<Impl> weak = weak_from_this();
  refreshTimer = clock().singleShot(delay, [weak] {
    if (auto self = weak.lock()) self->silentRefresh();
  });
}

void SessionController::Impl::scheduleRefreshRetry(std::uint64_t g) {
  cancelRefreshTimer();
  // Tells currentOrRefreshingSession that the last refresh failed, so it tries again at once
  // instead of handing out the published data.
  refreshRetryScheduled = true;
  std::weak_ptr<Impl> weak = weak_from_this();
  refreshTimer = clock().singleShot(kRefreshRetryDelay, [weak, g] {
    auto self = weak.lock();
    // A sign-in or sign-out may have come during the delay; a retry meant for the earlier session
    // then does nothing.
    if (self && self->live() && self->intentGeneration == g) self->silentRefresh();
  });
}

QCoro::Task<AuthMethod> SessionController::Impl::readAuthMethod(
    std::shared_ptr<SessionRepository> repository) {
  co_return toAuthMethod(co_await repository->readAuthMethod());
}

// Stores the client's details for the new session. False means that the session must not be kept,
// and buildAuthenticatedState then signs out locally; true also covers having nothing to store and
// failures that can be tolerated.
QCoro::Task<bool> SessionController::Impl::hydrateSessionCaches(
    std::shared_ptr<SessionRepository> repository, SessionState s) {
  if (!s.isAuthenticated() || !s.accessToken) co_return true;
  // A missing session id just skips the storing, while a missing device id below ends the session.
  if (isBlank(s.sessionId)) {
    log(QStringLiteral("_hydrateSessionCaches: missing session id"));
    co_return true;
  }
  if (isBlank(s.clientDeviceId)) {
    log(QStringLiteral("_hydrateSessionCaches: missing client device id"));
    co_return false;
  }
  std::exception_ptr failure;
  try {
    co_await repository->persistClientMe(*s.accessToken, *s.clientDeviceId, *s.sessionId);
    log(QStringLiteral("_hydrateSessionCaches: persistClientMe OK"));
    co_return true;
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation has to reach the caller. Falling through would report it as a tolerated
  // failure.
  if (errorIs<SessionOperationCancelled>(failure)) std::rethrow_exception(failure);
  if (errorIs<SessionIdentityMismatchException>(failure)) {
    log(QStringLiteral("_hydrateSessionCaches: fail-closed session mismatch: ") +
        errorText(failure));
    co_return false;
  }
  // Other failures, such as a lost connection, say nothing against the session itself, so it is
  // kept.
  log(QStringLiteral("_hydrateSessionCaches: failed (non-fatal): ") + errorText(failure));
  co_return true;
}

// Turns a record into the state to publish and sets the next refresh. It publishes no
// authenticated state itself, and a session that cannot be kept comes back as an expired state,
// not as an exception, so callers must look at the result.
QCoro::Task<SessionState> SessionController::Impl::buildAuthenticatedState(SessionRecord record,
                                                                           std::uint64_t g,
                                                                           bool afterRefresh) {
  auto self = shared_from_this();
  checkIntent(g);
  auto repository = repository_();
  const AuthMethod method = co_await readAuthMethod(repository);
  checkIntent(g);
  const SessionState s = SessionState::authenticated(record, method);
  log(QStringLiteral("_buildAuthenticatedState: method=") + authMethodName(method));
  const bool hydrated = co_await hydrateSessionCaches(repository, s);
  checkIntent(g);
  if (hydrated) {
    // Set once the details are stored, so a rejected session gets no timer from here.
    scheduleRefresh(record, afterRefresh);
    co_return s;
  }
  co_await forcedLocalSignOut(repository);
  // A timer from before would try to refresh tokens that storage no longer holds.
  cancelRefreshTimer();
  co_return SessionState::expired();
}

// Disconnects the tunnel and forgets the resumable profile through the
// host directly; every failure and overrun is ignored.
QCoro::Task<void> SessionController::Impl::forgetResumableRuntimeProfile(QString cause) {
  auto self = shared_from_this();
  std::shared_ptr<tunnel::TunnelHostBridge> bridge;
  try {
    if (!ref) co_return;
    bridge = ref->read(tunnel::tunnelHostBridgeProvider);
  } catch (...) {
    co_return;
  }
  if (!bridge) co_return;
  Scheduler& scheduler = clock();
  log(tunnel::disconnectRequestedLine(cause));
  try {
    // Each step has its own limit and its own catch, so a disconnect that hangs or fails still
    // lets the profile be forgotten.
    co_await withTimeout(scheduler, bridge->disconnect(), kTunnelStepLimit);
  } catch (...) {
  }
  try {
    co_await withTimeout(scheduler, bridge->forgetResumableRuntimeProfile(), kTunnelStepLimit);
  } catch (...) {
  }
}

// Obtains the push gateway; on this platform it has no token to disable.
QCoro::Task<void> SessionController::Impl::bestEffortDisablePushToken() {
  auto self = shared_from_this();
  try {
    if (ref) (void)ref->read(shell::pushMessagingGatewayProvider);
  } catch (...) {
  }
  co_return;
}

// Clears the pending browser sign-in; failures are logged and ignored.
// `obtainTag` names the step in the line of a broker that cannot be had.
QCoro::Task<void> SessionController::Impl::clearPendingBestEffort(const char* obtainTag) {
  auto self = shared_from_this();
  std::shared_ptr<BrowserAuthBroker> broker;
  try {
    // Thrown into the handler just below, so a controller that was not built is logged like a
    // broker that cannot be had.
    if (!ref) throw SessionOperationCancelled();
    broker = ref->read(browserAuthBrokerProvider);
  } catch (...) {
    log(QStringLiteral("browserAuth.pending: ") + QLatin1String(obtainTag) +
        QStringLiteral(" cleanup ignored ") + errorText(std::current_exception()));
    co_return;
  }
  try {
    co_await broker->clearPendingState();
  } catch (...) {
    log(QStringLiteral("browserAuth.pending: cleanup ignored ") +
        errorText(std::current_exception()));
  }
}

// Waits for the running teardown and shares its outcome, including a failure. The slot must be
// occupied when this is called.
QCoro::Task<void> SessionController::Impl::joinTeardown() {
  auto teardown = *activeTeardown.running();
  co_await teardown.get();
}

// Puts the body into activeTeardown, where later sign-outs join it and sign-ins wait for it.
QCoro::Task<void> SessionController::Impl::runHeldTeardown(QCoro::Task<void> body) {
  return activeTeardown.run(std::move(body));
}

// The session ended by itself: storage cleared, tunnel disconnected,
// pending browser sign-in cleared, the expired state published.
QCoro::Task<void> SessionController::Impl::forcedLocalSignOut(
    std::shared_ptr<SessionRepository> repository) {
  auto self = shared_from_this();
  // Watchers learn of the end before storage is cleared. While the value is loading, the operation
  // in progress settles it with its own result. No new intent begins here, so callers can go on
  // with their generation.
  if (!published().isLoading()) publishData(SessionState::expired());
  if (activeTeardown) {
    co_await joinTeardown();
    co_return;
  }
  co_await runHeldTeardown(forcedSignOutBody(repository));
}

QCoro::Task<void> SessionController::Impl::forcedSignOutBody(
    std::shared_ptr<SessionRepository> repository) {
  auto self = shared_from_this();
  // Runs alongside the clearing of storage and is joined at the end, so a slow tunnel does not
  // delay the logout.
  auto tunnelStep = SharedResult<void>::fromTask(
      forgetResumableRuntimeProfile(QStringLiteral("the session ended")));
  // A failed logout is held back until the pending sign-in and the tunnel have been dealt with,
  // then thrown to the caller.
  std::exception_ptr failure;
  try {
    co_await repository->logout();
  } catch (...) {
    failure = std::current_exception();
  }
  if (live()) co_await clearPendingBestEffort("teardown");
  co_await tunnelStep.get();
  if (failure) std::rethrow_exception(failure);
}

// Signs out at the person's request. A call made while a teardown runs joins it and begins no new
// intent.
QCoro::Task<void> SessionController::Impl::endSession(bool withRevoke, bool allDevices) {
  auto self = shared_from_this();
  ensureBuilt();
  if (activeTeardown) {
    co_await joinTeardown();
    co_return;
  }
  auto repository = repository_();
  const auto before = publishedData();
  // Worked out now, because teardownBody publishes the signed-out state and the access token is
  // then gone from the published data.
  const bool pushStep = before && before->isAuthenticated() && before->accessToken;
  // While this equals intentGeneration, the latest act was a sign-out, and refresh answers signed
  // out. If a sign-out makes both 5, the next sign-in makes the intent 6 and refreshes work again.
  signOutGeneration = beginIntent(*repository);
  co_await runHeldTeardown(teardownBody(repository, pushStep, withRevoke, allDevices));
}

QCoro::Task<void> SessionController::Impl::teardownBody(
    std::shared_ptr<SessionRepository> repository, bool pushStep, bool withRevoke,
    bool allDevices) {
  auto self = shared_from_this();
  auto retire = SharedResult<void>::fromTask(repository->retireNativeReconnectAuthority());
  std::optional<SharedResult<void>> push;
  if (pushStep) push = SharedResult<void>::fromTask(bestEffortDisablePushToken());
  auto tunnelStep = SharedResult<void>::fromTask(forgetResumableRuntimeProfile(
      allDevices ? QStringLiteral("the person signed out on all devices")
                 : QStringLiteral("the person signed out")));
  // Signed out for everyone watching before any backend or storage work.
  publishData(SessionState::signedOut());
  try {
    // Awaited before the revoke or logout so that the two do not overlap; its failure does not
    // stop the sign-out.
    co_await retire.get();
  } catch (...) {
  }
  std::exception_ptr failure;
  try {
    if (withRevoke) {
      try {
        co_await repository->revoke(allDevices);
      } catch (const std::exception&) {
        // The backend revoke is best effort; local storage is cleared.
      }
    } else {
      co_await repository->logout();
    }
  } catch (...) {
    // Kept until the remaining steps have run, so a logout that fails still clears the pending
    // sign-in and waits for the tunnel.
    failure = std::current_exception();
  }
  if (live()) co_await clearPendingBestEffort("teardown");
  co_await tunnelStep.get();
  if (push) co_await push->get();
  if (failure) std::rethrow_exception(failure);
}

// Gets new tokens, stores them and builds the state. A refusal that ends the session is returned
// as an expired state; other failures are thrown, and the caller decides about a retry.
QCoro::Task<SessionState> SessionController::Impl::refreshInternal(
    std::shared_ptr<SessionRepository> repository, std::uint64_t g) {
  auto self = shared_from_this();
  log(QStringLiteral("_refreshInternal: refreshing"));
  std::exception_ptr failure;
  try {
    auto reply = co_await repository->refresh();
    // Checked before storing, or the reply for a superseded session could overwrite the record of
    // the one that followed.
    checkIntent(g);
    auto record = co_await repository->persistRefreshedSession(std::move(reply));
    checkIntent(g);
    // The true matters because lastSuccessfulRefreshAt is set after this call: without it, a token
    // shorter than the margin would be refreshed again at once.
    SessionState s = co_await buildAuthenticatedState(record, g, true);
    // The result can be expired if the session was rejected while being built, and that does not
    // count as a successful refresh.
    if (s.isAuthenticated() && live() && intentGeneration == g) {
      lastSuccessfulRefreshAt = now();
    }
    co_return s;
  } catch (...) {
    failure = std::current_exception();
  }
  if (const auto* e = errorAs<ControlPlaneException>(failure)) {
    // A 401 that arrives for a superseded session must not clear the storage of the newer one.
    checkIntent(g);
    log(QStringLiteral("_refreshInternal: ControlPlaneException status=") +
        QString::number(e->statusCode()) + QStringLiteral(" code=") +
        e->apiErrorCode().value_or(QStringLiteral("unknown")));
    // These answers are final: the local session is cleared. A 500 is rethrown instead, and
    // refresh plans a retry.
    if (e->statusCode() == 401 || e->statusCode() == 403 || isTerminalRefreshConflict(*e)) {
      co_await forcedLocalSignOut(repository);
      cancelRefreshTimer();
      co_return SessionState::expired();
    }
    std::rethrow_exception(failure);
  }
  if (errorIs<SessionExpiredException>(failure)) {
    checkIntent(g);
    log(QStringLiteral("_refreshInternal: SessionExpiredException"));
    co_await forcedLocalSignOut(repository);
    cancelRefreshTimer();
    co_return SessionState::expired();
  }
  std::rethrow_exception(failure);
}

QCoro::Task<SessionState> SessionController::Impl::refresh() {
  auto self = shared_from_this();
  ensureBuilt();
  checkIntent(intentGeneration);
  // A sign-out is final for the session it ended: a refresh now (the
  // teardown still running or done) would only learn that its tokens are
  // gone and turn the signed-out state into expired.
  if (signOutGeneration == intentGeneration) co_return SessionState::signedOut();
  // A start-up restore or a sign-in is already deciding the value, so its result is awaited
  // instead of starting a refresh beside it.
  if (published().isLoading()) co_return co_await settledValue();
  // Callers that arrive together share one request and one result.
  if (const auto running = activeRefresh.running()) {
    co_return co_await running->get();
  }
  const std::uint64_t g = intentGeneration;
  checkIntent(g);
  auto repository = repository_();
  std::exception_ptr failure;
  try {
    co_return co_await activeRefresh.run(publishWhenCurrent(refreshInternal(repository, g), g));
  } catch (...) {
    failure = std::current_exception();
  }
  // A retry is planned while the same session is still published and the failure may pass. The
  // caller is told of the failure in either case.
  if (live() && intentGeneration == g && publishedAuthenticated() &&
      isRecoverableRefreshFailure(failure)) {
    scheduleRefreshRetry(g);
  }
  std::rethrow_exception(failure);
}

// Decides what the app starts with: no record gives signed out, an expired refresh token gives
// expired, a fresh record is used as it is, and otherwise a refresh is tried first.
QCoro::Task<SessionState> SessionController::Impl::restoreStartupSession(
    std::shared_ptr<SessionRepository> repository, std::uint64_t g) {
  auto self = shared_from_this();
  std::optional<SessionRecord> record;
  bool timedOut = false;
  try {
    record = co_await withTimeout<std::optional<SessionRecord>>(
        clock(), repository->restore(),
        std::chrono::duration_cast<std::chrono::milliseconds>(kStartupRestoreLimit),
        [] { return std::make_exception_ptr(StartupRestoreTimedOut()); });
  } catch (const StartupRestoreTimedOut&) {
    timedOut = true;
  }
  if (timedOut) {
    // Stops the restore that is still running, unless a newer intent has taken over the
    // repository.
    if (live() && intentGeneration == g) repository->cancelPendingOperations();
    log(QStringLiteral("SessionController.build: startup restore timed out"));
    // Treated like an empty store for this start. Nothing is deleted here.
    record.reset();
  }
  checkIntent(g);
  if (!record) {
    log(QStringLiteral("SessionController.build: no stored session → signedOut"));
    co_return SessionState::signedOut();
  }
  // Tested before refreshNeeded, so no request is made with a refresh token that has run out.
  if (repository->refreshExpired(*record)) {
    log(QStringLiteral("SessionController.build: refresh expired → expired"));
    co_await forcedLocalSignOut(repository);
    co_return SessionState::expired();
  }
  if (!repository->refreshNeeded(*record)) {
    log(QStringLiteral("SessionController.build: session valid → authenticated"));
    co_return co_await buildAuthenticatedState(*record, g);
  }
  log(QStringLiteral("SessionController.build: refresh needed"));
  std::exception_ptr failure;
  try {
    co_return co_await refreshInternal(repository, g);
  } catch (...) {
    failure = std::current_exception();
  }
  checkIntent(g);
  // Starting without a network ends below: the transport error is recoverable, so the stored
  // session is shown as authenticated and a retry follows after 30 s.
  if (!isRecoverableRefreshFailure(failure)) std::rethrow_exception(failure);
  const AuthMethod method = co_await readAuthMethod(repository);
  checkIntent(g);
  scheduleRefreshRetry(g);
  co_return SessionState::authenticated(*record, method);
}

// Gives build a result when a newer intent overtook its restore. It waits for a running browser
// sign-in, or else for the published value to settle.
QCoro::Task<SessionState> SessionController::Impl::followSupersedingIntent() {
  auto self = shared_from_this();
  for (;;) {
    const std::uint64_t a = intentGeneration;
    if (!activeBrowserSignIn) co_return co_await settledValue();
    auto running = *activeBrowserSignIn.running();
    std::exception_ptr failure;
    try {
      co_return co_await running.get();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!live()) throw SessionOperationCancelled();
    // No newer intent came, so the sign-in itself failed: the data it left published is the
    // answer, or its error if there is none. A changed number means another intent took over, and
    // the loop follows that one.
    if (intentGeneration == a) {
      if (auto data = publishedData()) co_return std::move(*data);
      std::rethrow_exception(failure);
    }
  }
}

QCoro::Task<SessionState> SessionController::Impl::build(Ref buildRef) {
  auto self = shared_from_this();
  ref = buildRef;
  auto repository = buildRef.watch(sessionRepositoryProvider);
  repository->attachPresentation();
  // Raised directly, so a rebuild supersedes coroutines of the previous build.
  const std::uint64_t g = ++intentGeneration;
  std::weak_ptr<Impl> weak = weak_from_this();
  // The Impl is held weakly, but the repository strongly, so that detachPresentation matches the
  // attach above even if the Impl has gone.
  buildRef.onDispose([weak, g, repository] {
    if (auto impl = weak.lock()) {
      impl->cancelRefreshTimer();
      // Supersedes whatever still runs for this build. If the number has moved on, the newer
      // intent is left alone.
      if (impl->intentGeneration == g) ++impl->intentGeneration;
      impl->endBrowserRace();
      impl->endSettledWaits();
    }
    repository->detachPresentation();
  });
  log(QStringLiteral("SessionController.build: restoring session"));
  std::exception_ptr failure;
  try {
    SessionState s = co_await restoreStartupSession(repository, g);
    checkIntent(g);
    co_return s;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!buildRef.mounted()) throw SessionOperationCancelled();
  if (intentGeneration == g) {
    log(QStringLiteral("SessionController.build: FAILED ") + errorTypeName(failure) +
        QStringLiteral(" → signedOut"));
    // A failed restore starts the app signed out instead of leaving the provider in an error.
    co_return SessionState::signedOut();
  }
  co_return co_await followSupersedingIntent();
}

// The common course of the sign-ins by code, trial token and test login; call supplies the request
// that yields the record. Unlike the browser sign-in, it publishes loading at the start and an
// error at the end if it fails.
QCoro::Task<SessionState> SessionController::Impl::runSignIn(QString startLine,
                                                             QString successPrefix,
                                                             QString failurePrefix,
                                                             SignInCall call) {
  auto self = shared_from_this();
  ensureBuilt();
  auto repository = repository_();
  const std::uint64_t g = beginIntent(*repository);
  publish(AsyncValue<SessionState>::loading());
  log(startLine);
  std::exception_ptr failure;
  try {
    co_await waitForTeardown(repository, g);
    SessionRecord record = co_await call(repository, g);
    checkIntent(g);
    if (!successPrefix.isEmpty()) log(successPrefix + redacted(record.sessionId()));
    // A browser sign-in left pending would otherwise be found by a later resume, although the
    // person has signed in another way.
    co_await clearPendingBestEffort("auth");
    checkIntent(g);
    SessionState s = co_await buildAuthenticatedState(record, g);
    checkIntent(g);
    publishData(s);
    co_return s;
  } catch (...) {
    failure = std::current_exception();
  }
  checkIntent(g);
  // A cancellation is passed on without being published as a sign-in error.
  if (errorIs<SessionOperationCancelled>(failure)) std::rethrow_exception(failure);
  log(failurePrefix + errorText(failure));
  publish(AsyncValue<SessionState>::error(failure));
  std::rethrow_exception(failure);
}

// The container is held as a plain pointer and is not owned, so it must outlive its use by the
// Impl.
SessionController::SessionController(ProviderContainer* container)
    : impl_(std::make_shared<Impl>()) {
  impl_->container = container;
}

SessionController::~SessionController() {
  // Running coroutines may keep the Impl alive after this, so the timer has to be stopped
  // explicitly.
  impl_->cancelRefreshTimer();
}

QCoro::Task<SessionState> SessionController::build(Ref ref) {
  return impl_->build(std::move(ref));
}

QCoro::Task<SessionState> SessionController::refresh() {
  return impl_->refresh();
}

QCoro::Task<std::optional<SessionState>> SessionController::currentOrRefreshingSession() {
  // Copied into the frame because the controller may be destroyed during the waits, and impl_
  // would go with it.
  auto impl = impl_;
  impl->ensureBuilt();
  if (const auto running = impl->activeRefresh.running()) {
    co_return co_await running->get();
  }
  // The last refresh failed and its retry is still to come; asking now spares the caller the rest
  // of the delay.
  if (impl->refreshRetryScheduled) co_return co_await impl->refresh();
  co_return impl->publishedData();
}

QCoro::Task<SessionState> SessionController::refreshIfNotRecentlyRefreshed() {
  auto impl = impl_;
  impl->ensureBuilt();
  const auto data = impl->publishedData();
  if (data && data->isAuthenticated() && impl->lastSuccessfulRefreshAt) {
    const auto age = impl->now() - *impl->lastSuccessfulRefreshAt;
    // A refresh 3 s ago returns the published data, one 5 s ago starts another. A negative age,
    // after the clock was set back, counts as not recent.
    if (age >= std::chrono::microseconds::zero() && age < kRecentRefreshWindow)
      co_return SessionState(*data);
  }
  co_return co_await impl->refresh();
}

// Gives a refresh asked for after this call began. One already running is waited out first, and if
// it fails, its error ends this call too.
QCoro::Task<SessionState> SessionController::refreshAccess() {
  auto impl = impl_;
  impl->ensureBuilt();
  const std::uint64_t g = impl->intentGeneration;
  if (const auto running = impl->activeRefresh.running()) {
    co_await running->get();
    impl->checkIntent(g);
  }
  co_return co_await impl->refresh();
}

namespace {

// The sign-in calls. Each takes what it uses as parameters: the closure that
// hands it to the sign-in may be gone before its waits end.

QCoro::Task<SessionRecord> activateCall(std::shared_ptr<SessionController::Impl> impl,
                                        std::shared_ptr<SessionRepository> repository,
                                        std::uint64_t g, QString code,
                                        std::optional<QString> replaceDeviceId) {
  if (!replaceDeviceId) {
    // A trial token or link may be typed where a code is expected. It is used as a trial if one is
    // pending; otherwise the text goes to the ordinary activation.
    if (const auto token = tryParseEmailTrialTokenOrLink(code)) {
      const auto pending = co_await repository->pendingEmailTrialExpiresAt();
      impl->checkIntent(g);
      if (pending) co_return co_await repository->activateEmailTrial(*token);
    }
  }
  const std::optional<QString> thisDevice;
  co_return co_await repository->activate(code, thisDevice, replaceDeviceId);
}

QCoro::Task<SessionRecord> activateEmailTrialCall(std::shared_ptr<SessionRepository> repository,
                                                  QString token) {
  co_return co_await repository->activateEmailTrial(token);
}

QCoro::Task<SessionRecord> testLoginCall(std::shared_ptr<SessionRepository> repository,
                                         QString deviceId, QString externalRef,
                                         QString fixtureTag) {
  co_return co_await repository->testLogin(deviceId, externalRef, fixtureTag);
}

}  // namespace

QCoro::Task<SessionState> SessionController::activate(QString code) {
  return activate(std::move(code), std::nullopt);
}

QCoro::Task<SessionState> SessionController::activate(QString code,
                                                      std::optional<QString> replaceDeviceId) {
  // Holds the Impl itself, not the controller, so the intent check in activateCall works even if
  // the controller has gone.
  auto call = [code, replaceDeviceId, impl = impl_](std::shared_ptr<SessionRepository> repository,
                                                    std::uint64_t g) {
    return activateCall(impl, std::move(repository), g, code, replaceDeviceId);
  };
  return impl_->runSignIn(QStringLiteral("activate: start"), QStringLiteral("activate: OK sid="),
                          QStringLiteral("activate: FAILED "), std::move(call));
}

QCoro::Task<SessionState> SessionController::activateEmailTrial(QString token) {
  auto call = [token](std::shared_ptr<SessionRepository> repository, std::uint64_t) {
    return activateEmailTrialCall(std::move(repository), token);
  };
  // The empty prefix makes runSignIn leave out the line about success.
  return impl_->runSignIn(QStringLiteral("activateEmailTrial: start"), QString(),
                          QStringLiteral("activateEmailTrial: FAILED "), std::move(call));
}

QCoro::Task<SessionState> SessionController::testLogin(QString deviceId, QString externalRef,
                                                       QString fixtureTag) {
  // Both identifiers are redacted before they reach the log.
  const QString start = QStringLiteral("testLogin: ref=") + redacted(externalRef) +
                        QStringLiteral(" device=") + redacted(deviceId);
  auto call = [deviceId, externalRef, fixtureTag](std::shared_ptr<SessionRepository> repository,
                                                  std::uint64_t) {
    return testLoginCall(std::move(repository), deviceId, externalRef, fixtureTag);
  };
  return impl_->runSignIn(start, QStringLiteral("testLogin: OK sid="),
                          QStringLiteral("testLogin: FAILED "), std::move(call));
}

// Clears the local session without asking the backend to revoke it; revoke below does both.
QCoro::Task<void> SessionController::logout() {
  return impl_->endSession(false, false);
}

QCoro::Task<void> SessionController::revoke(bool allDevices) {
  return impl_->endSession(true, allDevices);
}

// The controller has a provider apart from its state, so rebuilding the state calls build again on
// the same controller.
const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider{
    "sessionControllerNotifierProvider", [](Ref ref) -> std::shared_ptr<SessionController> {
      return std::make_shared<SessionController>(&ref.container());
    }};

const AsyncProvider<SessionState> sessionControllerProvider{
    "sessionControllerProvider", [](Ref ref) -> QCoro::Task<SessionState> {
      // Held in this frame, so the controller stays alive until build has finished.
      auto controller = ref.read(sessionControllerNotifierProvider);
      co_return co_await controller->build(ref);
    }};

}  // namespace qm::client::session
