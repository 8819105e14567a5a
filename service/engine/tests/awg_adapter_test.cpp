// The AmneziaWG adapter over a scripted tunnel host and DNS session: one
// tunnel at a time, the session file of a private profile, the clean-ups
// after a failed start, and the live status checks.
#include "service/engine/awg_adapter.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "common/context/context.hpp"
#include "service/engine/network_configurator.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::engine {
namespace {

using desktopruntime::AWGTelemetry;
using desktopruntime::RuntimeConfig;

// Exercises AWGAdapter against two scripted collaborators: a tunnel controller and a DNS
// configurator that log their start, stop, configure and cleanup calls as text and fail once an
// Error field is set. Rig wires both into an adapter with a fixed compile result. A test then sets
// errors, calls Start, Stop or Status, and compares error texts, status fields and the call logs,
// which show what was reached and what was skipped. Rig and adapter share the fakes through shared
// pointers, so a test can change the script while the adapter holds a tunnel.
class FakeController final : public AWGController, public AWGTelemetryProvider {
 public:
  bool Running() override {
    std::lock_guard lock(mu);
    return running;
  }
  qm::Status Start(const Context&, std::string_view tunnel, std::string_view service,
                   std::string_view path) override {
    std::lock_guard lock(mu);
    calls.push_back("start " + std::string(tunnel) + " " + std::string(service));
    // Sampled while the start is in progress, because a private profile's file is already gone
    // when the adapter's Start returns.
    fileSeen = std::filesystem::exists(std::string(path));
    // The call is logged before the scripted failure, so a refused start still shows in calls
    // while running stays false.
    if (startErr) return fail(startErr);
    running = true;
    return {};
  }
  qm::Status Stop(const Context&, std::string_view tunnel, std::string_view service) override {
    std::lock_guard lock(mu);
    calls.push_back("stop " + std::string(tunnel) + " " + std::string(service));
    // Returns before running is cleared: after a refused stop the fake still counts as running.
    if (stopErr) return fail(stopErr);
    running = false;
    return {};
  }
  // Needs no lock, since it builds a fresh value and reads no member. Equal values on each call
  // let a test compare two whole statuses.
  Result<AWGTelemetry> Telemetry() override {
    AWGTelemetry t;
    t.DeviceGeneration = "1";
    t.BytesDown = 7;
    return t;
  }

  // Held by Running, Start and Stop, and by the test that clears running behind the adapter's
  // back.
  std::mutex mu;
  bool running = false;
  bool fileSeen = false;
  Error startErr;
  Error stopErr;
  std::vector<std::string> calls;
};

class FakeDNS final : public XrayNetworkConfigurator, public XrayNetworkHealth {
 public:
  qm::Status ConfigureXray(const Context&, const RuntimeConfig&, std::string_view name) override {
    calls.push_back("configure " + std::string(name));
    if (configureErr) return fail(configureErr);
    return {};
  }
  qm::Status CleanupXray(const Context&, const RuntimeConfig&, std::string_view name) override {
    calls.push_back("cleanup " + std::string(name));
    if (cleanupErr) return fail(cleanupErr);
    return {};
  }
  // Not logged in calls, so status checks leave the exact call comparisons undisturbed.
  qm::Status XrayNetworkError() override {
    if (leaseLost) return fail("lease lost");
    return {};
  }

  Error configureErr;
  Error cleanupErr;
  bool leaseLost = false;
  std::vector<std::string> calls;
};

// A private profile is marked by Source and Schema together. Without withDNS the server list stays
// empty, the one private case that must start with no DNS configurator.
RuntimeConfig config(bool privateProfile, bool withDNS = true) {
  RuntimeConfig c;
  c.Protocol = "amneziawg";
  c.SessionID = "sess-1";
  c.Server.ServerID = "srv-1";
  if (privateProfile) {
    c.Source = std::string(desktopruntime::kRuntimeSourcePrivateProfile);
    c.Schema = std::string(desktopruntime::kPrivateProfileSchema);
  }
  if (withDNS) c.DNS.Servers = {"10.8.0.1"};
  return c;
}

// Member order matters: path is computed from dir, so dir must come first, and adapter comes last
// so that it is destroyed while the directory and the fakes still exist.
struct Rig {
  platform::testing::TempDir dir;
  std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  std::string path = (dir.path() / "awg-session.conf").string();
  std::unique_ptr<AWGAdapter> adapter;

  explicit Rig(bool withDNSConfigurator = true) {
    AWGAdapterOptions o;
    o.ConfigPath = path;
    o.Controller = controller;
    // When left out, the dns fake still exists but the adapter has no way to reach it.
    if (withDNSConfigurator) o.PrivateDNSConfigurator = dns;
    // Ignores its input, so the tunnel and service names are the same in each test and the logs
    // can be compared with fixed strings such as "start srv-1 AmneziaWGTunnel$srv-1".
    o.Compile = [](const RuntimeConfig&) -> Result<compiler::CompiledAWGConfig> {
      return compiler::CompiledAWGConfig{"srv-1", "AmneziaWGTunnel$srv-1", "198.51.100.7",
                                         "[Interface]\nPrivateKey = secret\n"};
    };
    adapter = std::make_unique<AWGAdapter>(std::move(o));
  }
};

TEST(AwgAdapter, SecondStartIsRefusedAndLeavesTheTunnel) {
  Rig rig;
  const Context ctx;
  ASSERT_TRUE(rig.adapter->Start(ctx, config(false)));
  const auto before = rig.adapter->Status();
  EXPECT_EQ(before.Phase, "running");
  EXPECT_EQ(before.BootstrapIP, "198.51.100.7");
  ASSERT_TRUE(before.AWGTelemetry);
  EXPECT_EQ(before.AWGTelemetry->BytesDown, 7u);

  auto again = rig.adapter->Start(ctx, config(false));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "AWG tunnel is already running");
  // Compares the whole status, telemetry included, so the refused Start may not touch even one
  // field of the running session.
  EXPECT_EQ(rig.adapter->Status(), before);
  EXPECT_EQ(rig.controller->calls, std::vector<std::string>{"start srv-1 AmneziaWGTunnel$srv-1"});
  // A service profile's file stays.
  EXPECT_TRUE(std::filesystem::exists(rig.path));
}

TEST(AwgAdapter, PrivateSessionFileIsGoneAfterStartWhateverTheOutcome) {
  for (const bool succeed : {true, false}) {
    SCOPED_TRACE(succeed ? "success" : "failure");
    // A new rig per pass keeps the scripted error and the call logs of one outcome out of the
    // other.
    Rig rig;
    if (!succeed) rig.controller->startErr = Error("adapter refused");
    auto s = rig.adapter->Start(Context(), config(true));
    EXPECT_EQ(s.has_value(), succeed);
    // Without this check, the missing file below could also mean that it was never written.
    EXPECT_TRUE(rig.controller->fileSeen);
    EXPECT_FALSE(std::filesystem::exists(rig.path));
    const auto status = rig.adapter->Status();
    if (succeed) {
      EXPECT_EQ(status.Phase, "running");
      // The compile result does carry an address, but the status of a private profile must not
      // show it.
      EXPECT_EQ(status.BootstrapIP, "");
      EXPECT_EQ(rig.dns->calls, std::vector<std::string>{"configure srv-1"});
    } else {
      EXPECT_EQ(s.error().text(), "start official AWG tunnel: adapter refused");
      EXPECT_EQ(status.Phase, "error");
      // LastError holds the bare cause here, while the returned error adds the "start official AWG
      // tunnel: " prefix.
      EXPECT_EQ(status.LastError, "adapter refused");
      EXPECT_EQ(status.SessionID, "");
      // DNS comes after the tunnel: when the tunnel fails, neither configure nor cleanup may be
      // called.
      EXPECT_TRUE(rig.dns->calls.empty());
    }
  }
}

TEST(AwgAdapter, FailedStartCleansUpAndReportsBothFailures) {
  Rig rig;
  rig.controller->startErr = Error("no adapter");
  rig.controller->stopErr = Error("still busy");
  auto s = rig.adapter->Start(Context(), config(false));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "start official AWG tunnel: no adapter; cleanup failed: still busy");
  // The joined error must keep its causes, so that a caller can still match the first one with
  // is() and need not parse the text.
  EXPECT_TRUE(is(s.error(), s.error().causes().at(0)));
  EXPECT_EQ(rig.adapter->Status().LastError, s.error().text());
  EXPECT_EQ(rig.controller->calls.back(), "stop srv-1 AmneziaWGTunnel$srv-1");
  // No tunnel is held: Stop has nothing to do.
  rig.controller->calls.clear();
  // stopErr is still set, so a stop that reached the controller would fail. Success here and the
  // empty log below both show that it is not asked.
  EXPECT_TRUE(rig.adapter->Stop(Context()));
  EXPECT_TRUE(rig.controller->calls.empty());
}

TEST(AwgAdapter, FailedDNSCleanupHoldsTheTunnelUntilAStopSucceeds) {
  Rig rig;
  // Both DNS steps fail: the tunnel starts, configure is refused, and the cleanup that follows is
  // refused too. That gives the "start_cleanup_failed" code instead of the plain "start_failed"
  // one.
  rig.dns->configureErr = Error("nrpt refused");
  rig.dns->cleanupErr = Error("nrpt stuck");
  auto s = rig.adapter->Start(Context(), config(true));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "private_profile_dns_start_cleanup_failed");
  EXPECT_EQ(rig.adapter->Status().LastError, "private_profile_dns_start_cleanup_failed");

  // Although the first Start returned an error, the adapter still holds the session, so a new
  // Start is refused as if the tunnel were up.
  auto again = rig.adapter->Start(Context(), config(true));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "AWG tunnel is already running");

  // A Stop whose DNS clean-up fails keeps everything for the next one.
  rig.dns->calls.clear();
  rig.controller->calls.clear();
  auto stopped = rig.adapter->Stop(Context());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "private_profile_dns_cleanup_failed");
  EXPECT_FALSE(rig.adapter->Start(Context(), config(true)));

  // An empty Error counts as no failure, so the next cleanup succeeds.
  rig.dns->cleanupErr = Error();
  ASSERT_TRUE(rig.adapter->Stop(Context()));
  // One entry per explicit Stop: the second repeats the tunnel stop although the first had already
  // succeeded, so stopping twice must be harmless. The refused Start in between adds nothing to
  // either log.
  EXPECT_EQ(rig.controller->calls, (std::vector<std::string>{"stop srv-1 AmneziaWGTunnel$srv-1",
                                                             "stop srv-1 AmneziaWGTunnel$srv-1"}));
  EXPECT_EQ(rig.dns->calls, (std::vector<std::string>{"cleanup srv-1", "cleanup srv-1"}));
  EXPECT_EQ(rig.adapter->Status().Phase, "stopped");
  rig.dns->configureErr = Error();
  EXPECT_TRUE(rig.adapter->Start(Context(), config(true)));
}

TEST(AwgAdapter, DNSStartFailureWithCleanCleanupsLeavesNoTunnel) {
  Rig rig;
  rig.dns->configureErr = Error("nrpt refused");
  auto s = rig.adapter->Start(Context(), config(true));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "private_profile_dns_start_failed");
  // A fully undone DNS failure goes back to "idle", unlike a failed tunnel start, which leaves
  // "error".
  EXPECT_EQ(rig.adapter->Status().Phase, "idle");
  rig.dns->configureErr = Error();
  EXPECT_TRUE(rig.adapter->Start(Context(), config(true)));
}

TEST(AwgAdapter, PrivateProfileWithoutDNSNeedsNoConfigurator) {
  {
    Rig rig(false);
    ASSERT_TRUE(rig.adapter->Start(Context(), config(true, false)));
    EXPECT_EQ(rig.adapter->Status().Phase, "running");
  }
  {
    Rig rig(false);
    auto s = rig.adapter->Start(Context(), config(true, true));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "private_profile_dns_owner_unavailable");
    // The missing configurator must be noticed before the tunnel is started, otherwise there would
    // be a tunnel to undo.
    EXPECT_TRUE(rig.controller->calls.empty());
  }
}

TEST(AwgAdapter, StatusReportsLiveFailuresWithoutChangingTheStoredState) {
  Rig rig;
  ASSERT_TRUE(rig.adapter->Start(Context(), config(true)));
  rig.dns->leaseLost = true;
  auto s = rig.adapter->Status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.LastError, "private_profile_dns_lease_lost");
  EXPECT_FALSE(s.AWGTelemetry);
  rig.dns->leaseLost = false;
  // No Start or Stop has run since the lost lease, so a return to "running" shows that the error
  // was worked out for that one call and not stored.
  EXPECT_EQ(rig.adapter->Status().Phase, "running");

  {
    // Simulates a tunnel that died by itself: no Stop is called, only the controller's answer
    // changes.
    std::lock_guard lock(rig.controller->mu);
    rig.controller->running = false;
  }
  s = rig.adapter->Status();
  EXPECT_EQ(s.Phase, "error");
  EXPECT_EQ(s.LastError, "AWG tunnel controller is not running");
  EXPECT_EQ(s.ExitCode, -1);
}

TEST(AwgAdapter, StopOnANeverStartedAdapterSucceeds) {
  Rig rig;
  EXPECT_EQ(rig.adapter->Status().Phase, "idle");
  EXPECT_EQ(rig.adapter->Status().ExitCode, -1);
  // With no tunnel to stop, Stop still moves the phase from "idle" to "stopped" and the exit code
  // from -1 to 0.
  ASSERT_TRUE(rig.adapter->Stop(Context()));
  EXPECT_EQ(rig.adapter->Status().Phase, "stopped");
  EXPECT_EQ(rig.adapter->Status().ExitCode, 0);
}

TEST(AwgAdapter, StartWithoutControllerIsRefused) {
  AWGAdapterOptions o;
  // The test never creates this directory. The expected error names the controller, not the file,
  // so the controller check has to come first.
  o.ConfigPath = "/nonexistent/awg-session.conf";
  AWGAdapter adapter(std::move(o));
  auto s = adapter.Start(Context(), config(false));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "AWG adapter requires a service controller");
}

}  // namespace
}  // namespace qm::engine
