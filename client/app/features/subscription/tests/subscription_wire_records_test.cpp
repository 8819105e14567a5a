/*
 * Feeds literal JSON to the subscription record readers and checks the outcome down to the exact
 * exception text. Each read runs inside messageOf, which turns acceptance, a FormatException or a
 * TypeMismatchError into one string, so good and bad replies can sit in the same comparison. The
 * refusal texts are therefore part of what is pinned here: rewording one in a reader breaks these
 * tests. The write direction is covered through the serialized text of a plan change action,
 * including its member order.
 */
#include "client/app/features/subscription/subscription_wire_records.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::subscription {
namespace {

// Both angle-bracket results are markers made up here, not reader messages. An exception of
// another type is not caught and fails the running test instead of being compared.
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

TEST(SubscriptionWireRecords, ReadersRefuseWhatTheClientReliesOn) {
  struct Case {
    const char* name;
    // std::function gives the differently typed lambdas below one common type, so a single array
    // can hold them.
    std::function<void(const Json&)> read;
    const char* reply;
    const char* expected;
  };
  const auto trial = [](const Json& j) { ClientTrialOffer::fromJson(j); };
  const auto catalog = [](const Json& j) { PlanCatalog::fromJson(j); };
  const auto referral = [](const Json& j) { ClientReferral::fromJson(j); };
  const auto options = [](const Json& j) { ClientPlanChangeOptions::fromJson(j); };
  const auto execution = [](const Json& j) { ClientPlanChangeExecution::fromJson(j); };
  const auto devices = [](const Json& j) { DevicesSnapshot::fromJson(j); };
  // Optional and required fields are treated differently: a numeric reason_unavailable is
  // tolerated, while a textual duration_days is refused. 18446744073709551615 is 2^64 - 1, which
  // parses as an unsigned integer but fits no signed 64-bit one, so it has to be refused rather
  // than wrapped to -1. A root array for devices is expected to surface as a type mismatch, not as
  // a FormatException.
  const Case cases[] = {
      {"trial", trial, R"({"available":true,"duration_days":3,"device_limit":1})", "<accepted>"},
      {"trial reason", trial,
       R"({"available":false,"duration_days":0,"device_limit":0,"reason_unavailable":"used"})",
       "<accepted>"},
      {"trial days text", trial, R"({"available":true,"duration_days":"3","device_limit":1})",
       "client trial offer is invalid"},
      {"trial reason number", trial,
       R"({"available":true,"duration_days":3,"device_limit":1,"reason_unavailable":4})",
       "<accepted>"},
      {"trial days beyond range", trial,
       R"({"available":true,"duration_days":18446744073709551615,"device_limit":1})",
       "client trial offer is invalid"},
      {"catalog", catalog, R"({"tariffs":[{"id":"a"},7]})", "<accepted>"},
      {"catalog without tariffs", catalog, R"({"plans":[]})", "plan catalog has no tariffs"},
      {"catalog tariffs object", catalog, R"({"tariffs":{}})", "plan catalog has no tariffs"},
      {"referral", referral,
       R"({"code":"ABC","web_link":"https://r.example/x","total_referrals":2})", "<accepted>"},
      {"referral http", referral,
       R"({"code":"ABC","web_link":"http://r.example/x","total_referrals":2})",
       "client referral link is not https"},
      {"referral no host", referral, R"({"code":"ABC","web_link":"https://","total_referrals":2})",
       "client referral link is not https"},
      {"referral empty code", referral,
       R"({"code":"","web_link":"https://r.example","total_referrals":2})",
       "client referral is invalid"},
      {"referral count real", referral,
       R"({"code":"A","web_link":"https://r.example","total_referrals":2.5})",
       "client referral is invalid"},
      {"options", options, R"({"options":[]})", "<accepted>"},
      {"options missing", options, R"({})", "plan change options are invalid"},
      {"replayed text", execution, R"({"replayed":"true"})", "plan change replay flag is invalid"},
      {"devices array", devices, R"([])", "<TypeError>"},
  };
  for (const Case& c : cases) {
    // Parsing stays outside messageOf, so a malformed literal in the table fails the test rather
    // than passing for a reader's refusal.
    const Json reply = Json::parse(c.reply);
    EXPECT_EQ(messageOf([&] { c.read(reply); }), c.expected) << c.name;
  }
  // Of the two entries only the object survives; the bare 7 is dropped without refusing the
  // catalog.
  EXPECT_EQ(PlanCatalog::fromJson(Json::parse(R"({"tariffs":[{"id":"a"},7]})")).tariffs.size(), 1);
  // A reason that is not text is left out; the offer itself stands.
  const auto offer = ClientTrialOffer::fromJson(Json::parse(
      R"({"available":true,"duration_days":7,"device_limit":2,"reason_unavailable":{"x":1}})"));
  EXPECT_TRUE(offer.available);
  EXPECT_EQ(offer.durationDays, 7);
  EXPECT_FALSE(offer.reasonUnavailable);
}

TEST(SubscriptionWireRecords, PlanChangeRefusalAndContinuation) {
  // Matching is case-sensitive: the same code in capitals falls back to unavailable, as does a
  // reply with no code at all.
  EXPECT_EQ(planChangeRefusalForCode(QStringLiteral("insufficient_funds")),
            ClientPlanChangeRefusal::insufficientFunds);
  EXPECT_EQ(planChangeRefusalForCode(QStringLiteral("INSUFFICIENT_FUNDS")),
            ClientPlanChangeRefusal::unavailable);
  EXPECT_EQ(planChangeRefusalForCode(std::nullopt), ClientPlanChangeRefusal::unavailable);

  const Json good = Json::parse(R"({"kind":"deposit_topup","returnTo":"/account/subscription",
      "topup":{"currencyCode":"RUB","clientRequestId":"req-12345678","amountMinor":500,
        "returnIntent":{"kind":"plan_change","action":"execute","currencyCode":"RUB",
          "idempotencyKey":"req-12345678","subscriptionId":"sub","targetPlanId":"plan",
          "quoteSignature":"sig"}}})");
  const auto t = ClientPlanChangeTopup::fromJson(good);
  EXPECT_EQ(t.subscriptionId, QStringLiteral("sub"));
  EXPECT_EQ(t.quoteSignature, QStringLiteral("sig"));

  // Each broken reply starts from its own copy of the good one and changes a single field, so the
  // expected message can be traced to that field.
  Json wrongKind = good;
  wrongKind["kind"] = "card";
  EXPECT_EQ(messageOf([&] { ClientPlanChangeTopup::fromJson(wrongKind); }),
            "plan change continuation is invalid");
  Json wrongIntent = good;
  // The replacement no longer equals clientRequestId. The refusal must name the return intent,
  // which sets it apart from the continuation message above.
  wrongIntent["topup"]["returnIntent"]["idempotencyKey"] = "other";
  EXPECT_EQ(messageOf([&] { ClientPlanChangeTopup::fromJson(wrongIntent); }),
            "plan change return intent is invalid");
  Json notObject = good;
  // A number where an object belongs gets a third message, separate from those for wrong field
  // values.
  notObject["topup"] = 1;
  EXPECT_EQ(messageOf([&] { ClientPlanChangeTopup::fromJson(notObject); }),
            "plan change object is invalid");
}

TEST(SubscriptionWireRecords, PlanChangeActionWritesInOrderAndChecksTheKey) {
  ClientPlanChangeAction a{QStringLiteral("p"), QStringLiteral("RUB"), QStringLiteral("s"),
                           QStringLiteral("key:0001"), QStringLiteral("slot")};
  // Comparing the dumped text rather than parsed values is what makes member order count. The key
  // here has eight characters and contains a colon, and both are accepted.
  EXPECT_EQ(
      a.toJson().dump(),
      R"({"targetPlanId":"p","currencyCode":"RUB","quoteSignature":"s","idempotencyKey":"key:0001","retainedDeviceSlotId":"slot"})");
  // The record itself takes any key; the check runs when toJson is called, where these five
  // characters are refused.
  a.idempotencyKey = QStringLiteral("short");
  EXPECT_EQ(messageOf([&] { a.toJson(); }), "plan change idempotency key is invalid");
}

}  // namespace
}  // namespace qm::client::subscription
