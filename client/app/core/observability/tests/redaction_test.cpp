#include "client/app/core/observability/redaction.hpp"

#include <gtest/gtest.h>

#include <QFile>

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "client/app/core/observability/tests/leak_cases.hpp"

namespace qm::client::diagnostics {
namespace {

using json = nlohmann::ordered_json;

struct Case {
  const char* in;
  const char* out;
};

void expectAll(QString (*pass)(const QString&), std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(pass(QString::fromUtf8(c.in)).toStdString(), std::string(c.out)) << c.in;
  }
}

TEST(RedactLogLineTest, SecretsAndHeaders) {
  expectAll(redactLogLine,
            {
                {"Authorization: Bearer abc", "Authorization: Bearer [REDACTED]"},
                {"Authorization: [REDACTED] [REDACTED]", "Authorization: [REDACTED] [REDACTED]"},
                {"authorization=Basic dXNlcg==, next", "authorization=[REDACTED], next"},
                {"Proxy-Authorization: Digest x;y", "Proxy-Authorization: [REDACTED];y"},
                {R"({"signed_payload":"abc+/="})", R"({"signed_payload":"[REDACTED]"})"},
                {"signedPayload=xyz", "signedPayload=[REDACTED]"},
                {"external_ref=ext-42 ok", "external_ref=[REDACTED] ok"},
                {"remnawave_user_uuid: 7f3a}", "remnawave_user_uuid: [REDACTED]}"},
                {"Cookie: a=b; c=d\nSet-Cookie: x=y", "Cookie: [REDACTED]\nSet-Cookie: [REDACTED]"},
                {"x cookie:\n  cookie: v", "x cookie:\n  cookie: [REDACTED]"},
                {"a\r\n\n  Set-Cookie : z", "a\r\n\n  Set-Cookie : [REDACTED]"},
                {"a  Cookie: z", "a  Cookie: z"},
                {"x eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln y", "x [REDACTED_JWT] y"},
                {"a -----BEGIN RSA  PRIVATE KEY-----\nMII\n-----END RSA PRIVATE KEY----- b",
                 "a [REDACTED_KEY] b"},
                {"PrivateKey = aGVsbG8gd29ybGQgdGhpcyBpcyBr", "PrivateKey = [REDACTED]"},
                {"preshared_key=short", "preshared_key=short"},
                {"use vless://u@h:443?x=1#n now", "use [REDACTED_VPN_URI] now"},
                {R"(C:\Users\alice\x /home/bob/y /Users/carol)",
                 R"(C:\Users\[REDACTED_USER]\x /home/[REDACTED_USER]/y /Users/[REDACTED_USER])"},
            });
}

TEST(RedactLogLineTest, WebAddresses) {
  expectAll(redactLogLine, {
                               {"see https://example.com/abc.", "see [REDACTED_URL]."},
                               {"see https://example.com/a/b.", "see https://example.com/a/b."},
                               {"see https://example.com today", "see https://example.com today"},
                               {"https://user:pw@example.com/a/b", "[REDACTED_URL]"},
                               {"https://x.org/a/b?Access-Token=abc", "[REDACTED_URL]"},
                               {"https://x.org/a/b?page=2", "https://x.org/a/b?page=2"},
                               {"https://sub.example.com/AbC123", "[REDACTED_SUBSCRIPTION_URL]"},
                               {"https://example.com/sub/AbCdEf/x", "[REDACTED_SUBSCRIPTION_URL]"},
                               {"https://example.com/a/%zz", "[REDACTED_URL]"},
                               {"https://quellmark.net/help", "https://quellmark.net/help"},
                               {"https://quellmark.net/account", "[REDACTED_URL]"},
                               {"(https://x.org/one),", "([REDACTED_URL]),"},
                               // A marker's bracket is no trailing punctuation.
                               {"http://[REDACTED_CARD]", "http://[REDACTED_CARD]"},
                               {"http://0100010001110000]", "http://[REDACTED_CARD]]"},
                           });
}

TEST(RedactLogLineTest, NetworkIdentifiers) {
  expectAll(redactLogLine,
            {
                {"api.example.com:8443 up", "[REDACTED_HOST] up"},
                {"x@a.example.com:1", "[REDACTED_EMAIL]:1"},
                {"1.2.3.4:8080", "[REDACTED_IP]:8080"},
                {"at 12:30:45 ok", "at 12:30:45 ok"},
                {"gw fe80::1 and fe80::1%eth0", "gw [REDACTED_IP] and [REDACTED_IP]"},
                {"2001:db8:0:0:0:0:2:1", "[REDACTED_IP]"},
                {"a::b::c:d:e:f:1:2:3", "a::b::c:d:e:f:1:2:3"},
                {"v1.2.3.4", "v1.2.3.4"},
                {"256.1.1.1", "256.1.1.1"},
                {"mac 00:1A:2b:3C:4d:5E.", "mac [REDACTED_MAC]."},
                {"00:1A:2b:3C:4d:5E:77", "[REDACTED_IP]"},
                {"00:1A:2b:3C:4d:5Eg", "[REDACTED_MAC]g"},
            });
}

TEST(RedactLogLineTest, PersonalData) {
  expectAll(redactLogLine, {
                               {"QM-ABCD-EFGH ok QM-ABCD", "QM-[REDACTED] ok QM-ABCD"},
                               {"id 123e4567-e89b-12d3-a456-426614174000", "id [REDACTED_UUID]"},
                               {"id 123e4567-e89b-62d3-a456-426614174000",
                                "id 123e4567-e89b-62d3-a456-426614174000"},
                               {"mail Bob.Smith@Example.COM.", "mail [REDACTED_EMAIL]."},
                               {"card 4111 1111 1111 1111", "card [REDACTED_CARD]"},
                               {"4111-1111-1111-1111", "[REDACTED_CARD]"},
                               {"4111111111111111", "[REDACTED_CARD]"},
                               {"x4111111111111111y", "x[REDACTED_CARD]y"},
                               {"41111111111111112", "41111111111111112"},
                               {"call +7 (912) 345-67-89!", "call [REDACTED_PHONE]!"},
                               {"+44 20 7946 0958", "[REDACTED_PHONE]"},
                               {"a+12345678", "a+12345678"},
                               {"+1234567", "+1234567"},
                               {"+1234567890123456", "+[REDACTED_CARD]"},
                               {"+12345678901234567", "+12345678901234567"},
                           });
}

TEST(RedactLogLineTest, HexDigestsAreNoCardNumbers) {
  // Sixteen decimal digits inside a SHA-256 or SHA-1 digest.
  const char* kept[] = {
      "3f1a2b3c4d5e6f701234567890123456abcdefabcdefabcdefabcdefabcdefab",
      "commit 0123456789012345abcdef0123456789abcdef01.",
      "sha=0123456789012345ABCDEF0123456789ABCDEF01",
  };
  for (const char* text : kept) {
    EXPECT_EQ(redactLogLine(QString::fromLatin1(text)), QString::fromLatin1(text)) << text;
  }
  // A run of another length, or glued to a word: a card number followed or
  // preceded by other text.
  const char* masked[] = {
      "ABCDEF1234567890123456ABCDEF",
      "4111111111111111abcdefabcdef0123456789",
      "x0123456789012345abcdef0123456789abcdef01",
      "0123456789012345abcdef0123456789abcdef01_",
      "0123456789012345abcdef0123456789abcdef01a",
  };
  for (const char* text : masked) {
    EXPECT_TRUE(redactLogLine(QString::fromLatin1(text)).contains(u"[REDACTED_CARD]")) << text;
  }
  // Too short a run, or all digits: still a card.
  EXPECT_EQ(redactLogLine(QStringLiteral("ab4111111111111111")),
            QStringLiteral("ab[REDACTED_CARD]"));
  EXPECT_EQ(redactLogLine(QStringLiteral("41111111111111114111111111111111")),
            QStringLiteral("41111111111111114111111111111111"));
  const json packet = {{"correlation_key_sha256",
                        "9b1c0d7e0123456789012345f0e1d2c3b4a5968778695a4b3c2d1e0f9a8b7c6d"},
                       {"build", {{"commit_sha", "a1b2c3d41234567890123456e5f6a7b8c9d0e1f2"}}}};
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(packet));
}

TEST(RedactUnstructuredDiagnosticsTest, FieldValues) {
  expectAll(
      redactUnstructuredDiagnostics,
      {
          {"device_id=abc123 ok", "device_id=[REDACTED] ok"},
          {R"("deviceId":"x y")", R"("deviceId":"[REDACTED]")"},
          {"Device-ID: 42", "Device-ID: [REDACTED]"},
          {R"("hwid": ["a","b"], x)", R"("hwid": "[REDACTED]", x)"},
          {R"(token=[1,"]",2] tail)", R"(token="[REDACTED]" tail)"},
          {"token=[REDACTED_EMAIL]", "token=[REDACTED_EMAIL]"},
          {R"("password" : "hunter 2")", R"("password" : "[REDACTED]")"},
          {"phase=connected", "phase=connected"},
          // A pair inside the value of another key is still found.
          {"StateError: access_token=abc leaked", "StateError: access_token=[REDACTED] leaked"},
          {R"(body={"items":[{"subscription_links":["https://h.example/a/b"]}]})",
           R"(body={"items":[{"subscription_links":"[REDACTED]"}]})"},
          {"x: [a, token=[b,c], d]", R"(x: [a, token="[REDACTED]", d])"},
          {"a:b=x:token=abc:d y", "a:b=x:token=[REDACTED] y"},
          {"a:b=token= abc", "a:b=token= [REDACTED]"},
          {"a:b=/token=abc,", "a:b=/token=[REDACTED],"},
          {"a=b:-x.y%token=abc", "a=b:-x.y%token=[REDACTED]"},
          {R"({"message":"retry with token=abc"})", R"({"message":"retry with token=[REDACTED]"})"},
          {"continuity={\"a\":1} machine_guid=ABC",
           R"("continuity":"[REDACTED]" machine_guid=[REDACTED])"},
          // Quoted values, double or single, to their real closing quote;
          // cut off before it, to the line end.
          {R"('token'='a \'b\' c' x)", R"('token'='[REDACTED]' x)"},
          {R"("password":"a\\" x="y")", R"("password":"[REDACTED]" x="y")"},
          {"\"password\":\"abc def\nnext", "\"password\":\"[REDACTED]\nnext"},
          {R"(token="" x)", R"(token="" x)"},
          {R"("note":"see token='abc d'")", R"("note":"see token='[REDACTED]'")"},
          {"{'hwid': ['a', 'b']}", "{'hwid': \"[REDACTED]\"}"},
          {"hwid=[a\r\nx=1", "hwid=\"[REDACTED]\"\r\nx=1"},
      });
}

// The secrets of a real support log: each row is masked as shown, the clean
// proof refuses the text before and accepts it after, and a second pass
// changes nothing.
TEST(RedactUnstructuredDiagnosticsTest, NoSecretOfALogIsLeft) {
  for (const auto& c : testing::kLeakCases) {
    const QString in = QString::fromUtf8(c.in);
    const QString out = redactUnstructuredDiagnostics(in);
    const QString secret = QString::fromUtf8(c.secret);
    EXPECT_EQ(out.toStdString(), c.out) << c.in;
    ASSERT_TRUE(in.contains(secret)) << c.in;
    EXPECT_FALSE(out.contains(secret)) << c.in;
    EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(json(c.in))) << c.in;
    EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(json(out.toStdString()))) << c.in;
    EXPECT_EQ(redactUnstructuredDiagnostics(out), out) << c.in;
  }
  // Other block kinds and a password holding an "@"; addresses without a
  // password stay.
  expectAll(redactUnstructuredDiagnostics,
            {
                {"-----BEGIN DSA PRIVATE KEY-----\nx\n-----END DSA PRIVATE KEY-----\n"
                 "-----BEGIN PGP PRIVATE KEY BLOCK-----\ny",
                 "[REDACTED_KEY]\n[REDACTED_KEY]"},
                {"-----BEGIN PUBLIC KEY-----\nx", "-----BEGIN PUBLIC KEY-----\nx"},
                {"ftp://u:p@ss@h/x", "ftp://u:[REDACTED]@h/x"},
                // A web address is masked whole, as its own step does.
                {"https://u:ab/cd@h.example/x", "[REDACTED_URL]"},
                {"see https://h.example:8443/a/@b.", "see [REDACTED_URL]."},
                {"http://s://@", "[REDACTED_URL]"},
                {"ssh://git@h/x ws://h/a:b", "ssh://git@h/x ws://h/a:b"},
                {"x://u:QM-ABCD-EFGH@h", "x://u:QM-[REDACTED]@h"},
            });
  // As keys of a document.
  const json document =
      json::parse(R"({"secret":"a","X-Api-Key":"b","x_auth_token":"c","PWD":null,)"
                  R"("session":{"id":1},"credentials":["d"],"X-Amz-Signature":"e","pass":1})");
  EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(document));
  const json masked = redactHostDiagnostics(document);
  for (const auto& [key, value] : masked.items()) EXPECT_EQ(value, "[REDACTED]") << key;
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(masked));
}

// Lines of keys and values as a log writes them: the scrubber's output is
// never refused by the clean proof, because a second pass changes nothing.
TEST(RedactUnstructuredDiagnosticsTest, GeneratedLinesRedactIdempotently) {
  const char* keys[] = {"token",         "phase",       "password",  "pass",
                        "X-Api-Key",     "session",     "device_id", "note",
                        "hwid",          "secret",      "url",       "endpoint",
                        "refresh_token", "credentials", "pwd",       "x-amz-signature",
                        "count"};
  const char* values[] = {
      "abc123",
      "connected",
      "a b c",
      "a\\\"b",
      "[1,\"x]\",2",
      "[cut",
      "10.0.0.1:443",
      "socks5://u:p@h:1080",
      "https://h.example/a/b?X-Amz-Signature=s",
      "4111111111111111abcdef",
      "0123456789012345abcdef0123456789abcdef01",
      "-----BEGIN EC PRIVATE KEY-----",
      "[REDACTED_EMAIL]",
      "it's",
      "",
      "x]', 'y",
      "\\\\\\\"q",
  };
  const char* shapes[] = {"%1=%2",
                          "%1: %2",
                          "\"%1\":\"%2\"",
                          "'%1': '%2'",
                          "%1=\"%2",
                          "{\"%1\":[\"%2\"",
                          "%1 = '%2' tail",
                          "x %1:%2,",
                          R"({\"%1\":\"%2\"})",
                          R"({\"%1\":[\"%2\", \"x]\"]})",
                          "%1: ['a]', '%2'] tail",
                          "%1=['a]', '%2'"};
  std::mt19937 random(71);
  const auto pick = [&](auto& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)];
  };
  int refused = 0;
  for (int i = 0; i < 200000; ++i) {
    QString line = QString::fromUtf8(pick(shapes))
                       .arg(QString::fromUtf8(pick(keys)), QString::fromUtf8(pick(values)));
    if (i % 3 == 0) {
      line += u' ' + QString::fromUtf8(pick(shapes))
                         .arg(QString::fromUtf8(pick(keys)), QString::fromUtf8(pick(values)));
    }
    const QString once = redactUnstructuredDiagnostics(line);
    if (redactUnstructuredDiagnostics(once) != once && ++refused <= 10) {
      ADD_FAILURE() << line.toStdString() << " -> " << once.toStdString();
    }
  }
  EXPECT_EQ(refused, 0);
}

TEST(RedactUnstructuredDiagnosticsTest, FieldNames) {
  for (const char* name : {"Device-ID", "device_id", "deviceId", "X-Forwarded-For", "CSRF_token"}) {
    EXPECT_TRUE(isDiagnosticsRedactedFieldName(QString::fromLatin1(name))) << name;
  }
  for (const char* name : {"device", "phase", "", "tokens"}) {
    EXPECT_FALSE(isDiagnosticsRedactedFieldName(QString::fromLatin1(name))) << name;
  }
  EXPECT_EQ(redactDeviceContinuity(QStringLiteral("device_id=1 machine_id=2")),
            QStringLiteral("device_id=1 machine_id=[REDACTED]"));
}

TEST(RedactUnstructuredDiagnosticsTest, CorpusIsIdempotent) {
  QFile file(QString::fromUtf8(QM_SOURCE_DIR) +
             QStringLiteral("/testdata/diagnostics/redaction_corpus.txt"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  int lines = 0;
  while (!file.atEnd()) {
    const QString line = QString::fromUtf8(file.readLine()).chopped(1);
    const QString once = redactUnstructuredDiagnostics(line);
    EXPECT_EQ(redactUnstructuredDiagnostics(once), once) << line.toStdString();
    EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(json(once.toStdString())))
        << once.toStdString();
    ++lines;
  }
  EXPECT_GT(lines, 15);
}

// Inputs that make a matcher backtrack or rescan give the right answer; how
// fast is measured in bench/diagnostics_redaction.
TEST(RedactUnstructuredDiagnosticsTest, HostileInputs) {
  QString unclosedList = QStringLiteral("token=[");
  for (int i = 0; i < 2000; ++i) unclosedList += QStringLiteral("\"item\",");
  // Long runs that a matcher could only take with a stack or a rescan per
  // line: blank lines before a header, and a host name of many labels.
  const QString blankLines = QString(200000, u'\n') + QStringLiteral("Cookie: x");
  const QString labels =
      QStringLiteral(" ") + QStringLiteral("a.").repeated(200000) + QStringLiteral("com:443");
  QString pluses;
  for (int i = 0; i < 20000; ++i) pluses += QStringLiteral("+1 a ");
  // Pairs whose values each run to the end of the text, private-key begin
  // markers with no end marker after them, and addresses with no "@".
  const QString chainedPairs = QStringLiteral("a:").repeated(100000) + QStringLiteral("token=x");
  const QString beginMarkers = QStringLiteral("-----BEGIN PRIVATE KEY-----").repeated(20000);
  const QString schemes = QStringLiteral("a://b:").repeated(100000);
  EXPECT_EQ(redactUnstructuredDiagnostics(chainedPairs),
            QStringLiteral("a:").repeated(100000) + QStringLiteral("token=[REDACTED]"));
  EXPECT_EQ(redactLogLine(beginMarkers), QStringLiteral("[REDACTED_KEY]"));
  EXPECT_EQ(redactLogLine(schemes), schemes);
  EXPECT_EQ(redactLogLine(schemes + u'@'), QStringLiteral("a://b:[REDACTED]@"));
  // No closing bracket: the list is masked to the end of its line.
  EXPECT_EQ(redactUnstructuredDiagnostics(unclosedList + QStringLiteral("\nx")),
            QStringLiteral("token=\"[REDACTED]\"\nx"));
  EXPECT_EQ(redactLogLine(pluses), pluses);
  EXPECT_TRUE(redactLogLine(blankLines).endsWith(u"Cookie: [REDACTED]"));
  EXPECT_EQ(redactLogLine(labels), QStringLiteral(" [REDACTED_HOST]"));
  // A quoted item holding a bracket, no bracket after it: the list is cut
  // off and masked to its line end, not ended at the bracket inside the
  // item; an apostrophe that no other follows is an ordinary character.
  expectAll(redactUnstructuredDiagnostics, {
                                               {R"(hwid: ["a]" tail)", R"(hwid: "[REDACTED]")"},
                                               {"hwid=[it's] tail", "hwid=\"[REDACTED]\" tail"},
                                           });
  // Text the matcher cannot read is not passed through.
  const QString lone = QStringLiteral("Bearer abc ") + QChar(0xD800);
  EXPECT_EQ(redactUnstructuredDiagnostics(lone), QStringLiteral("[REDACTED]"));
  EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(json(lone.toStdString())) ||
              QString::fromStdString(lone.toStdString()) != lone);
}

json nested(int depth) {
  json value = 1;
  for (int i = 0; i < depth; ++i) value = json::array({value});
  return value;
}

TEST(CleanProofTest, BoundsAndKeys) {
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(nested(32)));
  EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(nested(33)));
  json wide = json::array();
  for (int i = 0; i < 4999; ++i) wide.push_back(json::object());
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(wide));
  wide.push_back(json::array());
  EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(wide));

  const std::pair<const char*, bool> cases[] = {
      {R"({"device_id":null})", false},
      {R"({"device_id":"[REDACTED]"})", false},
      {R"({"device_id":""})", true},
      {R"({"access_token.json":1})", true},
      {R"({"logs":{"note":"mail bob@example.com"}})", true},
      {R"({"raw_hwid_included":false,"support_packet_mode":"explicit_user_export"})", false},
      {R"({"phase":"connected","ok":[1,true,null]})", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(diagnosticsHasUnredactedSensitiveFields(json::parse(text)), expected) << text;
  }
}

TEST(RedactHostDiagnosticsTest, MasksKeysAndValues) {
  const json in = json::parse(
      R"({"phase":"connected","device_id":null,"token-abc.log":"x","auth_token.txt":"y",)"
      R"("nested":{"email":"a@b.co","note":"ip 10.0.0.1"},"list":["Bearer t",2,null]})");
  const json out = redactHostDiagnostics(in);
  EXPECT_EQ(out.dump(),
            json::parse(R"({"phase":"connected","device_id":"[REDACTED]",)"
                        R"("[REDACTED]":"y","nested":{"email":"[REDACTED]",)"
                        R"("note":"ip [REDACTED_IP]"},"list":["Bearer [REDACTED]",2,null]})")
                .dump());
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(out));
  EXPECT_EQ(redactHostDiagnostics(out), out);
}

// A host's ring log is long enough to be masked and proven by several
// threads at once: every line must come back masked, in its place, and a
// single line left unmasked anywhere in it must fail the proof.
TEST(RedactHostDiagnosticsTest, LongListsStayInOrderAndEveryLineCounts) {
  const char* const kinds[] = {
      "phase connected via 10.%d.0.1:443",
      "probe https://probe.example.net/a/b?x=%d failed",
      "peer=fe80::1%%eth%d Authorization: Bearer abc",
      "device_id=%d-abc session 123e4567-e89b-12d3-a456-426614174000",
      "routing smart_tunnel rules=%d dns=remote_first",
  };
  json ring = json::array();
  char line[160];
  for (int i = 0; i < 6000; ++i) {
    std::snprintf(line, sizeof line, kinds[i % 5], i % 250);
    ring.push_back(line);
    if (i % 1000 == 999) ring.push_back(i);
  }
  const json masked = redactHostDiagnostics(json{{"ring_log", ring}});
  const json& out = masked.at("ring_log");
  ASSERT_EQ(out.size(), ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    if (!ring[i].is_string()) {
      EXPECT_EQ(out[i], ring[i]) << i;
      continue;
    }
    const QString expected =
        redactUnstructuredDiagnostics(QString::fromStdString(ring[i].get<std::string>()));
    EXPECT_EQ(out[i].get<std::string>(), expected.toStdString()) << i;
  }
  EXPECT_FALSE(diagnosticsHasUnredactedSensitiveFields(masked));

  for (const std::size_t at : {std::size_t{0}, std::size_t{3333}, out.size() - 1}) {
    json leaky = masked;
    leaky["ring_log"][at] = "mail bob@example.com";
    EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(leaky)) << at;
  }
  // The same line in an object at the list's end (a list that is not flat).
  json mixed = masked;
  mixed["ring_log"].push_back(json{{"note", "mail bob@example.com"}});
  EXPECT_TRUE(diagnosticsHasUnredactedSensitiveFields(mixed));
}

}  // namespace
}  // namespace qm::client::diagnostics
