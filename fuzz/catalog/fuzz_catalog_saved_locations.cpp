// Feeds arbitrary text to the saved-locations decoder: it fails only with a
// format error, and an accepted record encodes to a text that decodes to an
// equal record.
// Seeds: fuzz/catalog/seeds/saved_locations/*.json.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"
#include "client/core/errors.hpp"

using qm::client::FormatException;
using qm::client::catalog::VpnSavedLocations;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  VpnSavedLocations saved;
  try {
    saved = VpnSavedLocations::decode(text);
  } catch (const FormatException&) {
    return 0;
  }
  if (!(VpnSavedLocations::decode(saved.encode()) == saved)) std::abort();
  return 0;
}
