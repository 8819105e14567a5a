/*
 * Checks the subscription snapshot from its creation to its use from the cache. A snapshot is
 * built from the subscription, the runtime access record and the usage record, then written to
 * JSON, wrapped in an envelope tied to a session and read back. The tests fix which input wins
 * when two disagree, when cached access ends, and which stored data is refused, read as stale or
 * repaired. Expected log lines are compared as well, since several refusals give the same empty
 * result and differ only in the line logged. The current time is passed in as an argument
 * throughout.
 */
#include "client/app/core/network/subscription_snapshot.hpp"

#include <gtest/gtest.h>

#include <QStringList>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include "client/core/errors.hpp"
#include "client/core/testing/message_capture.hpp"

namespace qm::client::subscription {
namespace {

using Json = nlohmann::ordered_json;
using network::ClientRuntimeAccess;
using network::ClientSubscription;
using network::ClientSubscriptionUsage;
using namespace std::chrono_literals;

using LogCapture = client::testing::MessageCapture;

// Dereferences the parse result without a check, so it is meant for literals that are known to be
// valid times.
UtcMicros at(const char16_t* text) {
  return *parseIso8601(text);
}

// The counts, 5 allowed and 2 active, differ from the limit of 3 used in the usage records, so a
// result shows which record it came from.
ClientSubscription activeSubscription() {
  ClientSubscription s;
  s.status = QStringLiteral("active");
  s.canConnect = true;
  s.deviceLimit = 5;
  s.activeDeviceCount = 2;
  return s;
}

TEST(SubscriptionSnapshotTest, UsageRecordDecidesDegradedModeAndCounts) {
  struct Case {
    const char* name;
    std::optional<ClientSubscriptionUsage> usage;
    bool degraded;
    std::optional<QString> reason;
    std::optional<std::int64_t> deviceLimit;
  };
  // Sets the device limit to 3 in each usage record, which makes it distinguishable from the
  // subscription's own 5.
  const auto usage = [](std::optional<QString> source, std::optional<bool> degraded,
                        std::optional<QString> reason) {
    ClientSubscriptionUsage u;
    u.source = std::move(source);
    u.degraded = degraded;
    u.degradedReason = std::move(reason);
    u.deviceLimit = 3;
    return u;
  };
  // Only the REMNAWAVE_HWID source without a degraded flag gives normal mode. Another source is
  // degraded even when its flag is false, and its name then becomes the reason: LEGACY gives
  // LEGACY. With no source the reason is UNKNOWN_SOURCE, and the limit of 3 is still used. Without
  // any usage record there is no limit at all.
  const Case cases[] = {
      {"hardware source", usage(QStringLiteral("REMNAWAVE_HWID"), false, {}), false, {}, 3},
      {"hardware but degraded",
       usage(QStringLiteral("REMNAWAVE_HWID"), true, QStringLiteral("PANEL_DOWN")), true,
       QStringLiteral("PANEL_DOWN"), 3},
      {"other source", usage(QStringLiteral("LEGACY"), false, {}), true, QStringLiteral("LEGACY"),
       3},
      {"no source", usage({}, {}, {}), true, QStringLiteral("UNKNOWN_SOURCE"), 3},
      {"no usage record", std::nullopt, true, QStringLiteral("SUBSCRIPTION_USAGE_MISSING"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up before the snapshot is built so that the line logged during the build is captured,
    // and inside the loop so that each row has its own capture.
    LogCapture log;
    const auto s = SubscriptionSnapshot::fromClient(activeSubscription(), std::nullopt, c.usage);
    EXPECT_EQ(s.usageDegraded, c.degraded);
    EXPECT_EQ(s.usageDegradedReason, c.reason);
    EXPECT_EQ(s.deviceLimit, c.deviceLimit);
    EXPECT_TRUE(s.verified);
    // The subscription's own counts never stand in for a missing record.
    EXPECT_EQ(LogCapture::has(QStringLiteral(
                  "[SUBSCRIPTION] Usage data missing, degraded mode active. Subscription has "
                  "deviceLimit=5 but using null.")),
              !c.usage);
    if (!c.usage) {
      EXPECT_FALSE(s.activeDeviceCount);
    }
  }
}

TEST(SubscriptionSnapshotTest, RuntimeAccessDecidesConnectingAndTheDeviceLimit) {
  // Passes no usage record, so these results rest on the subscription and the access record alone.
  const auto withAccess = [](std::optional<ClientRuntimeAccess> access) {
    return SubscriptionSnapshot::fromClient(activeSubscription(), access, std::nullopt);
  };
  // The subscription itself says that connecting is allowed; the refusal in the access record
  // overrides it.
  const auto refused =
      withAccess(ClientRuntimeAccess{false, QStringLiteral("DEVICE_LIMIT_EXCEEDED")});
  EXPECT_EQ(refused.canConnect, false);
  EXPECT_TRUE(refused.deviceLimitReached());
  // The reason code alone is not enough: with access admitted, the same code does not count as a
  // reached device limit.
  EXPECT_FALSE(withAccess(ClientRuntimeAccess{true, QStringLiteral("DEVICE_LIMIT_EXCEEDED")})
                   .deviceLimitReached());
  // With no access record the subscription's own canConnect is used.
  const auto none = withAccess(std::nullopt);
  EXPECT_FALSE(none.deviceLimitReached());
  EXPECT_EQ(none.canConnect, true);

  // Case does not matter, and suspended is folded into revoked. Text that is not recognised,
  // including an empty one, maps to unknown instead of failing.
  const std::pair<const char*, SubscriptionStatus> statuses[] = {
      {"Active", SubscriptionStatus::active},     {"grace", SubscriptionStatus::grace},
      {"EXPIRED", SubscriptionStatus::expired},   {"revoked", SubscriptionStatus::revoked},
      {"sUsPeNdEd", SubscriptionStatus::revoked}, {"paused", SubscriptionStatus::unknown},
      {"", SubscriptionStatus::unknown}};
  for (const auto& [text, status] : statuses) {
    EXPECT_EQ(mapSubscriptionStatus(QString::fromLatin1(text)), status) << text;
  }
}

TEST(SubscriptionSnapshotTest, CachedAccessEndsAtExpiryWhatEverTheGracePeriod) {
  const auto now = at(u"2026-03-01T12:00:00Z");
  SubscriptionSnapshot active{
      .verified = true, .status = SubscriptionStatus::active, .expiresAt = now, .canConnect = true};
  // The expiry instant itself is already too late; access still holds one microsecond earlier.
  EXPECT_FALSE(active.canUseCachedAccess(now));
  EXPECT_TRUE(active.canUseCachedAccess(now - 1us));
  // Marking a snapshot as unverified also applies the expiry rule, so canConnect drops from true
  // to false here.
  const auto unverified = active.asUnverified(now);
  EXPECT_FALSE(unverified.verified);
  EXPECT_EQ(unverified.canConnect, false);

  // Grace compares the expiry, not the end of the grace period.
  SubscriptionSnapshot grace = active;
  grace.status = SubscriptionStatus::grace;
  // The grace period still has 72 hours to run, which makes the refusal below depend on expiresAt
  // alone.
  grace.graceUntil = now + 72h;
  EXPECT_EQ(grace.asUnverified(now).canConnect, false);

  SubscriptionSnapshot expired = active;
  expired.status = SubscriptionStatus::expired;
  EXPECT_EQ(expired.asUnverified(now + 1h).canConnect, true);
}

TEST(SubscriptionSnapshotTest, CacheFormKeepsItsKeysAndRoundTrips) {
  // Fills fields of several kinds, a time with milliseconds among them, and leaves graceUntil
  // empty, so the round trip covers both set and missing values.
  auto sub = activeSubscription();
  sub.planCode = QStringLiteral("m3");
  sub.currency = QStringLiteral("EUR");
  sub.startedAt = at(u"2026-01-01T00:00:00Z");
  sub.expiresAt = at(u"2026-04-01T00:00:00.250Z");
  sub.trafficUsedBytes = 1024;
  network::SubscriptionPriceState price;
  price.state = network::SubscriptionPriceStateKind::available;
  price.displayPrice = QStringLiteral("4.99");
  price.fallbackReason = QStringLiteral("grace_period");
  sub.priceState = price;
  network::ClientSubscriptionState state;
  state.trafficState = network::ClientTrafficState::bounded;
  state.limitBytes = 4096;
  sub.subscriptionState = state;
  ClientSubscriptionUsage usage;
  usage.source = QStringLiteral("REMNAWAVE_HWID");
  usage.deviceLimit = 5;
  usage.activeDeviceCount = 1;
  const auto s =
      SubscriptionSnapshot::fromClient(sub, ClientRuntimeAccess{true, std::nullopt}, usage);

  const Json json = s.toJson();
  QStringList keys;
  // ordered_json yields members in the order they were written, so the joined list fixes the order
  // of the cache keys as well as their names.
  for (const auto& [key, _] : json.items()) keys << QString::fromStdString(key);
  EXPECT_EQ(keys.join(u','),
            QStringLiteral("status,plan_code,currency,price_state,started_at,expires_at,"
                           "grace_until,device_limit,active_device_count,usage_source,"
                           "usage_degraded,usage_degraded_reason,can_connect,runtime_access,"
                           "traffic_unlimited,traffic_used_bytes,traffic_lifetime_used_bytes,"
                           "traffic_limit_bytes,subscription_state"));
  EXPECT_EQ(json["expires_at"], "2026-04-01T00:00:00.250Z");
  EXPECT_EQ(json["price_state"]["fallback_reason"], "grace_period");
  // A missing time is stored as null under its key and not left out, which keeps the key set the
  // same for every snapshot compared with that list.
  EXPECT_TRUE(json["grace_until"].is_null());
  const auto back = SubscriptionSnapshot::fromJson(json);
  // Equality and hash are both checked, because a snapshot restored from the cache has to count as
  // unchanged.
  EXPECT_EQ(back, s);
  EXPECT_EQ(back.hash(), s.hash());
  // The date given lies before the April expiry, so the expiry rule does not take access away; the
  // snapshot marked unverified still has to hash differently.
  EXPECT_NE(back.asUnverified(at(u"2026-01-02T00:00:00Z")).hash(), s.hash());

  // Unlike grace_period, this reason is not carried into the snapshot, and its key is absent from
  // the JSON, not null.
  price.fallbackReason = QStringLiteral("internal_error");
  sub.priceState = price;
  const auto dropped = SubscriptionSnapshot::fromClient(sub, std::nullopt, usage).toJson();
  EXPECT_FALSE(dropped["price_state"].contains("fallback_reason"));

  // A stored runtime access record overrides the stored can_connect; a
  // fractional byte count is truncated; wrong kinds fail the read.
  Json stored = json;
  stored["can_connect"] = true;
  // Contradicts the can_connect set just before, so the read has to choose between them.
  stored["runtime_access"] = {{"admitted", false}, {"reason_code", "DEVICE_LIMIT_EXCEEDED"}};
  stored["traffic_used_bytes"] = 12.9;
  const auto read = SubscriptionSnapshot::fromJson(stored);
  EXPECT_EQ(read.canConnect, false);
  EXPECT_EQ(read.trafficUsedBytes, 12);
  // A fraction is refused for device_limit, although it is truncated for a byte count, where 12.9
  // is read as 12. An empty text is refused for status and for a time, and the text "1" does not
  // pass as a number.
  const std::pair<const char*, Json> broken[] = {{"status", ""},
                                                 {"price_state", 3},
                                                 {"started_at", ""},
                                                 {"traffic_limit_bytes", "1"},
                                                 {"subscription_state", "x"},
                                                 {"device_limit", 1.5}};
  for (const auto& [key, value] : broken) {
    // Copies the good JSON again for each key, so exactly one value is wrong per read.
    Json bad = json;
    bad[key] = value;
    EXPECT_ANY_THROW(SubscriptionSnapshot::fromJson(bad)) << key;
  }
}

TEST(SubscriptionSnapshotTest, CacheEnvelopeIsReadOnlyForItsOwnSession) {
  const auto now = at(u"2026-03-01T12:00:00Z");
  const SubscriptionSnapshot snapshot{
      .verified = true, .status = SubscriptionStatus::active, .canConnect = true};
  // The id is given with a trailing blank, yet the case below reads the envelope with "session-1":
  // ids are normalized before they are compared. The fetch time of 10 seconds ago is well inside
  // the 900-second budget used at the end.
  const QString envelope =
      encodeSubscriptionCache(now - 10s, QStringLiteral("session-1 "), snapshot);
  // Replaces only fetched_at in a valid envelope, so the session still matches and the outcome
  // depends on the time alone. It takes a JSON value, which lets a row pass a number.
  const auto withFetchedAt = [&](const Json& fetchedAt) {
    Json j = Json::parse(envelope.toStdString());
    j["fetched_at"] = fetchedAt;
    return QString::fromStdString(j.dump());
  };
  // The older form is the bare snapshot, with no session id and no fetch time.
  const QString legacy = QString::fromStdString(snapshot.toJson().dump());
  struct Case {
    const char* name;
    QString text;
    std::optional<QString> session;
    // Tells whether an entry comes back at all; fetchedAt below is compared only if one does.
    bool read;
    std::optional<UtcMicros> fetchedAt;
    // A nullptr means that the log is not checked for this row, not that it must be empty.
    const char* line;
  };
  // A session mismatch or unreadable content discards the entry, but a bad fetch time loses only
  // the time: the snapshot is still returned and counts as stale. A time 299 seconds ahead of now
  // is kept and one 301 seconds ahead is dropped. The older form is accepted only when the reader
  // has no session, and an envelope only when the reader has the matching one.
  const Case cases[] = {
      {"own session", envelope, QStringLiteral("session-1"), true, now - 10s, nullptr},
      {"other session",
       envelope,
       QStringLiteral("session-2"),
       false,
       {},
       "Cache belongs to another session, ignoring"},
      {"envelope without session",
       envelope,
       std::nullopt,
       false,
       {},
       "Cache belongs to another session, ignoring"},
      {"legacy with session",
       legacy,
       QStringLiteral("session-1"),
       false,
       {},
       "Legacy unbound cache ignored for authenticated session"},
      {"legacy without session", legacy, std::nullopt, true, std::nullopt, nullptr},
      {"fetched 299 s ahead", withFetchedAt("2026-03-01T12:04:59Z"), QStringLiteral("session-1"),
       true, now + 299s, nullptr},
      {"fetched 301 s ahead", withFetchedAt("2026-03-01T12:05:01Z"), QStringLiteral("session-1"),
       true, std::nullopt, "Cache fetched_at is in the future, treating stale"},
      {"numeric fetched_at", withFetchedAt(1700000000), QStringLiteral("session-1"), true,
       std::nullopt, "Cache fetched_at is not a string, treating stale"},
      {"unparsable fetched_at", withFetchedAt("soon"), QStringLiteral("session-1"), true,
       std::nullopt, "Invalid cache fetched_at ignored: FormatException"},
      {"array",
       QStringLiteral("[1,2]"),
       QStringLiteral("session-1"),
       false,
       {},
       "Cache entry is not a JSON object, discarding"},
      {"not json",
       QStringLiteral("{oops"),
       QStringLiteral("session-1"),
       false,
       {},
       "Corrupt cache entry discarded: FormatException"},
      {"bad snapshot",
       QStringLiteral(R"({"status":""})"),
       std::nullopt,
       false,
       {},
       "Corrupt cache entry discarded: FormatException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto entry = decodeSubscriptionCacheText(c.text, c.session, now);
    // An ASSERT, because the checks that follow read the entry and make no sense if its presence
    // is not as expected.
    ASSERT_EQ(entry.has_value(), c.read);
    if (c.line) {
      EXPECT_TRUE(LogCapture::has(QStringLiteral("[SUBSCRIPTION] ") + QString::fromLatin1(c.line)))
          << LogCapture::lines().join(u'\n').toStdString();
    }
    if (!entry) continue;
    EXPECT_EQ(entry->snapshot, snapshot);
    EXPECT_EQ(entry->fetchedAt, c.fetchedAt);
    // A missing fetch time is stale for every budget.
    EXPECT_EQ(entry->isStale(now, 900s), !c.fetchedAt);
  }

  // A tab or a delete character inside the id, or nothing but blanks, makes it unusable. The
  // normalizer reports that as no value, while the encoder throws ArgumentError, so nothing is
  // stored under such an id.
  const QString unusable[] = {QStringLiteral("ses\tsion"), QStringLiteral("ses\x7fsion"),
                              QStringLiteral("  ")};
  for (const auto& id : unusable) {
    EXPECT_FALSE(normalizeCacheSessionId(id));
    EXPECT_THROW(encodeSubscriptionCache(now, id, snapshot), ArgumentError);
  }
}

TEST(SubscriptionSnapshotTest, CacheAgeHoldsAtTheEdgesOfTheTimeRange) {
  const auto now = at(u"2026-03-01T12:00:00Z");
  const SubscriptionSnapshot snapshot{
      .verified = true, .status = SubscriptionStatus::active, .canConnect = true};
  Json envelope =
      Json::parse(encodeSubscriptionCache(now, QStringLiteral("s"), snapshot).toStdString());
  // The earliest instant the reader takes is further from now than the
  // clock's counter can span: such an entry is old, never fresh.
  envelope["fetched_at"] = "-270000-01-01T00:00:00Z";
  const auto ancient = decodeSubscriptionCacheText(QString::fromStdString(envelope.dump()),
                                                   QStringLiteral("s"), now);
  // The far-off time has to be accepted as a real time here. If it were dropped, the entry would
  // be stale merely for having none, and the age calculation would go untested.
  ASSERT_TRUE(ancient && ancient->fetchedAt);
  EXPECT_TRUE(ancient->isStale(now, 900s));

  // These two instants are 540,000 years apart, while a signed 64-bit count of microseconds spans
  // about 292,000 years in either direction. Subtracting them directly would overflow, and a
  // wrapped age could come out negative and pass for fresh.
  const auto earliest = at(u"-270000-01-01T00:00:00Z");
  const auto latest = at(u"+270000-01-01T00:00:00Z");
  EXPECT_TRUE((SubscriptionCachedSnapshot{snapshot, earliest}.isStale(latest, 30s)));
  // An entry fetched later than the time asked about is not stale here; dropping fetch times in
  // the future is the job of the decoder.
  EXPECT_FALSE((SubscriptionCachedSnapshot{snapshot, latest}.isStale(earliest, 30s)));
  // The age is zero in this check and the next, so the budget decides. The largest count of
  // seconds does not fit once multiplied by a million for microseconds, and must still act as a
  // huge budget; the smallest must stay negative, which makes even an age of zero too old.
  EXPECT_FALSE(
      (SubscriptionCachedSnapshot{snapshot, now}.isStale(now, std::chrono::seconds::max())));
  EXPECT_TRUE(
      (SubscriptionCachedSnapshot{snapshot, now}.isStale(now, std::chrono::seconds::min())));
}

}  // namespace
}  // namespace qm::client::subscription
