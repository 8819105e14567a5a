// The kill switch of the real QuellmarkTunnelService in the simulation: the
// filters an earlier run left behind are reported armed after a restart,
// and turning the kill switch off removes everything the service owns.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/host/tests/pipe_client.hpp"
#include "service/netguard/firewall_controller.hpp"
#include "service/netguard/kill_switch_profile.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using testing::Probe;

class KillSwitchProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qm::test_support::makeTempDir("qm-killswitch");
    service = std::make_unique<testing::InstalledService>(root, QM_PIPE_PROBE_PATH);
    ASSERT_TRUE(service->installed());
  }
  void TearDown() override {
    service.reset();
    qm::test_support::removeTempDir(root);
  }

  fs::path sim() const { return service->sim(); }

  // What an earlier run of the service leaves: its tunnel adapter and an
  // armed kill switch for an Xray Reality bundle.
  std::size_t armAsAnEarlierRunWould() {
    platform::SimulatedNetwork net(sim());
    EXPECT_TRUE(net.putAdapter({"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                                "quellmark0",
                                "Quellmark Tunnel",
                                12,
                                0x0006000000001234ull,
                                true,
                                {"10.0.0.2/24"}}));
    desktopruntime::runtimeBundleEnvelope env;
    env.Protocol = "xray.reality";
    env.Routing.mode = "full_tunnel";
    env.Server.ServerID = "de-fra-1";
    env.Server.BootstrapIPs = {"203.0.113.9"};
    env.Server.Port = 443;
    auto profile = netguard::compileKillSwitchProfile(&env, {}, QM_TUNNEL_SERVICE_PATH);
    EXPECT_TRUE(profile);
    auto controller = netguard::newPlatformFirewallController(sim());
    auto st = controller->Apply(Context::background(), *profile);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    auto filters = platform::SimulatedFilterEngineControl(sim()).filters();
    EXPECT_TRUE(filters);
    return filters ? filters->size() : 0;
  }

  fs::path root;
  std::unique_ptr<testing::InstalledService> service;
};

TEST_F(KillSwitchProgramTest, ReportsAnEarlierRunsFiltersAndRemovesThemWhenTurnedOff) {
  const std::size_t installed = armAsAnEarlierRunWould();
  ASSERT_GT(installed, 0u);
  ASSERT_EQ(service->start(), 0) << service->output();

  Probe c(service->admitted().native(), service->socket());
  ASSERT_TRUE(
      c.call("1", "handshake", R"({"contract_major":1,"client_version":1})").contains("result"));
  auto snapshot = c.call("2", "get_snapshot")["result"];
  EXPECT_EQ(snapshot["kill_switch_armed"], true);
  EXPECT_EQ(snapshot["protection_reason_code"], "wfp_active");
  EXPECT_EQ(snapshot["applied_wfp_filter_count"], installed);

  auto off = c.call("3", "set_kill_switch", R"({"enabled":false})");
  ASSERT_TRUE(off.contains("result")) << off.dump();
  EXPECT_EQ(off["result"]["kill_switch_armed"], false);

  platform::SimulatedFilterEngineControl control(sim());
  EXPECT_TRUE(control.filters()->empty());
  EXPECT_TRUE(control.sublayers()->empty());
  EXPECT_TRUE(control.providers()->empty());
  snapshot = c.call("4", "get_snapshot")["result"];
  EXPECT_EQ(snapshot["kill_switch_armed"], false);
  EXPECT_EQ(snapshot["protection_reason_code"], "wfp_inactive");
  EXPECT_EQ(snapshot["applied_wfp_filter_count"], 0);
}

}  // namespace
}  // namespace qm::host
