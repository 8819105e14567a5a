/*
 * Exercises the tunnel's network set-up from script text to its effect on a simulated network. The
 * first tests compare the generated PowerShell with stored scripts, and the next ones run the
 * interface waits on a fake clock. The native configurator is tested with recorded callbacks and a
 * fake NRPT lease. The legacy configurator runs its scripts against the simulated adapters and
 * routes, where a lease file ties its two calls together: configure records what it is about to
 * change, and clean-up, or the next configure, undoes what the file records.
 */
#include "service/netguard/xray_network.hpp"

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "common/text/text.hpp"
#include "service/netguard/nrpt_lease.hpp"
#include "service/netguard/powershell_quote.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/tests/stand_in_fixture.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktopruntime::RuntimeConfig;
using platform::NetworkAdapter;
using platform::NetworkRoute;
using platform::SimulatedNetwork;

// The defaults give an IPv4 DNS pair and a host that is a name, not an address, so the endpoint
// comes from the bootstrap list unless a test passes another host.
RuntimeConfig sessionConfig(std::string session, std::vector<std::string> bootstrap,
                            std::string host = "vpn.example",
                            std::vector<std::string> dns = {"10.0.0.1", "1.1.1.1"}) {
  RuntimeConfig c;
  c.SessionID = std::move(session);
  c.Protocol = "xray.reality";
  c.Server.ServerID = "srv-1";
  c.Server.Host = std::move(host);
  c.Server.BootstrapIPs = std::move(bootstrap);
  c.DNS.Servers = std::move(dns);
  return c;
}

// Source and Schema together mark the configuration as a private profile, which makes the native
// configurator use its second lease starter, or none when there are no DNS servers.
RuntimeConfig privateConfig(std::vector<std::string> dns) {
  RuntimeConfig c = sessionConfig("p-1", {"203.0.113.7"}, "vpn.example", std::move(dns));
  c.Source = "private_profile";
  c.Schema = "quellmark.private-profile.v1";
  return c;
}

// Binary mode keeps line endings as they are, since the lease is compared byte for byte. A file
// that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---- scripts ------------------------------------------------------------------------------

TEST(XrayEndpointPrefix, FirstBootstrapAddressWhenIPv4) {
  struct Case {
    std::vector<std::string> bootstrap;
    std::string host;
    std::string want;
  };
  // The host is used only when the bootstrap list is empty, and only if it is an IPv4 literal; a
  // host name gives an empty prefix. The /32 covers the single endpoint address. The whole entry
  // has to be an address, so text that continues with a quote and a command never gets into a
  // script.
  const Case cases[] = {
      {{"203.0.113.7", "198.51.100.1"}, "vpn.example", "203.0.113.7/32"},
      {{}, "198.51.100.9", "198.51.100.9/32"},
      {{}, "vpn.example", ""},
      // No fall-back from a non-IPv4 first bootstrap address to the host.
      {{"2001:db8::7", "203.0.113.7"}, "198.51.100.9", ""},
      {{"::ffff:203.0.113.7"}, "198.51.100.9", ""},
      {{"203.0.113.7'; Remove-Item C:\\"}, "198.51.100.9", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xrayEndpointPrefix(sessionConfig("s", c.bootstrap, c.host)), c.want) << c.want;
  }
}

// The golden scripts are kept one top-level statement per line; the scripts
// themselves are those statements joined by "; ".
std::string golden(const std::string& name) {
  // A file that cannot be opened gives no lines and so an empty script, which shows up as a
  // mismatch in the comparison.
  std::ifstream in(fs::path(QM_NETGUARD_GOLDEN_DIR) / name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return text::joinStrings(lines, "; ");
}

TEST(LegacyXrayScripts, GoldenText) {
  const fs::path lease = "C:\\ProgramData\\Quellmark\\legacy-xray-network-lease.json";
  const RuntimeConfig cfg = sessionConfig("sess-A", {"203.0.113.7"});
  EXPECT_EQ(buildConfigureXrayNetworkScript("quellmark0", cfg, lease),
            golden("legacy-xray-configure.ps1"));
  EXPECT_EQ(buildCleanupXrayNetworkScript("quellmark0", cfg, lease),
            golden("legacy-xray-cleanup.ps1"));
  // Without DNS servers and without an IPv4 endpoint, only the inserted
  // values change.
  std::string bare = golden("legacy-xray-configure.ps1");
  // Edits the stored script in place and fails when the text is not there, so a renamed variable
  // in the golden file cannot turn a replacement into a silent no-op.
  const auto swap = [&](const std::string& from, const std::string& to) {
    auto at = bare.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    bare.replace(at, from.size(), to);
  };
  swap("$xrayEndpointPrefix = '203.0.113.7/32'", "$xrayEndpointPrefix = ''");
  swap("$tunnelDnsServers = @('10.0.0.1','1.1.1.1')", "$tunnelDnsServers = @()");
  EXPECT_EQ(buildConfigureXrayNetworkScript(
                "quellmark0", sessionConfig("sess-A", {"2001:db8::7"}, "vpn.example", {}), lease),
            bare);
}

// ---- waits ----------------------------------------------------------------------------------

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override { ipHelper = platform::makeSimulatedIpHelper(dir.path()); }
  // Runs the wait on another thread and moves the fake clock in 250 ms steps
  // until it returns. `whenAsleep` runs once, on this thread, the first time
  // the wait sleeps and before the clock moves, so a change made there is
  // seen at the wait's next look however the threads are scheduled.
  template <class F>
  auto drive(F&& wait, const std::function<void()>& whenAsleep = {}) {
    // The wait needs its own thread because it blocks on the fake clock, which moves only when
    // this thread advances it.
    auto fut = std::async(std::launch::async, std::forward<F>(wait));
    bool asleepBefore = false;
    for (int step = 0; fut.wait_for(0ms) != std::future_status::ready; ++step) {
      // Bounds the loop at 1000 rounds. Advancing in each would cover 250 s of fake time, far
      // beyond the 10 s and 20 s limits under test.
      EXPECT_LT(step, 1000) << "the wait never ended";
      if (step >= 1000) break;
      // The clock moves only while the wait is asleep. Advancing earlier would let fake time run
      // on while the wait is still working and spoil the upper bounds the tests check. A round
      // without a sleeper still counts towards the limit.
      if (!clock->blockUntilWaiters(1, 20ms)) continue;
      if (!asleepBefore && whenAsleep) whenAsleep();
      asleepBefore = true;
      clock->advance(250ms);
    }
    return fut.get();
  }
  // The context is created from the clock, so the clock has to be declared before it.
  platform::testing::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context ctx = Context::background(clock);
  std::shared_ptr<platform::IpHelper> ipHelper;
};

// The adapter is never removed, so the wait has to end by its own limit. The upper bound leaves
// 500 ms, two steps of the driving loop, for the last sleep to overshoot.
TEST_F(WaitTest, TunnelThatStaysFailsAfterTenSeconds) {
  ASSERT_TRUE(SimulatedNetwork(dir.path()).putAdapter({"{T}", "quellmark0", "", 40, 40, true, {}}));
  const TimePoint start = clock->now();
  Status st = drive([&] { return waitForXrayTunnelInterfaceAbsent(ctx, *ipHelper, "quellmark0"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "windows interface \"quellmark0\" is still present after 10s");
  EXPECT_GE(clock->now() - start, 10s);
  EXPECT_LE(clock->now() - start, 10s + 500ms);
}

TEST_F(WaitTest, TunnelThatGoesEndsTheWait) {
  ASSERT_TRUE(SimulatedNetwork(dir.path()).putAdapter({"{T}", "quellmark0", "", 40, 40, true, {}}));
  const TimePoint start = clock->now();
  // Gone once the wait has looked it up and gone to sleep.
  Status st = drive([&] { return waitForXrayTunnelInterfaceAbsent(ctx, *ipHelper, "quellmark0"); },
                    [&] { ASSERT_TRUE(SimulatedNetwork(dir.path()).removeAdapter(40)); });
  EXPECT_TRUE(st) << st.error().text();
  // Ending before the limit shows that the removal was noticed, not that the time ran out.
  EXPECT_LT(clock->now() - start, 10s);
  // Called directly, without drive: nobody advances the clock here, so a wait that went to sleep
  // would hang. Returning at all proves that the first look was enough.
  EXPECT_TRUE(waitForXrayTunnelInterfaceAbsent(ctx, *ipHelper, "quellmark0")) << "absent at once";
}

// The final error keeps the reason given by the last look-up, so a missing adapter can be told
// from another failure.
TEST_F(WaitTest, MissingTunnelFailsAfterTwentySecondsWithTheLookUpError) {
  const TimePoint start = clock->now();
  Status st = drive([&] { return waitForXrayTunnelInterface(ctx, *ipHelper, "quellmark0"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "windows interface \"quellmark0\" not found: Element not found.");
  EXPECT_GE(clock->now() - start, 20s);

  ASSERT_TRUE(SimulatedNetwork(dir.path()).putAdapter({"{T}", "quellmark0", "", 40, 40, true, {}}));
  // With the adapter present the same wait succeeds on its first look and returns the interface
  // index, 40, again without the clock moving.
  auto found = waitForWindowsInterface(ctx, *ipHelper, "quellmark0", 20s);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 40u);
}

TEST_F(WaitTest, AContextThatEndsFirstReturnsItsError) {
  Context cancel = Context::withCancel(ctx);
  auto fut = std::async(std::launch::async, [&] {
    return waitForXrayTunnelInterface(cancel, *ipHelper, "quellmark0");
  });
  // Makes sure the wait is already asleep, so that the cancel has to interrupt a sleep and is not
  // just noticed on entry.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  cancel.cancel();
  // The clock has not moved, so the 20 s limit cannot be what ended the wait.
  Status st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(is(st.error(), contextCanceled()));
}

// ---- native configurator ---------------------------------------------------------------------

class FakeLease final : public nrptLease {
 public:
  // Counts the call before it can fail, so closes includes failed attempts.
  Status Close(const Context&) override {
    ++closes;
    if (closeErr) return fail(closeErr);
    return {};
  }
  Error Err() const override { return err; }
  int closes = 0;
  // closeErr decides the result of Close, while err is the health the lease reports as long as it
  // is held. A test can set one without the other.
  Error closeErr;
  Error err;
};

// Records the arguments of the three callbacks the configurator is built from. Both starters hand
// out the same lease, so the list that grew, native or priv, tells which one was used. The
// callbacks capture this fixture by pointer, and it therefore has to outlive the configurators it
// makes.
struct NativeFixture {
  std::vector<std::vector<std::string>> native, priv;
  std::vector<std::string> waited;
  std::shared_ptr<FakeLease> lease = std::make_shared<FakeLease>();
  Error waitErr;
  std::shared_ptr<nativeXrayNetworkConfigurator> make() {
    return std::make_shared<nativeXrayNetworkConfigurator>(
        [this](const Context&,
               const std::vector<std::string>& s) -> Result<std::shared_ptr<nrptLease>> {
          native.push_back(s);
          return std::shared_ptr<nrptLease>(lease);
        },
        [this](const Context&,
               const std::vector<std::string>& s) -> Result<std::shared_ptr<nrptLease>> {
          priv.push_back(s);
          return std::shared_ptr<nrptLease>(lease);
        },
        [this](const Context&, std::string_view alias) -> Status {
          waited.emplace_back(alias);
          if (waitErr) return fail(waitErr);
          return {};
        });
  }
};

// Follows one session through its states: no lease, active, broken, failed close, closed.
TEST(NativeXrayNetworkConfigurator, OneLeasePerSessionUntilCleanedUp) {
  NativeFixture f;
  auto shared = f.make();
  auto session = shared->NewXraySession();
  // A plain pointer to the session's health interface, usable as long as the session exists.
  auto* health = engine::networkHealthOf(session.get());
  ASSERT_NE(health, nullptr);
  auto absent = health->XrayNetworkError();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "native NRPT lease is absent");

  const RuntimeConfig cfg = sessionConfig("s-1", {"203.0.113.7"});
  ASSERT_TRUE(session->ConfigureXray(Context(), cfg, "quellmark0"));
  EXPECT_EQ(f.waited, std::vector<std::string>{"quellmark0"});
  EXPECT_EQ(f.native, (std::vector<std::vector<std::string>>{{"10.0.0.1", "1.1.1.1"}}));
  EXPECT_TRUE(health->XrayNetworkError());

  // The second configure is refused before a starter runs. Had it replaced the lease, the first
  // one could no longer be closed through this session.
  auto again = session->ConfigureXray(Context(), cfg, "quellmark0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "native NRPT lease already active");
  EXPECT_EQ(f.native.size(), 1u) << "no second lease";
  EXPECT_TRUE(health->XrayNetworkError()) << "the first lease is still held";
  EXPECT_FALSE(engine::networkHealthOf(shared.get())->XrayNetworkError())
      << "the shared instance holds nothing";

  // The lease's own error becomes the session's health, so a watchdog that dies later is noticed
  // without another configure.
  f.lease->err = Error("native NRPT watchdog exited");
  auto broken = health->XrayNetworkError();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "native NRPT watchdog exited");

  // A failed close keeps the lease for a later clean-up.
  f.lease->closeErr = Error("native NRPT watchdog cleanup failed");
  EXPECT_FALSE(session->CleanupXray(Context(), cfg, "quellmark0"));
  f.lease->closeErr = Error();
  EXPECT_TRUE(session->CleanupXray(Context(), cfg, "quellmark0"));
  // Two closes: the failed attempt and the one that succeeded. The next clean-up finds no lease
  // and succeeds without a third.
  EXPECT_EQ(f.lease->closes, 2);
  EXPECT_TRUE(session->CleanupXray(Context(), cfg, "quellmark0")) << "nothing left to close";
  EXPECT_EQ(f.lease->closes, 2);
  EXPECT_EQ(health->XrayNetworkError().error().text(), "native NRPT lease is absent");
}

// The choice depends on the profile and its DNS list. With no servers no lease is started, yet the
// session still counts as active.
TEST(NativeXrayNetworkConfigurator, PrivateProfilesUseTheirOwnLeaseOrSystemDNS) {
  NativeFixture f;
  auto session = f.make()->NewXraySession();
  auto* health = engine::networkHealthOf(session.get());
  ASSERT_TRUE(session->ConfigureXray(Context(), privateConfig({}), "qm-tunnel"));
  EXPECT_TRUE(f.native.empty());
  EXPECT_TRUE(f.priv.empty());
  EXPECT_TRUE(health->XrayNetworkError()) << "system DNS holds";
  // Although no lease object exists, a second configure is refused just the same, so a clean-up is
  // needed before the servers can change.
  auto again = session->ConfigureXray(Context(), privateConfig({}), "qm-tunnel");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "native NRPT lease already active");
  ASSERT_TRUE(session->CleanupXray(Context(), privateConfig({}), "qm-tunnel"));

  // A private profile may use an IPv6 server, and it goes to the private starter alone.
  ASSERT_TRUE(session->ConfigureXray(Context(), privateConfig({"2001:db8::53"}), "qm-tunnel"));
  EXPECT_EQ(f.priv, (std::vector<std::vector<std::string>>{{"2001:db8::53"}}));
  EXPECT_TRUE(f.native.empty());
}

TEST(NativeXrayNetworkConfigurator, AdapterWaitAndLeaseFailuresAreReturnedUnchanged) {
  NativeFixture f;
  // The wait comes before the lease, so its failure has to leave the list of started leases empty.
  f.waitErr = Error("windows interface \"quellmark0\" not found: Element not found.");
  auto session = f.make()->NewXraySession();
  auto st = session->ConfigureXray(Context(), sessionConfig("s", {"203.0.113.7"}), "quellmark0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), f.waitErr.text());
  EXPECT_TRUE(f.native.empty()) << "no lease without the adapter";

  // The production starters validate the servers before any watchdog.
  auto real = newNativeXrayNetworkConfigurator(nullptr);
  // Passing no wait callback skips the adapter wait, which lets the call reach the production
  // starter. That one refuses the IPv6 server itself, and so the test needs no real watchdog.
  auto noWait = std::make_shared<nativeXrayNetworkConfigurator>(&startNRPTLease,
                                                                &startPrivateNRPTLease, nullptr);
  auto v6 = noWait->ConfigureXray(
      Context(), sessionConfig("s", {"203.0.113.7"}, "h", {"2001:db8::1"}), "quellmark0");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().text(), "Windows native TUN requires unicast IPv4 tunnel DNS");
  EXPECT_NE(real, nullptr);
}

// ---- legacy configurator on the simulated network -----------------------------------------

class LegacyXrayNetworkTest : public testing::StandInTest {
 protected:
  // The base SetUp has to run first because the paths below depend on it. The model then starts
  // with a wired adapter that holds the only default route and a tunnel adapter that has no
  // address yet.
  void SetUp() override {
    StandInTest::SetUp();
    fs::create_directories(stateDir());
    SimulatedNetwork net(sim());
    ASSERT_TRUE(net.putAdapter(ethernet()));
    ASSERT_TRUE(net.putAdapter(tunnel()));
    ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 25}));
    ipHelper = platform::makeSimulatedIpHelper(sim());
    // The production script runner and interface wait are used here; only the network below them
    // is simulated. Counting the waits lets a test prove that a configure failed before it reached
    // that point.
    configurator = std::make_shared<powerShellXrayNetworkConfigurator>(
        std::make_shared<execPowerShellRunner>(),
        [this](const Context& ctx, std::string_view alias) {
          ++waits;
          return waitForXrayTunnelInterface(ctx, *ipHelper, alias);
        },
        leasePath());
  }
  static NetworkAdapter ethernet() {
    return {"{E0000000-0000-0000-0000-000000000003}",
            "Ethernet",
            "Wired",
            3,
            3,
            true,
            {"192.168.1.10/24"}};
  }
  static NetworkAdapter tunnel() {
    return {"{70000000-0000-0000-0000-000000000040}",
            "quellmark0",
            "Quellmark Tunnel",
            40,
            40,
            true,
            {}};
  }
  fs::path stateDir() const { return dir.path() / "state"; }
  fs::path leasePath() const { return stateDir() / "legacy-xray-network-lease.json"; }
  platform::NetworkState state() const {
    auto s = SimulatedNetwork(sim()).state();
    EXPECT_TRUE(s);
    return s ? *s : platform::NetworkState{};
  }
  // An unknown index gives a default adapter, so the checks that follow fail on its empty fields
  // instead of reading something invalid.
  NetworkAdapter adapter(std::uint32_t index) const {
    for (const auto& a : state().adapters) {
      if (a.index == index) return a;
    }
    return {};
  }
  // The model as it is before any configure.
  void expectUntouched() const {
    // Compares routes, addresses, DNS servers and the lease file with the state after SetUp. The
    // lease file must be gone too, or the next configure would try to undo it again.
    auto s = state();
    EXPECT_EQ(s.routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
    // The interface metric is not part of the lease and stays as set.
    EXPECT_EQ(adapter(40).addresses, tunnel().addresses);
    EXPECT_EQ(adapter(40).dnsServers, tunnel().dnsServers);
    EXPECT_FALSE(fs::exists(leasePath()));
  }

  std::shared_ptr<platform::IpHelper> ipHelper;
  std::shared_ptr<powerShellXrayNetworkConfigurator> configurator;
  int waits = 0;
};

// Covers one full round: configure, a clean-up refused for another session, the session's own
// clean-up, and a clean-up with nothing left to do.
TEST_F(LegacyXrayNetworkTest, ConfigureRecordsTheLeaseThenSetsAddressRoutesAndDns) {
  ASSERT_TRUE(configurator->ConfigureXray(Context(), sessionConfig("sess-A", {"203.0.113.7"}),
                                          "quellmark0"));
  EXPECT_EQ(waits, 1);
  auto s = state();
  // The endpoint's /32 route goes through the wired gateway. It is more specific than the two /1
  // routes into the tunnel, so the tunnel's own packets do not loop back into it.
  EXPECT_EQ(s.routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25},
                                                 {"203.0.113.7/32", 3, "192.168.1.1", 1},
                                                 {"0.0.0.0/1", 40, "10.0.0.1", 1},
                                                 {"128.0.0.0/1", 40, "10.0.0.1", 1}}));
  NetworkAdapter tun = adapter(40);
  EXPECT_EQ(tun.addresses, std::vector<std::string>{"10.0.0.2/24"});
  EXPECT_EQ(tun.metric, 1u);
  EXPECT_EQ(tun.dnsServers, (std::vector<std::string>{"10.0.0.1", "1.1.1.1"}));
  // The text is compared exactly, field order included. Each route notes the interface it belongs
  // to, and the underlay flag marks the one that lies outside the tunnel. The adapter GUIDs are
  // there so that a later run can tell whether an index still means the same adapter.
  EXPECT_EQ(
      readFile(leasePath()),
      R"({"version":1,"sessionId":"sess-A","alias":"quellmark0",)"
      R"("tunnelGuid":"{70000000-0000-0000-0000-000000000040}","tunnelIfIndex":40,)"
      R"("underlayGuid":"{E0000000-0000-0000-0000-000000000003}","underlayIfIndex":3,)"
      R"("tunnelIPv4":"10.0.0.2","dns":["10.0.0.1","1.1.1.1"],"routes":[)"
      R"({"prefix":"203.0.113.7/32","ifIndex":3,"nextHop":"192.168.1.1","metric":1,"underlay":true},)"
      R"({"prefix":"0.0.0.0/1","ifIndex":40,"nextHop":"10.0.0.1","metric":1,"underlay":false},)"
      R"({"prefix":"128.0.0.0/1","ifIndex":40,"nextHop":"10.0.0.1","metric":1,"underlay":false}]})");

  // Another session's clean-up refuses the lease and changes nothing.
  auto other =
      configurator->CleanupXray(Context(), sessionConfig("sess-B", {"203.0.113.7"}), "quellmark0");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().text().find("QUELLMARK_LEASE_SESSION_CHANGED"), std::string::npos)
      << other.error().text();
  EXPECT_TRUE(other.error().text().starts_with("run PowerShell firewall script "));
  // The refused clean-up has left the default route and the three configured routes in place.
  EXPECT_EQ(state().routes.size(), 4u);
  EXPECT_TRUE(fs::exists(leasePath()));

  // Its own clean-up undoes exactly what the lease records.
  ASSERT_TRUE(
      configurator->CleanupXray(Context(), sessionConfig("sess-A", {"203.0.113.7"}), "quellmark0"));
  expectUntouched();
  // With no lease there is nothing to undo.
  EXPECT_TRUE(configurator->CleanupXray(Context(), RuntimeConfig{}, "quellmark0"));
}

// Neither the IPv4 address in second place nor the IPv4 host is used instead. Without an endpoint
// route the split default routes would catch the tunnel's own traffic, so the script stops before
// it changes something.
TEST_F(LegacyXrayNetworkTest, AnIPv6FirstBootstrapChangesNothing) {
  auto st = configurator->ConfigureXray(
      Context(), sessionConfig("sess-A", {"2001:db8::7", "203.0.113.7"}, "198.51.100.9"),
      "quellmark0");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("Xray TUN route configuration requires an IPv4 selected "
                                   "endpoint/bootstrap IP for loop prevention before installing "
                                   "split default routes"),
            std::string::npos)
      << st.error().text();
  expectUntouched();
}

TEST_F(LegacyXrayNetworkTest, NoDefaultRouteOutsideTheTunnelIsAMissingNetwork) {
  // The machine lost its network: nothing but the tunnel leads anywhere.
  ASSERT_TRUE(SimulatedNetwork(sim()).edit([](platform::NetworkState& s) {
    // Removes the wired default route, leaving no gateway through which the endpoint could be
    // reached.
    s.routes.clear();
    return Status{};
  }));
  auto st = configurator->ConfigureXray(Context(), sessionConfig("sess-A", {"203.0.113.7"}),
                                        "quellmark0");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("No non-Xray IPv4 default route"), std::string::npos)
      << st.error().text();
  // Told as the missing network it is, and no more worth retrying than any
  // other failed engine start.
  const Error typed = tunnel::findReconnectError(st.error());
  // Looks inside the wrapped script failure for the typed error, which is what carries the code
  // and the transient flag.
  ASSERT_TRUE(typed) << st.error().text();
  EXPECT_EQ(typed.code(), "network_unavailable");
  EXPECT_FALSE(typed.transient());
  // The gateway is needed to describe the endpoint route, so the failure comes before a lease is
  // written.
  EXPECT_FALSE(fs::exists(leasePath()));
}

// The second configure finds the first session's lease and undoes it first, although the session
// ids differ. Only a clean-up insists on the same session.
TEST_F(LegacyXrayNetworkTest, ALeaseLeftByACrashIsUndoneBeforeTheNextConfigure) {
  ASSERT_TRUE(configurator->ConfigureXray(Context(), sessionConfig("sess-A", {"203.0.113.7"}),
                                          "quellmark0"));
  // The service died; the next session configures over the leftovers.
  ASSERT_TRUE(configurator->ConfigureXray(
      Context(), sessionConfig("sess-B", {"198.51.100.1"}, "h", {"9.9.9.9"}), "quellmark0"));
  auto s = state();
  EXPECT_EQ(s.routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25},
                                                 {"198.51.100.1/32", 3, "192.168.1.1", 1},
                                                 {"0.0.0.0/1", 40, "10.0.0.1", 1},
                                                 {"128.0.0.0/1", 40, "10.0.0.1", 1}}));
  EXPECT_EQ(adapter(40).dnsServers, std::vector<std::string>{"9.9.9.9"});
  EXPECT_NE(readFile(leasePath()).find(R"("sessionId":"sess-B")"), std::string::npos);
}

// The endpoint route lies on the wired adapter and so can outlive the tunnel. Clean-up has to
// remove it without finding the adapter named in the lease.
TEST_F(LegacyXrayNetworkTest, CleanupAfterTheTunnelVanishedRemovesTheEndpointRoute) {
  ASSERT_TRUE(configurator->ConfigureXray(Context(), sessionConfig("sess-A", {"203.0.113.7"}),
                                          "quellmark0"));
  ASSERT_TRUE(SimulatedNetwork(sim()).removeAdapter(40));
  // An empty session id is accepted, unlike the foreign id "sess-B" in the test above.
  ASSERT_TRUE(configurator->CleanupXray(Context(), RuntimeConfig{}, "quellmark0"));
  EXPECT_EQ(state().routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
  EXPECT_FALSE(fs::exists(leasePath()));
}

// A lease that disagrees with the machine must not be undone, since its indexes or routes may now
// belong to something else. Each case changes one field and expects the token for it; the file
// stays, and the new session is not set up.
TEST_F(LegacyXrayNetworkTest, ALeaseThatNoLongerFitsStaysAndFailsTheConfigureBeforeAnyWait) {
  struct Case {
    std::string lease;
    std::string token;
  };
  const std::string ok =
      R"({"version":1,"sessionId":"old","alias":"quellmark0","tunnelGuid":"{70000000-0000-0000-0000-000000000040}","tunnelIfIndex":40,"underlayGuid":"{E0000000-0000-0000-0000-000000000003}","underlayIfIndex":3,"tunnelIPv4":"10.0.0.2","dns":[],"routes":[{"prefix":"203.0.113.7/32","ifIndex":3,"nextHop":"192.168.1.1","metric":1,"underlay":true},{"prefix":"0.0.0.0/1","ifIndex":40,"nextHop":"10.0.0.1","metric":1,"underlay":false},{"prefix":"128.0.0.0/1","ifIndex":40,"nextHop":"10.0.0.1","metric":1,"underlay":false}]})";
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The version and the exact spelling of the alias are checked as part of the lease itself, while
  // the GUIDs and the metric are compared with the simulated machine.
  const Case cases[] = {
      {with(R"("version":1)", R"("version":2)"), "QUELLMARK_LEASE_INVALID"},
      {with(R"("alias":"quellmark0")", R"("alias":"Quellmark0")"), "QUELLMARK_LEASE_INVALID"},
      {with("{70000000-0000-0000-0000-000000000040}", "{7}"),
       "QUELLMARK_LEASE_TUNNEL_IDENTITY_CHANGED"},
      {with("{E0000000-0000-0000-0000-000000000003}", "{E}"),
       "QUELLMARK_LEASE_UNDERLAY_IDENTITY_CHANGED"},
      {with(R"("nextHop":"192.168.1.1","metric":1)", R"("nextHop":"192.168.1.1","metric":7)"),
       "QUELLMARK_LEASE_ROUTE_CHANGED"},
  };
  // The endpoint route exists with metric 1, so a lease recording metric 7
  // finds it re-weighted.
  ASSERT_TRUE(SimulatedNetwork(sim()).putRoute({"203.0.113.7/32", 3, "192.168.1.1", 1}));
  for (const Case& c : cases) {
    // Written afresh for each case, so that a case does not depend on what the one before left
    // behind.
    std::ofstream(leasePath(), std::ios::trunc) << c.lease;
    auto st =
        configurator->ConfigureXray(Context(), sessionConfig("new", {"203.0.113.7"}), "quellmark0");
    ASSERT_FALSE(st) << c.token;
    // The prefix shows that the failure came while the old lease was being reconciled, not while
    // the new session was being configured.
    EXPECT_TRUE(
        st.error().text().starts_with("legacy xray network lease reconciliation: run "
                                      "PowerShell firewall script "))
        << st.error().text();
    EXPECT_NE(st.error().text().find(c.token), std::string::npos) << st.error().text();
    EXPECT_TRUE(fs::exists(leasePath())) << c.token;
  }
  // Checked after the loop, so it holds for the five cases together.
  EXPECT_EQ(waits, 0);
}

TEST_F(LegacyXrayNetworkTest, TypographicQuotesInValuesStayInsideTheirLiterals) {
  // PowerShell accepts U+2018 and U+2019 as single quotes, so each can end a literal just as the
  // ASCII apostrophe does. Left as it is, this id would close its literal and turn the rest into
  // commands.
  const std::string session = "sess\u2019; Remove-NetRoute -Confirm:$false; \u2018";
  ASSERT_TRUE(configurator->ConfigureXray(Context(), sessionConfig(session, {"203.0.113.7"}),
                                          "quellmark0"));
  auto lease = nlohmann::json::parse(readFile(leasePath()));
  // The id has to come back unchanged, because clean-up compares it with the id of its own
  // session.
  EXPECT_EQ(lease["sessionId"], session);
  ASSERT_TRUE(
      configurator->CleanupXray(Context(), sessionConfig(session, {"203.0.113.7"}), "quellmark0"))
      << "the clean-up read back the same session id";
  expectUntouched();

  // Doubling only the ASCII apostrophe ends the literal at U+2019, and what
  // follows no longer parses: the script changes nothing.
  std::string script = buildConfigureXrayNetworkScript(
      "quellmark0", sessionConfig(session, {"203.0.113.7"}), leasePath());
  // Rebuilds the exact assignment the script contains, in order to find it. The id has no ASCII
  // apostrophe, so doubling only those would leave it as it is, which is what the replacement
  // below puts between the quotes.
  const std::string mended = "$leaseSessionId = " + quotePowerShellString(session);
  script.replace(script.find(mended), mended.size(), "$leaseSessionId = '" + session + "'");
  auto st = execPowerShellRunner().Run(Context(), script);
  ASSERT_FALSE(st);
  // PowerShell parses the whole script before it runs the first statement, so a parse error leaves
  // the network as it was.
  EXPECT_NE(st.error().text().find("ParserError"), std::string::npos) << st.error().text();
  expectUntouched();
}

// Without a runner both calls return the same error. The interface wait is null as well, so the
// check has to come before it is used.
TEST(PowerShellXrayNetworkConfigurator, NeedsARunner) {
  powerShellXrayNetworkConfigurator none(nullptr, nullptr, "lease.json");
  for (const Status& st : {none.ConfigureXray(Context(), RuntimeConfig{}, "quellmark0"),
                           none.CleanupXray(Context(), RuntimeConfig{}, "quellmark0")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "xray network configurator requires a PowerShell runner");
  }
}

}  // namespace
}  // namespace qm::netguard
