/*
 * Keeps one EmailTrialState in step with the pending marker of the session repository and signs
 * the person in once a token arrives. request() asks for the e-mail, reads the marker's expiry
 * back, shows pending and arms a timer; restore() does the last two steps for a marker left from
 * an earlier run. Links and pasted codes meet in redeemPending(), which checks the marker, lets
 * the session controller settle and hands it the token. Operations carry a copy of generation_ and
 * compare it after their waits. The controller must be owned by a shared_ptr, since its coroutines
 * call shared_from_this().
 */
#include "client/app/features/onboarding/application/email_trial_controller.hpp"

#include <QStringList>

#include <utility>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/onboarding/application/timer_delay.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/browser_auth_links.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::onboarding {

QString emailTrialStatusName(EmailTrialStatus status) {
  switch (status) {
    case EmailTrialStatus::idle:
      return QStringLiteral("idle");
    case EmailTrialStatus::pending:
      return QStringLiteral("pending");
    case EmailTrialStatus::success:
      return QStringLiteral("success");
    case EmailTrialStatus::failure:
      return QStringLiteral("failure");
  }
  // Reached by a value outside the enumeration; the switch has no default, so a compiler can still
  // warn about a missing case.
  return QStringLiteral("idle");
}

QString emailTrialFailureName(EmailTrialFailure failure) {
  switch (failure) {
    case EmailTrialFailure::invalidLink:
      return QStringLiteral("invalidLink");
    case EmailTrialFailure::invalidOrExpiredToken:
      return QStringLiteral("invalidOrExpiredToken");
    case EmailTrialFailure::trialAlreadyUsed:
      return QStringLiteral("trialAlreadyUsed");
    case EmailTrialFailure::activeSubscriptionExists:
      return QStringLiteral("activeSubscriptionExists");
    case EmailTrialFailure::paidActivationRequired:
      return QStringLiteral("paidActivationRequired");
    case EmailTrialFailure::channelRestoreOnly:
      return QStringLiteral("channelRestoreOnly");
    case EmailTrialFailure::unavailable:
      return QStringLiteral("unavailable");
    case EmailTrialFailure::transport:
      return QStringLiteral("transport");
    case EmailTrialFailure::cancelled:
      return QStringLiteral("cancelled");
    case EmailTrialFailure::expired:
      return QStringLiteral("expired");
  }
  return QStringLiteral("transport");
}

// Rethrows the stored exception so that the catch clauses can sort it by type. A null pointer is
// not rethrown and falls through to `transport`, like an error of an unlisted type.
EmailTrialFailure emailTrialFailureReason(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const session::BrowserAuthInvalidCallbackException&) {
    return EmailTrialFailure::invalidLink;
  } catch (const session::SessionOperationCancelled&) {
    return EmailTrialFailure::cancelled;
  } catch (const subscription::ClientTrialUnavailableException& refusal) {
    // The reasons are matched exactly. "trial_already_used" gives trialAlreadyUsed, while a reason
    // not listed here gives `unavailable`, not `transport`: the backend did answer.
    const QString& reason = refusal.reason();
    if (reason == QLatin1String("invalid_or_expired_token"))
      return EmailTrialFailure::invalidOrExpiredToken;
    if (reason == QLatin1String("trial_already_used")) return EmailTrialFailure::trialAlreadyUsed;
    if (reason == QLatin1String("active_subscription_exists"))
      return EmailTrialFailure::activeSubscriptionExists;
    if (reason == QLatin1String("paid_activation_required"))
      return EmailTrialFailure::paidActivationRequired;
    if (reason == QLatin1String("channel_restore_only"))
      return EmailTrialFailure::channelRestoreOnly;
    return EmailTrialFailure::unavailable;
  } catch (...) {
  }
  return EmailTrialFailure::transport;
}

// Several failures share a text: a token the backend refused and a marker that ran out here both
// read as an expired link. Callers must handle the empty optional of `cancelled`.
std::optional<QString> emailTrialFailureText(EmailTrialFailure failure, bool russian) {
  const auto pick = [russian](const char* english, const char* russianText) {
    return QString::fromUtf8(russian ? russianText : english);
  };
  switch (failure) {
    case EmailTrialFailure::invalidLink:
      return pick("That doesn't look like the code from the email", "Не похоже на код из письма");
    case EmailTrialFailure::invalidOrExpiredToken:
    case EmailTrialFailure::expired:
      return pick("The link expired. Request a new one", "Ссылка устарела. Запросите новую");
    case EmailTrialFailure::trialAlreadyUsed:
      return pick("The trial was already used", "Пробный период уже использован");
    case EmailTrialFailure::activeSubscriptionExists:
      return pick("You already have a subscription — sign in", "У вас уже есть подписка — войдите");
    case EmailTrialFailure::paidActivationRequired:
    case EmailTrialFailure::channelRestoreOnly:
    case EmailTrialFailure::unavailable:
    case EmailTrialFailure::transport:
      return pick("Not available right now. Try later", "Сейчас недоступно. Попробуйте позже");
    case EmailTrialFailure::cancelled:
      return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The calls take the container as a parameter, not from the closure that
// makes them.

QCoro::Task<void> requestTrialEmailOn(ProviderContainer* container, QString email) {
  auto sessions = container->read(session::sessionRepositoryProvider);
  co_await sessions->requestTrialEmail(std::move(email));
}

QCoro::Task<std::optional<UtcInstant>> pendingEmailTrialExpiresAtOn(ProviderContainer* container) {
  auto sessions = container->read(session::sessionRepositoryProvider);
  co_return co_await sessions->pendingEmailTrialExpiresAt();
}

}  // namespace

const Provider<EmailTrialRepository> emailTrialRepositoryProvider{
    "emailTrialRepositoryProvider", [](Ref ref) -> EmailTrialRepository {
      // Looked up at each call, so a repository rebuilt for a new vault is the one used.
      ProviderContainer* container = &ref.container();
      EmailTrialRepository repository;
      // The lambda is no coroutine itself. It copies the container pointer and the address into a
      // coroutine's parameters, so the returned task does not depend on this closure staying
      // alive.
      repository.requestTrialEmail = [container](QString email) {
        return requestTrialEmailOn(container, std::move(email));
      };
      repository.pendingEmailTrialExpiresAt = [container] {
        return pendingEmailTrialExpiresAtOn(container);
      };
      return repository;
    }};

EmailTrialController::EmailTrialController(ProviderContainer& container, Scheduler& clock)
    : container_(&container), clock_(&clock) {}

// Covers a controller destroyed without dispose(). The timer's callback holds a weak pointer, so
// it does not keep the object from getting here.
EmailTrialController::~EmailTrialController() {
  expiryTimer_.cancel();
}

QString EmailTrialController::statusName() const {
  return emailTrialStatusName(state_.status);
}

QString EmailTrialController::failureName() const {
  return state_.failure ? emailTrialFailureName(*state_.failure) : QString();
}

// Setting an equal state emits nothing, so pending over pending is silent. The field is assigned
// before the signal, so a slot that reads state() sees the new value.
void EmailTrialController::setState(EmailTrialState state) {
  if (state == state_) return;
  state_ = state;
  emit stateChanged();
}

// Leaves generation_ alone: disposed_ by itself makes isCurrent() false for every captured number.
// A second call does nothing.
void EmailTrialController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  expiryTimer_.cancel();
}

// The task is detached, so nobody would receive an error from it; restore() catches everything for
// that reason.
void EmailTrialController::startRestore() {
  detach(restore());
}

QCoro::Task<void> EmailTrialController::restore() {
  auto self = shared_from_this();
  // Copied, not raised: a request() made while the marker is being read takes over, and this
  // result is dropped.
  const std::uint64_t g = generation_;
  try {
    const auto repository = container_->read(emailTrialRepositoryProvider);
    const auto expiresAt = co_await repository.pendingEmailTrialExpiresAt();
    // The generation check is not enough here. A redemption does not raise the number, so the idle
    // check keeps a slow restore from replacing the state that redemption has set.
    if (isCurrent(g) && expiresAt && state_.status == EmailTrialStatus::idle) {
      setState(EmailTrialState::pending());
      scheduleExpiry(*expiresAt);
    }
  } catch (...) {
    // A marker that cannot be read after a restart is as good as none.
  }
}

QCoro::Task<void> EmailTrialController::request(QString email) {
  auto self = shared_from_this();
  if (disposed_) co_return;
  // Outdates whatever was started earlier: a restore, an expiry check, a redemption or another
  // request. With 4 before the call, work holding 4 fails isCurrent() from here on.
  const std::uint64_t g = ++generation_;
  // The old timer belongs to the earlier marker. The shown state stays as it was until the
  // repository has answered both calls.
  expiryTimer_.cancel();
  try {
    const auto repository = container_->read(emailTrialRepositoryProvider);
    co_await repository.requestTrialEmail(std::move(email));
    if (!isCurrent(g)) co_return;
    // The expiry is read back from the repository, not computed here, so the timer follows the
    // stored marker.
    const auto expiresAt = co_await repository.pendingEmailTrialExpiresAt();
    if (!isCurrent(g)) co_return;
    setState(EmailTrialState::pending());
    if (expiresAt) scheduleExpiry(*expiresAt);
  } catch (...) {
    // An error of a superseded request is dropped too; otherwise it would replace the state of the
    // newer one.
    if (isCurrent(g))
      setState(EmailTrialState::failed(emailTrialFailureReason(std::current_exception())));
  }
}

// Leaves at most one timer armed. The callback holds a weak pointer, so a waiting timer does not
// prolong the controller's life, and the generation of this moment, so a later request() makes it
// void.
void EmailTrialController::scheduleExpiry(UtcInstant at) {
  const std::uint64_t g = generation_;
  expiryTimer_.cancel();
  std::weak_ptr<EmailTrialController> weak = weak_from_this();
  expiryTimer_ = clock_->singleShot(delayUntilInstant(at, clock_->nowUtc()), [weak, g] {
    if (auto self = weak.lock()) detach(self->onExpiryTimer(g));
  });
}

// The timer is merely a prompt to look again; the marker decides. One that still exists re-arms
// the timer, and a missing one ends a pending state as expired.
QCoro::Task<void> EmailTrialController::onExpiryTimer(std::uint64_t g) {
  auto self = shared_from_this();
  try {
    const auto repository = container_->read(emailTrialRepositoryProvider);
    const auto expiresAt = co_await repository.pendingEmailTrialExpiresAt();
    if (!isCurrent(g)) co_return;
    if (expiresAt) {
      // A newer request pushed the marker on: wait for that one instead.
      scheduleExpiry(*expiresAt);
    } else if (state_.status == EmailTrialStatus::pending) {
      setState(EmailTrialState::failed(EmailTrialFailure::expired));
    }
  } catch (...) {
    // An unreadable marker is shown as a failure here, whereas restore() treats it as absent.
    if (isCurrent(g)) setState(EmailTrialState::failed(EmailTrialFailure::transport));
  }
}

// A session without a value counts as not signed in, so a link that arrives during start-up passes
// this check. redeemPending() therefore asks again once the session has settled.
bool EmailTrialController::ignoresLinkWhileSignedIn() const {
  const auto value = container_->read(session::sessionControllerProvider);
  const session::SessionState* state = value.valueOrNull();
  if (!state || !state->isAuthenticated()) return false;
  // Any web page can open a trial link: it must not replace the session.
  bootstrap::diagLog(QStringLiteral("emailTrial.link: ignored while signed in"));
  return true;
}

QCoro::Task<void> EmailTrialController::handleLink(QUrl link) {
  // The link is parsed inside redeemPending(), after the marker was found. A malformed link is
  // thus ignored when no trial is pending, and a parser's exception lands in the catch clauses
  // there.
  return redeemPending([link] { return session::parseEmailTrialLink(session::linkText(link)); },
                       true);
}

QCoro::Task<void> EmailTrialController::submitToken(QString text) {
  // Takes the same path as a link but skips the signed-in checks, since the person entered the
  // text deliberately.
  return redeemPending([text] { return session::parseEmailTrialTokenOrLink(text); }, false);
}

QCoro::Task<void> EmailTrialController::redeemPending(std::function<QString()> takeToken,
                                                      bool fromLink) {
  auto self = shared_from_this();
  // No wait lies between this test and setting the flag, so two calls cannot both pass. The second
  // one returns without changing the state.
  if (isRedeeming_ || disposed_) co_return;
  if (fromLink && ignoresLinkWhileSignedIn()) co_return;
  isRedeeming_ = true;
  // A redemption does not raise the generation, so the armed expiry timer stays valid while it
  // runs.
  const std::uint64_t g = generation_;
  try {
    const auto repository = container_->read(emailTrialRepositoryProvider);
    const auto expiresAt = co_await repository.pendingEmailTrialExpiresAt();
    if (!expiresAt || !isCurrent(g)) {
      // Without a pending request a link or code is ignored.
      isRedeeming_ = false;
      co_return;
    }
    // May throw for malformed text; the state then goes to failure without pending being set
    // first.
    const QString token = takeToken();
    setState(EmailTrialState::pending());
    try {
      // A start-up restore or a running sign-in finishes first.
      co_await container_->future(session::sessionControllerProvider);
    } catch (...) {
    }
    // Both conditions may have changed during the wait: a newer request, or a restored session
    // that a link must not replace. An early return has to clear isRedeeming_, or later links and
    // codes would be refused.
    if (!isCurrent(g) || (fromLink && ignoresLinkWhileSignedIn())) {
      isRedeeming_ = false;
      co_return;
    }
    auto sessions = container_->read(session::sessionControllerNotifierProvider);
    co_await sessions->activateEmailTrial(token);
    if (isCurrent(g)) {
      // Without this, the timer could still fire after the sign-in, and a failing marker read
      // would put a transport failure over the success.
      expiryTimer_.cancel();
      setState(EmailTrialState::success());
    }
  } catch (const session::EmailTrialPendingMissingException&) {
    // The marker went away meanwhile: nothing to show.
  } catch (...) {
    // The expiry timer is left armed on failure. A second try sets pending again, and the marker
    // running out must still end that state.
    if (isCurrent(g))
      setState(EmailTrialState::failed(emailTrialFailureReason(std::current_exception())));
  }
  isRedeeming_ = false;
}

const Provider<std::shared_ptr<EmailTrialController>> emailTrialControllerProvider{
    "emailTrialControllerProvider", [](Ref ref) -> std::shared_ptr<EmailTrialController> {
      Scheduler* clock = ref.read(clockProvider);
      auto controller = std::make_shared<EmailTrialController>(ref.container(), *clock);
      // The dispose hook holds a weak pointer, so it does not own the controller. Running
      // coroutines may keep the object alive after the provider is gone, hence the explicit
      // dispose().
      std::weak_ptr<EmailTrialController> weak = controller;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->dispose();
      });
      // Cannot move into the constructor: restore() calls shared_from_this(), which needs the
      // shared_ptr made above.
      controller->startRestore();
      return controller;
    }};

}  // namespace qm::client::onboarding
