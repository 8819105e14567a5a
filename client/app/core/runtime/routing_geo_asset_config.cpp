/*
 * Parses the JSON description of a downloadable routing asset and its rollback into a checked
 * config, and writes it back out. Small extract helpers each read one member, giving nullopt when
 * it is absent and raising a labelled error when it is malformed. fromJson runs them all, then
 * four cross-field checks whose order matters, because the URL check dereferences optionals that
 * the earlier checks have shown to be set. Parsing accepts a partly filled description;
 * validateDownloadContract is a separate, stricter step that fromJson does not run, so callers
 * that need a complete contract must ask for it.
 */
#include "client/app/core/runtime/routing_geo_asset_config.hpp"

#include "client/app/core/runtime/routing_selectors.hpp"
#include "client/app/core/runtime/runtime_build_values.hpp"
#include "client/core/unicode_text.hpp"
#include "client/core/uri.hpp"

namespace qm::client::runtime {
namespace {

// Builds the full member path for error texts, for example "routing.geo_assets.version" from
// "version".
QString geoAssetLabel(const char* key) {
  return QStringLiteral("routing.geo_assets.") + QLatin1String(key);
}

enum class Pattern { None, Token };

// Absent and blank are different cases: an absent member gives nullopt, while one that is present
// but not text, or blank, is an error. The result is the trimmed text.
std::optional<QString> extractOptionalNonEmptyString(const Json& obj, const char* key,
                                                     int maxLength = 128,
                                                     Pattern pattern = Pattern::None) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw))
    raiseFormat(geoAssetLabel(key) + " must be a non-empty string when present");
  QString trimmed = trimUnicode(*raw);
  // The length limit applies to the trimmed text, so padding does not count against it, but the
  // single-line test looks at the raw text, so a line break at either end is refused instead of
  // being trimmed away.
  if (utf16Length(trimmed) > maxLength || !isSingleLine(*raw)) {
    raiseFormat(geoAssetLabel(key) +
                QStringLiteral(" must be 1-%1 safe characters").arg(maxLength));
  }
  if (pattern == Pattern::Token && !isSafeRoutingToken(trimmed)) {
    raiseFormat(geoAssetLabel(key) + " contains unsupported characters");
  }
  return trimmed;
}

std::optional<QString> extractToken(const Json& obj, const char* key, int maxLength = 128) {
  return extractOptionalNonEmptyString(obj, key, maxLength, Pattern::Token);
}

// Zero is accepted, so a version of 0 is a present value. Later code must test the optional, not
// the number.
std::optional<std::int64_t> extractOptionalNonNegativeInt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto i = integerValue(v);
  if (!i || *i < 0)
    raiseFormat(geoAssetLabel(key) + " must be a non-negative integer when present");
  return i;
}

// Starts at 1. For max_age_sec a zero would only match an asset that expires at the instant it is
// published.
std::optional<std::int64_t> extractOptionalPositiveInt(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto i = integerValue(v);
  if (!i || *i < 1) raiseFormat(geoAssetLabel(key) + " must be a positive integer when present");
  return i;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. The result is lower-cased so that equality,
// hash() and toJson() do not depend on the case used in the input.
std::optional<QString> extractOptionalSha256(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  const QString trimmed = raw ? trimUnicode(*raw) : QString();
  // The test for missing text comes first because the next one dereferences raw.
  if (!raw || !isSingleLine(*raw) || trimmed.size() != 64 || !allOf(trimmed, isHexDigit)) {
    raiseFormat(geoAssetLabel(key) + " must be a 64-character SHA-256 hex string");
  }
  return trimmed.toLower();
}

// Refuses an empty host, the listed loopback names and whatever isValidAllowedIpRoute accepts as
// an address; what is left must still pass the label check. The host is trimmed and lower-cased
// first, so "LOCALHOST" is refused as well.
bool isSafeGeoAssetHost(const QString& host) {
  const QString h = trimUnicode(host).toLower();
  if (h.isEmpty() || h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") ||
      h == QLatin1String("::1")) {
    return false;
  }
  return !isValidAllowedIpRoute(h) && isValidRoutingLabels(h, false);
}

// Returns the parsed URL written out again, not the input text, so the stored string may differ in
// form from the one in the JSON.
std::optional<QString> extractOptionalHttpsUrl(const Json& obj, const char* key) {
  const auto text = extractOptionalNonEmptyString(obj, key, 2048);
  if (!text) return std::nullopt;
  const auto uri = Uri::parse(*text);
  if (!uri || uri->scheme != QLatin1String("https") || uri->host.isEmpty() || uri->userInfo ||
      uri->fragment || !isSafeGeoAssetHost(uri->host)) {
    raiseFormat(geoAssetLabel(key) + " must be an HTTPS URL without user-info or fragment");
  }
  return uri->toString();
}

// Each failure has its own message, tested from the most basic to the most specific. The offset is
// demanded before parsing because a time such as 12:00:00 without one names a different instant in
// each time zone.
std::optional<UtcMicros> extractOptionalDateTime(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (isAbsent(v)) return std::nullopt;
  const auto raw = textValue(v);
  if (!raw || isBlankUnicode(*raw))
    raiseFormat(geoAssetLabel(key) + " must be an ISO 8601 date-time string");
  if (!isSingleLine(*raw)) raiseFormat(geoAssetLabel(key) + " must be a safe single-line string");
  const QString trimmed = trimUnicode(*raw);
  if (!hasExplicitUtcOffset(trimmed))
    raiseFormat(geoAssetLabel(key) + " must include an explicit UTC offset");
  const auto t = parseIso8601(trimmed);
  if (!t) raiseFormat(geoAssetLabel(key) + " is not a valid ISO 8601 date-time");
  return t;
}

// An absent stamp passes, so callers need no presence test. The count is in microseconds:
// 5,000,000 passes and 5,000,001 does not. Instants before the epoch work too, since a negative
// remainder is also non-zero.
bool isWholeSecond(const std::optional<UtcMicros>& t) {
  return !t || t->time_since_epoch().count() % 1'000'000 == 0;
}

// Both instants are whole seconds here. The span is compared in seconds:
// adding max_age_sec to an instant in microseconds could overflow and wrap
// onto a time it has nothing to do with.
bool spansMaxAge(UtcMicros published, UtcMicros expires, std::int64_t maxAgeSec) {
  const auto span = secondsBetween(published, expires);
  // Without a span the answer is false, so the caller raises. With published at second 1000 and
  // expires at second 4600, only a max age of 3600 matches.
  return span && *span == maxAgeSec;
}

// The host is fixed at build time and no port is added. The result is compared as text with the
// origin of the parsed URL.
QString managedOrigin() {
  return QStringLiteral("https://") + qs(build::kDownloadOriginHost);
}

// Rebuilds the only path allowed for this asset and version: set "geo-a" at version 7 must be at
// "/routing/geo-a/7.json". The path is tested before the origin, so a URL wrong in both is
// reported for its path.
void validateManagedRoutingAssetUrl(const QString& url, const char* key, const QString& assetSetId,
                                    std::int64_t version, const QString& origin) {
  const QString expectedPath = QStringLiteral("/routing/") + assetSetId + QLatin1Char('/') +
                               QString::number(version) + QStringLiteral(".json");
  const auto uri = Uri::parse(url);
  if (uri && uri->path == expectedPath && !uri->query) {
    if (uri->origin() != origin)
      raiseFormat(geoAssetLabel(key) + " must use managed origin " + origin);
    return;
  }
  raiseFormat(geoAssetLabel(key) + " must use the exact " + expectedPath + " path without a query");
}

// The freshness stamps are whole seconds, and the current asset expires
// exactly max_age_sec after it was published.
void checkCurrentFreshness(const RoutingGeoAssetDownload& d) {
  // Whole seconds are required before any span is compared. The rollback stamps are tested here
  // too, because checkRollback calls spansMaxAge on them later and relies on it.
  if (!isWholeSecond(d.publishedAt) || !isWholeSecond(d.expiresAt)) {
    raiseFormat("routing.geo_assets current freshness timestamps must use whole-second precision");
  }
  if (!isWholeSecond(d.rollbackPublishedAt) || !isWholeSecond(d.rollbackExpiresAt)) {
    raiseFormat("routing.geo_assets rollback freshness timestamps must use whole-second precision");
  }
  // With any of the three missing there is nothing to compare and the check is skipped;
  // validateDownloadContract is what demands them all.
  if (d.publishedAt && d.expiresAt && d.maxAgeSec &&
      !spansMaxAge(*d.publishedAt, *d.expiresAt, *d.maxAgeSec)) {
    raiseFormat("routing.geo_assets.expires_at must equal published_at + max_age_sec");
  }
}

// The current asset is named whole or not at all; true when it is whole.
bool checkCurrentCompleteness(const RoutingGeoAssetDownload& d) {
  // Each bool adds 0 or 1. Only version and sha256 gives 2 and raises; 0 means no current asset,
  // which is allowed and returns false.
  const int currentCount =
      bool(d.assetSetId) + bool(d.version) + bool(d.sha256) + bool(d.downloadUrl);
  if (currentCount != 0 && currentCount != 4) {
    raiseFormat(
        "routing.geo_assets requires asset_set_id, version, sha256, and download_url together");
  }
  return currentCount == 4;
}

// The rollback comes with its digest and both freshness stamps, as fresh
// for as long as the current asset, only beside a whole current asset, and
// older than it in version and publication.
void checkRollback(const RoutingGeoAssetDownload& d, bool currentComplete) {
  // Comparing the two presence flags raises when exactly one is set. From here on, rollbackVersion
  // alone stands for the pair.
  if (bool(d.rollbackVersion) != bool(d.rollbackSha256)) {
    raiseFormat(
        "routing.geo_assets rollback_version and rollback_sha256 must be provided together");
  }
  if (d.rollbackDownloadUrl && !d.rollbackVersion) {
    raiseFormat("routing.geo_assets rollback_download_url requires rollback metadata");
  }
  if (bool(d.rollbackPublishedAt) != bool(d.rollbackExpiresAt)) {
    raiseFormat(
        "routing.geo_assets rollback_published_at and rollback_expires_at must be provided "
        "together");
  }
  if (d.rollbackPublishedAt && !d.rollbackVersion) {
    raiseFormat("routing.geo_assets rollback publication identity requires rollback metadata");
  }
  if (d.rollbackPublishedAt && d.rollbackExpiresAt && d.maxAgeSec &&
      !spansMaxAge(*d.rollbackPublishedAt, *d.rollbackExpiresAt, *d.maxAgeSec)) {
    raiseFormat(
        "routing.geo_assets.rollback_expires_at must equal rollback_published_at + max_age_sec");
  }
  // Once this passes, a rollback version implies that all four current members are set, which
  // checkManagedUrls depends on.
  if (d.rollbackVersion && !currentComplete) {
    raiseFormat("routing.geo_assets rollback metadata requires a complete active asset");
  }
  // Equal versions are refused too: beside version 5 a rollback of 4 passes and 5 does not. As
  // versions start at 0, a current version of 0 can have no rollback.
  if (d.version && d.rollbackVersion && *d.rollbackVersion >= *d.version) {
    raiseFormat("routing.geo_assets.rollback_version must be older than version");
  }
  if (d.publishedAt && d.rollbackPublishedAt && *d.rollbackPublishedAt >= *d.publishedAt) {
    raiseFormat("routing.geo_assets.rollback_published_at must be older than published_at");
  }
}

// The current address is the managed origin's exact asset path; the
// rollback's is the same origin's path for the rollback version.
void checkManagedUrls(const RoutingGeoAssetDownload& d, bool currentComplete) {
  if (currentComplete) {
    validateManagedRoutingAssetUrl(*d.downloadUrl, "download_url", *d.assetSetId, *d.version,
                                   managedOrigin());
  }
  // The dereferences hold because of checkRollback: a rollback URL requires a rollback version,
  // and that requires a complete current asset. The current URL has just passed its own check
  // above, so parsing it again succeeds, and its origin is the managed one.
  if (d.rollbackDownloadUrl) {
    validateManagedRoutingAssetUrl(*d.rollbackDownloadUrl, "rollback_download_url", *d.assetSetId,
                                   *d.rollbackVersion, Uri::parse(*d.downloadUrl)->origin());
  }
}

}  // namespace

// Tests presence only; how the values relate was settled in fromJson. The proof and source members
// are not consulted here, so true does not mean that validateDownloadContract succeeds.
bool RoutingGeoAssetDownload::isDownloadLaunchReady() const noexcept {
  return downloadUrl && rollbackDownloadUrl && assetSetId && version && sha256 && publishedAt &&
         expiresAt && maxAgeSec && updateChannel && rollbackVersion && rollbackSha256 &&
         rollbackPublishedAt && rollbackExpiresAt;
}

// The helpers and checks report problems through raiseFormat, so they must run inside this
// catchFormat call, which turns a raised error into a failed result.
qm::Result<RoutingGeoAssetConfig> RoutingGeoAssetConfig::fromJson(const Json& obj) {
  return catchFormat([&] {
    // Every member read in this order, so the first bad one is the one named.
    RoutingGeoAssetConfig c;
    // A reference into c, so filling d fills the object that is returned.
    RoutingGeoAssetDownload& d = c.download_;
    d.assetSetId = extractToken(obj, "asset_set_id");
    d.version = extractOptionalNonNegativeInt(obj, "version");
    d.sha256 = extractOptionalSha256(obj, "sha256");
    d.downloadUrl = extractOptionalHttpsUrl(obj, "download_url");
    d.rollbackDownloadUrl = extractOptionalHttpsUrl(obj, "rollback_download_url");
    d.rollbackVersion = extractOptionalNonNegativeInt(obj, "rollback_version");
    d.rollbackSha256 = extractOptionalSha256(obj, "rollback_sha256");
    d.publishedAt = extractOptionalDateTime(obj, "published_at");
    d.rollbackPublishedAt = extractOptionalDateTime(obj, "rollback_published_at");
    d.rollbackExpiresAt = extractOptionalDateTime(obj, "rollback_expires_at");
    d.updateChannel = extractToken(obj, "update_channel", 64);
    d.maxAgeSec = extractOptionalPositiveInt(obj, "max_age_sec");
    c.proofSchema_ = extractToken(obj, "proof_schema");
    c.sourceSetId_ = extractToken(obj, "source_set_id");
    d.expiresAt = extractOptionalDateTime(obj, "expires_at");
    c.stalePolicy_ = extractToken(obj, "stale_policy");
    c.probeContract_ = extractToken(obj, "probe_contract");
    c.sourceDigest_ = extractOptionalSha256(obj, "source_digest");
    c.sourceRevision_ = extractOptionalNonEmptyString(obj, "source_revision", 2048);
    c.probeContractId_ = extractToken(obj, "probe_contract_id");
    c.freshnessGate_ = extractToken(obj, "freshness_gate");
    c.verificationRef_ = extractOptionalNonEmptyString(obj, "verification_ref", 512);

    // Keep this order: the freshness check establishes whole seconds for checkRollback, which also
    // needs currentComplete, and checkManagedUrls relies on both the completeness and the rollback
    // checks.
    checkCurrentFreshness(d);
    const bool currentComplete = checkCurrentCompleteness(d);
    checkRollback(d, currentComplete);
    checkManagedUrls(d, currentComplete);
    return c;
  });
}

qm::Status RoutingGeoAssetConfig::validateDownloadContract() const {
  const RoutingGeoAssetDownload& d = download_;
  // Without a download URL there is nothing to validate, so this succeeds even if other members,
  // such as proof_schema, are set.
  if (!d.downloadUrl) return {};
  const bool complete = d.assetSetId && d.version && d.sha256 && d.publishedAt && d.expiresAt &&
                        d.maxAgeSec && d.updateChannel && d.rollbackVersion && d.rollbackSha256 &&
                        d.rollbackPublishedAt && d.rollbackExpiresAt && d.rollbackDownloadUrl &&
                        sourceDigest_ && sourceRevision_ && verificationRef_;
  // A missing member and a wrong proof_schema or stale_policy end in the same message, which does
  // not say which one failed. probe_contract_id and freshness_gate are not required.
  if (complete && hasRoutingProofIdentity()) return {};
  return qm::fail(formatError(QStringLiteral(
      "routing.geo_assets.download_url requires asset_set_id, version, sha256, published_at, "
      "expires_at, max_age_sec, update_channel, rollback_download_url, rollback_version, "
      "rollback_sha256, rollback_published_at, rollback_expires_at, proof_schema, source_set_id, "
      "stale_policy, probe_contract, source_digest, source_revision, and verification_ref")));
}

// One present member is enough, even a version of 0, since the optionals are tested and not their
// values. A new member has to be added here as well as in fromJson, toJson and hash().
bool RoutingGeoAssetConfig::isConfigured() const noexcept {
  const RoutingGeoAssetDownload& d = download_;
  return d.assetSetId || d.version || d.sha256 || d.downloadUrl || d.rollbackDownloadUrl ||
         d.rollbackVersion || d.rollbackSha256 || d.publishedAt || d.rollbackPublishedAt ||
         d.rollbackExpiresAt || d.updateChannel || d.maxAgeSec || proofSchema_ || sourceSetId_ ||
         d.expiresAt || stalePolicy_ || probeContract_ || sourceDigest_ || sourceRevision_ ||
         probeContractId_ || freshnessGate_ || verificationRef_;
}

bool RoutingGeoAssetConfig::hasRoutingProofIdentity() const {
  // An empty optional never equals a string, so an absent schema or policy gives false without a
  // separate test. Both must match exactly, while the source set and probe contract only have to
  // be present.
  return proofSchema_ == QStringLiteral("quellmark.routing-proof.v1") && sourceSetId_ &&
         stalePolicy_ == QStringLiteral("fail_closed_with_verified_rollback") && probeContract_;
}

// Absent members are left out instead of being written as null, and the keys are the ones fromJson
// reads. Values come out in their normalised form, with trimmed text and lower-case digests, so
// the output can differ from the JSON that was parsed.
Json RoutingGeoAssetConfig::toJson() const {
  Json out = Json::object();
  const auto text = [&](const char* key, const std::optional<QString>& v) {
    if (v) out[key] = utf8(*v);
  };
  const auto integer = [&](const char* key, const std::optional<std::int64_t>& v) {
    if (v) out[key] = *v;
  };
  const auto instant = [&](const char* key, const std::optional<UtcMicros>& v) {
    if (v) out[key] = writeInstant(*v);
  };
  const RoutingGeoAssetDownload& d = download_;
  text("asset_set_id", d.assetSetId);
  integer("version", d.version);
  text("sha256", d.sha256);
  text("download_url", d.downloadUrl);
  text("rollback_download_url", d.rollbackDownloadUrl);
  integer("rollback_version", d.rollbackVersion);
  text("rollback_sha256", d.rollbackSha256);
  instant("published_at", d.publishedAt);
  instant("rollback_published_at", d.rollbackPublishedAt);
  instant("rollback_expires_at", d.rollbackExpiresAt);
  text("update_channel", d.updateChannel);
  integer("max_age_sec", d.maxAgeSec);
  text("proof_schema", proofSchema_);
  text("source_set_id", sourceSetId_);
  instant("expires_at", d.expiresAt);
  text("stale_policy", stalePolicy_);
  text("probe_contract", probeContract_);
  text("source_digest", sourceDigest_);
  text("source_revision", sourceRevision_);
  text("probe_contract_id", probeContractId_);
  text("freshness_gate", freshnessGate_);
  text("verification_ref", verificationRef_);
  return out;
}

std::size_t RoutingGeoAssetConfig::hash() const noexcept {
  const RoutingGeoAssetDownload& d = download_;
  // Two groups of eleven values are hashed and then mixed, together covering the same members that
  // isConfigured tests. Moving a value to another position may change the hash, so do not rely on
  // it staying the same between builds.
  return hashMix(
      hashAll(d.assetSetId, d.version, d.sha256, d.downloadUrl, d.rollbackDownloadUrl,
              d.rollbackVersion, d.rollbackSha256, d.publishedAt, d.rollbackPublishedAt,
              d.rollbackExpiresAt, d.updateChannel),
      hashAll(d.maxAgeSec, proofSchema_, sourceSetId_, d.expiresAt, stalePolicy_, probeContract_,
              sourceDigest_, sourceRevision_, probeContractId_, freshnessGate_, verificationRef_));
}

}  // namespace qm::client::runtime
