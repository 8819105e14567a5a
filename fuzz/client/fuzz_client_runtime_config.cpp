// Feeds arbitrary JSON text to the client's runtime bundle reader and checks
// what it promises of an accepted document: the model writes back to a
// document that reads again as an equal model, and its text form is
// computed without fault.
// Seeds: testdata/bundles/*.json.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "client/app/core/runtime/runtime_config.hpp"

using qm::client::runtime::Json;
using qm::client::runtime::RuntimeConfig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  const auto config = RuntimeConfig::fromJson(doc);
  if (!config) return 0;
  const auto again = RuntimeConfig::fromJson(config->toJson());
  if (!again || !(*again == *config)) std::abort();
  (void)config->toString();
  (void)config->hash();
  (void)config->isExpired(config->issuedAt());
  return 0;
}
