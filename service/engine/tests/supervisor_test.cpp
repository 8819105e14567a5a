#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "qm/build_settings.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/phase.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/tests/engine_test_support.hpp"
#include "service/engine/xray_supervisor.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
using desktopruntime::RuntimeConfig;
using namespace std::chrono_literals;
using testing::Install;
using testing::LogLines;
using testing::RecordingConfigurator;

// Holds what a client needs to log in to the loopback SOCKS inlet. Port 0 with an empty account
// means that no inlet was found.
struct Inlet {
  std::uint16_t port = 0;
  std::string user;
  std::string pass;
};

// The session inlet as the session file names it.
Inlet inletOf(const fs::path& sessionFile) {
  auto doc = nlohmann::json::parse(testing::readText(sessionFile));
  for (const auto& in : doc["inbounds"]) {
    // The first inbound with this tag wins, and only its first account is read.
    if (in["tag"] == "socks-in") {
      const auto& account = in["settings"]["accounts"][0];
      return {in["port"].get<std::uint16_t>(), account["user"], account["pass"]};
    }
  }
  return {};
}

// GoogleTest builds a new fixture for each test, so the call lists start empty. The supervisors
// are locals of the test bodies and are destroyed before the recorders and the log they refer to.
class SupervisorTest : public ::testing::Test {
 protected:
  // The supervisor shares the two recorders with the fixture, so a test can still inject a failure
  // or read the calls after the supervisor was built.
  XraySupervisorOptions options(bool withTun2socks = true) {
    XraySupervisorOptions o = install_.supervisorOptions();
    if (!withTun2socks) o.Tun2SocksBinaryPath.clear();
    o.Logger = log_.sink();
    o.NetworkConfigurator = legacy_;
    o.NativeNetworkConfigurator = native_;
    return o;
  }
  // Setting NativeTUN is what puts the service in native mode; the two configurators are passed in
  // both modes. The hook goes on the shared recorder and therefore stays for the rest of the test.
  XraySupervisorOptions nativeOptions() {
    // As the real native configurator does, wait for the core's adapter.
    native_->onConfigure([this] { return install_.waitAdapter("quellmark0", true); });
    XraySupervisorOptions o = options();
    o.NativeTUN = compiler::test::serviceNativeTUN();
    return o;
  }
  // Comparing this text with "" prints the actual error when a check fails, where a plain truth
  // check would print only false.
  std::string text(const qm::Status& s) { return s ? std::string() : s.error().text(); }

  Install install_;
  LogLines log_;
  std::shared_ptr<RecordingConfigurator> legacy_ = std::make_shared<RecordingConfigurator>();
  std::shared_ptr<RecordingConfigurator> native_ = std::make_shared<RecordingConfigurator>();
};

TEST(IsConnectionLogLine, DropsOnlyTheCoresAccessLines) {
  // The word counts only with a plain space on both sides: at the start or the end of a line, or
  // between tabs, the line is kept. In the JSON form the [TCP] and [UDP] marks are dropped and
  // [ICMP] is kept.
  const struct {
    const char* line;
    bool dropped;
  } cases[] = {
      {"2026/01/01 from 127.0.0.1:5000 accepted tcp:example.com:443 [socks-in -> proxy]", true},
      {"accepted at the start", false},
      {"ends with accepted", false},
      {"tab\taccepted\tlater", false},
      {R"({"level":"info","msg":"[TCP] 10.0.0.2:5000 --> 1.1.1.1:443"})", true},
      {R"({"level":"info","msg":"[UDP] 10.0.0.2:5000 --> 1.1.1.1:53"})", true},
      {R"({"level":"info","msg":"[ICMP] ping"})", false},
      {"Xray 26.10.17 started", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isConnectionLogLine(c.line), c.dropped) << c.line;
}

// A stop needs no earlier start. It succeeds, moves the phase from Idle to Stopped and turns the
// exit code from -1 to 0.
TEST_F(SupervisorTest, ANewSupervisorIsIdleAndAStopWithoutSessionReportsStopped) {
  XraySupervisor sup(options());
  auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Idle);
  EXPECT_EQ(s.Protocol, "xray.reality");
  // -1 stands for "no exit yet"; a running session reports the same value.
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_EQ(s.ConfigPath, install_.sessionFile().string());
  EXPECT_TRUE(sup.Stop(Context::background()));
  s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Stopped);
  EXPECT_EQ(s.ExitCode, 0);
  EXPECT_FALSE(s.Running);
}

// A refusal must come before the first side effect: no session file, no configurator call, and a
// phase that is still Idle, so the caller has nothing to undo.
TEST_F(SupervisorTest, RefusesBeforeWritingAnything) {
  RuntimeConfig nativeFiltering = compiler::test::nativeXray();
  // A default DNSFiltering with no rule filled in is already enough for the refusal.
  nativeFiltering.DNS.Filtering = desktopruntime::DNSFiltering{};
  RuntimeConfig smartNative = compiler::test::smartAWG();
  smartNative.WindowsNativeTUN = true;
  // Each row picks the service mode apart from the configuration, because some refusals come from
  // the pair. The native configuration in the fourth row, for one, is refused because the service
  // runs in legacy mode.
  const struct {
    const char* name;
    RuntimeConfig cfg;
    bool nativeService;
    bool launcher;
    std::string want;
  } cases[] = {
      {"no launcher", compiler::test::legacyXray(), false, false,
       "xray supervisor requires a process launcher"},
      {"smart AWG in native mode", smartNative, true, true, "awg_smart_core_unavailable"},
      {"smart AWG without a core check", compiler::test::smartAWG(), true, true,
       "awg_smart_core_unavailable"},
      {"native configuration, legacy service", compiler::test::nativeXray(), false, true,
       "xray native TUN configuration does not match service mode"},
      {"DNS filtering in native mode", nativeFiltering, true, true,
       "DNS filtering requires the tunnel SOCKS inlet"},
  };
  for (const auto& c : cases) {
    XraySupervisorOptions o = c.nativeService ? nativeOptions() : options();
    // Removing the launcher from otherwise working legacy options makes it the single reason for
    // this refusal.
    if (!c.launcher) o.Launcher.reset();
    XraySupervisor sup(o);
    EXPECT_EQ(text(sup.Start(Context::background(), c.cfg)), c.want) << c.name;
    EXPECT_FALSE(fs::exists(install_.sessionFile())) << c.name;
    EXPECT_EQ(sup.Status().Phase, Phase::Idle) << c.name;
  }
  // The recorders are shared by the rows of the table, so one check after the loop covers them
  // together.
  EXPECT_TRUE(legacy_->calls().empty());
  EXPECT_TRUE(native_->calls().empty());
}

// The Smart AWG lane needs its endpoint's local address before anything is
// written: the failure keeps the system's reason, and a machine without a
// route reads as offline (the pipe's "network_unavailable").
TEST_F(SupervisorTest, SmartAWGEndpointThatCannotBeBoundKeepsTheSystemsReason) {
  // The code decides the prefix of the text. An error without one gets "awg_endpoint_bind_failed:
  // ", while one that carries "network_unavailable" is prefixed with that code and still yields it
  // through firstCode.
  const struct {
    const char* name;
    Error bindError;
    std::string want;
    std::string code;
  } cases[] = {
      {"address not available", Error("dial udp 198.51.100.7: Cannot assign requested address"),
       "awg_endpoint_bind_failed: dial udp 198.51.100.7: Cannot assign requested address", ""},
      {"no route",
       Error("dial udp 198.51.100.7: Network is unreachable").withCode("network_unavailable"),
       "network_unavailable: dial udp 198.51.100.7: Network is unreachable", "network_unavailable"},
  };
  for (const auto& c : cases) {
    XraySupervisorOptions o = options();
    // The core check has to pass here, or the start would end with awg_smart_core_unavailable
    // before it asked for the bind address.
    o.VerifyAWGCore = [](std::string_view) -> qm::Status { return {}; };
    // Capturing the row by reference is fine because the supervisor that holds this hook ends with
    // the same loop pass.
    o.OutboundBindIP = [&c](const Context&, const RuntimeConfig&) -> Result<std::string> {
      return fail(c.bindError);
    };
    XraySupervisor sup(o);
    const qm::Status started = sup.Start(Context::background(), compiler::test::smartAWG());
    // This has to be an ASSERT, since the next lines read the error of a failed status.
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().text(), c.want) << c.name;
    EXPECT_EQ(firstCode(started.error()), c.code) << c.name;
    EXPECT_FALSE(fs::exists(install_.sessionFile())) << c.name;
    EXPECT_EQ(sup.Status().Phase, Phase::Idle) << c.name;
  }
  EXPECT_TRUE(legacy_->calls().empty());
}

TEST_F(SupervisorTest, LegacySessionCarriesLoopbackTrafficWithTheSessionAccountOnly) {
  XraySupervisor sup(options());
  const RuntimeConfig cfg = compiler::test::legacyXray();
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "");

  auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Running);
  EXPECT_TRUE(s.Running);
  EXPECT_EQ(s.ExitCode, -1);
  EXPECT_EQ(s.Protocol, "xray.reality");
  EXPECT_EQ(s.SessionID, "session-1");
  EXPECT_EQ(s.ServerID, "de-fra-01");
  EXPECT_EQ(s.BootstrapIP, "198.51.100.7");
  EXPECT_EQ(s.ConfigPath, install_.sessionFile().string());
  struct stat st {};
  ASSERT_EQ(::stat(install_.sessionFile().c_str(), &st), 0);
  // The mask removes the file type bits from st_mode. Mode 0600 matters because the file holds the
  // inlet's user and password in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(legacy_->calls(), std::vector<std::string>{"configure session-1 quellmark0"});
  EXPECT_TRUE(native_->calls().empty());

  // tun2socks holds the adapter, without an address.
  ASSERT_TRUE(install_.waitAdapter("quellmark0", true));
  EXPECT_TRUE(install_.adapter("quellmark0")->addresses.empty());

  // Read while the session is up and kept, because the check after the stop needs the same port
  // and account again.
  const Inlet inlet = inletOf(install_.sessionFile());
  testing::EchoServer echo;
  EXPECT_EQ(testing::echoThroughSocks(inlet.port, inlet.user, inlet.pass, echo.port(), "ping"),
            "ping");
  // User and password must both match: a password with one character too many fails, and so does
  // an unknown user with the right password.
  EXPECT_EQ(
      testing::echoThroughSocks(inlet.port, inlet.user, inlet.pass + "x", echo.port(), "ping"),
      "refused: login");
  EXPECT_EQ(testing::echoThroughSocks(inlet.port, "someone", inlet.pass, echo.port(), "ping"),
            "refused: login");
  EXPECT_TRUE(log_.contains("xray stdout: xray stand-in started"));

  // A requested stop ends both children and cleans up once.
  ASSERT_EQ(text(sup.Stop(Context::background())), "");
  s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Stopped);
  EXPECT_EQ(s.ExitCode, 0);
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.LastError, "");
  EXPECT_EQ(legacy_->calls(), (std::vector<std::string>{"configure session-1 quellmark0",
                                                        "cleanup session-1 quellmark0"}));
  // Passing false waits for the adapter to disappear, which shows that the process holding it has
  // ended.
  EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
  // "refused: connect" rather than "refused: login" shows that nothing listens on the port any
  // more; a live inlet would have got as far as checking the account.
  EXPECT_EQ(testing::echoThroughSocks(inlet.port, inlet.user, inlet.pass, echo.port(), "ping"),
            "refused: connect");
  // The same stop again changes nothing.
  EXPECT_EQ(text(sup.Stop(Context::background())), "");
  // Two entries are the one configure and the one cleanup, so the second stop did not clean up
  // again.
  EXPECT_EQ(legacy_->calls().size(), 2u);
}

TEST_F(SupervisorTest, ACoreKilledFromOutsideTearsTheSessionDown) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  ASSERT_TRUE(install_.waitAdapter("quellmark0", true));
  ASSERT_TRUE(install_.killXray());

  // The watcher's teardown runs on its own; wait for its outcome.
  tunnel::EngineStatus s;
  // At most 1000 waits of 10 ms, about 10 s. If the phase never leaves Running, the checks below
  // fail instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    s = sup.Status();
    if (s.Phase != Phase::Running) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(s.Phase, Phase::Error);
  EXPECT_FALSE(s.Running);
  // The shell's convention for death by a signal: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ(s.ExitCode, 128 + SIGKILL);
  EXPECT_EQ(s.LastError, "signal: killed");
  // The session's identity outlives the failure, so a status reader can still tell which server
  // was in use.
  EXPECT_EQ(s.ServerID, "de-fra-01");
  EXPECT_EQ(s.BootstrapIP, "198.51.100.7");
  EXPECT_EQ(legacy_->calls().back(), "cleanup session-1 quellmark0");
  EXPECT_TRUE(install_.waitAdapter("quellmark0", false)) << "tun2socks was not stopped";

  // A later stop repeats the outcome and runs nothing again.
  EXPECT_EQ(text(sup.Stop(Context::background())), "signal: killed");
  EXPECT_EQ(legacy_->calls().size(), 2u);
  EXPECT_EQ(sup.Status().Phase, Phase::Error);
}

TEST_F(SupervisorTest, AStartDuringATeardownIsRefused) {
  // Cleanup now blocks until it is released, which freezes the stop in the middle of its teardown.
  legacy_->holdCleanup();
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  // Declared before the thread that writes it, so the jthread is joined before this status is
  // destroyed.
  qm::Status stopped;
  std::jthread stopper([&] { stopped = sup.Stop(Context::background()); });
  // Waiting until cleanup has been entered makes the overlap certain; without it the start below
  // could run before the stop had begun.
  ASSERT_TRUE(legacy_->cleanupEntered().wait(Context::background()));
  EXPECT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())),
            "xray process is already running");
  legacy_->releaseCleanup();
  // The join makes it legal to read the thread's result, and it guarantees that the teardown is
  // over before the next start.
  stopper.join();
  EXPECT_TRUE(stopped);
  // Once the teardown has finished a new session may start.
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(SupervisorTest, AFailedTeardownReportsErrorAndItsText) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  // Injected after the start, so the session comes up normally and only its teardown fails.
  legacy_->failCleanup("cleanup broke");
  EXPECT_EQ(text(sup.Stop(Context::background())), "cleanup broke");
  auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Error);
  EXPECT_EQ(s.LastError, "cleanup broke");
  // The exit code describes the core, which ended on request, while the phase and LastError
  // describe the failed cleanup.
  EXPECT_EQ(s.ExitCode, 0);
}

TEST_F(SupervisorTest, ANetworkConfigurationFailureStopsTheChildrenAndCleansUp) {
  legacy_->failConfigure("no adapter");
  XraySupervisor sup(options());
  EXPECT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())),
            "configure xray tunnel network: no adapter");
  // Cleanup is called even though configure failed, because a failed configure may have changed
  // part of the network already.
  EXPECT_EQ(legacy_->calls(), (std::vector<std::string>{"configure session-1 quellmark0",
                                                        "cleanup session-1 quellmark0"}));
  EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
  // A failed start goes back to its caller as an error and is not kept in the status, so the phase
  // returns to Idle rather than Error.
  EXPECT_EQ(sup.Status().Phase, Phase::Idle);
  // Nothing is left running: the next start succeeds.
  legacy_->failConfigure(std::nullopt);
  EXPECT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(SupervisorTest, ABrokenNetworkOwnershipShowsAsErrorWhileRunning) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())), "");
  // The very next Status call shows the break, with no wait. The session is not torn down by it,
  // which is why Running stays true beside Phase::Error and a normal stop still succeeds.
  legacy_->breakHealth("native NRPT lease is absent");
  auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Error);
  EXPECT_EQ(s.LastError, "native NRPT lease is absent");
  EXPECT_TRUE(s.Running);
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(SupervisorTest, ACoreThatExitsBeforeItsInletFailsTheStartWithItsExitCode) {
  // Set before the start so that the launched core leaves with code 3, the number the error text
  // has to repeat.
  install_.controlXray({{"exit_code", 3}});
  XraySupervisor sup(options());
  EXPECT_EQ(text(sup.Start(Context::background(), compiler::test::legacyXray())),
            "wait for xray socks inbound: xray exited before socks inbound became ready "
            "(exit_code=3)");
  EXPECT_EQ(sup.Status().Phase, Phase::Idle);
  // The network is configured only after the inlet answers, so a core that dies earlier leaves no
  // network change to clean up.
  EXPECT_TRUE(legacy_->calls().empty());
}

TEST_F(SupervisorTest, AHungCoreFailsTheStartAfterTwelveSeconds) {
  install_.controlXray({{"hang", true}});
  auto clock = std::make_shared<FakeClock>();
  XraySupervisorOptions o = options();
  std::vector<SteadyTimePoint> probes;  // written by the start's own thread only
  // Notes the fake time of an attempt and then makes the real connection attempt, so the spacing
  // can be checked without changing the outcome.
  o.SOCKSReadyProbe = [&](const Context& ctx, std::string_view address) {
    probes.push_back(clock->steadyNow());
    return waitForTCP(ctx, address);
  };
  XraySupervisor sup(o);
  auto [result, elapsed] = testing::runOnFakeClock<std::string>(*clock, [&] {
    // The context carries the clock, so the start's waits take fake time and the test does not
    // last twelve real seconds.
    return text(sup.Start(Context::background(clock), compiler::test::legacyXray()));
  });
  // rfind with position 0 is a "starts with" test. The rest of the text holds the port and the
  // system's reason, which are not pinned here.
  EXPECT_EQ(result.rfind("wait for xray socks inbound: dial tcp 127.0.0.1:", 0), 0u) << result;
  // One attempt every 100 ms until the attempt at or after 12 s.
  ASSERT_EQ(probes.size(), 121u);
  // Attempts at 0, 100, ..., 12000 ms make 121, as both ends count. The exact span shows that the
  // time an attempt takes does not shift the schedule.
  EXPECT_EQ(probes.back() - probes.front(), 12s);
  EXPECT_EQ(sup.Status().Phase, Phase::Idle);
  EXPECT_TRUE(legacy_->calls().empty());
}

TEST_F(SupervisorTest, NativeSessionHasTheCoresOwnAdapterUntilStop) {
  XraySupervisor sup(nativeOptions());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");
  EXPECT_EQ(native_->calls(), std::vector<std::string>{"configure session-1 quellmark0"});
  EXPECT_TRUE(legacy_->calls().empty());
  ASSERT_TRUE(install_.waitAdapter("quellmark0", true));
  const auto tunnel = install_.adapter("quellmark0");
  EXPECT_EQ(tunnel->addresses, std::vector<std::string>{"10.0.0.2/24"});
  EXPECT_EQ(tunnel->dnsServers, std::vector<std::string>{"10.8.0.1"});
  auto routes = platform::SimulatedNetwork(install_.sim()).routes();
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes,
            (std::vector<platform::NetworkRoute>{{"0.0.0.0/1", tunnel->index, "0.0.0.0", 0},
                                                 {"128.0.0.0/1", tunnel->index, "0.0.0.0", 0}}));
  // No inlet in native mode without geo files, and no tun2socks.
  auto doc = nlohmann::json::parse(testing::readText(install_.sessionFile()));
  for (const auto& in : doc["inbounds"]) EXPECT_NE(in["tag"], "socks-in");
  ASSERT_EQ(text(sup.Stop(Context::background())), "");
  EXPECT_EQ(native_->calls().back(), "cleanup session-1 quellmark0");
  EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
}

TEST_F(SupervisorTest, PrivateProfileLeavesNoSessionFileAndNoCoreLine) {
  XraySupervisor sup(nativeOptions());
  const RuntimeConfig cfg = compiler::test::privateWireGuard();
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "");
  // Checked while the session is running: the file must be gone already, not just after the stop.
  EXPECT_FALSE(fs::exists(install_.sessionFile()));
  EXPECT_EQ(sup.Status().BootstrapIP, "");
  EXPECT_EQ(sup.Status().SessionID, "private-1");
  ASSERT_TRUE(install_.waitAdapter("quellmark0", true));
  ASSERT_EQ(text(sup.Stop(Context::background())), "");
  EXPECT_EQ(sup.Status().BootstrapIP, "");
  // Core output is logged with a leading "xray ", as in "xray stdout: ..." of the legacy session.
  // A line without that prefix gives npos or a later position and passes.
  for (const auto& line : log_.lines()) EXPECT_NE(line.rfind("xray ", 0), 0u) << line;
}

// A geo warm-up that does not end until the test lets it.
class StuckWarmup final : public GeoWarmup {
 public:
  qm::Status Stop(const Context& ctx) override {
    // Once released, a stop succeeds even with an ended context. Before that it waits until the
    // release or the end of the context, whichever comes first.
    if (release_.isSet()) return {};
    return release_.wait(ctx);
  }
  Event release_;
};

class StuckGeoStore final : public GeoRuleSetStore {
 public:
  // Never being ready makes the supervisor start a warm-up, which the stop then has to end.
  bool Ready(const std::vector<desktopruntime::GeoRuleSetFile>&) override { return false; }
  Result<std::shared_ptr<GeoWarmup>> StartWarm(
      const Context&, const compiler::SOCKSEndpoint&,
      const std::vector<desktopruntime::GeoRuleSetFile>&) override {
    // Hands out the shared member, so the test can release the very warm-up that the supervisor is
    // waiting for.
    return std::static_pointer_cast<GeoWarmup>(warm);
  }
  std::shared_ptr<StuckWarmup> warm = std::make_shared<StuckWarmup>();
};

TEST_F(SupervisorTest, AStopWhoseGeoWarmupWillNotEndKeepsTheSession) {
  auto store = std::make_shared<StuckGeoStore>();
  XraySupervisorOptions o = options();
  o.GeoRuleSets = store;
  XraySupervisor sup(o);
  RuntimeConfig cfg = compiler::test::legacyXray();
  cfg.Routing.GeoRuleSets = desktopruntime::GeoRuleSets{};
  cfg.Routing.GeoRuleSets->Files.push_back(
      {.FileName = "geosite.dat",
       .URL = std::string("https://") + std::string(build::kDownloadOriginHost) + "/geosite.dat",
       .SHA256 = std::string(64, 'a'),
       .Size = 10});
  ASSERT_EQ(text(sup.Start(Context::background(), cfg)), "");
  ASSERT_TRUE(install_.waitAdapter("quellmark0", true));
  EXPECT_TRUE(log_.contains("geo rule sets not ready; inline smart rules only"));

  auto clock = std::make_shared<FakeClock>();
  // The caller's context has no deadline, so the "context deadline exceeded" below comes from the
  // supervisor's own limit on the warm-up.
  auto [first, elapsed] = testing::runOnFakeClock<std::string>(
      *clock, [&] { return text(sup.Stop(Context::background(clock))); });
  EXPECT_EQ(first, "context deadline exceeded");
  EXPECT_GE(elapsed, 5s);
  // After the failed stop the session still counts as running: a new start is refused and the
  // adapter is still there.
  EXPECT_EQ(text(sup.Start(Context::background(), cfg)), "xray process is already running");
  EXPECT_TRUE(install_.adapter("quellmark0").has_value());

  // A stop that ran out of time can be repeated. With the warm-up released, the second one
  // completes the teardown that the first did not.
  store->warm->release_.set();
  EXPECT_EQ(text(sup.Stop(Context::background())), "");
  EXPECT_EQ(sup.Status().Phase, Phase::Stopped);
  EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
}

}  // namespace
}  // namespace qm::engine

namespace qm::engine {
namespace {

TEST(ResolveXrayOutboundBindIP, PicksTheLocalIPv4AddressTowardsTheEndpoint) {
  const struct {
    const char* name;
    std::vector<std::string> bootstrap;
    std::string host;
    std::int64_t port;
    std::string want;
    std::string error;
  } cases[] = {
      {"first bootstrap IP", {"127.0.0.2", "::1"}, "vpn.example.net", 443, "127.0.0.1", ""},
      {"host without bootstrap IPs", {}, "127.0.0.1", 443, "127.0.0.1", ""},
      {"no endpoint", {}, "", 443, "", "xray selected endpoint is incomplete"},
      {"no port", {"127.0.0.1"}, "", 0, "", "xray selected endpoint is incomplete"},
      {"negative port", {"127.0.0.1"}, "", -5, "", "xray selected endpoint is incomplete"},
      {"host name", {}, "localhost", 443, "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    RuntimeConfig cfg;
    cfg.Server.BootstrapIPs = c.bootstrap;
    cfg.Server.Host = c.host;
    cfg.Server.Port = c.port;
    auto got = resolveXrayOutboundBindIP(Context(), cfg);
    if (c.error.empty()) {
      // GoogleTest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a good result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }

  // The caller's context bounds a name look-up; an address needs none.
  Context ended = Context::withCancel(Context());
  // Cancelled before the call, so the look-up ends with the context's own error and the result
  // does not depend on a name server.
  ended.cancel();
  RuntimeConfig named;
  named.Server.Host = "vpn.example.net";
  named.Server.Port = 443;
  auto abandoned = resolveXrayOutboundBindIP(ended, named);
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().text(), "dial udp vpn.example.net: " + ended.err().text());
  named.Server.BootstrapIPs = {"127.0.0.1"};
  EXPECT_TRUE(resolveXrayOutboundBindIP(ended, named));
}

}  // namespace
}  // namespace qm::engine
