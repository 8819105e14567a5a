/*
 * Checks when the app may watch the physical network and when automatic connecting may sample it.
 * The fixture overrides the vault, lifecycle, platform name, tunnel bridge and clock, so each test
 * controls every one of these inputs and time moves only when it advances the clock. The decisions
 * are read from providers, and the bridge's call list shows whether the host was asked at all.
 */
#include "client/app/features/settings/network_trust_settings.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using tunnel::PhysicalNetworkSnapshot;

class NetworkTrustSettingsTest : public ::testing::Test {
 protected:
  void start(QString platform = QStringLiteral("windows")) {
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        appLifecycleProvider.overrideWithValue(lifecycle),
        platform::clientPlatformProvider.overrideWithValue(std::move(platform)),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(bridge),
        clockProvider.overrideWithValue(&clock),
    });
  }
  // The container has to be disposed before the clock is flushed, because the flush is what wakes
  // the waiting sampling and lets it notice that.
  void TearDown() override {
    if (container) container->dispose();
    // Sampling still waiting on the clock sees its value gone and ends.
    clock.flush();
  }

  // Declared first and therefore destroyed last: the bridge and the container hold its address.
  VirtualScheduler clock;
  std::shared_ptr<secure_storage::SecureVault> vault =
      std::make_shared<secure_storage::PlatformSecureVault>(
          std::make_shared<secure_storage::InMemorySecureStorage>());
  std::shared_ptr<AppLifecycle> lifecycle = std::make_shared<AppLifecycle>();
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  std::unique_ptr<ProviderContainer> container;
};

TEST_F(NetworkTrustSettingsTest, LifecycleDecidesMonitoring) {
  struct Case {
    const char* platform;
    AppLifecycleState state;
    bool resumed;
    bool monitoring;
  };
  // A desktop keeps monitoring while hidden or inactive and stops only when paused, whereas
  // Android already stops when inactive. The padded " Linux " checks that the platform name is
  // matched regardless of case and surrounding spaces.
  const Case cases[] = {
      {"windows", AppLifecycleState::resumed, true, true},
      {"windows", AppLifecycleState::hidden, false, true},
      {" Linux ", AppLifecycleState::inactive, false, true},
      {"windows", AppLifecycleState::paused, false, false},
      {"android", AppLifecycleState::inactive, false, false},
  };
  for (const Case& c : cases) {
    // A new lifecycle for each case keeps the previous state from leaking in, and it must exist
    // before start, which hands it to the container.
    lifecycle = std::make_shared<AppLifecycle>();
    start(QString::fromLatin1(c.platform));
    std::vector<bool> heard;
    container->listen(networkTrustAppNetworkMonitoringProvider,
                      [&heard](const bool*, const bool& next) { heard.push_back(next); });
    lifecycle->setState(c.state);
    EXPECT_EQ(container->read(networkTrustAppResumedProvider), c.resumed) << c.platform;
    EXPECT_EQ(container->read(networkTrustAppNetworkMonitoringProvider), c.monitoring)
        << c.platform;
    // An empty list means no change was announced, so monitoring is still at its initial true. The
    // paused case has to announce false.
    EXPECT_EQ(heard.empty() ? true : heard.back(), c.monitoring) << c.platform;
    container->dispose();
    // Leaves the pointer null so that TearDown doesn't dispose the last case's container a second
    // time.
    container.reset();
  }
}

TEST_F(NetworkTrustSettingsTest, SamplingNeedsTheFlagAndANetworkType) {
  start();
  EXPECT_FALSE(container->read(networkAutoConnectSamplingEnabledProvider));  // still loading
  runTask(container->future(networkTrustPolicyProvider));
  // With both loads finished, the false below can only come from the policy's content and no
  // longer from loading.
  runTask(container->future(networkAutoConnectEnabledProvider));
  EXPECT_FALSE(container->read(networkAutoConnectSamplingEnabledProvider));  // empty policy

  const tunnel::NetworkTrustPolicy policy({tunnel::PhysicalNetworkType::wifi}, {});
  runTask(container->read(settingsRepositoryProvider)->setNetworkTrustPolicy(policy));
  // Makes the provider read the policy again, since it still holds the empty one loaded above.
  container->invalidate(networkTrustPolicyProvider);
  runTask(container->future(networkTrustPolicyProvider));
  EXPECT_TRUE(container->read(networkAutoConnectSamplingEnabledProvider));
}

TEST_F(NetworkTrustSettingsTest, PhysicalNetworkIsUnknownWithoutTheChannelBridgeOrMonitoring) {
  start();
  const PhysicalNetworkReader reader = container->read(physicalNetworkReaderProvider);
  EXPECT_EQ(runTask(reader()), PhysicalNetworkSnapshot::unknown());

  std::vector<PhysicalNetworkSnapshot> samples;
  container->listen(physicalNetworkProvider,
                    [&samples](const AsyncValue<PhysicalNetworkSnapshot>*,
                               const AsyncValue<PhysicalNetworkSnapshot>& next) {
                      // Loading states carry no value and are skipped, so the count covers real
                      // samples only.
                      if (next.hasValue()) samples.push_back(next.value());
                    });
  clock.flush();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples.front(), PhysicalNetworkSnapshot::unknown());
  // No channel bridge: one sample, no polling.
  clock.advance(std::chrono::seconds{10});
  // Sampling runs every 5 seconds where it polls, so ten seconds would have added two samples.
  EXPECT_EQ(samples.size(), 1u);

  lifecycle->setState(AppLifecycleState::paused);
  EXPECT_EQ(runTask(reader()), PhysicalNetworkSnapshot::unknown());
  // Covers the whole test: neither the reader nor the listener reached the bridge, so the unknown
  // results weren't answers from the host.
  EXPECT_TRUE(bridge->calls.empty());
}

}  // namespace
}  // namespace qm::client::settings
