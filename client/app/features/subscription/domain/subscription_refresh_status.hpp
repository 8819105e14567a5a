#pragma once
// The record of the last subscription check: whether one has finished since
// start, how it was answered, when, for how long the answer holds and what
// it said about access. Immutable; the refresh scheduler replaces it after
// each check, and diagnostics read it.

#include <QString>

#include <chrono>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::subscription {

// How a check was answered: the cache (fresh), the backend, or the cache
// after the backend failed (unverified).
enum class SubscriptionRefreshOutcome { cachedFresh, refreshed, cachedStale };

// "cachedFresh", "refreshed", "cachedStale".
QString enumName(SubscriptionRefreshOutcome outcome);

// What a subscription check answers: the snapshot in use, how it was
// obtained and when it was fetched.
struct SubscriptionRefreshResult {
  SubscriptionSnapshot snapshot;
  SubscriptionRefreshOutcome outcome = SubscriptionRefreshOutcome::refreshed;
  std::optional<UtcMicros> fetchedAt{};
};

struct SubscriptionRefreshStatus {
  bool checked = false;
  std::optional<SubscriptionRefreshOutcome> outcome{};
  std::optional<UtcMicros> checkedAt{};
  std::optional<UtcMicros> fetchedAt{};
  std::optional<std::chrono::seconds> ttl{};
  std::optional<bool> isStale{};
  std::optional<bool> canConnect{};
  // The error's type name after a failure without cache.
  std::optional<QString> failureCode{};
  // The caller's source label.
  std::optional<QString> source{};
  bool inFlight = false;

  bool operator==(const SubscriptionRefreshStatus&) const = default;

  // The status after a check answered with `result` at `checkedAt`.
  static SubscriptionRefreshStatus fromResult(UtcMicros checkedAt,
                                              const SubscriptionRefreshResult& result,
                                              QString source, std::chrono::seconds ttl);
  // The status after a check failed with nothing cached to answer with.
  static SubscriptionRefreshStatus failed(UtcMicros checkedAt, QString failureCode, QString source,
                                          std::chrono::seconds ttl);
  SubscriptionRefreshStatus withInFlight(bool running) const {
    SubscriptionRefreshStatus copy = *this;
    copy.inFlight = running;
    return copy;
  }

  // fetchedAt plus ttl; none unless both are set (or when the sum does not
  // fit the clock's range).
  std::optional<UtcMicros> nextDueAt() const;
  // Whole seconds from fetchedAt to checkedAt, truncated; none unless both
  // are set, and none when negative.
  std::optional<std::int64_t> cacheAgeSeconds() const;

  // Keys in order, each only when set: "checked" (always), "in_flight"
  // (only when true), "outcome", "checked_at", "fetched_at", "ttl_seconds",
  // "cache_age_seconds", "next_due_at", "is_stale", "can_connect",
  // "failure_code", "source".
  nlohmann::ordered_json toJson() const;
};

}  // namespace qm::client::subscription
