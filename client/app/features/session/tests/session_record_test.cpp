/*
 * Pins the text form in which a session is stored, the scope rule that decides VPN use, and the
 * texts of a few enums and exceptions. Records from one helper are encoded, compared with the
 * exact expected text and parsed back, while hand-written texts go through the same parser to show
 * which shapes it refuses. The state tests put such records into the authenticated factory, so
 * stored scopes and the payload of the access token both lead to a canUseVpn answer. The tests
 * share no objects; the one that changes the process-wide TZ variable restores it.
 */
#include "client/app/features/session/domain/session_record.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

#include "client/app/features/session/domain/session_state.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;

// A three-part token whose payload is `payload`.
QString tokenWith(const char* payload) {
  // Base64url without trailing "=" is the encoding of a JWT part. Only the middle part carries
  // data; "h" and "s" merely make the count of parts three.
  return QStringLiteral("h.") +
         QString::fromLatin1(QByteArray(payload).toBase64(QByteArray::Base64UrlEncoding |
                                                          QByteArray::OmitTrailingEquals)) +
         QStringLiteral(".s");
}

// Dereferences the parse result unchecked, so it must only be given texts that parse.
UtcInstant at(const char* text) {
  return *parseIso8601(QString::fromLatin1(text));
}

// The token "a.b" has two parts and so no scopes of its own, which leaves the argument as the only
// source of scopes. The microseconds in the access expiry would expose a store that rounds to
// milliseconds.
SessionRecord record(std::optional<QStringList> scopes) {
  return SessionRecord({.accessToken = QStringLiteral("a.b"),
                        .refreshToken = QStringLiteral("r-1"),
                        .accessExpiresAt = at("2026-03-01T10:00:00.123456Z"),
                        .refreshExpiresAt = at("2026-04-01T00:00:00Z"),
                        .sessionId = QStringLiteral("s-1"),
                        .clientDeviceId = QStringLiteral("cd-1"),
                        .scopes = std::move(scopes)});
}

TEST(SessionRecordStoredForm, WritesTheMembersInOrderAndReadsBackTheSameSession) {
  const auto withScopes = record(QStringList{QStringLiteral("vpn:session")});
  const QString text = encodeSessionRecordEnvelope(withScopes);
  // The whole text is compared, so a changed member order fails even where the parser would still
  // read it. The fraction has six digits when microseconds are set and three otherwise:
  // 10:00:00.123456Z stays as it is, 00:00:00Z becomes 00:00:00.000Z.
  EXPECT_EQ(text.toStdString(),
            R"({"scopes":["vpn:session"],"accessToken":"a.b","refreshToken":"r-1",)"
            R"("accessExpiresAt":"2026-03-01T10:00:00.123456Z",)"
            R"("refreshExpiresAt":"2026-04-01T00:00:00.000Z","sessionId":"s-1",)"
            R"("clientDeviceId":"cd-1"})");
  EXPECT_TRUE(sameSession(parseSessionRecordEnvelope(text), withScopes));

  // No scope list, no member; a two-part token names none, so none come back.
  const auto withoutScopes = record(std::nullopt);
  const QString bare = encodeSessionRecordEnvelope(withoutScopes);
  EXPECT_FALSE(bare.contains(QStringLiteral("scopes")));
  EXPECT_TRUE(sameSession(parseSessionRecordEnvelope(bare), withoutScopes));
  // The two records differ in their scopes alone, so scopes count towards equality.
  EXPECT_FALSE(sameSession(withScopes, withoutScopes));
  // Two absent sessions are not the same session, so a true result also tells the caller that a
  // session exists.
  EXPECT_FALSE(sameSession(std::nullopt, std::nullopt));
}

TEST(SessionRecordStoredForm, ReadsOnlyWellFormedRecords) {
  // Kept without braces so that a case can put another member in front. The spaces in " s " and
  // the +02:00 offset serve the checks after the loop.
  const std::string members =
      R"("accessToken":"a.b","refreshToken":"r","accessExpiresAt":"2026-03-01T10:00:00Z",)"
      R"("refreshExpiresAt":"2026-04-01T00:00:00+02:00","sessionId":" s ","clientDeviceId":"d")";
  struct Case {
    std::string text;
    bool readable;
  };
  // An additional member such as refreshRecovery does no harm, and null scopes are accepted.
  // Scopes of the wrong type spoil the whole record, even when a single number stands among the
  // strings. The last two cases swap the access token for a number and then leave it out.
  const Case cases[] = {
      {"{" + members + "}", true},
      {R"({"scopes":null,)" + members + "}", true},
      {R"({"refreshRecovery":{"x":1},)" + members + "}", true},
      {R"({"scopes":["vpn:session",1],)" + members + "}", false},
      {R"({"scopes":"vpn:session",)" + members + "}", false},
      {R"({"signedOut":true})", false},
      {R"({ "signedOut" : true })", false},
      {"[1]", false},
      {"not json", false},
      {"{" + members + "", false},
      {R"({"accessToken":1,)" + members.substr(members.find("\"refreshToken")) + "}", false},
      {R"({"refreshToken":"r","accessExpiresAt":"2026-03-01T10:00:00Z",)"
       R"("refreshExpiresAt":"2026-04-01T00:00:00Z","sessionId":"s","clientDeviceId":"d"})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseSessionRecordEnvelope(QString::fromStdString(c.text)).has_value(), c.readable);
  }
  // The texts are kept as stored; a zone offset is converted to UTC.
  const auto read = parseSessionRecordEnvelope(QString::fromStdString("{" + members + "}"));
  // Stops the test here on failure, because the next lines dereference the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sessionId(), QStringLiteral(" s "));
  // Midnight on 1 April at +02:00 is 22:00 UTC on 31 March.
  EXPECT_EQ(read->refreshExpiresAt(), at("2026-03-31T22:00:00Z"));
  // Only the access expiry starts with this text, so month 13 lands in that one member, and one
  // bad instant is enough to refuse the record.
  const auto badInstant =
      QString::fromStdString("{" + members + "}")
          .replace(QStringLiteral("2026-03-01T10"), QStringLiteral("2026-13-01T10"));
  EXPECT_FALSE(parseSessionRecordEnvelope(badInstant));
}

TEST(SessionRecordStoredForm, NullScopesWithATwoPartTokenReadAsAbsentAndAllowTheVpn) {
  const auto read = parseSessionRecordEnvelope(QStringLiteral(
      R"({"scopes":null,"accessToken":"a.b","refreshToken":"r",)"
      R"("accessExpiresAt":"2026-03-01T10:00:00Z","refreshExpiresAt":"2026-04-01T00:00:00Z",)"
      R"("sessionId":"s","clientDeviceId":"d"})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->scopes());
  // With scopes neither in the record nor in the token, the state allows the VPN. A scope list
  // that is present but incomplete refuses it, as the table in
  // CanUseVpnNeedsBothVpnScopesOnAnAuthenticatedState shows.
  EXPECT_TRUE(SessionState::authenticated(*read).canUseVpn());
}

// Sets the process's time zone for one test and puts the old one back.
class TimeZoneScope {
 public:
  // The old value has to be read before qputenv overwrites it.
  explicit TimeZoneScope(const char* zone) : had_(qEnvironmentVariableIsSet("TZ")) {
    if (had_) old_ = qgetenv("TZ");
    qputenv("TZ", zone);
    // Makes the C library read TZ again; changing the variable alone need not affect later local
    // time conversions.
    tzset();
  }
  // A variable that was not set is removed again and not set to an empty text, since the C library
  // can treat the two differently.
  ~TimeZoneScope() {
    if (had_) {
      qputenv("TZ", old_);
    } else {
      qunsetenv("TZ");
    }
    tzset();
  }

 private:
  // Kept beside old_ because qgetenv returns an empty array both for an unset variable and for an
  // empty one.
  bool had_;
  QByteArray old_;
};

TEST(SessionRecordStoredForm, AnInstantWithoutZoneIsLocalTime) {
  // POSIX offsets count hours west of UTC as positive, so 10:00 local time is 13:00 UTC. The
  // object needs a name: a temporary would restore the old zone at the end of this statement.
  const TimeZoneScope zone("XYZ3");  // three hours behind UTC, no daylight saving
  EXPECT_EQ(parseStoredInstant(QStringLiteral("2026-03-01T10:00:00.000007")),
            at("2026-03-01T13:00:00.000007Z"));
  // A text with its own zone ignores the local one: 10:00 at +01:00 is 09:00 UTC, whatever TZ
  // says.
  EXPECT_EQ(parseStoredInstant(QStringLiteral("2026-03-01T10:00:00Z")), at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(parseStoredInstant(QStringLiteral("2026-03-01T10:00:00+01:00")),
            at("2026-03-01T09:00:00Z"));
}

TEST(SessionStateTest, CanUseVpnNeedsBothVpnScopesOnAnAuthenticatedState) {
  struct Case {
    const char* name;
    SessionState state;
    bool expected;
  };
  const auto scoped = [](QStringList scopes) {
    return SessionState::authenticated(record(std::move(scopes)));
  };
  // Only status and token are set, so the scopes have to come from the token's payload.
  SessionState tokenOnly{.status = SessionStatus::authenticated,
                         .accessToken = tokenWith(R"({"scp":["vpn:catalog","vpn:session"]})")};
  // Here scp is a string and not an array. That counts as unreadable and refuses the VPN, unlike a
  // token that names no scopes at all.
  SessionState malformedToken{.status = SessionStatus::authenticated,
                              .accessToken = tokenWith(R"({"scp":"vpn:session"})")};
  const Case cases[] = {
      {"only session", scoped({QStringLiteral("vpn:session")}), false},
      {"both and more",
       scoped({QStringLiteral("vpn:catalog"), QStringLiteral("vpn:session"), QStringLiteral("x")}),
       true},
      {"no scopes anywhere", SessionState::authenticated(record(std::nullopt)), true},
      {"scopes from the token", tokenOnly, true},
      {"unreadable token scopes", malformedToken, false},
      {"expired", SessionState::expired(), false},
      {"signed out", SessionState::signedOut(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.state.canUseVpn(), c.expected);
  }
}

TEST(SessionStateTest, FactoriesSetTheirStatusAndMethod) {
  const auto state = SessionState::authenticated(record(std::nullopt), AuthMethod::browserAuth);
  EXPECT_EQ(state.status, SessionStatus::authenticated);
  EXPECT_EQ(state.authMethod, AuthMethod::browserAuth);
  EXPECT_EQ(state.refreshToken, QStringLiteral("r-1"));
  EXPECT_EQ(state.clientDeviceId, QStringLiteral("cd-1"));

  // Adding the error leaves the status at signedOut, so a failed browser sign-in is a signed-out
  // state that carries its cause.
  const auto failed = SessionState::signedOut().withBrowserSignInError(
      std::make_exception_ptr(FormatException(QStringLiteral("x"))));
  EXPECT_EQ(failed.status, SessionStatus::signedOut);
  EXPECT_EQ(failed.authMethod, AuthMethod::unknown);
  EXPECT_TRUE(failed.browserSignInError);
  EXPECT_FALSE(failed.accessToken);
}

TEST(StoredAuthMethodTest, FromStorageMatchesTheExactText) {
  // The match neither trims nor ignores case: one capital letter or a leading space already gives
  // unknown, the same as no stored text.
  const std::pair<std::optional<QString>, StoredAuthMethod> cases[] = {
      {QStringLiteral("browser_auth"), StoredAuthMethod::browserAuth},
      {QStringLiteral("activation_code"), StoredAuthMethod::activationCode},
      {QStringLiteral("Browser_auth"), StoredAuthMethod::unknown},
      {QStringLiteral(" browser_auth"), StoredAuthMethod::unknown},
      {std::nullopt, StoredAuthMethod::unknown},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or(QStringLiteral("<none>")).toStdString());
    EXPECT_EQ(storedAuthMethodFromStorage(text), expected);
  }
  EXPECT_EQ(toAuthMethod(StoredAuthMethod::activationCode), AuthMethod::activationCode);
  // The name differs from the stored text: browserAuth here, browser_auth in storage.
  EXPECT_EQ(authMethodName(AuthMethod::browserAuth), QStringLiteral("browserAuth"));
}

TEST(SessionExceptionsTest, TextForms) {
  // The three forms differ: a bare message, a bare type name, and a type name followed by a
  // message.
  EXPECT_EQ(SessionOperationCancelled().text(), QStringLiteral("Session operation superseded"));
  EXPECT_EQ(SessionVaultUnavailableException().text(),
            QStringLiteral("SessionVaultUnavailableException"));
  EXPECT_EQ(SessionIdentityMismatchException().text(),
            QStringLiteral("SessionIdentityMismatchException: current session device mismatch"));
}

}  // namespace
}  // namespace qm::client::session
