#pragma once
// The one road from any "get a plan" or "renew" button to a plan: offer the
// free trial when the backend has one for this account, let the person pick
// a plan, switch the plan inside the client when the person already has
// another one, and otherwise hand off to the maker's web site, where payment
// happens. Also the trial's activation. The home and account route pages
// call these two; nothing else opens a checkout.
//
// Both are single runs tied to a screen: after every wait they check that
// the screen is still shown and skip the rest of the visible work when not.

#include <QLocale>
#include <QString>

#include <memory>
#include <optional>
#include <variant>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "client/app/core/product/commerce_authority.hpp"
#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/plans/application/plan_choices.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/uri.hpp"

namespace qm::client {
class ProviderContainer;
}
namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::plans {

// The screen a checkout runs on: its sheets, its messenger and its language.
class PlanCheckoutScreen {
 public:
  virtual ~PlanCheckoutScreen() = default;
  virtual bool isShown() const = 0;
  virtual const l10n::AppLocalizations& localization() const = 0;
  virtual QLocale locale() const = 0;
  // The plan picker; none when dismissed.
  virtual QCoro::Task<std::optional<PlanChoice>> pickPlan(
      QString currencyCode, std::optional<QString> currentPlanCode,
      std::optional<subscription::ClientTrialOffer> trialOffer) = 0;
  // The plan change sheet; none when dismissed or closed quietly.
  virtual QCoro::Task<std::optional<PlanChangeOutcome>> changePlan(QString planId, QString label,
                                                                   QString currencyCode) = 0;
  // A transient notice, when the screen has a messenger.
  virtual void notify(const QString& text) = 0;
};

// The picker's currency: the given code trimmed and upper-cased when it is
// three letters; otherwise by the contract's market (by: "BYN", global:
// "USD", ru or no contract: "RUB").
QString planCheckoutCurrency(
    const std::optional<QString>& currencyCode,
    const std::optional<product_truth::CompiledClientProductContract>& contract);

// The local date as month name and day in the locale ("January 16", "16 января").
QString formatPlanMonthDay(const QLocale& locale, UtcMicros instant);

// How long the flow waits for the trial offer before it shows the picker
// without one.
inline constexpr std::chrono::seconds kTrialOfferWait{4};

// True when the flow reached an end the caller needs not handle
// (cancellation included); false when the caller must fall back.
QCoro::Task<bool> openPlanCheckout(std::optional<QString> currencyCode,
                                   product_truth::ResolvedClientCommerceAuthority authority,
                                   std::shared_ptr<PlanCheckoutScreen> screen,
                                   ProviderContainer& container,
                                   std::optional<QString> currentPlanCode);
// Without a current plan.
QCoro::Task<bool> openPlanCheckout(std::optional<QString> currencyCode,
                                   product_truth::ResolvedClientCommerceAuthority authority,
                                   std::shared_ptr<PlanCheckoutScreen> screen,
                                   ProviderContainer& container);

// True when the trial was activated. Each call sends a fresh idempotency key.
QCoro::Task<bool> startFreeTrial(std::shared_ptr<PlanCheckoutScreen> screen,
                                 ProviderContainer& container);

}  // namespace qm::client::plans
