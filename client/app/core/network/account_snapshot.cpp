/*
 * Builds the account snapshot the client works with from the reply's records, and stores it as
 * JSON text bound to one session. From a reply, fromReply passes the parts to fromClient, which
 * sorts the devices and settles the inventory source. For the cache, encodeAccountCache wraps the
 * snapshot's JSON in an envelope with the session id, and decodeAccountCacheText opens it,
 * compares the session and only then calls AccountSnapshot::fromJson. The keys written by the
 * toJson methods are the ones the fromJson methods read, so both sides have to change together. An
 * entry that cannot be used is logged and read as none.
 */
#include "client/app/core/network/account_snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/core/errors.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::account {

namespace {

using network::member;
using network::qs;
using network::raiseFormat;
using network::utf8;

using network::instantOrNull;
using network::keyText;
using network::textOrNull;

// A missing key, another kind and an empty string all fail with the same message.
QString requiredText(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    raiseFormat(keyText(key) + QStringLiteral(" is required"));
  }
  return qs(v->get_ref<const std::string&>());
}

// A string or null; another kind fails the read.
std::optional<QString> optionalText(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (network::isAbsent(v)) return std::nullopt;
  if (!v->is_string()) {
    raiseFormat(keyText(key) + QStringLiteral(" must be a string"));
  }
  // An empty string is kept as a present value, unlike in requiredText.
  return qs(v->get_ref<const std::string&>());
}

// A non-empty ISO 8601 text gives its instant; anything else none.
std::optional<UtcMicros> lenientTime(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  // A time that cannot be parsed costs only itself: the device keeps its other fields and the
  // cached account stays usable. Other exceptions pass through.
  try {
    return network::parseDateTime(v);
  } catch (const FormatException&) {
    return std::nullopt;
  }
}

// A missing list and entries that are no objects are tolerated, but an object without its two ids
// raises from DeviceSnapshot::fromJson and ends the whole read.
QList<DeviceSnapshot> readDevices(const Json& json, std::string_view key) {
  QList<DeviceSnapshot> out;
  const Json* list = member(json, key);
  if (list == nullptr || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_object()) out.append(DeviceSnapshot::fromJson(item));
  }
  return out;
}

Json writeDevices(const QList<DeviceSnapshot>& devices) {
  Json out = Json::array();
  for (const DeviceSnapshot& d : devices) out.push_back(d.toJson());
  return out;
}

QList<DeviceSnapshot> unrevoked(const QList<DeviceSnapshot>& devices) {
  QList<DeviceSnapshot> out;
  for (const DeviceSnapshot& d : devices) {
    // Any instant counts as revoked, even one in the future; the clock is not consulted. The order
    // of the list is kept.
    if (!d.revokedAt) out.append(d);
  }
  return out;
}

}  // namespace

DeviceSnapshot DeviceSnapshot::fromInventory(const network::ClientDeviceInventoryItem& item) {
  DeviceSnapshot d;
  // The cached form requires a client device id, so the item's id steps in when there is none.
  // That may be the prefixed form of source and device id.
  d.clientDeviceId = item.clientDeviceId.value_or(item.id);
  d.deviceId = item.deviceId;
  d.platform = item.platform;
  d.deviceName = item.deviceName;
  d.osVersion = item.osVersion;
  d.appVersion = item.appVersion;
  // Turned from the enumeration into text. The item's first-seen time and status are not carried
  // over.
  if (item.source) d.source = serializedName(*item.source);
  d.lastSeenAt = item.lastSeenAt;
  d.revokedAt = item.revokedAt;
  return d;
}

DeviceSnapshot DeviceSnapshot::fromClient(const network::ClientDeviceSnapshot& device) {
  DeviceSnapshot d;
  d.clientDeviceId = device.clientDeviceId;
  d.deviceId = device.deviceId;
  d.platform = device.platform;
  d.deviceName = device.deviceName;
  // These records name no source, so each gets the history's name. The versions of system and app
  // stay absent, as the records do not hold them.
  d.source = serializedName(DeviceInventorySource::controlPlaneHistory);
  d.lastSeenAt = device.lastSeenAt;
  d.revokedAt = device.revokedAt;
  return d;
}

DeviceSnapshot DeviceSnapshot::fromJson(const Json& json) {
  DeviceSnapshot d;
  d.clientDeviceId = requiredText(json, "client_device_id");
  d.deviceId = requiredText(json, "device_id");
  d.platform = optionalText(json, "platform");
  d.deviceName = optionalText(json, "device_name");
  d.osVersion = optionalText(json, "os_version");
  d.appVersion = optionalText(json, "app_version");
  // Kept as free text and not checked against the known sources, so an unfamiliar name survives
  // reading and writing.
  d.source = optionalText(json, "source");
  d.lastSeenAt = lenientTime(json, "last_seen_at");
  d.revokedAt = lenientTime(json, "revoked_at");
  return d;
}

Json DeviceSnapshot::toJson() const {
  Json out = Json::object();
  out["client_device_id"] = utf8(clientDeviceId);
  out["device_id"] = utf8(deviceId);
  out["platform"] = textOrNull(platform);
  out["device_name"] = textOrNull(deviceName);
  out["os_version"] = textOrNull(osVersion);
  out["app_version"] = textOrNull(appVersion);
  out["source"] = textOrNull(source);
  out["last_seen_at"] = instantOrNull(lastSeenAt);
  out["revoked_at"] = instantOrNull(revokedAt);
  return out;
}

// Takes in the same nine fields that toJson writes; a new field belongs in both.
std::size_t DeviceSnapshot::hash() const noexcept {
  return hashAll(clientDeviceId, deviceId, platform, deviceName, osVersion, appVersion, source,
                 lastSeenAt, revokedAt);
}

AccountSnapshot AccountSnapshot::fromClient(
    const network::ClientAccount& account, const std::optional<network::ClientSessionInfo>& session,
    const QList<network::ClientDeviceInventoryItem>& inventory,
    std::optional<DeviceInventorySource> inventorySource,
    const QList<network::ClientDeviceSnapshot>& sessionDevices,
    std::optional<network::ClientCommerceAuthority> commerceAuthority) {
  AccountSnapshot s;
  // Only devices from the hardware id panel enter this list. An item that names the control plane
  // history is left out even if the reply names the panel; an item without a source follows the
  // reply.
  for (const auto& item : inventory) {
    // The item's own source, else the reply's.
    if (item.source.has_value() ? item.source == DeviceInventorySource::panelHardwareId
                                : inventorySource == DeviceInventorySource::panelHardwareId) {
      s.devices.append(DeviceSnapshot::fromInventory(item));
    }
  }
  for (const auto& device : sessionDevices)
    s.sessionDevices.append(DeviceSnapshot::fromClient(device));
  // A source stated by the reply wins, even if both lists are empty. Otherwise it is derived from
  // the lists, which must be filled by now: panel devices come first, then session devices, and
  // with neither it is unavailable. So a snapshot built this way always has a source, while one
  // read from the cache may have none.
  if (inventorySource) {
    s.deviceInventorySource = inventorySource;
  } else if (!s.devices.isEmpty()) {
    s.deviceInventorySource = DeviceInventorySource::panelHardwareId;
  } else if (!s.sessionDevices.isEmpty()) {
    s.deviceInventorySource = DeviceInventorySource::controlPlaneHistory;
  } else {
    s.deviceInventorySource = DeviceInventorySource::unavailable;
  }
  s.userId = account.userId;
  s.telegramId = account.telegramId;
  s.email = account.email;
  s.helpUrl = account.helpUrl;
  s.manageUrl = account.manageUrl;
  // Without a session the current device stays unknown.
  if (session) s.currentDeviceId = session->clientDeviceId;
  s.commerceAuthority = std::move(commerceAuthority);
  return s;
}

AccountSnapshot AccountSnapshot::fromReply(const network::ClientMeSnapshot& reply,
                                           bool withCommerceAuthority) {
  // With the flag off the authority is withheld even if the reply carries one, and the snapshot
  // looks as though none was received.
  return fromClient(reply.account, reply.session, reply.deviceInventory,
                    reply.deviceInventorySource, reply.devices,
                    withCommerceAuthority ? reply.commerceAuthority : std::nullopt);
}

AccountSnapshot AccountSnapshot::fromJson(const Json& json) {
  AccountSnapshot s;
  s.devices = readDevices(json, "devices");
  s.sessionDevices = readDevices(json, "session_devices");
  s.userId = requiredText(json, "user_id");
  const Json* telegram = member(json, "telegram_id");
  // The integer test accepts signed and unsigned numbers but not 5.0. The largest id that passes
  // is 9223372036854775807; one more would turn into -9223372036854775808 in the conversion below.
  if (!network::isAbsent(telegram)) {
    // An unsigned number past the signed range would otherwise wrap round
    // to another, negative id.
    if (!telegram->is_number_integer() ||
        (telegram->is_number_unsigned() &&
         telegram->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      raiseFormat(QStringLiteral("telegram_id must be an integer"));
    }
    s.telegramId = telegram->get<std::int64_t>();
  }
  s.email = optionalText(json, "email");
  s.helpUrl = optionalText(json, "help_url");
  s.manageUrl = optionalText(json, "manage_url");
  s.currentDeviceId = optionalText(json, "current_device_id");
  // A name that is not known reads as no source and does not fail the entry.
  s.deviceInventorySource =
      deviceInventorySourceFromSerialized(optionalText(json, "device_inventory_source"));
  const Json* authority = member(json, "commerce_authority");
  // Null, as toJson writes it for a missing authority, and any other kind leave the field empty.
  if (authority != nullptr && authority->is_object()) {
    s.commerceAuthority = network::ClientCommerceAuthority::fromJson(*authority);
  }
  return s;
}

// Absent values are written as null and empty device lists as empty arrays, so every key is
// present in the stored form.
Json AccountSnapshot::toJson() const {
  Json out = Json::object();
  out["user_id"] = utf8(userId);
  out["telegram_id"] = telegramId ? Json(*telegramId) : Json();
  out["email"] = textOrNull(email);
  out["help_url"] = textOrNull(helpUrl);
  out["manage_url"] = textOrNull(manageUrl);
  out["devices"] = writeDevices(devices);
  out["session_devices"] = writeDevices(sessionDevices);
  out["device_inventory_source"] =
      deviceInventorySource ? Json(utf8(serializedName(*deviceInventorySource))) : Json();
  out["current_device_id"] = textOrNull(currentDeviceId);
  out["commerce_authority"] = commerceAuthority ? commerceAuthority->toJson() : Json();
  return out;
}

QList<DeviceSnapshot> AccountSnapshot::activeDevices() const {
  return unrevoked(devices);
}

QList<DeviceSnapshot> AccountSnapshot::activeSessionDevices() const {
  return unrevoked(sessionDevices);
}

// Works on a copy; the snapshot it is called on keeps its authority.
AccountSnapshot AccountSnapshot::withoutCommerceAuthority() const {
  AccountSnapshot copy = *this;
  copy.commerceAuthority.reset();
  return copy;
}

std::size_t AccountSnapshot::hash() const noexcept {
  // The authority record has no hash of its own; its JSON form stands for it.
  const std::size_t authority =
      commerceAuthority ? std::hash<std::string>{}(commerceAuthority->toJson().dump()) : 0;
  return hashMix(hashAll(userId, telegramId, email, helpUrl, manageUrl, devices, sessionDevices,
                         deviceInventorySource, currentDeviceId),
                 authority);
}

QString encodeAccountCache(const QString& sessionId, const AccountSnapshot& snapshot) {
  // The same session binding as the subscription's envelope.
  const auto normalized = subscription::normalizeCacheSessionId(sessionId);
  // An id that normalizes to nothing is the caller's mistake and raises an error, because an entry
  // stored without an owner could never be matched again.
  if (!normalized) {
    throw ArgumentError(QStringLiteral("sessionId"), QStringLiteral("must be non-empty"));
  }
  Json envelope = Json::object();
  envelope["cache_session_id"] = utf8(*normalized);
  envelope["snapshot"] = snapshot.toJson();
  // Writes compact text on one line and leaves non-ASCII characters as UTF-8. Bytes that are not
  // valid UTF-8 become replacement characters, where the default handler would throw.
  return QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<AccountSnapshot> decodeAccountCacheText(
    const QString& text, const QString& sessionId, const std::function<void(const QString&)>& log) {
  // The log is called without a test, so the caller has to pass a callable one.
  const auto say = [&](const QString& line) { log(QStringLiteral("[ACCOUNT] ") + line); };
  try {
    // With exceptions turned off, broken text gives a discarded value. It is turned into a
    // FormatException so that it is logged as corrupt along with other format errors.
    const Json decoded = Json::parse(utf8(text), nullptr, false);
    if (decoded.is_discarded()) throw FormatException(QStringLiteral("Cache entry is not JSON"));
    if (!decoded.is_object()) {
      say(QStringLiteral("Cache entry is not a JSON object, discarding"));
      return std::nullopt;
    }
    const Json* snapshot = member(decoded, "snapshot");
    // An account stored without the envelope has no snapshot member. It cannot be tied to a
    // session and is ignored.
    if (snapshot == nullptr || !snapshot->is_object()) {
      say(QStringLiteral("Legacy unbound cache ignored for authenticated session"));
      return std::nullopt;
    }
    std::optional<QString> owner;
    const Json* id = member(decoded, "cache_session_id");
    if (id != nullptr && id->is_string()) {
      owner = subscription::normalizeCacheSessionId(qs(id->get_ref<const std::string&>()));
    }
    // An absent or unusable owner stays empty and so differs from any session id. The stored side
    // is normalized but sessionId is compared as given, so the caller must pass it normalized
    // already. The test comes before the snapshot is read, so another session's data never becomes
    // a record.
    if (owner != sessionId) {
      say(QStringLiteral("Cache belongs to another session, ignoring"));
      return std::nullopt;
    }
    return AccountSnapshot::fromJson(*snapshot);
  } catch (const FormatException&) {
    say(QStringLiteral("Corrupt cache entry discarded: ") +
        errorTypeName(std::current_exception()));
  } catch (...) {
    // Takes whatever is not a FormatException, so a failing reader does not reach the caller. The
    // exception's name is asked for inside the handler because current_exception is empty outside
    // it.
    say(QStringLiteral("Invalid cache entry discarded: ") +
        errorTypeName(std::current_exception()));
  }
  // Reached only after one of the handlers above; the caller sees the same result as for an entry
  // of another session.
  return std::nullopt;
}

}  // namespace qm::client::account
