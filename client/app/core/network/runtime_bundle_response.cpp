/*
 * Checks a fetched runtime bundle and hands it on as text. The reply comes in two views of the
 * same content: the JSON view feeds the checks, while the source view supplies the compact text
 * that is kept. Checks run from the bundle's own fields to its server and then its optional maps,
 * and the first violation raises, so a response is built here after the last check has passed.
 */
#include "client/app/core/network/runtime_bundle_response.hpp"

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "common/json/json.hpp"

namespace qm::client::network {

namespace {

// Compared in full, so a bundle with any other schema text is refused.
constexpr const char* kRuntimeSchema = "quellmark.runtime.v1";

}  // namespace

ClientRuntimeBundleResponse ClientRuntimeBundleResponse::fromJson(
    const Json& reply, const qm::json::Value& replySource, const QString& expectedPlatform,
    const QString& expectedProtocol) {
  const Json* bundle = member(reply, "bundle");
  // A source view that is no object is turned into null, so that the test below covers it together
  // with an absent bundle.
  const qm::json::Value* source = replySource.isObject() ? replySource.find("bundle") : nullptr;
  // Both views decode one text, so they agree; a disagreement means the
  // caller paired the wrong texts, which is refused rather than trusted.
  if (bundle == nullptr || !bundle->is_object() || source == nullptr || !source->isObject()) {
    raiseFormat(QStringLiteral("bundle is required"));
  }
  const Json& copy = readObjectMap(*bundle, QStringLiteral("bundle"));
  validateRuntimeBundle(copy, expectedPlatform, expectedProtocol);
  // The text is taken from the source view and not from `copy`, since writing the parsed values
  // out again could change how numbers are spelled.
  return ClientRuntimeBundleResponse(qs(qm::json::compact(*source)));
}

void validateRuntimeBundle(const Json& bundle, const QString& expectedPlatform,
                           const QString& expectedProtocol) {
  const QString schema = readRequiredSingleLineString(bundle, "schema", 256);
  if (schema != QLatin1String(kRuntimeSchema)) {
    raiseFormat(QStringLiteral("runtime bundle schema mismatch"));
  }
  readRequiredSingleLineString(bundle, "session_id", 256);

  const auto issuedAt = parseDateTime(member(bundle, "issued_at"));
  const auto expiresAt = parseDateTime(member(bundle, "expires_at"));
  // Equal instants are refused too, so a window has a length above zero.
  if (!issuedAt || !expiresAt || *expiresAt <= *issuedAt) {
    raiseFormat(QStringLiteral("runtime bundle has invalid validity window"));
  }

  // Both sides go through the same normalizing step, so they are compared in one form.
  const QString protocol = normalizeRuntimeToken(
      readRequiredSingleLineString(bundle, "protocol", 64), QStringLiteral("protocol"));
  const QString expected =
      normalizeRuntimeToken(expectedProtocol, QStringLiteral("expectedProtocol"));
  if (protocol != expected) raiseFormat(QStringLiteral("runtime protocol does not match request"));

  // A bundle that names no platform passes; one that names a platform must match the request.
  if (const auto platform = readOptionalSingleLineString(bundle, "client_platform", 64)) {
    const QString normalized = normalizeRuntimeToken(*platform, QStringLiteral("client_platform"));
    const QString wanted =
        normalizeRuntimeToken(expectedPlatform, QStringLiteral("expectedPlatform"));
    if (normalized != wanted)
      raiseFormat(QStringLiteral("runtime platform does not match request"));
  }

  validateRuntimeServer(readJsonMap(bundle, "server"));

  for (const char* key : {"dns", "routing", "policy"}) validateOptionalRuntimeMap(bundle, key);
  for (const char* key : {"fallback", "fallback_metadata", "import", "import_metadata"}) {
    validateOptionalRuntimeMetadata(bundle, key);
  }
}

void validateRuntimeServer(const Json& server) {
  readRequiredSingleLineString(server, "server_id", 256);
  const QString host = readRequiredSingleLineString(server, "host", 256);
  if (host.contains(QLatin1String("://")) || host.contains(u'@') || host.contains(u'/') ||
      host.contains(u'\\')) {
    raiseFormat(QStringLiteral("runtime server host contains an unsafe value"));
  }
  // The reader treats the number as optional, so an absent port has to be made an error here. The
  // bounds are passed with the maximum first.
  if (!readOptionalRangedInt(server, "port", 65535, 1)) {
    raiseFormat(QStringLiteral("runtime server port is required"));
  }
}

void validateOptionalRuntimeMap(const Json& bundle, const char* key) {
  const Json* v = member(bundle, key);
  if (isAbsent(v)) return;
  if (!v->is_object()) raiseFormat(qs(key) + QStringLiteral(" must be an object"));
  const Json& map = readObjectMap(*v, qs(key));
  for (const char* flag :
       {"allow_plaintext_fallback", "allow_plaintext_dns_fallback", "plaintext_fallback_allowed"}) {
    const Json* f = member(map, flag);
    // A flag that is absent or false passes; true under one of these names refuses the bundle.
    if (f != nullptr && f->is_boolean() && f->get<bool>()) {
      raiseFormat(qs(flag) + QStringLiteral(" must be false"));
    }
  }
}

void validateOptionalRuntimeMetadata(const Json& bundle, const char* key) {
  const Json* v = member(bundle, key);
  if (isAbsent(v)) return;
  if (!v->is_object()) raiseFormat(qs(key) + QStringLiteral(" must be an object"));
  const Json& map = readObjectMap(*v, qs(key));
  for (const char* urlKey : {"url", "import_url", "subscription_url"}) {
    // Called for its check alone; the URL it returns is dropped, and keys that are not there are
    // skipped.
    if (member(map, urlKey) != nullptr) readOptionalManifestUrl(map, urlKey);
  }
}

}  // namespace qm::client::network
