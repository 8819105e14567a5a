#include "client/app/features/session/session_services.hpp"

namespace qm::client::session {

namespace {

class StandInSessionController final : public SessionController {
 public:
  QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed() override { co_return SessionState{}; }
  QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn() override {
    co_return std::nullopt;
  }
  QCoro::Task<SessionState> refresh() override { co_return SessionState{}; }
  QCoro::Task<void> activate(QString) override {
    throw SignInUnavailableError();
    co_return;
  }
  QCoro::Task<void> testLogin(QString, QString, QString) override {
    throw SignInUnavailableError();
    co_return;
  }
  QCoro::Task<void> revoke(bool) override { co_return; }
};

class EmptySessionRepository final : public SessionRepository {
 public:
  QCoro::Task<std::optional<SessionRecord>> restore() override { co_return std::nullopt; }
};

}  // namespace

SignInUnavailableError::SignInUnavailableError()
    : ClientException(QStringLiteral("Sign-in is not available in this build yet")) {}

QString SignInUnavailableError::typeName() const {
  return QStringLiteral("SignInUnavailableError");
}

const Provider<std::shared_ptr<SessionController>> sessionControllerNotifierProvider{
    "sessionControllerNotifierProvider", [](Ref) -> std::shared_ptr<SessionController> {
      return std::make_shared<StandInSessionController>();
    }};

const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider{
    "sessionRepositoryProvider", [](Ref) -> std::shared_ptr<SessionRepository> {
      return std::make_shared<EmptySessionRepository>();
    }};

const AsyncProvider<ClientFirstRunState> clientFirstRunControllerProvider{
    "clientFirstRunControllerProvider",
    [](Ref) -> QCoro::Task<ClientFirstRunState> { co_return ClientFirstRunState{}; }};

const Provider<std::shared_ptr<BrowserAuthBroker>> browserAuthBrokerProvider{
    "browserAuthBrokerProvider", [](Ref) { return std::make_shared<BrowserAuthBroker>(); }};

const Provider<BrowserSignInAction> browserSignInCallbackProvider{
    "browserSignInCallbackProvider", [](Ref) -> BrowserSignInAction {
      return []() -> QCoro::Task<void> {
        throw SignInUnavailableError();
        co_return;
      };
    }};

}  // namespace qm::client::session
