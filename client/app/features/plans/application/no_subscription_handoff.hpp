#pragma once
// The hand-off of a person without a plan to the maker's web site: whether
// it is a purchase, an activation (restore) or not possible at all, its web
// address with the query keys the page reads, the texts of the account
// page's no-subscription card, and the approval an address needs before
// anything opens it. Only addresses are built here; opening them is the
// caller's work.

#include <QString>

#include <optional>

#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/core/uri.hpp"

namespace qm::client::bootstrap {
class AppEnvironment;
}
namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::account {

struct AccountActivationHandoff {
  QString title;
  QString body;
  QString actionLabel;
  std::optional<Uri> uri;
};

// purchase when purchase is allowed, else restore when restore is, else none.
product_truth::ClientCommerceIntent noSubscriptionCommerceIntent(
    const product_truth::ResolvedClientCommerceAuthority& authority);

// Without a localization the Russian texts are used. For a restore the plan
// and currency are dropped.
AccountActivationHandoff resolveNoSubscriptionHandoff(
    const QString& clientPlatform, const product_truth::ResolvedClientCommerceAuthority& authority,
    const bootstrap::AppEnvironment& environment, const l10n::AppLocalizations* localization,
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const std::optional<QString>& planId = std::nullopt,
    const std::optional<QString>& currencyCode = std::nullopt);

// The hand-off's address, only when it passes the URL allow-list and the
// authority's destination check for its intent and path.
std::optional<Uri> approvedNoSubscriptionHandoffUri(
    const QString& clientPlatform, const product_truth::ResolvedClientCommerceAuthority& authority,
    const bootstrap::AppEnvironment& environment,
    const std::optional<product_truth::CompiledClientProductContract>& contract,
    const l10n::AppLocalizations* localization = nullptr,
    const std::optional<QString>& planId = std::nullopt,
    const std::optional<QString>& currencyCode = std::nullopt);

}  // namespace qm::client::account
