// The account reply: the signed-in person's account, subscription, current
// session, devices and rights. Records are plain values built only by their
// readers (and, for the three cached parts, read back from their writers);
// the meaning of statuses, plans and rights is decided elsewhere.
//
// Readers raise FormatException at the first violation in their read order;
// a typed optional value of another JSON kind raises TypeMismatchError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <QList>
#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "client/app/core/network/commerce_authority.hpp"
#include "client/app/core/network/device_inventory_source.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::network {

enum class ClientTrafficState { bounded, unlimited, unknown, stale, expired };
enum class ClientExpiryState { active, grace, expired, unknown, stale };
enum class SubscriptionPriceStateKind { available, unavailable, unknown };

// Wire names: BOUNDED, UNLIMITED, ...; ACTIVE, GRACE, ...; available, ...
const char* wireName(ClientTrafficState v);
const char* wireName(ClientExpiryState v);
const char* wireName(SubscriptionPriceStateKind v);
// Text forms: the enumeration's name, a dot and the value's name.
QString toString(ClientTrafficState v);
QString toString(ClientExpiryState v);
QString toString(SubscriptionPriceStateKind v);

// The backend's canonical statement of traffic and expiry.
struct ClientSubscriptionState {
  static constexpr const char* kSchema = "quellmark.subscription-state.v1";

  ClientTrafficState trafficState = ClientTrafficState::unknown;
  std::optional<std::int64_t> limitBytes;
  std::optional<std::int64_t> usedBytes;
  std::optional<std::int64_t> lifetimeUsedBytes;
  ClientExpiryState expiryState = ClientExpiryState::unknown;
  std::optional<UtcMicros> expiresAt;

  // Reads the object itself (label "subscription_state").
  static ClientSubscriptionState fromJson(const nlohmann::ordered_json& value);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientSubscriptionState&) const = default;
  std::size_t hash() const noexcept;
};

// None for absent; an object goes to ClientSubscriptionState::fromJson; else
// "subscription_state must be an object".
std::optional<ClientSubscriptionState> readClientSubscriptionState(
    const nlohmann::ordered_json* value);

struct SubscriptionPriceState {
  SubscriptionPriceStateKind state = SubscriptionPriceStateKind::unknown;
  std::optional<QString> displayPrice;
  std::optional<std::int64_t> billingPeriodDays;
  std::optional<QString> renewalText;
  std::optional<QString> fallbackReason;

  static SubscriptionPriceState fromJson(const nlohmann::ordered_json& priceState);
  nlohmann::ordered_json toJson() const;
  bool operator==(const SubscriptionPriceState&) const = default;
};

// None for absent; "price_state must be an object" for another kind.
std::optional<SubscriptionPriceState> readSubscriptionPriceState(
    const nlohmann::ordered_json* value);

// Whether the account may connect now.
struct ClientRuntimeAccess {
  bool admitted = false;
  std::optional<QString> reasonCode;

  // Anything but {admitted: bool, reason_code: absent or string} fails
  // "runtime_access is invalid".
  static ClientRuntimeAccess fromJson(const nlohmann::ordered_json& runtimeAccess);
  nlohmann::ordered_json toJson() const;
  bool operator==(const ClientRuntimeAccess&) const = default;
};

struct ClientAccount {
  QString userId;
  std::optional<std::int64_t> telegramId;
  std::optional<QString> email;
  std::optional<QString> helpUrl;
  std::optional<QString> manageUrl;

  static ClientAccount fromJson(const nlohmann::ordered_json& account,
                                const nlohmann::ordered_json* support);
};

struct ClientSubscription {
  QString status;
  std::optional<QString> planCode;
  std::optional<QString> currency;
  std::optional<SubscriptionPriceState> priceState;
  std::optional<UtcMicros> startedAt;
  std::optional<UtcMicros> expiresAt;
  std::optional<UtcMicros> graceUntil;
  std::optional<std::int64_t> deviceLimit;
  std::optional<std::int64_t> activeDeviceCount;
  std::optional<bool> canConnect;
  std::optional<bool> trafficUnlimited;
  std::optional<std::int64_t> trafficUsedBytes;
  std::optional<std::int64_t> trafficLifetimeUsedBytes;
  std::optional<std::int64_t> trafficLimitBytes;
  std::optional<ClientSubscriptionState> subscriptionState;

  static ClientSubscription fromJson(const nlohmann::ordered_json& subscription);
};

struct ClientSubscriptionUsage {
  std::optional<QString> source;
  std::optional<std::int64_t> deviceLimit;
  std::optional<std::int64_t> activeDeviceCount;
  std::optional<bool> degraded;
  std::optional<QString> degradedReason;
  std::optional<ClientSubscriptionState> subscriptionState;

  static ClientSubscriptionUsage fromJson(const nlohmann::ordered_json& usage);
  bool operator==(const ClientSubscriptionUsage&) const = default;
};

struct ClientSessionInfo {
  QString clientDeviceId;

  static ClientSessionInfo fromJson(const nlohmann::ordered_json& session);
};

// A device of the account's history.
struct ClientDeviceSnapshot {
  QString clientDeviceId;
  QString deviceId;
  std::optional<QString> platform;
  std::optional<QString> deviceName;
  std::optional<UtcMicros> lastSeenAt;
  std::optional<UtcMicros> revokedAt;

  static ClientDeviceSnapshot fromJson(const nlohmann::ordered_json& device);
};

// A device of the account's inventory (snake_case keys, lower-camel-case
// aliases tried second).
struct ClientDeviceInventoryItem {
  QString id;
  QString deviceId;
  std::optional<QString> clientDeviceId;
  std::optional<QString> platform;
  std::optional<QString> deviceName;
  std::optional<QString> osVersion;
  std::optional<QString> appVersion;
  std::optional<UtcMicros> firstSeenAt;
  std::optional<UtcMicros> lastSeenAt;
  std::optional<UtcMicros> revokedAt;
  std::optional<QString> status;
  std::optional<DeviceInventorySource> source;

  // defaultSource: the reply's device_inventory_source, used when the item
  // names none it knows.
  static ClientDeviceInventoryItem fromJson(const nlohmann::ordered_json& item,
                                            std::optional<DeviceInventorySource> defaultSource);
  bool operator==(const ClientDeviceInventoryItem&) const = default;
  std::size_t hash() const noexcept;
};

// The whole account reply.
struct ClientMeSnapshot {
  ClientAccount account;
  std::optional<ClientRuntimeAccess> runtimeAccess;
  ClientSubscription subscription;
  std::optional<ClientSessionInfo> session;
  QList<ClientDeviceSnapshot> devices;
  std::optional<ClientSubscriptionUsage> subscriptionUsage;
  std::optional<DeviceInventorySource> deviceInventorySource;
  QList<ClientDeviceInventoryItem> deviceInventory;
  std::optional<ClientCommerceAuthority> commerceAuthority;
  // The reply object this snapshot was read from, as received: the
  // session-bound caches keep its members.
  std::shared_ptr<const nlohmann::ordered_json> reply;

  static ClientMeSnapshot fromJson(const nlohmann::ordered_json& reply);
};

}  // namespace qm::client::network
