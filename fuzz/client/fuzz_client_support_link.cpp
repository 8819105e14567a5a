// Feeds arbitrary text, as a support link from the backend, to the commerce
// authority's link check. With external management allowed every text
// passes; otherwise a text that passes must come back trimmed as the support
// destination, and one that fails must give the fallback.
// Seeds: fuzz/client/seeds/support_links/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>

#include "client/app/core/product/commerce_authority.hpp"
#include "client/core/unicode_text.hpp"

using qm::client::product_truth::ResolvedClientCommerceAuthority;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const ResolvedClientCommerceAuthority open{false, false, true};
  if (!open.allowsSupportUrl(text)) std::abort();

  const ResolvedClientCommerceAuthority restricted{true, true, false};
  const QString fallback = QStringLiteral("https://quellmark.net/support");
  const QString destination =
      qm::client::product_truth::resolveClientSupportDestination(restricted, text, fallback);
  if (restricted.allowsSupportUrl(text)) {
    if (destination != qm::client::trimUnicode(text)) std::abort();
  } else if (destination != fallback) {
    std::abort();
  }
  (void)restricted.allowsNoSubscriptionHandoffDestination(text, text.split(QLatin1Char('/')));
  return 0;
}
