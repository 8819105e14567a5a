/*
 * Reads the plan list into offers and does the price arithmetic on them. Parsing drops unusable
 * offers and price entries one by one, and fails only when the list itself is absent. The savings
 * functions expect the list made by paidOffers for the same currency, since they search it for a
 * shorter plan to compare with. Money stays in integers throughout, widened to 128 or 256 bits
 * where a product could overflow, so no floating-point rounding enters.
 */
#include "client/app/core/network/plan_catalog.hpp"

#include <algorithm>
#include <limits>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/json_number.hpp"

namespace qm::client::plans {

namespace {

using network::member;
using network::qs;

// Only the length is tested, so a text of spaces counts as present.
std::optional<QString> nonEmptyText(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return qs(v->get_ref<const std::string&>());
}

std::optional<std::int64_t> positiveInteger(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  const auto n = jsonInteger(*v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

using U128 = unsigned __int128;

// A 256-bit product of two 128-bit factors, as (high, low) halves, so that
// a·b and c·d of any 128-bit values compare exactly.
struct U256 {
  // The defaulted comparison goes through the members in declaration order, so `high` must stay
  // ahead of `low`.
  U128 high = 0;
  U128 low = 0;
  auto operator<=>(const U256&) const = default;
};

// Long multiplication with 64-bit digits: each partial product of two digits fits 128 bits.
U256 multiply(U128 a, U128 b) {
  const U128 mask = ~std::uint64_t{0};
  const U128 a0 = a & mask, a1 = a >> 64, b0 = b & mask, b1 = b >> 64;
  const U128 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  // Sums three terms below 2^64, so it cannot overflow; its lower half belongs to `low` and its
  // carry goes into `high`.
  const U128 middle = (p00 >> 64) + (p01 & mask) + (p10 & mask);
  U256 out;
  out.low = (middle << 64) | (p00 & mask);
  out.high = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
  return out;
}

}  // namespace

std::optional<PlanOffer> PlanOffer::tryParse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto id = nonEmptyText(value, "id");
  const auto title = nonEmptyText(value, "title");
  const auto days = positiveInteger(value, "durationDays");
  const auto devices = positiveInteger(value, "deviceLimit");
  if (!id || !title || !days || !devices) return std::nullopt;
  PlanOffer offer;
  offer.id = *id;
  offer.title = *title;
  offer.durationDays = *days;
  offer.deviceLimit = *devices;
  const Json* kind = member(value, "kind");
  // A `kind` that is missing or no string doesn't reject the offer; it then counts as a trial only
  // by its id.
  offer.isTrial = *id == u"trial" || (kind != nullptr && kind->is_string() &&
                                      kind->get_ref<const std::string&>() == "MICRO_TEST");
  if (const Json* currencies = member(value, "currencies");
      currencies != nullptr && currencies->is_array()) {
    for (const Json& entry : *currencies) {
      if (!entry.is_object()) continue;
      const Json* available = member(entry, "available");
      const Json* code = member(entry, "currencyCode");
      const Json* amount = member(entry, "amountMinor");
      // Only a literal true passes; 1 or "true" skips the entry. A skipped entry also leaves an
      // earlier price for the same code in place.
      if (available == nullptr || !available->is_boolean() || !available->get<bool>()) continue;
      if (code == nullptr || !code->is_string() || amount == nullptr) continue;
      const auto minor = jsonInteger(*amount);
      if (!minor || *minor < 0) continue;
      offer.prices.insert(qs(code->get_ref<const std::string&>()), *minor);
    }
  }
  return offer;
}

// None means there is no usable price in that currency, which differs from a stored price of 0.
// Codes match exactly, case included.
std::optional<std::int64_t> PlanOffer::priceMinor(const QString& currencyCode) const {
  const auto it = prices.constFind(currencyCode);
  if (it == prices.cend()) return std::nullopt;
  return *it;
}

PlanCatalog PlanCatalog::fromJson(const Json& reply) {
  const Json* tariffs = member(reply, "tariffs");
  if (tariffs == nullptr || !tariffs->is_array()) {
    network::raiseFormat(QStringLiteral("plan catalog has no tariffs"));
  }
  PlanCatalog catalog;
  for (const Json& element : *tariffs) {
    if (auto offer = PlanOffer::tryParse(element)) catalog.offers.append(std::move(*offer));
  }
  return catalog;
}

QList<PlanOffer> PlanCatalog::paidOffers(const QString& currencyCode) const {
  QList<PlanOffer> paid;
  for (const PlanOffer& offer : offers) {
    const auto price = offer.priceMinor(currencyCode);
    if (!offer.isTrial && price && *price > 0) paid.append(offer);
  }
  // Needs the stable sort: a plain one could reorder plans with equal device limits.
  std::stable_sort(paid.begin(), paid.end(), [](const PlanOffer& a, const PlanOffer& b) {
    return a.deviceLimit < b.deviceLimit;
  });
  return paid;
}

QString planCurrencySymbol(const QString& currencyCode) {
  if (currencyCode == u"RUB") return QStringLiteral("\u20BD");
  if (currencyCode == u"USD") return QStringLiteral("$");
  if (currencyCode == u"BYN") return QStringLiteral("Br");
  return currencyCode;
}

QString formatPlanMoney(const QLocale& locale, const QString& currencyCode,
                        std::int64_t amountMinor) {
  const bool negative = amountMinor < 0;
  // The magnitude in unsigned arithmetic: the lowest amount has no positive
  // counterpart in 64 signed bits.
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - std::uint64_t(amountMinor) : std::uint64_t(amountMinor);
  const std::uint64_t major = magnitude / 100;
  const std::uint64_t minor = magnitude % 100;
  QString number = locale.toString(qulonglong(major));
  if (minor != 0) {
    // Pads with the locale's own zero, so 12305 ends in "05" and not "5".
    number += locale.decimalPoint() +
              locale.toString(qulonglong(minor)).rightJustified(2, locale.zeroDigit().at(0));
  }
  // The locale's currency pattern, learned from a one-digit sample, carries
  // the symbol's place and spacing; the exact number goes where the sample's
  // digit stands.
  const qlonglong sampleValue = negative ? -7 : 7;
  // The sample is negative for a negative amount, so the locale's way of marking that comes with
  // the pattern, and `number` holds the magnitude alone.
  const QString sample = locale.toCurrencyString(sampleValue, planCurrencySymbol(currencyCode));
  const QString digit = locale.toString(qlonglong(7));
  const qsizetype at = sample.indexOf(digit);
  if (at < 0) return sample.isEmpty() ? number : planCurrencySymbol(currencyCode) + number;
  // With a sample of "$7" and a number of "123.05" this gives "$123.05".
  return sample.left(at) + number + sample.mid(at + digit.size());
}

std::optional<std::int64_t> planSavingsPercent(const PlanOffer& offer,
                                               const QList<PlanOffer>& paidOffers,
                                               const QString& currencyCode) {
  const auto price = offer.priceMinor(currencyCode);
  if (!price || *price <= 0) return std::nullopt;
  const PlanOffer* base = nullptr;
  for (const PlanOffer& candidate : paidOffers) {
    const auto candidatePrice = candidate.priceMinor(currencyCode);
    // Strictly fewer days, so an offer found in the list is never its own base. Candidates without
    // a price above 0 are passed over, which lets the base's price be read later without a check.
    if (candidate.deviceLimit != offer.deviceLimit ||
        candidate.durationDays >= offer.durationDays || !candidatePrice || *candidatePrice <= 0) {
      continue;
    }
    // The strict comparison keeps the earlier of two candidates with equal days.
    if (base == nullptr || candidate.durationDays < base->durationDays) base = &candidate;
  }
  if (base == nullptr) return std::nullopt;
  // percent = round(100 × (1 − (P ÷ D) ÷ (B ÷ E))) = round(100 × (D·B − P·E) ÷ (D·B)),
  // with P, D the offer's price and days and B, E the base's. Both products
  // fit 128 bits; the rounding compares (2k − 1)·(D·B) with 200·(D·B − P·E)
  // in 256 bits.
  const U128 perBase =
      U128(std::uint64_t(offer.durationDays)) * std::uint64_t(*base->priceMinor(currencyCode));
  // For 90 days at 240 against 30 days at 100, perBase is 90 × 100 = 9000 and perOffer is 240 × 30
  // = 7200.
  const U128 perOffer = U128(std::uint64_t(*price)) * std::uint64_t(base->durationDays);
  // A dearer offer saves nothing; its (negative) percent never shows.
  if (perOffer >= perBase) return 0;
  const U256 twice = multiply(perBase - perOffer, 200);
  std::int64_t k = 0;
  // Going down from 100, the first candidate that fits is the rounded percent. In the example
  // `twice` is 1800 × 200 = 360000: 21 needs 41 × 9000 = 369000 and fails, 20 needs 39 × 9000 =
  // 351000 and fits. A saving below half a percent fits none and leaves 0.
  for (std::int64_t candidate = 100; candidate > 0; --candidate) {
    if (multiply(U128(2 * candidate - 1), perBase) <= twice) {
      k = candidate;
      break;
    }
  }
  return k;
}

std::optional<std::int64_t> shownPlanSavings(const PlanOffer& offer,
                                             const QList<PlanOffer>& paidOffers,
                                             const QString& currencyCode) {
  const auto percent = planSavingsPercent(offer, paidOffers, currencyCode);
  // The test sees the rounded percent, so an exact 4.5 becomes 5 and is shown, while 4.4 becomes 4
  // and is not.
  if (!percent || *percent <= 4) return std::nullopt;
  return percent;
}

std::int64_t monthlyEquivalentMinor(std::int64_t amountMinor, std::int64_t durationDays) {
  // Guards the division below against zero days.
  if (durationDays <= 0) return 0;
  const bool negative = amountMinor < 0;
  const U128 magnitude = negative ? U128(std::uint64_t{0} - std::uint64_t(amountMinor))
                                  : U128(std::uint64_t(amountMinor));
  // round(m × 30 ÷ d) = floor((60·m + d) ÷ 2d); the quotient is below m
  // for the 32 days and more it is used with, and at most 30·m in general,
  // so it is capped to the 64-bit range.
  const U128 days = U128(std::uint64_t(durationDays));
  // Adding `days` before dividing by twice the days rounds halves up: 1 over 60 days gives (60 +
  // 60) ÷ 120 = 1. Working on the magnitude turns that into away from zero, so -1 gives -1.
  const U128 rounded = (magnitude * 60 + days) / (days * 2);
  const U128 cap = U128(std::numeric_limits<std::int64_t>::max());
  const std::int64_t value = std::int64_t(rounded > cap ? cap : rounded);
  // The cap keeps `value` within the positive 64-bit range, so negating it cannot overflow.
  return negative ? -value : value;
}

}  // namespace qm::client::plans
