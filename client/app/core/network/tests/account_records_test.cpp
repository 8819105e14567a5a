/*
 * Checks how JSON account replies, subscription states, price states, runtime access and inventory
 * items are turned into records, and which message a bad input yields. The table tests start from
 * one valid document, apply small edits to a copy, run the reader inside formatMessage and compare
 * the text, with "<accepted>" standing for a read that went through. The value tests read one
 * document with many edits and look at the resulting fields. The writer tests go from record to
 * JSON and back, so reader, writer, equality and hash have to agree with one another. The tests
 * share nothing but the constant base documents, so they can run in any order.
 */
#include "client/app/core/network/account_records.hpp"

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

// Parsed once on the first call and handed out as const, so no case can carry its edit over into
// the next. Account and subscription have to be there, while support may be missing, as the end of
// ReplyValues shows.
const Json& baseReply() {
  static const Json reply = J(R"({
    "account": {"user_id": "u-1", "telegram_id": 42, "email": "a@example.com"},
    "subscription": {"status": "active"},
    "support": {"help_url": "https://help.example.com", "manage_url": "https://manage.example.com"}
  })");
  return reply;
}

// The figures are picked to sit inside the rules: 40 used of a limit of 100 leaves room to step to
// 100 and 101. The lifetime figure of 900 is already above the limit, so every accepted case also
// shows that it is not held against limit_bytes.
const Json& baseState() {
  static const Json state = J(R"({
    "schema": "quellmark.subscription-state.v1",
    "traffic": {"state": "BOUNDED", "limit_bytes": 100, "used_bytes": 40, "lifetime_used_bytes": 900},
    "expiry": {"state": "ACTIVE", "expires_at": "2025-06-01T00:00:00Z"}
  })");
  return state;
}

// A row with two faults fixes the order of reading, since only the message of the fault met first
// comes out. For example, a string for support together with a missing account gives the support
// message, so support is read before account. Moving a read in the reader changes these rows even
// when each rule stays the same.
TEST(AccountRecordsTest, ReplyReadErrorsInTheirOrder) {
  struct Case {
    // An initializer_list only points at its elements. The backing array lives as long as cases
    // because the rows are brace-initialised in place; building a Case in a helper and returning
    // it would leave the list dangling.
    std::initializer_list<Change> changes;
    const char* expected;
  };
  // Paired with nullptr, a path stands for a missing member, while the text "null" stands for a
  // JSON null. Optional parts differ in how they take a wrong type: an object for devices or a
  // string for commerce_authority is ignored, but a number for subscription_usage is an error. A
  // runtime_access that is not an object is reported as "is required", although leaving it out or
  // sending null is accepted. The camelCase currencyContext is preferred to currency_context,
  // whose bad key then goes unnoticed; a null camelCase value hands over to the other spelling.
  const Case cases[] = {
      {{}, "<accepted>"},
      {{{"/account", nullptr}}, "account is required"},
      {{{"/subscription", nullptr}}, "subscription is required"},
      {{{"/runtime_access", "true"}}, "runtime_access is required"},
      {{{"/runtime_access", R"({"admitted":"yes"})"}}, "runtime_access is invalid"},
      {{{"/runtime_access", R"({"admitted":true,"reason_code":5})"}}, "runtime_access is invalid"},
      {{{"/runtime_access", "null"}}, "<accepted>"},
      // support comes first of all, then session, devices and inventory.
      {{{"/support", R"("x")"}, {"/account", nullptr}}, "support must be an object"},
      {{{"/session", "[]"}, {"/account", nullptr}}, "session must be an object"},
      {{{"/session", R"({"platform":"windows"})"}}, "client_device_id is required"},
      {{{"/session", R"({"client_device_id":"c","platform":7})"}}, "<TypeError>"},
      {{{"/devices", R"({"client_device_id":"c"})"}}, "<accepted>"},
      {{{"/devices", R"(["x"])"}, {"/account", nullptr}}, "devices must contain objects"},
      {{{"/devices", R"([{"client_device_id":"c"}])"}}, "device_id is required"},
      {{{"/devices", R"([{"client_device_id":"c","device_id":"d","last_seen_at":"x"}])"}},
       "Invalid date-time value"},
      {{{"/device_inventory_source", "1"}}, "<TypeError>"},
      {{{"/device_inventory", R"([1])"}}, "device_inventory must contain objects"},
      {{{"/device_inventory", R"([{"id":"a"}])"}}, "device_id or deviceId is required"},
      {{{"/device_inventory", R"([{" ":"a"}])"}},
       "device_inventory item contains a non-string key"},
      {{{"/subscription_usage", "1"}}, "subscription_usage must be an object"},
      {{{"/subscription_usage", R"({"device_limit":-1})"}}, "device_limit must be non-negative"},
      {{{"/account/user_id", R"("")"}}, "user_id is required"},
      {{{"/account/telegram_id", "12.0"}}, "<TypeError>"},
      {{{"/account/email", "false"}}, "<TypeError>"},
      {{{"/support/help_url", "1"}}, "<TypeError>"},
      // The currency context is checked (and dropped) before user_id.
      {{{"/account/currency_context", R"({" ":1})"}, {"/account/user_id", nullptr}},
       "currency_context contains a non-string key"},
      {{{"/account/currencyContext", R"({"wallets":[{"":1}]})"}},
       "wallet contains a non-string key"},
      {{{"/account/currencyContext", R"({"wallets":[1,"x"]})"},
        {"/account/currency_context", R"({" ":1})"}},
       "<accepted>"},
      {{{"/account/currencyContext", "null"}, {"/account/currency_context", R"({" ":1})"}},
       "currency_context contains a non-string key"},
      {{{"/subscription/status", "1"}}, "status is required"},
      {{{"/subscription/price_state", R"("x")"}}, "price_state must be an object"},
      {{{"/subscription/price_state", R"({"state":"promo","display_price":1})"}}, "<TypeError>"},
      {{{"/subscription/started_at", "5"}}, "Invalid date-time value"},
      {{{"/subscription/device_limit", "3.0"}}, "<accepted>"},
      {{{"/subscription/device_limit", "3.5"}}, "device_limit must be an integer, got: 3.5 (real)"},
      {{{"/subscription/can_connect", R"("true")"}}, "<TypeError>"},
      {{{"/subscription/traffic_limit_bytes", "-1"}}, "traffic_limit_bytes must be non-negative"},
      {{{"/subscription/subscription_state", "[]"}}, "subscription_state must be an object"},
      {{{"/commerce_authority", R"("x")"}}, "<accepted>"},
      {{{"/commerce_authority", R"({"schema":"x"})"}}, "commerce authority schema is unsupported"},
  };
  for (const Case& c : cases) {
    const Json reply = edited(baseReply(), c.changes);
    // The rows have no names, so the edited document is what identifies a failing one.
    SCOPED_TRACE(reply.dump());
    // The record is thrown away, because here only the message counts; the values are checked in
    // ReplyValues.
    EXPECT_EQ(formatMessage([&] { ClientMeSnapshot::fromJson(reply); }), c.expected);
  }
}

TEST(AccountRecordsTest, ReplyValues) {
  // The edits are combined in one reply because none of them should disturb another. Note that the
  // devices value is an object and the second inventory item has a lower-case source, both of
  // which have to be tolerated and not rejected.
  const auto me = ClientMeSnapshot::fromJson(edited(
      baseReply(),
      {{"/subscription/device_limit", "3.0"},
       {"/devices", R"({"not":"a list"})"},
       {"/device_inventory_source", R"("CONTROL_PLANE_HISTORY")"},
       {"/device_inventory", R"([{"deviceId":"abc"},{"deviceId":"d","source":"remnawave_hwid"}])"},
       {"/runtime_access", R"({"admitted":false,"reason_code":"SUBSCRIPTION_EXPIRED"})"}}));
  EXPECT_EQ(me.account.userId, QStringLiteral("u-1"));
  EXPECT_EQ(me.account.telegramId, 42);
  // The address is sent under support but ends up on the account record, so the account reader
  // depends on a sibling section of the reply.
  EXPECT_EQ(me.account.helpUrl, QStringLiteral("https://help.example.com"));
  // The limit was sent as the real number 3.0. A whole real is taken as an integer, whereas 3.5 is
  // refused in the table above.
  EXPECT_EQ(me.subscription.deviceLimit, 3);
  EXPECT_TRUE(me.devices.isEmpty());
  // Stops the test on a wrong size, since the next checks index into the list.
  ASSERT_EQ(me.deviceInventory.size(), 2);
  // The first item has neither an id nor a source, so its id is made of the source given for the
  // whole reply, a colon and its deviceId "abc".
  EXPECT_EQ(me.deviceInventory[0].id, QStringLiteral("CONTROL_PLANE_HISTORY:abc"));
  // An unknown source text falls back to the reply's source (case-sensitive).
  EXPECT_EQ(me.deviceInventory[1].source, DeviceInventorySource::controlPlaneHistory);
  // An assertion and not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(me.runtimeAccess);
  EXPECT_FALSE(me.runtimeAccess->admitted);
  EXPECT_FALSE(me.session);
  EXPECT_FALSE(me.commerceAuthority);

  // Without support the reply is still accepted and both addresses are left empty, so users of the
  // account have to test them before use.
  const auto noSupport = ClientMeSnapshot::fromJson(edited(baseReply(), {{"/support", nullptr}}));
  EXPECT_FALSE(noSupport.account.helpUrl);
  EXPECT_FALSE(noSupport.account.manageUrl);
}

// Each section is first checked by itself, then the two are checked against each other, which is
// where "contradictory" comes from. In these rows BOUNDED goes with a limit and UNLIMITED without
// one, ACTIVE and GRACE need a date, and EXPIRED has to appear on both sides with no usage figure.
// STALE traffic may stand beside an ACTIVE expiry, but a STALE expiry is refused beside BOUNDED
// traffic.
TEST(AccountRecordsTest, SubscriptionStateConsistency) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* expected;
  };
  // Usage may equal the limit: 100 of 100 passes and 101 fails. State names are matched with their
  // case, so "bounded" is unsupported. The path "/traffic/ " names a key made of one blank and
  // "/expiry/" names the empty key; both are reported as non-string keys, although JSON keys are
  // strings by definition.
  const Case cases[] = {
      {{}, "<accepted>"},
      {{{"/traffic/used_bytes", "100"}}, "<accepted>"},
      {{{"/traffic/used_bytes", "101"}}, "subscription_state usage exceeds limit"},
      {{{"/traffic/used_bytes", "0"}, {"/traffic/lifetime_used_bytes", "5000"}}, "<accepted>"},
      {{{"/schema", R"("quellmark.subscription-state.v2")"}},
       "subscription_state schema is unsupported"},
      {{{"/traffic", "[]"}}, "subscription_state sections are invalid"},
      {{{"/expiry", nullptr}}, "subscription_state sections are invalid"},
      {{{"/traffic/ ", "1"}}, "subscription_state.traffic contains a non-string key"},
      {{{"/expiry/", "1"}}, "subscription_state.expiry contains a non-string key"},
      {{{"/traffic/state", R"("bounded")"}}, "subscription_state traffic state is unsupported"},
      {{{"/traffic/state", nullptr}}, "state is required"},
      {{{"/expiry/state", R"("active")"}}, "subscription_state expiry state is unsupported"},
      {{{"/traffic/limit_bytes", "-1"}}, "limit_bytes must be non-negative"},
      {{{"/expiry/expires_at", R"("x")"}}, "Invalid date-time value"},
      {{{"/traffic/state", R"("UNLIMITED")"}}, "subscription_state is contradictory"},
      {{{"/traffic/state", R"("UNLIMITED")"}, {"/traffic/limit_bytes", nullptr}}, "<accepted>"},
      {{{"/traffic/limit_bytes", nullptr}, {"/traffic/used_bytes", nullptr}},
       "subscription_state is contradictory"},
      {{{"/expiry/expires_at", nullptr}}, "subscription_state is contradictory"},
      {{{"/expiry/state", R"("GRACE")"}, {"/expiry/expires_at", nullptr}},
       "subscription_state is contradictory"},
      {{{"/traffic", R"({"state":"EXPIRED"})"}}, "subscription_state is contradictory"},
      {{{"/expiry/state", R"("EXPIRED")"}}, "subscription_state is contradictory"},
      {{{"/traffic", R"({"state":"EXPIRED"})"}, {"/expiry/state", R"("EXPIRED")"}}, "<accepted>"},
      {{{"/traffic", R"({"state":"EXPIRED","used_bytes":0})"}, {"/expiry/state", R"("EXPIRED")"}},
       "subscription_state is contradictory"},
      {{{"/traffic", R"({"state":"STALE"})"}}, "<accepted>"},
      {{{"/expiry", R"({"state":"STALE"})"}}, "subscription_state is contradictory"},
      {{{"/traffic", R"({"state":"STALE"})"}, {"/expiry", R"({"state":"STALE"})"}}, "<accepted>"},
      {{{"/traffic", R"({"state":"UNKNOWN"})"}, {"/expiry", R"({"state":"UNKNOWN"})"}},
       "<accepted>"},
  };
  for (const Case& c : cases) {
    const Json state = edited(baseState(), c.changes);
    SCOPED_TRACE(state.dump());
    EXPECT_EQ(formatMessage([&] { ClientSubscriptionState::fromJson(state); }), c.expected);
  }
  // The table edits members of an object, so a document whose root is an array gets its own check.
  EXPECT_EQ(formatMessage([] { ClientSubscriptionState::fromJson(J("[1]")); }),
            "subscription_state must be an object");
}

TEST(AccountRecordsTest, WritersReadBackEqual) {
  // The time is given with an offset and microseconds to show what the record keeps: 02:00 at
  // +02:00 is 00:00 UTC, and the fraction .000123 has to survive.
  const auto state = ClientSubscriptionState::fromJson(
      edited(baseState(), {{"/expiry/expires_at", R"("2025-06-01T02:00:00.000123+02:00")"}}));
  const Json written = state.toJson();
  EXPECT_EQ(written["expiry"]["expires_at"], "2025-06-01T00:00:00.000123Z");
  // Comparing the dumped text also fixes the order of the keys, which a comparison of single
  // members would miss.
  EXPECT_EQ(
      written.dump(),
      edited(baseState(), {{"/expiry/expires_at", R"("2025-06-01T00:00:00.000123Z")"}}).dump());
  const auto again = ClientSubscriptionState::fromJson(written);
  EXPECT_EQ(again, state);
  // Equal records must hash alike, or lookups in hashed containers would miss them.
  EXPECT_EQ(again.hash(), state.hash());
  const auto unlimited = ClientSubscriptionState::fromJson(J(R"({
    "schema": "quellmark.subscription-state.v1",
    "traffic": {"state": "UNLIMITED"}, "expiry": {"state": "UNKNOWN"}})"));
  EXPECT_EQ(unlimited.toJson()["traffic"]["limit_bytes"], nullptr);
  EXPECT_EQ(ClientSubscriptionState::fromJson(unlimited.toJson()), unlimited);
  // Guards against an equality that is true for any two records, which would make the round-trip
  // checks pass for nothing.
  EXPECT_NE(unlimited, state);

  for (
      const char* text :
      {R"({"state":"available","display_price":"9 EUR","billing_period_days":30,"renewal_text":"r","fallback_reason":null})",
       R"({"state":"promo"})", R"({"state":7})"}) {
    SCOPED_TRACE(text);
    const auto price = SubscriptionPriceState::fromJson(J(text));
    // The records are compared and not the texts, because "promo" and 7 are not known states and
    // are written back as "unknown". The text changes on the first pass, the record does not.
    EXPECT_EQ(SubscriptionPriceState::fromJson(price.toJson()), price);
  }
  EXPECT_EQ(SubscriptionPriceState::fromJson(J(R"({"state":"promo"})")).state,
            SubscriptionPriceStateKind::unknown);
  // Members without a value are written as null and not left out, so the output has the same five
  // keys whatever was read.
  EXPECT_EQ(
      SubscriptionPriceState::fromJson(J(R"({"state":"promo"})")).toJson().dump(),
      R"({"state":"unknown","display_price":null,"billing_period_days":null,"renewal_text":null,"fallback_reason":null})");

  for (const char* text : {R"({"admitted":true})", R"({"admitted":false,"reason_code":"X"})"}) {
    const auto access = ClientRuntimeAccess::fromJson(J(text));
    EXPECT_EQ(ClientRuntimeAccess::fromJson(access.toJson()), access);
  }
  // These texts carry the type name and the enumerator, unlike the wire names such as BOUNDED, so
  // they cannot be fed back to the reader.
  EXPECT_EQ(toString(ClientTrafficState::bounded), QStringLiteral("ClientTrafficState.bounded"));
  EXPECT_EQ(toString(ClientExpiryState::grace), QStringLiteral("ClientExpiryState.grace"));
  EXPECT_EQ(toString(SubscriptionPriceStateKind::unavailable),
            QStringLiteral("SubscriptionPriceStateKind.unavailable"));
}

// The item's id is the value of "id" if that is a usable string, else the client device id, else
// the source name joined to the device id.
TEST(AccountRecordsTest, InventoryItemIdentifierAndAliases) {
  struct Case {
    const char* item;
    const char* id;
  };
  // Empty strings count as missing: with device_id and client_device_id empty, the camelCase
  // spellings supply "abc" and "c2". An id of 7 is passed over without an error, which leads to
  // "DEVICE_INVENTORY:abc". A known source in the item replaces that prefix.
  const Case cases[] = {
      {R"({"deviceId":"abc"})", "DEVICE_INVENTORY:abc"},
      {R"({"deviceId":"abc","clientDeviceId":"c1"})", "c1"},
      {R"({"device_id":"","deviceId":"abc","client_device_id":"","clientDeviceId":"c2"})", "c2"},
      {R"({"deviceId":"abc","id":"i","clientDeviceId":"c1"})", "i"},
      {R"({"deviceId":"abc","id":7})", "DEVICE_INVENTORY:abc"},
      {R"({"deviceId":"abc","source":"REMNAWAVE_HWID"})", "REMNAWAVE_HWID:abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(ClientDeviceInventoryItem::fromJson(J(c.item), std::nullopt).id.toStdString(), c.id);
  }
  // A null or empty snake_case value gives way to the camelCase one, so the date and "Laptop" come
  // from the second spelling. A single blank is a value, so osVersion stays " " and "11" is not
  // used. The item names no source, so the one passed as the argument forms the id.
  const auto item = ClientDeviceInventoryItem::fromJson(
      J(R"({"deviceId":"abc","first_seen_at":null,"firstSeenAt":"2025-01-01T00:00:00Z",
            "device_name":"","deviceName":"Laptop","os_version":" ","osVersion":"11"})"),
      DeviceInventorySource::unavailable);
  ASSERT_TRUE(item.firstSeenAt);
  EXPECT_EQ(formatIso8601Utc(*item.firstSeenAt), QStringLiteral("2025-01-01T00:00:00.000Z"));
  EXPECT_EQ(item.deviceName, QStringLiteral("Laptop"));
  EXPECT_EQ(item.osVersion, QStringLiteral(" "));
  EXPECT_EQ(item.id, QStringLiteral("UNAVAILABLE:abc"));
  // The second spelling is no rescue for a bad first one: first_seen_at holds text, so it is
  // chosen and then fails to parse, even though firstSeenAt is valid.
  EXPECT_EQ(
      formatMessage([] {
        ClientDeviceInventoryItem::fromJson(
            J(R"({"deviceId":"abc","first_seen_at":"x","firstSeenAt":"2025-01-01T00:00:00Z"})"),
            std::nullopt);
      }),
      "Invalid date-time value");
  // A number for status is a type error, in contrast to a number for id, which is skipped.
  EXPECT_EQ(formatMessage([] {
              ClientDeviceInventoryItem::fromJson(J(R"({"deviceId":"abc","status":1})"),
                                                  std::nullopt);
            }),
            "<TypeError>");

  // Leaves no trace of how the values arrived: here the source is in the text and the camelCase
  // names are used alone, while the earlier item got its source from the argument.
  const auto same = ClientDeviceInventoryItem::fromJson(
      J(R"({"deviceId":"abc","firstSeenAt":"2025-01-01T00:00:00Z","deviceName":"Laptop","osVersion":" ","source":"UNAVAILABLE"})"),
      std::nullopt);
  EXPECT_EQ(same, item);
  EXPECT_EQ(same.hash(), item.hash());
  EXPECT_NE(ClientDeviceInventoryItem::fromJson(J(R"({"deviceId":"abd"})"), std::nullopt), item);
}

// The enumerator names differ from the wire names, as panelHardwareId and REMNAWAVE_HWID show, so
// renaming an enumerator must not touch the text.
TEST(AccountRecordsTest, DeviceInventorySourceNames) {
  EXPECT_EQ(deviceInventorySourceFromSerialized(QStringLiteral("REMNAWAVE_HWID")),
            DeviceInventorySource::panelHardwareId);
  EXPECT_EQ(deviceInventorySourceFromSerialized(QStringLiteral("UNAVAILABLE")),
            DeviceInventorySource::unavailable);
  // Matching is exact, with no trimming or case folding. The empty optional lets the caller choose
  // a fallback source.
  for (const char* other : {"remnawave_hwid", " UNAVAILABLE", ""}) {
    EXPECT_FALSE(deviceInventorySourceFromSerialized(QString::fromUtf8(other))) << other;
  }
  EXPECT_FALSE(deviceInventorySourceFromSerialized(std::nullopt));
  EXPECT_EQ(serializedName(DeviceInventorySource::controlPlaneHistory),
            QStringLiteral("CONTROL_PLANE_HISTORY"));
}

}  // namespace
}  // namespace qm::client::network
