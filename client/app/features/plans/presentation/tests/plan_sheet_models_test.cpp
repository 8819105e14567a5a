// The plan picker's rows and the choices and outcomes the sheets hand back.

#include "client/app/features/plans/presentation/plan_sheet_models.hpp"

#include <gtest/gtest.h>

#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::plans {
namespace {

// The offers are listed out of the order the rows are expected in, and the MICRO_TEST entry has a
// valid price yet must not appear as a paid row. Amounts are in minor units: 29950 is ₽299.50.
const PlanCatalog kCatalog = PlanCatalog::fromJson(Json::parse(R"({"tariffs":[
  {"id":"trial","kind":"MICRO_TEST","title":"Trial","durationDays":1,"deviceLimit":1,
   "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":100}]},
  {"id":"quarter","title":"Quarter","durationDays":90,"deviceLimit":3,
   "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":2400000}]},
  {"id":"standard","title":"Standard","durationDays":30,"deviceLimit":3,
   "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":900000}]},
  {"id":"solo","title":"Solo","durationDays":30,"deviceLimit":1,
   "currencies":[{"currencyCode":"RUB","available":true,"amountMinor":29950}]}]})"));

// Only the length varies; the offer is available and covers two devices, which the detail texts
// below rely on.
subscription::ClientTrialOffer trial(std::int64_t days) {
  return subscription::ClientTrialOffer::fromJson(
      Json{{"available", true}, {"duration_days", days}, {"device_limit", 2}});
}

TEST(PlanPickerRows, EnglishRowsCarryDeviceCountsMoneyAndBadges) {
  const auto& en = l10n::lookupAppLocalizations(QStringLiteral("en"));
  const auto rows = planPickerRows(kCatalog, "RUB", QStringLiteral("standard"), trial(1), en,
                                   QLocale(QLocale::English, QLocale::UnitedStates));
  // One row for the trial offer plus three paid ones. A fifth would mean the catalogue's own
  // "trial" entry had slipped in.
  ASSERT_EQ(rows.size(), 4);
  EXPECT_EQ(rows[0].key, QStringLiteral("plans.trial"));
  EXPECT_EQ(rows[0].title, QStringLiteral("Free trial"));
  EXPECT_EQ(rows[0].detail, QStringLiteral("24 hours · 2 devices"));
  EXPECT_EQ(rows[0].price, QStringLiteral("Free"));
  EXPECT_TRUE(rows[0].highlighted);
  struct Expected {
    const char* key;
    const char* title;
    const char* detail;
    const char* price;
    const char* current;
    const char* savings;
  };
  // The quarter costs 2,400,000 for 90 days, or 800,000 per 30 days; against standard's 900,000
  // for the same three devices that saves 11.1%, shown as 11%. Solo is cheaper per month but
  // covers one device, and it does not cancel the badge.
  const Expected expected[] = {
      {"plans.offer.solo", "1 device", "", "₽299.50 / mo", "", ""},
      {"plans.offer.quarter", "3 devices", "≈ ₽8,000 / mo", "₽24,000 for 90 days", "",
       "Save 11%"},
      {"plans.offer.standard", "3 devices", "", "₽9,000 / mo", "current", ""},
  };
  for (int i = 0; i < 3; ++i) {
    // The trial holds index 0, so the paid rows start one further on.
    const PlanPickerRow& row = rows[i + 1];
    const Expected& e = expected[i];
    EXPECT_EQ(row.key, QString::fromUtf8(e.key));
    EXPECT_EQ(row.title, QString::fromUtf8(e.title)) << e.key;
    EXPECT_EQ(row.detail, QString::fromUtf8(e.detail)) << e.key;
    EXPECT_EQ(row.price, QString::fromUtf8(e.price)) << e.key;
    EXPECT_EQ(row.currentBadge.value_or(QString()), QString::fromUtf8(e.current)) << e.key;
    EXPECT_EQ(row.savingsBadge.value_or(QString()), QString::fromUtf8(e.savings)) << e.key;
  }
  // The paid choice carries the row's title as its label.
  const auto* paid = std::get_if<PaidPlanChoice>(&rows[2].choice);
  // Stops the test on a wrong alternative, since the next lines dereference the pointer.
  ASSERT_NE(paid, nullptr);
  EXPECT_EQ(paid->planId, QStringLiteral("quarter"));
  EXPECT_EQ(paid->label, QStringLiteral("3 devices"));
}

TEST(PlanPickerRows, RussianRowsUseTheBackendTitles) {
  const auto& ru = l10n::lookupAppLocalizations(QStringLiteral("ru"));
  const auto rows = planPickerRows(kCatalog, "RUB", std::nullopt, trial(3), ru,
                                   QLocale(QLocale::Russian, QLocale::Russia));
  ASSERT_EQ(rows.size(), 4);
  // Three days and two devices check the Russian plural forms; a one-day trial would take the "24
  // hours" wording instead.
  EXPECT_EQ(rows[0].detail, QStringLiteral("3 дня · 2 устройства"));
  EXPECT_EQ(rows[2].title, QStringLiteral("Quarter"));
  // The expected money text has no-break spaces between the thousands and before the currency
  // sign; ordinary spaces look the same but fail the comparison.
  EXPECT_EQ(rows[2].detail,
            QStringLiteral("3 устройства · ≈ 8\u00A0000\u00A0₽ / мес"));
  // The badge begins with the minus sign U+2212, not with a hyphen.
  EXPECT_EQ(rows[2].savingsBadge, QStringLiteral("\u221211%"));
  EXPECT_EQ(rows[3].price, QStringLiteral("9\u00A0000\u00A0₽ / мес"));
  // No trial and no price in the currency: nothing to list.
  EXPECT_TRUE(planPickerRows(kCatalog, "USD", std::nullopt, std::nullopt, ru, QLocale()).isEmpty());
}

TEST(PlanSheetResults, ChoicesAndOutcomesRoundTripAndStrangersAreNone) {
  const PlanChoice choices[] = {TrialPlanChoice{}, WebsitePlanChoice{},
                                PaidPlanChoice{"family", "RUB", "5 devices"}};
  for (const PlanChoice& c : choices) {
    const auto back = planChoiceFromVariant(planChoiceToVariant(c));
    ASSERT_TRUE(back.has_value());
    // Comparing indexes proves only that the same alternative came back; the paid label is checked
    // separately below.
    EXPECT_EQ(back->index(), c.index());
  }
  const auto paid = planChoiceFromVariant(planChoiceToVariant(choices[2]));
  EXPECT_EQ(std::get<PaidPlanChoice>(*paid).label, QStringLiteral("5 devices"));
  EXPECT_FALSE(planChoiceFromVariant(QVariant(5)).has_value());
  // The kind alone is not enough for a paid choice: without a plan id there is nothing to buy, so
  // it reads as none.
  EXPECT_FALSE(planChoiceFromVariant(QVariantMap{{"kind", "paid"}}).has_value());

  const auto at = *parseIso8601(u"2027-01-16T10:00:00Z");
  const auto scheduled =
      planChangeOutcomeFromVariant(planChangeOutcomeToVariant(PlanChangeScheduled{at}));
  ASSERT_TRUE(scheduled.has_value());
  EXPECT_EQ(std::get<PlanChangeScheduled>(*scheduled).effectiveAt, at);
  // A top-up without an address is refused for the same reason, and a null value, as left by a
  // quiet close, gives no outcome.
  EXPECT_FALSE(planChangeOutcomeFromVariant(QVariantMap{{"kind", "topup"}}).has_value());
  EXPECT_FALSE(planChangeOutcomeFromVariant(QVariant()).has_value());
}

}  // namespace
}  // namespace qm::client::plans
