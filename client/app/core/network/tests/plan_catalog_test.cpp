/*
 * Checks reading a plan catalogue, choosing the paid offers for a currency, working out savings
 * between plans, and formatting amounts. The savings cases build their offers through the real
 * parser, then pass one offer together with the list in which its base plan is sought. Amounts are
 * integers in minor units, and several cases sit at the 64-bit limits, where a double or a 64-bit
 * product would lose the answer.
 */
#include "client/app/core/network/plan_catalog.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "client/core/errors.hpp"

namespace qm::client::plans {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Json offerJson(const char* id, std::int64_t days, std::int64_t devices, Json currencies) {
  return Json{{"id", id},
              {"title", id},
              {"durationDays", days},
              {"deviceLimit", devices},
              {"currencies", std::move(currencies)}};
}

Json price(const char* code, std::int64_t amount) {
  return Json{{"currencyCode", code}, {"available", true}, {"amountMinor", amount}};
}

// Dereferences the parse result unchecked, so callers must pass values the parser accepts. The
// only price is in RUB, which is why a USD lookup on these offers finds nothing.
PlanOffer offer(const char* id, std::int64_t days, std::int64_t devices, std::int64_t rub) {
  return *PlanOffer::tryParse(offerJson(id, days, devices, Json::array({price("RUB", rub)})));
}

QStringList ids(const QList<PlanOffer>& offers) {
  QStringList out;
  for (const PlanOffer& o : offers) out << o.id;
  return out;
}

TEST(PlanCatalog, OffersAndPricesFollowTheReadingRules) {
  const Json reply = Json::parse(R"({"tariffs":[
    {"id":"trial","title":"Trial","durationDays":1,"deviceLimit":1,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":100}]},
    {"id":"micro","kind":"MICRO_TEST","title":"Micro","durationDays":1,"deviceLimit":1,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":100}]},
    {"id":"usd-only","title":"U","durationDays":30,"deviceLimit":1,
     "currencies":[{"currencyCode":"USD","available":true,"amountMinor":499}]},
    {"id":"family","title":"Family","durationDays":30,"deviceLimit":5,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":50000},
                   {"currencyCode":"RUB","available":true,"amountMinor":59900},
                   {"currencyCode":"BYN","available":false,"amountMinor":1500},
                   {"currencyCode":"USD","available":true,"amountMinor":9.5},
                   {"currencyCode":"EUR","available":true,"amountMinor":-1},
                   {"currencyCode":7,"available":true,"amountMinor":1}]},
    {"id":"solo","title":"Solo","durationDays":30,"deviceLimit":1,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":29900}]},
    {"id":"free","title":"Free","durationDays":30,"deviceLimit":1,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":0}]},
    {"id":"pair","title":"Pair","durationDays":30,"deviceLimit":1,
     "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":39900}]},
    {"id":"","title":"No id","durationDays":30,"deviceLimit":1},
    {"id":"zero","title":"Zero days","durationDays":0,"deviceLimit":1},
    {"id":"real","title":"Real days","durationDays":30.0,"deviceLimit":1},
    "not an offer"]})");
  const PlanCatalog catalog = PlanCatalog::fromJson(reply);
  // The last four entries are left out: an empty id, zero days, 30.0 written as a real number, and
  // a bare string. An offer without a RUB price still belongs to the catalogue; filtering by
  // currency happens in paidOffers.
  EXPECT_EQ(ids(catalog.offers),
            (QStringList{"trial", "micro", "usd-only", "family", "solo", "free", "pair"}));
  EXPECT_TRUE(catalog.offers[0].isTrial);
  EXPECT_TRUE(catalog.offers[1].isTrial);
  // Only available, integer, non-negative prices count; the later entry wins.
  const PlanOffer& family = catalog.offers[3];
  EXPECT_EQ(family.priceMinor("RUB"), 59900);
  EXPECT_EQ(family.priceMinor("BYN"), std::nullopt);
  EXPECT_EQ(family.priceMinor("USD"), std::nullopt);
  EXPECT_EQ(family.priceMinor("EUR"), std::nullopt);
  // The trial, however priced, is never paid; USD-only is hidden for RUB; a
  // free price is no paid offer; equal device limits keep catalogue order.
  EXPECT_EQ(ids(catalog.paidOffers("RUB")), (QStringList{"solo", "pair", "family"}));
  // family has a USD entry too, but its 9.5 is not a usable price, so it does not count as sold in
  // USD.
  EXPECT_EQ(ids(catalog.paidOffers("USD")), (QStringList{"usd-only"}));

  // A reply without a tariffs list is refused as a whole, whereas a bad entry inside the list is
  // merely skipped. ADD_FAILURE records a missing exception and lets the remaining inputs run.
  for (const char* bad : {R"({"plans":[]})", R"({"tariffs":{}})", R"([])"}) {
    try {
      PlanCatalog::fromJson(Json::parse(bad));
      ADD_FAILURE() << bad;
    } catch (const FormatException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("plan catalog has no tariffs")) << bad;
    }
  }
}

TEST(PlanCatalog, SavingsAgainstTheShortestCheaperBase) {
  struct Case {
    const char* name;
    QList<PlanOffer> offers;
    std::optional<std::int64_t> percent;  // of the last offer
    // Equals percent from 5 upwards in these cases; 4, 1 and 0 are suppressed to nullopt.
    std::optional<std::int64_t> shown;
  };
  // Savings compare the price per day with that of the shortest plan having the same device limit.
  // For 900000 over 30 days and 2400000 over 90, that is 30000 against about 26667, or 11 %. With
  // three plans, 18000 a day against the 30-day base gives 40; the 90-day plan listed first would
  // give about 33. The half case is 10 against 9.95 a day: 0.5 %, rounded to 1. At the limits,
  // multiplying a price by days exceeds 64 bits.
  const Case cases[] = {
      {"90 days against 30", {offer("m", 30, 3, 900000), offer("q", 90, 3, 2400000)}, 11, 11},
      {"exactly 4 %", {offer("m", 30, 3, 10000), offer("q", 30 * 2, 3, 19200)}, 4, std::nullopt},
      {"5 % shows", {offer("m", 30, 3, 10000), offer("q", 60, 3, 19000)}, 5, 5},
      {"half rounds away from zero",
       {offer("m", 100, 1, 1000), offer("y", 200, 1, 1990)},
       1,
       std::nullopt},
      {"fewest days is the base",
       {offer("q", 90, 3, 2400000), offer("m", 30, 3, 900000), offer("y", 360, 3, 6480000)},
       40,
       40},
      {"other device limit is no base",
       {offer("m", 30, 1, 900000), offer("q", 90, 3, 2400000)},
       std::nullopt,
       std::nullopt},
      {"dearer per day saves nothing",
       {offer("m", 30, 3, 900000), offer("q", 90, 3, 3000000)},
       0,
       std::nullopt},
      {"near the 64-bit limit", {offer("m", 1, 3, kMax), offer("q", kMax, 3, kMax)}, 100, 100},
      {"long base at the limit",
       {offer("m", kMax - 1, 3, kMax - 1), offer("q", kMax, 3, kMax)},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const PlanOffer& last = c.offers.back();
    EXPECT_EQ(planSavingsPercent(last, c.offers, "RUB"), c.percent) << c.name;
    EXPECT_EQ(shownPlanSavings(last, c.offers, "RUB"), c.shown) << c.name;
  }
  const QList<PlanOffer> pair{offer("m", 30, 3, 900000), offer("q", 90, 3, 2400000)};
  EXPECT_EQ(planSavingsPercent(pair.back(), pair, "USD"), std::nullopt);  // no price there
}

TEST(PlanCatalog, MoneyIsExactWithDecimalsOnlyWhenNeeded) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QLocale ru(QLocale::Russian, QLocale::Russia);
  // Amounts here are hundredths: 29900 is 299 and its zero fraction is dropped, while 499 keeps
  // both decimals.
  EXPECT_EQ(formatPlanMoney(en, "RUB", 29900), QStringLiteral("\u20BD299"));
  EXPECT_EQ(formatPlanMoney(en, "USD", 499), QStringLiteral("$4.99"));
  EXPECT_EQ(formatPlanMoney(en, "USD", 5), QStringLiteral("$0.05"));
  EXPECT_EQ(formatPlanMoney(en, "USD", 240000000), QStringLiteral("$2,400,000"));
  EXPECT_EQ(formatPlanMoney(ru, "RUB", 29900), QStringLiteral("299\u00A0\u20BD"));
  EXPECT_EQ(formatPlanMoney(ru, "BYN", 1050), QStringLiteral("10,50\u00A0Br"));
  EXPECT_EQ(formatPlanMoney(en, "EUR", 100), QStringLiteral("EUR1"));
  // Every digit of the largest amounts survives (a double would round them).
  EXPECT_EQ(formatPlanMoney(en, "USD", kMax), QStringLiteral("$92,233,720,368,547,758.07"));
  // The minimum has no positive 64-bit counterpart, so flipping its sign in that type would
  // overflow; its magnitude ends in 08, one more than the maximum.
  EXPECT_EQ(formatPlanMoney(en, "USD", std::numeric_limits<std::int64_t>::min()),
            QStringLiteral("($92,233,720,368,547,758.08)"));  // the locale's own negative form

  // Scales the price to 30 days: 2400000 × 30 ÷ 90 = 800000. For 61 days, 30 ÷ 61 is just below
  // one half and gives 0.
  EXPECT_EQ(monthlyEquivalentMinor(2400000, 90), 800000);
  EXPECT_EQ(monthlyEquivalentMinor(1, 60), 1);  // 0.5 rounds up
  EXPECT_EQ(monthlyEquivalentMinor(1, 61), 0);
  // The product kMax × 30 does not fit in 64 bits, so computing it in that type before dividing
  // would overflow.
  EXPECT_EQ(monthlyEquivalentMinor(kMax, 32), 8646911284551352319);  // kMax × 30 ÷ 32, exact
}

}  // namespace
}  // namespace qm::client::plans
