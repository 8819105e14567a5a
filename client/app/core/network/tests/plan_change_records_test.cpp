/*
 * Exercises the plan change records: the quote, the replies built around it, refusal codes, the
 * top-up continuation and the action written from a quote. Most refusals are tested by making one
 * edit to a valid JSON fixture and comparing the resulting message, which pins both that the input
 * is refused and which check refuses it. Options and executions are held to the quote's rules as
 * well as their own. Message texts are compared exactly, so rewording one breaks these tables.
 */
#include "client/app/core/network/plan_change_records.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "client/core/errors.hpp"

namespace qm::client::plans {
namespace {

// Reduces each outcome to a string for the tables. FormatException yields its own text;
// TypeMismatchError gets a marker, which keeps a reply of the wrong top-level type apart from a
// bad field. Other exceptions escape and fail the test.
std::string messageOf(const std::function<void()>& read) {
  try {
    read();
  } catch (const FormatException& e) {
    return e.message().toStdString();
  } catch (const TypeMismatchError&) {
    return "<TypeError>";
  }
  return "<accepted>";
}

// Returns a new complete quote on each call, so a test may edit or erase fields without affecting
// another.
Json quoteJson() {
  return Json::parse(R"({"changeKind":"immediate","retainedDeviceSlotRequired":false,
    "subscriptionId":"sub-1","currentPlanId":"standard","targetPlanId":"family",
    "currencyCode":"RUB","amountToday":49900,"currentUnusedCredit":0,
    "targetProratedCharge":49900,"shortfall":0,"nextRenewalCharge":99900,
    "effectiveAt":"2026-12-16T10:00:00Z","billingAnchor":"2027-01-16T10:00:00Z",
    "quotedAt":"2026-12-16T10:00:00Z","quoteExpiresAt":"2026-12-16T10:15:00Z",
    "quoteSignature":"sig","deviceLimit":5,"canonicalDurationDays":30})");
}

TEST(PlanChangeRecords, QuoteReadingRules) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    const char* expected;
  };
  // Times must be in UTC, written with Z or a zero offset: a time without a zone and one with
  // +03:00 are both refused, and a closing Z does not rescue unparsable text. Amounts must be
  // non-negative integers in the signed 64-bit range. 18446744073709551615 fits only the unsigned
  // type and must be refused, not wrapped to -1.
  const Case cases[] = {
      {"complete", [](Json&) {}, "<accepted>"},
      {"zero offset is UTC", [](Json& q) { q["quotedAt"] = "2026-12-16T10:00:00+00:00"; },
       "<accepted>"},
      {"effectiveAt without Z", [](Json& q) { q["effectiveAt"] = "2026-12-16T10:00:00"; },
       "plan change effectiveAt is invalid"},
      {"another zone", [](Json& q) { q["billingAnchor"] = "2027-01-16T10:00:00+03:00"; },
       "plan change billingAnchor is invalid"},
      {"unparsable time", [](Json& q) { q["quoteExpiresAt"] = "soon Z"; },
       "plan change quoteExpiresAt is invalid"},
      {"empty target", [](Json& q) { q["targetPlanId"] = ""; },
       "plan change targetPlanId is invalid"},
      {"missing current plan", [](Json& q) { q.erase("currentPlanId"); },
       "plan change currentPlanId is invalid"},
      {"negative amount", [](Json& q) { q["amountToday"] = -1; },
       "plan change amountToday is invalid"},
      {"real amount", [](Json& q) { q["shortfall"] = 1.5; }, "plan change shortfall is invalid"},
      {"amount beyond 64 bits", [](Json& q) { q["nextRenewalCharge"] = 18446744073709551615u; },
       "plan change nextRenewalCharge is invalid"},
      {"currency", [](Json& q) { q["currencyCode"] = "EUR"; }, "plan change currency is invalid"},
      {"kind", [](Json& q) { q["changeKind"] = "later"; }, "plan change kind is invalid"},
      {"device requirement", [](Json& q) { q["retainedDeviceSlotRequired"] = "no"; },
       "plan change device requirement is invalid"},
      {"empty canonical offer", [](Json& q) { q["canonicalOfferId"] = ""; },
       "plan change canonicalOfferId is invalid"},
      {"device limit text", [](Json& q) { q["deviceLimit"] = "5"; },
       "plan change deviceLimit is invalid"},
      {"canonical device limit",
       [](Json& q) {
         // With deviceLimit gone, canonicalDeviceLimit is the only limit left to read, and -2 is
         // refused under that name.
         q.erase("deviceLimit");
         q["canonicalDeviceLimit"] = -2;
       },
       "plan change canonicalDeviceLimit is invalid"},
      {"unsupported reason", [](Json& q) { q["unsupportedReason"] = 3; },
       "plan change unsupportedReason is invalid"},
  };
  for (const Case& c : cases) {
    // Edits on a shared quote would pile up, and an earlier error would hide the check a later
    // case is after.
    Json q = quoteJson();
    c.edit(q);
    EXPECT_EQ(messageOf([&] { ClientPlanChangeQuote::fromJson(q); }), c.expected) << c.name;
  }
  Json canonical = quoteJson();
  canonical["canonicalOfferId"] = "family-30";
  // A null flag reads as false, while the text value in the table above is an error.
  canonical["retainedDeviceSlotRequired"] = nullptr;
  const auto quote = ClientPlanChangeQuote::fromJson(canonical);
  // The canonical offer id wins over targetPlanId, which is still family here.
  EXPECT_EQ(quote.target(), QStringLiteral("family-30"));
  EXPECT_FALSE(quote.retainedDeviceSlotRequired);
  EXPECT_EQ(quote.canonicalDurationDays, 30);
  // Expiry includes its own instant: at 10:15:00 the quote is already expired, one microsecond
  // earlier it is not.
  EXPECT_TRUE(quote.isExpired(quote.quoteExpiresAt));
  EXPECT_FALSE(quote.isExpired(quote.quoteExpiresAt - std::chrono::microseconds(1)));
}

TEST(PlanChangeRecords, RepliesAndTheirShapes) {
  // These wrappers discard the parsed record, giving the three readers one signature so that a
  // single table can drive them.
  const auto options = [](const Json& j) { ClientPlanChangeOptions::fromJson(j); };
  const auto pending = [](const Json& j) { ClientPendingPlanChange::fromJson(j); };
  const auto execution = [](const Json& j) { ClientPlanChangeExecution::fromJson(j); };
  // This quote is valid alone; it is refused only because the options reply around it names sub-1.
  Json foreign = quoteJson();
  foreign["subscriptionId"] = "sub-2";
  Json executed = quoteJson();
  executed["replayed"] = true;
  struct Case {
    const char* name;
    std::function<void(const Json&)> read;
    Json reply;
    const char* expected;
  };
  // Braces around a lone value, as in {7}, build a one-element JSON array here. A reply that is
  // not an object raises TypeMismatchError, but a non-object inside options raises
  // FormatException. The last two cases fix the order for executions: both lack the quote fields,
  // yet a bad flag is reported first, and only with a valid flag does the absent changeKind
  // surface.
  const Case cases[] = {
      {"options", options, Json{{"subscriptionId", "sub-1"}, {"options", {quoteJson()}}},
       "<accepted>"},
      {"options not a list", options, Json{{"subscriptionId", "sub-1"}, {"options", 1}},
       "plan change options are invalid"},
      {"option not an object", options, Json{{"subscriptionId", "sub-1"}, {"options", {7}}},
       "plan change object is invalid"},
      {"foreign quote", options, Json{{"subscriptionId", "sub-1"}, {"options", {foreign}}},
       "plan change subscription does not match"},
      {"options reply a list", options, Json::array(), "<TypeError>"},
      {"pending", pending,
       Json::parse(R"({"id":"pc","status":"APPLYING","subscriptionId":"s","targetPlanId":"t",
                       "effectiveAt":"2027-01-16T10:00:00Z"})"),
       "<accepted>"},
      {"pending state", pending,
       Json::parse(R"({"id":"pc","status":"pending","subscriptionId":"s","targetPlanId":"t",
                       "effectiveAt":"2027-01-16T10:00:00Z"})"),
       "pending plan change state is invalid"},
      {"pending reply text", pending, Json("PENDING"), "<TypeError>"},
      {"execution", execution, executed, "<accepted>"},
      {"execution flag text", execution, Json{{"replayed", "true"}},
       "plan change replay flag is invalid"},
      {"execution is a full quote", execution, Json{{"replayed", false}},
       "plan change kind is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { c.read(c.reply); }), c.expected) << c.name;
  }
  EXPECT_TRUE(ClientPlanChangeExecution::fromJson(executed).replayed);
}

TEST(PlanChangeRecords, RefusalCodesAreMatchedExactly) {
  using R = ClientPlanChangeRefusal;
  // Several codes can share a refusal: both stale codes give quoteChanged, while an expired quote
  // stays separate. Matching is by exact text, so upper case, a leading space or no code at all
  // ends in unavailable.
  const std::pair<std::optional<QString>, R> cases[] = {
      {QStringLiteral("territory_blocked"), R::commerceForbidden},
      {QStringLiteral("pending_plan_change_not_found"), R::subscriptionUnavailable},
      {QStringLiteral("plan_change_quote_expired"), R::quoteExpired},
      {QStringLiteral("plan_change_quote_stale"), R::quoteChanged},
      {QStringLiteral("canonical_target_stale"), R::quoteChanged},
      {QStringLiteral("plan_change_idempotency_key_conflict"), R::idempotencyConflict},
      {QStringLiteral("insufficient_funds"), R::insufficientFunds},
      {QStringLiteral("retained_device_slot_required"), R::retainedDeviceRequired},
      {QStringLiteral("retained_device_slot_invalid"), R::retainedDeviceInvalid},
      {QStringLiteral("trial_activation_required"), R::unsupported},
      {QStringLiteral("INSUFFICIENT_FUNDS"), R::unavailable},
      {QStringLiteral(" insufficient_funds"), R::unavailable},
      {std::nullopt, R::unavailable},
  };
  for (const auto& [code, refusal] : cases) {
    EXPECT_EQ(planChangeRefusalForCode(code), refusal) << code.value_or("<none>").toStdString();
  }
  EXPECT_EQ(ClientPlanChangeException(R::quoteChanged).message(),
            QStringLiteral("ClientPlanChangeException(quoteChanged)"));
}

TEST(PlanChangeRecords, TopupContinuation) {
  // The request key and the currency each appear twice, and the fixture keeps both copies equal.
  // Altering the copy inside returnIntent is reported as a bad return intent, while an unsupported
  // outer currency gets the currency message.
  const Json good = Json::parse(R"({"kind":"deposit_topup","returnTo":"/account/subscription",
      "topup":{"currencyCode":"RUB","clientRequestId":"req-12345678","amountMinor":500,
        "returnIntent":{"kind":"plan_change","action":"execute","currencyCode":"RUB",
          "idempotencyKey":"req-12345678","subscriptionId":"sub","targetPlanId":"plan",
          "quoteSignature":"sig"}}})");
  const auto t = ClientPlanChangeTopup::fromJson(good);
  EXPECT_EQ(t.subscriptionId, QStringLiteral("sub"));
  EXPECT_EQ(t.targetPlanId, QStringLiteral("plan"));
  EXPECT_EQ(t.quoteSignature, QStringLiteral("sig"));
  EXPECT_EQ(t.currencyCode, QStringLiteral("RUB"));

  // Zero and negative amounts fail at different checks: -5 is refused as an amount, while 0 passes
  // that check and is then refused with the return intent.
  const std::pair<std::function<void(Json&)>, const char*> cases[] = {
      {[](Json& c) { c["kind"] = "card"; }, "plan change continuation is invalid"},
      {[](Json& c) { c["returnTo"] = "/elsewhere"; }, "plan change continuation is invalid"},
      {[](Json& c) { c["topup"] = 1; }, "plan change object is invalid"},
      {[](Json& c) { c["topup"]["returnIntent"] = "x"; }, "plan change object is invalid"},
      {[](Json& c) { c["topup"]["currencyCode"] = "EUR"; }, "plan change currency is invalid"},
      {[](Json& c) { c["topup"]["amountMinor"] = -5; }, "plan change amountMinor is invalid"},
      {[](Json& c) { c["topup"]["amountMinor"] = 0; }, "plan change return intent is invalid"},
      {[](Json& c) { c["topup"]["returnIntent"]["idempotencyKey"] = "other"; },
       "plan change return intent is invalid"},
      {[](Json& c) { c["topup"]["returnIntent"]["currencyCode"] = "USD"; },
       "plan change return intent is invalid"},
      {[](Json& c) { c["topup"]["returnIntent"]["quoteSignature"] = ""; },
       "plan change return intent is invalid"},
  };
  for (const auto& [edit, expected] : cases) {
    Json c = good;
    edit(c);
    EXPECT_EQ(messageOf([&] { ClientPlanChangeTopup::fromJson(c); }), expected) << expected;
  }
}

TEST(PlanChangeRecords, ActionWritesTheQuoteInOrderAndChecksTheKey) {
  Json withSlot = quoteJson();
  withSlot["canonicalOfferId"] = "family-30";
  withSlot["retainedDeviceSlotId"] = "slot";
  const auto quote =
      std::make_shared<ClientPlanChangeQuote>(ClientPlanChangeQuote::fromJson(withSlot));
  ClientPlanChangeAction a{quote, QStringLiteral("key:0001")};
  // The comparison is on dumped text, so key order counts as well as content; a JSON type that
  // sorts its keys would put currencyCode first. targetPlanId carries the canonical offer id, not
  // the plain family of the quote.
  EXPECT_EQ(
      a.toJson().dump(),
      R"({"targetPlanId":"family-30","currencyCode":"RUB","quoteSignature":"sig","idempotencyKey":"key:0001","retainedDeviceSlotId":"slot"})");
  for (const char* key : {"1234567", "with blank", "", "ключ-0001-0001"}) {
    // The assignment itself accepts any text; the key is checked when toJson runs. The key with a
    // space and the Cyrillic one are long enough, so their characters are what is refused, whereas
    // 1234567 is one character shorter than the accepted key:0001.
    a.idempotencyKey = QString::fromUtf8(key);
    EXPECT_EQ(messageOf([&] { a.toJson(); }), "plan change idempotency key is invalid") << key;
  }
  // The upper bound is inclusive: 128 characters pass and 129 do not.
  a.idempotencyKey = QString(128, u'a');
  EXPECT_EQ(messageOf([&] { a.toJson(); }), "<accepted>");
  a.idempotencyKey = QString(129, u'a');
  EXPECT_EQ(messageOf([&] { a.toJson(); }), "plan change idempotency key is invalid");
}

}  // namespace
}  // namespace qm::client::plans
