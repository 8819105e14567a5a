// TV pairing against the development backend over loopback HTTP: the code is
// fetched, the first poll comes back authorized (the development account
// confirms every pairing), the sign-in runs with the activation code and the
// session is stored.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/onboarding/application/tv_pairing_controller.hpp"
#include "client/app/features/session/application/session_controller.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/core/clock_provider.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "tools/dev_backend/dev_backend_defaults.hpp"

namespace qm::client::onboarding {
namespace {

using namespace std::chrono_literals;
using network::testing::ControlPlaneFixture;
using network::testing::pumpUntil;
using network::testing::Running;
using secure_storage::testing::MemoryVault;

class TvPairingBackend : public ControlPlaneFixture {
 protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    backend = std::shared_ptr<network::HttpControlPlaneClient>(makeClient());
    dev_backend::DefaultBackendOptions options;
    options.bundleDirectory = QStringLiteral(QM_TEST_BUNDLES);
    options.signingSeed = std::string(32, '\x02');
    options.signingKeyId = "dev-backend";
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

  std::unique_ptr<ProviderContainer> start() {
    auto repo = std::make_shared<session::SessionRepository>(
        backend, vault, &clock, &tunnel::NativeReconnectAuthority::instance());
    session::BrowserAuthBrokerOptions o;
    o.vault = vault;
    o.webBaseUrl = QStringLiteral("https://quellmark.example");
    o.clock = &clock;
    o.openUrl = [](const QUrl&) { return true; };
    o.linkSource = std::make_shared<session::AppLinksBrowserAuthLinkSource>(
        std::make_shared<platform::testing::FakeDeepLinkSource>());
    o.pendingFilePath = home.filePath(QStringLiteral("browser_auth_pending.json"));
    o.log = [](const QString&) {};
    return std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&clock),
        session::sessionRepositoryProvider.overrideWithValue(repo),
        session::browserAuthBrokerProvider.overrideWithValue(
            std::make_shared<session::BrowserAuthBroker>(std::move(o))),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(bridge))});
  }

  int requests(const char* what) const {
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

TEST_F(TvPairingBackend, TheFirstPollIsAuthorizedAndTheSessionIsStored) {
  auto container = start();
  {
    Running<session::SessionState> first(container->future(session::sessionControllerProvider));
    ASSERT_EQ(first.get().status, session::SessionStatus::signedOut);
  }
  auto pairing = container->read(tvPairingControllerProvider);
  Running<void> started(pairing->start());
  started.get();
  const TvPairingState pending = pairing->state();
  ASSERT_EQ(pending.status, TvPairingStatus::pending)
      << pending.errorCode.value_or(QString()).toStdString();
  ASSERT_TRUE(pending.userCode && pending.verificationUriComplete);
  EXPECT_EQ(*pending.verificationUriComplete,
            QStringLiteral("/tv?code=") + QString(*pending.userCode).remove(QLatin1Char('-')));
  EXPECT_EQ(
      tvPairingLink(QStringLiteral("https://quellmark.example"), *pending.verificationUriComplete),
      QStringLiteral("https://quellmark.example") + *pending.verificationUriComplete);

  clock.advance(5s);
  ASSERT_TRUE(pumpUntil([&] {
    const auto status = pairing->state().status;
    return status == TvPairingStatus::authenticated || status == TvPairingStatus::failed;
  }));
  EXPECT_EQ(pairing->state().status, TvPairingStatus::authenticated)
      << pairing->state().errorCode.value_or(QString()).toStdString();
  EXPECT_EQ(requests("/client/auth/device-authorizations/poll"), 1);
  EXPECT_EQ(requests("/client/auth/activate"), 1);
  EXPECT_TRUE(container->read(session::sessionControllerProvider).value().isAuthenticated());
  EXPECT_TRUE(vault->values.contains(QStringLiteral("session_record_v1")));
  container->dispose();
}

}  // namespace
}  // namespace qm::client::onboarding
