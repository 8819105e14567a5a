// Feeds arbitrary bytes to the routing asset verifier as a downloaded or
// cached document of the set "ru-smart", version 7 (and of the set "full",
// version 3, whose source proof is not read). A refusal is a client error;
// anything else escaping, or a smart asset accepted without selectors, is a
// fault.
// Seeds: testdata/routing-assets.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>

#include "client/app/features/catalog/domain/routing_asset_rules.hpp"

using namespace qm::client::catalog;

namespace {

void verifyAs(const QByteArray& bytes, const QString& id, std::int64_t version) {
  try {
    const RoutingAssetRules rules = parseVerifiedRoutingAssetRules(bytes, id, version);
    if (rules.mode == qm::client::runtime::RoutingMode::smartTunnel &&
        !rules.hasDomesticBypassSelectors()) {
      std::abort();
    }
    (void)rules.toJson().dump();
  } catch (const qm::client::ClientException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  verifyAs(bytes, QStringLiteral("ru-smart"), 7);
  verifyAs(bytes, QStringLiteral("full"), 3);
  return 0;
}
