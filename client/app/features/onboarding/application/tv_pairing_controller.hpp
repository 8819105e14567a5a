#pragma once
// TV pairing: on a device without a comfortable keyboard a person signs in
// from a phone. The controller asks the backend for a device authorization
// (a short user code and the pairing page), shows it, polls until the person
// confirmed the code elsewhere, and signs in with the activation code the
// backend then hands out.
//
// Polls run one at a time on the scheduler; a 429 reply delays the next poll
// by 5 s more than the last delay. An abandoned pairing (cancel, expiry, a new
// start, disposal) retires its timers and replies through `generation`. Once
// the sign-in runs (`activating`) nothing but its outcome changes the state.

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/session_wire_records.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::onboarding {

enum class TvPairingStatus { idle, creating, pending, activating, authenticated, expired, failed };

QString tvPairingStatusName(TvPairingStatus status);

inline constexpr char kDeviceAuthorizationUnavailable[] = "DEVICE_AUTHORIZATION_UNAVAILABLE";

struct TvPairingState {
  TvPairingStatus status = TvPairingStatus::idle;
  // With `pending`.
  std::optional<QString> userCode;
  std::optional<QString> verificationUriComplete;
  std::optional<UtcInstant> expiresAt;
  // With `failed`: the backend's code, or DEVICE_AUTHORIZATION_UNAVAILABLE;
  // none when the backend named none.
  std::optional<QString> errorCode;

  static TvPairingState of(TvPairingStatus status) {
    TvPairingState state;
    state.status = status;
    return state;
  }
  bool operator==(const TvPairingState&) const = default;
};

// The backend's code of a failure, DEVICE_AUTHORIZATION_UNAVAILABLE for
// anything that is not a backend error.
std::optional<QString> tvPairingErrorCode(std::exception_ptr error);

// The failure text for an error code (the catch-all for none or unknown).
QString tvPairingFailureText(const std::optional<QString>& errorCode, bool russian);

// The pairing link: the web base's scheme, host and port with the
// verification path, and its query when it has one.
QString tvPairingLink(const QString& webBaseUrl, const QString& verificationPathAndQuery);

// The remaining time as m:ss; a negative remainder reads 0:00.
QString formatTvPairingRemaining(std::chrono::microseconds remaining);

// The session repository's device authorization calls. A provider, so tests
// script them.
struct TvPairingRepository {
  std::function<QCoro::Task<session::DeviceAuthorization>()> createDeviceAuthorization;
  std::function<QCoro::Task<session::DeviceAuthorizationPoll>(QString)> pollDeviceAuthorization;
};
extern const Provider<TvPairingRepository> tvPairingRepositoryProvider;

class TvPairingController : public QObject,
                            public std::enable_shared_from_this<TvPairingController> {
  Q_OBJECT
  Q_PROPERTY(QString status READ statusName NOTIFY stateChanged)

 public:
  TvPairingController(ProviderContainer& container, Scheduler& clock);
  ~TvPairingController() override;

  const TvPairingState& state() const { return state_; }
  QString statusName() const;
  std::uint64_t generation() const { return generation_; }
  Scheduler& clock() const { return *clock_; }

  // Begins a new pairing; ignored while the sign-in runs. Never fails.
  QCoro::Task<void> start();
  // Abandons a pairing and returns to idle; never interrupts the sign-in.
  void cancel();

  // Watches the session: a sign-in elsewhere ends a pairing not yet signing in.
  void attachSession();
  void dispose();

 signals:
  void stateChanged();

 private:
  struct Listening;
  bool isCurrent(std::uint64_t generation) const { return !disposed_ && generation == generation_; }
  void setState(TvPairingState state);
  void cancelTimers();
  void expire();
  void fail(std::uint64_t generation, std::exception_ptr error);
  void schedulePoll(std::uint64_t generation, session::DeviceAuthorization authorization,
                    std::chrono::seconds delay);
  QCoro::Task<void> poll(std::uint64_t generation, session::DeviceAuthorization authorization,
                         std::chrono::seconds delay);

  ProviderContainer* container_;
  Scheduler* clock_;
  TvPairingState state_;
  std::uint64_t generation_ = 0;
  TimerHandle pollTimer_;
  TimerHandle expiryTimer_;
  bool disposed_ = false;
  std::unique_ptr<Listening> listening_;
};

extern const Provider<std::shared_ptr<TvPairingController>> tvPairingControllerProvider;

}  // namespace qm::client::onboarding
