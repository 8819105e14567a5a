/*
 * Feeds JSON text to the readers of subscription replies and compares the outcome, word for word,
 * with what a table row expects. A loop parses each row's reply, runs the row's reader through
 * messageOf and gets back either the refusal's message or a marker for acceptance. An accepted row
 * says nothing about the values that were read, so both tests go on to read single records and
 * check their fields.
 */
#include "client/app/core/network/subscription_wire_records.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"

namespace qm::client::subscription {
namespace {

// Folds the outcomes into one string, so a single comparison tells acceptance, a format error and
// a type mismatch apart. An exception of another kind is not caught here and fails the test
// instead of passing for a refusal.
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

// Trial and referral refusals name the record as a whole, not the field at fault, so several
// different bad replies share one message. Only the link has a message of its own.
TEST(SubscriptionWireRecords, ReadersRefuseWhatTheClientReliesOn) {
  struct Case {
    const char* name;
    // Returning void lets readers of different record types share one table; the lambdas below
    // drop the record and keep only whether reading threw.
    std::function<void(const Json&)> read;
    const char* reply;
    const char* expected;
  };
  const auto trial = [](const Json& j) { ClientTrialOffer::fromJson(j); };
  const auto referral = [](const Json& j) { ClientReferral::fromJson(j); };
  const auto devices = [](const Json& j) { DevicesSnapshot::fromJson(j); };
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
      {"devices array", devices, R"([])", "DevicesSnapshot is invalid"},
  };
  for (const Case& c : cases) {
    // Parsing stays outside messageOf, so a typing slip in a row's JSON cannot be mistaken for a
    // refusal by the reader.
    const Json reply = Json::parse(c.reply);
    EXPECT_EQ(messageOf([&] { c.read(reply); }), c.expected) << c.name;
  }
  // A reason that is not text is left out; the offer itself stands.
  const auto offer = ClientTrialOffer::fromJson(Json::parse(
      R"({"available":true,"duration_days":7,"device_limit":2,"reason_unavailable":{"x":1}})"));
  EXPECT_TRUE(offer.available);
  EXPECT_EQ(offer.durationDays, 7);
  // The row with a numeric reason shows only that the reply is accepted; this shows that the
  // unusable reason ends up absent and is not turned into text.
  EXPECT_FALSE(offer.reasonUnavailable);
}

// Here a refusal names the field at fault, so the expected text also fixes which field is reported
// when a reply lacks more than one.
TEST(SubscriptionWireRecords, DeviceAndAddonRepliesAreReadStrictly) {
  const auto devices = [](const Json& j) { DevicesSnapshot::fromJson(j); };
  const auto release = [](const Json& j) { DeviceReleaseResult::fromJson(j); };
  const auto package = [](const Json& j) { DeviceAddonPackage::fromJson(j); };
  const auto quote = [](const Json& j) { DeviceAddonQuote::fromJson(j); };
  const auto purchase = [](const Json& j) { DeviceAddonPurchaseResult::fromJson(j); };
  // A complete device with null in name, model and app_version, which the first row expects to be
  // accepted.
  const std::string device =
      R"({"device_ref":"r1","name":null,"device_class":"WINDOWS","model":null,
          "last_activity_at":"2026-03-01T10:00:00Z","is_current":true,"can_release":false,
          "apps":[{"app":"quellmark","app_label":"Q","app_version":null}]})";
  // Wraps one device in an otherwise valid snapshot, so a refusal in those rows can come only from
  // the device itself.
  const auto withDevice = [&](const std::string& d) {
    return R"({"device_limit":3,"occupied":1,"available":null,"allocation_state":"READY","devices":[)" +
           d + "]}";
  };
  struct Case {
    const char* name;
    std::function<void(const Json&)> read;
    // Owns its text, unlike the table above, because withDevice returns a temporary string that a
    // plain pointer would outlive.
    std::string reply;
    const char* expected;
  };
  // Some rows leave out more than the field they name: "devices no occupied" and "devices no
  // state" also lack device_limit, and "purchase no amount" also lacks purchased, yet neither of
  // those is reported. The first quote row passes without quotedAt, while an empty quotedAt is
  // refused as a bad date-time, so an empty string does not count as absent.
  const Case cases[] = {
      {"devices", devices, withDevice(device), "<accepted>"},
      {"devices no occupied", devices, R"({"allocation_state":"READY","devices":[]})",
       "occupied is required"},
      {"devices limit text", devices,
       R"({"device_limit":"3","occupied":1,"allocation_state":"READY","devices":[]})",
       "device_limit is invalid"},
      {"devices no state", devices, R"({"occupied":1,"devices":[]})",
       "allocation_state is required"},
      {"device without ref", devices,
       withDevice(R"({"device_class":"TV","is_current":false,"can_release":true,"apps":[]})"),
       "device_ref is required"},
      {"device bad time", devices,
       withDevice(
           R"({"device_ref":"r","device_class":"TV","last_activity_at":"yesterday","is_current":false,"can_release":true,"apps":[]})"),
       "Invalid date-time value"},
      {"device app without label", devices,
       withDevice(
           R"({"device_ref":"r","device_class":"TV","is_current":false,"can_release":true,"apps":[{"app":"x"}]})"),
       "app_label is required"},
      {"release", release, R"({"released":true,"outcome":"released"})", "<accepted>"},
      {"release no outcome", release, R"({"released":true})", "outcome is required"},
      {"package", package, R"({"packageCode":"p","deviceSlots":1,"name":null,"currencies":[]})",
       "<accepted>"},
      {"package price amount real", package,
       R"({"packageCode":"p","deviceSlots":1,"currencies":[{"currencyCode":"RUB","amountMinor":1.5}]})",
       "amountMinor is invalid"},
      {"quote", quote,
       R"({"packageCode":"p","deviceSlots":1,"currencyCode":"RUB","amountMinor":9900,"expiresAt":"2026-03-01T10:15:00Z"})",
       "<accepted>"},
      {"quote without expiry", quote,
       R"({"packageCode":"p","deviceSlots":1,"currencyCode":"RUB","amountMinor":9900})",
       "expiresAt is required"},
      {"quote bad quotedAt", quote,
       R"({"packageCode":"p","deviceSlots":1,"currencyCode":"RUB","amountMinor":9900,"quotedAt":"","expiresAt":"2026-03-01T10:15:00Z"})",
       "Invalid date-time value"},
      {"purchase flag text", purchase,
       R"({"purchased":"yes","packageCode":"p","deviceSlots":1,"currencyCode":"RUB","amountMinor":1,"expiresAt":"2026-03-01T10:15:00Z"})",
       "purchased is invalid"},
      {"purchase no amount", purchase,
       R"({"packageCode":"p","deviceSlots":1,"currencyCode":"RUB","expiresAt":"2026-03-01T10:15:00Z"})",
       "amountMinor is required"},
  };
  for (const Case& c : cases) {
    const Json reply = Json::parse(c.reply);
    EXPECT_EQ(messageOf([&] { c.read(reply); }), c.expected) << c.name;
  }

  const DevicesSnapshot read = DevicesSnapshot::fromJson(Json::parse(withDevice(device)));
  EXPECT_EQ(read.deviceLimit, 3);
  // A null count stays unknown and must not become 0, which would read as no free places.
  EXPECT_EQ(read.available, std::nullopt);
  // Stops the test on a wrong size, since the next lines index the first device.
  ASSERT_EQ(read.devices.size(), 1);
  EXPECT_TRUE(read.devices[0].isCurrent);
  EXPECT_EQ(read.devices[0].apps[0].app, DeviceAppType::quellmark);
  // Matching the app name is case-sensitive: "quellmark" above is recognised, "QUELLMARK" is not.
  // Names that are not recognised are kept as other, with their labels and in their order, rather
  // than dropped or refused.
  EXPECT_EQ(Device::fromJson(
                Json::parse(
                    R"({"device_ref":"r","device_class":"TV","is_current":false,"can_release":true,
                    "apps":[{"app":"QUELLMARK","app_label":"x"},{"app":"browser","app_label":"y"}]})"))
                .apps,
            (QList<DeviceApp>{{DeviceAppType::other, QStringLiteral("x")},
                              {DeviceAppType::other, QStringLiteral("y")}}));

  // A price without `available` is available exactly when it has an amount;
  // `available` false wins over any amount.
  const auto price = [](const char* text) { return DeviceAddonPrice::fromJson(Json::parse(text)); };
  EXPECT_TRUE(price(R"({"currencyCode":"RUB","amountMinor":100})").available);
  EXPECT_FALSE(price(R"({"currencyCode":"RUB"})").available);
  // Explicit nulls raise no error and end as unavailable, the same result as leaving both members
  // out.
  EXPECT_FALSE(price(R"({"currencyCode":"RUB","available":null,"amountMinor":null})").available);
  EXPECT_FALSE(price(R"({"currencyCode":"RUB","available":false,"amountMinor":100})").available);

  // A purchase reply without `purchased` counts as purchased.
  EXPECT_TRUE(DeviceAddonPurchaseResult::fromJson(
                  Json::parse(R"({"packageCode":"p","deviceSlots":1,"currencyCode":"RUB",
                                  "amountMinor":1,"expiresAt":"2026-03-01T10:15:00Z"})"))
                  .purchased);
}

}  // namespace
}  // namespace qm::client::subscription
