#pragma once
// What the plan sheets close with: the picker's choice and the plan change
// sheet's outcome.

#include <QString>

#include <variant>

#include "client/core/iso8601.hpp"
#include "client/core/uri.hpp"

namespace qm::client::plans {

// What the plan picker returns.
struct TrialPlanChoice {};
struct PaidPlanChoice {
  QString planId;
  QString currencyCode;
  QString label;
};
struct WebsitePlanChoice {};
using PlanChoice = std::variant<TrialPlanChoice, PaidPlanChoice, WebsitePlanChoice>;

// What the plan change sheet closes with.
struct PlanChanged {};
struct PlanChangeScheduled {
  UtcMicros effectiveAt;
};
struct PlanChangeNeedsTopup {
  Uri uri;
};
struct PlanChangeOnWeb {};
using PlanChangeOutcome =
    std::variant<PlanChanged, PlanChangeScheduled, PlanChangeNeedsTopup, PlanChangeOnWeb>;

}  // namespace qm::client::plans
