// The network watcher's work on a machine with 64 adapters and 5,000
// routes, answered from memory so the figures are the service's own work:
// reading the inventory, its fingerprint, one verification of the tunnel
// interface, and one watcher pass (inventory and fingerprint), which must
// stay well under 10 ms to poll every 2 s. SHA-256 of the same lines is the
// floor the fingerprint cannot go below.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/crypto/crypto.hpp"
#include "service/netguard/network_inventory.hpp"
#include "service/netguard/windows_network_controller.hpp"
#include "service/platform/ip_helper.hpp"

namespace {

namespace platform = qm::platform;
using qm::Result;
using qm::Status;

constexpr int kAdapters = 64;
constexpr int kRoutes = 5000;

// Holds the whole machine in two vectors filled by the constructor. Adapter 0 is the tunnel, and
// BM_Verify depends on its name, DNS server and routes.
class MemoryIpHelper final : public platform::IpHelper {
 public:
  MemoryIpHelper() {
    for (int i = 0; i < kAdapters; ++i) {
      platform::NetworkAdapter a;
      // The last four hex digits carry the adapter's number, so names are unique: adapter 63 ends
      // in 003F. The doubled braces give the literal ones around the GUID.
      a.adapterName = fmt::format("{{6B29FC40-CA47-1067-B31D-00DD0106{:04X}}}", i);
      a.friendlyName = i == 0 ? "quellmark0" : fmt::format("Ethernet {}", i);
      a.index = static_cast<std::uint32_t>(10 + i);
      // Derived from the index, 10 to 73, so each adapter has its own LUID and the routes below
      // can refer to it.
      a.luid = 0x6000000000000ull + a.index;
      a.addresses = {fmt::format("10.{}.0.2/24", i), fmt::format("fd00:{:x}::2/64", i)};
      a.dnsServers = {"8.8.8.8", fmt::format("10.{}.0.1", i)};
      a.metric = static_cast<std::uint32_t>(i);
      adapters_.push_back(std::move(a));
    }
    // Leaves the tunnel with the single server that BM_Verify puts in its configuration.
    adapters_[0].dnsServers = {"8.8.8.8"};
    for (int i = 0; i < kRoutes; ++i) {
      platform::IpForwardRow r;
      // Routes are dealt out in turn. 5000 over 64 adapters gives 78 each, with one more for the
      // first eight.
      const auto& a = adapters_[static_cast<std::size_t>(i % kAdapters)];
      r.luid = a.luid;
      r.index = a.index;
      r.destination = *qm::net::Prefix::parse(
          fmt::format("{}.{}.{}.0/24", 11 + i / 65536, (i / 256) % 256, i % 256));
      r.nextHop = *qm::net::Address::parse("10.0.0.1");
      r.metric = static_cast<std::uint32_t>(i % 50);
      routes_.push_back(r);
    }
    for (const char* split : {"0.0.0.0/1", "128.0.0.0/1"}) {
      routes_.push_back({adapters_[0].luid, adapters_[0].index, *qm::net::Prefix::parse(split),
                         *qm::net::Address::parse("10.0.0.1"), 1});
    }
  }

  // Returns a fresh copy on each call, so the figures that read the inventory include copying 64
  // adapters, and the routes in the method below.
  Result<platform::AdaptersAnswer> GetAdaptersAddresses(std::uint32_t, std::uint32_t,
                                                        std::uint32_t) override {
    platform::AdaptersAnswer a;
    a.adapters = adapters_;
    return a;
  }
  Result<std::vector<platform::IpForwardRow>> GetIpForwardTable2(std::uint16_t) override {
    return routes_;
  }
  // Not reached by the inventory.
  Result<std::uint32_t> InterfaceIndexByName(std::string_view) override { return unused(); }
  Result<platform::InterfaceRow> GetIfEntry2Ex(std::uint32_t) override { return unused(); }

 private:
  static qm::unexpected<qm::Error> unused() { return qm::fail("not used by the benchmark"); }
  std::vector<platform::NetworkAdapter> adapters_;
  std::vector<platform::IpForwardRow> routes_;
};

// One machine for all cases, filled on first use, so they measure the same data.
MemoryIpHelper& machine() {
  static MemoryIpHelper helper;
  return helper;
}

// Reads the inventory for the cases that need one as input, not as the thing measured. It takes
// the result unchecked and so relies on the in-memory answers succeeding.
qm::netguard::nativeWindowsNetworkInventory inventory() {
  return *qm::netguard::readNativeWindowsNetworkInventory(qm::Context::background(), machine());
}

void BM_Inventory(benchmark::State& state) {
  for (auto _ : state) {
    auto inv =
        qm::netguard::readNativeWindowsNetworkInventory(qm::Context::background(), machine());
    benchmark::DoNotOptimize(inv);
  }
}
BENCHMARK(BM_Inventory)->Unit(benchmark::kMicrosecond);

void BM_Fingerprint(benchmark::State& state) {
  // Read once before the loop, so reading is left out and only the fingerprint is timed.
  const auto inv = inventory();
  for (auto _ : state) benchmark::DoNotOptimize(inv.fingerprint());
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMicrosecond);

// The floor: the digest alone over lines of the same size as the
// fingerprint's.
void BM_Sha256SameLines(benchmark::State& state) {
  const auto inv = inventory();
  std::vector<std::string> lines;
  // Adapter lines are padded to an estimated length instead of being serialized: 160 characters
  // plus 24 for each address, so 208 with two addresses. Only the amount of text matters to the
  // digest.
  for (const auto& a : inv.Adapters) {
    lines.push_back(fmt::format("adapter:{}{}{}", a.Alias, a.LUID,
                                std::string(160 + a.Addresses.size() * 24, 'x')));
  }
  for (const auto& r : inv.Routes) {
    lines.push_back(fmt::format(R"(route:{{"LUID":{},"Prefix":"{}","NextHop":"{}","Metric":{}}})",
                                r.LUID, r.Prefix, r.NextHop, r.Metric));
  }
  // Sorting and joining happen before the timed loop, which leaves the hash as the only work
  // measured.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const auto& l : lines) joined += l + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(qm::crypto::sha256Hex(joined));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(joined.size()));
}
BENCHMARK(BM_Sha256SameLines)->Unit(benchmark::kMicrosecond);

// Shared by the two cases below. The reader passed in takes its inventory from machine(), so the
// controller's own logic runs on the in-memory data.
qm::netguard::windowsNetworkConsistencyController& controller() {
  static qm::netguard::windowsNetworkConsistencyController c(
      [](const qm::Context& ctx) {
        return qm::netguard::readNativeWindowsNetworkInventory(ctx, machine());
      },
      nullptr);
  return c;
}

void BM_Verify(benchmark::State& state) {
  desktopruntime::RuntimeConfig cfg;
  cfg.Protocol = "xray.reality";
  // Has to agree with adapter 0, whose only DNS server is 8.8.8.8. With another value here the
  // expected state would not describe this machine.
  cfg.DNS.Servers = {"8.8.8.8"};
  cfg.Routing.Mode = "full_tunnel";
  auto expected = controller().BuildExpected(cfg);
  for (auto _ : state) {
    // An engaged result is the failure, an empty one means the interface matched. The expected
    // state was built before the loop and is not part of the figure.
    auto err = controller().Verify(qm::Context::background(), *expected);
    if (err) state.SkipWithError(err->text().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMicrosecond);

// What the watcher does every 2 s; the budget is 10 ms.
void BM_WatcherPass(benchmark::State& state) {
  for (auto _ : state) {
    auto fp = controller().snapshotFingerprint(qm::Context::background());
    benchmark::DoNotOptimize(fp);
  }
  // 10 ms in microseconds, printed beside the measured time for comparison. Nothing fails when it
  // is exceeded.
  state.counters["budget_us"] = 10000;
}
BENCHMARK(BM_WatcherPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
