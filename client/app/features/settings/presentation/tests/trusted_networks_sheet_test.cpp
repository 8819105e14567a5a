#include "client/app/features/settings/presentation/trusted_networks_sheet.hpp"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::settings {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using tunnel::NetworkIdentity;
using tunnel::NetworkIdentityKind;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;

struct TrustedNetworksSheetModelTest : ::testing::Test {
  void SetUp() override {
    network.platform = QStringLiteral("windows");
    network.type = PhysicalNetworkType::ethernet;
    network.identity = NetworkIdentity{
        QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
        QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), QStringLiteral("Office LAN")};
    network.available = true;
    network.validated = true;
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        appLifecycleProvider.overrideWithValue(std::make_shared<AppLifecycle>()),
        platform::clientPlatformProvider.overrideWithValue(QStringLiteral("windows")),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock)),
        clockProvider.overrideWithValue(&clock),
        physicalNetworkReaderProvider.overrideWithValue(
            [this] { return client::testing::readyTask(network); }),
    });
  }
  void TearDown() override {
    container->dispose();
    clock.flush();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) {
      clock.flush();
      drainEvents();
    }
  }
  // Whether the operation ended well.
  bool finished(QObject* operation) {
    QSignalSpy spy(operation, SIGNAL(finished(bool)));
    settle();
    if (spy.isEmpty()) spy.wait(1000);
    EXPECT_EQ(spy.size(), 1);
    return !spy.isEmpty() && spy.first().first().toBool();
  }

  VirtualScheduler clock;
  std::shared_ptr<secure_storage::testing::MemoryVault> vault =
      std::make_shared<secure_storage::testing::MemoryVault>();
  PhysicalNetworkSnapshot network;
  std::unique_ptr<ProviderContainer> container;
};

TEST_F(TrustedNetworksSheetModelTest, ShowsThePolicyAndTheNetworkAndRunsTheActions) {
  TrustedNetworksSheetModel model(*container);
  settle();
  ASSERT_TRUE(model.policyLoaded());
  EXPECT_TRUE(model.trusted().isEmpty());
  QVariantMap current = model.network().toMap();
  EXPECT_EQ(current.value("type").toString(), QStringLiteral("ethernet"));
  EXPECT_EQ(current.value("label").toString(), QStringLiteral("Office LAN"));
  EXPECT_TRUE(current.value("canTrust").toBool());
  EXPECT_FALSE(current.value("trusted").toBool());

  EXPECT_TRUE(finished(model.trustCurrentNetwork()));
  settle();
  ASSERT_EQ(model.trusted().size(), 1);
  EXPECT_EQ(model.trusted().first().toMap().value("label").toString(),
            QStringLiteral("Office LAN"));
  EXPECT_TRUE(model.network().toMap().value("trusted").toBool());

  EXPECT_TRUE(
      finished(model.setAutoConnectOn({QStringLiteral("wifi"), QStringLiteral("ethernet")})));
  EXPECT_EQ(model.autoConnectOn(), (QStringList{"wifi", "ethernet"}));
  EXPECT_FALSE(finished(model.setAutoConnectOn({QStringLiteral("other")})));
  EXPECT_FALSE(finished(model.setAutoConnectOn({QStringLiteral("bluetooth")})));

  EXPECT_TRUE(finished(model.untrust(QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"))));
  EXPECT_TRUE(model.trusted().isEmpty());

  // A network behind a captive portal is not verified and cannot be trusted.
  network.captivePortal = true;
  EXPECT_FALSE(finished(model.trustCurrentNetwork()));
  settle();
  current = model.network().toMap();
  EXPECT_TRUE(current.value("notVerified").toBool());
  EXPECT_FALSE(current.value("canTrust").toBool());
}

}  // namespace
}  // namespace qm::client::settings
