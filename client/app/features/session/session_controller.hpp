#pragma once
// The session controller as the shell and the tunnel controller use it,
// until the sign-in subsystem fills it: the current session (or the one being
// refreshed), refreshes, and the sign-in and sign-out operations. The
// stand-in answers signed out and fails a sign-in with SignInUnavailableError.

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

extern const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider;

}  // namespace qm::client::session
