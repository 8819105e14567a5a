#pragma once
// The backend's public plan list with its prices per currency, and the money
// and savings arithmetic of the plan screens. Amounts are integers in minor
// units (kopecks, cents); every sum here is exact for any 64-bit amount.

#include <QList>
#include <QLocale>
#include <QMap>
#include <QString>

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace qm::client::plans {

using Json = nlohmann::ordered_json;

struct PlanOffer {
  QString id;
  QString title;
  std::int64_t durationDays = 0;
  std::int64_t deviceLimit = 0;
  // The id "trial" or the kind "MICRO_TEST": never sold as a paid plan.
  bool isTrial = false;
  // Currency code -> amount; only entries marked available with an integer
  // amount of at least 0 count, a later entry for a code replacing an earlier.
  QMap<QString, std::int64_t> prices;

  // None unless `value` is an object with a non-empty `id` and `title` and
  // `durationDays` and `deviceLimit` integers above 0.
  static std::optional<PlanOffer> tryParse(const Json& value);
  std::optional<std::int64_t> priceMinor(const QString& currencyCode) const;
  bool operator==(const PlanOffer&) const = default;
};

struct PlanCatalog {
  QList<PlanOffer> offers;  // in catalogue order

  // `tariffs` must be a list ("plan catalog has no tariffs"); elements that
  // are no offer are dropped.
  static PlanCatalog fromJson(const Json& reply);
  // Offers that are not the trial and cost more than 0 in `currencyCode`, by
  // device limit ascending; equal limits keep catalogue order.
  QList<PlanOffer> paidOffers(const QString& currencyCode) const;
};

// "₽", "$" or "Br" for RUB, USD and BYN; any other code stands for itself.
QString planCurrencySymbol(const QString& currencyCode);

// The locale's currency format with our symbol: two decimals when the amount
// is not a whole number of major units, none otherwise.
QString formatPlanMoney(const QLocale& locale, const QString& currencyCode,
                        std::int64_t amountMinor);

// The rounded percentage `offer` saves in `currencyCode` against the paid
// offer with the same device limit, fewer days and the fewest days (the
// first of those in list order); none without a price above 0 or a base.
// Halves round away from zero; an offer dearer per day than its base gives 0.
std::optional<std::int64_t> planSavingsPercent(const PlanOffer& offer,
                                               const QList<PlanOffer>& paidOffers,
                                               const QString& currencyCode);
// The savings worth a badge: the percent when it is above 4.
std::optional<std::int64_t> shownPlanSavings(const PlanOffer& offer,
                                             const QList<PlanOffer>& paidOffers,
                                             const QString& currencyCode);

// round(amount × 30 ÷ days), halves away from zero; days must be above 0.
std::int64_t monthlyEquivalentMinor(std::int64_t amountMinor, std::int64_t durationDays);

}  // namespace qm::client::plans
