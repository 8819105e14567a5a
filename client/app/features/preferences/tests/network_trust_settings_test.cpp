/*
 * Exercises network trust and auto-connect through a provider container whose vault, lifecycle,
 * platform, bridge and clock are replaced. The current network comes from one of two places: a
 * scripted snapshot that overrides the reader, or a host on a local messenger that the real reader
 * asks through the channel bridge. A test prepares these first and then calls a start function,
 * because the overrides are fixed when the container is built. Time moves only when a test moves
 * the virtual clock, so time-outs and poll intervals can be checked to the half second.
 */
#include "client/app/features/preferences/application/network_trust_settings.hpp"

#include "client/app/features/preferences/application/network_trust_controller.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/completed_result.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/tunnel_api/channels.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;
using tunnel::NetworkIdentity;
using tunnel::NetworkIdentityKind;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;

// A host on the channel (the only bridge whose network is polled) that
// answers the physical network read with `network`, or keeps the read
// unanswered while `silentReads` lasts.
struct NetworkHost {
  tunnel_api::LocalBinaryMessenger messenger;
  // The id and label here must stay equal to those in homeWifi(), since the polling tests compare
  // the decoded identity with it.
  std::string network =
      R"({"platform":"windows","type":"wifi","attachment_id":"adapter-1","available":true,)"
      R"("validated":true,"captive_portal":false,)"
      R"("identity":{"platform":"windows","kind":"windowsProfile",)"
      R"("id":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","label":"Home"}})";
  // Counts down with each read left unanswered, so a value of 1 silences the first read and lets
  // the second be answered.
  int silentReads = 0;
  int reads = 0;
  // Kept so that a test can answer a silent read later, with content of its choice.
  std::vector<tunnel_api::BinaryMessenger::Responder> unanswered;

  NetworkHost() {
    // The handler captures this, so the host must stay at its address for as long as the messenger
    // can call it.
    messenger.setMessageHandler(
        tunnel_api::hostApiChannel(u"TunnelControlApi", u"getPhysicalNetwork"),
        [this](const QByteArray&, tunnel_api::BinaryMessenger::Responder respond) {
          // Counted before the silent branch, so unanswered reads are included in the total.
          ++reads;
          if (silentReads > 0) {
            --silentReads;
            unanswered.push_back(std::move(respond));
            return;
          }
          respond(answer());
        });
  }
  // Encodes whatever `network` holds at the time of the call. A test can therefore build an
  // outdated answer, put the old text back and send the outdated one afterwards.
  QByteArray answer() const {
    return tunnel_api::tunnelCodec().encode(
        tunnel_api::EncodableValue(tunnel_api::EncodableList{tunnel_api::EncodableValue(network)}));
  }
};

// Only the label can vary. The same id under another label stands for a network that was renamed.
NetworkIdentity homeWifi(QString label = QStringLiteral("Home")) {
  return NetworkIdentity{QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
                         QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"), std::move(label)};
}

PhysicalNetworkSnapshot wifiOn(NetworkIdentity identity) {
  PhysicalNetworkSnapshot s;
  s.platform = QStringLiteral("windows");
  s.type = PhysicalNetworkType::wifi;
  s.attachmentId = QStringLiteral("adapter-1");
  s.identity = std::move(identity);
  s.available = true;
  s.validated = true;
  return s;
}

class NetworkTrustSettingsTest : public ::testing::Test {
 protected:
  // Without a host argument the fake bridge is used, which is not a channel bridge, so the real
  // reader reports the unknown network.
  void start(QString platform = QStringLiteral("windows"),
             std::shared_ptr<tunnel::TunnelHostBridge> host = nullptr) {
    std::vector<ProviderOverride> overrides{
        secure_storage::secureVaultProvider.overrideWithValue(vault),
        appLifecycleProvider.overrideWithValue(lifecycle),
        platform::clientPlatformProvider.overrideWithValue(std::move(platform)),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(host ? host : bridge),
        clockProvider.overrideWithValue(&clock),
    };
    if (scriptedNetwork) {
      // The lambda reads scriptedNetwork at each call, so a test may assign another snapshot after
      // start(). It must have held a value before start(), or the real reader stays in place, and
      // it must not be emptied afterwards.
      overrides.push_back(physicalNetworkReaderProvider.overrideWithValue(
          [this] { return client::testing::readyTask(*scriptedNetwork); }));
    }
    container = std::make_unique<ProviderContainer>(std::move(overrides));
  }
  void startWithChannelBridge() {
    start(QStringLiteral("windows"),
          std::make_shared<tunnel::ChannelTunnelHostBridge>(
              host.messenger, tunnel::ChannelTunnelHostBridge::Options{}));
  }
  // Lets the clock run in steps, delivering the host's messages in between.
  void advance(std::chrono::milliseconds by) {
    // Small steps let a reply set its next timer near the right moment; one large jump would
    // deliver the reply only after all the time had passed. For example, 2500 ms becomes five
    // steps of 500. A value of 0 skips the loop and only runs what is already due.
    for (auto left = by; left.count() > 0; left -= std::chrono::milliseconds{500}) {
      clock.advance(std::min(left, std::chrono::milliseconds{500}));
      client::testing::drainEvents();
    }
    clock.flush();
    client::testing::drainEvents();
  }
  std::shared_ptr<NetworkTrustController> controller() {
    return container->read(networkTrustControllerProvider);
  }
  NetworkTrustPolicy storedPolicy() {
    return runTask(container->read(settingsRepositoryProvider)->loadNetworkTrustPolicy());
  }
  NetworkTrustPolicy shownPolicy() { return container->read(networkTrustPolicyProvider).value(); }
  // The message of the StateError or ArgumentError the task ends with.
  static QString failure(QCoro::Task<void> task) {
    try {
      runTask(std::move(task));
    } catch (const ArgumentError& error) {
      return error.reason();
    } catch (const ClientException& error) {
      return error.message();
    }
    // Reached when the task ends without an error, so an empty string means success. Other
    // exception types pass through and fail the test.
    return {};
  }
  void TearDown() override {
    // LifecycleDecidesMonitoring resets the container itself, so there may be none left here.
    if (container) container->dispose();
    // Sampling still waiting on the clock sees its value gone and ends.
    clock.flush();
  }

  // Declared before the bridge and the container, which hold pointers to it, so that it is
  // destroyed after them.
  VirtualScheduler clock;
  std::shared_ptr<secure_storage::SecureVault> vault =
      std::make_shared<secure_storage::PlatformSecureVault>(
          std::make_shared<secure_storage::InMemorySecureStorage>());
  std::shared_ptr<AppLifecycle> lifecycle = std::make_shared<AppLifecycle>();
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  NetworkHost host;
  // The current network as the reader gives it; none: the real reader.
  std::optional<PhysicalNetworkSnapshot> scriptedNetwork;
  // Declared last and so destroyed first, while the clock, host and scripted network its overrides
  // refer to still exist.
  std::unique_ptr<ProviderContainer> container;
};

TEST_F(NetworkTrustSettingsTest, LifecycleDecidesMonitoring) {
  struct Case {
    const char* platform;
    AppLifecycleState state;
    bool resumed;
    bool monitoring;
  };
  // The desktop platforms keep monitoring while hidden or inactive, but paused stops it there too;
  // android and ios monitor only when resumed. " Linux " also checks that spaces and case in the
  // platform name do not matter.
  const Case cases[] = {
      {"windows", AppLifecycleState::resumed, true, true},
      {"windows", AppLifecycleState::hidden, false, true},
      {" Linux ", AppLifecycleState::inactive, false, true},
      {"windows", AppLifecycleState::paused, false, false},
      {"android", AppLifecycleState::inactive, false, false},
      {"macos", AppLifecycleState::hidden, false, true},
      {"ios", AppLifecycleState::hidden, false, false},
      {"android", AppLifecycleState::resumed, true, true},
  };
  for (const Case& c : cases) {
    // Replaced before start(), which hands the current object to the container, so that no case
    // inherits the state the previous one set.
    lifecycle = std::make_shared<AppLifecycle>();
    start(QString::fromLatin1(c.platform));
    std::vector<bool> heard;
    container->listen(networkTrustAppNetworkMonitoringProvider,
                      [&heard](const bool*, const bool& next) { heard.push_back(next); });
    lifecycle->setState(c.state);
    EXPECT_EQ(container->read(networkTrustAppResumedProvider), c.resumed) << c.platform;
    EXPECT_EQ(container->read(networkTrustAppNetworkMonitoringProvider), c.monitoring)
        << c.platform;
    // A listener is told only of changes. Having heard nothing counts as true, which means
    // monitoring was on from the start and stayed on.
    EXPECT_EQ(heard.empty() ? true : heard.back(), c.monitoring) << c.platform;
    container->dispose();
    container.reset();
  }
}

TEST_F(NetworkTrustSettingsTest, SamplingNeedsTheFlagAndANetworkType) {
  start();
  EXPECT_FALSE(container->read(networkAutoConnectSamplingEnabledProvider));  // still loading
  // Both values are awaited so that the next false can only come from the empty policy and not
  // from a provider that is still loading.
  runTask(container->future(networkTrustPolicyProvider));
  runTask(container->future(networkAutoConnectEnabledProvider));
  EXPECT_FALSE(container->read(networkAutoConnectSamplingEnabledProvider));  // empty policy

  const tunnel::NetworkTrustPolicy policy({tunnel::PhysicalNetworkType::wifi}, {});
  runTask(container->read(settingsRepositoryProvider)->setNetworkTrustPolicy(policy));
  // The policy went straight to the repository, past the controller, so the provider has to be
  // told to load it again.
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
                      if (next.hasValue()) samples.push_back(next.value());
                    });
  // The listener's first sample arrives through the clock, so pending work is run before the
  // samples are counted.
  clock.flush();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples.front(), PhysicalNetworkSnapshot::unknown());
  // No channel bridge: one sample, no polling.
  clock.advance(std::chrono::seconds{10});
  EXPECT_EQ(samples.size(), 1u);

  lifecycle->setState(AppLifecycleState::paused);
  EXPECT_EQ(runTask(reader()), PhysicalNetworkSnapshot::unknown());
  // Covers both direct reads and the listener: the unknown network was given without a single call
  // to the fake bridge.
  EXPECT_TRUE(bridge->calls.empty());
}

TEST_F(NetworkTrustSettingsTest, ASilentHostGivesTheUnknownNetworkAndPollingGoesOn) {
  startWithChannelBridge();
  host.silentReads = 1;
  std::vector<PhysicalNetworkSnapshot> samples;
  auto subscription = container->listen(
      physicalNetworkProvider, [&samples](const AsyncValue<PhysicalNetworkSnapshot>*,
                                          const AsyncValue<PhysicalNetworkSnapshot>& next) {
        if (next.hasValue()) samples.push_back(next.value());
      });
  // The read times out after 3 seconds: nothing at 2500 ms, the unknown network at 3000 ms. The
  // following read is due 5 seconds later, so there is still one sample at 7500 ms and a second at
  // 8000 ms.
  advance(std::chrono::milliseconds{2500});
  EXPECT_TRUE(samples.empty());
  advance(std::chrono::milliseconds{500});
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0], PhysicalNetworkSnapshot::unknown());
  // The next read comes one poll interval after the time-out, not earlier.
  advance(std::chrono::milliseconds{4500});
  EXPECT_EQ(samples.size(), 1u);
  // Shows that the host is not asked again while the poll interval is running.
  EXPECT_EQ(host.reads, 1);
  advance(std::chrono::milliseconds{500});
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].identity, homeWifi());
  EXPECT_EQ(host.reads, 2);
  subscription.close();
}

TEST_F(NetworkTrustSettingsTest, AListenerBackDuringAReadGetsANewSample) {
  startWithChannelBridge();
  host.silentReads = 1;
  std::vector<PhysicalNetworkSnapshot> samples;
  // Shared by both subscriptions, so samples holds everything either of them was given, in order.
  auto listener = [&samples](const AsyncValue<PhysicalNetworkSnapshot>*,
                             const AsyncValue<PhysicalNetworkSnapshot>& next) {
    if (next.hasValue()) samples.push_back(next.value());
  };
  auto first = container->listen(physicalNetworkProvider, listener);
  // Zero time is enough to send the read and does not bring its time-out closer.
  advance(std::chrono::milliseconds{0});
  EXPECT_EQ(host.reads, 1);
  // The listener leaves while the host is still answering and comes back;
  // then the old read ends with a network that is no longer the current one.
  first.close();
  auto second = container->listen(physicalNetworkProvider, listener);
  advance(std::chrono::milliseconds{0});
  ASSERT_EQ(host.unanswered.size(), 1u);
  // The late answer differs from the home network in both type and availability and has no
  // identity, so the checks below can tell the two apart.
  host.network = R"({"platform":"windows","type":"ethernet","available":false})";
  const QByteArray stale = host.answer();
  // Restores the default text before the late answer is released, so that any read it sets off
  // finds the home network.
  host.network = NetworkHost().network;
  host.unanswered.front()(stale);
  advance(std::chrono::milliseconds{0});
  ASSERT_FALSE(samples.empty());
  EXPECT_EQ(samples.back().identity, homeWifi());
  // Checking the last sample alone would miss an outdated one that was shown briefly and then
  // replaced.
  for (const PhysicalNetworkSnapshot& sample : samples) EXPECT_TRUE(sample.available);
  // A lower bound, because the test requires a fresh read for the second listener but does not fix
  // how many there are.
  EXPECT_GE(host.reads, 2);
  second.close();
}

TEST_F(NetworkTrustSettingsTest, TrustingMovesTheNetworkToTheEndWithItsCurrentLabel) {
  const NetworkIdentity office{QStringLiteral("windows"), NetworkIdentityKind::windowsProfile,
                               QStringLiteral("aaaaaaaa-4b5a-6978-8796-a5b4c3d2e1f0"),
                               QStringLiteral("Office")};
  // The same id as the entry stored below but with a new label, so trusting it has to replace that
  // entry and not add a second one.
  scriptedNetwork = wifiOn(homeWifi(QStringLiteral("Home 5G")));
  start();
  // Stored before the controller or the policy provider is first read, so nothing has to be
  // invalidated here.
  runTask(container->read(settingsRepositoryProvider)
              ->setNetworkTrustPolicy(NetworkTrustPolicy({}, {homeWifi(), office})));
  EXPECT_EQ(failure(controller()->trustCurrentNetwork()), QString());
  // The order changes from home, office to office, home. The vault and the provider are both
  // compared, because the controller has to save the policy and also refresh what is shown.
  const NetworkTrustPolicy expected({}, {office, homeWifi(QStringLiteral("Home 5G"))});
  EXPECT_EQ(storedPolicy(), expected);
  EXPECT_EQ(shownPolicy(), expected);

  // Untrusting removes every entry of the network, and is fine when none is.
  EXPECT_EQ(failure(controller()->untrustCurrentNetwork()), QString());
  EXPECT_EQ(storedPolicy(), NetworkTrustPolicy({}, {office}));
  EXPECT_EQ(failure(controller()->untrustCurrentNetwork()), QString());
  EXPECT_EQ(shownPolicy(), NetworkTrustPolicy({}, {office}));
}

TEST_F(NetworkTrustSettingsTest, NetworksThatCannotBeRecognisedAreRefused) {
  // This network has a full identity, so the captive portal alone is the reason trusting it is
  // refused.
  PhysicalNetworkSnapshot portal = wifiOn(homeWifi());
  portal.captivePortal = true;
  scriptedNetwork = portal;
  start();
  EXPECT_EQ(failure(controller()->trustCurrentNetwork()),
            QStringLiteral("network_identity_unavailable"));
  // Untrusting needs only an identity.
  EXPECT_EQ(failure(controller()->untrustCurrentNetwork()), QString());
  // Takes effect without a new start(), since the reader looks at the scripted value on each call.
  // Without an identity, untrusting is refused as well.
  scriptedNetwork = PhysicalNetworkSnapshot::unknown();
  EXPECT_EQ(failure(controller()->untrustCurrentNetwork()),
            QStringLiteral("network_identity_unavailable"));
  // Neither the two refusals nor the untrusting that found nothing may leave an entry behind.
  EXPECT_EQ(storedPolicy(), NetworkTrustPolicy());
}

TEST_F(NetworkTrustSettingsTest, AutoConnectTypesAndSwitch) {
  start();
  auto trust = controller();
  // Refused at once: nothing waits on the queue, nothing is stored.
  auto refused = trust->setAutoConnectOn({PhysicalNetworkType::wifi, PhysicalNetworkType::other});
  EXPECT_FALSE(trust->busy());
  EXPECT_EQ(failure(std::move(refused)), QStringLiteral("network_transport_unsupported"));
  EXPECT_EQ(storedPolicy(), NetworkTrustPolicy());

  // Changes queued together run in call order, each on what the last saved.
  auto types = SharedResult<void>::fromTask(
      trust->setAutoConnectOn({PhysicalNetworkType::wifi, PhysicalNetworkType::ethernet}));
  auto narrowed =
      SharedResult<void>::fromTask(trust->setAutoConnectOn({PhysicalNetworkType::ethernet}));
  auto enabled = SharedResult<void>::fromTask(trust->setAutoConnectEnabled(true));
  EXPECT_TRUE(trust->busy());
  // Only the last change is awaited. That the first two are complete by then shows that the queue
  // keeps call order.
  runTask(enabled.get());
  EXPECT_TRUE(types.isCompleted() && narrowed.isCompleted());
  // The second set replaces the first and is not merged with it, so wifi is gone.
  EXPECT_EQ(storedPolicy().autoConnectOn(),
            std::set<PhysicalNetworkType>{PhysicalNetworkType::ethernet});
  // Sampling depends on the flag as well as the types, so the saved flag has to be loaded before
  // it is checked.
  runTask(container->future(networkAutoConnectEnabledProvider));
  EXPECT_TRUE(container->read(networkAutoConnectSamplingEnabledProvider));

  // An empty set stops sampling though auto-connect stays on.
  runTask(trust->setAutoConnectOn({}));
  EXPECT_FALSE(container->read(networkAutoConnectSamplingEnabledProvider));
  EXPECT_TRUE(runTask(container->read(settingsRepositoryProvider)->readAutoConnectEnabled()));
}

}  // namespace
}  // namespace qm::client::settings
