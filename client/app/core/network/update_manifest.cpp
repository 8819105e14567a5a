/*
 * Turns update manifest JSON into typed structs and writes those structs back as JSON. The free
 * functions each read one kind of value: an absent optional field gives nullopt, while a present
 * but malformed one raises a format error naming the field. The fromJson methods combine these
 * readers, from the manifest down to its appcast, extraction proof and artifact metadata, so one
 * bad nested value rejects the whole manifest. Hosts, digests and tokens are normalised while
 * reading, and toJson writes the normalised form. Values are checked for shape here; no file is
 * hashed and no signature is verified.
 */
#include "client/app/core/network/update_manifest.hpp"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/unicode_text.hpp"
#include "common/base64/base64.hpp"

namespace qm::client::network {

namespace {

QString k(std::string_view key) {
  return qs(key);
}

// Needs at least two labels of 1 to 63 characters, with no hyphen at either end of a label:
// cdn.example.com matches, localhost and a-.example.com do not. Upper case does not match, so
// callers lower the text first. \z is used because $ would also match before a final line break.
const QRegularExpression& hostPattern() {
  static const QRegularExpression re(QStringLiteral(
      "\\A[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+\\z"));
  return re;
}

// Needs at least two segments, each starting with a letter: com.example.app matches, app and
// com.1app do not.
const QRegularExpression& packagePattern() {
  static const QRegularExpression re(
      QStringLiteral("\\A[a-zA-Z][a-zA-Z0-9_]*(?:\\.[a-zA-Z][a-zA-Z0-9_]*)+\\z"));
  return re;
}

// Accepts lower case alone, so callers lower the text first. The 64 digits stand for the 32 bytes
// of a SHA-256 digest.
bool isLowerHex64(const QString& s) {
  if (s.size() != 64) return false;
  for (QChar c : s) {
    const char16_t u = c.unicode();
    if (!isAsciiDigit(u) && !(u >= u'a' && u <= u'f')) return false;
  }
  return true;
}

}  // namespace

// Expects a bare host: a scheme, port, user part or path makes it fail. A field that is present
// but blank is an error, not an absent host.
std::optional<QString> readOptionalManifestHost(const Json& json) {
  const Json* v = member(json, "downloadHost");
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseFormat(QStringLiteral("downloadHost must be a string"));
  const QString host = trimUnicode(qs(v->get_ref<const std::string&>())).toLower();
  if (host.isEmpty() || host.contains(u'/') || host.contains(u'@') || host.contains(u':') ||
      !hostPattern().match(host).hasMatch()) {
    raiseFormat(QStringLiteral("downloadHost contains an invalid host"));
  }
  return host;
}

// Returns the digest in lower case, so two digests read this way can be compared as plain text.
std::optional<QString> readOptionalManifestSha256(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseFormat(k(key) + QStringLiteral(" must be a string"));
  const QString digest = trimUnicode(qs(v->get_ref<const std::string&>())).toLower();
  if (!isLowerHex64(digest)) raiseFormat(k(key) + QStringLiteral(" must be a sha256 hex digest"));
  return digest;
}

QString readRequiredManifestSha256(const Json& json, std::string_view key) {
  auto v = readOptionalManifestSha256(json, key);
  // The dereference below relies on raiseFormat not returning; the other readers depend on this
  // too.
  if (!v) raiseFormat(k(key) + QStringLiteral(" is required"));
  // Returning *v alone would copy the string, since it is part of the optional and not a local
  // variable itself.
  return std::move(*v);
}

// Unlike digests and tokens, the text keeps its case, because base64 text read through here would
// change its meaning if lowered. Line breaks are looked for after trimming, so they matter inside
// the value.
std::optional<QString> readOptionalManifestProof(const Json& json, std::string_view key) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (!v->is_string()) raiseFormat(k(key) + QStringLiteral(" must be a string"));
  const QString proof = trimUnicode(qs(v->get_ref<const std::string&>()));
  if (proof.isEmpty() || hasLineBreak(proof)) {
    raiseFormat(k(key) + QStringLiteral(" contains an invalid value"));
  }
  return proof;
}

std::optional<QString> readOptionalManifestToken(const Json& json, std::string_view key) {
  auto v = readOptionalSingleLineString(json, key, 128);
  if (!v) return std::nullopt;
  // Lowered before the pattern is tested, so the spelling in the manifest may use upper case while
  // callers see one form.
  QString token = v->toLower();
  if (!matchesManifestTokenPattern(token)) {
    raiseFormat(k(key) + QStringLiteral(" contains an invalid value"));
  }
  return token;
}

QString readRequiredManifestUrl(const Json& json, std::string_view key) {
  auto v = readOptionalManifestUrl(json, key);
  if (!v) raiseFormat(k(key) + QStringLiteral(" is required"));
  return std::move(*v);
}

// Decodes just to check the size and returns the trimmed base64 text, not the bytes. length counts
// decoded bytes and must not be negative: 64 bytes take 88 characters with padding, 32 bytes take
// 44.
QString readRequiredBase64Bytes(const Json& json, std::string_view key, int length) {
  auto text = readOptionalManifestProof(json, key);
  if (!text) raiseFormat(k(key) + QStringLiteral(" is required"));
  const auto bytes = qm::base64::decode(utf8(*text), qm::base64::Variant::StdPadded);
  if (!bytes || bytes->size() != static_cast<std::size_t>(length)) {
    raiseFormat(k(key) + QStringLiteral(" must be base64 encoded ") + QString::number(length) +
                QStringLiteral(" bytes"));
  }
  return std::move(*text);
}

std::optional<QString> readOptionalArtifactFileName(const Json& json) {
  auto name = readOptionalSingleLineString(json, "fileName", 128);
  if (!name) return std::nullopt;
  // The name has to be a single path component on Windows as well, hence the backslash and the
  // colon of a drive prefix: setup.exe passes, ../setup.exe and C:setup.exe do not.
  if (*name == QLatin1String(".") || *name == QLatin1String("..") || name->contains(u'/') ||
      name->contains(u'\\') || name->contains(u':')) {
    raiseFormat(QStringLiteral("fileName contains an unsafe file name"));
  }
  return name;
}

// The case is kept, because Android treats package names as case-sensitive.
std::optional<QString> readOptionalAndroidPackageName(const Json& json) {
  auto name = readOptionalSingleLineString(json, "packageName", 128);
  if (!name) return std::nullopt;
  if (!packagePattern().match(*name).hasMatch()) {
    raiseFormat(QStringLiteral("packageName contains an invalid Android package name"));
  }
  return name;
}

std::optional<ClientUpdateArtifactMetadata> readOptionalUpdateArtifactMetadata(const Json& json) {
  const Json* v = member(json, "artifactMetadata");
  if (isAbsent(v)) return std::nullopt;
  // A present value of another type is an error rather than missing metadata, so a malformed
  // manifest does not pass as one without it.
  if (!v->is_object()) raiseFormat(QStringLiteral("artifactMetadata must be an object"));
  return ClientUpdateArtifactMetadata::fromJson(
      readObjectMap(*v, QStringLiteral("artifactMetadata")));
}

// ---- Artifact metadata ------------------------------------------------------------

ClientUpdateArtifactMetadata ClientUpdateArtifactMetadata::fromJson(const Json& json) {
  ClientUpdateArtifactMetadata m;
  // Lowered so that spellings such as ARM64 and arm64 give one value; fileName below keeps its
  // case.
  if (auto arch = readOptionalSingleLineString(json, "architecture", 128)) {
    m.architecture = arch->toLower();
  }
  m.fileName = readOptionalArtifactFileName(json);
  m.sizeBytes = readNonNegativeInt(json, "sizeBytes");
  m.packageName = readOptionalAndroidPackageName(json);
  // This field goes through readPositiveInt, whereas the manifest's own versionCode goes through
  // readNonNegativeInt; keep the two apart when changing either.
  m.versionCode = readPositiveInt(json, "versionCode");
  return m;
}

// Writes the five keys whether or not the fields are set, so the shape of the object stays the
// same.
Json ClientUpdateArtifactMetadata::toJson() const {
  Json out = Json::object();
  out["architecture"] = textOrNull(architecture);
  out["fileName"] = textOrNull(fileName);
  out["sizeBytes"] = intOrNull(sizeBytes);
  out["packageName"] = textOrNull(packageName);
  out["versionCode"] = intOrNull(versionCode);
  return out;
}

// ---- Extraction proof and appcast -----------------------------------------------

ClientUpdateSparkleExtractionProof ClientUpdateSparkleExtractionProof::fromJson(const Json& json) {
  // The four fields go through required readers, so a proof is either complete or rejects the
  // appcast that holds it.
  ClientUpdateSparkleExtractionProof p;
  p.path = readRequiredSingleLineString(json, "path", 128);
  p.sha256 = readRequiredManifestSha256(json, "sha256");
  p.sizeBytes = readRequiredPositiveInt(json, "sizeBytes");
  p.extractedMarker = readRequiredSingleLineString(json, "extractedMarker", 128);
  return p;
}

Json ClientUpdateSparkleExtractionProof::toJson() const {
  Json out = Json::object();
  out["path"] = utf8(path);
  out["sha256"] = utf8(sha256);
  out["sizeBytes"] = sizeBytes;
  out["extractedMarker"] = utf8(extractedMarker);
  return out;
}

ClientUpdateAppcastResponse ClientUpdateAppcastResponse::fromJson(const Json& json) {
  ClientUpdateAppcastResponse a;
  a.url = readRequiredManifestUrl(json, "url");
  a.sha256 = readRequiredManifestSha256(json, "sha256");
  a.shortVersion = readRequiredSingleLineString(json, "shortVersion", 128);
  a.enclosureUrl = readRequiredManifestUrl(json, "enclosureUrl");
  a.enclosureSha256 = readRequiredManifestSha256(json, "enclosureSha256");
  a.enclosureSizeBytes = readRequiredPositiveInt(json, "enclosureSizeBytes");
  // The sizes are those of Ed25519: a 64-byte signature and a 32-byte public key. Swapping the two
  // fields in a manifest therefore fails here.
  a.sparkleEdSignature = readRequiredBase64Bytes(json, "sparkleEdSignature", 64);
  a.sparklePublicEdKey = readRequiredBase64Bytes(json, "sparklePublicEdKey", 32);
  // A missing flag means true; it takes an explicit false to switch it off.
  a.verifyBeforeExtraction = readTypedBool(json, "verifyBeforeExtraction").value_or(true);
  a.sparkleVersion = readOptionalSingleLineString(json, "sparkleVersion", 128);
  a.sparkleShortVersion = readOptionalSingleLineString(json, "sparkleShortVersion", 128);
  // The proof is read whatever verifyBeforeExtraction says, so setting that flag to false does not
  // make it optional.
  a.extractionProof =
      ClientUpdateSparkleExtractionProof::fromJson(readJsonMap(json, "extractionProof"));
  return a;
}

Json ClientUpdateAppcastResponse::toJson() const {
  Json out = Json::object();
  out["url"] = utf8(url);
  out["sha256"] = utf8(sha256);
  out["shortVersion"] = utf8(shortVersion);
  out["enclosureUrl"] = utf8(enclosureUrl);
  out["enclosureSha256"] = utf8(enclosureSha256);
  out["enclosureSizeBytes"] = enclosureSizeBytes;
  out["sparkleEdSignature"] = utf8(sparkleEdSignature);
  out["sparklePublicEdKey"] = utf8(sparklePublicEdKey);
  // Written even when the manifest left it out, so the default of true becomes explicit in the
  // output.
  out["verifyBeforeExtraction"] = verifyBeforeExtraction;
  out["extractionProof"] = extractionProof.toJson();
  out["sparkleVersion"] = textOrNull(sparkleVersion);
  out["sparkleShortVersion"] = textOrNull(sparkleShortVersion);
  return out;
}

// ---- Manifest ---------------------------------------------------------------------

ClientUpdateManifestResponse ClientUpdateManifestResponse::fromJson(const Json& json) {
  ClientUpdateManifestResponse m;
  // The two containers are checked before other fields, and the appcast is parsed before schema.
  // With several faults in one manifest, this order decides which error is raised. blocked points
  // into json and is used again further down.
  const Json* blocked = member(json, "blockedVersions");
  if (blocked == nullptr || !blocked->is_array()) {
    raiseFormat(QStringLiteral("blockedVersions is required"));
  }
  const Json* rolloutValue = member(json, "rollout");
  if (rolloutValue == nullptr || !rolloutValue->is_object()) {
    raiseFormat(QStringLiteral("rollout is required"));
  }
  // percent points into rollout, so this reference has to stay valid until rolloutPercent is set.
  const Json& rollout = readObjectMap(*rolloutValue, QStringLiteral("rollout"));
  const Json* percent = member(rollout, "percent");
  // A JSON number with a fraction part, such as 50.0, is not an integer here, and neither is the
  // text "50"; both are refused.
  if (percent == nullptr || !percent->is_number_integer()) {
    raiseFormat(QStringLiteral("rollout.percent is required"));
  }
  // An integer token that does not fit 64 bits is out of range as well.
  if (!percent->is_number_unsigned() && percent->get<std::int64_t>() < 0) {
    raiseFormat(QStringLiteral("rollout.percent must be in 0..100"));
  }
  // Compared as unsigned, so a value beyond the signed 64-bit range is seen at its full size
  // instead of turning negative. 0 and 100 are both allowed.
  if (percent->get<std::uint64_t>() > 100) {
    raiseFormat(QStringLiteral("rollout.percent must be in 0..100"));
  }
  // The value is now within 0 to 100, so the signed conversion is exact.
  m.rolloutPercent = percent->get<std::int64_t>();

  // An absent appcast leaves the field empty, but a present one has to satisfy its required
  // fields.
  if (const Json* appcast = member(json, "appcast"); !isAbsent(appcast)) {
    if (!appcast->is_object()) raiseFormat(QStringLiteral("appcast must be an object"));
    m.appcast =
        ClientUpdateAppcastResponse::fromJson(readObjectMap(*appcast, QStringLiteral("appcast")));
  }

  m.schema = readRequiredString(json, "schema");
  // The field name is passed along because the normaliser receives just the text and needs it for
  // its error.
  m.platform =
      normalizeManifestToken(readRequiredString(json, "platform"), QStringLiteral("platform"));
  m.channel =
      normalizeManifestToken(readRequiredString(json, "channel"), QStringLiteral("channel"));
  m.latestVersion = readRequiredString(json, "latestVersion");
  m.minSupportedVersion = readRequiredString(json, "minSupportedVersion");

  // An empty array is fine and blocks nothing. Order and duplicates are kept: a version listed
  // twice is stored twice.
  for (const Json& entry : *blocked) {
    if (!entry.is_string() || entry.get_ref<const std::string&>().empty()) {
      raiseFormat(QStringLiteral("blockedVersions must contain strings"));
    }
    m.blockedVersions.push_back(qs(entry.get_ref<const std::string&>()));
  }

  // A missing flag means false, so an update is forced only when the manifest says so.
  m.forceUpdate = readTypedBool(json, "forceUpdate").value_or(false);
  // The optional fields are read independently: downloadUrl can be set while sha256 is empty, so
  // callers have to test each one before use.
  m.downloadUrl = readOptionalManifestUrl(json, "downloadUrl");
  m.downloadHost = readOptionalManifestHost(json);
  m.sha256 = readOptionalManifestSha256(json, "sha256");
  m.expectedPublisher = readOptionalManifestProof(json, "expectedPublisher");
  m.artifactKind = readOptionalManifestToken(json, "artifactKind");
  m.artifactSizeBytes = readNonNegativeInt(json, "artifactSizeBytes");
  m.artifactMetadata = readOptionalUpdateArtifactMetadata(json);
  m.installMode = readOptionalManifestToken(json, "installMode");
  m.signingCertSha256 = readOptionalManifestSha256(json, "signingCertSha256");
  m.versionCode = readNonNegativeInt(json, "versionCode");
  m.releaseNotesUrl = readOptionalManifestUrl(json, "releaseNotesUrl");
  return m;
}

Json ClientUpdateManifestResponse::toJson() const {
  Json out = Json::object();
  out["schema"] = utf8(schema);
  out["platform"] = utf8(platform);
  out["channel"] = utf8(channel);
  out["latestVersion"] = utf8(latestVersion);
  out["minSupportedVersion"] = utf8(minSupportedVersion);
  // Built as an array from the start, so an empty list is written as [] and not null; fromJson
  // requires an array.
  Json blocked = Json::array();
  for (const QString& v : blockedVersions) blocked.push_back(utf8(v));
  out["blockedVersions"] = std::move(blocked);
  out["forceUpdate"] = forceUpdate;
  out["downloadUrl"] = textOrNull(downloadUrl);
  out["downloadHost"] = textOrNull(downloadHost);
  out["sha256"] = textOrNull(sha256);
  out["expectedPublisher"] = textOrNull(expectedPublisher);
  out["artifactKind"] = textOrNull(artifactKind);
  out["artifactSizeBytes"] = intOrNull(artifactSizeBytes);
  // Both branches need the same type, so the missing case is spelled as a Json holding null.
  out["artifactMetadata"] = artifactMetadata ? artifactMetadata->toJson() : Json(nullptr);
  out["installMode"] = textOrNull(installMode);
  out["appcast"] = appcast ? appcast->toJson() : Json(nullptr);
  // These two keys are left out when unset, unlike the optional fields around them, whose keys are
  // written regardless.
  if (signingCertSha256) out["signingCertSha256"] = utf8(*signingCertSha256);
  if (versionCode) out["versionCode"] = *versionCode;
  out["releaseNotesUrl"] = textOrNull(releaseNotesUrl);
  // rolloutPercent is a flat field in the struct but sits under rollout.percent in JSON, where
  // fromJson looks for it.
  Json rollout = Json::object();
  rollout["percent"] = rolloutPercent;
  out["rollout"] = std::move(rollout);
  return out;
}

}  // namespace qm::client::network
