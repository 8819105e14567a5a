#pragma once
// The session services the application shell drives, as stand-ins until the
// sign-in subsystem provides them: the session controller's operations, the
// stored session, the first-run state, the browser sign-in broker and its
// callback. Each is a provider, so tests and the sign-in code replace them.
//
// The stand-ins sign nobody in: the session stays signed out, nothing is
// stored, the first run is unfinished, and a sign-in attempt fails with
// SignInUnavailableError.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/session/session_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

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
  // The current state when refreshed less than 5 s ago, else a refresh.
  virtual QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed() = 0;
  // Finishes a browser sign-in started earlier; none when nothing was pending.
  virtual QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn() = 0;
  virtual QCoro::Task<SessionState> refresh() = 0;
  virtual QCoro::Task<void> activate(QString activationCode) = 0;
  virtual QCoro::Task<void> testLogin(QString externalRef, QString deviceId, QString tag) = 0;
  virtual QCoro::Task<void> revoke(bool allDevices) = 0;
};

extern const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider;

// The stored session, as far as the shell reads it.
struct SessionRecord {
  QString accessToken;
  QString sessionId;
};

class SessionRepository {
 public:
  virtual ~SessionRepository() = default;
  // The stored session record; none when signed out.
  virtual QCoro::Task<std::optional<SessionRecord>> restore() = 0;
};

extern const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider;

struct ClientFirstRunState {
  // The VPN disclosure of the current disclosure inventory was accepted.
  bool vpnDisclosureAccepted = false;
};

// Loading until the stored onboarding state was read.
extern const AsyncProvider<ClientFirstRunState> clientFirstRunControllerProvider;

// Listens for browser sign-in callback links while it exists.
class BrowserAuthBroker {
 public:
  virtual ~BrowserAuthBroker() = default;
};

extern const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider;

// Starts the browser sign-in.
using BrowserSignInAction = std::function<QCoro::Task<void>()>;
extern const Provider<BrowserSignInAction> browserSignInCallbackProvider;

}  // namespace qm::client::session
