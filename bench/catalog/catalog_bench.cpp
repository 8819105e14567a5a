// VpnCatalogSnapshot::locations over a full catalogue: 2,048 servers in
// 40 countries, each server with a city of its country, load and latency
// hints, two protocols and a few capability flags, some of them failing or
// limited, so every branch of the grouping runs. Screens call it once per
// build; it is meant to stay under 2 ms. Beside it, reading the same
// catalogue back from its cache text (decode and every field rule), the
// other thing a screen may wait for. The cache text is decoded as the client
// decodes it (the control-plane client's ordered reader).
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qm::client::catalog::VpnCatalogSnapshot;

constexpr int kServers = 2048;
constexpr int kCountries = 40;

Json catalogueJson() {
  static const char* kKnown[] = {"LV", "DE", "NL", "RU", "PL", "FI", "US", "GB"};
  Json servers = Json::array();
  for (int i = 0; i < kServers; ++i) {
    const int country = i % kCountries;
    std::string code = country < 8 ? kKnown[country]
                                   : std::string{static_cast<char>('A' + country / 26),
                                                 static_cast<char>('A' + country % 26)};
    Json s = {{"id", "srv-" + std::to_string(i)},
              {"display_name", "Server " + std::to_string(i)},
              {"country_code", i % 3 == 0 ? " " + code + " " : code},
              {"city", "City " + std::to_string((i / kCountries) % 6)},
              {"latency_hint_ms", 10 + (i * 7) % 300},
              {"load_percent", (i * 13) % 101},
              {"available_slots", (i * 31) % 500},
              {"capacity_remaining_percent", (i * 17) % 101},
              {"health_status", i % 11 == 0 ? "degraded" : (i % 29 == 0 ? "offline" : "ok")},
              {"protocols", {"xray.reality", "amneziawg"}},
              {"recommended_protocol", "xray.reality"},
              {"capabilities",
               {{"streaming", i % 2 == 0}, {"ipv6", true}, {"maintenance", i % 37 == 0}}}};
    servers.push_back(std::move(s));
  }
  return Json{{"servers", std::move(servers)}};
}

void BM_Locations(benchmark::State& state) {
  const VpnCatalogSnapshot snapshot = VpnCatalogSnapshot::fromJson(catalogueJson());
  for (auto _ : state) {
    auto locations = snapshot.locations();
    benchmark::DoNotOptimize(locations.data());
  }
  state.counters["servers"] = kServers;
}
BENCHMARK(BM_Locations)->Unit(benchmark::kMicrosecond);

void BM_ReadCacheText(benchmark::State& state) {
  const std::string text = catalogueJson().dump();
  for (auto _ : state) {
    auto snapshot = VpnCatalogSnapshot::fromCacheText(text);
    benchmark::DoNotOptimize(snapshot.servers.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadCacheText)->Unit(benchmark::kMicrosecond);

// One server whose capability object fills about half of the largest reply
// the client accepts (1 MiB) with distinct flags: reading it back from its
// cache text and building its location must stay linear in the number of
// flags, or one odd reply stalls the interface for seconds.
void BM_ManyCapabilityFlags(benchmark::State& state) {
  Json flags = Json::object();
  for (int i = 0; i < 40000; ++i) flags["flag_" + std::to_string(i)] = i % 2 == 0;
  const std::string text = Json{{"servers",
                                 {{{"id", "srv-0"},
                                   {"display_name", "Server 0"},
                                   {"country_code", "DE"},
                                   {"city", "Berlin"},
                                   {"protocols", {"amneziawg"}},
                                   {"capabilities", std::move(flags)}}}}}
                               .dump();
  for (auto _ : state) {
    const auto snapshot =
        VpnCatalogSnapshot::fromJson(qm::client::network::decodeOrderedJson(text));
    auto locations = snapshot.locations();
    benchmark::DoNotOptimize(locations.data());
  }
  state.counters["flags"] = 40000;
}
BENCHMARK(BM_ManyCapabilityFlags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
