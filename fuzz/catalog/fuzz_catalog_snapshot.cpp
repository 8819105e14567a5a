// Feeds arbitrary JSON text to the reader of the cached catalogue snapshot
// and checks what it promises of an accepted document: it fails only with a
// format error, writes back to a document that reads as an equal snapshot,
// and its per-country view is computed without fault and finds each of its
// own locations again. The cache text read straight from its bytes gives
// the same snapshot, or the same error, as the ordered decoding and the
// reader of the decoded document.
// Seeds: fuzz/catalog/seeds/snapshot/*.json.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/core/errors.hpp"

using Json = nlohmann::ordered_json;
using qm::client::FormatException;
using qm::client::catalog::VpnCatalogSnapshot;

namespace {

// Upper-casing may lengthen a code (one "ß" becomes "SS"), so a code read
// within 16 units can be written back longer and refused the next time.
bool hasLengthenedCountryCode(const VpnCatalogSnapshot& snapshot) {
  for (const auto& server : snapshot.servers) {
    if (server.countryCode().size() > 16) return true;
  }
  return false;
}

// fromCacheText against fromJson over the client's ordered decoding.
void checkCacheText(std::string_view text) {
  std::optional<VpnCatalogSnapshot> expected;
  QString expectedError;
  try {
    expected = VpnCatalogSnapshot::fromJson(qm::client::network::decodeOrderedJson(text));
  } catch (const FormatException& e) {
    expectedError = e.message();
  } catch (const Json::exception& e) {
    expectedError = QString::fromUtf8(e.what());
  }
  try {
    const VpnCatalogSnapshot read = VpnCatalogSnapshot::fromCacheText(text);
    if (!expected || !(read == *expected)) std::abort();
  } catch (const FormatException& e) {
    if (expected || e.message() != expectedError) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  checkCacheText(std::string_view(reinterpret_cast<const char*>(data), size));
  const Json doc = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  VpnCatalogSnapshot snapshot;
  try {
    snapshot = VpnCatalogSnapshot::fromJson(doc);
  } catch (const FormatException&) {
    return 0;
  }
  try {
    if (!(VpnCatalogSnapshot::fromJson(snapshot.toJson()) == snapshot)) std::abort();
  } catch (const FormatException&) {
    if (!hasLengthenedCountryCode(snapshot)) std::abort();
  }
  for (const auto& location : snapshot.locations()) {
    const auto again = snapshot.locationForCountryCode(location.countryCode());
    if (!again || again->serverCount() != location.serverCount()) std::abort();
    if (location.selectableServerCount() > location.serverCount()) std::abort();
    (void)location.activeCapabilityBadges();
  }
  return 0;
}
