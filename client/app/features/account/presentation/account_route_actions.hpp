#pragma once
// What the account route page decides and does beside its links: which
// commerce actions the page may offer (renew, restore, manage, the
// no-subscription hand-off), and the renewal and hand-off flows through the
// plan checkout.

#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/plans/application/no_subscription_handoff.hpp"

class QQuickItem;

namespace qm::client {
class ProviderContainer;
}

namespace qm::client::account {

class AccountLinks;

struct AccountCommerceFlags {
  bool allowsSubscriptionManagement = false;
  bool showRenew = false;
  // The renew button has its own action (else it is disabled, or falls
  // back to management when that is offered).
  bool canRenew = false;
  bool showRestore = false;
  bool canManage = false;
};

// The flags from the resolved authority (allow-nothing while stale), the
// build's contract and the page's account.
AccountCommerceFlags accountCommerceFlags(
    const product_truth::ResolvedClientCommerceAuthority& authority,
    const std::optional<product_truth::CompiledClientProductContract>& contract, bool isStale,
    const std::optional<AccountSnapshot>& account, bool hasManageUrl);

// The flags and the hand-off's texts as the page's details read them.
QVariantMap accountCommerceDetails(const AccountCommerceFlags& flags,
                                   const AccountActivationHandoff& handoff);

// Renewal: the plan checkout with the subscription's currency and plan;
// when it cannot run, the management page (while the page is shown).
QCoro::Task<void> openAccountRenewal(QPointer<QQuickItem> context, ProviderContainer& container,
                                     std::shared_ptr<AccountLinks> links,
                                     product_truth::ResolvedClientCommerceAuthority authority,
                                     std::optional<QString> currencyCode,
                                     std::optional<QString> planCode);

// The no-subscription hand-off (also "Restore access"): the plan checkout
// without a current plan; when it cannot run, the approved hand-off
// address, else the management page.
QCoro::Task<void> openAccountNoSubscriptionHandoff(
    QPointer<QQuickItem> context, ProviderContainer& container, std::shared_ptr<AccountLinks> links,
    product_truth::ResolvedClientCommerceAuthority authority, std::optional<QString> currencyCode);

}  // namespace qm::client::account
