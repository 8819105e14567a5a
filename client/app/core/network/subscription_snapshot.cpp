/*
 * Builds subscription snapshots from backend records or from cached JSON, and answers whether a
 * cached one may still be used. A snapshot made by fromClient is stored through
 * encodeSubscriptionCache, which binds it to a session identifier and a fetch time.
 * decodeSubscriptionCacheText reverses this: it checks the owner, reads the snapshot with
 * fromJson, then reads the fetch time, and turns decoding errors into a logged "none". An unusable
 * fetch time alone does not lose the snapshot; it only makes isStale report it as stale. Elapsed
 * access is judged separately, from the status and expiry inside the snapshot.
 */
#include "client/app/core/network/subscription_snapshot.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/core/errors.hpp"
#include "client/core/json_member.hpp"
#include "client/core/value_hash.hpp"

namespace qm::client::subscription {

namespace {

using Json = nlohmann::ordered_json;
using network::instantOrNull;
using network::qs;
using network::raiseFormat;
using network::textOrNull;
using network::utf8;

// Tolerated clock difference for a stored fetch time: 300 seconds ahead of now is still accepted,
// 301 is not.
constexpr std::int64_t kFutureFetchSlackSeconds = 300;

// A given sink replaces the diagnostic log, it does not add to it. fromClient passes none, so its
// message goes to the diagnostic log.
void log(const QString& line, const SubscriptionLogSink& sink = {}) {
  const QString tagged = QStringLiteral("[SUBSCRIPTION] ") + line;
  if (sink) {
    sink(tagged);
  } else {
    bootstrap::diagLog(tagged);
  }
}

// None becomes an explicit null, so the key stays in the written object.
template <typename T>
Json optionalValue(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Only the reasons the account page explains survive into the cache.
Json safePriceStateJson(const std::optional<network::SubscriptionPriceState>& price) {
  if (!price) return nullptr;
  Json out = price->toJson();
  const auto reason = price->fallbackReason;
  // The key is erased for an unlisted reason and for no reason alike, so a price state read back
  // from the cache can differ from the one stored.
  if (!reason || (*reason != QLatin1String("store_unavailable") &&
                  *reason != QLatin1String("renewal_ineligible") &&
                  *reason != QLatin1String("grace_period"))) {
    out.erase("fallback_reason");
  }
  return out;
}

// Null, an integer as it is, another finite number truncated.
std::optional<std::int64_t> readTrafficBytes(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (v->is_number_integer()) {
    // Without this check an unsigned value above the signed maximum would turn into a negative
    // byte count when read below.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      raiseFormat(QStringLiteral("Invalid integer value"));
    }
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    // Truncation is toward zero and comes before the range test: 1536.9 gives 1536 and -0.5 gives
    // 0.
    const double d = std::trunc(v->get<double>());
    // 2^63 is exactly representable; anything at or past it does not fit.
    if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(d);
    }
  }
  raiseFormat(QStringLiteral("Invalid integer value"));
}

std::optional<bool> readNullableBool(const Json& json, std::string_view key) {
  return network::readTypedBool(json, key);
}

// Every unusable value gives none instead of an error, so the snapshot next to it survives and is
// merely treated as stale.
std::optional<UtcMicros> readFetchedAt(const Json& object, UtcMicros now,
                                       const SubscriptionLogSink& sink) {
  const Json* v = member(object, "fetched_at");
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string() || v->get_ref<const std::string&>().empty()) {
    log(QStringLiteral("Cache fetched_at is not a string, treating stale"), sink);
    return std::nullopt;
  }
  std::optional<UtcMicros> at;
  try {
    at = network::parseDateTime(v);
  } catch (const FormatException&) {
    log(QStringLiteral("Invalid cache fetched_at ignored: ") +
            errorTypeName(std::current_exception()),
        sink);
    return std::nullopt;
  }
  // A time far ahead would give a negative age in isStale and keep the entry fresh until the clock
  // caught up, so it is dropped.
  if (at && *at > now + std::chrono::seconds{kFutureFetchSlackSeconds}) {
    log(QStringLiteral("Cache fetched_at is in the future, treating stale"), sink);
    return std::nullopt;
  }
  return at;
}

// Handles two shapes. With a `snapshot` object the entry is bound to a session and needs a
// matching `cache_session_id`. Otherwise the object itself is the snapshot, and it is accepted
// only when the caller has no session. FormatException and other errors from reading the body pass
// to decodeSubscriptionCacheText.
std::optional<SubscriptionCachedSnapshot> decodeEnvelope(const Json& object,
                                                         const std::optional<QString>& sessionId,
                                                         UtcMicros now,
                                                         const SubscriptionLogSink& sink) {
  std::optional<QString> owner;
  if (const Json* id = member(object, "cache_session_id"); id != nullptr && id->is_string()) {
    owner = normalizeCacheSessionId(qs(id->get_ref<const std::string&>()));
  }
  const Json* snapshot = member(object, "snapshot");
  const Json* body = &object;
  if (snapshot != nullptr && snapshot->is_object()) {
    // The first test is needed because two empty optionals compare equal: without it, a caller
    // with no session would be given a bound entry that has no valid owner.
    if (!sessionId || sessionId != owner) {
      log(QStringLiteral("Cache belongs to another session, ignoring"), sink);
      return std::nullopt;
    }
    body = snapshot;
  } else if (sessionId) {
    log(QStringLiteral("Legacy unbound cache ignored for authenticated session"), sink);
    return std::nullopt;
  }
  SubscriptionCachedSnapshot out{SubscriptionSnapshot::fromJson(*body), std::nullopt};
  // The fetch time sits beside the snapshot in the envelope, so it is read from the outer object
  // and not from `body`.
  out.fetchedAt = readFetchedAt(object, now, sink);
  return out;
}

// None hashes to 0, while a present record mixes its members into a seed of 1 to tell the two
// apart.
std::size_t hashPrice(const std::optional<network::SubscriptionPriceState>& p) noexcept {
  if (!p) return 0;
  return hashMix(1, hashAll(p->state, p->displayPrice, p->billingPeriodDays, p->renewalText,
                            p->fallbackReason));
}

std::size_t hashAccess(const std::optional<network::ClientRuntimeAccess>& a) noexcept {
  if (!a) return 0;
  return hashMix(1, hashAll(a->admitted, a->reasonCode));
}

}  // namespace

// These names go into the cache and are read back by mapSubscriptionStatus, which ignores case, so
// each must keep mapping to its own value. A value outside the enumeration also gives "unknown".
QString statusName(SubscriptionStatus status) {
  switch (status) {
    case SubscriptionStatus::active:
      return QStringLiteral("active");
    case SubscriptionStatus::grace:
      return QStringLiteral("grace");
    case SubscriptionStatus::expired:
      return QStringLiteral("expired");
    case SubscriptionStatus::revoked:
      return QStringLiteral("revoked");
    case SubscriptionStatus::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

// Case is ignored but blanks are not trimmed: "Active" gives active, " active" gives unknown.
// Suspended is folded into revoked, so the difference is gone once a snapshot is built.
SubscriptionStatus mapSubscriptionStatus(const QString& text) {
  const QString upper = text.toUpper();
  if (upper == QLatin1String("ACTIVE")) return SubscriptionStatus::active;
  if (upper == QLatin1String("GRACE")) return SubscriptionStatus::grace;
  if (upper == QLatin1String("EXPIRED")) return SubscriptionStatus::expired;
  if (upper == QLatin1String("REVOKED") || upper == QLatin1String("SUSPENDED")) {
    return SubscriptionStatus::revoked;
  }
  return SubscriptionStatus::unknown;
}

// Combines the subscription with two optional records. Where they overlap, the runtime access
// decides canConnect and the usage record's subscription state comes first.
SubscriptionSnapshot SubscriptionSnapshot::fromClient(
    const network::ClientSubscription& subscription,
    const std::optional<network::ClientRuntimeAccess>& access,
    const std::optional<network::ClientSubscriptionUsage>& usage) {
  SubscriptionSnapshot s;
  s.verified = true;
  s.status = mapSubscriptionStatus(subscription.status);
  s.planCode = subscription.planCode;
  s.currency = subscription.currency;
  s.priceState = subscription.priceState;
  s.startedAt = subscription.startedAt;
  s.expiresAt = subscription.expiresAt;
  s.graceUntil = subscription.graceUntil;
  const std::optional<QString> source = usage ? usage->source : std::nullopt;
  s.usageSource = source;
  const bool hardwareSource = source == QStringLiteral("REMNAWAVE_HWID");
  // False only when a usage record exists, does not call itself degraded and names the hardware
  // source. No usage record therefore always counts as degraded.
  s.usageDegraded = !usage || usage->degraded == true || !hardwareSource;
  // The order sets the priority: a missing record, then the record's own reason, then none for the
  // hardware source, then the name of any other source, and last a fixed text when no source is
  // named.
  if (!usage) {
    s.usageDegradedReason = QStringLiteral("SUBSCRIPTION_USAGE_MISSING");
  } else if (usage->degradedReason) {
    s.usageDegradedReason = usage->degradedReason;
  } else if (hardwareSource) {
    s.usageDegradedReason = std::nullopt;
  } else if (source) {
    s.usageDegradedReason = source;
  } else {
    s.usageDegradedReason = QStringLiteral("UNKNOWN_SOURCE");
  }
  if (usage) {
    s.deviceLimit = usage->deviceLimit;
    s.activeDeviceCount = usage->activeDeviceCount;
  } else if (subscription.deviceLimit || subscription.activeDeviceCount) {
    // The subscription's own counts are never a stand-in for the usage record.
    log(QStringLiteral("Usage data missing, degraded mode active. Subscription has deviceLimit=") +
        (subscription.deviceLimit ? QString::number(*subscription.deviceLimit)
                                  : QStringLiteral("null")) +
        QStringLiteral(" but using null."));
  }
  // An access record wins even when it refuses: admitted false over a subscription that says true
  // gives false. fromJson applies the same precedence.
  s.canConnect = access ? std::optional<bool>(access->admitted) : subscription.canConnect;
  s.runtimeAccess = access;
  s.trafficUnlimited = subscription.trafficUnlimited;
  s.trafficUsedBytes = subscription.trafficUsedBytes;
  s.trafficLifetimeUsedBytes = subscription.trafficLifetimeUsedBytes;
  s.trafficLimitBytes = subscription.trafficLimitBytes;
  s.subscriptionState =
      usage && usage->subscriptionState ? usage->subscriptionState : subscription.subscriptionState;
  return s;
}

// Reads the flat object that toJson writes. Only a non-empty `status` text is demanded here; an
// unfamiliar one is accepted as unknown.
SubscriptionSnapshot SubscriptionSnapshot::fromJson(const Json& json) {
  SubscriptionSnapshot s;
  if (const Json* access = member(json, "runtime_access"); !isAbsent(access)) {
    s.runtimeAccess = network::ClientRuntimeAccess::fromJson(*access);
  }
  const Json* status = member(json, "status");
  if (status == nullptr || !status->is_string() || status->get_ref<const std::string&>().empty()) {
    raiseFormat(QStringLiteral("status is required"));
  }
  s.status = mapSubscriptionStatus(qs(status->get_ref<const std::string&>()));
  s.planCode = network::readTypedString(json, "plan_code");
  s.currency = network::readTypedString(json, "currency");
  s.usageSource = network::readTypedString(json, "usage_source");
  s.usageDegradedReason = network::readTypedString(json, "usage_degraded_reason");
  s.deviceLimit = network::readTypedInt(json, "device_limit");
  s.activeDeviceCount = network::readTypedInt(json, "active_device_count");
  s.usageDegraded = readNullableBool(json, "usage_degraded");
  s.trafficUnlimited = readNullableBool(json, "traffic_unlimited");
  s.priceState = network::readSubscriptionPriceState(member(json, "price_state"));
  s.startedAt = network::parseDateTime(member(json, "started_at"));
  s.expiresAt = network::parseDateTime(member(json, "expires_at"));
  s.graceUntil = network::parseDateTime(member(json, "grace_until"));
  s.trafficUsedBytes = readTrafficBytes(json, "traffic_used_bytes");
  s.trafficLifetimeUsedBytes = readTrafficBytes(json, "traffic_lifetime_used_bytes");
  s.trafficLimitBytes = readTrafficBytes(json, "traffic_limit_bytes");
  // The stored can_connect only counts without a runtime access record.
  const std::optional<bool> storedCanConnect = readNullableBool(json, "can_connect");
  s.canConnect =
      s.runtimeAccess ? std::optional<bool>(s.runtimeAccess->admitted) : storedCanConnect;
  s.subscriptionState = network::readClientSubscriptionState(member(json, "subscription_state"));
  // The flag is not stored, so a snapshot read from the cache comes back as verified, even if an
  // unverified one was written. asUnverified is what clears it.
  s.verified = true;
  return s;
}

// Writes a key for every stored field, with null for none. `verified` is left out, and the price
// state goes through the filter for fallback reasons.
Json SubscriptionSnapshot::toJson() const {
  Json out = Json::object();
  out["status"] = utf8(statusName(status));
  out["plan_code"] = textOrNull(planCode);
  out["currency"] = textOrNull(currency);
  out["price_state"] = safePriceStateJson(priceState);
  out["started_at"] = instantOrNull(startedAt);
  out["expires_at"] = instantOrNull(expiresAt);
  out["grace_until"] = instantOrNull(graceUntil);
  out["device_limit"] = optionalValue(deviceLimit);
  out["active_device_count"] = optionalValue(activeDeviceCount);
  out["usage_source"] = textOrNull(usageSource);
  out["usage_degraded"] = optionalValue(usageDegraded);
  out["usage_degraded_reason"] = textOrNull(usageDegradedReason);
  out["can_connect"] = optionalValue(canConnect);
  out["runtime_access"] = runtimeAccess ? runtimeAccess->toJson() : Json(nullptr);
  out["traffic_unlimited"] = optionalValue(trafficUnlimited);
  out["traffic_used_bytes"] = optionalValue(trafficUsedBytes);
  out["traffic_lifetime_used_bytes"] = optionalValue(trafficLifetimeUsedBytes);
  out["traffic_limit_bytes"] = optionalValue(trafficLimitBytes);
  out["subscription_state"] = subscriptionState ? subscriptionState->toJson() : Json(nullptr);
  return out;
}

// Equal snapshots must hash alike, so do not add a field here that equality ignores. Leaving out a
// compared field would only cause more collisions.
std::size_t SubscriptionSnapshot::hash() const noexcept {
  std::size_t h = hashAll(verified, status, planCode, currency);
  h = hashMix(h, hashPrice(priceState));
  h = hashMix(h, hashAll(startedAt, expiresAt, graceUntil, deviceLimit, activeDeviceCount,
                         usageSource, usageDegraded, usageDegradedReason, canConnect));
  h = hashMix(h, hashAccess(runtimeAccess));
  return hashMix(h, hashAll(trafficUnlimited, trafficUsedBytes, trafficLifetimeUsedBytes,
                            trafficLimitBytes, subscriptionState));
}

// Needs an access record that refuses with exactly this reason. Without a record the answer is
// false, whatever the device counts say.
bool SubscriptionSnapshot::deviceLimitReached() const {
  return runtimeAccess && !runtimeAccess->admitted &&
         runtimeAccess->reasonCode == QStringLiteral("DEVICE_LIMIT_EXCEEDED");
}

// An expiry equal to now already counts as elapsed, and no expiry never elapses. False for the
// other statuses does not mean that access is valid; canUseCachedAccess also demands canConnect.
bool SubscriptionSnapshot::cachedAccessHasElapsed(UtcMicros now) const {
  if (status != SubscriptionStatus::active && status != SubscriptionStatus::grace) return false;
  return expiresAt && *expiresAt <= now;
}

bool SubscriptionSnapshot::canUseCachedAccess(UtcMicros now) const {
  // An unknown canConnect counts as no, since an empty optional does not equal true.
  return canConnect == true && !cachedAccessHasElapsed(now);
}

SubscriptionSnapshot SubscriptionSnapshot::asUnverified(UtcMicros now) const {
  SubscriptionSnapshot copy = *this;
  copy.verified = false;
  // canConnect can only be withdrawn here, never granted. runtimeAccess stays as it was, so it may
  // still say admitted while canConnect is false.
  if (cachedAccessHasElapsed(now)) copy.canConnect = false;
  return copy;
}

// Stale from the moment the age reaches the budget: with a ttl of 60 seconds, an entry 59 seconds
// old is fresh and one exactly 60 seconds old is stale. A ttl of zero makes an entry fetched now
// stale.
bool SubscriptionCachedSnapshot::isStale(UtcMicros now, std::chrono::seconds ttl) const {
  if (!fetchedAt) return true;
  // The stored time may lie further from now than the counter can span
  // (the reader takes years far from this one), and the budget is any
  // caller's: both saturate instead of wrapping.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), fetchedAt->time_since_epoch().count(),
                             &age)) {
    // Overflow with now later means an immensely old entry, so the age becomes the maximum and the
    // entry is stale.
    age = now > *fetchedAt ? kMax : kMin;
  }
  std::int64_t budget = 0;
  // The ttl is scaled to microseconds to match the age: 60 seconds become 60,000,000. Zero cannot
  // overflow, so the sign alone picks the limit below.
  if (__builtin_mul_overflow(ttl.count(), std::int64_t{1'000'000}, &budget)) {
    budget = ttl.count() > 0 ? kMax : kMin;
  }
  return age >= budget;
}

// Gives the one form in which owners are stored and read back: " ab " becomes "ab", while a blank
// text gives none.
std::optional<QString> normalizeCacheSessionId(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  const QString trimmed = text->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  // Trimming only cleans the ends, so a space or control character inside, as in "a b", rejects
  // the whole identifier.
  for (const QChar c : trimmed) {
    if (c.unicode() <= 32 || c.unicode() == 127) return std::nullopt;
  }
  return trimmed;
}

QString encodeSubscriptionCache(UtcMicros fetchedAt, const QString& sessionId,
                                const SubscriptionSnapshot& snapshot) {
  const auto normalized = normalizeCacheSessionId(sessionId);
  // Thrown before anything is built, so no envelope is written without an owner; decodeEnvelope
  // would refuse such an entry to every session.
  if (!normalized)
    throw ArgumentError(QStringLiteral("sessionId"), QStringLiteral("must be non-empty"));
  Json envelope = Json::object();
  envelope["cache_session_id"] = utf8(*normalized);
  envelope["snapshot"] = snapshot.toJson();
  envelope["fetched_at"] = utf8(formatIso8601Utc(fetchedAt));
  // Compact output on one line. The replace handler puts a substitute character for invalid UTF-8,
  // where the default handler would throw.
  return QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Decoding errors end as a log line and none, so a caller can treat a damaged entry like a missing
// one.
std::optional<SubscriptionCachedSnapshot> decodeSubscriptionCacheText(
    const QString& text, const std::optional<QString>& sessionId, UtcMicros now,
    const SubscriptionLogSink& sink) {
  try {
    // Parsing without exceptions yields a discarded value for bad JSON. It is rethrown as a
    // FormatException so that it is logged with the other corrupt entries.
    const Json decoded = Json::parse(utf8(text), nullptr, false);
    if (decoded.is_discarded()) throw FormatException(QStringLiteral("Cache entry is not JSON"));
    if (!decoded.is_object()) {
      log(QStringLiteral("Cache entry is not a JSON object, discarding"), sink);
      return std::nullopt;
    }
    return decodeEnvelope(decoded, sessionId, now, sink);
  } catch (const FormatException&) {
    log(QStringLiteral("Corrupt cache entry discarded: ") + errorTypeName(std::current_exception()),
        sink);
  } catch (...) {
    // Catches what is not a FormatException, such as a JSON library error, so that it does not
    // reach the caller either.
    log(QStringLiteral("Invalid cache entry discarded: ") + errorTypeName(std::current_exception()),
        sink);
  }
  return std::nullopt;
}

}  // namespace qm::client::subscription
