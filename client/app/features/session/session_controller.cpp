#include "client/app/features/session/session_controller.hpp"

namespace qm::client::session {

namespace {
QString noSession() {
  return QStringLiteral("No authenticated session");
}
}  // namespace

QCoro::Task<std::optional<SessionState>> SignedOutSessionController::currentOrRefreshingSession() {
  co_return SessionState{};
}

QCoro::Task<SessionState> SignedOutSessionController::refresh() {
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

SessionState SessionRecord::toAuthenticatedState() const {
  return SessionState{.status = SessionStatus::authenticated,
                      .accessToken = accessToken,
                      .sessionId = sessionId,
                      .clientDeviceId = clientDeviceId,
                      .refreshToken = refreshToken,
                      .accessExpiresAt = accessExpiresAt,
                      .refreshExpiresAt = refreshExpiresAt};
}

bool SessionRepository::refreshExpired(const SessionRecord& record, UtcInstant now) {
  // A record without a refresh expiry cannot prove it is still usable.
  return !record.refreshExpiresAt || *record.refreshExpiresAt <= now;
}

QCoro::Task<std::optional<SessionRecord>> EmptySessionRepository::restore() {
  co_return std::nullopt;
}

const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider{
    "sessionControllerNotifierProvider", [](Ref) -> std::shared_ptr<SessionController> {
      return std::make_shared<SignedOutSessionController>();
    }};

const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider{
    "sessionRepositoryProvider", [](Ref) -> std::shared_ptr<SessionRepository> {
      return std::make_shared<EmptySessionRepository>();
    }};

}  // namespace qm::client::session
