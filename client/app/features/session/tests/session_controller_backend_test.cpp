// The session controller against the development backend: a sign-in, a
// restore in a new container over the same vault, a refresh at start-up and
// a sign-out everywhere.

#include <gtest/gtest.h>

#include "client/app/features/session/testing/session_backend_fixture.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using network::testing::Running;

class SessionControllerBackend : public testing::SessionBackendFixture {
 protected:
  // A client start whose broker takes every email trial link.
  std::unique_ptr<ProviderContainer> start() {
    return SessionBackendFixture::start([](QUrl) -> QCoro::Task<bool> { co_return true; });
  }

  SessionState firstValue(ProviderContainer& container) {
    Running<SessionState> value(container.future(sessionControllerProvider));
    return value.get();
  }
};

TEST_F(SessionControllerBackend, SignsInRestoresRefreshesAndSignsOutEverywhere) {
  {
    auto first = start();
    EXPECT_EQ(firstValue(*first).status, SessionStatus::signedOut);
    auto controller = first->read(sessionControllerNotifierProvider);
    Running<SessionState> activated(controller->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")));
    const SessionState s = activated.get();
    ASSERT_TRUE(s.isAuthenticated());
    EXPECT_EQ(first->read(sessionControllerProvider).value().accessToken, s.accessToken);
    first->dispose();
  }
  EXPECT_EQ(requests("/client/auth/activate"), 1);

  // A new start over the same vault restores without asking the backend.
  {
    auto second = start();
    EXPECT_TRUE(firstValue(*second).isAuthenticated());
    EXPECT_EQ(requests("/client/auth/refresh"), 0);
    second->dispose();
  }

  // 200 s before the access token runs out, the start refreshes it first.
  clock.advance(3400s);
  auto third = start();
  const SessionState refreshed = firstValue(*third);
  EXPECT_TRUE(refreshed.isAuthenticated());
  EXPECT_EQ(requests("/client/auth/refresh"), 1);

  auto controller = third->read(sessionControllerNotifierProvider);
  Running<void> revoked(controller->revoke(true));
  revoked.get();
  EXPECT_EQ(requests("/client/auth/logout"), 1);
  EXPECT_EQ(third->read(sessionControllerProvider).value().status, SessionStatus::signedOut);
  for (const auto& [key, value] : vault->values) {
    EXPECT_EQ(key, QString::fromLatin1(secure_storage::kLocalDeviceIdKey)) << key.toStdString();
  }
  third->dispose();
}

}  // namespace
}  // namespace qm::client::session
