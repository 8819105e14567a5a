#pragma once
// The inside of the session controller, shared by its two files: the
// controller's state and plumbing, intents, timers, refresh, start-up,
// sign-in and sign-out (session_controller.cpp), and the browser sign-in
// flow (browser_sign_in.cpp). Only those two files include this header.

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/application/session_services.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/redacted_presence.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/single_flight.hpp"

namespace qm::client::session {

namespace controller_detail {

// The error inside `error` as E, or null.
template <typename E>
const E* errorAs(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const E& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

template <typename E>
bool errorIs(const std::exception_ptr& error) {
  return errorAs<E>(error) != nullptr;
}

inline QString redacted(const std::optional<QString>& value) {
  return redactedPresence(value.value_or(QString()).trimmed());
}

}  // namespace controller_detail

struct SessionController::Impl : std::enable_shared_from_this<Impl> {
  ProviderContainer* container = nullptr;
  std::optional<Ref> ref;

  std::uint64_t intentGeneration = 0;
  TimerHandle refreshTimer;
  bool refreshRetryScheduled = false;
  // The running refresh, browser sign-in, resume and sign-out, which later
  // callers join.
  SingleFlight<SessionState> activeRefresh;
  SingleFlight<SessionState> activeBrowserSignIn;
  SingleFlight<std::optional<SessionState>> activeResume;
  SingleFlight<void> activeTeardown;
  // The cancel signals of the running browser sign-in race: a new intent or
  // the disposal completes them, so that neither the callback wait nor the
  // polling outlives the sign-in they serve.
  struct RaceSignals {
    std::uint64_t id = 0;
    SharedResult<void> callback;
    SharedResult<void> poll;
  };
  std::optional<RaceSignals> activeRace;
  // Waits for the settled value that the disposal ends: a disposed container
  // drops its listeners without a last value.
  std::vector<SharedResult<SessionState>> settledWaits;
  std::optional<UtcInstant> lastSuccessfulRefreshAt;
  // The generation of the last sign-out while no intent followed it: the
  // session it ended has nothing left to refresh.
  std::optional<std::uint64_t> signOutGeneration;
  // The id of the newest browser sign-in race.
  std::uint64_t nextRaceId = 0;

  // --- Plumbing ---
  bool live() const { return ref && ref->mounted(); }

  void checkIntent(std::uint64_t g) const {
    if (!live() || intentGeneration != g) throw SessionOperationCancelled();
  }

  // Starts the value when nobody read it yet, so the operations always run
  // on a built controller.
  void ensureBuilt() {
    if (ref || !container) return;
    container->read(sessionControllerProvider);
  }

  std::shared_ptr<SessionRepository> repository() const {
    if (!live()) throw SessionOperationCancelled();
    return ref->read(sessionRepositoryProvider);
  }

  Scheduler& clock() const {
    Scheduler* s = ref ? ref->read(clockProvider) : nullptr;
    return s ? *s : Scheduler::system();
  }

  UtcInstant now() const { return clock().nowUtc(); }

  static void log(const QString& line) { bootstrap::diagLog(line); }

  AsyncValue<SessionState> published() const {
    if (!live()) return AsyncValue<SessionState>::loading();
    try {
      return ref->container().read(sessionControllerProvider);
    } catch (...) {
      // Still being made: nothing published yet.
      return AsyncValue<SessionState>::loading();
    }
  }

  std::optional<SessionState> publishedData() const {
    const auto value = published();
    if (const auto* v = value.valueOrNull()) return *v;
    return std::nullopt;
  }

  bool publishedAuthenticated() const {
    const auto data = publishedData();
    return data && data->isAuthenticated();
  }

  void publish(AsyncValue<SessionState> value) {
    if (!live()) return;
    try {
      ref->container().setState(sessionControllerProvider, std::move(value));
    } catch (const StateError&) {
      // The start-up restore is still being made; its result is the value.
    }
  }
  void publishData(const SessionState& state) { publish(AsyncValue<SessionState>::data(state)); }

  QCoro::Task<SessionState> settledValue();

  // Running operations of a disposed controller end as superseded.
  void endSettledWaits() {
    auto waits = std::move(settledWaits);
    settledWaits.clear();
    for (auto& wait : waits)
      wait.setException(std::make_exception_ptr(SessionOperationCancelled()));
  }

  QCoro::Task<SessionState> publishWhenCurrent(QCoro::Task<SessionState> body, std::uint64_t g);

  // --- Intents ---
  std::uint64_t beginIntent(SessionRepository& repository);
  void endBrowserRace();
  QCoro::Task<void> waitForTeardown(std::shared_ptr<SessionRepository> repository, std::uint64_t g);

  // --- Timers ---
  void cancelRefreshTimer() {
    refreshTimer.cancel();
    refreshTimer = TimerHandle{};
    refreshRetryScheduled = false;
  }

  void silentRefresh();
  void scheduleRefresh(const SessionRecord& record, bool afterRefresh);
  void scheduleRefreshRetry(std::uint64_t g);

  // --- Building the authenticated state ---
  QCoro::Task<AuthMethod> readAuthMethod(std::shared_ptr<SessionRepository> repository);
  QCoro::Task<bool> hydrateSessionCaches(std::shared_ptr<SessionRepository> repository,
                                         SessionState s);
  QCoro::Task<SessionState> buildAuthenticatedState(SessionRecord record, std::uint64_t g,
                                                    bool afterRefresh = false);

  // The repository of the current build, even while it is being made.
  std::shared_ptr<SessionRepository> repository_() const { return repository(); }

  // --- Sign-out steps ---
  // `cause` names the disconnect in its log line.
  QCoro::Task<void> forgetResumableRuntimeProfile(QString cause);
  QCoro::Task<void> bestEffortDisablePushToken();
  QCoro::Task<void> clearPendingBestEffort(const char* obtainTag);
  QCoro::Task<void> joinTeardown();
  QCoro::Task<void> runHeldTeardown(QCoro::Task<void> body);
  QCoro::Task<void> forcedLocalSignOut(std::shared_ptr<SessionRepository> repository);
  QCoro::Task<void> forcedSignOutBody(std::shared_ptr<SessionRepository> repository);
  QCoro::Task<void> endSession(bool withRevoke, bool allDevices);
  QCoro::Task<void> teardownBody(std::shared_ptr<SessionRepository> repository, bool pushStep,
                                 bool withRevoke, bool allDevices);

  // --- Refresh ---
  QCoro::Task<SessionState> refreshInternal(std::shared_ptr<SessionRepository> repository,
                                            std::uint64_t g);
  QCoro::Task<SessionState> refresh();

  // --- Start-up ---
  QCoro::Task<SessionState> restoreStartupSession(std::shared_ptr<SessionRepository> repository,
                                                  std::uint64_t g);
  QCoro::Task<SessionState> followSupersedingIntent();
  QCoro::Task<SessionState> build(Ref buildRef);

  // --- Code activation, e-mail trial redemption and test sign-in ---
  using SignInCall =
      std::function<QCoro::Task<SessionRecord>(std::shared_ptr<SessionRepository>, std::uint64_t)>;
  QCoro::Task<SessionState> runSignIn(QString startLine, QString successPrefix,
                                      QString failurePrefix, SignInCall call);

  // --- Browser sign-in (browser_sign_in.cpp) ---
  QCoro::Task<SessionRecord> callbackRoute(std::shared_ptr<SessionRepository> repository,
                                           std::shared_ptr<BrowserAuthBroker> broker,
                                           std::uint64_t g, SharedResult<void> callbackCancel,
                                           SharedResult<void> pollCancel);
  QCoro::Task<SessionRecord> pollRoute(std::shared_ptr<SessionRepository> repository,
                                       BrowserAuthPendingState pending,
                                       SharedResult<void> callbackCancel,
                                       SharedResult<void> pollCancel);
  QCoro::Task<SessionRecord> exchangeDesktopBrowserAuth(
      std::shared_ptr<SessionRepository> repository, std::shared_ptr<BrowserAuthBroker> broker,
      BrowserAuthPendingState pending, std::uint64_t g);
  QCoro::Task<SessionState> signInWithBrowserInternal(std::shared_ptr<SessionRepository> repository,
                                                      std::uint64_t g);
  QCoro::Task<SessionState> signInWithBrowser();
  QCoro::Task<std::optional<SessionState>> resumeInternal(std::uint64_t g);
  QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn();
};

}  // namespace qm::client::session
