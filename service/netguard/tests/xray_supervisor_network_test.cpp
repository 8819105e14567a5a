// The Xray supervisor over the real network configurators: the engine
// stand-ins run the session, the PowerShell stand-in carries out the legacy
// scripts and the NRPT watchdog on the simulated network and NRPT store.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/phase.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/tests/engine_test_support.hpp"
#include "service/engine/xray_supervisor.hpp"
#include "service/netguard/nrpt_lease.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/tests/env_guard.hpp"
#include "service/netguard/xray_network.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/registry.hpp"

namespace qm::netguard {
namespace {

namespace fs = std::filesystem;
using engine::Phase;
using engine::XraySupervisor;
using engine::XraySupervisorOptions;
using platform::NetworkRoute;

// Fixture in which the supervisor's IP helper and the checks in the tests both work on the
// simulated machine at install_.sim(), so whatever a session leaves behind shows up in routes()
// and nrptRules().
class SupervisorNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp());
    fs::create_directories(stateDir());
    env_.set("PATH", std::string(QM_POWERSHELL_STAND_IN_DIR) + ":/usr/bin:/bin");
    env_.set("TMP", tmp().native());
    // A value inherited from the shell that runs the tests would otherwise carry over into them.
    env_.unset(std::string(kKeepPowerShellScriptsVariable));
    // The machine's physical network: one wired adapter with the default route.
    platform::SimulatedNetwork net(install_.sim());
    ASSERT_TRUE(net.putAdapter({"{E0000000-0000-0000-0000-000000000003}",
                                "Ethernet",
                                "Wired",
                                3,
                                3,
                                true,
                                {"192.168.1.10/24"}}));
    // expectOnlyThePhysicalNetwork() compares the whole route table with this single route, so a
    // route added here has to be added there too.
    ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 25}));
    ipHelper_ = platform::makeSimulatedIpHelper(install_.sim());
  }

  // Both configurators are filled in because the tests start legacy as well as native sessions
  // from the same options.
  XraySupervisorOptions options() {
    XraySupervisorOptions o;
    o.BinaryPath = install_.xray().string();
    o.ConfigPath = install_.sessionFile().string();
    o.AssetDirectory = install_.runtimeDir().string();
    o.Tun2SocksBinaryPath = install_.tun2socks().string();
    o.Launcher = std::make_shared<engine::ExecProcessLauncher>(o.BinaryPath, o.AssetDirectory);
    o.Logger = log_.sink();
    o.NetworkConfigurator = std::make_shared<powerShellXrayNetworkConfigurator>(
        std::make_shared<execPowerShellRunner>(),
        [this](const Context& ctx, std::string_view alias) {
          // The callback reads ipHelper_ through the fixture, so SetUp() must have run and the
          // supervisor must not outlive the fixture; each test keeps its supervisor as a local of
          // the test body.
          return waitForXrayTunnelInterface(ctx, *ipHelper_, alias);
        },
        leasePath());
    o.NativeNetworkConfigurator = newNativeXrayNetworkConfigurator(ipHelper_);
    o.NativeTUN = compiler::test::serviceNativeTUN();
    return o;
  }

  fs::path tmp() const { return install_.sim().parent_path() / "tmp"; }
  fs::path stateDir() const { return install_.sim().parent_path() / "state"; }
  fs::path leasePath() const { return stateDir() / "legacy-xray-network-lease.json"; }
  // A failed read gives an empty list, which then fails the comparison with the expected routes
  // instead of dereferencing an error.
  std::vector<NetworkRoute> routes() const {
    auto r = platform::SimulatedNetwork(install_.sim()).routes();
    return r ? *r : std::vector<NetworkRoute>{};
  }
  std::vector<platform::NrptRule> nrptRules() const {
    auto r = platform::SimulatedNrpt(install_.sim()).rules();
    return r ? *r : std::vector<platform::NrptRule>{};
  }
  // Success becomes the empty string, so comparing with "" prints the error text when a call
  // fails.
  std::string text(const qm::Status& s) { return s ? std::string() : s.error().text(); }

  // Only the physical network is left.
  void expectOnlyThePhysicalNetwork() {
    // The adapter's removal is awaited before the route table is read, so the comparison sees the
    // state after teardown.
    EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
    EXPECT_EQ(routes(), (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
    EXPECT_FALSE(fs::exists(leasePath()));
  }

  engine::testing::Install install_;
  testing::EnvGuard env_;
  engine::testing::LogLines log_;
  std::shared_ptr<platform::IpHelper> ipHelper_;
};

TEST_F(SupervisorNetworkTest, LegacySessionOwnsAddressRoutesAndDNSUntilStop) {
  XraySupervisor sup(options());
  const auto cfg = compiler::test::legacyXray();
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "")
      << ::testing::PrintToString(log_.lines());

  auto tunnel = install_.adapter("quellmark0");
  // Fatal, because the pointer is dereferenced in the lines that follow.
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->addresses, std::vector<std::string>{"10.0.0.2/24"});
  EXPECT_EQ(tunnel->dnsServers, std::vector<std::string>{"10.8.0.1"});
  const auto all = routes();
  for (const NetworkRoute& want : {NetworkRoute{"198.51.100.7/32", 3, "192.168.1.1", 1},
                                   NetworkRoute{"0.0.0.0/1", tunnel->index, "10.0.0.1", 1},
                                   NetworkRoute{"128.0.0.0/1", tunnel->index, "10.0.0.1", 1}}) {
    EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want.prefix;
  }
  ASSERT_TRUE(fs::exists(leasePath()));
  EXPECT_EQ(nlohmann::json::parse(engine::testing::readText(leasePath()))["sessionId"],
            "session-1");

  // Loopback traffic through the inlet with the session's account only.
  const auto doc = nlohmann::json::parse(engine::testing::readText(install_.sessionFile()));
  std::uint16_t port = 0;
  std::string user, pass;
  // The port and the account are taken from the session file the engine was given. If no inbound
  // carries the tag, the port stays 0 and the echo below fails.
  for (const auto& in : doc["inbounds"]) {
    if (in["tag"] == "socks-in") {
      port = in["port"];
      user = in["settings"]["accounts"][0]["user"];
      pass = in["settings"]["accounts"][0]["pass"];
    }
  }
  engine::testing::EchoServer echo;
  EXPECT_EQ(engine::testing::echoThroughSocks(port, user, pass, echo.port(), "hello"), "hello");
  // The right user with a wrong password must be turned away, which shows that the inlet checks
  // the account and does not merely accept one.
  EXPECT_EQ(engine::testing::echoThroughSocks(port, user, "wrong", echo.port(), "hello"),
            "refused: login");

  ASSERT_EQ(text(sup.Stop(Context::background())), "");
  const auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Stopped);
  // A requested stop reports exit code 0, unlike the killed core in the next test.
  EXPECT_EQ(s.ExitCode, 0);
  expectOnlyThePhysicalNetwork();
}

TEST_F(SupervisorNetworkTest, ACoreKilledFromOutsideIsCleanedUpAndAStopRepeatsTheOutcome) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  ASSERT_TRUE(install_.killXray());
  tunnel::EngineStatus s;
  // Polls up to 1000 times with 10 ms pauses, so about ten seconds at least before giving up. The
  // last status stays in s, and a timeout therefore shows as a failed Phase check below.
  for (int i = 0; i < 1000; ++i) {
    s = sup.Status();
    if (s.Phase != Phase::Running) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(s.Phase, Phase::Error);
  EXPECT_FALSE(s.Running);
  // A process ended by a signal is reported the shell's way, as 128 plus the signal number: 128 +
  // 9 = 137 for SIGKILL.
  EXPECT_EQ(s.ExitCode, 128 + SIGKILL);
  EXPECT_EQ(s.LastError, "signal: killed");
  // Checked before Stop() is called, so the cleanup must come from the supervisor noticing the
  // exit by itself.
  expectOnlyThePhysicalNetwork();
  // Stopping after the failure returns the recorded error rather than success.
  EXPECT_EQ(text(sup.Stop(Context::background())), "signal: killed");
}

TEST_F(SupervisorNetworkTest, NativeSessionHoldsAnOwnedNRPTRuleUntilStop) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "")
      << ::testing::PrintToString(log_.lines());
  auto tunnel = install_.adapter("quellmark0");
  ASSERT_TRUE(tunnel);
  EXPECT_EQ(tunnel->addresses, std::vector<std::string>{"10.0.0.2/24"});
  const auto rules = nrptRules();
  // Fatal, since rules[0] is read next and an empty list would make that access invalid.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_TRUE(isOwnedNativeNRPTName(rules[0].displayName)) << rules[0].displayName;
  EXPECT_EQ(rules[0].nameServers, std::vector<std::string>{"10.8.0.1"});
  EXPECT_EQ(sup.Status().Phase, Phase::Running);
  // The lease file belongs to the PowerShell configurator; a native session must run without
  // creating it.
  EXPECT_FALSE(fs::exists(leasePath()));

  ASSERT_EQ(text(sup.Stop(Context::background())), "");
  // The rule has to vanish with the session, or name lookups would keep going to a server
  // reachable only through the tunnel.
  EXPECT_TRUE(nrptRules().empty());
  EXPECT_EQ(sup.Status().Phase, Phase::Stopped);
  expectOnlyThePhysicalNetwork();
}

}  // namespace
}  // namespace qm::netguard
