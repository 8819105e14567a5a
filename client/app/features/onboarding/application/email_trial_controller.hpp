#pragma once
// The e-mail trial: a person without an account asks for a one-time link by
// e-mail, then opens it on this device (or pastes the code from the message)
// and is signed in with it.
//
// The session repository owns the request, the pending marker (valid for
// 900 s) and the redemption; the session controller turns a redeemed token
// into a session. This controller only mirrors the marker as a state the
// sheet shows, keeps a timer at the marker's expiry, and makes sure that one
// redemption runs at a time. None of its operations throws: every failure
// becomes a `failure` state, or is ignored where that is the rule.
//
// Work started before a newer `request` (or before the controller was
// disposed) drops its result, so a slow reply can never overwrite a newer
// state.

#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::onboarding {

enum class EmailTrialStatus { idle, pending, success, failure };

enum class EmailTrialFailure {
  invalidLink,
  invalidOrExpiredToken,
  trialAlreadyUsed,
  activeSubscriptionExists,
  paidActivationRequired,
  channelRestoreOnly,
  unavailable,
  transport,
  cancelled,
  expired,
};

// "idle", "pending", "success", "failure"; and the failure's own name.
QString emailTrialStatusName(EmailTrialStatus status);
QString emailTrialFailureName(EmailTrialFailure failure);

struct EmailTrialState {
  EmailTrialStatus status = EmailTrialStatus::idle;
  std::optional<EmailTrialFailure> failure;  // only with `failure`

  static EmailTrialState idle() { return {}; }
  static EmailTrialState pending() { return {EmailTrialStatus::pending, std::nullopt}; }
  static EmailTrialState success() { return {EmailTrialStatus::success, std::nullopt}; }
  static EmailTrialState failed(EmailTrialFailure f) { return {EmailTrialStatus::failure, f}; }
  bool operator==(const EmailTrialState&) const = default;
};

// The failure a caught error stands for: a malformed link or code, a
// superseded sign-in, the backend's trial refusals by reason, and
// `transport` for everything else.
EmailTrialFailure emailTrialFailureReason(std::exception_ptr error);

// The text shown for a failure; none for `cancelled`.
std::optional<QString> emailTrialFailureText(EmailTrialFailure failure, bool russian);

// The session repository's e-mail trial operations the controller needs.
// A provider, so tests script them.
struct EmailTrialRepository {
  std::function<QCoro::Task<void>(QString)> requestTrialEmail;
  // The expiry of a valid, confirmed pending marker, or none.
  std::function<QCoro::Task<std::optional<UtcInstant>>()> pendingEmailTrialExpiresAt;
};
extern const Provider<EmailTrialRepository> emailTrialRepositoryProvider;

class EmailTrialController : public QObject,
                             public std::enable_shared_from_this<EmailTrialController> {
  Q_OBJECT
  Q_PROPERTY(QString status READ statusName NOTIFY stateChanged)
  Q_PROPERTY(QString failure READ failureName NOTIFY stateChanged)

 public:
  // Made by the provider, which then calls startRestore().
  EmailTrialController(ProviderContainer& container, Scheduler& clock);
  ~EmailTrialController() override;

  const EmailTrialState& state() const { return state_; }
  QString statusName() const;
  QString failureName() const;
  std::uint64_t generation() const { return generation_; }
  bool isRedeeming() const { return isRedeeming_; }

  // Asks for the e-mail; never fails.
  QCoro::Task<void> request(QString email);
  // Redeems an e-mail trial link the client received; never fails. Ignored
  // while a session is signed in.
  QCoro::Task<void> handleLink(QUrl link);
  // Redeems a pasted token or link; never fails.
  QCoro::Task<void> submitToken(QString text);

  // Picks up a trial requested before a restart.
  void startRestore();
  // Stops the timer; every running operation drops its result.
  void dispose();

 signals:
  void stateChanged();

 private:
  bool isCurrent(std::uint64_t generation) const { return !disposed_ && generation == generation_; }
  void setState(EmailTrialState state);
  void scheduleExpiry(UtcInstant at);
  QCoro::Task<void> restore();
  QCoro::Task<void> onExpiryTimer(std::uint64_t generation);
  // A link (not a pasted code) is ignored, with a log line, while a session
  // is signed in.
  QCoro::Task<void> redeemPending(std::function<QString()> takeToken, bool fromLink);
  bool ignoresLinkWhileSignedIn() const;

  ProviderContainer* container_;
  Scheduler* clock_;
  EmailTrialState state_;
  std::uint64_t generation_ = 0;
  TimerHandle expiryTimer_;
  bool isRedeeming_ = false;
  bool disposed_ = false;
};

extern const Provider<std::shared_ptr<EmailTrialController>> emailTrialControllerProvider;

}  // namespace qm::client::onboarding
