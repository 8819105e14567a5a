/*
 * Decides which commerce buttons the account page offers, packs those flags with the hand-off
 * texts into a map for QML, and runs the flows behind renewal and the no-subscription card. Both
 * flows try the plan checkout first and go on to a link only when the checkout did not handle the
 * request and its screen is still shown. No state is kept between the calls: the caller passes the
 * authority to the flags and to each flow.
 */
#include "client/app/features/account/presentation/account_route_actions.hpp"

#include <QQuickItem>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/features/account/application/account_links.hpp"
#include "client/app/features/plans/application/plan_checkout.hpp"
#include "client/app/features/plans/presentation/plan_checkout_screen.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/provider.hpp"

namespace qm::client::account {

using product_truth::ClientCapability;
using product_truth::ClientCommercePosture;

// Restore follows the authority alone, while managing and renewing also need external management.
// With that allowed, but no purchase and no manage URL, showRenew is true while canRenew and
// canManage are false.
AccountCommerceFlags accountCommerceFlags(
    const product_truth::ResolvedClientCommerceAuthority& authority,
    const std::optional<product_truth::CompiledClientProductContract>& contract, bool isStale,
    const std::optional<AccountSnapshot>& account, bool hasManageUrl) {
  AccountCommerceFlags flags;
  const bool external = authority.externalManagementAllowed;
  flags.allowsSubscriptionManagement = external;
  // A build that manages accounts only on the web keeps the button in view
  // while the account's own authority is unknown; it stays disabled then.
  const bool webAccountBuild =
      contract && contract->commercePosture() == ClientCommercePosture::externalAccountOnly &&
      contract->allows(ClientCapability::accountManagement);
  flags.showRenew =
      external || (webAccountBuild && (isStale || !account || !account->commerceAuthority));
  // Either the checkout or the management page can serve a renewal, so purchaseAllowed or a URL is
  // enough.
  flags.canRenew = external && (authority.purchaseAllowed || hasManageUrl);
  flags.showRestore = authority.restoreAllowed;
  flags.canManage = external && hasManageUrl;
  return flags;
}

QVariantMap accountCommerceDetails(const AccountCommerceFlags& flags,
                                   const AccountActivationHandoff& handoff) {
  QVariantMap details;
  details[QStringLiteral("allowsSubscriptionManagement")] = flags.allowsSubscriptionManagement;
  details[QStringLiteral("showRenew")] = flags.showRenew;
  details[QStringLiteral("canRenew")] = flags.canRenew;
  details[QStringLiteral("showRestore")] = flags.showRestore;
  details[QStringLiteral("noSubscriptionTitle")] = handoff.title;
  details[QStringLiteral("noSubscriptionBody")] = handoff.body;
  details[QStringLiteral("noSubscriptionActionLabel")] = handoff.actionLabel;
  // Only the presence of the address goes to the page; openAccountNoSubscriptionHandoff works it
  // out again when the action runs.
  details[QStringLiteral("hasNoSubscriptionAction")] = handoff.uri.has_value();
  return details;
}

namespace {

std::shared_ptr<plans::QuickPlanCheckoutScreen> checkoutScreenOn(QQuickItem* context,
                                                                 ProviderContainer& container) {
  const QString locale = container.read(l10n::appLocaleProvider);
  // Any locale other than exactly "ru" gets English number formats, while the texts are looked up
  // with the locale itself.
  const bool russian = locale == u"ru";
  return std::make_shared<plans::QuickPlanCheckoutScreen>(
      context, container, l10n::lookupAppLocalizations(locale),
      QLocale(russian ? QLocale::Russian : QLocale::English));
}

}  // namespace

// The container is a reference and must outlive the flow; the other arguments are values that the
// coroutine frame keeps across the wait.
QCoro::Task<void> openAccountRenewal(QPointer<QQuickItem> context, ProviderContainer& container,
                                     std::shared_ptr<AccountLinks> links,
                                     product_truth::ResolvedClientCommerceAuthority authority,
                                     std::optional<QString> currencyCode,
                                     std::optional<QString> planCode) {
  if (!context) co_return;
  auto screen = checkoutScreenOn(context, container);
  const bool handled = co_await plans::openPlanCheckout(std::move(currencyCode), authority, screen,
                                                        container, std::move(planCode));
  // The page may go away during the checkout, so isShown is asked after the wait and no link opens
  // for a page that is gone.
  if (handled || !screen->isShown()) co_return;
  co_await links->openManageUrl(authority);
}

QCoro::Task<void> openAccountNoSubscriptionHandoff(
    QPointer<QQuickItem> context, ProviderContainer& container, std::shared_ptr<AccountLinks> links,
    product_truth::ResolvedClientCommerceAuthority authority, std::optional<QString> currencyCode) {
  if (!context) co_return;
  auto screen = checkoutScreenOn(context, container);
  const bool handled =
      co_await plans::openPlanCheckout(std::move(currencyCode), authority, screen, container);
  if (handled || !screen->isShown()) co_return;
  // Platform, environment and contract are read now, after the checkout, not taken from before the
  // wait.
  const auto uri = approvedNoSubscriptionHandoffUri(
      container.read(platform::clientPlatformProvider), authority,
      container.read(bootstrap::appEnvironmentProvider),
      container.read(product_truth::compiledClientProductContractProvider),
      &screen->localization());
  if (!uri) {
    links->log(QStringLiteral("[ACCOUNT-URL] Blocked unsafe no-subscription handoff URL"));
    co_await links->openManageUrl(authority);
    co_return;
  }
  links->openUri(QUrl(uri->toString()));
}

}  // namespace qm::client::account
