/*
 * Converts a session between the backend's reply, the in-memory record and the JSON text that is
 * stored, and gives the sign-in methods and session errors their fixed texts. Encoding and parsing
 * mirror each other: instants go out through one helper and come back through its counterpart,
 * under the same member names. Parsing is all or nothing, so a damaged text yields no record
 * instead of a partly filled one. Records made from a reply and from storage share one fallback,
 * reading the scopes out of the access token when no list is given.
 */
#include "client/app/features/session/domain/session_record.hpp"

#include <QDateTime>

#include <nlohmann/json.hpp>

#include "client/app/core/network/session_records.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::session {

namespace {

using Json = nlohmann::ordered_json;

std::string utf8(const QString& text) {
  return text.toStdString();
}

// A missing member and one of another type both give null. The pointer refers into the object, so
// the object must outlive it and stay unchanged while it is used.
const Json* stringMember(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

QString textOf(const Json& value) {
  // get_ref throws when the value is not a string, so callers test the type first.
  return QString::fromStdString(value.get_ref<const std::string&>());
}

}  // namespace

QString authMethodName(AuthMethod method) {
  switch (method) {
    case AuthMethod::browserAuth:
      return QStringLiteral("browserAuth");
    case AuthMethod::activationCode:
      return QStringLiteral("activationCode");
    case AuthMethod::unknown:
      break;
  }
  // Reached by unknown and by a value outside the enum. The switch has no default, which lets a
  // compiler with switch warnings point out a newly added member.
  return QStringLiteral("unknown");
}

QString storageText(StoredAuthMethod method) {
  switch (method) {
    case StoredAuthMethod::browserAuth:
      return QStringLiteral("browser_auth");
    case StoredAuthMethod::activationCode:
      return QStringLiteral("activation_code");
    case StoredAuthMethod::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

StoredAuthMethod storedAuthMethodFromStorage(const std::optional<QString>& text) {
  if (!text) return StoredAuthMethod::unknown;
  // Comparing against storageText keeps reading and writing in step. A new method must also join
  // this list, or its stored text would read back as unknown.
  for (auto method : {StoredAuthMethod::browserAuth, StoredAuthMethod::activationCode,
                      StoredAuthMethod::unknown}) {
    if (*text == storageText(method)) return method;
  }
  return StoredAuthMethod::unknown;
}

AuthMethod toAuthMethod(StoredAuthMethod method) {
  switch (method) {
    case StoredAuthMethod::browserAuth:
      return AuthMethod::browserAuth;
    case StoredAuthMethod::activationCode:
      return AuthMethod::activationCode;
    case StoredAuthMethod::unknown:
      break;
  }
  return AuthMethod::unknown;
}

// A list that is present but empty is kept as an empty grant; only an absent one is replaced by
// the scopes from the token.
SessionRecord SessionRecord::fromAuthSession(const network::ClientAuthSession& reply) {
  return SessionRecord(Fields{
      .accessToken = reply.accessToken,
      .refreshToken = reply.refreshToken,
      .accessExpiresAt = reply.accessExpiresAt,
      .refreshExpiresAt = reply.refreshExpiresAt,
      .sessionId = reply.sessionId,
      .clientDeviceId = reply.clientDeviceId,
      .scopes =
          reply.scopes ? reply.scopes : network::clientScopesFromAccessToken(reply.accessToken),
  });
}

bool sameSession(const std::optional<SessionRecord>& a, const std::optional<SessionRecord>& b) {
  // Two absent records also count as different, so a false result does not prove that a session
  // was replaced.
  if (!a || !b) return false;
  return a->sessionId() == b->sessionId() && a->clientDeviceId() == b->clientDeviceId() &&
         a->accessToken() == b->accessToken() && a->refreshToken() == b->refreshToken() &&
         a->accessExpiresAt() == b->accessExpiresAt() &&
         a->refreshExpiresAt() == b->refreshExpiresAt() && a->scopes() == b->scopes();
}

QString storedInstantText(UtcInstant instant) {
  return formatIso8601Utc(instant);
}

std::optional<UtcInstant> parseStoredInstant(const QString& text) {
  const auto parsed = parseIso8601(text);
  if (!parsed) return std::nullopt;
  // A designator cannot follow another one, so a text that still parses with
  // "Z" appended had none: its fields are a wall-clock time of this machine.
  if (!parseIso8601(QString(text + QLatin1Char('Z')))) return parsed;
  using namespace std::chrono;
  // Takes the wall-clock fields apart again to reread them as local time. On a machine two hours
  // ahead of UTC, a stored 10:20:30.25 becomes 08:20:30.25 UTC. Rounding down to the day keeps the
  // time of day non-negative for instants before 1970 as well.
  const auto days = floor<std::chrono::days>(*parsed);
  const year_month_day ymd{days};
  const hh_mm_ss<microseconds> tod{*parsed - days};
  const QDate date(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                   static_cast<int>(unsigned(ymd.day())));
  const QTime time(static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                   static_cast<int>(tod.seconds().count()));
  const QDateTime local(date, time, Qt::LocalTime);
  if (!local.isValid()) return std::nullopt;
  // The local time was built from whole seconds only, so the fraction is added back here; without
  // it, .25 would be lost.
  return UtcInstant{seconds{local.toSecsSinceEpoch()}} + tod.subseconds();
}

QString encodeSessionRecordEnvelope(const SessionRecord& record) {
  // This JSON type keeps insertion order, so the order of the assignments below is the order of
  // the members in the stored text.
  Json object = Json::object();
  if (record.scopes()) {
    Json scopes = Json::array();
    for (const QString& scope : *record.scopes()) scopes.push_back(utf8(scope));
    object["scopes"] = std::move(scopes);
  }
  object["accessToken"] = utf8(record.accessToken());
  object["refreshToken"] = utf8(record.refreshToken());
  object["accessExpiresAt"] = utf8(storedInstantText(record.accessExpiresAt()));
  object["refreshExpiresAt"] = utf8(storedInstantText(record.refreshExpiresAt()));
  object["sessionId"] = utf8(record.sessionId());
  object["clientDeviceId"] = utf8(record.clientDeviceId());
  // An indent of -1 gives compact output, and non-ASCII characters stay as UTF-8. The replace
  // handler substitutes invalid UTF-8, where the default one would throw.
  return QString::fromStdString(object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::optional<SessionRecord> parseSessionRecordEnvelope(const QString& stored) {
  Json object;
  // Only the parse itself needs guarding: the later reads check for presence and type before they
  // touch a value.
  try {
    object = Json::parse(stored.toStdString());
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  if (!object.is_object()) return std::nullopt;
  // These six pointers refer into the parsed object, which is therefore left unmodified until the
  // record has been built.
  const Json* access = stringMember(object, "accessToken");
  const Json* refresh = stringMember(object, "refreshToken");
  const Json* sessionId = stringMember(object, "sessionId");
  const Json* clientDeviceId = stringMember(object, "clientDeviceId");
  const Json* accessExpires = stringMember(object, "accessExpiresAt");
  const Json* refreshExpires = stringMember(object, "refreshExpiresAt");
  // The signed-out marker ends here: it is a valid JSON object but has none of these members, so
  // it gives no record.
  if (!access || !refresh || !sessionId || !clientDeviceId || !accessExpires || !refreshExpires) {
    return std::nullopt;
  }
  const auto accessExpiresAt = parseStoredInstant(textOf(*accessExpires));
  const auto refreshExpiresAt = parseStoredInstant(textOf(*refreshExpires));
  if (!accessExpiresAt || !refreshExpiresAt) return std::nullopt;
  std::optional<QStringList> scopes;
  const auto scopesIt = object.find("scopes");
  // An empty array is a real, empty list and does not fall back to the token. One entry that is
  // not a string rejects the whole record, not just that entry.
  if (scopesIt != object.end() && !scopesIt->is_null()) {
    if (!scopesIt->is_array()) return std::nullopt;
    QStringList list;
    for (const Json& scope : *scopesIt) {
      if (!scope.is_string()) return std::nullopt;
      list.push_back(textOf(scope));
    }
    scopes = std::move(list);
  } else {
    scopes = network::clientScopesFromAccessToken(textOf(*access));
  }
  return SessionRecord(SessionRecord::Fields{
      .accessToken = textOf(*access),
      .refreshToken = textOf(*refresh),
      .accessExpiresAt = *accessExpiresAt,
      .refreshExpiresAt = *refreshExpiresAt,
      .sessionId = textOf(*sessionId),
      .clientDeviceId = textOf(*clientDeviceId),
      .scopes = std::move(scopes),
  });
}

SessionOperationCancelled::SessionOperationCancelled()
    : ClientException(QStringLiteral("Session operation superseded")) {}
QString SessionOperationCancelled::typeName() const {
  return QStringLiteral("SessionOperationCancelled");
}
QString SessionOperationCancelled::text() const {
  return message();
}

// The base message is left empty, which is why text() returns the type name alone.
SessionVaultUnavailableException::SessionVaultUnavailableException() : ClientException({}) {}
QString SessionVaultUnavailableException::typeName() const {
  return QStringLiteral("SessionVaultUnavailableException");
}
QString SessionVaultUnavailableException::text() const {
  return typeName();
}

SessionIdentityMismatchException::SessionIdentityMismatchException()
    : ClientException(QStringLiteral("current session device mismatch")) {}
QString SessionIdentityMismatchException::typeName() const {
  return QStringLiteral("SessionIdentityMismatchException");
}
QString SessionIdentityMismatchException::text() const {
  return typeName() + QStringLiteral(": ") + message();
}

}  // namespace qm::client::session
