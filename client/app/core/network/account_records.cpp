/*
 * Turns the JSON of the account reply into plain records and writes three of them back to JSON.
 * ClientMeSnapshot::fromJson is the way in for a whole reply: it takes the sections one by one,
 * checks their shape and hands each to its own reader, which in turn calls the readers for nested
 * price and subscription states. Small tables tie enumeration values to their spellings, for both
 * reading and writing. A violation leaves by exception, so a caller gets a complete snapshot or
 * none, and the order of the reads decides which of several errors is reported.
 */
#include "client/app/core/network/account_records.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/network/record_hash.hpp"

namespace qm::client::network {

namespace {

// One table row: a value, its spelling in JSON and its spelling in the text forms. The two differ
// in case for traffic and expiry, so they are kept apart.
template <class E>
struct EnumName {
  E value;
  const char* wire;
  const char* name;
};

// Each enumerator needs a row: entryOf falls back to the first one, so a traffic state without a
// row would be written as BOUNDED.
constexpr std::array<EnumName<ClientTrafficState>, 5> kTraffic = {{
    {ClientTrafficState::bounded, "BOUNDED", "bounded"},
    {ClientTrafficState::unlimited, "UNLIMITED", "unlimited"},
    {ClientTrafficState::unknown, "UNKNOWN", "unknown"},
    {ClientTrafficState::stale, "STALE", "stale"},
    {ClientTrafficState::expired, "EXPIRED", "expired"},
}};
// Kept separate from the traffic table although three spellings are shared, so that fromWire
// yields the right type and refuses GRACE as a traffic state. The fallback row here is ACTIVE.
constexpr std::array<EnumName<ClientExpiryState>, 5> kExpiry = {{
    {ClientExpiryState::active, "ACTIVE", "active"},
    {ClientExpiryState::grace, "GRACE", "grace"},
    {ClientExpiryState::expired, "EXPIRED", "expired"},
    {ClientExpiryState::unknown, "UNKNOWN", "unknown"},
    {ClientExpiryState::stale, "STALE", "stale"},
}};
// Used for writing and text forms only. SubscriptionPriceState::fromJson compares the words
// itself, so a new kind has to be added there as well.
constexpr std::array<EnumName<SubscriptionPriceStateKind>, 3> kPriceKinds = {{
    {SubscriptionPriceStateKind::available, "available", "available"},
    {SubscriptionPriceStateKind::unavailable, "unavailable", "unavailable"},
    {SubscriptionPriceStateKind::unknown, "unknown", "unknown"},
}};

// The result refers into the table passed in, which must outlive it; the tables above last as long
// as the program. The fallback keeps the reference valid for a value that has no row.
template <class E, std::size_t N>
const EnumName<E>& entryOf(const std::array<EnumName<E>, N>& table, E v) {
  for (const auto& e : table) {
    if (e.value == v) return e;
  }
  return table.front();
}

// The match is exact and case-sensitive: "BOUNDED" is found, "bounded" is not. No match is no
// error here; the caller chooses the message.
template <class E, std::size_t N>
std::optional<E> fromWire(const std::array<EnumName<E>, N>& table, const QString& text) {
  for (const auto& e : table) {
    if (text == QLatin1String(e.wire)) return e.value;
  }
  return std::nullopt;
}

// An optional sub-object: none for absent, "<key> must be an object" for
// another kind, else the checked object under the key's label.
const Json* optionalObject(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  // Covers the null pointer of a missing key, so v may be dereferenced from here on.
  if (isAbsent(v)) return nullptr;
  if (!v->is_object()) raiseFormat(qs(key) + QStringLiteral(" must be an object"));
  return &readObjectMap(*v, qs(key));
}

// Checked and dropped: only the key checks of the copies can fail.
void checkCurrencyContext(const Json& account) {
  const Json* context = member(account, "currencyContext");
  // The second spelling is tried only when the first is absent. A currencyContext of a wrong kind
  // therefore hides a good currency_context, and the check ends at the next line without an error.
  if (isAbsent(context)) context = member(account, "currency_context");
  if (context == nullptr || !context->is_object()) return;
  readObjectMap(*context, QStringLiteral("currency_context"));
  const Json* wallets = member(*context, "wallets");
  if (wallets == nullptr || !wallets->is_array()) return;
  for (const Json& wallet : *wallets) {
    // Entries that are not objects are passed over rather than refused.
    if (wallet.is_object()) readObjectMap(wallet, QStringLiteral("wallet"));
  }
}

}  // namespace

// The text is a literal from the table: it needs no freeing and stays valid.
const char* wireName(ClientTrafficState v) {
  return entryOf(kTraffic, v).wire;
}
const char* wireName(ClientExpiryState v) {
  return entryOf(kExpiry, v).wire;
}
const char* wireName(SubscriptionPriceStateKind v) {
  return entryOf(kPriceKinds, v).wire;
}
QString toString(ClientTrafficState v) {
  return QStringLiteral("ClientTrafficState.") + QLatin1String(entryOf(kTraffic, v).name);
}
// For example, the grace value gives "ClientExpiryState.grace".
QString toString(ClientExpiryState v) {
  return QStringLiteral("ClientExpiryState.") + QLatin1String(entryOf(kExpiry, v).name);
}
QString toString(SubscriptionPriceStateKind v) {
  return QStringLiteral("SubscriptionPriceStateKind.") +
         QLatin1String(entryOf(kPriceKinds, v).name);
}

// ---- ClientSubscriptionState --------------------------------------------------

ClientSubscriptionState ClientSubscriptionState::fromJson(const Json& value) {
  // readClientSubscriptionState makes the same test first; this one serves callers that come here
  // directly.
  if (!value.is_object()) raiseFormat(QStringLiteral("subscription_state must be an object"));
  const Json& state = readObjectMap(value, QStringLiteral("subscription_state"));
  const Json* schema = member(state, "schema");
  // The kind is tested before get_ref, which throws the JSON library's own exception on a value
  // that is not a string. Checking the schema ahead of the sections makes a reply with another
  // schema fail as unsupported, not as badly formed.
  if (schema == nullptr || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kSchema) {
    raiseFormat(QStringLiteral("subscription_state schema is unsupported"));
  }
  const Json* trafficValue = member(state, "traffic");
  const Json* expiryValue = member(state, "expiry");
  // Both sections are mandatory, even when nothing is known about one of them; that case is stated
  // by the UNKNOWN state inside the section.
  if (trafficValue == nullptr || !trafficValue->is_object() || expiryValue == nullptr ||
      !expiryValue->is_object()) {
    raiseFormat(QStringLiteral("subscription_state sections are invalid"));
  }
  const Json& traffic = readObjectMap(*trafficValue, QStringLiteral("subscription_state.traffic"));
  const Json& expiry = readObjectMap(*expiryValue, QStringLiteral("subscription_state.expiry"));

  ClientSubscriptionState s;
  const auto trafficState = fromWire(kTraffic, readRequiredString(traffic, "state"));
  // An unlisted state fails the whole read and is not mapped to unknown, unlike the price state
  // further down.
  if (!trafficState) raiseFormat(QStringLiteral("subscription_state traffic state is unsupported"));
  s.trafficState = *trafficState;
  const auto expiryState = fromWire(kExpiry, readRequiredString(expiry, "state"));
  if (!expiryState) raiseFormat(QStringLiteral("subscription_state expiry state is unsupported"));
  s.expiryState = *expiryState;
  s.limitBytes = readNonNegativeInt(traffic, "limit_bytes");
  s.usedBytes = readNonNegativeInt(traffic, "used_bytes");
  s.lifetimeUsedBytes = readNonNegativeInt(traffic, "lifetime_used_bytes");
  s.expiresAt = parseDateTime(member(expiry, "expires_at"));

  using T = ClientTrafficState;
  using X = ClientExpiryState;
  const bool trafficExpired = s.trafficState == T::expired;
  const bool expiryExpired = s.expiryState == X::expired;
  // Each line excludes one contradiction: unlimited traffic with a limit, bounded traffic without
  // one, expired traffic with any byte count, only one side expired, active or grace without an
  // end instant, and stale expiry beside traffic that is not stale. The last rule works one way:
  // STALE traffic with ACTIVE expiry passes if expires_at is given. Presence is tested, not value,
  // so UNLIMITED with limit_bytes 0 is refused.
  const bool consistent =
      !(s.trafficState == T::unlimited && s.limitBytes) &&
      !(s.trafficState == T::bounded && !s.limitBytes) &&
      !(trafficExpired && (s.limitBytes || s.usedBytes || s.lifetimeUsedBytes)) &&
      trafficExpired == expiryExpired &&
      !((s.expiryState == X::active || s.expiryState == X::grace) && !s.expiresAt) &&
      !(s.expiryState == X::stale && s.trafficState != T::stale);
  if (!consistent) raiseFormat(QStringLiteral("subscription_state is contradictory"));
  // Usage may reach the limit: 100 of 100 passes, 101 of 100 fails. With either number absent
  // there is nothing to compare. The test also applies to unknown and stale traffic, which may
  // carry both numbers.
  if (s.limitBytes && s.usedBytes && *s.usedBytes > *s.limitBytes) {
    raiseFormat(QStringLiteral("subscription_state usage exceeds limit"));
  }
  return s;
}

// Every key is written, with null standing for an absent value. Nothing is checked here, so a
// record filled by hand with contradictory values is written but refused by fromJson when read
// back.
Json ClientSubscriptionState::toJson() const {
  Json traffic = Json::object();
  traffic["state"] = wireName(trafficState);
  traffic["limit_bytes"] = intOrNull(limitBytes);
  traffic["used_bytes"] = intOrNull(usedBytes);
  traffic["lifetime_used_bytes"] = intOrNull(lifetimeUsedBytes);
  Json expiry = Json::object();
  expiry["state"] = wireName(expiryState);
  expiry["expires_at"] = instantOrNull(expiresAt);
  Json out = Json::object();
  out["schema"] = kSchema;
  out["traffic"] = std::move(traffic);
  out["expiry"] = std::move(expiry);
  return out;
}

// Takes in the same six fields that the defaulted comparison uses, so equal states hash alike. A
// field left out would add collisions, but one that equality ignores would break that rule.
std::size_t ClientSubscriptionState::hash() const noexcept {
  return hashAll(trafficState, limitBytes, usedBytes, lifetimeUsedBytes, expiryState, expiresAt);
}

std::optional<ClientSubscriptionState> readClientSubscriptionState(const Json* value) {
  if (isAbsent(value)) return std::nullopt;
  if (!value->is_object()) raiseFormat(QStringLiteral("subscription_state must be an object"));
  return ClientSubscriptionState::fromJson(*value);
}

// ---- SubscriptionPriceState ---------------------------------------------------

SubscriptionPriceState SubscriptionPriceState::fromJson(const Json& priceState) {
  SubscriptionPriceState p;
  const Json* state = member(priceState, "state");
  // A missing state, another kind or an unfamiliar word keeps the default, unknown, without an
  // error. The fields below are still checked for their kind.
  if (state != nullptr && state->is_string()) {
    const auto& s = state->get_ref<const std::string&>();
    if (s == "available") p.state = SubscriptionPriceStateKind::available;
    if (s == "unavailable") p.state = SubscriptionPriceStateKind::unavailable;
  }
  p.displayPrice = readTypedString(priceState, "display_price");
  p.billingPeriodDays = readNonNegativeInt(priceState, "billing_period_days");
  p.renewalText = readTypedString(priceState, "renewal_text");
  p.fallbackReason = readTypedString(priceState, "fallback_reason");
  return p;
}

// An unfamiliar word is not kept: a state read as "sold_out" is written back as "unknown".
Json SubscriptionPriceState::toJson() const {
  Json out = Json::object();
  out["state"] = wireName(state);
  out["display_price"] = textOrNull(displayPrice);
  out["billing_period_days"] = intOrNull(billingPeriodDays);
  out["renewal_text"] = textOrNull(renewalText);
  out["fallback_reason"] = textOrNull(fallbackReason);
  return out;
}

std::optional<SubscriptionPriceState> readSubscriptionPriceState(const Json* value) {
  if (isAbsent(value)) return std::nullopt;
  if (!value->is_object()) raiseFormat(QStringLiteral("price_state must be an object"));
  // The reader itself does not test for an object, so the test above and the map check here have
  // to come first.
  return SubscriptionPriceState::fromJson(readObjectMap(*value, QStringLiteral("price_state")));
}

// ---- ClientRuntimeAccess ------------------------------------------------------

ClientRuntimeAccess ClientRuntimeAccess::fromJson(const Json& runtimeAccess) {
  const Json* admitted = member(runtimeAccess, "admitted");
  const Json* reason = member(runtimeAccess, "reason_code");
  // The right to connect is never derived by conversion: 1 or "true" in place of a boolean is
  // refused, and so is a missing value. A null reason_code counts as absent.
  if (admitted == nullptr || !admitted->is_boolean() ||
      (!isAbsent(reason) && !reason->is_string())) {
    raiseFormat(QStringLiteral("runtime_access is invalid"));
  }
  ClientRuntimeAccess a;
  a.admitted = admitted->get<bool>();
  if (!isAbsent(reason)) a.reasonCode = qs(reason->get_ref<const std::string&>());
  return a;
}

Json ClientRuntimeAccess::toJson() const {
  Json out = Json::object();
  out["admitted"] = admitted;
  out["reason_code"] = textOrNull(reasonCode);
  return out;
}

// ---- ClientAccount, ClientSubscription, usage, session, devices ---------------

ClientAccount ClientAccount::fromJson(const Json& account, const Json* support) {
  // Runs before any field is read, so a bad currency context is reported even when user_id is
  // missing too. Nothing from it reaches the record.
  checkCurrencyContext(account);
  ClientAccount a;
  a.userId = readRequiredString(account, "user_id");
  a.telegramId = readTypedInt(account, "telegram_id");
  a.email = readTypedString(account, "email");
  // The two addresses come from the reply's support section, a sibling of account. Without that
  // section they stay absent.
  if (support != nullptr) {
    a.helpUrl = readTypedString(*support, "help_url");
    a.manageUrl = readTypedString(*support, "manage_url");
  }
  return a;
}

ClientSubscription ClientSubscription::fromJson(const Json& subscription) {
  ClientSubscription s;
  // The only mandatory field. It is kept as plain text, so a status not known to the client passes
  // through unchanged.
  s.status = readRequiredString(subscription, "status");
  s.planCode = readTypedString(subscription, "plan_code");
  s.currency = readTypedString(subscription, "currency");
  s.priceState = readSubscriptionPriceState(member(subscription, "price_state"));
  s.startedAt = parseDateTime(member(subscription, "started_at"));
  s.expiresAt = parseDateTime(member(subscription, "expires_at"));
  s.graceUntil = parseDateTime(member(subscription, "grace_until"));
  // The limit and the count are not compared with each other; a count above the limit is accepted
  // as received.
  s.deviceLimit = readNonNegativeInt(subscription, "device_limit");
  s.activeDeviceCount = readNonNegativeInt(subscription, "active_device_count");
  s.canConnect = readTypedBool(subscription, "can_connect");
  s.trafficUnlimited = readTypedBool(subscription, "traffic_unlimited");
  s.trafficUsedBytes = readNonNegativeInt(subscription, "traffic_used_bytes");
  s.trafficLifetimeUsedBytes = readNonNegativeInt(subscription, "traffic_lifetime_used_bytes");
  s.trafficLimitBytes = readNonNegativeInt(subscription, "traffic_limit_bytes");
  // The flat traffic and expiry fields above are not matched against this state. Only the state's
  // own parts have to agree among themselves.
  s.subscriptionState = readClientSubscriptionState(member(subscription, "subscription_state"));
  return s;
}

ClientSubscriptionUsage ClientSubscriptionUsage::fromJson(const Json& usage) {
  ClientSubscriptionUsage u;
  u.source = readTypedString(usage, "source");
  u.deviceLimit = readNonNegativeInt(usage, "device_limit");
  u.activeDeviceCount = readNonNegativeInt(usage, "active_device_count");
  u.degraded = readTypedBool(usage, "degraded");
  u.degradedReason = readTypedString(usage, "degraded_reason");
  // Read as strictly as the subscription's own copy, so a contradictory state in the usage section
  // fails the whole reply.
  u.subscriptionState = readClientSubscriptionState(member(usage, "subscription_state"));
  return u;
}

ClientSessionInfo ClientSessionInfo::fromJson(const Json& session) {
  ClientSessionInfo s;
  s.clientDeviceId = readRequiredString(session, "client_device_id");
  // The results are dropped on purpose: the two calls remain for their kind check, so a number
  // under platform still fails the read.
  readTypedString(session, "platform");
  readTypedString(session, "device_name");
  return s;
}

ClientDeviceSnapshot ClientDeviceSnapshot::fromJson(const Json& device) {
  ClientDeviceSnapshot d;
  // Both ids are mandatory here, while an inventory item may come without a client device id.
  d.clientDeviceId = readRequiredString(device, "client_device_id");
  d.deviceId = readRequiredString(device, "device_id");
  d.platform = readTypedString(device, "platform");
  d.deviceName = readTypedString(device, "device_name");
  d.lastSeenAt = parseDateTime(member(device, "last_seen_at"));
  d.revokedAt = parseDateTime(member(device, "revoked_at"));
  return d;
}

ClientDeviceInventoryItem ClientDeviceInventoryItem::fromJson(
    const Json& item, std::optional<DeviceInventorySource> defaultSource) {
  ClientDeviceInventoryItem d;
  d.source = deviceInventorySourceFromSerialized(readTypedString(item, "source"));
  // Has to happen before the id is built below, which uses the source as a prefix. If the reply
  // names no source either, the field stays absent.
  if (!d.source) d.source = defaultSource;
  const auto deviceId = readOptionalStringAny(item, {"device_id", "deviceId"});
  if (!deviceId) raiseFormat(QStringLiteral("device_id or deviceId is required"));
  d.deviceId = *deviceId;
  d.clientDeviceId = readOptionalStringAny(item, {"client_device_id", "clientDeviceId"});
  // The id comes from the first that exists: the item's own id, its client device id, or a made-up
  // one of source and device id. The prefix keeps equal device ids of different sources apart.
  // With no source known, device_id "abc" gives "DEVICE_INVENTORY:abc".
  if (const auto id = readOptionalStringAny(item, {"id"})) {
    d.id = *id;
  } else if (d.clientDeviceId) {
    d.id = *d.clientDeviceId;
  } else {
    d.id = (d.source ? serializedName(*d.source) : QStringLiteral("DEVICE_INVENTORY")) +
           QLatin1Char(':') + d.deviceId;
  }
  d.platform = readTypedString(item, "platform");
  d.deviceName = readOptionalStringAny(item, {"device_name", "deviceName"});
  d.osVersion = readOptionalStringAny(item, {"os_version", "osVersion"});
  d.appVersion = readOptionalStringAny(item, {"app_version", "appVersion"});
  d.firstSeenAt = parseDateTimeAny(item, {"first_seen_at", "firstSeenAt"});
  d.lastSeenAt = parseDateTimeAny(item, {"last_seen_at", "lastSeenAt"});
  d.revokedAt = parseDateTimeAny(item, {"revoked_at", "revokedAt"});
  d.status = readTypedString(item, "status");
  return d;
}

// Covers every field of the record, as the defaulted comparison does.
std::size_t ClientDeviceInventoryItem::hash() const noexcept {
  return hashAll(id, deviceId, clientDeviceId, platform, deviceName, osVersion, appVersion,
                 firstSeenAt, lastSeenAt, revokedAt, status, source);
}

// ---- ClientMeSnapshot ---------------------------------------------------------

ClientMeSnapshot ClientMeSnapshot::fromJson(const Json& reply) {
  ClientMeSnapshot me;
  // Looked up first although it is needed only for the account near the end, so a support section
  // of the wrong kind is the first error reported.
  const Json* support = optionalObject(reply, "support");
  if (const Json* session = optionalObject(reply, "session")) {
    me.session = ClientSessionInfo::fromJson(*session);
  }
  // A devices value that is no array reads as an empty list, but one entry that is no object fails
  // the whole reply. The inventory below follows the same rule.
  if (const Json* devices = member(reply, "devices"); devices != nullptr && devices->is_array()) {
    for (const Json& device : *devices) {
      if (!device.is_object()) raiseFormat(QStringLiteral("devices must contain objects"));
      me.devices.push_back(
          ClientDeviceSnapshot::fromJson(readObjectMap(device, QStringLiteral("device"))));
    }
  }
  // Must be read before the inventory, whose items take it as their default source.
  me.deviceInventorySource =
      deviceInventorySourceFromSerialized(readTypedString(reply, "device_inventory_source"));
  if (const Json* inventory = member(reply, "device_inventory");
      inventory != nullptr && inventory->is_array()) {
    for (const Json& item : *inventory) {
      if (!item.is_object()) raiseFormat(QStringLiteral("device_inventory must contain objects"));
      me.deviceInventory.push_back(ClientDeviceInventoryItem::fromJson(
          readObjectMap(item, QStringLiteral("device_inventory item")), me.deviceInventorySource));
    }
  }
  if (const Json* usage = optionalObject(reply, "subscription_usage")) {
    me.subscriptionUsage = ClientSubscriptionUsage::fromJson(*usage);
  }
  // Absent leaves the field empty, which is distinct from a record with admitted false: the reply
  // then says nothing about the right to connect.
  if (!isAbsent(member(reply, "runtime_access"))) {
    me.runtimeAccess = ClientRuntimeAccess::fromJson(readJsonMap(reply, "runtime_access"));
  }
  // The account and the subscription are read without an absence test, unlike the optional
  // sections. Coming this late, their errors show only when the parts above were sound.
  me.account = ClientAccount::fromJson(readJsonMap(reply, "account"), support);
  me.subscription = ClientSubscription::fromJson(readJsonMap(reply, "subscription"));
  // Another kind is ignored here as if absent, whereas a support, session or subscription_usage of
  // a wrong kind raises an error.
  if (const Json* commerce = member(reply, "commerce_authority");
      commerce != nullptr && commerce->is_object()) {
    me.commerceAuthority = ClientCommerceAuthority::fromJson(
        readObjectMap(*commerce, QStringLiteral("commerce_authority")));
  }
  // A full copy, so the snapshot does not depend on the caller's object. Copies of the snapshot
  // share this one, which is why it is const.
  me.reply = std::make_shared<const Json>(reply);
  return me;
}

}  // namespace qm::client::network
