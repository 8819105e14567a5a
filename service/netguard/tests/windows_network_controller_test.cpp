// The Windows consistency controller over the simulated network model, and
// the polling watcher on a fake clock.
#include <mutex>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/engine/network_configurator.hpp"
#include "service/netguard/tests/xray_runtime_config.hpp"
#include "service/netguard/windows_network_controller.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
using platform::NetworkAdapter;
using testing::xrayConfig;
using Strings = std::vector<std::string>;

// Stands in for the component that applies the network settings, so a test can see whether Repair
// called it. The alias is recorded before the failure is returned, which means a failed call is
// counted too.
class RecordingConfigurator final : public engine::XrayNetworkConfigurator {
 public:
  Status ConfigureXray(const Context&, const desktopruntime::RuntimeConfig&,
                       std::string_view alias) override {
    configured.emplace_back(alias);
    if (failure) return fail(failure);
    return {};
  }
  Status CleanupXray(const Context&, const desktopruntime::RuntimeConfig&,
                     std::string_view) override {
    return {};
  }
  Strings configured;
  Error failure;
};

class ControllerTest : public ::testing::Test {
 protected:
  // Stores a network that agrees with xrayConfig, so that each test starts without drift. The two
  // /1 routes together cover the whole IPv4 range and win over a /0 default route because they are
  // more specific.
  void SetUp() override {
    NetworkAdapter tunnel;
    tunnel.adapterName = "{70000000-0000-0000-0000-000000000040}";
    tunnel.friendlyName = "quellmark0";
    tunnel.index = 40;
    tunnel.luid = 0x1040;
    tunnel.addresses = {"10.0.0.2/24"};
    tunnel.dnsServers = {"8.8.8.8"};
    ASSERT_TRUE(net.putAdapter(tunnel));
    ASSERT_TRUE(net.putRoute({"0.0.0.0/1", 40, "10.0.0.1", 1}));
    ASSERT_TRUE(net.putRoute({"128.0.0.0/1", 40, "10.0.0.1", 1}));
  }
  // An empty result means that the network matches; otherwise it holds a code and a message.
  networkCheck verify(const desktopruntime::RuntimeConfig& cfg) {
    auto expected = controller.BuildExpected(cfg);
    EXPECT_TRUE(expected);
    return controller.Verify(Context::background(), *expected);
  }
  Status editTunnel(const std::function<void(platform::NetworkState&)>& change) {
    return net.edit([&](platform::NetworkState& s) -> Status {
      change(s);
      return {};
    });
  }

  // Declaration order matters here: net and ip take their path from dir, and the controller copies
  // the configurator pointer, so each has to be built after what it uses.
  platform::testing::TempDir dir;
  platform::SimulatedNetwork net{dir.path()};
  std::shared_ptr<platform::IpHelper> ip = platform::makeSimulatedIpHelper(dir.path());
  std::shared_ptr<RecordingConfigurator> configurator = std::make_shared<RecordingConfigurator>();
  // The inventory is read through ip when the controller asks for it, so an edit to the model
  // shows up in the next Verify.
  windowsNetworkConsistencyController controller{
      [this](const Context& ctx) { return readNativeWindowsNetworkInventory(ctx, *ip); },
      configurator};
};

TEST_F(ControllerTest, VerifyReportsTheFirstDifference) {
  // The unedited model has to pass first, or the differences found below could not be put down to
  // the edits.
  EXPECT_FALSE(verify(xrayConfig()));

  struct Case {
    std::string name;
    std::function<void(platform::NetworkState&)> change;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"extra DNS server",
       [](auto& s) {
         s.adapters[0].dnsServers = {"9.9.9.9", "1.1.1.1"};
       },
       "dns_mismatch",
       "DNS servers on quellmark0 do not match runtime bundle (observed=[1.1.1.1 9.9.9.9] "
       "expected=[8.8.8.8])"},
      {"split route gone", [](auto& s) { s.routes.pop_back(); }, "route_mismatch",
       "routes on quellmark0 do not match runtime bundle"},
      {"other address", [](auto& s) { s.adapters[0].addresses = {"10.0.0.3/24"}; },
       "network_unavailable",
       "tunnel interface \"quellmark0\" has no usable configured IPv4 address"},
      {"no IPv4 address", [](auto& s) { s.adapters[0].addresses = {"fd00::2/64"}; },
       "network_unavailable", "tunnel interface \"quellmark0\" has no IPv4 address"},
      {"adapter down", [](auto& s) { s.adapters[0].up = false; }, "network_unavailable",
       "tunnel interface \"quellmark0\" is not available"},
  };
  // Each edit starts again from this copy; otherwise the route removed by one case would still be
  // missing in the next.
  auto base = net.state();
  ASSERT_TRUE(base);
  for (const Case& c : cases) {
    ASSERT_TRUE(editTunnel([&](platform::NetworkState& s) {
      s = *base;
      c.change(s);
    })) << c.name;
    networkCheck err = verify(xrayConfig());
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Code, c.code) << c.name;
    EXPECT_EQ(err->Message, c.message) << c.name;
  }

  // The model still holds the last case, with the adapter down. A private profile gets one general
  // message for this, where the ordinary configuration names the interface.
  desktopruntime::RuntimeConfig priv = xrayConfig();
  priv.Source = desktopruntime::kRuntimeSourcePrivateProfile;
  priv.Schema = desktopruntime::kPrivateProfileSchema;
  networkCheck err = verify(priv);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "network_unavailable: private profile network state does not match imported routes or "
            "DNS");
}

// Repair may re-run the configurator only for the legacy set-up. Native and AWG tunnels are
// refused with a request to reconnect, and the empty record proves that the refusal comes before
// the configurator is called.
TEST_F(ControllerTest, RepairOnlyReappliesTheLegacySetUp) {
  desktopruntime::RuntimeConfig native = xrayConfig();
  native.WindowsNativeTUN = true;
  desktopruntime::RuntimeConfig awg;
  awg.Protocol = "amneziawg";
  awg.Server.ServerID = "de-1";
  const std::vector<std::pair<desktopruntime::RuntimeConfig, std::string>> refused = {
      {native, "route_mismatch: native Xray network drift requires tunnel reconnect"},
      {awg, "route_mismatch: AWG route/DNS drift requires tunnel reconnect"},
  };
  for (const auto& [cfg, text] : refused) {
    auto expected = controller.BuildExpected(cfg);
    ASSERT_TRUE(expected);
    networkCheck err = controller.Repair(Context::background(), *expected);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), text);
  }
  EXPECT_TRUE(configurator->configured.empty());

  auto expected = controller.BuildExpected(xrayConfig());
  ASSERT_TRUE(expected);
  EXPECT_FALSE(controller.Repair(Context::background(), *expected));
  EXPECT_EQ(configurator->configured, Strings{"quellmark0"});
  // The configurator's error stays readable at the end of the message, behind the route_mismatch
  // code and the repair step.
  configurator->failure = Error("QUELLMARK_LEASE_ALREADY_ACTIVE");
  networkCheck err = controller.Repair(Context::background(), *expected);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "route_mismatch: repair xray route/DNS state: QUELLMARK_LEASE_ALREADY_ACTIVE");
}

// ---- polling watcher ----------------------------------------------------------------------

class WatcherTest : public ::testing::Test {
 protected:
  // The mutex guards state, probeError and seen, which the test thread shares with the watcher's
  // probe and event callbacks.
  Result<std::string> probe(const Context&) {
    std::lock_guard lock(mu);
    if (probeError) return fail(probeError);
    return state;
  }
  // Leaving out the error clears an earlier one, so set("b") also ends a run of failed probes.
  void set(std::string s, Error err = Error()) {
    std::lock_guard lock(mu);
    state = std::move(s);
    probeError = std::move(err);
  }
  Strings events() {
    std::lock_guard lock(mu);
    return seen;
  }
  Status start() {
    return watcher.Start(Context::background(clock), [this](const networkEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back(e.Kind);
    });
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mu;
  std::string state = "a";
  Error probeError;
  Strings seen;
  // Declared last so that it is destroyed first, while the clock, mutex and state its callbacks
  // use still exist.
  pollingNetworkWatcher watcher{[this](const Context& ctx) { return probe(ctx); }, 2s};
};

TEST_F(WatcherTest, ReportsChangesAndTheThirdFailedProbeOn) {
  // Start itself probes once and keeps "a" as the baseline.
  ASSERT_TRUE(start());
  set("b");  // changed before the first tick: compared with the baseline
  clock->advance(2s);
  EXPECT_EQ(events(), Strings{"interface_changed"});
  clock->advance(2s);
  // The reported state has become the new baseline, so an unchanged "b" is not reported twice.
  EXPECT_EQ(events().size(), 1u);

  set("b", Error("probe failed"));
  // 4 s at a 2 s interval are two failed probes, still silent. The next one is the third and is
  // reported, and so is the fourth.
  clock->advance(4s);
  EXPECT_EQ(events().size(), 1u);
  clock->advance(2s);
  clock->advance(2s);
  EXPECT_EQ(events(), (Strings{"interface_changed", "probe_failed", "probe_failed"}));

  set("b");  // a success resets the count
  clock->advance(2s);
  set("", Error());  // an empty fingerprint fails too
  // Two more failures stay silent only because the good probe in between set the count back to
  // zero.
  clock->advance(4s);
  EXPECT_EQ(events().size(), 3u);
  clock->advance(2s);
  EXPECT_EQ(events().size(), 4u);

  ASSERT_TRUE(watcher.Stop());
  set("c");
  // Three intervals pass with a changed state, yet a stopped watcher reports nothing.
  clock->advance(6s);
  EXPECT_EQ(events().size(), 4u);
}

// Without a usable first fingerprint there is nothing to compare with, so Start fails at once. An
// empty state gets its own message, while a probe error is passed on unchanged.
TEST_F(WatcherTest, StartFailsWithoutABaseline) {
  set("");
  auto s = start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "network watcher fingerprint probe returned empty state");
  set("", Error("read native network routes: boom"));
  s = start();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "read native network routes: boom");
  // No polling loop may be left asleep on the clock after a failed start.
  EXPECT_EQ(clock->waiters(), 0u);
}

}  // namespace
}  // namespace qm::netguard
