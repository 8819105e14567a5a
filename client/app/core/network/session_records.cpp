/*
 * Reads the JSON replies about sign-in sessions, observability events and diagnostics receipts
 * into typed records, and writes the session recovery request and the events back as JSON. A
 * session's lifetimes are worked out from the moment the caller passes in, and its scopes come
 * from the reply or, failing that, from the access token's payload. Enum values travel through
 * tables that parsing, wireName and toString share. Event and receipt readers check the set of
 * keys before they look at the values, so an unexpected field fails the record.
 */
#include "client/app/core/network/session_records.hpp"

#include <array>
#include <cmath>
#include <string_view>

#include <QByteArray>
#include <QStringDecoder>
#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/core/redacted_presence.hpp"
#include "client/core/unicode_text.hpp"

namespace qm::client::network {

namespace {

// 24 hours; exactly 86400 is still accepted.
constexpr std::int64_t kMaxAccessTtlSeconds = 86'400;
// Applies when the reply gives no refresh expiry. It has to stay within kMaxRefreshTtl, or replies
// without that field would fail the limit.
constexpr std::chrono::seconds kDefaultRefreshTtl{2'592'000};  // 30 days
constexpr std::chrono::seconds kMaxRefreshTtl{3'888'000};      // 45 days

[[noreturn]] void raiseScopes() {
  raiseFormat(QStringLiteral("client scopes must be a string list"));
}

// Strict base64url with the padding added as needed; none for bad input.
std::optional<QByteArray> decodeBase64Url(const QString& text) {
  // toLatin1 may drop or replace characters outside Latin-1: a dropped one shows up as a size
  // difference, and a '?' put in its place is refused by the strict decoding below. Text that
  // already carries padding is refused as well.
  QByteArray data = text.toLatin1();
  if (text.size() != data.size() || data.contains('=')) return std::nullopt;
  // Four characters carry three bytes. A length of 6 leaves 2 and gets "==", a length of 7 leaves
  // 3 and gets "=". A remainder of 1 holds just 6 bits, less than a byte, so no valid input has
  // it.
  switch (data.size() % 4) {
    case 1:
      return std::nullopt;
    case 2:
      data.append("==");
      break;
    case 3:
      data.append('=');
      break;
    default:
      break;
  }
  auto decoded = QByteArray::fromBase64Encoding(
      data, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Both arrays are indexed by the enumerator's numeric value, so their rows must follow the enum's
// order. An enumerator added in the middle needs its two texts at the same position, or parsing
// and writing would shift to the neighbouring names.
template <typename E, std::size_t N>
struct EnumNames {
  std::array<const char*, N> wire;
  std::array<const char*, N> names;
  const char* enumName;
};

constexpr EnumNames<ClientObservabilityEventKind, 3> kKinds{
    {"app_error", "connection_failure", "connection_recovery"},
    {"appError", "connectionFailure", "connectionRecovery"},
    "ClientObservabilityEventKind"};

constexpr EnumNames<ClientObservabilityPhase, 13> kPhases{
    {"idle", "permission_required", "resolving_runtime_bundle", "installing_profile",
     "starting_host", "arming_kill_switch", "handshaking", "connected", "degraded", "reconnecting",
     "disconnecting", "blocked", "error"},
    {"idle", "permissionRequired", "resolvingRuntimeBundle", "installingProfile", "startingHost",
     "armingKillSwitch", "handshaking", "connected", "degraded", "reconnecting", "disconnecting",
     "blocked", "error"},
    "ClientObservabilityPhase"};

constexpr EnumNames<ClientObservabilityFailureClass, 13> kFailureClasses{
    {"none", "unhandled_framework_error", "unhandled_platform_error", "permission_denied",
     "authentication_required", "runtime_bundle_invalid", "tunnel_start_failed",
     "connection_timeout", "network_unreachable", "connectivity_probe_failed", "dns_leak_detected",
     "native_host_error", "unknown"},
    {"none", "unhandledFrameworkError", "unhandledPlatformError", "permissionDenied",
     "authenticationRequired", "runtimeBundleInvalid", "tunnelStartFailed", "connectionTimeout",
     "networkUnreachable", "connectivityProbeFailed", "dnsLeakDetected", "nativeHostError",
     "unknown"},
    "ClientObservabilityFailureClass"};

template <typename E, std::size_t N>
QString textOf(const EnumNames<E, N>& names, E v) {
  // Gives the enum's name, a dot and the camelCase name, such as "ClientObservabilityPhase.idle"
  // for index 0. This form is for display; the wire form comes from wireName.
  return QStringLiteral("%1.%2").arg(QLatin1String(names.enumName),
                                     QLatin1String(names.names[static_cast<std::size_t>(v)]));
}

// The value whose wire name equals the text exactly, else "Client
// observability <label> is invalid".
template <typename E, std::size_t N>
E parseObservabilityEnum(const Json* value, const EnumNames<E, N>& names, const char* label) {
  // The inverse of wireName: the position of the matching text becomes the value, so
  // "connection_failure" at index 1 of kKinds gives the enumerator numbered 1.
  if (value != nullptr && value->is_string()) {
    const auto& text = value->get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (text == names.wire[i]) return static_cast<E>(i);
    }
  }
  raiseFormat(QStringLiteral("Client observability %1 is invalid").arg(QLatin1String(label)));
}

bool hasExactKeys(const Json& json, std::initializer_list<std::string_view> keys) {
  // With equal sizes and every listed key present, no room is left for an extra one. This holds as
  // long as the caller's list has no repeats.
  if (!json.is_object() || json.size() != keys.size()) return false;
  for (std::string_view key : keys) {
    if (!json.contains(key)) return false;
  }
  return true;
}

bool isStringEqual(const Json* v, const char* text) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == text;
}

bool isDiagnosticsId(const QString& text) {
  // The limit counts UTF-16 units; since ASCII alone is allowed, an accepted id has as many bytes
  // as units.
  if (text.isEmpty() || text.size() > 128) return false;
  for (QChar c : text) {
    const char16_t u = c.unicode();
    if (!isAsciiAlnum(u) && u != u'_' && u != u'-') return false;
  }
  return true;
}

bool parsesAsDateTime(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  // An empty result and an exception both become false, which lets the callers raise their own
  // message instead of the date parser's.
  try {
    return parseDateTime(value).has_value();
  } catch (const FormatException&) {
    return false;
  }
}

// Absent or null gives none; else a non-empty text of at most maxUnits
// UTF-16 units without control characters, or "Client diagnostics <key> is
// invalid".
std::optional<QString> validatedOptionalLabel(const Json& json, const char* key,
                                              qsizetype maxUnits) {
  const Json* v = member(json, key);
  if (isAbsent(v)) return std::nullopt;
  if (v->is_string()) {
    const QString text = qs(v->get_ref<const std::string&>());
    if (!text.isEmpty() && text.size() <= maxUnits && !hasControlCharacter(text)) return text;
  }
  raiseFormat(QStringLiteral("Client diagnostics %1 is invalid").arg(QLatin1String(key)));
}

}  // namespace

// All or nothing: one item that is no string fails the list. An empty array is valid and gives an
// empty list.
QStringList parseClientScopes(const Json& value) {
  if (!value.is_array()) raiseScopes();
  QStringList scopes;
  scopes.reserve(static_cast<qsizetype>(value.size()));
  for (const Json& item : value) {
    if (!item.is_string()) raiseScopes();
    scopes.append(qs(item.get_ref<const std::string&>()));
  }
  return scopes;
}

// Tells two outcomes apart. None means that the token says nothing about scopes: it does not have
// three parts, its payload is no object, or neither claim is there. An empty list means that there
// was something to read but it could not be used, such as bad base64url, bad UTF-8, bad JSON or a
// claim that is no string list. It does not raise a format error for any of these.
std::optional<QStringList> clientScopesFromAccessToken(const QString& accessToken) {
  const QStringList parts = accessToken.split(QLatin1Char('.'));
  if (parts.size() != 3) return std::nullopt;
  const auto unreadable = [] { return std::optional<QStringList>{QStringList{}}; };
  const auto bytes = decodeBase64Url(parts[1]);
  if (!bytes) return unreadable();
  // Stateless makes a sequence cut off at the end count as an error, instead of being held back
  // for a further call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(*bytes);
  if (decoder.hasError()) return unreadable();
  Json payload;
  try {
    payload = Json::parse(utf8(text));
  } catch (const Json::exception&) {
    return unreadable();
  }
  if (!payload.is_object()) return std::nullopt;
  const Json* claim = nullptr;
  // "scp" wins whenever the key exists. If its value is malformed, the result is an empty list and
  // "scopes" is not tried.
  if (auto it = payload.find("scp"); it != payload.end()) {
    claim = &*it;
  } else if (auto it2 = payload.find("scopes"); it2 != payload.end()) {
    claim = &*it2;
  } else {
    return std::nullopt;
  }
  try {
    return parseClientScopes(*claim);
  } catch (const FormatException&) {
    return unreadable();
  }
}

std::int64_t readPositiveTtlSeconds(const Json& reply) {
  const Json* v = member(reply, "expires_in");
  const auto invalid = [] {
    raiseFormat(QStringLiteral("expires_in must be a positive integer <= 86400"));
  };
  if (v == nullptr) invalid();
  // Must come before the general integer branch, which is also true for unsigned numbers: there a
  // value above the signed range would wrap to a negative one before the comparison.
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n == 0 || n > static_cast<std::uint64_t>(kMaxAccessTtlSeconds)) invalid();
    return static_cast<std::int64_t>(n);
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n <= 0 || n > kMaxAccessTtlSeconds) invalid();
    return n;
  }
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // A whole number written as a float passes, so 3600.0 gives 3600 while 3600.5 is refused. The
    // finite and range tests come before the cast below, which is undefined for a double that does
    // not fit.
    if (!std::isfinite(d) || d <= 0 || d > static_cast<double>(kMaxAccessTtlSeconds) ||
        d != std::trunc(d)) {
      invalid();
    }
    return static_cast<std::int64_t>(d);
  }
  invalid();
  // Not reached, as invalid() raises; the lambda is not marked noreturn, so the function still
  // needs a return here.
  return 0;
}

ClientAuthSession ClientAuthSession::fromJson(const Json& reply, UtcMicros issuedAt) {
  const std::int64_t ttl = readPositiveTtlSeconds(reply);
  const Json& session = readJsonMap(reply, "session");
  ClientAuthSession s;
  // Counted from `issuedAt`, which the caller supplies, and not from a clock read here. With
  // `expires_in` at 3600 the access token ends one hour after it.
  s.accessExpiresAt = issuedAt + std::chrono::seconds{ttl};
  const auto refreshAt = parseDateTime(member(reply, "refresh_expires_at"));
  s.refreshExpiresAt = refreshAt ? *refreshAt : issuedAt + kDefaultRefreshTtl;
  if (s.refreshExpiresAt <= issuedAt) {
    raiseFormat(QStringLiteral("refresh_expires_at must be after issued_at"));
  }
  // Exactly 45 days passes. The check above has already ruled out a difference of zero or less.
  if (s.refreshExpiresAt - issuedAt > kMaxRefreshTtl) {
    raiseFormat(QStringLiteral("refresh_expires_at exceeds maximum TTL"));
  }
  s.accessToken = readRequiredString(reply, "access_token");
  s.refreshToken = readRequiredString(reply, "refresh_token");
  s.sessionId = readRequiredString(session, "session_id");
  s.clientDeviceId = readRequiredString(session, "client_device_id");
  // Scopes in the reply take precedence, and a malformed list there raises, whereas a malformed
  // claim in the token gives an empty list. The fallback reads s.accessToken, so that must be
  // filled in first.
  if (const Json* scopes = member(reply, "scopes"); !isAbsent(scopes)) {
    s.scopes = parseClientScopes(*scopes);
  } else {
    s.scopes = clientScopesFromAccessToken(s.accessToken);
  }
  return s;
}

Json ClientRefreshRecovery::toJson() const {
  Json j = Json::object();
  j["challenge"] = utf8(challenge);
  j["session_id"] = utf8(sessionId);
  j["client_device_id"] = utf8(clientDeviceId);
  // The key is left out when there is no verifier, instead of being sent as null.
  if (codeVerifier) j["code_verifier"] = utf8(*codeVerifier);
  return j;
}

QString redactedIdentifier(const std::optional<QString>& text) {
  // Trimming first makes unset, empty and blank text look the same to redactedPresence.
  return redactedPresence(text ? trimUnicode(*text) : QString());
}

// The pointer refers to a string literal in the table, so it stays valid for the whole run and
// callers must not free it.
const char* wireName(ClientObservabilityEventKind v) {
  return kKinds.wire[static_cast<std::size_t>(v)];
}
const char* wireName(ClientObservabilityPhase v) {
  return kPhases.wire[static_cast<std::size_t>(v)];
}
const char* wireName(ClientObservabilityFailureClass v) {
  return kFailureClasses.wire[static_cast<std::size_t>(v)];
}
QString toString(ClientObservabilityEventKind v) {
  return textOf(kKinds, v);
}
QString toString(ClientObservabilityPhase v) {
  return textOf(kPhases, v);
}
QString toString(ClientObservabilityFailureClass v) {
  return textOf(kFailureClasses, v);
}

ClientObservabilityEvent ClientObservabilityEvent::fromJson(const Json& json) {
  // Runs first, and also settles that the value is an object with all six keys. The checks below
  // then deal with wrong values, not with absent ones.
  if (!hasExactKeys(
          json, {"format", "event_id", "event_kind", "occurred_at", "phase", "failure_class"})) {
    raiseFormat(QStringLiteral("Client observability event must contain only the defined fields"));
  }
  if (!isStringEqual(member(json, "format"), kFormat)) {
    raiseFormat(QStringLiteral("Client observability event format is invalid"));
  }
  ClientObservabilityEvent e;
  const Json* id = member(json, "event_id");
  // The whole text must match: 32 hex digits of 4 bits each make the 128 bits, and upper-case
  // digits are refused.
  if (id == nullptr || !id->is_string() ||
      !matchesWhole(qs(id->get_ref<const std::string&>()), "[a-f0-9]{32}")) {
    raiseFormat(QStringLiteral("Client observability event id must be 128-bit lowercase hex"));
  }
  e.eventId = qs(id->get_ref<const std::string&>());
  const Json* at = member(json, "occurred_at");
  // Tested first so that a bad time gives this message; the second parse below can then be
  // dereferenced directly.
  if (!parsesAsDateTime(at)) {
    raiseFormat(QStringLiteral("Client observability event timestamp is invalid"));
  }
  e.occurredAt = *parseDateTime(at);
  e.eventKind = parseObservabilityEnum(member(json, "event_kind"), kKinds, "event_kind");
  e.phase = parseObservabilityEnum(member(json, "phase"), kPhases, "phase");
  e.failureClass =
      parseObservabilityEnum(member(json, "failure_class"), kFailureClasses, "failure_class");
  return e;
}

// Writes the same six keys that fromJson insists on. A field added here must be added to the key
// list there too, or the event could no longer be read back.
Json ClientObservabilityEvent::toJson() const {
  Json j = Json::object();
  j["format"] = kFormat;
  j["event_id"] = utf8(eventId);
  j["event_kind"] = wireName(eventKind);
  j["occurred_at"] = writeInstant(occurredAt);
  j["phase"] = wireName(phase);
  j["failure_class"] = wireName(failureClass);
  return j;
}

// `name` goes into the message alone, so the same rule can serve several fields and still say
// which one failed.
QString validatedClientDiagnosticsId(const Json* value, const QString& name) {
  if (value != nullptr && value->is_string()) {
    QString text = qs(value->get_ref<const std::string&>());
    if (isDiagnosticsId(text)) return text;
  }
  raiseFormat(QStringLiteral("Client diagnostics %1 is invalid").arg(name));
}

ClientDiagnosticsUploadReceipt ClientDiagnosticsUploadReceipt::fromJson(const Json& json) {
  const auto invalid = [] {
    raiseFormat(QStringLiteral("Client diagnostics upload receipt is invalid"));
  };
  // These keys must be present, but contains() also accepts a null value; the check of each field
  // further down refuses that.
  static constexpr std::array<std::string_view, 8> kRequired{
      "format",          "status",     "attachment_id",  "ticket_id",
      "checksum_sha256", "expires_at", "retention_days", "delete_supported"};
  static constexpr std::array<std::string_view, 2> kOptional{"support_tag", "correlation_handle"};
  if (!json.is_object()) invalid();
  for (std::string_view key : kRequired) {
    if (!json.contains(key)) invalid();
  }
  // Goes over the keys actually received, so a key in neither list fails the receipt. A new field
  // from the backend has to be added to one of the lists before it is accepted.
  for (const auto& [key, _] : json.items()) {
    bool known = false;
    for (std::string_view k : kRequired) known = known || key == k;
    for (std::string_view k : kOptional) known = known || key == k;
    if (!known) invalid();
  }
  if (!isStringEqual(member(json, "format"), kFormat) ||
      !isStringEqual(member(json, "status"), "accepted")) {
    invalid();
  }
  ClientDiagnosticsUploadReceipt r;
  r.attachmentId =
      validatedClientDiagnosticsId(member(json, "attachment_id"), QStringLiteral("attachment_id"));
  r.ticketId = validatedClientDiagnosticsId(member(json, "ticket_id"), QStringLiteral("ticket_id"));
  const Json* checksum = member(json, "checksum_sha256");
  if (checksum == nullptr || !checksum->is_string() ||
      !matchesWhole(qs(checksum->get_ref<const std::string&>()), "[a-f0-9]{64}")) {
    raiseFormat(QStringLiteral("Client diagnostics receipt checksum is invalid"));
  }
  const Json* retention = member(json, "retention_days");
  const Json* deleteSupported = member(json, "delete_supported");
  // Needs an integer from 1 to 365, so 30.0 is refused here although `expires_in` would accept
  // that form. An unsigned number beyond the signed range turns negative when read and fails the
  // lower bound.
  const bool retentionOk = retention != nullptr && retention->is_number_integer() &&
                           retention->get<std::int64_t>() >= 1 &&
                           retention->get<std::int64_t>() <= 365;
  // One message covers three fields. The expiry must parse, but the record does not keep it.
  if (!parsesAsDateTime(member(json, "expires_at")) || !retentionOk || deleteSupported == nullptr ||
      !deleteSupported->is_boolean()) {
    raiseFormat(QStringLiteral("Client diagnostics receipt retention is invalid"));
  }
  // The range check above makes the narrowing to int lossless.
  r.retentionDays = static_cast<int>(retention->get<std::int64_t>());
  r.deleteSupported = deleteSupported->get<bool>();
  r.supportTag = validatedOptionalLabel(json, "support_tag", 80);
  // Checked for its form and then dropped: a malformed handle fails the receipt, while a valid one
  // leaves no trace in the record.
  validatedOptionalLabel(json, "correlation_handle", 160);
  return r;
}

ClientDiagnosticsDeleteReceipt ClientDiagnosticsDeleteReceipt::fromJson(const Json& json) {
  // Allows exactly these three keys, without the optional ones an upload receipt may carry. The
  // key check comes first; a wrong format or status gives the same message, while a bad id gets
  // its own below.
  if (!hasExactKeys(json, {"format", "status", "attachment_id"}) ||
      !isStringEqual(member(json, "format"), kFormat) ||
      !isStringEqual(member(json, "status"), "deleted")) {
    raiseFormat(QStringLiteral("Client diagnostics delete receipt is invalid"));
  }
  ClientDiagnosticsDeleteReceipt r;
  r.attachmentId =
      validatedClientDiagnosticsId(member(json, "attachment_id"), QStringLiteral("attachment_id"));
  return r;
}

}  // namespace qm::client::network
