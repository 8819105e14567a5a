/*
 * Pins the JSON form of the refresh status and the two values derived from it, the cache age and
 * the next due time. Comparing the dumped text fixes the key order too, and shows that fields
 * without a value are left out.
 */
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::client::subscription {
namespace {

TEST(SubscriptionRefreshStatusTest, JsonFormsAndGetters) {
  EXPECT_EQ(SubscriptionRefreshStatus{}.toJson().dump(), R"({"checked":false})");

  SubscriptionRefreshStatus s;
  s.checked = true;
  s.inFlight = true;
  s.outcome = SubscriptionRefreshOutcome::cachedStale;
  s.checkedAt = *parseIso8601(u"2026-02-01T10:00:10.9Z");
  s.fetchedAt = *parseIso8601(u"2026-02-01T10:00:00Z");
  s.ttl = std::chrono::seconds(900);
  s.isStale = true;
  s.canConnect = false;
  s.source = QStringLiteral("periodic");
  // 10.9 s lie between fetch and check; the age is cut to whole seconds, not rounded.
  EXPECT_EQ(s.cacheAgeSeconds(), 10);
  // The due time is the fetch time plus the budget: 10:00:00 plus 900 s gives 10:15:00.
  EXPECT_EQ(s.toJson().dump(),
            R"({"checked":true,"in_flight":true,"outcome":"cachedStale",)"
            R"("checked_at":"2026-02-01T10:00:10.900Z","fetched_at":"2026-02-01T10:00:00.000Z",)"
            R"("ttl_seconds":900,"cache_age_seconds":10,"next_due_at":"2026-02-01T10:15:00.000Z",)"
            R"("is_stale":true,"can_connect":false,"source":"periodic"})");

  SubscriptionRefreshStatus failed;
  failed.checked = true;
  failed.checkedAt = *parseIso8601(u"2026-02-01T10:00:00Z");
  // The fetch lies one second after the check, so the age would be negative and is left out.
  failed.fetchedAt = *parseIso8601(u"2026-02-01T10:00:01Z");
  failed.failureCode = QStringLiteral("ControlPlaneException");
  EXPECT_FALSE(failed.cacheAgeSeconds());
  // No budget is set yet, so no due time can be derived.
  EXPECT_FALSE(failed.nextDueAt());
  // Adding this budget to the fetch time would overflow, so the due time stays absent while
  // ttl_seconds still shows the full number.
  failed.ttl = std::chrono::seconds(std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(failed.nextDueAt());
  EXPECT_EQ(failed.toJson().dump(),
            R"({"checked":true,"checked_at":"2026-02-01T10:00:00.000Z",)"
            R"("fetched_at":"2026-02-01T10:00:01.000Z","ttl_seconds":9223372036854775807,)"
            R"("failure_code":"ControlPlaneException"})");
}

}  // namespace
}  // namespace qm::client::subscription
