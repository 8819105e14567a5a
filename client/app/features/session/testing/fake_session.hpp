#pragma once
// A scriptable session controller for tests of their callers:
// each read answers from its own queue (a value, an error, a delay or a hang
// on the test's scheduler), else from its default.

#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/session/application/session_controller.hpp"

namespace qm::client::session::testing {

using tunnel::testing::FakeAnswer;
using tunnel::testing::FakeQueue;

// A signed-in session with the given tokens.
inline SessionState signedIn(QString accessToken = QStringLiteral("access-1"),
                             QString sessionId = QStringLiteral("session-1")) {
  return SessionState{.status = SessionStatus::authenticated,
                      .accessToken = std::move(accessToken),
                      .sessionId = std::move(sessionId)};
}

class FakeSessionController final : public SessionController {
 public:
  explicit FakeSessionController(Scheduler* scheduler = nullptr) : scheduler_(scheduler) {
    currentAnswers.setDefault(FakeAnswer<std::optional<SessionState>>::value(signedIn()));
    refreshAnswers.setDefault(FakeAnswer<SessionState>::value(signedIn()));
  }
  FakeQueue<std::optional<SessionState>> currentAnswers;
  FakeQueue<SessionState> refreshAnswers;
  int refreshes = 0;

  QCoro::Task<std::optional<SessionState>> currentOrRefreshingSession() override {
    return currentAnswers.next(scheduler_);
  }
  QCoro::Task<SessionState> refresh() override {
    ++refreshes;
    return refreshAnswers.next(scheduler_);
  }
  QCoro::Task<SessionState> refreshIfNotRecentlyRefreshed() override { return refresh(); }
  QCoro::Task<std::optional<SessionState>> resumePendingBrowserSignIn() override {
    co_return std::nullopt;
  }
  QCoro::Task<SessionState> activate(QString, std::optional<QString>) override {
    co_return signedIn();
  }
  QCoro::Task<SessionState> testLogin(QString, QString, QString) override { co_return signedIn(); }
  QCoro::Task<void> logout() override { co_return; }
  QCoro::Task<void> revoke(bool) override { co_return; }

 private:
  Scheduler* scheduler_;
};

}  // namespace qm::client::session::testing
