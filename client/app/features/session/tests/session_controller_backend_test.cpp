// The session controller against the development backend: a sign-in, a
// restore in a new container over the same vault, a refresh at start-up and
// a sign-out everywhere.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "tools/dev_backend/dev_backend_defaults.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using network::testing::ControlPlaneFixture;
using network::testing::Running;
using secure_storage::testing::MemoryVault;

class SessionControllerBackend : public ControlPlaneFixture {
 protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    backend = std::shared_ptr<network::HttpControlPlaneClient>(makeClient());
    dev_backend::DefaultBackendOptions options;
    options.bundleDirectory = QStringLiteral(QM_TEST_BUNDLES);
    options.signingSeed = std::string(32, '\x02');
    options.signingKeyId = "dev-backend";
    // The backend's time is the client's virtual time.
    options.now = [this] {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch());
      return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
    };
    auto created = dev_backend::DefaultBackend::create(std::move(options));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<dev_backend::DefaultBackend>>(created));
    defaults = std::move(std::get<std::unique_ptr<dev_backend::DefaultBackend>>(created));
    primary.setHandler(
        [this](const network::testing::HttpRequest& r) { return defaults->handle(r); });
  }

  // A client start: a new container over the same vault and backend.
  std::unique_ptr<ProviderContainer> start() {
    auto repo = std::make_shared<SessionRepository>(backend, vault, &clock,
                                                    &tunnel::NativeReconnectAuthority::instance());
    BrowserAuthBrokerOptions o;
    o.vault = vault;
    o.webBaseUrl = QStringLiteral("https://quellmark.example");
    o.clock = &clock;
    o.openUrl = [](const QUrl&) { return true; };
    o.onEmailTrialLink = [](QUrl) -> QCoro::Task<bool> { co_return true; };
    o.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(
        std::make_shared<platform::testing::FakeDeepLinkSource>());
    o.pendingFilePath = home.filePath(QStringLiteral("browser_auth_pending.json"));
    o.log = [](const QString&) {};
    return std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&clock), sessionRepositoryProvider.overrideWithValue(repo),
        browserAuthBrokerProvider.overrideWithValue(
            std::make_shared<BrowserAuthBroker>(std::move(o))),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge))});
  }

  SessionState firstValue(ProviderContainer& container) {
    Running<SessionState> value(container.future(sessionControllerProvider));
    return value.get();
  }

  int authRequests(const char* what) const {
    int n = 0;
    for (const auto& request : primary.requests()) {
      if (request.path == path(what)) ++n;
    }
    return n;
  }

  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
  QTemporaryDir home;
  std::unique_ptr<dev_backend::DefaultBackend> defaults;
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
  EXPECT_EQ(authRequests("/client/auth/activate"), 1);

  // A new start over the same vault restores without asking the backend.
  {
    auto second = start();
    EXPECT_TRUE(firstValue(*second).isAuthenticated());
    EXPECT_EQ(authRequests("/client/auth/refresh"), 0);
    second->dispose();
  }

  // 200 s before the access token runs out, the start refreshes it first.
  clock.advance(3400s);
  auto third = start();
  const SessionState refreshed = firstValue(*third);
  EXPECT_TRUE(refreshed.isAuthenticated());
  EXPECT_EQ(authRequests("/client/auth/refresh"), 1);

  auto controller = third->read(sessionControllerNotifierProvider);
  Running<void> revoked(controller->revoke(true));
  revoked.get();
  EXPECT_EQ(authRequests("/client/auth/logout"), 1);
  EXPECT_EQ(third->read(sessionControllerProvider).value().status, SessionStatus::signedOut);
  for (const auto& [key, value] : vault->values) {
    EXPECT_EQ(key, QString::fromLatin1(secure_storage::kLocalDeviceIdKey)) << key.toStdString();
  }
  third->dispose();
}

}  // namespace
}  // namespace qm::client::session
