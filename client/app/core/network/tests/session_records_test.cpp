/*
 * Pins the rules for the records around a client session: scopes read from an access token, expiry
 * times, redaction, and the observability and diagnostics records. Most tests take one valid JSON
 * reply, apply a row's changes to a copy, and compare the format error's message with the expected
 * text, where <accepted> means that the read succeeded. Because the messages are compared in full,
 * they also show which check runs first when several could fail. Session expiries are computed
 * from a fixed issue time that is passed in, so the results do not depend on the clock.
 */
#include "client/app/core/network/session_records.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <QByteArray>
#include <nlohmann/json.hpp>

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using namespace std::chrono_literals;
using testing::Change;
using testing::edited;
using testing::formatMessage;
using testing::J;
using testing::Json;

// 2023-11-14T22:13:20Z
const UtcMicros kIssuedAt{std::chrono::seconds{1'700'000'000}};

// Builds a three-part token in which only the middle part varies; the outer two are fixed text.
// The payload is encoded as base64url without padding, the form signed web tokens use. It takes
// raw text rather than a JSON value, so that a case can also encode a payload that is not JSON.
QString tokenWithPayload(const std::string& payloadJson) {
  const QByteArray payload =
      QByteArray::fromStdString(payloadJson)
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringLiteral("aGVhZA.%1.c2ln").arg(QString::fromLatin1(payload));
}

// The access token has no dots, so no scopes can be read from it. Scopes and refresh_expires_at
// are left out, so an unchanged reply exercises the fallback for both.
Json sessionReply() {
  return J(R"({"access_token":"opaque-access","refresh_token":"opaque-refresh",
               "expires_in":3600,"session":{"session_id":"s-1","client_device_id":"d-1"}})");
}

// Two kinds of "no scopes" are kept apart. No value means that the token says nothing about
// scopes: it does not have three parts, its payload is valid JSON but not an object, or the object
// has neither claim. An empty list means that a claim is there but is not a list, or that the
// payload could not be decoded or parsed.
TEST(AccessTokenScopes, ReadsTheMiddlePartOfASignedToken) {
  struct Case {
    const char* name;
    QString token;
    std::optional<QStringList> expected;
  };
  const QStringList both{QStringLiteral("vpn:session"), QStringLiteral("vpn:catalog")};
  // The presence of scp decides, not its content: a null scp gives an empty list rather than no
  // value, and an scp list is used even when scopes is there too. A caller that treated the empty
  // list and no value alike would lose that difference.
  const Case cases[] = {
      {"not three parts", QStringLiteral("opaque"), std::nullopt},
      {"four parts", QStringLiteral("a.b.c.d"), std::nullopt},
      {"scp list", tokenWithPayload(R"({"scp":["vpn:session","vpn:catalog"]})"), both},
      {"scopes list", tokenWithPayload(R"({"scopes":["vpn:session","vpn:catalog"]})"), both},
      {"scp wins over scopes", tokenWithPayload(R"({"scp":["vpn:session"],"scopes":["x"]})"),
       QStringList{QStringLiteral("vpn:session")}},
      {"scp a single text", tokenWithPayload(R"({"scp":"vpn:session"})"), QStringList{}},
      {"scp null", tokenWithPayload(R"({"scp":null})"), QStringList{}},
      {"no claim", tokenWithPayload(R"({"sub":"u"})"), std::nullopt},
      {"payload not an object", tokenWithPayload(R"(["vpn:session"])"), std::nullopt},
      {"payload not JSON", tokenWithPayload("{nope"), QStringList{}},
      {"payload not base64url", QStringLiteral("a.*&^.c"), QStringList{}},
      {"payload not UTF-8",
       QStringLiteral("a.%1.c").arg(QString::fromLatin1(
           QByteArray("\xff\xfe")
               .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))),
       QStringList{}},
  };
  for (const Case& c : cases) {
    // Compares the optionals themselves, so an empty list does not pass for a missing one.
    EXPECT_EQ(clientScopesFromAccessToken(c.token), c.expected) << c.name;
  }
}

TEST(AccessTokenScopes, ParseClientScopesAcceptsOnlyListsOfTexts) {
  // The list keeps the order received; b stays ahead of a.
  EXPECT_EQ(parseClientScopes(J(R"(["b","a"])")),
            (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
  // One element that is not text refuses the whole list instead of being skipped. Unlike the token
  // reader above, which turns a bad claim into an empty list, this parser throws.
  for (const char* bad : {R"(["a",1])", R"("a")", "null", R"({"a":1})"}) {
    EXPECT_EQ(formatMessage([&] { parseClientScopes(J(bad)); }),
              "client scopes must be a string list")
        << bad;
  }
}

// Covers the limits on both lifetimes and the order of the checks. The lifetime is judged before
// the tokens: with expires_in 0 and no access_token, the message is the one about expires_in.
TEST(ClientAuthSessionReader, AppliesTheLifetimeRules) {
  struct Case {
    const char* name;
    std::initializer_list<Change> changes;
    std::string expected;  // "<accepted>" or the message
  };
  // The access limit of 86400 seconds, one day, is itself allowed and 86401 is not. The refresh
  // limit works the same way: 45 days after 2023-11-14T22:13:20Z is 2023-12-29T22:13:20Z, which
  // passes, and one second later fails. At the lower end a refresh expiry equal to the issue time
  // is refused, so it has to be strictly later. A number written 3600.0 is taken as whole, but the
  // text "3600" is not converted.
  const Case cases[] = {
      {"86400 passes", {{"/expires_in", "86400"}}, "<accepted>"},
      {"3600.0 counts as 3600", {{"/expires_in", "3600.0"}}, "<accepted>"},
      {"86401", {{"/expires_in", "86401"}}, "expires_in must be a positive integer <= 86400"},
      {"zero", {{"/expires_in", "0"}}, "expires_in must be a positive integer <= 86400"},
      {"negative", {{"/expires_in", "-5"}}, "expires_in must be a positive integer <= 86400"},
      {"fraction", {{"/expires_in", "1.5"}}, "expires_in must be a positive integer <= 86400"},
      {"text", {{"/expires_in", R"("3600")"}}, "expires_in must be a positive integer <= 86400"},
      {"missing ttl", {{"/expires_in", nullptr}}, "expires_in must be a positive integer <= 86400"},
      {"lifetime before tokens",
       {{"/expires_in", "0"}, {"/access_token", nullptr}},
       "expires_in must be a positive integer <= 86400"},
      {"no session", {{"/session", nullptr}}, "session is required"},
      {"no device id", {{"/session/client_device_id", nullptr}}, "client_device_id is required"},
      {"empty access token", {{"/access_token", R"("")"}}, "access_token is required"},
      {"refresh exactly 45 days",
       {{"/refresh_expires_at", R"("2023-12-29T22:13:20Z")"}},
       "<accepted>"},
      {"refresh a second past 45 days",
       {{"/refresh_expires_at", R"("2023-12-29T22:13:21Z")"}},
       "refresh_expires_at exceeds maximum TTL"},
      {"refresh equal to issue time",
       {{"/refresh_expires_at", R"("2023-11-14T22:13:20Z")"}},
       "refresh_expires_at must be after issued_at"},
      {"refresh not a date", {{"/refresh_expires_at", R"("soon")"}}, "Invalid date-time value"},
      {"scopes with a number",
       {{"/scopes", R"(["vpn:session",1])"}},
       "client scopes must be a string list"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatMessage([&] {
                // The base reply is built anew for each row, so changes do not carry over.
                ClientAuthSession::fromJson(edited(sessionReply(), c.changes), kIssuedAt);
              }),
              c.expected)
        << c.name;
  }
}

TEST(ClientAuthSessionReader, ComputesExpiriesAndScopes) {
  const auto s = ClientAuthSession::fromJson(sessionReply(), kIssuedAt);
  EXPECT_EQ(s.accessExpiresAt, kIssuedAt + 3600s);
  // Without refresh_expires_at in the reply, the refresh token is given 30 days from the issue
  // time, which lies within the 45-day maximum.
  EXPECT_EQ(s.refreshExpiresAt, kIssuedAt + std::chrono::hours{24 * 30});
  EXPECT_EQ(s.sessionId, QStringLiteral("s-1"));
  EXPECT_EQ(s.clientDeviceId, QStringLiteral("d-1"));
  EXPECT_EQ(s.scopes, std::nullopt);  // opaque token, no `scopes`

  // An explicit scopes list is used as sent, in its own order.
  Json withScopes = sessionReply();
  withScopes["scopes"] = Json::array({"b", "a"});
  EXPECT_EQ(ClientAuthSession::fromJson(withScopes, kIssuedAt).scopes,
            (QStringList{QStringLiteral("b"), QStringLiteral("a")}));

  Json signedToken = sessionReply();
  signedToken["access_token"] = tokenWithPayload(R"({"scp":["vpn:session"]})").toStdString();
  // A null scopes member counts as absent, so the reader falls back to the claim in the access
  // token. The value is set to null rather than removed to cover exactly that.
  signedToken["scopes"] = nullptr;
  EXPECT_EQ(ClientAuthSession::fromJson(signedToken, kIssuedAt).scopes,
            QStringList{QStringLiteral("vpn:session")});
}

TEST(SessionRecordWriters, RedactIdentifiersAndWriteTheRecoveryProof) {
  // The count is taken after trimming: the text has six characters, three remain, and the
  // identifier itself does not appear in the output. Blank text and no value give the same marker.
  EXPECT_EQ(redactedIdentifier(QStringLiteral("  abc ")), QStringLiteral("<present:3>"));
  EXPECT_EQ(redactedIdentifier(QStringLiteral("   ")), QStringLiteral("<empty>"));
  EXPECT_EQ(redactedIdentifier(std::nullopt), QStringLiteral("<empty>"));

  // The last field is the optional code verifier. While it is empty its key is left out of the
  // JSON, not written as null; once set, it is appended after the other three.
  ClientRefreshRecovery r{QStringLiteral("c"), QStringLiteral("s"), QStringLiteral("d"), {}};
  EXPECT_EQ(r.toJson().dump(), R"({"challenge":"c","session_id":"s","client_device_id":"d"})");
  r.codeVerifier = QStringLiteral("v");
  EXPECT_EQ(r.toJson().dump(),
            R"({"challenge":"c","session_id":"s","client_device_id":"d","code_verifier":"v"})");
}

// Holds the exact set of keys the reader allows. The time has six fraction digits, so a reader
// that kept only milliseconds would fail the round trip below.
Json eventJson() {
  return J(R"({"format":"quellmark.client-observability-event.v1",
               "event_id":"0123456789abcdef0123456789abcdef","event_kind":"connection_failure",
               "occurred_at":"2026-01-02T03:04:05.123456Z","phase":"connected",
               "failure_class":"dns_leak_detected"})");
}

// The reader is strict: the key set has to match exactly, and the texts are compared without
// trimming or folding case.
TEST(ClientObservabilityEventReader, RefusesWhatItsRulesRefuse) {
  struct Case {
    const char* name;
    std::initializer_list<Change> changes;
    std::string expected;
  };
  // An extra key and a missing key give the same message. An upper-case id has the right length
  // and is still refused, as are "Connected" for its capital and " none" for its leading blank. A
  // numeric time gets the same message as text that is not a date.
  const Case cases[] = {
      {"valid", {}, "<accepted>"},
      {"extra key",
       {{"/note", R"("x")"}},
       "Client observability event must contain only the defined fields"},
      {"missing key",
       {{"/phase", nullptr}},
       "Client observability event must contain only the defined fields"},
      {"format", {{"/format", R"("v2")"}}, "Client observability event format is invalid"},
      {"upper-case id",
       {{"/event_id", R"("0123456789ABCDEF0123456789ABCDEF")"}},
       "Client observability event id must be 128-bit lowercase hex"},
      {"short id",
       {{"/event_id", R"("0123")"}},
       "Client observability event id must be 128-bit lowercase hex"},
      {"time",
       {{"/occurred_at", R"("yesterday")"}},
       "Client observability event timestamp is invalid"},
      {"time not text", {{"/occurred_at", "5"}}, "Client observability event timestamp is invalid"},
      {"kind", {{"/event_kind", R"("appError")"}}, "Client observability event_kind is invalid"},
      {"phase case", {{"/phase", R"("Connected")"}}, "Client observability phase is invalid"},
      {"failure class",
       {{"/failure_class", R"(" none")"}},
       "Client observability failure_class is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        formatMessage([&] { ClientObservabilityEvent::fromJson(edited(eventJson(), c.changes)); }),
        c.expected)
        << c.name;
  }
}

TEST(ClientObservabilityEventReader, RoundTripsWithThreeOrSixFractionDigits) {
  const auto e = ClientObservabilityEvent::fromJson(eventJson());
  EXPECT_EQ(e.eventKind, ClientObservabilityEventKind::connectionFailure);
  EXPECT_EQ(e.phase, ClientObservabilityPhase::connected);
  EXPECT_EQ(e.failureClass, ClientObservabilityFailureClass::dnsLeakDetected);
  // Compares JSON values, so each member has to come back with the text it was read from, the
  // microseconds in occurred_at included.
  EXPECT_EQ(e.toJson(), eventJson());
  EXPECT_EQ(ClientObservabilityEvent::fromJson(e.toJson()), e);

  // A whole second is written with three fraction digits, .000, where the event above kept its
  // six.
  ClientObservabilityEvent whole = e;
  whole.occurredAt = UtcMicros{std::chrono::seconds{1'700'000'000}};
  EXPECT_EQ(whole.toJson()["occurred_at"], "2023-11-14T22:13:20.000Z");
  // toString gives a name qualified by its type, which is not the wire text: the JSON member for
  // this phase is just "connected".
  EXPECT_EQ(toString(ClientObservabilityPhase::connected),
            QStringLiteral("ClientObservabilityPhase.connected"));
}

// Carries the required members only; support_tag and correlation_handle are optional and are added
// by the rows that test them.
Json uploadReceipt() {
  return J(R"({"format":"quellmark.client-diagnostics-upload-receipt.v1","status":"accepted",
               "attachment_id":"att_1","ticket_id":"T-9",
               "checksum_sha256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
               "expires_at":"2026-02-01T00:00:00Z","retention_days":30,"delete_supported":true})");
}

TEST(ClientDiagnosticsReceipts, UploadReceiptRules) {
  // Lengths are chosen at the limits: a tag of 81 and an id of 129 characters are refused, while a
  // handle of 160 is accepted. The quotes are part of the strings because a change takes JSON
  // text. They are named variables, not temporaries, so that the c_str() pointers in the rows stay
  // valid through the loop.
  const std::string tag81(81, 'x');
  const std::string longTag = "\"" + tag81 + "\"";
  const std::string handle160 = "\"" + std::string(160, 'h') + "\"";
  const std::string id129 = "\"" + std::string(129, 'a') + "\"";
  struct Case {
    const char* name;
    std::initializer_list<Change> changes;
    std::string expected;
  };
  // Faults in the shape, such as an unknown key, a missing key or a wrong status, share the
  // general message. Retention, expiry and the delete flag share another, so a failure there does
  // not say which of the three was wrong. A null label is taken as absent, but an empty one is
  // refused. Retention has to be an integer token: 30.0 fails here, although 3600.0 passes as a
  // session lifetime.
  const Case cases[] = {
      {"minimal", {}, "<accepted>"},
      {"with labels",
       {{"/support_tag", R"("QM-1")"}, {"/correlation_handle", handle160.c_str()}},
       "<accepted>"},
      {"null labels", {{"/support_tag", "null"}}, "<accepted>"},
      {"unknown key", {{"/note", "1"}}, "Client diagnostics upload receipt is invalid"},
      {"missing key", {{"/ticket_id", nullptr}}, "Client diagnostics upload receipt is invalid"},
      {"status", {{"/status", R"("deleted")"}}, "Client diagnostics upload receipt is invalid"},
      {"attachment id",
       {{"/attachment_id", R"("a/b")"}},
       "Client diagnostics attachment_id is invalid"},
      {"attachment id 129",
       {{"/attachment_id", id129.c_str()}},
       "Client diagnostics attachment_id is invalid"},
      {"ticket id", {{"/ticket_id", "7"}}, "Client diagnostics ticket_id is invalid"},
      {"upper-case checksum",
       {{"/checksum_sha256",
         R"("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef")"}},
       "Client diagnostics receipt checksum is invalid"},
      {"retention 0",
       {{"/retention_days", "0"}},
       "Client diagnostics receipt retention is invalid"},
      {"retention 366",
       {{"/retention_days", "366"}},
       "Client diagnostics receipt retention is invalid"},
      {"retention real",
       {{"/retention_days", "30.0"}},
       "Client diagnostics receipt retention is invalid"},
      {"expiry",
       {{"/expires_at", R"("later")"}},
       "Client diagnostics receipt retention is invalid"},
      {"delete flag",
       {{"/delete_supported", R"("true")"}},
       "Client diagnostics receipt retention is invalid"},
      {"tag of 81",
       {{"/support_tag", longTag.c_str()}},
       "Client diagnostics support_tag is invalid"},
      {"tag with a tab",
       {{"/support_tag", R"("a\tb")"}},
       "Client diagnostics support_tag is invalid"},
      {"empty handle",
       {{"/correlation_handle", R"("")"}},
       "Client diagnostics correlation_handle is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatMessage([&] {
                ClientDiagnosticsUploadReceipt::fromJson(edited(uploadReceipt(), c.changes));
              }),
              c.expected)
        << c.name;
  }
  const auto r = ClientDiagnosticsUploadReceipt::fromJson(uploadReceipt());
  EXPECT_EQ(r.attachmentId, QStringLiteral("att_1"));
  EXPECT_EQ(r.ticketId, QStringLiteral("T-9"));
  EXPECT_EQ(r.retentionDays, 30);
  EXPECT_TRUE(r.deleteSupported);
  // An optional label that was not sent is left without a value instead of becoming empty text.
  EXPECT_EQ(r.supportTag, std::nullopt);
}

// The delete receipt has its own format name and requires the status deleted, so a status of
// accepted, valid in an upload receipt, is refused.
TEST(ClientDiagnosticsReceipts, DeleteReceiptRules) {
  const Json ok = J(R"({"format":"quellmark.client-diagnostics-delete-receipt.v1",
                        "status":"deleted","attachment_id":"att_1"})");
  EXPECT_EQ(ClientDiagnosticsDeleteReceipt::fromJson(ok).attachmentId, QStringLiteral("att_1"));
  const std::string id129 = "\"" + std::string(129, 'a') + "\"";
  struct Case {
    const char* name;
    std::initializer_list<Change> changes;
    std::string expected;
  };
  // A missing attachment_id is caught by the check of the key set and gets the general message;
  // only an id that is present but too long reaches the check with a message of its own.
  const Case cases[] = {
      {"accepted status",
       {{"/status", R"("accepted")"}},
       "Client diagnostics delete receipt is invalid"},
      {"extra key", {{"/x", "1"}}, "Client diagnostics delete receipt is invalid"},
      {"missing id", {{"/attachment_id", nullptr}}, "Client diagnostics delete receipt is invalid"},
      {"id of 129",
       {{"/attachment_id", id129.c_str()}},
       "Client diagnostics attachment_id is invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        formatMessage([&] { ClientDiagnosticsDeleteReceipt::fromJson(edited(ok, c.changes)); }),
        c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace qm::client::network
