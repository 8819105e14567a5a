// Live core swap and telemetry refreshes against the xray.exe stand-in,
// which runs the core-control channel, the management commands and the
// counters for real on loopback.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "service/compiler/tests/compiler_fixtures.hpp"
#include "service/engine/phase.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/telemetry.hpp"
#include "service/engine/tests/engine_test_support.hpp"
#include "service/engine/xray_supervisor.hpp"

namespace qm::engine {
namespace {

namespace fs = std::filesystem;
using desktopruntime::RuntimeConfig;
using nlohmann::json;
using testing::Install;
using testing::RecordingConfigurator;

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Call this before the supervisor under test exists: setenv changes the whole process and must
  // not run while other threads read the environment.
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    // An empty optional records that the variable was not set, which differs from being set to an
    // empty string; the destructor unsets it in that case.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    // Newest first, so a name set twice ends with its original state. With A unset, setting "1"
    // and then "2" saves {unset, "1"}; restoring forwards would leave A at "1".
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

RuntimeConfig otherServer(RuntimeConfig cfg, int n) {
  cfg.SessionID = "session-" + std::to_string(n + 1);
  cfg.Server.ServerID = "nl-ams-0" + std::to_string(n);
  cfg.Server.BootstrapIPs = {"198.51.100." + std::to_string(20 + n)};
  cfg.Xray->ShortID = "0123abc" + std::to_string(n);
  return cfg;
}

class CoreSwapTest : public ::testing::Test {
 protected:
  XraySupervisorOptions options() {
    // Makes configure wait for the adapter that the core creates, so a start does not finish ahead
    // of it.
    native_->onConfigure([this] { return install_.waitAdapter("quellmark0", true); });
    XraySupervisorOptions o = install_.supervisorOptions();
    // One recorder serves both roles, since these tests stay on the native lane and do not need to
    // tell the two apart.
    o.NetworkConfigurator = native_;
    o.NativeNetworkConfigurator = native_;
    o.NativeTUN = compiler::test::serviceNativeTUN();
    return o;
  }

  // The commands the core received, in order.
  std::vector<json> apiLog() const {
    std::vector<json> out;
    std::istringstream lines(testing::readText(install_.sim() / "xray" / "api.log"));
    // The log holds one JSON document per line, and reading it line by line keeps the order in
    // which the core wrote them.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
  }
  // Shortens the log to strings that do not depend on temporary paths or ports. An adrules call
  // with a file ending in ".b5-routing" and ok false becomes "adrules .b5-routing (false)". A tag
  // such as "proxy-b5-0" has no ".b5-" in it and stays whole.
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& e : apiLog()) {
      std::string c = e["cmd"];
      for (const auto& a : e["args"]) {
        std::string arg = a;
        // Files are named by their suffix; tags and patterns as they are.
        if (auto dot = arg.rfind(".b5-"); dot != std::string::npos) arg = arg.substr(dot);
        // Options are dropped because their values may differ from run to run.
        if (arg.rfind("--", 0) == 0) continue;
        c += " " + arg;
      }
      // A result other than true is appended as JSON, so a failed command cannot pass for a
      // successful one in a comparison.
      out.push_back(c + (e["ok"] == true ? "" : " (" + e["ok"].dump() + ")"));
    }
    return out;
  }
  std::vector<std::string> b5Files() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, which here simply means that no files were
    // left behind.
    if (!fs::exists(install_.runtimeDir())) return out;
    for (const auto& e : fs::directory_iterator(install_.runtimeDir())) {
      if (e.path().filename().string().find(".b5-") != std::string::npos) {
        out.push_back(e.path().filename().string());
      }
    }
    return out;
  }
  // Keeps the order of the file, because the position of an outbound matters to Xray: the first
  // one is its default.
  std::vector<std::string> sessionOutboundTags() const {
    std::vector<std::string> tags;
    const json doc = json::parse(testing::readText(install_.sessionFile()));
    for (const auto& o : doc["outbounds"]) {
      tags.push_back(o["tag"]);
    }
    return tags;
  }
  static std::string text(const qm::Status& s) { return s ? std::string() : s.error().text(); }

  Install install_;
  std::shared_ptr<RecordingConfigurator> native_ = std::make_shared<RecordingConfigurator>();
};

TEST_F(CoreSwapTest, TwoSwapsMoveTheCoreToTheNextTagsThroughItsControlChannel) {
  // Declared before the supervisor and so destroyed after it; the variables are restored once the
  // supervisor is gone.
  EnvGuard env;
  // Proxy settings of the service's own environment never reach the
  // management client: it must talk to the core's control inbound only.
  env.set("http_proxy", "http://127.0.0.1:9");
  env.set("Https_Proxy", "http://127.0.0.1:9");
  env.set("Grpc_x", "1");
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");

  const RuntimeConfig first = otherServer(compiler::test::nativeXray(), 1);
  const RuntimeConfig second = otherServer(compiler::test::nativeXray(), 2);
  ASSERT_EQ(text(sup.SwapCore(Context::background(), first)), "");
  ASSERT_EQ(text(sup.SwapCore(Context::background(), second)), "");

  // The order keeps traffic flowing: the new outbound is added, routing is moved to it, and then
  // the old outbound is removed. Removing first would leave rules that point at a missing tag. The
  // session starts on proxy-b5-0, so the two swaps remove 0 and then 1.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ado .b5-outbound", "adrules .b5-routing",
                                                  "rmo proxy-b5-0", "ado .b5-outbound",
                                                  "adrules .b5-routing", "rmo proxy-b5-1"}));
  // HTTPS_PROXY has to be the one name reported for each command; http_proxy and Grpc_x from above
  // must not show up.
  for (const auto& e : apiLog()) EXPECT_EQ(e["proxy_env"], json::array({"HTTPS_PROXY"}));
  EXPECT_EQ(b5Files(), std::vector<std::string>{});
  const auto tags = sessionOutboundTags();
  // front() on an empty vector is undefined, so this check has to stop the test.
  ASSERT_FALSE(tags.empty());
  // Xray sends traffic that matches no rule to the first outbound. The blocking one must therefore
  // stay in front after a swap, or unmatched traffic would leave through another outbound.
  EXPECT_EQ(tags.front(), "quellmark-default-block");
  EXPECT_NE(std::find(tags.begin(), tags.end(), "proxy-b5-2"), tags.end());
  EXPECT_EQ(std::find(tags.begin(), tags.end(), "proxy-b5-0"), tags.end());
  const std::string session = testing::readText(install_.sessionFile());
  EXPECT_NE(session.find("198.51.100.22"), std::string::npos);
  // The control inbound must survive in the rewritten file, as it is the channel the swap commands
  // use.
  EXPECT_NE(session.find("quellmark-core-control"), std::string::npos);

  const auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Running);
  EXPECT_EQ(s.SessionID, "session-3");
  EXPECT_EQ(s.ServerID, "nl-ams-02");
  EXPECT_EQ(s.BootstrapIP, "198.51.100.22");
  EXPECT_TRUE(s.LastError.empty());
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(CoreSwapTest, AFailedCommandUsesUpItsNumberAndLeavesTheSessionAsItWas) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");
  // Taken before the fault is injected, so the later comparison covers the whole text of the file
  // and not just its tags.
  const std::string before = testing::readText(install_.sessionFile());

  install_.controlXray({{"api_fail", {"adrules"}}});
  EXPECT_EQ(text(sup.SwapCore(Context::background(), otherServer(compiler::test::nativeXray(), 1))),
            "core swap adrules failed");
  EXPECT_EQ(b5Files(), std::vector<std::string>{});
  EXPECT_EQ(testing::readText(install_.sessionFile()), before);
  auto s = sup.Status();
  EXPECT_EQ(s.Phase, Phase::Running);
  // A command that the core turns down leaves the status at Running with the first server; compare
  // the cancelled swap, which ends in Error.
  EXPECT_EQ(s.ServerID, "de-fra-01");

  // An empty object lifts the injected fault, so the same running core accepts the next swap.
  install_.controlXray(json::object());
  ASSERT_EQ(text(sup.SwapCore(Context::background(), otherServer(compiler::test::nativeXray(), 2))),
            "");
  // The first ado succeeded and no rmo follows it, so proxy-b5-1 may still be in the core. That is
  // why its number is not used again: a second outbound with that tag could collide. The rmo names
  // proxy-b5-0 because the session was still on the tag it started with.
  EXPECT_EQ(commands(), (std::vector<std::string>{"ado .b5-outbound", "adrules .b5-routing (false)",
                                                  "ado .b5-outbound", "adrules .b5-routing",
                                                  "rmo proxy-b5-0"}));
  const auto tags = sessionOutboundTags();
  // The 2 comes from the supervisor's own numbering, not from the argument of otherServer, which
  // sets no tag.
  EXPECT_NE(std::find(tags.begin(), tags.end(), "proxy-b5-2"), tags.end());
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(CoreSwapTest, AContextThatEndsDuringTheCommandsMarksTheSwapCancelled) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");
  install_.controlXray({{"api_hang", {"adrules"}}});
  Context ctx = Context::withCancel(Context::background());
  // Written by the swapping thread and read only after the join. It is declared first so that it
  // outlives the jthread.
  qm::Status swapped;
  std::jthread swapper(
      [&] { swapped = sup.SwapCore(ctx, otherServer(compiler::test::nativeXray(), 1)); });
  // Wait (bounded) until the core holds the hung command, then end the
  // caller's context.
  bool hung = false;
  for (int i = 0; i < 1000 && !hung; ++i) {
    for (const auto& e : apiLog()) hung |= e["ok"] == "hang";
    if (!hung) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(hung);
  ctx.cancel();
  swapper.join();
  // The caller gets the error of its own context, while the status keeps the separate text "core
  // swap cancelled".
  EXPECT_EQ(text(swapped), "context canceled");
  auto s = sup.Status();
  // The swap was cut off after the new outbound went in and with adrules unanswered, so the
  // session is marked Error while still naming the old server. A stop still works from here.
  EXPECT_EQ(s.Phase, Phase::Error);
  EXPECT_EQ(s.LastError, "core swap cancelled");
  EXPECT_EQ(s.ServerID, "de-fra-01");
  EXPECT_EQ(b5Files(), std::vector<std::string>{});
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(CoreSwapTest, RefusedSwaps) {
  // This supervisor was never started, so it has no core to swap.
  XraySupervisor idle(options());
  EXPECT_EQ(text(idle.SwapCore(Context::background(), compiler::test::nativeXray())),
            "core swap unavailable");

  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");
  RuntimeConfig otherMTU = otherServer(compiler::test::nativeXray(), 1);
  otherMTU.Policy.MTU = 1300;
  RuntimeConfig noKillSwitch = otherServer(compiler::test::nativeXray(), 1);
  noKillSwitch.Policy.KillSwitch = false;
  // The first two rows change one policy field in a configuration that is otherwise accepted for a
  // swap, which ties the refusal to that field.
  const struct {
    const char* name;
    RuntimeConfig cfg;
    std::string want;
  } cases[] = {
      {"network contract", otherMTU, "core swap incompatible"},
      {"kill switch off", noKillSwitch, "core swap incompatible"},
      {"legacy lane", otherServer(compiler::test::legacyXray(), 1), "core swap incompatible"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(sup.SwapCore(Context::background(), c.cfg)), c.want) << c.name;
  }
  // Cancelled before the call, so the swap returns at once and, unlike a cancel during the
  // commands, sends nothing to the core.
  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  EXPECT_EQ(text(sup.SwapCore(ended, otherServer(compiler::test::nativeXray(), 1))),
            "context canceled");
  // Has to come last: the health stays broken from here on and could hide the reasons that the
  // earlier refusals are meant to show.
  native_->breakHealth("nrpt lease lost");
  EXPECT_EQ(text(sup.SwapCore(Context::background(), otherServer(compiler::test::nativeXray(), 1))),
            "core swap network protection unavailable");
  // None of them reached the core.
  EXPECT_EQ(commands(), std::vector<std::string>{});
  EXPECT_EQ(sup.Status().ServerID, "de-fra-01");
  EXPECT_TRUE(sup.Stop(Context::background()));
}

// ---- Telemetry refreshes ----------------------------------------------------

TEST_F(CoreSwapTest, APrivateWireGuardSessionReportsItsCoreDevice) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::privateWireGuard())), "");
  // Starting a session takes no reading; the first one comes from a refresh.
  EXPECT_FALSE(sup.Status().AWGTelemetry);
  install_.controlXray({{"stats_trickle", 1500}});
  std::optional<desktopruntime::AWGTelemetry> t;
  // The stand-in's device completes its handshake shortly after the core
  // starts; refresh until the reading shows it (bounded).
  for (int i = 0; i < 500; ++i) {
    sup.RefreshAWGTelemetry(Context::background());
    t = sup.Status().AWGTelemetry;
    // A reading can arrive before the handshake, with 0 as its time, so having a reading is not
    // enough to leave the loop.
    if (t && t->LastHandshakeAtMs > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(t);
  EXPECT_TRUE(isDeviceGeneration(t->DeviceGeneration)) << t->DeviceGeneration;
  EXPECT_GT(t->LastHandshakeAtMs, 0);
  EXPECT_GE(t->LastHandshakeAtMs, t->DeviceStartedAtMs);
  EXPECT_GE(t->ObservedAtMs, t->DeviceStartedAtMs);
  // At least, not exactly: the loop may have refreshed several times, and the device also counts
  // its own session traffic.
  EXPECT_GE(t->BytesDown, 1500u);
  const std::string generation = t->DeviceGeneration;

  // A query that fails clears the reading; the next good one brings it back.
  install_.controlXray({{"api_fail", {"statsquery"}}});
  sup.RefreshAWGTelemetry(Context::background());
  // An old reading is not kept after a failed query, so a status reader does not take stale
  // counters for current ones.
  EXPECT_FALSE(sup.Status().AWGTelemetry);

  // A new core start is a new device, and a withheld handshake reads 0.
  ASSERT_TRUE(sup.Stop(Context::background()));
  // As the engine router does, let the old core's adapter go first.
  ASSERT_TRUE(install_.waitAdapter("quellmark0", false));
  // Set between the stop and the start, so it applies to the new core from its first moment.
  install_.controlXray({{"withhold_handshake", true}});
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::privateWireGuard())), "");
  sup.RefreshAWGTelemetry(Context::background());
  t = sup.Status().AWGTelemetry;
  ASSERT_TRUE(t);
  EXPECT_NE(t->DeviceGeneration, generation);
  // The reading itself is present. A missing handshake shows as time 0, not as missing telemetry.
  EXPECT_EQ(t->LastHandshakeAtMs, 0);
  EXPECT_TRUE(sup.Stop(Context::background()));
  // The stop drops the reading together with the session it described.
  EXPECT_FALSE(sup.Status().AWGTelemetry);
}

// Without any relayed or trickled traffic, the core's device still counts
// its session's keep-alive traffic once its handshake is done, as a real
// session does (the client takes received traffic as the proof that an
// AmneziaWG session lives); before the handshake it counts nothing.
TEST_F(CoreSwapTest, ACoreDeviceCountsItsSessionTrafficOnlyAfterItsHandshake) {
  // Holding the handshake back gives a steady state before it, so the zero counters can be checked
  // without racing the device.
  install_.controlXray({{"withhold_handshake", true}});
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::privateWireGuard())), "");
  sup.RefreshAWGTelemetry(Context::background());
  auto t = sup.Status().AWGTelemetry;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->LastHandshakeAtMs, 0);
  EXPECT_EQ(t->BytesDown, 0u);
  EXPECT_EQ(t->BytesUp, 0u);
  ASSERT_TRUE(sup.Stop(Context::background()));
  ASSERT_TRUE(install_.waitAdapter("quellmark0", false));

  // Clears the withheld handshake before the second start; otherwise the loop below would run to
  // its limit.
  install_.controlXray(nlohmann::json::object());
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::privateWireGuard())), "");
  // The handshake's bytes first, then more as the session goes on
  // (bounded waits).
  std::uint64_t first = 0;
  for (int i = 0; i < 1000 && first == 0; ++i) {
    sup.RefreshAWGTelemetry(Context::background());
    t = sup.Status().AWGTelemetry;
    // Takes the count from the first reading that shows a handshake, as the base for the growth
    // check. If none comes, it stays 0 and the check after the loop fails.
    if (t && t->LastHandshakeAtMs > 0) first = t->BytesDown;
    if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(first, 92u);
  bool grew = false;
  for (int i = 0; i < 1000 && !grew; ++i) {
    sup.RefreshAWGTelemetry(Context::background());
    t = sup.Status().AWGTelemetry;
    // Both conditions are tested on one reading: more received than the base, and more sent than
    // received.
    grew = t && t->BytesDown > first && t->BytesUp > t->BytesDown;
    if (!grew) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(grew);
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(CoreSwapTest, ARefreshDoesNothingForSessionsWithoutCoreCounters) {
  int queries = 0;
  XraySupervisorOptions o = options();
  // Replaces the real query with a counter. The refreshes report nothing back here, so the count
  // is what shows that no query was made.
  o.StatsQuery = [&](const Context&, std::string_view, const std::vector<std::string>&,
                     const std::vector<std::string>&) -> Result<std::string> {
    ++queries;
    return fail("unexpected");
  };
  XraySupervisor sup(o);
  sup.RefreshAWGTelemetry(Context::background());  // no session
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::nativeXray())), "");
  sup.RefreshAWGTelemetry(Context::background());  // a managed server has none
  EXPECT_EQ(queries, 0);
  EXPECT_TRUE(sup.Stop(Context::background()));
}

TEST_F(CoreSwapTest, ARefreshThatStraddlesARestartChangesNothing) {
  // The hook is built before the supervisor it has to restart, so it goes through this pointer,
  // which is filled in before the first start.
  XraySupervisor* supervisor = nullptr;
  bool restarted = false;
  XraySupervisorOptions o = options();
  o.StatsQuery = [&](const Context& ctx, std::string_view path, const std::vector<std::string>& a,
                     const std::vector<std::string>& env) -> Result<std::string> {
    // The real query runs first, so its answer is a good one about the old session. Dropping it
    // must come from the restart and not from a failed query.
    auto out = execXrayStatsQuery(ctx, path, a, env);
    // Restarts once only, so that the second refresh can finish undisturbed.
    if (!restarted) {
      // The session the query asked about ends before its answer is used.
      restarted = true;
      // Stopping and starting from inside the query works only if the refresh holds no lock that
      // they need while it waits for the answer.
      EXPECT_TRUE(supervisor->Stop(Context::background()));
      EXPECT_TRUE(install_.waitAdapter("quellmark0", false));
      EXPECT_TRUE(supervisor->Start(Context::background(), compiler::test::privateWireGuard()));
    }
    return out;
  };
  XraySupervisor sup(o);
  supervisor = &sup;
  ASSERT_EQ(text(sup.Start(Context::background(), compiler::test::privateWireGuard())), "");
  sup.RefreshAWGTelemetry(Context::background());
  ASSERT_TRUE(restarted);
  // The new session uses the same configuration and even the same session ID, so comparing those
  // would not show the change. The late answer still has to be dropped.
  EXPECT_FALSE(sup.Status().AWGTelemetry);
  sup.RefreshAWGTelemetry(Context::background());
  EXPECT_TRUE(sup.Status().AWGTelemetry);
  EXPECT_TRUE(sup.Stop(Context::background()));
}

// A private VLESS profile on the native lane: no inlet, core control only.
RuntimeConfig privateVLESS() {
  // Starts from the private WireGuard profile to keep its private, native settings, and replaces
  // just the protocol part. WireGuard is reset so that the profile describes one protocol.
  RuntimeConfig cfg = compiler::test::privateWireGuard();
  cfg.Protocol = "xray.reality";
  cfg.WireGuard.reset();
  cfg.Xray = compiler::test::legacyXray().Xray;
  cfg.Xray->ALPN.clear();
  cfg.Xray->SpiderX.clear();
  cfg.Server.Port = 443;
  return cfg;
}

TEST_F(CoreSwapTest, APrivateVLESSSessionReportsItsProxyCounters) {
  XraySupervisor sup(options());
  ASSERT_EQ(text(sup.Start(Context::background(), privateVLESS())), "");
  // Without an inlet nothing is relayed: the core trickles on demand.
  install_.controlXray({{"stats_trickle", 4000}});
  sup.RefreshAWGTelemetry(Context::background());
  auto t = sup.Status().PrivateProxyTelemetry;
  ASSERT_TRUE(t);
  EXPECT_GT(t->ProcessStartedAtMs, 0);
  EXPECT_GE(t->ObservedAtMs, t->ProcessStartedAtMs);
  // Exact values are possible because a single refresh ran and nothing else adds traffic: 4000
  // down, and a tenth of that, 400, up.
  EXPECT_EQ(t->BytesDown, 4000u);
  EXPECT_EQ(t->BytesUp, 400u);
  // The two kinds of telemetry exclude each other here: a proxy session leaves the device reading
  // empty.
  EXPECT_FALSE(sup.Status().AWGTelemetry);

  install_.controlXray({{"api_hang", {"statsquery"}}});
  // A query that does not answer within the refresh's bound clears the
  // reading; the bound runs on the caller's clock.
  auto clock = std::make_shared<FakeClock>(std::chrono::system_clock::now());
  auto [done, elapsed] = testing::runOnFakeClock<bool>(
      *clock,
      [&] {
        sup.RefreshAWGTelemetry(Context::background(clock));
        // The value carries no meaning; the refresh itself returns no result, and this gives the
        // helper one to hand back.
        return true;
      },
      std::chrono::milliseconds(500));
  EXPECT_TRUE(done);
  // The caller's context has no deadline, so the wait of at least 4 s is the refresh's own limit.
  // The hung query then clears the reading just as a failed one does.
  EXPECT_GE(elapsed, std::chrono::seconds(4));
  EXPECT_FALSE(sup.Status().PrivateProxyTelemetry);
  EXPECT_TRUE(sup.Stop(Context::background()));
}

}  // namespace
}  // namespace qm::engine
