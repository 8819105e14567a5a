#pragma once
// One signed-in session as the client holds and stores it: the backend's
// tokens with their expiry instants, the session and client device ids, and
// the scopes the access token grants. Records are plain immutable values.
//
// Stored form under "session_record_v1": one compact JSON object with the
// members scopes (only when the record has a scope list), accessToken,
// refreshToken, accessExpiresAt, refreshExpiresAt, sessionId, clientDeviceId
// (and refreshRecovery while a refresh recovery is pending, which the reader
// ignores). The exact text {"signedOut":true} under the same key is the
// signed-out marker: it forbids any older copy of the session.

#include <QString>
#include <QStringList>

#include <optional>

#include "client/core/client_error.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {
struct ClientAuthSession;
}

namespace qm::client::session {

inline constexpr char kSessionRecordKey[] = "session_record_v1";
inline constexpr char kSignedOutMarker[] = "{\"signedOut\":true}";
inline constexpr char kAuthMethodKey[] = "qm_auth_method";

// How the held session was obtained, as the screens see it.
enum class AuthMethod { browserAuth, activationCode, unknown };

// "browserAuth", "activationCode" or "unknown".
QString authMethodName(AuthMethod method);

// The same three ways as stored under "qm_auth_method".
enum class StoredAuthMethod { browserAuth, activationCode, unknown };

// "browser_auth", "activation_code" or "unknown".
QString storageText(StoredAuthMethod method);
// The member whose storage text equals `text` exactly (no trimming, case
// kept); an absent or unknown text gives unknown.
StoredAuthMethod storedAuthMethodFromStorage(const std::optional<QString>& text);
AuthMethod toAuthMethod(StoredAuthMethod method);

class SessionRecord {
 public:
  struct Fields {
    QString accessToken;
    QString refreshToken;
    UtcInstant accessExpiresAt{};
    UtcInstant refreshExpiresAt{};
    QString sessionId;
    QString clientDeviceId;
    // Absent: the grants were not given, which restricts nothing.
    std::optional<QStringList> scopes{};
  };

  explicit SessionRecord(Fields fields) : f_(std::move(fields)) {}

  // The reply's values; without a scope list in the reply, the scopes the
  // access token names.
  static SessionRecord fromAuthSession(const network::ClientAuthSession& reply);

  const QString& accessToken() const { return f_.accessToken; }
  const QString& refreshToken() const { return f_.refreshToken; }
  UtcInstant accessExpiresAt() const { return f_.accessExpiresAt; }
  UtcInstant refreshExpiresAt() const { return f_.refreshExpiresAt; }
  const QString& sessionId() const { return f_.sessionId; }
  const QString& clientDeviceId() const { return f_.clientDeviceId; }
  const std::optional<QStringList>& scopes() const { return f_.scopes; }

 private:
  Fields f_;
};

// Both present and equal in every value, scope lists element by element (two
// absent lists are equal, an absent and a present one are not).
bool sameSession(const std::optional<SessionRecord>& a, const std::optional<SessionRecord>& b);

// The stored form of a record, without a refresh recovery.
QString encodeSessionRecordEnvelope(const SessionRecord& record);

// The record of a stored text; none when the text is not a JSON object, a
// text member is missing or not a string, an instant does not parse, or
// `scopes` is neither absent, null nor a list of strings. A missing or null
// `scopes` takes the scopes the access token names. The texts are taken as
// they are.
std::optional<SessionRecord> parseSessionRecordEnvelope(const QString& stored);

// An instant as stored texts write it: ISO 8601 in UTC with milliseconds,
// microseconds when there are any, and "Z".
QString storedInstantText(UtcInstant instant);
// An ISO 8601 date-time converted to UTC; a text without a zone designator
// counts as local time.
std::optional<UtcInstant> parseStoredInstant(const QString& text);

// A newer session, principal or request took over the operation; callers
// drop its result quietly.
class SessionOperationCancelled : public ClientException {
 public:
  SessionOperationCancelled();
  QString typeName() const override;
  // "Session operation superseded"
  QString text() const;
};

// The secure vault failed to take the session.
class SessionVaultUnavailableException : public ClientException {
 public:
  SessionVaultUnavailableException();
  QString typeName() const override;
  // "SessionVaultUnavailableException"
  QString text() const;
};

// The account data name another device than the session's own.
class SessionIdentityMismatchException : public ClientException {
 public:
  SessionIdentityMismatchException();
  QString typeName() const override;
  // "SessionIdentityMismatchException: current session device mismatch"
  QString text() const;
};

}  // namespace qm::client::session
