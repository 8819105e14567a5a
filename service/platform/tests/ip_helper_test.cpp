#include "service/platform/ip_helper.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "service/platform/system_error.hpp"
#include "service/platform/tests/test_dir.hpp"

namespace qm::platform {
namespace {

NetworkAdapter tunnel() {
  return NetworkAdapter{"{6B29FC40-CA47-1067-B31D-00DD010662DA}",
                        "quellmark0",
                        "Quellmark Tunnel",
                        12,
                        0x0006000000001234ull,
                        true,
                        {"10.0.0.2/24"}};
}

TEST(SimulatedIpHelper, ListsLooksUpAndReadsRowsFromOneSharedModel) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  ASSERT_TRUE(net.putAdapter(NetworkAdapter{
      "{11111111-2222-3333-4444-555555555555}", "Ethernet", "Wired", 3, 0x1111, false, {}}));
  auto helper = makeSimulatedIpHelper(dir.path());

  auto small = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 16);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, winerr::kBufferOverflow);
  ASSERT_GT(small->requiredSize, 16u);
  auto fits = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, small->requiredSize);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 0u);
  ASSERT_EQ(fits->adapters.size(), 2u);
  EXPECT_EQ(fits->adapters[0], tunnel());
  EXPECT_FALSE(fits->adapters[1].up);

  auto index = helper->InterfaceIndexByName("quellmark0");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, 12u);
  auto missing = helper->InterfaceIndexByName("Quellmark0");
  ASSERT_FALSE(missing) << "the name look-up is exact";
  EXPECT_EQ(systemErrorCode(missing.error()), winerr::kNotFound);

  auto row = helper->GetIfEntry2Ex(12);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->luid, 0x0006000000001234ull);
  auto noRow = helper->GetIfEntry2Ex(99);
  ASSERT_FALSE(noRow);
  EXPECT_EQ(systemErrorCode(noRow.error()), winerr::kFileNotFound);

  ASSERT_TRUE(net.removeAdapter(12));
  auto after = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 1 << 20);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->adapters.size(), 1u);
  EXPECT_EQ(after->adapters[0].friendlyName, "Ethernet");
}

TEST(SimulatedIpHelper, OverflowsOnDemandWithGrowingSizesThenAnswers) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  ASSERT_TRUE(net.forceBufferOverflows(2));
  auto helper = makeSimulatedIpHelper(dir.path());
  std::uint32_t size = 15360;
  for (int i = 0; i < 2; ++i) {
    auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, size);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, winerr::kBufferOverflow) << "call " << i;
    EXPECT_GT(a->requiredSize, size);
    size = a->requiredSize;
  }
  auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, size);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 0u);
  EXPECT_EQ(a->adapters.size(), 1u);
}

TEST(SimulatedIpHelper, DamagedModelIsAClearError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "network");
  auto helper = makeSimulatedIpHelper(dir.path());
  // Numbers of the wrong kind are damage too, not a wrapped-around index or
  // four billion forced overflows.
  for (const char* text :
       {"{not json", R"({"adapters": [{"index": -1}]})", R"({"adapters": [{"index": 1.5}]})",
        R"({"adapters": [{"index": 4294967296}]})", R"({"adapters": [{"index": 1, "luid": -1}]})",
        R"({"forced_buffer_overflows": -1})", R"({"overflow_growth": "10"})",
        R"({"adapters": [{"index": 1, "metric": -1}]})", R"({"routes": [{"if_index": 1}]})",
        R"({"routes": [{"prefix": "0.0.0.0/0", "if_index": 4294967296}]})",
        R"({"routes": [{"prefix": "0.0.0.0/0", "if_index": 1, "metric": 0.5}]})"}) {
    { std::ofstream(dir.path() / "network" / "adapters.json", std::ios::trunc) << text; }
    auto a = helper->GetAdaptersAddresses(kAfUnspec, 0x10E, 15360);
    ASSERT_FALSE(a) << text;
    EXPECT_NE(a.error().text().find("simulated network model"), std::string::npos) << text;
    EXPECT_NE(a.error().text().find("is damaged"), std::string::npos) << text;
  }
}

TEST(SimulatedNetwork, RoutesMetricsAndDnsLiveInTheSharedModel) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  NetworkAdapter t = tunnel();
  t.metric = 1;
  t.dnsServers = {"10.0.0.1", "1.1.1.1"};
  ASSERT_TRUE(net.putAdapter(t));
  ASSERT_TRUE(net.putAdapter(
      NetworkAdapter{"{A}", "Ethernet", "Wired", 3, 0x3, true, {"192.168.1.10/24"}}));
  ASSERT_TRUE(net.putRoute({"0.0.0.0/1", 12, "10.0.0.1", 1}));
  ASSERT_TRUE(net.putRoute({"0.0.0.0/0", 3, "192.168.1.1", 25}));

  // A second reader (another process in practice) sees the same model.
  SimulatedNetwork other(dir.path());
  auto state = other.state();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->adapters.size(), 2u);
  EXPECT_EQ(state->adapters[0], t);
  EXPECT_EQ(state->routes, (std::vector<NetworkRoute>{{"0.0.0.0/1", 12, "10.0.0.1", 1},
                                                      {"0.0.0.0/0", 3, "192.168.1.1", 25}}));

  // An interface that goes takes its routes with it.
  ASSERT_TRUE(net.removeAdapter(12));
  auto routes = other.routes();
  ASSERT_TRUE(routes);
  EXPECT_EQ(*routes, (std::vector<NetworkRoute>{{"0.0.0.0/0", 3, "192.168.1.1", 25}}));
  EXPECT_FALSE(net.putRoute({"0.0.0.0/0", 0, "0.0.0.0", 1})) << "index 0 names no interface";
}

TEST(SimulatedNetwork, AFailedEditChangesNothing) {
  testing::TempDir dir;
  SimulatedNetwork net(dir.path());
  ASSERT_TRUE(net.putAdapter(tunnel()));
  int calls = 0;
  auto st = net.edit([&](NetworkState& s) -> Status {
    ++calls;
    s.routes.push_back({"0.0.0.0/1", 12, "10.0.0.1", 1});
    s.adapters.clear();
    return fail("QUELLMARK_TEST_REFUSED");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "QUELLMARK_TEST_REFUSED");
  EXPECT_EQ(calls, 1);
  auto state = net.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->adapters.size(), 1u);
  EXPECT_TRUE(state->routes.empty());

  // On a model that does not exist yet the change runs once as well.
  testing::TempDir fresh;
  SimulatedNetwork empty(fresh.path());
  calls = 0;
  ASSERT_TRUE(empty.edit([&](NetworkState& s) -> Status {
    ++calls;
    s.routes.push_back({"0.0.0.0/0", 7, "0.0.0.0", 1});
    return {};
  }));
  EXPECT_EQ(calls, 1);
  auto routes = empty.routes();
  ASSERT_TRUE(routes);
  EXPECT_EQ(routes->size(), 1u);
}

}  // namespace
}  // namespace qm::platform
