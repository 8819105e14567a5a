// The stand-alone rules of the AmneziaWG adapter's network set-up.
#include "service/netguard/awg_network.hpp"

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;

// Builds one peer per inner list and keeps the given order. Each string must be a valid prefix,
// because the parse result is dereferenced without a check.
std::vector<AwgQuickPeer> peersWith(std::vector<std::vector<std::string>> perPeer) {
  std::vector<AwgQuickPeer> peers;
  for (const auto& ips : perPeer) {
    AwgQuickPeer p;
    for (const auto& ip : ips) p.allowedIPs.push_back(*net::Prefix::parse(ip));
    peers.push_back(std::move(p));
  }
  return peers;
}

TEST(AwgNetwork, WhichAllowedIPsClaimTheDefaultRoute) {
  struct Case {
    std::vector<std::vector<std::string>> peers;
    bool v4, v6;
  };
  const Case cases[] = {
      {{{"0.0.0.0/0"}}, true, false},
      {{{"0.0.0.0/1", "128.0.0.0/1"}}, true, false},
      {{{"0.0.0.0/1"}, {"128.0.0.0/1"}}, true, false},  // across peers
      {{{"0.0.0.0/1"}}, false, false},
      {{{"10.1.2.3/0"}}, true, false},  // masks to 0.0.0.0/0
      {{{"128.0.0.0/1", "192.0.0.0/2"}}, false, false},
      {{{"::/0"}}, false, true},
      {{{"::/1", "8000::/1"}}, false, true},
      {{{"::/1"}}, false, false},
      {{{"10.0.0.0/8", "fd00::/8"}}, false, false},
  };
  for (const auto& c : cases) {
    auto peers = peersWith(c.peers);
    EXPECT_EQ(hasAWGDefaultRoute(kAWGFamilyIPv4, peers), c.v4) << c.peers[0][0];
    EXPECT_EQ(hasAWGDefaultRoute(kAWGFamilyIPv6, peers), c.v6) << c.peers[0][0];
    // 17 is neither of the two family constants, so the answer must be false even for the rows
    // that hold a default route.
    EXPECT_FALSE(hasAWGDefaultRoute(17, peers));
  }
}

TEST(AwgNetwork, DnsFamiliesRoutesAndMetrics) {
  const std::vector<net::Address> servers = {*net::Address::parse("1.1.1.1"),
                                             *net::Address::parse("2606:4700::1111"),
                                             *net::Address::parse("::ffff:9.9.9.9")};
  // The IPv4-mapped address counts as IPv4 and keeps its mapped spelling, so the three servers
  // split into two for IPv4 and one for IPv6.
  auto v4 = filterAWGDNSForFamily(kAWGFamilyIPv4, servers);
  ASSERT_EQ(v4.size(), 2u);
  EXPECT_EQ(v4[1].toString(), "::ffff:9.9.9.9");
  ASSERT_EQ(filterAWGDNSForFamily(kAWGFamilyIPv6, servers).size(), 1u);
  EXPECT_TRUE(filterAWGDNSForFamily(3, servers).empty());

  auto route = [](std::string_view p, std::uint32_t metric = 0) {
    auto prefix = *net::Prefix::parse(p);
    auto masked = *prefix.addr().prefix(prefix.bits());
    return awgRouteEntry{masked, *net::Address::parse("0.0.0.0"), metric};
  };
  auto routes =
      deduplicateAWGRoutes({route("10.0.0.1/8"), route("192.168.0.0/16"), route("10.0.0.0/8"),
                            route("10.0.0.0/8", 5), route("10.0.0.0/16")});
  std::vector<std::string> got;
  for (const auto& r : routes) got.push_back(fmt::format("{}@{}", r.destination, r.metric));
  // Five routes shrink to four. The order is by metric, then address, then prefix length, and the
  // same destination with metric 5 stays as a route of its own.
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8@0", "10.0.0.0/16@0", "192.168.0.0/16@0",
                                           "10.0.0.0/8@5"}));

  EXPECT_EQ(formatAWGBindMetric(kAWGNoMetric), "none");
  EXPECT_EQ(formatAWGBindMetric(35), "35");
  EXPECT_EQ(awgFamilyLabel(kAWGFamilyIPv6), "ipv6");
  EXPECT_EQ(awgFamilyLabel(1), "unknown");
}

TEST(AwgNetwork, TheAdapterMTUFollowsThePhysicalOne) {
  struct Case {
    std::uint32_t physical, v4, v6;
  };
  // The adapter MTU is the physical one less 80, with a floor of 576 for IPv4 and 1280 for IPv6.
  // 1300 gives 1220, which IPv6 raises to 1280. 80 and 0 must end at the floor too, so the
  // unsigned subtraction may not wrap.
  for (const Case& c : {Case{1500, 1420, 1420}, Case{1300, 1220, 1280}, Case{600, 576, 1280},
                        Case{80, 576, 1280}, Case{0, 576, 1280}}) {
    EXPECT_EQ(awgAdapterMTUFor(kAWGFamilyIPv4, c.physical), c.v4) << c.physical;
    EXPECT_EQ(awgAdapterMTUFor(kAWGFamilyIPv6, c.physical), c.v6) << c.physical;
  }
}

class BurstTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<Duration> passes;  // time of each pass since the start
  TimePoint start = clock->now();
  // Declared last because its initialiser uses the clock and its callback uses the passes and the
  // start time. It is therefore also destroyed before them.
  awgRouteBurst burst{clock, [this] { passes.push_back(clock->now() - start); }};
};

TEST_F(BurstTest, ABurstGivesOnePassAfterItsLastNotification) {
  for (int i = 0; i < 10; ++i) {
    if (i) clock->advance(50ms);
    burst.routeChanged(0);
  }
  // The last notification came at 450 ms. Stopping 1 ms short of the 150 ms quiet time pins the
  // exact moment of the pass.
  clock->advance(149ms);
  EXPECT_TRUE(passes.empty());
  clock->advance(1ms);
  EXPECT_EQ(passes, std::vector<Duration>{450ms + 150ms});
  clock->advance(10s);
  EXPECT_EQ(passes.size(), 1u);
}

TEST_F(BurstTest, ALongBurstPassesOnceAfterTwoSecondsAndAfterItsEnd) {
  // Notifications come at 0, 100, up to 3000 ms, so the 150 ms quiet time is not reached between
  // them. The second pass is the ordinary one, 150 ms after the last notification.
  for (int i = 0; i <= 30; ++i) {
    if (i) clock->advance(100ms);
    burst.routeChanged(0);
  }
  clock->advance(1s);
  EXPECT_EQ(passes, (std::vector<Duration>{2100ms, 3150ms}));
}

TEST_F(BurstTest, OnlyDefaultRoutesAndParameterChangesCount) {
  // An argument other than 0 must arm nothing here. A full second is far beyond the 150 ms after
  // which a pass would have come.
  burst.routeChanged(8);
  burst.interfaceChanged(1);
  burst.interfaceChanged(2);
  clock->advance(1s);
  EXPECT_TRUE(passes.empty());
  burst.interfaceChanged(0);
  clock->advance(150ms);
  EXPECT_EQ(passes.size(), 1u);

  // After stop neither a notification nor an armed timer runs a pass.
  burst.routeChanged(0);
  burst.stop();
  burst.routeChanged(0);
  clock->advance(1s);
  EXPECT_EQ(passes.size(), 1u);
}

}  // namespace
}  // namespace qm::netguard
