// Feeds arbitrary JSON text to the client's reader of the routing geo asset
// descriptor and checks that an accepted descriptor writes back to one that
// reads as an equal descriptor, and that its readiness checks run cleanly.
// Seeds: testdata/routing/*.json.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/app/core/runtime/routing_geo_asset_config.hpp"

using qm::client::runtime::Json;
using qm::client::runtime::RoutingGeoAssetConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  const auto assets = RoutingGeoAssetConfig::fromJson(doc);
  if (!assets) return 0;
  const auto again = RoutingGeoAssetConfig::fromJson(assets->toJson());
  if (!again || !(*again == *assets)) std::abort();
  (void)assets->isConfigured();
  (void)assets->isDownloadLaunchReady();
  (void)assets->hasRoutingProofIdentity();
  (void)assets->validateDownloadContract();
  (void)assets->hash();
  return 0;
}
