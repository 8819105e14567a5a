/*
 * Runs the TV pairing: it asks for a device authorization, shows its code, polls until the code is
 * confirmed, and signs in with the activation code from the reply. One timer drives the polls and
 * another ends the attempt when the code runs out. Each attempt carries the generation number
 * current at its start; cancelling, expiring or disposing raises the number, and a coroutine that
 * resumes with an old one stops without touching the state. From activating on, the attempt can no
 * longer be cancelled or restarted. The helpers turn states, errors, links and remaining time into
 * text.
 */
#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"

#include <QUrl>

#include <utility>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/features/onboarding/application/timer_delay.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::onboarding {

QString tvPairingStatusName(TvPairingStatus status) {
  switch (status) {
    case TvPairingStatus::idle:
      return QStringLiteral("idle");
    case TvPairingStatus::creating:
      return QStringLiteral("creating");
    case TvPairingStatus::pending:
      return QStringLiteral("pending");
    case TvPairingStatus::activating:
      return QStringLiteral("activating");
    case TvPairingStatus::authenticated:
      return QStringLiteral("authenticated");
    case TvPairingStatus::expired:
      return QStringLiteral("expired");
    case TvPairingStatus::failed:
      return QStringLiteral("failed");
  }
  // Reached only by a value outside the enumerators, which is then named like idle.
  return QStringLiteral("idle");
}

// Rethrows to find out the type. A control plane refusal gives its own code, which may be none; a
// null pointer or any other exception gives the general unavailable code.
std::optional<QString> tvPairingErrorCode(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const network::ControlPlaneException& refusal) {
    return refusal.apiErrorCode();
  } catch (...) {
  }
  return QString::fromLatin1(kDeviceAuthorizationUnavailable);
}

QString tvPairingFailureText(const std::optional<QString>& errorCode, bool russian) {
  const auto pick = [russian](const char* english, const char* russianText) {
    return QString::fromUtf8(russian ? russianText : english);
  };
  // A missing code becomes an empty string, matches no branch and ends at the connection text, as
  // does any code not listed here.
  const QString code = errorCode.value_or(QString());
  if (code == QLatin1String("DEVICE_LIMIT_EXCEEDED")) {
    return pick("All device slots are in use. Free one in your account and get a new code.",
                "Все места для устройств заняты. Освободите место в кабинете и получите новый "
                "код.");
  }
  if (code == QLatin1String("RATE_LIMIT_EXCEEDED"))
    return pick("Too many attempts. Wait a minute.", "Слишком много попыток. Подождите минуту.");
  if (code == QLatin1String("DEVICE_AUTHORIZATION_INVALID") ||
      code == QLatin1String("ACTIVATION_DEVICE_MISMATCH")) {
    return pick("This code no longer works.", "Код больше не действует.");
  }
  if (code == QLatin1String("ACCOUNT_DELETION_IN_PROGRESS")) {
    return pick("The account is being deleted, so sign-in is unavailable.",
                "Аккаунт удаляется — вход недоступен.");
  }
  return pick("Couldn't reach Quellmark.", "Не удалось связаться с Quellmark.");
}

QString tvPairingLink(const QString& webBaseUrl, const QString& verificationPathAndQuery) {
  QUrl link(webBaseUrl.trimmed());
  const QUrl verification(verificationPathAndQuery);
  link.setUserInfo(QString());
  link.setFragment(QString());
  // The path is passed in encoded form, so it needs the tolerant mode: the default mode takes a
  // percent sign literally and would encode existing escapes a second time.
  link.setPath(verification.path(QUrl::FullyEncoded), QUrl::TolerantMode);
  if (verification.hasQuery()) {
    link.setQuery(verification.query(QUrl::FullyEncoded));
  } else {
    // A null string removes the query altogether, so one that came with the base does not end up
    // in the link.
    link.setQuery(QString());
  }
  return link.toString(QUrl::FullyEncoded);
}

// Whole seconds, rounded down: 125 s is 2 minutes and 5 seconds, shown as 2:05. Minutes are not
// padded and do not roll over into hours.
QString formatTvPairingRemaining(std::chrono::microseconds remaining) {
  // A countdown refreshed after the expiry would otherwise print minus signs in both parts.
  if (remaining.count() < 0) remaining = std::chrono::microseconds{0};
  const auto total = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  const auto minutes = total / 60;
  const auto seconds = total % 60;
  return QString::number(minutes) + QLatin1Char(':') +
         QStringLiteral("%1").arg(seconds, 2, 10, QLatin1Char('0'));
}

namespace {

// The repository is looked up at each call; the calls take the container as
// a parameter, not from the closure that makes them.

QCoro::Task<session::DeviceAuthorization> createDeviceAuthorizationOn(
    ProviderContainer* container) {
  auto sessions = container->read(session::sessionRepositoryProvider);
  co_return co_await sessions->createDeviceAuthorization();
}

// Takes the selector by value because the coroutine suspends, and a reference to the caller's
// string could be gone when it resumes.
QCoro::Task<session::DeviceAuthorizationPoll> pollDeviceAuthorizationOn(
    ProviderContainer* container, QString selector) {
  auto sessions = container->read(session::sessionRepositoryProvider);
  co_return co_await sessions->pollDeviceAuthorization(std::move(selector));
}

}  // namespace

const Provider<TvPairingRepository> tvPairingRepositoryProvider{
    "tvPairingRepositoryProvider", [](Ref ref) -> TvPairingRepository {
      // The functions below keep this bare pointer, so they may be called only while the container
      // exists.
      ProviderContainer* container = &ref.container();
      TvPairingRepository repository;
      repository.createDeviceAuthorization = [container] {
        return createDeviceAuthorizationOn(container);
      };
      repository.pollDeviceAuthorization = [container](QString selector) {
        return pollDeviceAuthorizationOn(container, std::move(selector));
      };
      return repository;
    }};

// Defined here so that the class definition can do with a declaration. The pointer to it stays
// null until attachSession has run.
struct TvPairingController::Listening {
  ProviderSubscription session;
};

TvPairingController::TvPairingController(ProviderContainer& container, Scheduler& clock)
    : container_(&container), clock_(&clock) {}

TvPairingController::~TvPairingController() {
  cancelTimers();
  if (listening_) listening_->session.close();
}

QString TvPairingController::statusName() const {
  return tvPairingStatusName(state_.status);
}

// An equal state is dropped without a signal, so cancelling an idle controller does not make its
// views update.
void TvPairingController::setState(TvPairingState state) {
  if (state == state_) return;
  state_ = std::move(state);
  emit stateChanged();
}

void TvPairingController::cancelTimers() {
  pollTimer_.cancel();
  expiryTimer_.cancel();
}

// Must run once a shared pointer owns the controller; inside the constructor weak_from_this would
// still be empty. The listener holds only a weak pointer, so the subscription does not keep the
// controller alive.
void TvPairingController::attachSession() {
  std::weak_ptr<TvPairingController> weak = weak_from_this();
  listening_ = std::make_unique<Listening>();
  listening_->session = container_->listen(
      session::sessionControllerProvider, [weak](const AsyncValue<session::SessionState>*,
                                                 const AsyncValue<session::SessionState>& next) {
        auto self = weak.lock();
        if (!self) return;
        const auto status = self->state_.status;
        // Activating is left out on purpose: a session change at that stage must not end the
        // sign-in that poll is waiting for.
        if (status != TvPairingStatus::creating && status != TvPairingStatus::pending) return;
        const auto* value = next.valueOrNull();
        // Only loading or a signed-in session ends the pairing; a signed-out value leaves it
        // running.
        if (next.isLoading() || (value && value->isAuthenticated())) self->cancel();
      });
}

// Ends the attempt even during an activation, unlike cancel, and leaves the state unchanged, so no
// signal goes out. Later calls to start and cancel return at once.
void TvPairingController::dispose() {
  if (disposed_) return;
  ++generation_;
  cancelTimers();
  disposed_ = true;
  if (listening_) listening_->session.close();
}

void TvPairingController::cancel() {
  if (disposed_ || state_.status == TvPairingStatus::activating) return;
  // Makes the number held by any suspended start or poll stale, so a reply still on its way is
  // ignored. Cancelling the timers alone would not stop it.
  ++generation_;
  cancelTimers();
  setState(TvPairingState::of(TvPairingStatus::idle));
}

// Does not check the generation itself; both callers make sure first that the attempt is still the
// current one.
void TvPairingController::expire() {
  ++generation_;
  cancelTimers();
  setState(TvPairingState::of(TvPairingStatus::expired));
}

// An error from an attempt that has been replaced is dropped, so it cannot overwrite the state of
// a newer one. A null error stands for a sign-in that ended without an exception.
void TvPairingController::fail(std::uint64_t g, std::exception_ptr error) {
  if (!isCurrent(g)) return;
  cancelTimers();
  TvPairingState failed = TvPairingState::of(TvPairingStatus::failed);
  failed.errorCode = tvPairingErrorCode(error);
  setState(std::move(failed));
}

QCoro::Task<void> TvPairingController::start() {
  // Keeps the controller alive across the wait, even if its other owners let go before the reply
  // arrives.
  auto self = shared_from_this();
  if (disposed_ || state_.status == TvPairingStatus::activating) co_return;
  // Ends an attempt that is still being created or pending, so a second start replaces the first.
  // The generation must be read after this call, because cancel raises it.
  cancel();
  const std::uint64_t g = generation_;
  setState(TvPairingState::of(TvPairingStatus::creating));
  try {
    // A copy in the coroutine's frame, so the function being awaited outlives any change to the
    // provider.
    const auto repository = container_->read(tvPairingRepositoryProvider);
    const session::DeviceAuthorization authorization =
        co_await repository.createDeviceAuthorization();
    // The wait may have ended in a cancel, a newer start or a disposal; going on would show an
    // abandoned code and set timers for it.
    if (!isCurrent(g)) co_return;
    const UtcInstant expiresAt = authorization.expiresAt;
    // Decided before anything is shown, so a code that has already run out never appears as
    // pending. An expiry exactly now counts as past.
    if (expiresAt <= clock_->nowUtc()) {
      expire();
      co_return;
    }
    TvPairingState pending = TvPairingState::of(TvPairingStatus::pending);
    pending.userCode = authorization.userCode;
    pending.verificationUriComplete = authorization.verificationUriComplete;
    pending.expiresAt = expiresAt;
    setState(std::move(pending));
    std::weak_ptr<TvPairingController> weak = weak_from_this();
    // Checks the generation as well as the controller, so a timer left from an older attempt
    // cannot expire a newer one.
    expiryTimer_ = clock_->singleShot(delayUntilInstant(expiresAt, clock_->nowUtc()), [weak, g] {
      auto controller = weak.lock();
      if (controller && controller->isCurrent(g)) controller->expire();
    });
    // The first poll waits a full interval too; with an interval of 5 it goes out 5 s after the
    // code arrives.
    schedulePoll(g, authorization, std::chrono::seconds{authorization.intervalSeconds});
  } catch (...) {
    fail(g, std::current_exception());
  }
}

// Sets the one timer for the next poll and hands it the delay it waited, which poll needs as the
// base for its back-off after a 429.
void TvPairingController::schedulePoll(std::uint64_t g, session::DeviceAuthorization authorization,
                                       std::chrono::seconds delay) {
  // Replaces a poll that is still waiting, so at most one poll timer is set at a time.
  pollTimer_.cancel();
  std::weak_ptr<TvPairingController> weak = weak_from_this();
  pollTimer_ = clock_->singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                                  [weak, g, authorization = std::move(authorization), delay] {
                                    // The callback is not a coroutine and may be destroyed once it
                                    // returns, so poll takes the authorization by value into its
                                    // own frame.
                                    if (auto controller = weak.lock())
                                      detach(controller->poll(g, authorization, delay));
                                  });
}

// Sends one poll and decides what follows: another poll, the sign-in or failure. The generation is
// checked before the request and again after each wait.
QCoro::Task<void> TvPairingController::poll(std::uint64_t g,
                                            session::DeviceAuthorization authorization,
                                            std::chrono::seconds delay) {
  auto self = shared_from_this();
  if (!isCurrent(g)) co_return;
  try {
    const auto repository = container_->read(tvPairingRepositoryProvider);
    const session::DeviceAuthorizationPoll reply =
        co_await repository.pollDeviceAuthorization(authorization.selector);
    if (!isCurrent(g)) co_return;
    if (!reply.authorized) {
      // The interval in the reply replaces the current delay, which also ends a back-off: after a
      // 20 s wait, a reply with 7 makes the next wait 7 s. Without an interval it is 5 s.
      schedulePoll(g, authorization, std::chrono::seconds{reply.intervalSeconds.value_or(5)});
      co_return;
    }
    // Stopped before the sign-in, or a code running out during it would set the state to expired
    // and discard the session just obtained.
    expiryTimer_.cancel();
    // Must be set before the sign-in is awaited: this state makes cancel, start and the session
    // listener leave the attempt alone, and marks a later 429 as not coming from a poll.
    setState(TvPairingState::of(TvPairingStatus::activating));
    auto sessions = container_->read(session::sessionControllerNotifierProvider);
    const session::SessionState signedIn =
        co_await sessions->activate(reply.activationCode.value_or(QString()));
    if (!isCurrent(g)) co_return;
    // The sign-in can report an expired session as a normal result; it is turned into a failure
    // with the general unavailable code.
    if (signedIn.status == session::SessionStatus::expired) {
      fail(g, nullptr);
    } else {
      setState(TvPairingState::of(TvPairingStatus::authenticated));
    }
  } catch (const network::ControlPlaneException& refusal) {
    if (!isCurrent(g)) co_return;
    // The sign-in above throws into this same handler, so the status tells the two apart: a 429 is
    // retried only while pending, that is, when it answered a poll.
    if (refusal.statusCode() == 429 && state_.status == TvPairingStatus::pending) {
      // Poll intervals are 5 to 60 s and each 429 adds 5 s, so this stays small;
      // it is still capped so a long run of refusals cannot grow without bound.
      const auto next = std::min(delay + std::chrono::seconds{5}, std::chrono::seconds{3600});
      // From an interval of 5 s, three refusals in a row give waits of 10, 15 and 20 s. The expiry
      // timer keeps running, so the retries end with the code at the latest.
      schedulePoll(g, authorization, next);
    } else {
      fail(g, std::current_exception());
    }
  } catch (...) {
    fail(g, std::current_exception());
  }
}

const Provider<std::shared_ptr<TvPairingController>> tvPairingControllerProvider{
    "tvPairingControllerProvider", [](Ref ref) -> std::shared_ptr<TvPairingController> {
      Scheduler* clock = ref.read(clockProvider);
      auto controller = std::make_shared<TvPairingController>(ref.container(), *clock);
      // The dispose callback holds a weak pointer, so registering it does not extend the
      // controller's life.
      std::weak_ptr<TvPairingController> weak = controller;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->dispose();
      });
      // Called here and not in the constructor, because the listener needs the shared pointer made
      // above.
      controller->attachSession();
      return controller;
    }};

}  // namespace qm::client::onboarding
