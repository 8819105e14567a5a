#pragma once
// The session controller and repository as the shell and the tunnel
// controller use them, until the sign-in subsystem fills them: the current
// session (or the one being refreshed), refreshes, the sign-in and sign-out
// operations, and the stored session record. The stand-ins answer signed
// out, store nothing, and fail a sign-in with SignInUnavailableError.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/product_truth/customer_connect_failure.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

// A step needed a signed-in session and found none.
using product_truth::SessionExpiredException;

// The sign-in of this build is not there yet. Type name "SignInUnavailableError".
class SignInUnavailableError : public ClientException {
 public:
  SignInUnavailableError();
  QString typeName() const override;
};

// What the session controller offers beside its value (sessionControllerProvider).
class SessionController {
 public:
  virtual ~SessionController() = default;
  // The session being refreshed right now, else the current value.
  virtual QCoro::Task<std::optional<SessionState>> currentOrRefreshingSession() = 0;
  // Refreshes the session with the backend now; failures propagate.
  virtual QCoro::Task<SessionState> refresh() = 0;
  // The current state when refreshed less than 5 s ago, else a refresh.
  virtual QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed() = 0;
  // Finishes a browser sign-in started earlier; none when nothing was pending.
  virtual QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn() = 0;
  virtual QCoro::Task<void> activate(QString activationCode) = 0;
  virtual QCoro::Task<void> testLogin(QString externalRef, QString deviceId, QString tag) = 0;
  virtual QCoro::Task<void> revoke(bool allDevices) = 0;
};

// The stand-in: always signed out; a refresh has nothing to refresh, nothing
// is pending, a sign-in is unavailable and a sign-out has nothing to revoke.
class SignedOutSessionController final : public SessionController {
 public:
  QCoro::Task<std::optional<SessionState>> currentOrRefreshingSession() override;
  QCoro::Task<SessionState> refresh() override;
  QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed() override;
  QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn() override;
  QCoro::Task<void> activate(QString activationCode) override;
  QCoro::Task<void> testLogin(QString externalRef, QString deviceId, QString tag) override;
  QCoro::Task<void> revoke(bool allDevices) override;
};

// The stored session as the repository keeps it.
struct SessionRecord {
  QString accessToken;
  QString refreshToken;
  std::optional<UtcInstant> accessExpiresAt{};
  std::optional<UtcInstant> refreshExpiresAt{};
  std::optional<QString> sessionId{};
  std::optional<QString> clientDeviceId{};

  // An authenticated state of this record (authentication method unknown).
  SessionState toAuthenticatedState() const;
};

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  // The stored session record; none when signed out.
  virtual QCoro::Task<std::optional<SessionRecord>> restore() = 0;
  // True when the record's refresh-token expiry is not after `now`.
  static bool refreshExpired(const SessionRecord& record, UtcInstant now);
};

// The stand-in: nothing stored.
class EmptySessionRepository final : public SessionRepository {
 public:
  QCoro::Task<std::optional<SessionRecord>> restore() override;
};

extern const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider;
extern const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider;

}  // namespace qm::client::session
