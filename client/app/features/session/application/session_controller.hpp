#pragma once
// The one holder of the signed-in state. Its value is sessionControllerProvider
// (loading, a SessionState, or the error of the last sign-in); its operations
// are on the instance sessionControllerNotifierProvider gives.
//
// It restores the stored session at start (3 s at most), keeps the access
// token fresh with a timer 300 s before it runs out, retries recoverable
// refresh failures after 30 s, runs every way of signing in and both ways of
// signing out, and turns every ending of the session into a published state.
// Storage and the backend exchanges belong to the session repository, the
// browser side of a sign-in to the browser sign-in broker.
//
// Every operation that changes who is signed in is an intent: it makes every
// older operation fail with SessionOperationCancelled at its next check, so
// only the newest one publishes. Callers treat that failure as superseded.

#include <QString>

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/provider.hpp"

namespace qm::client::session {

// A step needed a signed-in session and found none.
using product_truth::SessionExpiredException;

// The operations are virtual so that tests of callers can script them.
class SessionController {
 public:
  explicit SessionController(ProviderContainer* container = nullptr);
  virtual ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  // The start-up restore; the provider runs it once per build.
  QCoro::Task<SessionState> build(Ref ref);

  // Refreshes the access token now (one at a time) and publishes the result.
  virtual QCoro::Task<SessionState> refresh();
  // The running refresh's result, a refresh at once when a retry is
  // pending, else the current value (none while loading or after an error).
  virtual QCoro::Task<std::optional<SessionState>> currentOrRefreshingSession();
  // The current state when refreshed less than 5 s ago, else a refresh.
  virtual QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed();
  // Waits for a running refresh, then refreshes again.
  virtual QCoro::Task<SessionState> refreshAccess();
  // Signs in with an activation code, or redeems an e-mail trial token typed
  // into the code field when a trial is pending here.
  virtual QCoro::Task<SessionState> activate(QString code, std::optional<QString> replaceDeviceId);
  // Replacing no device. An overload rather than a default argument: a
  // default is built inside the caller's co_await expression.
  QCoro::Task<SessionState> activate(QString code);
  virtual QCoro::Task<SessionState> activateEmailTrial(QString token);
  // Development sign-in through the test-login endpoint.
  virtual QCoro::Task<SessionState> testLogin(QString deviceId, QString externalRef,
                                              QString fixtureTag);
  // Signs out on this device.
  virtual QCoro::Task<void> logout();
  // Signs out and revokes the session at the backend (every device of the
  // account with `allDevices`).
  virtual QCoro::Task<void> revoke(bool allDevices = false);
  // Opens the web sign-in page and races the callback link against polling.
  virtual QCoro::Task<SessionState> signInWithBrowser();
  // Completes a browser sign-in left pending; none when nothing was pending.
  virtual QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn();

  // The state behind the controller, shared with its running operations.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

extern const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider;

}  // namespace qm::client::session
