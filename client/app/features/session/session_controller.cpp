/*
 * Answers each session operation at once from fixed results, with no state and no backend call:
 * reads complete with a signed-out or empty answer, refreshes and sign-ins throw, and a sign-out
 * succeeds.
 */
#include "client/app/features/session/session_controller.hpp"

namespace qm::client::session {

namespace {
QString noSession() {
  return QStringLiteral("No authenticated session");
}
}  // namespace

QCoro::Task<std::optional<SessionState>> SignedOutSessionController::currentOrRefreshingSession() {
  // The optional holds a value whose default status is signedOut; callers must check the status,
  // not just has_value().
  co_return SessionState{};
}

QCoro::Task<SessionState> SignedOutSessionController::refresh() {
  // The unreachable co_return below makes this a coroutine, so the exception is kept in the task
  // and reaches the caller on co_await rather than at the call.
  throw SessionExpiredException(noSession());
  co_return SessionState{};
}

QCoro::Task<SessionState> SignedOutSessionController::refreshIfNotRecentlyRefreshed() {
  throw SessionExpiredException(noSession());
  co_return SessionState{};
}

QCoro::Task<std::optional<SessionState>> SignedOutSessionController::resumePendingBrowserSignIn() {
  co_return std::nullopt;
}

QCoro::Task<void> SignedOutSessionController::activate(QString) {
  throw SignInUnavailableError();
  co_return;
}

QCoro::Task<void> SignedOutSessionController::testLogin(QString, QString, QString) {
  throw SignInUnavailableError();
  co_return;
}

QCoro::Task<void> SignedOutSessionController::revoke(bool) {
  co_return;
}

SignInUnavailableError::SignInUnavailableError()
    : ClientException(QStringLiteral("Sign-in is not available in this build yet")) {}

QString SignInUnavailableError::typeName() const {
  return QStringLiteral("SignInUnavailableError");
}

const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider{
    "sessionControllerNotifierProvider", [](Ref) -> std::shared_ptr<SessionController> {
      return std::make_shared<SignedOutSessionController>();
    }};

}  // namespace qm::client::session
