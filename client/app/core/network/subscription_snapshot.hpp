#pragma once
// The client's record of what the signed-in account may do with the VPN
// service, built from the backend's account reply, and the session-bound
// cache envelope it is stored in under "qm_subscription_snapshot":
// {"cache_session_id", "snapshot", "fetched_at"}.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::subscription {

enum class SubscriptionStatus { active, grace, expired, revoked, unknown };

// "active", "grace", ... (the JSON form).
QString statusName(SubscriptionStatus status);
// Upper-cased: ACTIVE, GRACE, EXPIRED; REVOKED and SUSPENDED give revoked;
// any other text unknown.
SubscriptionStatus mapSubscriptionStatus(const QString& text);

struct SubscriptionSnapshot {
  // True when parsed from a backend answer or read from the cache; false in
  // a copy made by asUnverified. Not part of the JSON form.
  bool verified = false;
  SubscriptionStatus status = SubscriptionStatus::unknown;
  std::optional<QString> planCode{};
  std::optional<QString> currency{};
  std::optional<network::SubscriptionPriceState> priceState{};
  std::optional<UtcMicros> startedAt{};
  std::optional<UtcMicros> expiresAt{};
  std::optional<UtcMicros> graceUntil{};
  // From the usage record only; none without one.
  std::optional<std::int64_t> deviceLimit{};
  std::optional<std::int64_t> activeDeviceCount{};
  std::optional<QString> usageSource{};
  std::optional<bool> usageDegraded{};
  std::optional<QString> usageDegradedReason{};
  // The runtime access record's admitted when there is one, else the
  // subscription's can_connect.
  std::optional<bool> canConnect{};
  std::optional<network::ClientRuntimeAccess> runtimeAccess{};
  std::optional<bool> trafficUnlimited{};
  std::optional<std::int64_t> trafficUsedBytes{};
  std::optional<std::int64_t> trafficLifetimeUsedBytes{};
  std::optional<std::int64_t> trafficLimitBytes{};
  std::optional<network::ClientSubscriptionState> subscriptionState{};

  static SubscriptionSnapshot fromClient(
      const network::ClientSubscription& subscription,
      const std::optional<network::ClientRuntimeAccess>& access,
      const std::optional<network::ClientSubscriptionUsage>& usage);
  // The cache form; FormatException (or TypeMismatchError for a member of
  // the wrong kind) at the first fault.
  static SubscriptionSnapshot fromJson(const nlohmann::ordered_json& json);
  // The 19 keys of the cache form, in order; nulls written as null.
  nlohmann::ordered_json toJson() const;

  bool operator==(const SubscriptionSnapshot&) const = default;
  std::size_t hash() const noexcept;

  // Runtime access refused this device for "DEVICE_LIMIT_EXCEEDED".
  bool deviceLimitReached() const;
  // An active or grace subscription whose expiresAt is not after now (the
  // grace status compares expiresAt too, not graceUntil).
  bool cachedAccessHasElapsed(UtcMicros now) const;
  bool canUseCachedAccess(UtcMicros now) const;
  // Unverified, with canConnect forced off once the cached access elapsed.
  SubscriptionSnapshot asUnverified(UtcMicros now) const;
};

// What readCacheEntry gives: the snapshot as stored (verified) and its fetch
// time, none when unreadable.
struct SubscriptionCachedSnapshot {
  SubscriptionSnapshot snapshot;
  std::optional<UtcMicros> fetchedAt{};

  // True without a fetch time or once now - fetchedAt reaches the ttl.
  bool isStale(UtcMicros now, std::chrono::seconds ttl) const;
};

// What the repository broadcasts: isStale marks anything but a fresh backend
// answer (a cached snapshot, or one served after a failed refresh).
struct SubscriptionCacheEntry {
  SubscriptionSnapshot snapshot;
  bool isStale = false;
  std::optional<UtcMicros> fetchedAt{};

  bool operator==(const SubscriptionCacheEntry&) const = default;
};

// Trimmed; none when empty or holding a character at or below U+0020 or
// U+007F.
std::optional<QString> normalizeCacheSessionId(const std::optional<QString>& text);

// The envelope text for `sessionId`; ArgumentError("sessionId", "must be
// non-empty") when the id normalises to none.
QString encodeSubscriptionCache(UtcMicros fetchedAt, const QString& sessionId,
                                const SubscriptionSnapshot& snapshot);

// Where the "[SUBSCRIPTION] " lines of a cache read go; empty: the
// diagnostic log.
using SubscriptionLogSink = std::function<void(const QString&)>;

// The stored text read back for `sessionId` (none: the legacy unbound form
// only). Every fault gives none with its "[SUBSCRIPTION] " line; nothing is
// thrown.
std::optional<SubscriptionCachedSnapshot> decodeSubscriptionCacheText(
    const QString& text, const std::optional<QString>& sessionId, UtcMicros now,
    const SubscriptionLogSink& sink = {});

}  // namespace qm::client::subscription
