// Feeds arbitrary text to the reader of the stored VPN disclosure acceptance
// (a vault entry an older or damaged install may have left) and checks that
// an accepted value writes back to a text that reads as the same acceptance.
// Seeds: fuzz/client/seeds/disclosure_acceptance.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/features/onboarding/domain/client_vpn_disclosure.hpp"

using qm::client::onboarding::ClientVpnDisclosureAcceptance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto acceptance = ClientVpnDisclosureAcceptance::tryParse(text);
  if (!acceptance) return 0;
  const auto again = ClientVpnDisclosureAcceptance::tryParse(acceptance->encode());
  if (!again || again->schema != acceptance->schema || again->version != acceptance->version ||
      again->inventoryFingerprint != acceptance->inventoryFingerprint) {
    std::abort();
  }
  return 0;
}
