// Verifying the largest routing asset the client accepts: 512 domain
// suffixes, 512 exception hosts and 2,048 IP CIDRs, with the signed policy
// metadata, a source proof and all five engine forms, so every comparison
// runs at full size. It runs before every smart-routing connect that uses a
// cached asset, and is meant to stay under 50 ms.
#include <benchmark/benchmark.h>

#include <string>

#include <QByteArray>
#include <nlohmann/json.hpp>

#include "client/app/features/catalog/domain/routing_asset_rules.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace qm::client::catalog;

QByteArray largestAsset() {
  Json suffixes = Json::array(), hosts = Json::array(), cidrs = Json::array();
  Json xrayDomains = Json::array(), lines = Json::array();
  for (int i = 0; i < 512; ++i) hosts.push_back("h" + std::to_string(i) + ".example.test");
  for (int i = 0; i < 512; ++i) suffixes.push_back("s" + std::to_string(i) + ".example.test");
  for (int i = 0; i < 2048; ++i)
    cidrs.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  for (const auto& h : hosts) {
    xrayDomains.push_back("full:" + h.get<std::string>());
    lines.push_back("DOMAIN," + h.get<std::string>() + ",DIRECT");
  }
  for (const auto& s : suffixes) {
    xrayDomains.push_back("domain:" + s.get<std::string>());
    lines.push_back("DOMAIN-SUFFIX," + s.get<std::string>() + ",DIRECT");
  }
  for (const auto& c : cidrs)
    lines.push_back("IP-CIDR," + c.get<std::string>() + ",DIRECT,no-resolve");
  lines.push_back("MATCH,PROXY");
  const std::string manifestSha(64, 'a');
  Json refs = Json::array();
  for (int i = 0; i < 4; ++i) {
    refs.push_back({{"source_id", "source_" + std::to_string(i)},
                    {"source_path", "lists/" + std::to_string(i) + ".txt"},
                    {"source_commit", "abc123"},
                    {"reuse_mode", "generated"},
                    {"purpose", "domestic bypass"}});
  }
  const std::string canonical = routingAssetCanonicalJson(refs);
  const Json xray = {{"version", 1},
                     {"rules",
                      {{{"type", "field"}, {"domain", xrayDomains}, {"outboundTag", "direct"}},
                       {{"type", "field"}, {"ip", cidrs}, {"outboundTag", "direct"}}}}};
  Json doc = {
      {"schema", "quellmark.routing-asset.v1"},
      {"profile_id", "ru-smart"},
      {"version", 7},
      {"mode", "smart_tunnel"},
      {"domain_suffixes", suffixes},
      {"exception_hosts", hosts},
      {"ip_cidrs", cidrs},
      {"asset_contract", "quellmark.domestic-bypass-routing-asset.v1"},
      {"route_contract", "domestic_bypass_direct_selectors_only"},
      {"forbidden_dependencies", {"zapret.dat"}},
      {"asset_update_manifest",
       {{"schema", "quellmark.routing-asset-update-manifest.v1"},
        {"profile_id", "ru-smart"},
        {"source", "lists"},
        {"sha256", manifestSha}}},
      {"redistribution",
       {{"allowed", true}, {"license", "Quellmark-owned"}, {"source_assets", {"a", "b"}}}},
      {"proof",
       {{"fallback",
         {{"invalid_geo_data_fallback",
           {{"policy", "fail_closed_to_verified_rollback"},
            {"invalid_geo_data_import_allowed", false},
            {"require_manifest_digest_match", true},
            {"zapret_dat_dependency_gate", true}}}}}}},
      {"source_proof",
       {{"schema", "quellmark.routing-source-proof.v1"},
        {"references", refs},
        {"source_digest",
         routingAssetSha256Hex(QByteArray::fromStdString(canonical)).toStdString()}}},
      {"formats",
       {{"sing_box_rule_set",
         {{"version", 1},
          {"format", "source"},
          {"rules", {{{"domain", hosts}}, {{"domain_suffix", suffixes}}, {{"ip_cidr", cidrs}}}}}},
        {"xray_routing_rules", xray},
        {"v2ray_routing_rules", xray},
        {"mihomo_rules", {{"version", 1}, {"rules", lines}}},
        {"clash_rules", {{"version", 1}, {"rules", lines}}}}}};
  return QByteArray::fromStdString(doc.dump());
}

void BM_VerifyLargestAsset(benchmark::State& state) {
  const QByteArray bytes = largestAsset();
  // A failed verification would measure the early exit instead.
  if (!parseVerifiedRoutingAssetRules(bytes, "ru-smart", 7).hasDomesticBypassSelectors()) {
    state.SkipWithError("the largest asset does not verify");
    return;
  }
  for (auto _ : state) {
    auto rules = parseVerifiedRoutingAssetRules(bytes, "ru-smart", 7);
    benchmark::DoNotOptimize(rules.ipCidrs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes.size());
}
BENCHMARK(BM_VerifyLargestAsset)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
