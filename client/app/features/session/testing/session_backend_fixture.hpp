#pragma once
// The client's sign-in world over the development backend's own replies,
// served in-process on virtual time: the real session repository and
// browser sign-in broker over an in-memory vault, and a scripted host
// bridge. Each start() is a client start over the same vault and backend.

#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_defaults_server.hpp"

namespace qm::client::session::testing {

class SessionBackendFixture : public network::testing::ControlPlaneFixture {
 protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    backend = std::shared_ptr<network::HttpControlPlaneClient>(makeClient());
    defaults = client::testing::serveDevBackendDefaults(primary, clock, '\x02');
    ASSERT_TRUE(defaults);
  }

  // A client start: a new container over the same vault and backend, whose
  // broker hands email trial links to `onEmailTrialLink`.
  std::unique_ptr<ProviderContainer> start(
      std::function<QCoro::Task<bool>(QUrl)> onEmailTrialLink = {}) {
    auto repo = std::make_shared<SessionRepository>(backend, vault, &clock,
                                                    &tunnel::NativeReconnectAuthority::instance());
    BrowserAuthBrokerOptions o;
    o.vault = vault;
    o.webBaseUrl = QStringLiteral("https://quellmark.example");
    o.clock = &clock;
    o.openUrl = [](const QUrl&) { return true; };
    o.onEmailTrialLink = std::move(onEmailTrialLink);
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

  // How many requests the backend had for the API path `what`.
  int requests(const char* what) const {
    int n = 0;
    for (const auto& request : primary.requests()) {
      if (request.path == path(what)) ++n;
    }
    return n;
  }

  std::shared_ptr<secure_storage::testing::MemoryVault> vault =
      std::make_shared<secure_storage::testing::MemoryVault>();
  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>();
  QTemporaryDir home;
  std::unique_ptr<dev_backend::DefaultBackend> defaults;
};

}  // namespace qm::client::session::testing
