// The AmneziaWG adapter's network set-up over the simulated network model,
// with the default-route monitor on a fake clock.
#include <algorithm>
#include <mutex>
#include <tuple>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "service/netguard/awg_network.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"
#include "service/platform/udp_bind.hpp"
#include "service/platform/wintun.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;
using platform::NetworkAdapter;
using platform::NetworkRoute;

// (family 4 or 6, interface index, blackhole)
using BindCall = std::tuple<int, std::uint32_t, bool>;

// Implements the socket-binding interface next to the plain bind, so the code under test can find
// the capability. Each call succeeds and is kept in order; the mutex lets the list be read while
// another thread binds.
class RecordingBind final : public platform::UdpBind, public platform::SocketInterfaceBinder {
 public:
  Status BindSocketToInterface4(std::uint32_t index, bool blackhole) override {
    return record(4, index, blackhole);
  }
  Status BindSocketToInterface6(std::uint32_t index, bool blackhole) override {
    return record(6, index, blackhole);
  }
  std::vector<BindCall> calls() {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  Status record(int family, std::uint32_t index, bool blackhole) {
    std::lock_guard g(mu_);
    calls_.emplace_back(family, index, blackhole);
    return {};
  }
  std::mutex mu_;
  std::vector<BindCall> calls_;
};

// A bind without the socket-binding capability.
class PlainBind final : public platform::UdpBind {};

// Builds an adapter whose identifiers all derive from the index: index 7 gets LUID 0x1007 and an
// adapter name ending in 07. Tests rely on that sum to look an adapter up again, and putting a
// second adapter with the same index replaces the first.
NetworkAdapter physical(std::string alias, std::uint32_t index, std::uint32_t metric,
                        std::string address, bool up = true) {
  NetworkAdapter a;
  a.adapterName = fmt::format("{{00000000-0000-0000-0000-0000000000{:02}}}", index);
  a.friendlyName = std::move(alias);
  a.description = "Physical " + a.friendlyName;
  a.index = index;
  a.luid = 0x1000 + index;
  a.up = up;
  a.metric = metric;
  a.addresses = {std::move(address)};
  return a;
}

class AwgNetworkModel : public ::testing::Test {
 protected:
  // The starting point of every test is one physical adapter, Ethernet, with an IPv4 default route
  // and no IPv6 one. The tunnel is created in the same directory that the network model and the IP
  // helper use, which is how a change made through one shows up in the others.
  void SetUp() override {
    ASSERT_TRUE(net.putAdapter(physical("Ethernet", 3, 25, "192.168.1.20/24")));
    ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 0}));
    auto created = platform::makeSimulatedWintun(dir.path())
                       ->CreateTUNWithRequestedGUID("awg0", "WireGuard", platform::Guid{}, 0);
    ASSERT_TRUE(created) << created.error().text();
    tun = *created;
  }
  void TearDown() override {
    // The result is dropped because a test may already have closed the device itself.
    if (tun) (void)tun->Close();
  }

  static std::shared_ptr<AwgQuickConfig> config() {
    auto c = std::make_shared<AwgQuickConfig>();
    c->name = "awg-session";
    c->addresses = {*net::Prefix::parse("10.8.0.2/32")};
    AwgQuickPeer peer;
    for (const char* p : {"0.0.0.0/0", "::/0", "10.9.0.0/16", "10.9.1.1/16"}) {
      peer.allowedIPs.push_back(*net::Prefix::parse(p));
    }
    c->peers = {peer};
    c->dnsServers = {*net::Address::parse("1.1.1.1"), *net::Address::parse("2606:4700::1111")};
    c->dnsSearch = {"corp.example"};
    return c;
  }

  // Reads the model afresh on each call, so the returned copy is a snapshot: fetch it again after
  // a change. An unknown LUID fails the test and yields an empty adapter.
  NetworkAdapter adapter(std::uint64_t luid) {
    auto all = net.adapters();
    EXPECT_TRUE(all);
    for (const auto& a : *all) {
      if (a.luid == luid) return a;
    }
    ADD_FAILURE() << "no adapter " << luid;
    return {};
  }
  std::vector<std::string> tunnelRoutes() {
    std::vector<std::string> out;
    auto routes = net.routes();
    EXPECT_TRUE(routes);
    // Routes name their interface by index while the device knows its LUID, so the index is looked
    // up first.
    const std::uint32_t index = adapter(tun->LUID()).index;
    for (const NetworkRoute& r : *routes) {
      if (r.ifIndex == index) out.push_back(r.prefix);
    }
    return out;
  }
  platform::IpInterfaceRow row(std::uint16_t family) {
    auto r = sys.ipHelper->GetIpInterfaceEntry(family, tun->LUID());
    EXPECT_TRUE(r);
    // A failed read gives a default row, so the test goes on to report its other checks instead of
    // dereferencing an error.
    return r ? *r : platform::IpInterfaceRow{};
  }
  std::vector<std::string> logLines() {
    std::lock_guard g(mu);
    return lines;
  }
  bool logged(std::string_view part) {
    auto all = logLines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  // The order of these members matters: the directory comes first because the model and the IP
  // helper are built from its path, and it is destroyed after them. The clock must likewise
  // precede the system that shares it.
  platform::testing::TempDir dir;
  platform::SimulatedNetwork net{dir.path()};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  awgNetworkSystem sys{platform::makeSimulatedIpHelper(dir.path()), clock, {}};
  std::shared_ptr<platform::NativeTun> tun;
  std::shared_ptr<RecordingBind> bind = std::make_shared<RecordingBind>();
  std::mutex mu;
  std::vector<std::string> lines;
  // Takes the same mutex as logLines, so lines can arrive from another thread while a test
  // searches them.
  awgLineLogger logger = [this](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
};

// Runs one whole cycle of set-up and cleanup and checks the result in the model rather than
// through return values alone.
TEST_F(AwgNetworkModel, ConfiguresTheAdapterPerFamilyAndCleansItAllUp) {
  auto c = config();
  c->mtu = 1380;
  ASSERT_TRUE(configureAWGNetwork(sys, c, tun, bind, logger));

  // IPv4 leaves through Ethernet; IPv6 has no way out but the tunnel, which
  // claims its default route, so its packets are dropped.
  EXPECT_EQ(bind->calls(), (std::vector<BindCall>{{4, 3, false}, {6, 0, true}}));
  EXPECT_TRUE(
      logged("binding ipv4 socket interface_index=3 blackhole=false metric=25 "
             "alias=\"Ethernet\" description=\"Physical Ethernet\""));
  EXPECT_TRUE(logged("binding ipv6 socket interface_index=0 blackhole=true metric=none"));

  const NetworkAdapter a = adapter(tun->LUID());
  EXPECT_EQ(a.addresses, std::vector<std::string>{"10.8.0.2/32"});
  // Only IPv4 routes (no IPv6 address), the duplicate after masking once.
  EXPECT_EQ(tunnelRoutes(), (std::vector<std::string>{"0.0.0.0/0", "10.9.0.0/16"}));
  // DNS servers are split by family, and the IPv6 server is set even though the tunnel has no IPv6
  // address.
  EXPECT_EQ(a.dnsServers, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(a.ipv6DnsServers, std::vector<std::string>{"2606:4700::1111"});
  EXPECT_EQ(a.ipv4.dnsSearch, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(a.ipv6.dnsSearch, std::vector<std::string>{"corp.example"});

  // With the IPv4 default claimed, the automatic metric is off and the metric is 0, which makes
  // the tunnel's routes win. The table-off test finds the automatic metric still on.
  const auto v4 = row(platform::kAfInet);
  EXPECT_EQ(v4.nlMtu, 1380u);
  EXPECT_FALSE(v4.useAutomaticMetric);
  EXPECT_EQ(v4.metric, 0u);
  EXPECT_EQ(v4.dadTransmits, 0u);
  const auto v6 = row(platform::kAfInet6);
  EXPECT_TRUE(v6.useAutomaticMetric) << "no IPv6 address, no IPv6 metric";
  EXPECT_EQ(v6.routerDiscoveryBehavior, 0u);
  EXPECT_EQ(v6.dadTransmits, 0u);
  EXPECT_EQ(*tun->MTU(), 1380);

  cleanupAWGNetwork(sys, tun, logger);
  const NetworkAdapter clean = adapter(tun->LUID());
  EXPECT_TRUE(clean.addresses.empty());
  EXPECT_TRUE(clean.dnsServers.empty());
  EXPECT_TRUE(clean.ipv6.dnsSearch.empty());
  EXPECT_TRUE(tunnelRoutes().empty());
  // The counter is cumulative: one flush for set-up and cleanup together, and a second one after
  // the call without a device.
  EXPECT_EQ(*net.dnsCacheFlushes(), 1u);
  EXPECT_TRUE(logged(fmt::format("awg network: cleanup complete luid={}", tun->LUID())));

  // Without a TUN device only the cache is flushed.
  lines.clear();
  cleanupAWGNetwork(sys, nullptr, logger);
  EXPECT_EQ(*net.dnsCacheFlushes(), 2u);
  EXPECT_TRUE(logLines().empty());
}

// With the table off, routes and the interface metric are left alone, but addresses and DNS
// servers are still applied. A bind without the capability is logged and is not an error.
TEST_F(AwgNetworkModel, TableOffAndBindsWithoutTheCapability) {
  auto c = config();
  c->tableOff = true;
  ASSERT_TRUE(configureAWGNetwork(sys, c, tun, std::make_shared<PlainBind>(), logger));
  EXPECT_TRUE(logged("bind does not support socket interface binding; relying on route table"));
  EXPECT_TRUE(tunnelRoutes().empty());
  EXPECT_TRUE(row(platform::kAfInet).useAutomaticMetric);
  EXPECT_EQ(adapter(tun->LUID()).addresses, std::vector<std::string>{"10.8.0.2/32"});
  EXPECT_EQ(adapter(tun->LUID()).dnsServers, std::vector<std::string>{"1.1.1.1"});

  auto regs = startAWGRouteMonitor(sys, c, tun, std::make_shared<PlainBind>(), logger);
  ASSERT_TRUE(regs);
  // Success with an empty list is a valid answer, so callers must not take the absence of
  // registrations for a failure.
  EXPECT_TRUE(regs->empty());
  EXPECT_TRUE(maybeRebindAWGDefaultRoutes(sys, c, tun, std::make_shared<PlainBind>(), logger));

  EXPECT_EQ(configureAWGNetwork(sys, nullptr, tun, bind, logger).error().text(),
            "awg network config requires a parsed config");
  EXPECT_EQ(configureAWGNetwork(sys, c, nullptr, bind, logger).error().text(),
            "awg network config requires a native TUN device");
}

// Routes are ranked by route metric plus interface metric. In the tie Ethernet has 0 + 25 and
// Wi-Fi 20 + 5, so the earlier row wins; with a route metric of 19 Wi-Fi totals 24 and is chosen.
// In the last case Wi-Fi would total 0 but is down, so Ethernet wins with 50 + 25 = 75.
TEST_F(AwgNetworkModel, TheBestDefaultRouteOutsideTheTunnelIsChosen) {
  struct Case {
    const char* what;
    std::vector<NetworkAdapter> adapters;  // beside Ethernet (index 3, metric 25)
    std::vector<NetworkRoute> routes;      // replacing Ethernet's default route
    bool claimsDefault;
    std::uint32_t index;
    bool blackhole;
    // Kept as text because the log says "none" when no route was found.
    std::string metric;
  };
  const Case cases[] = {
      {"nothing outside, the tunnel claims the default", {}, {}, true, 0, true, "none"},
      {"nothing outside, no claim", {}, {}, false, 0, false, "none"},
      {"equal sums: the earlier row",
       {physical("Wi-Fi", 4, 5, "10.1.1.2/24")},
       {{"0.0.0.0/0", 3, "192.168.1.1", 0}, {"0.0.0.0/0", 4, "10.1.1.1", 20}},
       true,
       3,
       false,
       "25"},
      {"the lower sum",
       {physical("Wi-Fi", 4, 5, "10.1.1.2/24")},
       {{"0.0.0.0/0", 3, "192.168.1.1", 0}, {"0.0.0.0/0", 4, "10.1.1.1", 19}},
       true,
       4,
       false,
       "24"},
      {"a down interface and the tunnel's own route are skipped",
       {physical("Wi-Fi", 4, 0, "10.1.1.2/24", false)},
       {{"0.0.0.0/0", 4, "10.1.1.1", 0}, {"0.0.0.0/0", 3, "192.168.1.1", 50}},
       true,
       3,
       false,
       "75"},
  };
  auto c = config();
  for (const Case& k : cases) {
    // The cases share one fixture, so Wi-Fi from the previous round is removed and the route table
    // replaced as a whole. That also drops the tunnel's own route, which is why it is created
    // again for each case.
    ASSERT_TRUE(net.edit([&](platform::NetworkState& s) -> Status {
      std::erase_if(s.adapters, [&](const NetworkAdapter& a) { return a.index == 4; });
      for (const auto& a : k.adapters) s.adapters.push_back(a);
      s.routes = k.routes;
      return {};
    }));
    // The tunnel's own default route never counts.
    ASSERT_TRUE(sys.ipHelper->CreateIpForwardEntry2(
        {tun->LUID(), 0, *net::Prefix::parse("0.0.0.0/0"), *net::Address::parse("0.0.0.0"), 0}));
    c->peers[0].allowedIPs = {*net::Prefix::parse(k.claimsDefault ? "10.1.2.3/0" : "10.0.0.0/8")};
    lines.clear();
    // A fresh recorder per case, so exactly one call is expected.
    RecordingBind b;
    ASSERT_TRUE(bindAWGSocketsToDefaultRoute(*sys.ipHelper, kAWGFamilyIPv4, b, *c, *tun, logger))
        << k.what;
    EXPECT_EQ(b.calls(), (std::vector<BindCall>{{4, k.index, k.blackhole}})) << k.what;
    // The space after the metric keeps 25 from matching a longer number such as 250.
    EXPECT_TRUE(logged(fmt::format("blackhole={} metric={} ", k.blackhole, k.metric))) << k.what;
  }
}

// The first round has a holder that is down and loses its address to the tunnel; the second has
// the same adapter up, and set-up must fail instead.
TEST_F(AwgNetworkModel, AnAddressHeldByADisconnectedAdapterIsTakenBackOnce) {
  for (bool holderUp : {false, true}) {
    ASSERT_TRUE(net.putAdapter(physical("Old VPN", 7, 0, "10.8.0.2/32", holderUp)));
    auto st = configureAWGNetwork(sys, config(), tun, bind, logger);
    if (!holderUp) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_TRUE(adapter(0x1007).addresses.empty());
      EXPECT_EQ(adapter(tun->LUID()).addresses, std::vector<std::string>{"10.8.0.2/32"});
      // Frees the tunnel's copy of the address, so the conflict in the next round can come only
      // from the other adapter.
      cleanupAWGNetwork(sys, tun, logger);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with("configure AWG IPv4 interface: "))
          << st.error().text();
      // The system code has to survive the added message prefix, since it is read back from the
      // wrapped error.
      EXPECT_EQ(platform::systemErrorCode(st.error()), platform::winerr::kObjectAlreadyExists);
      EXPECT_EQ(adapter(0x1007).addresses, std::vector<std::string>{"10.8.0.2/32"})
          << "an adapter that is up is never touched";
    }
  }
}

// Follows the monitor through its first passes, a debounced route change, and its removal. Time
// moves only through the fake clock, so each step must wait for the timers to be armed before it
// advances.
TEST_F(AwgNetworkModel, TheMonitorFollowsDefaultRouteChangesAndThePhysicalMTU) {
  NetworkAdapter eth = physical("Ethernet", 3, 25, "192.168.1.20/24");
  eth.mtu = 1300;
  ASSERT_TRUE(net.putAdapter(eth));
  // Gives IPv6 a way out through Ethernet, so unlike in the set-up test neither family is
  // blackholed.
  ASSERT_TRUE(net.putRoute({"::/0", 3, "fe80::1", 0}));
  auto c = config();  // no MTU: the monitor copies the physical one
  ASSERT_TRUE(configureAWGNetwork(sys, c, tun, bind, logger));
  auto regs = startAWGRouteMonitor(sys, c, tun, bind, logger);
  ASSERT_TRUE(regs) << regs.error().text();
  ASSERT_EQ(regs->size(), 6u);

  // The first passes bind again (the last index starts at all ones) and
  // copy the physical MTU less 80, never under the family's minimum.
  EXPECT_TRUE(logged("rebinding ipv4 socket interface_index=3"));
  EXPECT_TRUE(logged("rebinding ipv6 socket interface_index=3"));
  // 1300 - 80 = 1220 stands for IPv4, while IPv6 is raised from 1220 to its minimum of 1280.
  EXPECT_EQ(row(platform::kAfInet).nlMtu, 1220u);
  EXPECT_EQ(row(platform::kAfInet6).nlMtu, 1280u);
  EXPECT_EQ(*tun->MTU(), 1280);

  // The IPv6 monitor's first MTU write reached the IPv4 monitor as an
  // interface change; its pass finds nothing to do.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  // Later checks count from here, so they do not depend on how many binds set-up and the first
  // passes made.
  const auto before = bind->calls().size();
  clock->advance(150ms);
  // No waiter left means that the pass ran and did not arm another one; a pass that wrote an
  // unchanged MTU could keep triggering itself.
  ASSERT_EQ(clock->waiters(), 0u);
  EXPECT_EQ(bind->calls().size(), before);

  // Another process brings up a better IPv4 default route: after the
  // debounce the IPv4 socket moves over, and the IPv6 one stays.
  ASSERT_TRUE(net.edit([](platform::NetworkState& s) -> Status {
    // Wi-Fi totals 0 + 1 = 1 against Ethernet's 25 + 0 = 25, so it becomes the best IPv4 way out.
    s.adapters.push_back(physical("Wi-Fi", 4, 0, "10.1.1.2/24"));
    s.routes.push_back({"0.0.0.0/0", 4, "10.1.1.1", 1});
    return {};
  }));
  ASSERT_TRUE(clock->blockUntilWaiters(2)) << "each family's debounce is armed";
  // The two steps pin the debounce at 150 ms: nothing is bound at 149 ms, and exactly one bind
  // follows at 150 ms.
  clock->advance(149ms);
  EXPECT_EQ(bind->calls().size(), before);
  clock->advance(1ms);
  auto calls = bind->calls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back(), (BindCall{4, 4, false}));
  // The MTU follows the new interface: 1420 is 80 less than the 1500 of an adapter for which no
  // MTU was set.
  EXPECT_EQ(row(platform::kAfInet).nlMtu, 1420u);

  // Unregistered in order, the monitor is gone for good.
  for (const auto& r : *regs) ASSERT_TRUE(r->Unregister());
  // Changes the default routes again; a live monitor would arm its debounce, and the 10 s that
  // follow are far longer than that.
  ASSERT_TRUE(net.edit([](platform::NetworkState& s) -> Status {
    s.routes.push_back({"0.0.0.0/0", 4, "10.1.1.1", 0});
    s.routes.erase(s.routes.begin());
    return {};
  }));
  clock->advance(10s);
  EXPECT_EQ(bind->calls().size(), before + 1);

  // The host's re-binding binds both families whatever changed.
  ASSERT_TRUE(maybeRebindAWGDefaultRoutes(sys, c, tun, bind, logger));
  // Two more than the last count, one for each family, although the monitor is already
  // unregistered.
  EXPECT_EQ(bind->calls().size(), before + 3);
}

// Start-up is all or nothing: when the first pass fails, the caller gets the error and no
// registrations to release.
TEST_F(AwgNetworkModel, AFailedFirstPassRegistersNothing) {
  // The monitor of a TUN adapter that has gone cannot read its rows.
  auto c = config();
  ASSERT_TRUE(configureAWGNetwork(sys, c, tun, bind, logger));
  NetworkAdapter eth = physical("Ethernet", 3, 25, "192.168.1.20/24");
  // Gives the monitor a physical MTU to copy, as the config sets none.
  eth.mtu = 1400;
  ASSERT_TRUE(net.putAdapter(eth));
  ASSERT_TRUE(tun->Close());
  auto regs = startAWGRouteMonitor(sys, c, tun, bind, logger);
  ASSERT_FALSE(regs);
  EXPECT_TRUE(regs.error().text().starts_with("monitor AWG IPv4 default routes: "))
      << regs.error().text();
  EXPECT_EQ(platform::systemErrorCode(regs.error()), platform::winerr::kNotFound);
  // No debounce timer may remain after the failed start.
  EXPECT_EQ(clock->waiters(), 0u);
}

}  // namespace
}  // namespace qm::netguard
