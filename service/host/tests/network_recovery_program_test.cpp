// Start-up of the real QuellmarkTunnelService removes the network state an
// earlier run left behind: NRPT rules of watchdogs that did not clean up,
// and the routes, address and DNS servers of a legacy Xray lease.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/process/process.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/registry.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
using platform::NetworkRoute;

class NetworkRecoveryProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = qm::test_support::makeTempDir("qm-netrecovery");
    service = std::make_unique<testing::InstalledService>(root, QM_PIPE_PROBE_PATH);
    ASSERT_TRUE(service->installed());
  }
  void TearDown() override {
    service.reset();
    qm::test_support::removeTempDir(root);
  }
  fs::path sim() const { return service->sim(); }
  fs::path stateDir() const { return service->stateDir(); }
  fs::path leasePath() const { return stateDir() / "legacy-xray-network-lease.json"; }

  std::string trace() const {
    std::ifstream in(stateDir() / "service-startup.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root;
  std::unique_ptr<testing::InstalledService> service;
};

TEST_F(NetworkRecoveryProgramTest, AnOwnedNRPTRuleAndALegacyLeaseAreGoneAfterStartUp) {
  // What a killed earlier run leaves: its watchdog's rule beside someone
  // else's, and a configured legacy adapter with its lease file.
  platform::SimulatedNrpt nrpt(sim());
  ASSERT_TRUE(nrpt.addRule({"",
                            "Quellmark.NativeTUN.00112233445566778899aabbccddeeff",
                            {"."},
                            {"10.0.0.1"},
                            "Quellmark native TUN DNS lease"}));
  ASSERT_TRUE(nrpt.addRule({"", "Corporate", {"corp.example"}, {"192.0.2.53"}, ""}));

  platform::SimulatedNetwork net(sim());
  ASSERT_TRUE(net.putAdapter({"{E0000000-0000-0000-0000-000000000003}",
                              "Ethernet",
                              "Wired",
                              3,
                              3,
                              true,
                              {"192.168.1.10/24"}}));
  ASSERT_TRUE(net.putAdapter({"{70000000-0000-0000-0000-000000000040}",
                              "quellmark0",
                              "Tunnel",
                              40,
                              40,
                              true,
                              {"10.0.0.2/24"},
                              1,
                              {"10.0.0.1"}}));
  for (const NetworkRoute& r : {NetworkRoute{"0.0.0.0/0", 3, "192.168.1.1", 25},
                                NetworkRoute{"203.0.113.7/32", 3, "192.168.1.1", 1},
                                NetworkRoute{"0.0.0.0/1", 40, "10.0.0.1", 1},
                                NetworkRoute{"128.0.0.0/1", 40, "10.0.0.1", 1}}) {
    ASSERT_TRUE(net.putRoute(r));
  }
  fs::create_directories(stateDir());
  fs::permissions(stateDir(), fs::perms::owner_all);
  std::ofstream(leasePath()) << R"({"version":1,"sessionId":"earlier","alias":"quellmark0",)"
                                R"("tunnelGuid":"{70000000-0000-0000-0000-000000000040}",)"
                                R"("tunnelIfIndex":40,)"
                                R"("underlayGuid":"{E0000000-0000-0000-0000-000000000003}",)"
                                R"("underlayIfIndex":3,"tunnelIPv4":"10.0.0.2","dns":["10.0.0.1"],)"
                                R"("routes":[{"prefix":"203.0.113.7/32","ifIndex":3,)"
                                R"("nextHop":"192.168.1.1","metric":1,"underlay":true},)"
                                R"({"prefix":"0.0.0.0/1","ifIndex":40,"nextHop":"10.0.0.1",)"
                                R"("metric":1,"underlay":false},{"prefix":"128.0.0.0/1",)"
                                R"("ifIndex":40,"nextHop":"10.0.0.1","metric":1,)"
                                R"("underlay":false}]})";

  ASSERT_EQ(service->start(), 0) << service->output();

  auto rules = nrpt.rules();
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ((*rules)[0].displayName, "Corporate");

  EXPECT_FALSE(fs::exists(leasePath()));
  auto state = net.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
  for (const auto& a : state->adapters) {
    if (a.index != 40) continue;
    EXPECT_TRUE(a.addresses.empty());
    EXPECT_TRUE(a.dnsServers.empty());
  }
  const std::string t = trace();
  EXPECT_NE(t.find("firewall: powershell elapsed_ms="), std::string::npos) << t;
  EXPECT_EQ(t.find("failed=true"), std::string::npos) << t;
  EXPECT_EQ(t.find("native NRPT recovery requires attention"), std::string::npos) << t;
  EXPECT_EQ(t.find("owned network recovery remains pending"), std::string::npos) << t;
}

// An interpreter that never returns holds up neither the start nor the
// stop: each start-up step that runs a script ends at its own deadline, the
// recovery stays pending, and the service runs.
TEST_F(NetworkRecoveryProgramTest, AHungInterpreterAtStartUpLeavesOnlyTheRecoveryPending) {
  platform::SimulatedNrpt nrpt(sim());
  ASSERT_TRUE(nrpt.addRule({"",
                            "Quellmark.NativeTUN.00112233445566778899aabbccddeeff",
                            {"."},
                            {"10.0.0.1"},
                            "Quellmark native TUN DNS lease"}));
  fs::create_directories(sim() / "powershell");
  std::ofstream(sim() / "powershell" / "outcome.json") << R"({"hang": true})";

  ASSERT_EQ(service->start(), 0) << service->output();
  EXPECT_EQ(nlohmann::json::parse(testing::readFile(service->statusFile()))["state"], 4);
  const std::string t = trace();
  EXPECT_NE(t.find("start: native NRPT recovery requires attention"), std::string::npos) << t;
  EXPECT_NE(t.find("start: owned network recovery remains pending"), std::string::npos) << t;
  EXPECT_NE(t.find("start: ready"), std::string::npos) << t;

  ASSERT_EQ(service->stop(), 0) << service->output();
  EXPECT_EQ(nlohmann::json::parse(testing::readFile(service->statusFile()))["state"], 1);
}

TEST_F(NetworkRecoveryProgramTest, AFreshRootStartsWithNothingToRecover) {
  ASSERT_EQ(service->start(), 0) << service->output();
  const std::string t = trace();
  EXPECT_NE(t.find("start: pipe server start ok"), std::string::npos) << t;
  EXPECT_EQ(t.find("owned network recovery remains pending"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(sim() / "nrpt")) << "no NRPT store was made up";
}

}  // namespace
}  // namespace qm::host
