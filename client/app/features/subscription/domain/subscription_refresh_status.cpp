/*
 * Builds the status record of a subscription check and writes it as JSON. fromResult and failed
 * fill different fields, and nextDueAt and cacheAgeSeconds derive their values from those on
 * demand, so toJson leaves out whatever cannot be worked out.
 */
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"

#include <nlohmann/json.hpp>

namespace qm::client::subscription {

QString enumName(SubscriptionRefreshOutcome outcome) {
  switch (outcome) {
    case SubscriptionRefreshOutcome::cachedFresh:
      return QStringLiteral("cachedFresh");
    case SubscriptionRefreshOutcome::refreshed:
      return QStringLiteral("refreshed");
    case SubscriptionRefreshOutcome::cachedStale:
      break;
  }
  return QStringLiteral("cachedStale");
}

SubscriptionRefreshStatus SubscriptionRefreshStatus::fromResult(
    UtcMicros checkedAt, const SubscriptionRefreshResult& result, QString source,
    std::chrono::seconds ttl) {
  SubscriptionRefreshStatus s;
  s.checked = true;
  s.outcome = result.outcome;
  s.checkedAt = checkedAt;
  s.fetchedAt = result.fetchedAt;
  s.ttl = ttl;
  s.isStale = result.outcome == SubscriptionRefreshOutcome::cachedStale;
  s.canConnect = result.snapshot.canConnect;
  s.source = std::move(source);
  return s;
}

// outcome, fetchedAt and canConnect stay at their defaults, since a failed check has no result to
// take them from.
SubscriptionRefreshStatus SubscriptionRefreshStatus::failed(UtcMicros checkedAt,
                                                            QString failureCode, QString source,
                                                            std::chrono::seconds ttl) {
  SubscriptionRefreshStatus s;
  s.checked = true;
  s.checkedAt = checkedAt;
  s.ttl = ttl;
  s.isStale = true;
  s.failureCode = std::move(failureCode);
  s.source = std::move(source);
  return s;
}

std::optional<UtcMicros> SubscriptionRefreshStatus::nextDueAt() const {
  if (!fetchedAt || !ttl) return std::nullopt;
  std::int64_t ttlMicros = 0;
  std::int64_t sum = 0;
  // Overflow gives no due time instead of a wrapped one. With a fetch at 1,000,000 microseconds
  // and a ttl of 300 seconds, the sum is 301,000,000.
  if (__builtin_mul_overflow(ttl->count(), std::int64_t{1'000'000}, &ttlMicros) ||
      __builtin_add_overflow(fetchedAt->time_since_epoch().count(), ttlMicros, &sum)) {
    return std::nullopt;
  }
  return UtcMicros(std::chrono::microseconds(sum));
}

std::optional<std::int64_t> SubscriptionRefreshStatus::cacheAgeSeconds() const {
  if (!fetchedAt || !checkedAt) return std::nullopt;
  std::int64_t diff = 0;
  // A fetch later than the check, as after a clock set back, gives no age. The sign is tested
  // before dividing because -500,000 / 1,000,000 truncates to 0 and would pass as a fresh age;
  // 2,900,000 gives 2.
  if (__builtin_sub_overflow(checkedAt->time_since_epoch().count(),
                             fetchedAt->time_since_epoch().count(), &diff) ||
      diff < 0) {
    return std::nullopt;
  }
  return diff / 1'000'000;
}

nlohmann::ordered_json SubscriptionRefreshStatus::toJson() const {
  // ordered_json keeps insertion order, so the order of these lines is that of the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["checked"] = checked;
  // in_flight appears only when true, whereas is_stale and can_connect are written whenever set,
  // false included.
  if (inFlight) out["in_flight"] = true;
  if (outcome) out["outcome"] = enumName(*outcome).toStdString();
  if (checkedAt) out["checked_at"] = formatIso8601Utc(*checkedAt).toStdString();
  if (fetchedAt) out["fetched_at"] = formatIso8601Utc(*fetchedAt).toStdString();
  if (ttl) out["ttl_seconds"] = ttl->count();
  if (const auto age = cacheAgeSeconds()) out["cache_age_seconds"] = *age;
  if (const auto due = nextDueAt()) out["next_due_at"] = formatIso8601Utc(*due).toStdString();
  if (isStale) out["is_stale"] = *isStale;
  if (canConnect) out["can_connect"] = *canConnect;
  if (failureCode) out["failure_code"] = failureCode->toStdString();
  if (source) out["source"] = source->toStdString();
  return out;
}

}  // namespace qm::client::subscription
