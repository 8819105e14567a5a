/*
 * Drives the default development backend in process, without a socket, and checks its replies, in
 * places with the client's and the service's own code. The fixture builds a backend from the lane
 * bundles, a generated key and a clock that tests move by hand, and hands requests straight to its
 * handler with a bearer token from an earlier sign-in. The backend keeps accounts, sessions and
 * purchases between calls, so the order of calls within a test matters. Tests that need other
 * options build the backend again, and the queue tests use only the script parser.
 */
#include "tools/dev_backend/dev_backend_defaults.hpp"
#include "tools/dev_backend/dev_backend_script.hpp"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "client/app/core/network/update_manifest.hpp"
#include "client/app/core/runtime/runtime_config.hpp"
#include "client/app/features/catalog/domain/vpn_location_names.hpp"
#include "client/app/features/updates/application/update_cta.hpp"
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "common/json/json.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/time/time.hpp"
#include "qm/build_settings.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "tools/bundle_signer/bundle_signer.hpp"

namespace qm::dev_backend {
namespace {

using Json = nlohmann::ordered_json;

// The path points into the source tree, so the tests and the backend under test read the same lane
// files. Adding or renaming a lane there changes what several tests below expect, since some of
// them name the servers and count four of them.
const QString kBundles = QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/bundles");
constexpr char kKeyId[] = "dev-test";

// Qt::ISODate on a UTC time writes whole seconds and a final Z, the form of the dates in the
// replies. With the fixture's start time plus one day it gives 2026-03-02T10:00:00Z.
std::string iso8601(const QDateTime& time) {
  return time.toUTC().toString(Qt::ISODate).toStdString();
}

// Parsing runs without exceptions: text that is not JSON gives a discarded value and a test
// failure that shows the body. EXPECT does not stop the test, so the caller goes on with the
// discarded value. An empty body is not JSON either, so a reply such as a 304 must not be passed
// here.
Json parseBody(const DevBackendReply& reply) {
  Json body = Json::parse(reply.body.constBegin(), reply.body.constEnd(), nullptr, false);
  EXPECT_FALSE(body.is_discarded()) << reply.body.toStdString();
  return body;
}

// Names are matched without regard to case and the first match wins. A missing header and a header
// with no value look the same to the caller, so a test that needs the header has to check that the
// result is not empty.
QByteArray header(const DevBackendReply& reply, const QByteArray& name) {
  for (const auto& [key, value] : reply.headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

// The lane fixtures as the test reads them: server id -> protocol and mode.
struct FixtureLane {
  std::string serverId, protocol, routingMode, displayName;
};

// Files are read in order of name, so front() and index 0 stand for the same lane in every test
// that uses them. A file that cannot be opened only records a failure here; the parse that follows
// then throws on its empty text and ends the test.
std::vector<FixtureLane> fixtureLanes() {
  std::vector<FixtureLane> out;
  const QDir dir(kBundles);
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
    QFile file(dir.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const Json bundle = Json::parse(file.readAll().toStdString());
    // The bundle is const, and operator[] on a const JSON object neither adds nor reports a
    // missing key. Each lane file must therefore hold all four of these members.
    out.push_back({bundle["server"]["server_id"], bundle["protocol"], bundle["routing"]["mode"],
                   bundle["server"]["display_name"]});
  }
  return out;
}

// Holds one backend and the options for the next one. Setting stateFile_ or updateManifest_ has no
// effect on a running backend; a test sets them and then calls create() again. The time is
// different: the backend asks for it through a callback, so a change of now_ is seen at its next
// look at the clock.
class DefaultBackendTest : public ::testing::Test {
 protected:
  // The key is kept in key_ so that a test can work out the matching public key, or start a second
  // backend with the same seed. A failed ASSERT here keeps the test body from running, so no test
  // goes on with an unset key.
  void SetUp() override {
    auto key = bundle_signer::generateKey();
    ASSERT_TRUE(key);
    key_ = *key;
    create(QByteArray("test-login-secret"));
  }

  // Builds a backend from the current fields and puts it in place of the old one. The old one, if
  // still held, lives until the assignment at the end, which is why the restart test resets
  // backend_ first. ASSERT only returns from this helper, so after a failure backend_ keeps
  // whatever it held before.
  void create(const QByteArray& testLoginSecret, const QString& bundles = kBundles) {
    DefaultBackendOptions options;
    options.bundleDirectory = bundles;
    options.signingSeed = key_.seed;
    options.signingKeyId = kKeyId;
    options.testLoginSecret = testLoginSecret;
    // The lambda captures the fixture and not the time itself, so one backend can be taken through
    // minutes and hours without waiting.
    options.now = [this] { return now_; };
    options.stateFile = stateFile_;
    options.updateManifest = updateManifest_;
    auto created = DefaultBackend::create(std::move(options));
    // The text after the check is evaluated only when the check fails, which is when the variant
    // holds the QString. Read at any other time, std::get would throw.
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DefaultBackend>>(created))
        << std::get<QString>(created).toStdString();
    backend_ = std::move(std::get<std::unique_ptr<DefaultBackend>>(created));
  }

  // Runs one request through the handler and returns its reply at once. The target is split at the
  // first question mark: "/v1/client/news?locale=en&limit=12" gives the path "/v1/client/news" and
  // the query "locale=en&limit=12", and a target without one gives an empty query.
  DevBackendReply call(const QByteArray& method, const QByteArray& target,
                       const QByteArray& body = {}, const QByteArray& token = {},
                       HeaderList extra = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    const qsizetype question = target.indexOf('?');
    request.path = question < 0 ? target : target.left(question);
    request.query = question < 0 ? QByteArray() : target.mid(question + 1);
    request.headers = extra;
    request.headers.append(qMakePair(QByteArray("host"), QByteArray("127.0.0.1")));
    // The bearer header is left out when no token is given. A test can then check a request
    // without credentials, or pass an authorization header of its own in extra without having two
    // of them in the list.
    if (!token.isEmpty()) {
      request.headers.append(qMakePair(QByteArray("authorization"), "Bearer " + token));
    }
    request.body = body;
    return backend_->handle(request);
  }

  // Signs in by activation code. The default code is none of the documented ones, so it lands on
  // the default account, and two calls with different device ids give two sessions of that one
  // account. Both arguments are pasted into the JSON text as they are, so they must hold no quotes
  // or backslashes. A refused sign-in records a failure and still returns the reply's body.
  Json signIn(const QByteArray& deviceId = "device-a",
              const QByteArray& code = "QM-ABCD-EFGH-JKMN-PQRS") {
    const DevBackendReply reply =
        call("POST", "/v1/client/auth/activate",
             R"({"activation_code":")" + code + R"(","device":{"device_id":")" + deviceId +
                 R"(","platform":"WINDOWS","device_name":"Desk"}})");
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return parseBody(reply);
  }

  QByteArray token(const Json& session) {
    return QByteArray::fromStdString(session["access_token"].get<std::string>());
  }

  // A fixed start lets tests compare dates as literal text. Thirty days on is
  // 2026-03-31T10:00:00Z, when a first refresh token ends, and twelve hours on is
  // 2026-03-01T22:00:00Z, when a bundle issued at the start ends.
  QDateTime now_ = QDateTime(QDate(2026, 3, 1), QTime(10, 0, 0), Qt::UTC);
  bundle_signer::SigningKey key_;
  QString stateFile_;
  // No value means that the option was not given and the backend serves its default manifest. That
  // differs from a name that is given but empty, which is refused.
  std::optional<std::string> updateManifest_;
  std::unique_ptr<DefaultBackend> backend_;
};

// A backend started again on the state file knows what the previous one knew
// (the session, the place it took, a spent balance); without the file it
// starts from the fixtures.
TEST_F(DefaultBackendTest, AStateFileCarriesTheStateToTheNextStartAndItsRemovalResets) {
  const qm::test_support::TempDir folder("qm-dev-backend-state");
  ASSERT_FALSE(folder.path().empty());
  // The fixture has already built a backend without this file, so the path only counts from the
  // create() call that follows.
  stateFile_ = QString::fromStdString((folder.path() / "state.json").native());
  create("test-login-secret");
  // The check comes straight after the start and before any request, so the file must exist and be
  // private from the beginning. Qt lists the owner's rights and, beside them, those of the current
  // user, so mode 0600 reads as these four flags.
  EXPECT_EQ(QFileInfo(stateFile_).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                     QFileDevice::ReadUser |
                                                     QFileDevice::WriteUser);
  // This code lands on the active account. The purchase makes the account differ from its fixture,
  // with a smaller balance and one more device place, so a restart that only loaded the fixtures
  // again would show up in the comparison below.
  const Json session = signIn("device-a", "QM-DEV0-0000-0000-0001");
  const DevBackendReply bought = call(
      "POST", "/v1/client/subscription/device-addon",
      R"({"packageCode":"slots-1","currencyCode":"USD","idempotencyKey":"k1"})", token(session));
  ASSERT_EQ(bought.status, 200) << bought.body.toStdString();
  const Json before = parseBody(call("GET", "/v1/client/me", {}, token(session)));
  const Json devicesBefore = parseBody(call("GET", "/v1/client/devices", {}, token(session)));

  // The first backend is destroyed before the second one starts, so only what reached the file can
  // carry over. The clock has not moved, so the old access token is still within its hour.
  backend_.reset();
  create("test-login-secret");
  const DevBackendReply me = call("GET", "/v1/client/me", {}, token(session));
  ASSERT_EQ(me.status, 200) << me.body.toStdString();
  EXPECT_EQ(parseBody(me), before);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, token(session))), devicesBefore);
  // The access token answered above; this shows that the session's refresh token was kept as well.
  // It is done after the comparisons because a refresh replaces the tokens of the session.
  const DevBackendReply refreshed =
      call("POST", "/v1/client/auth/refresh",
           QByteArray::fromStdString(R"({"refresh_token":")" +
                                     session["refresh_token"].get<std::string>() + R"("})"));
  EXPECT_EQ(refreshed.status, 200) << refreshed.body.toStdString();

  backend_.reset();
  ASSERT_TRUE(QFile::remove(stateFile_));
  create("test-login-secret");
  // The token is not expired, since the clock still stands where it was at sign-in. It is refused
  // because a backend that started without the file has no record of the session.
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(session)).status, 401);
}

// A refresh makes its refresh token single-use, but requests sent with the
// access token just before it still land (a client's start-up fetches race
// its first refresh); that token ends at its own expiry, and the one before
// it is gone.
TEST_F(DefaultBackendTest, TheAccessTokenARefreshReplacedLastsUntilItsOwnExpiry) {
  // Spends the refresh token of the given session and returns the session that replaces it. Each
  // result can therefore be passed here once; a second use is one of the cases tested below.
  const auto refresh = [this](const Json& session) {
    const DevBackendReply reply =
        call("POST", "/v1/client/auth/refresh",
             QByteArray::fromStdString(R"({"refresh_token":")" +
                                       session["refresh_token"].get<std::string>() + R"("})"));
    EXPECT_EQ(reply.status, 200) << reply.body.toStdString();
    return parseBody(reply);
  };
  const Json first = signIn();
  // Counted in seconds from the sign-in, the first access token lasts from 0 to 3600. The refresh
  // at 600 gives a second one that lasts to 4200, and for a while both are good.
  now_ = now_.addSecs(600);
  const Json second = refresh(first);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(first)).status, 200);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(second)).status, 200);
  EXPECT_EQ(call("POST", "/v1/client/auth/refresh",
                 QByteArray::fromStdString(R"({"refresh_token":")" +
                                           first["refresh_token"].get<std::string>() + R"("})"))
                .status,
            401);

  now_ = now_.addSecs(600);
  // At 1200 the third token is issued and lasts to 4800. The first one would have run to 3600, but
  // it is now two refreshes old and is dropped early; the second, replaced just now, still
  // answers.
  const Json third = refresh(second);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(first)).status, 401);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(second)).status, 200);

  // The second token lives an hour from its refresh, 20 minutes before the third's.
  now_ = now_.addSecs(3600 - 600);
  // The clock stands at 600 + 600 + 3000 = 4200, the very second in which the second token ends,
  // so a token is already refused at its expiry time and not one second later. The body must name
  // the expiry, and the third token, good until 4800, must still answer.
  const DevBackendReply expired = call("GET", "/v1/client/me", {}, token(second));
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.indexOf("ACCESS_TOKEN_EXPIRED"), -1) << expired.body.toStdString();
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(third)).status, 200);
}

// The state file is refused whoever made it a link or opened it to others:
// it holds every session's tokens.
TEST_F(DefaultBackendTest, AStateFileThatIsALinkOrOpenToOthersIsRefused) {
  const qm::test_support::TempDir folder("qm-dev-backend-state");
  ASSERT_FALSE(folder.path().empty());
  const QString kept = QString::fromStdString((folder.path() / "kept.json").native());
  stateFile_ = kept;
  create("test-login-secret");  // writes a good file
  // The file just written has good content and mode 0600. Both cases below are made from it, so
  // the link or the wider mode is the only thing that can cause the refusal.
  backend_.reset();
  const QString linked = QString::fromStdString((folder.path() / "linked.json").native());
  ASSERT_TRUE(QFile::link(kept, linked));
  const QString open = QString::fromStdString((folder.path() / "open.json").native());
  ASSERT_TRUE(QFile::copy(kept, open));
  // The mode is set outright and comes to 0640. The group's read right alone must be enough for a
  // refusal, though the group cannot write.
  ASSERT_TRUE(QFile::setPermissions(
      open, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
  struct Case {
    const char* name;
    QString file;
    const char* error;
  };
  const Case cases[] = {
      {"a link to a private file", linked, "is a link"},
      {"readable by the group", open, "may be used by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are filled in by hand because create() asserts success, and here a refusal is
    // the expected result. The key and the bundle folder are good ones, so the state file decides
    // the outcome.
    DefaultBackendOptions options;
    options.bundleDirectory = kBundles;
    options.signingSeed = key_.seed;
    options.signingKeyId = kKeyId;
    options.stateFile = c.file;
    auto created = DefaultBackend::create(std::move(options));
    ASSERT_TRUE(std::holds_alternative<QString>(created));
    EXPECT_TRUE(std::get<QString>(created).contains(QLatin1String(c.error)))
        << std::get<QString>(created).toStdString();
  }
}

TEST_F(DefaultBackendTest, SignInGivesASessionWhoseThreePartTokenCarriesBothScopes) {
  const Json session = signIn();
  // The token has the three dot-separated parts of a JWT. The middle part is JSON in the URL-safe
  // base64 alphabet, so decoding it with the standard alphabet could lose characters.
  const QList<QByteArray> parts = token(session).split('.');
  ASSERT_EQ(parts.size(), 3);
  const Json claims =
      Json::parse(QByteArray::fromBase64(parts[1], QByteArray::Base64UrlEncoding).toStdString(),
                  nullptr, false);
  ASSERT_TRUE(claims.is_object());
  // Two plain strings in braces make a JSON array, not an object, and arrays compare in order. The
  // scopes must therefore come in this order, both inside the token and beside it in the reply.
  EXPECT_EQ(claims["scp"], Json({"vpn:session", "vpn:catalog"}));
  EXPECT_EQ(session["scopes"], Json({"vpn:session", "vpn:catalog"}));
  // The expiry tests move the clock by this figure, so a change of the token's lifetime has to be
  // carried over to them. The refresh token's end is thirty days after the fixture's start time.
  EXPECT_EQ(session["expires_in"], 3600);
  EXPECT_EQ(session["refresh_expires_at"], "2026-03-31T10:00:00Z");
  EXPECT_FALSE(session["refresh_token"].get<std::string>().empty());
  EXPECT_FALSE(session["session"]["session_id"].get<std::string>().empty());
  EXPECT_FALSE(session["session"]["client_device_id"].get<std::string>().empty());
  // Every sign-in is a session of its own.
  EXPECT_NE(signIn()["session"]["session_id"], session["session"]["session_id"]);
}

TEST_F(DefaultBackendTest, EverySignInRouteGivesASessionAndRefusesBadInput) {
  // This is a fragment without outer braces. The bodies below open the object, add this as the
  // last member and close it with "}", so the comma before it belongs to the text in front.
  const QByteArray device = R"("device":{"device_id":"d1","platform":"WINDOWS"})";
  const HeaderList secret = {
      qMakePair(QByteArray("x-client-test-login-auth"), QByteArray("test-login-secret"))};
  // Differs from the real secret only in the case of its last letter, so a comparison that ignored
  // case would let it through.
  const HeaderList wrongSecret = {
      qMakePair(QByteArray("x-client-test-login-auth"), QByteArray("test-login-secreT"))};
  const QByteArray testLogin =
      R"({"external_ref":"fixture-1","device_id":"d1","device_name":"n","platform":"WINDOWS",)"
      R"("os_version":"10","app_version":"0.1.0"})";
  struct Case {
    const char* name;
    QByteArray path;
    QByteArray body;
    HeaderList headers;
    int status;
    const char* code;
  };
  // A row with no code must succeed, and one with a code must be refused with exactly that code.
  // The second activation row uses the first row's pattern in small letters, which shows that
  // codes are not folded to capitals before they are checked. Each exchange route needs the
  // verifier together with its own key, code for one and state for the other.
  const Case cases[] = {
      {"activation",
       "/v1/client/auth/activate",
       R"({"activation_code":"QM-AAAA-BBBB-CCCC-DDDD",)" + device + "}",
       {},
       200,
       nullptr},
      {"activation code of another form",
       "/v1/client/auth/activate",
       R"({"activation_code":"qm-aaaa-bbbb-cccc-dddd",)" + device + "}",
       {},
       400,
       "INVALID_ACTIVATION_CODE"},
      {"activation without device",
       "/v1/client/auth/activate",
       R"({"activation_code":"QM-AAAA-BBBB-CCCC-DDDD"})",
       {},
       400,
       "INVALID_REQUEST"},
      {"activation without a JSON body",
       "/v1/client/auth/activate",
       "nope",
       {},
       400,
       "INVALID_REQUEST"},
      {"test login", "/v1/client/auth/test-login", testLogin, secret, 200, nullptr},
      {"test login with a wrong secret", "/v1/client/auth/test-login", testLogin, wrongSecret, 401,
       "TEST_LOGIN_DENIED"},
      {"test login without a secret",
       "/v1/client/auth/test-login",
       testLogin,
       {},
       401,
       "TEST_LOGIN_DENIED"},
      {"browser exchange",
       "/v1/mobile-auth/exchange",
       R"({"code":"c","code_verifier":"v",)" + device + "}",
       {},
       200,
       nullptr},
      {"browser exchange by state",
       "/v1/mobile-auth/exchange-by-state",
       R"({"state":"s","code_verifier":"v",)" + device + "}",
       {},
       200,
       nullptr},
      {"exchange without verifier",
       "/v1/mobile-auth/exchange",
       R"({"code":"c",)" + device + "}",
       {},
       400,
       "INVALID_REQUEST"},
      {"refresh with an unknown token",
       "/v1/client/auth/refresh",
       R"({"refresh_token":"nope","device":{}})",
       {},
       401,
       "INVALID_REFRESH_TOKEN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevBackendReply reply = call("POST", c.path, c.body, {}, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    const Json body = parseBody(reply);
    // Success is judged by the presence of an access token, so the four sign-in routes are held to
    // one shape of reply without comparing values that differ from one session to the next.
    if (c.code) {
      EXPECT_EQ(body["code"], c.code);
    } else {
      EXPECT_TRUE(body.contains("access_token"));
    }
  }
}

TEST_F(DefaultBackendTest, TestLoginIsRefusedWhenTheBackendHasNoSecret) {
  // Building the backend again without a secret switches the whole route off. The answer is then
  // 403 with a code of its own, not the 401 that a wrong secret gets, and no header value may
  // count as a match.
  create({});
  const DevBackendReply reply =
      call("POST", "/v1/client/auth/test-login", R"({"external_ref":"x","device_id":"d"})", {},
           {qMakePair(QByteArray("x-client-test-login-auth"), QByteArray(""))});
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(parseBody(reply)["code"], "TEST_LOGIN_DISABLED");
}

TEST_F(DefaultBackendTest, DevicePairingAuthorisesOnceWithAnActivationCode) {
  const DevBackendReply started = call("POST", "/v1/client/auth/device-authorizations",
                                       R"({"device_id":"tv-1","platform":"ANDROID"})");
  ASSERT_EQ(started.status, 200);
  const Json pairing = parseBody(started);
  const std::string userCode = pairing["user_code"];
  // The user code is two groups of four characters with one separator between them. The complete
  // link carries it without the separator, so characters 0 to 3 and 5 to 8 are joined: a code
  // ABCD-EFGH would appear as ABCDEFGH.
  ASSERT_EQ(userCode.size(), 9u);
  EXPECT_EQ(pairing["verification_uri_complete"],
            "/tv?code=" + userCode.substr(0, 4) + userCode.substr(5));
  EXPECT_EQ(pairing["selector"].get<std::string>().size(), 43u);
  EXPECT_EQ(pairing["interval"], 5);
  // Polling is done with the selector, not with the short code that the user reads. The same body
  // is kept for the second poll at the end, so any difference in the answers comes from the
  // backend's state.
  const QByteArray poll = QByteArray(R"({"selector":")") +
                          QByteArray::fromStdString(pairing["selector"].get<std::string>()) + "\"}";
  // The first poll is already answered as authorised, without a pending step in between. It hands
  // over an activation code, which then goes through the ordinary sign-in route.
  const DevBackendReply answered = call("POST", "/v1/client/auth/device-authorizations/poll", poll);
  ASSERT_EQ(answered.status, 200);
  const Json result = parseBody(answered);
  EXPECT_EQ(result["status"], "authorized");
  const QByteArray code = QByteArray::fromStdString(result["activation_code"].get<std::string>());
  // The code signs in like any activation code.
  EXPECT_EQ(call("POST", "/v1/client/auth/activate",
                 R"({"activation_code":")" + code + R"(","device":{"device_id":"tv-1"}})")
                .status,
            200);
  // Once the pairing has given its code and the code has been used, the selector is no longer
  // known. A repeated poll gets 404 instead of a second code.
  EXPECT_EQ(call("POST", "/v1/client/auth/device-authorizations/poll", poll).status, 404);
}

TEST_F(DefaultBackendTest, BearerTokensExpireRotateOnRefreshAndEndAtLogout) {
  const Json first = signIn();
  const QByteArray access = token(first);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, access).status, 200);
  EXPECT_EQ(call("GET", "/v1/client/me").status, 401);
  // This has the three parts of a real token but was never issued, so being of the right form is
  // not enough.
  EXPECT_EQ(call("GET", "/v1/client/me", {}, "a.b.c").status, 401);
  // The scheme name is accepted in small letters as well. The header goes in through extra because
  // call() writes the scheme only as "Bearer"; the token itself is the one that worked above, so
  // only the scheme differs here and in the Basic case after it.
  const DevBackendReply lowerScheme = call(
      "GET", "/v1/client/me", {}, {}, {qMakePair(QByteArray("authorization"), "bearer " + access)});
  EXPECT_EQ(lowerScheme.status, 200);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, {},
                 {qMakePair(QByteArray("authorization"), "Basic " + access)})
                .status,
            401);

  now_ = now_.addSecs(3600);  // the access token's last second has passed
  // The token was issued at 0 and lasts 3600 seconds, and it is already refused at 3600 exactly.
  // The code tells a client to refresh, and the refresh that follows works although the access
  // token has ended.
  const DevBackendReply expired = call("GET", "/v1/client/me", {}, access);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(parseBody(expired)["code"], "ACCESS_TOKEN_EXPIRED");

  const QByteArray refreshBody =
      R"({"refresh_token":")" +
      QByteArray::fromStdString(first["refresh_token"].get<std::string>()) + R"(","device":{}})";
  const DevBackendReply refreshed = call("POST", "/v1/client/auth/refresh", refreshBody);
  ASSERT_EQ(refreshed.status, 200);
  const Json second = parseBody(refreshed);
  EXPECT_EQ(second["session"], first["session"]);  // the same session, new tokens
  EXPECT_NE(second["access_token"], first["access_token"]);
  EXPECT_EQ(call("POST", "/v1/client/auth/refresh", refreshBody).status, 401);  // used up
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(second)).status, 200);

  // The second session's token was issued a moment ago on the test's clock and would have an hour
  // left. The 401 after this call therefore comes from the logout and not from expiry.
  EXPECT_EQ(
      call("POST", "/v1/client/auth/logout", R"({"all_devices":false})", token(second)).status,
      204);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(second)).status, 401);
}

// "All devices" are the account's own: another account keeps its session.
TEST_F(DefaultBackendTest, LogoutOfAllDevicesEndsEverySessionOfTheAccount) {
  // These two sign in with the same undocumented code and so share the default account. The third
  // uses a documented code of another account. Logging out with the first token must end the
  // second session too, though that one never asked for it.
  const QByteArray a = token(signIn("device-a"));
  const QByteArray b = token(signIn("device-b"));
  const QByteArray other = token(signIn("device-c", "QM-DEV0-0000-0000-0002"));
  EXPECT_EQ(call("POST", "/v1/client/auth/logout", R"({"all_devices":true})", a).status, 204);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, a).status, 401);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, b).status, 401);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, other).status, 200);
}

TEST_F(DefaultBackendTest, CatalogueListsTheFixtureServersWithAnEntityTag) {
  const QByteArray access = token(signIn());
  const DevBackendReply reply = call("GET", "/v1/client/vpn/catalog", {}, access);
  ASSERT_EQ(reply.status, 200);
  const Json body = parseBody(reply);
  const auto lanes = fixtureLanes();
  // This count, the match required for each server and the number of distinct ids at the end
  // belong together. A server listed twice would still find its lane in the loop, but the set
  // would come out smaller than the number of lanes.
  ASSERT_EQ(body["servers"].size(), lanes.size());
  std::set<std::string> ids;
  const client::l10n::AppLocalizationsEn english;
  const client::l10n::AppLocalizationsRu russian;
  for (const Json& server : body["servers"]) {
    ids.insert(server["id"]);
    bool matched = false;
    for (const FixtureLane& lane : lanes) {
      if (lane.serverId != server["id"]) continue;
      matched = true;
      EXPECT_EQ(server["protocols"], Json({lane.protocol}));
      EXPECT_EQ(server["display_name"], lane.displayName);
      EXPECT_EQ(server["country_code"].get<std::string>().size(), 2u);
      // A country the client has a name for, not one it shows as a bare
      // code, in a city it names too.
      const QString code = QString::fromStdString(server["country_code"].get<std::string>());
      const QString city = QString::fromStdString(server["city"].get<std::string>());
      // A result equal to the code would mean that the client has no name for the country. The
      // city is looked up in Russian for the same purpose: an English name could equal the text of
      // the catalogue, and then equality would prove nothing.
      EXPECT_NE(client::catalog::localizedVpnRuntimeCountryName(english, code), code);
      EXPECT_NE(client::catalog::localizedVpnCityName(russian, city), city);
    }
    EXPECT_TRUE(matched) << server.dump();
  }
  EXPECT_EQ(ids.size(), lanes.size());

  const QByteArray etag = header(reply, "etag");
  ASSERT_FALSE(etag.isEmpty());
  // The tag stands in the body as well as in the header, and the two must agree, because a client
  // may keep either one. It goes back in if-none-match exactly as it was received.
  EXPECT_EQ(body["etag"], etag.toStdString());
  const DevBackendReply unchanged = call("GET", "/v1/client/vpn/catalog", {}, access,
                                         {qMakePair(QByteArray("if-none-match"), etag)});
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_TRUE(unchanged.body.isEmpty());
  EXPECT_EQ(header(unchanged, "etag"), etag);
  // A tag that does not match gets the full answer again, so 304 depends on the value and not on
  // the header merely being there.
  EXPECT_EQ(call("GET", "/v1/client/vpn/catalog", {}, access,
                 {qMakePair(QByteArray("if-none-match"), QByteArray("\"other\""))})
                .status,
            200);
}

// A client reads the catalogue's capabilities to decide which servers it
// may ask for which bundle: a server whose bundle needs an engine capability
// says it offers that engine on the product's platform, or a client on its
// default smart routing never picks it. Each bundle names the routes the
// service is asked to prove, or the client's connect fails its proof.
TEST_F(DefaultBackendTest, EachCatalogueServerOffersTheEnginesItsBundlesNeed) {
  const QByteArray access = token(signIn());
  const Json servers = parseBody(call("GET", "/v1/client/vpn/catalog", {}, access))["servers"];
  ASSERT_EQ(servers.size(), 4u);
  std::map<std::string, Json> offered;
  for (const Json& server : servers) {
    const Json& capabilities = server["capabilities"];
    EXPECT_EQ(capabilities["connectable"], true) << server.dump();
    // A text such as "true" would pass for set in a loose reader, so each capability must be a
    // real JSON boolean.
    for (const auto& [key, value] : capabilities.items()) {
      EXPECT_TRUE(value.is_boolean()) << key;
    }
    offered[server["id"]] = capabilities;
    // The catalogue lists one set of capabilities for a server, while its bundle differs by mode.
    // Both modes are requested, so the set has to cover the engine needs of either bundle.
    for (const char* mode : {"full_tunnel", "smart_tunnel"}) {
      SCOPED_TRACE(server["id"].get<std::string>() + " " + mode);
      const Json request = {{"server_id", server["id"]},
                            {"protocol", server["protocols"][0]},
                            {"routing_mode", mode}};
      const DevBackendReply reply =
          call("POST", "/v1/client/vpn/session", QByteArray::fromStdString(request.dump()), access);
      ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
      const Json bundle = parseBody(reply)["bundle"];
      // The routes a connect proves are named: an Xray lane's are its own,
      // a full tunnel's the default route, anything else lists them.
      const Json& routing = bundle["routing"];
      // Reads as a choice of three: an Xray lane passes as it is, a full tunnel passes as it is,
      // and what remains, a smart tunnel of another protocol, must have a non-empty allowed_ips
      // list. A missing list counts as empty.
      EXPECT_TRUE(bundle["protocol"] == "xray.reality" || routing["mode"] == "full_tunnel" ||
                  !routing.value("allowed_ips", Json::array()).empty())
          << routing.dump();
      // Both steps fall back to a default, so a bundle without an execution block, or with one
      // that requires nothing, gives null. Such a bundle needs no engine capability and the loop
      // goes on to the next mode.
      const Json required =
          bundle.value("execution", Json::object()).value("required_capability", Json());
      if (!required.is_string()) continue;
      // The catalogue's key is the bundle's capability with the platform added: a bundle that
      // requires awg_smart_core_v1 needs awg_smart_core_v1_windows to be true. An absent key gives
      // null, which is not equal to true, so a forgotten capability fails as a false one does.
      EXPECT_EQ(capabilities.value(required.get<std::string>() + "_windows", Json()), true)
          << capabilities.dump();
    }
  }
  // The AmneziaWG servers run Smart AWG in smart routing; the Xray ones need
  // nothing beyond their own core.
  const Json smartAwg = true;
  // The loop only checks what bundles ask for, so it would pass if no bundle asked for anything.
  // These four lines pin the expected result by server, including that the two Xray servers do not
  // list the key at all, not even as false.
  EXPECT_EQ(offered["fi-hel-03"].value("awg_smart_core_v1_windows", Json()), smartAwg);
  EXPECT_EQ(offered["lv-rix-04"].value("awg_smart_core_v1_windows", Json()), smartAwg);
  EXPECT_FALSE(offered["de-fra-02"].contains("awg_smart_core_v1_windows"));
  EXPECT_FALSE(offered["nl-ams-01"].contains("awg_smart_core_v1_windows"));
}

// What a bundle says about routing and the engine it runs on.
struct LaneShape {
  std::string mode;
  bool domesticBypass;  // it carries domestic selectors to route by
  std::string engine;   // the execution block's engine, or empty
};

// Reduces a bundle to the three facts that the mode table compares. One of the three selector
// lists is enough for the bypass to count, and a list counts by being there, even when it is
// empty. A bundle without an execution block gives an empty engine name, which is how plain
// AmneziaWG appears in the table.
LaneShape shapeOf(const Json& bundle) {
  const Json& routing = bundle["routing"];
  return {routing["mode"],
          routing.contains("domestic_domain_suffixes") ||
              routing.contains("domestic_exception_hosts") || routing.contains("domestic_ip_cidrs"),
          bundle.contains("execution") ? bundle["execution"]["engine"].get<std::string>() : ""};
}

// The bundle without what each issue changes: its dates and signature.
Json undated(Json bundle) {
  // The bundle comes in by value, so the caller's copy keeps these members. The signature has to
  // go together with the dates, because it is made anew for each issue.
  for (const char* key : {"issued_at", "expires_at", "authenticity"}) bundle.erase(key);
  return bundle;
}

TEST_F(DefaultBackendTest, EachLaneIsServedInBothRoutingModesFreshlyDatedSignedAndAccepted) {
  const QByteArray access = token(signIn());
  // The key set is read from the same JSON text that the program prints for the tunnel service at
  // its start. The test therefore also checks that the service can read that text.
  const runtimeauth::KeySet keys =
      runtimeauth::KeysFromJSON(bundle_signer::trustedKeysJson(kKeyId, key_.publicKey));
  ASSERT_EQ(keys.size(), 1u);
  const auto lanes = fixtureLanes();
  ASSERT_EQ(lanes.size(), 4u);
  // Each server in each mode: a full tunnel carries no domestic bypass and
  // runs AmneziaWG on its plain device; a smart one routes by domestic
  // selectors, and its AmneziaWG runs in the Xray core. Xray lanes keep
  // their engine in both.
  struct Case {
    const char* server;
    const char* mode;
    LaneShape shape;
    bool fixtureAsWritten;  // the reply is the fixture itself, newly dated
  };
  // Four servers in two modes make eight rows. Three of them, all full tunnels, must match their
  // file whole apart from dates and signature. The row for lv-rix-04 as a full tunnel is not among
  // them, so that server's bundles are held only to the table's shape and the checks common to all
  // rows.
  const Case cases[] = {
      {"fi-hel-03", "full_tunnel", {"full_tunnel", false, ""}, true},
      {"fi-hel-03", "smart_tunnel", {"smart_tunnel", true, "xray-awg"}, false},
      {"lv-rix-04", "full_tunnel", {"full_tunnel", false, ""}, false},
      {"lv-rix-04", "smart_tunnel", {"smart_tunnel", true, "xray-awg"}, false},
      {"de-fra-02", "full_tunnel", {"full_tunnel", false, "windows-xray-legacy"}, true},
      {"de-fra-02", "smart_tunnel", {"smart_tunnel", true, "windows-xray-legacy"}, false},
      {"nl-ams-01", "full_tunnel", {"full_tunnel", false, "windows-xray-native"}, true},
      {"nl-ams-01", "smart_tunnel", {"smart_tunnel", true, "windows-xray-native"}, false},
  };
  // Finds a lane by its server id, not by its file name. When no file matches it returns null,
  // which the is_object check in the loop turns into a clear failure before any member is read.
  const auto fixture = [](const std::string& serverId) {
    const QDir dir(kBundles);
    for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files)) {
      QFile file(dir.filePath(name));
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      Json bundle = Json::parse(file.readAll().toStdString());
      if (bundle["server"]["server_id"] == serverId) return bundle;
    }
    return Json();
  };
  // This is the instant at which the fixture's clock stands, read by the service's own time code.
  // Validation gets it in place of the real time, so the result does not depend on the day the
  // test runs.
  const auto issuedAt = qm::time::parseRfc3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(issuedAt);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.mode);
    const Json written = fixture(c.server);
    ASSERT_TRUE(written.is_object());
    // The request names the protocol in another case, as a client may.
    const QByteArray body = QByteArray::fromStdString(
        Json({{"server_id", c.server},
              {"protocol",
               " " + QString::fromStdString(written["protocol"]).toUpper().toStdString()},
              {"routing_mode", c.mode},
              {"allow_lan", false},
              {"kill_switch_requested", true},
              {"client_platform", "windows"}})
            .dump());
    // The protocol goes out in capitals and with a space in front, for example " AMNEZIAWG" for
    // the amneziawg lanes. The backend has to trim it and ignore its case to find the lane, or it
    // would answer 409.
    const DevBackendReply reply = call("POST", "/v1/client/vpn/session", body, access);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    // The bundle is taken out of the reply as raw text. Parsing it and writing it again could
    // change the spacing, and the signature has to hold for the text that a client receives and
    // passes on.
    auto document = json::parse(reply.body.toStdString());
    ASSERT_TRUE(document);
    const json::Value* bundleValue = document->root().find("bundle");
    ASSERT_NE(bundleValue, nullptr);
    const std::string bundleText(bundleValue->rawText());
    EXPECT_TRUE(runtimeauth::Verify(bundleText, keys).has_value());

    const Json bundle = Json::parse(bundleText);
    EXPECT_EQ(bundle["issued_at"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(bundle["expires_at"], "2026-03-01T22:00:00Z");
    // The server block stays as in the fixture even where the bundle was turned into the other
    // mode. The key id must be the one from the options, since the service picks the trusted key
    // by it.
    EXPECT_EQ(bundle["server"], written["server"]);
    EXPECT_EQ(bundle["authenticity"]["key_id"], kKeyId);
    const LaneShape shape = shapeOf(bundle);
    EXPECT_EQ(shape.mode, c.shape.mode);
    EXPECT_EQ(shape.domesticBypass, c.shape.domesticBypass);
    EXPECT_EQ(shape.engine, c.shape.engine);
    // Only a bundle served in the way its file has it can be compared whole. For the other rows
    // the shape above and the readers below have to do.
    if (c.fixtureAsWritten) {
      EXPECT_EQ(undated(bundle), undated(written));
    }

    // The service reads it, maps it and validates it for its engine.
    auto envelope = desktopruntime::parseRuntimeBundle(bundleText);
    ASSERT_TRUE(envelope) << envelope.error().text();
    auto config = desktopruntime::validatedRuntimeConfigFromBundle(*envelope, *issuedAt);
    ASSERT_TRUE(config) << config.error().text();
    // Ties the table's engine to what the service will really start: xray-awg must come out as
    // Smart AWG, and no other engine may.
    EXPECT_EQ(config->config().IsSmartAWG(), c.shape.engine == "xray-awg");
    // The client's own reading before it hands the bundle over: a smart
    // bundle must bring something to route by.
    auto read = client::runtime::RuntimeConfig::fromJson(bundle);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->routing().hasSmartRoutingMaterial(), c.shape.domesticBypass);

    // Any change to the signed text breaks it.
    std::string tampered = bundleText;
    tampered.replace(tampered.find("2026-03-01T22:00:00Z"), 4, "2027");
    // Only the year of expires_at was changed, from 2026 to 2027. The text has the same length and
    // is still a well-formed bundle with a valid date, so nothing but the signature can give the
    // change away.
    EXPECT_FALSE(runtimeauth::Verify(tampered, keys).has_value());
  }
  // Another key does not verify it.
  auto other = bundle_signer::generateKey();
  ASSERT_TRUE(other);
  const DevBackendReply reply =
      call("POST", "/v1/client/vpn/session",
           QByteArray::fromStdString(Json({{"server_id", lanes[0].serverId},
                                           {"protocol", lanes[0].protocol},
                                           {"routing_mode", lanes[0].routingMode}})
                                         .dump()),
           access);
  auto document = json::parse(reply.body.toStdString());
  ASSERT_TRUE(document);
  // The second key is listed under the same key id as the real one. The lookup by id therefore
  // succeeds, and the refusal has to come from the signature check itself, not from an unknown id.
  EXPECT_FALSE(runtimeauth::Verify(document->root().find("bundle")->rawText(),
                                   runtimeauth::KeysFromJSON(
                                       bundle_signer::trustedKeysJson(kKeyId, other->publicKey)))
                   .has_value());
}

TEST_F(DefaultBackendTest, BundleRequestsOutsideTheLanesAreRefused) {
  const QByteArray access = token(signIn());
  const FixtureLane lane = fixtureLanes().front();
  // Neither tunnel mode: an own server's profile is never issued here.
  const std::string otherMode = "private_profile";
  // Takes whichever of the two protocols the first lane does not use, so the case stays right if
  // another lane file comes to sort first.
  const std::string otherProtocol = lane.protocol == "amneziawg" ? "xray.reality" : "amneziawg";
  struct Case {
    const char* name;
    Json body;
    int status;
    const char* code;
  };
  // Each row spoils one member of a request that would otherwise be served, so the code in the
  // reply shows which check refused it. A server nobody knows is 404, a known server that cannot
  // serve the request is 409, and a request without a server is 400.
  const Case cases[] = {
      {"unknown server",
       {{"server_id", "zz-none-01"},
        {"protocol", lane.protocol},
        {"routing_mode", lane.routingMode}},
       404,
       "SERVER_NOT_FOUND"},
      {"other protocol",
       {{"server_id", lane.serverId},
        {"protocol", otherProtocol},
        {"routing_mode", lane.routingMode}},
       409,
       "PROTOCOL_UNAVAILABLE"},
      {"other routing mode",
       {{"server_id", lane.serverId}, {"protocol", lane.protocol}, {"routing_mode", otherMode}},
       409,
       "ROUTING_MODE_UNAVAILABLE"},
      {"no server id",
       {{"protocol", lane.protocol}, {"routing_mode", lane.routingMode}},
       400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevBackendReply reply =
        call("POST", "/v1/client/vpn/session", QByteArray::fromStdString(c.body.dump()), access);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(parseBody(reply)["code"], c.code);
  }
  // With a token this body would be refused as incomplete. Without one the answer is 401, so
  // credentials are checked before the content of the request.
  EXPECT_EQ(call("POST", "/v1/client/vpn/session", "{}").status, 401);
}

TEST_F(DefaultBackendTest, AccountIsAdmittedWithTheDirectChannelCommerceAuthority) {
  const QByteArray access = token(signIn());
  struct Case {
    QByteArray channel, territory;
    const char* wantChannel;
    const char* wantTerritory;
    bool purchase;
    Json reasons;
  };
  // Shows how unknown values fall back: the channel "invalid" is treated as windows_direct, and
  // the territory XX, like a missing one, as GLOBAL. For BY the purchase is blocked, and the
  // reason changes from external_account_available to territory_blocked, while restoring stays
  // possible.
  const Case cases[] = {
      {"windows_direct",
       "RU",
       "windows_direct",
       "RU",
       true,
       {"external_account_available", "restore_available"}},
      {"macos_direct",
       "",
       "macos_direct",
       "GLOBAL",
       true,
       {"external_account_available", "restore_available"}},
      {"invalid",
       "XX",
       "windows_direct",
       "GLOBAL",
       true,
       {"external_account_available", "restore_available"}},
      {"windows_direct",
       "BY",
       "windows_direct",
       "BY",
       false,
       {"territory_blocked", "restore_available"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.toStdString() + "/" + c.territory.toStdString());
    HeaderList headers = {qMakePair(QByteArray("x-quellmark-compiled-channel"), c.channel)};
    // A row without a territory sends no header at all, which is a different request from one that
    // sends the header with no value.
    if (!c.territory.isEmpty()) {
      headers.append(qMakePair(QByteArray("x-quellmark-client-territory"), c.territory));
    }
    const DevBackendReply reply = call("GET", "/v1/client/me", {}, access, headers);
    ASSERT_EQ(reply.status, 200);
    const Json me = parseBody(reply);
    EXPECT_EQ(me["account"]["user_id"], "user-dev-0001");
    EXPECT_EQ(me["runtime_access"]["admitted"], true);
    EXPECT_EQ(me["subscription"]["can_connect"], true);
    EXPECT_EQ(me["subscription"]["subscription_state"]["expiry"]["state"], "ACTIVE");
    // The usage comes from the source the client counts devices by, so the
    // client shows the real count instead of reading the usage as degraded.
    EXPECT_EQ(me["subscription_usage"]["source"], "REMNAWAVE_HWID");
    EXPECT_EQ(me["subscription_usage"]["degraded"], false);
    const Json& authority = me["commerce_authority"];
    EXPECT_EQ(authority["schema"], "quellmark.client-commerce-authority.v1");
    EXPECT_EQ(authority["compiled_channel"], c.wantChannel);
    EXPECT_EQ(authority["territory"], c.wantTerritory);
    EXPECT_EQ(authority["receipt_readiness"], "not_required");
    EXPECT_EQ(authority["purchase"]["allowed"], c.purchase);
    // One flag of the row serves for both permissions: managing the subscription outside the
    // client is allowed or blocked together with the purchase.
    EXPECT_EQ(authority["external_management"]["allowed"], c.purchase);
    EXPECT_EQ(authority["restore"]["allowed"], true);
    EXPECT_EQ(authority["reason_codes"], c.reasons);
  }
}

// One walk over every endpoint of the client: each answers its success status.
TEST_F(DefaultBackendTest, EveryEndpointAnswersItsSuccessStatus) {
  const QByteArray access = token(signIn());
  const FixtureLane lane = fixtureLanes().front();
  // Issued ahead of the table because three of its rows rely on it: the payload, the revocation,
  // and the repeat with the same key, which must answer 200 for the existing configuration instead
  // of 201 for a new one.
  const QByteArray issued =
      call("POST", "/v1/client/native-configs",
           R"({"protocol":"awg","label":"Router","idempotency_key":"key-000001"})", access)
          .body;
  const QByteArray slot = QByteArray::fromStdString(
      Json::parse(issued.toStdString(), nullptr, false).value("slot_ref", std::string()));
  // Stops here if the issue failed. With an empty slot the rows below would ask for paths that no
  // longer name a configuration, and their failures would hide the cause.
  ASSERT_FALSE(slot.isEmpty());
  const QByteArray multipart =
      "--b0\r\ncontent-disposition: form-data; name=\"file\"; "
      "filename=\"quellmark-diagnostics.zip\"\r\ncontent-type: application/zip\r\n\r\nPK\x03\x04zip"
      "\r\n--b0--\r\n";
  // The quote is taken in RUB because the action built from it is sent in RUB too. Its signature
  // goes back unchanged; the backend accepts a plan change only against a quote that still holds.
  const Json quotes = parseBody(
      call("GET", "/v1/client/subscription/plan-change/quote?currencyCode=RUB", {}, access));
  ASSERT_EQ(quotes["options"].size(), 1u);
  const Json& q = quotes["options"][0];
  const QByteArray action = QByteArray::fromStdString(Json({{"targetPlanId", q["targetPlanId"]},
                                                            {"currencyCode", "RUB"},
                                                            {"quoteSignature", q["quoteSignature"]},
                                                            {"idempotencyKey", "plan-change-0001"}})
                                                          .dump());
  // Follows the S256 method of PKCE: the challenge is the SHA-256 of the verifier in URL-safe
  // base64 without padding. The row that activates the e-mail trial sends "verifier-123", which
  // has to hash to this value.
  std::string challenge =
      QCryptographicHash::hash("verifier-123", QCryptographicHash::Sha256)
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
          .toStdString();

  struct Case {
    QByteArray method, target, body;
    bool bearer;
    int status;
  };
  // The rows run in this order on one backend. The trial's e-mail request comes before its
  // activation, the payload is fetched before the slot is revoked, and the plan change is
  // scheduled before it is executed. Rows marked false belong to endpoints that answer without a
  // token: the update check, the two e-mail trial steps and the plan list.
  const Case cases[] = {
      {"POST", "/v1/client/vpn/session",
       QByteArray::fromStdString(Json({{"server_id", lane.serverId},
                                       {"protocol", lane.protocol},
                                       {"routing_mode", lane.routingMode}})
                                     .dump()),
       true, 200},
      {"GET", "/v1/client/vpn/catalog", {}, true, 200},
      {"GET", "/v1/client/updates/windows/stable", {}, false, 200},
      {"GET", "/v1/client/native-configs", {}, true, 200},
      {"POST", "/v1/client/native-configs",
       R"({"protocol":"vless","label":"TV","idempotency_key":"key-000002"})", true, 201},
      {"POST", "/v1/client/native-configs",  // a repeat of the first issue
       R"({"protocol":"awg","label":"Router","idempotency_key":"key-000001"})", true, 200},
      {"GET", "/v1/client/native-configs/" + slot + "/payload", {}, true, 200},
      {"POST", "/v1/client/native-configs/" + slot + "/revoke", {}, true, 200},
      {"GET", "/v1/client/settings", {}, true, 200},
      {"PUT", "/v1/client/settings", R"({"dns_filtering":"ads"})", true, 200},
      {"GET", "/v1/client/news?locale=en&limit=12", {}, true, 200},
      {"GET", "/v1/client/news/news-dev-0001?locale=en", {}, true, 200},
      {"GET", "/v1/client/notifications/inbox?state=active&limit=20", {}, true, 200},
      {"POST", "/v1/client/notifications/inbox/notice-dev-0001/read", {}, true, 200},
      {"POST", "/v1/client/diagnostics/events",
       R"({"format":"quellmark.client-observability-event.v1","event_id":"0123456789abcdef0123456789abcdef"})",
       true, 202},
      {"POST", "/v1/client/network-diagnosis", R"({"schema":1})", true, 201},
      {"POST", "/v1/client/recovery-diagnosis",
       R"({"schemaVersion":1,"diagnosisClass":"x","occurredAt":"2026-03-01T10:00:00.000Z"})", true,
       201},
      {"GET", "/v1/client/me", {}, true, 200},
      {"GET", "/v1/client/trial", {}, true, 200},
      {"POST", "/v1/client/trial/email/request",
       QByteArray::fromStdString(R"({"email":"a@b.example","code_challenge":")" + challenge +
                                 R"(","device_id":"d9","platform":"WINDOWS"})"),
       false, 200},
      {"POST", "/v1/client/trial/email/activate",
       R"({"token":"t","code_verifier":"verifier-123","idempotency_key":"k-1","device_id":"d9","platform":"WINDOWS"})",
       false, 200},
      {"GET", "/v1/plans/availability", {}, false, 200},
      {"GET", "/v1/client/subscription/plan-change/quote?currencyCode=USD", {}, true, 200},
      {"POST", "/v1/client/subscription/plan-change/schedule", action, true, 200},
      {"POST", "/v1/client/subscription/plan-change/execute", action, true, 200},
      {"GET", "/v1/client/devices", {}, true, 200},
      {"POST", "/v1/client/devices/release", R"({"device_ref":"cd-gone","idempotency_key":"k-2"})",
       true, 200},
      {"GET", "/v1/client/subscription/device-addon/packages", {}, true, 200},
      {"POST", "/v1/client/subscription/device-addon/quote",
       R"({"packageCode":"slots-1","currencyCode":"RUB"})", true, 200},
      {"POST", "/v1/client/subscription/device-addon",
       R"({"packageCode":"slots-1","currencyCode":"RUB","idempotencyKey":"k-3"})", true, 200},
      {"GET", "/v1/client/referral", {}, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.toStdString() + " " + c.target.toStdString());
    const DevBackendReply reply =
        call(c.method, c.target, c.body, c.bearer ? access : QByteArray());
    EXPECT_EQ(reply.status, c.status) << reply.body.toStdString();
    // Each protected row is sent again without the token and must give 401, even though the same
    // request has just succeeded. The bundle request is left out here, as the test of refused
    // bundle requests covers it.
    if (c.bearer && c.target != "/v1/client/vpn/session") {
      EXPECT_EQ(call(c.method, c.target, c.body).status, 401);  // no token, no answer
    }
  }
  // Multipart upload, then delete of the same attachment.
  HttpRequest upload;
  const DevBackendReply uploaded =
      call("POST", "/v1/client/diagnostics/support-bundles", multipart, access,
           {qMakePair(QByteArray("content-type"), QByteArray("multipart/form-data; boundary=b0"))});
  ASSERT_EQ(uploaded.status, 201) << uploaded.body.toStdString();
  const Json receipt = parseBody(uploaded);
  // The checksum covers the file's seven bytes alone, not the multipart body around them. A parser
  // that kept the line break before the closing boundary, or a part of the headers, would give
  // another value.
  EXPECT_EQ(receipt["checksum_sha256"],
            QCryptographicHash::hash(QByteArray("PK\x03\x04zip"), QCryptographicHash::Sha256)
                .toHex()
                .toStdString());
  const QByteArray attachment = QByteArray::fromStdString(receipt["attachment_id"]);
  const DevBackendReply deleted =
      call("DELETE", "/v1/client/diagnostics/support-bundles/" + attachment, {}, access);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(parseBody(deleted)["attachment_id"], attachment.toStdString());
  // The same delete is sent twice: the first removed the attachment, so the second no longer finds
  // it.
  EXPECT_EQ(
      call("DELETE", "/v1/client/diagnostics/support-bundles/" + attachment, {}, access).status,
      404);
  // The logout, last, since it ends the session.
  EXPECT_EQ(call("POST", "/v1/client/auth/logout", R"({"all_devices":false})", access).status, 204);
}

TEST_F(DefaultBackendTest, RepliesThatDependOnEarlierCalls) {
  const QByteArray access = token(signIn());
  // The second observation of one event is a duplicate.
  const QByteArray event = R"({"event_id":"0123456789abcdef0123456789abcdef"})";
  EXPECT_EQ(parseBody(call("POST", "/v1/client/diagnostics/events", event, access))["duplicate"],
            false);
  EXPECT_EQ(parseBody(call("POST", "/v1/client/diagnostics/events", event, access))["duplicate"],
            true);
  // Settings keep what was put.
  call("PUT", "/v1/client/settings", R"({"dns_filtering":"ads"})", access);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/settings", {}, access))["dns_filtering"], "ads");
  // The account's setting was accepted as "ads" just before, so the 400 is for the value and not
  // for the account.
  EXPECT_EQ(call("PUT", "/v1/client/settings", R"({"dns_filtering":"all"})", access).status, 400);
  // Each account keeps its own; one that never subscribed cannot use it.
  const QByteArray never = token(signIn("device-n", "QM-DEV0-0000-0000-0002"));
  const Json neverSettings = parseBody(call("GET", "/v1/client/settings", {}, never));
  EXPECT_EQ(neverSettings["dns_filtering"], "off");
  EXPECT_EQ(neverSettings["dns_filtering_available"], false);
  const QByteArray restore = token(signIn("device-r", "QM-DEV0-0000-0000-0003"));
  EXPECT_EQ(parseBody(call("PUT", "/v1/client/settings", R"({"dns_filtering":"ads"})", restore)),
            Json::parse(R"({"dns_filtering_available":true,"dns_filtering":"ads",)"
                        R"("dns_filtering_mask":1})"));
  // Two accounts now hold opposite values. Switching the first one off must leave the other on
  // "ads", so the setting cannot be one shared by the whole backend.
  call("PUT", "/v1/client/settings", R"({"dns_filtering":"off"})", access);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/settings", {}, restore))["dns_filtering"], "ads");
  EXPECT_EQ(parseBody(call("GET", "/v1/client/settings", {}, access))["dns_filtering"], "off");
  // A router configuration's payload is text of its kind; a revoked one has none.
  const Json config =
      parseBody(call("POST", "/v1/client/native-configs",
                     R"({"protocol":"vless","label":"TV","idempotency_key":"k-9"})", access));
  const QByteArray slot = QByteArray::fromStdString(config["slot_ref"]);
  const DevBackendReply payload =
      call("GET", "/v1/client/native-configs/" + slot + "/payload", {}, access);
  EXPECT_TRUE(payload.body.startsWith("vless://"));
  EXPECT_TRUE(header(payload, "content-type").startsWith("text/plain"));
  call("POST", "/v1/client/native-configs/" + slot + "/revoke", {}, access);
  EXPECT_EQ(call("GET", "/v1/client/native-configs/" + slot + "/payload", {}, access).status, 404);
  // The asking device cannot release itself; another signed-in device can be released.
  const Json me = parseBody(call("GET", "/v1/client/me", {}, access));
  const QByteArray self = QByteArray::fromStdString(me["session"]["client_device_id"]);
  // The reference comes from the account's own reply, so it is certainly a known device. It is
  // refused with 409 because it belongs to the session that asks.
  EXPECT_EQ(call("POST", "/v1/client/devices/release",
                 R"({"device_ref":")" + self + R"(","idempotency_key":"k-4"})", access)
                .status,
            409);
  // Signs in with the default code and so joins the same account, which brings the occupied places
  // to two. The release below frees the place and also ends that device's session, as the 401 for
  // its token shows.
  const Json other = signIn("device-other");
  const QByteArray otherRef = QByteArray::fromStdString(other["session"]["client_device_id"]);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, access))["occupied"], 2);
  EXPECT_EQ(parseBody(call("POST", "/v1/client/devices/release",
                           R"({"device_ref":")" + otherRef + R"(","idempotency_key":"k-5"})",
                           access))["released"],
            true);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, token(other)).status, 401);
  // An e-mail trial activation with a verifier that does not answer the challenge.
  call("POST", "/v1/client/trial/email/request",
       R"({"email":"a@b.example","code_challenge":"abc","device_id":"d7","platform":"WINDOWS"})");
  // The request above registered the challenge "abc", which is not the hash of this verifier. The
  // token and the device are the ones expected, so the verifier decides, and the answer is 409.
  EXPECT_EQ(call("POST", "/v1/client/trial/email/activate",
                 R"({"token":"t","code_verifier":"wrong","idempotency_key":"k","device_id":"d7"})")
                .status,
            409);
  // The free trial is not offered to an account with a subscription.
  EXPECT_EQ(
      call("POST", "/v1/client/trial/activate", R"({"idempotency_key":"k-6"})", access).status,
      409);
  // A support packet over 10 MiB is refused.
  const QByteArray big =
      "--b\r\ncontent-disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n" +
      QByteArray(10485761, 'z') + "\r\n--b--\r\n";
  // 10 MiB is 10 x 1048576 = 10485760 bytes, and the file part holds one byte more. The boundary
  // is given in quotes this time, which the content-type header allows, so the parser has to strip
  // them before it can find the part.
  EXPECT_EQ(call("POST", "/v1/client/diagnostics/support-bundles", big, access,
                 {qMakePair(QByteArray("content-type"),
                            QByteArray("multipart/form-data; boundary=\"b\""))})
                .status,
            413);
}

// Router and TV configurations belong to one account; a slot's text is the
// same at every download; an account's second router has two addresses.
TEST_F(DefaultBackendTest, RouterConfigurationsArePerAccountAndStable) {
  const QByteArray access = token(signIn());
  const QByteArray other = token(signIn("device-l", "QM-DEV0-0000-0000-0004"));
  // Issues one configuration and returns its slot. Keys are chosen by the caller because they
  // identify a request within an account: the same key again would return the earlier slot instead
  // of a new one.
  const auto issue = [&](const QByteArray& who, const char* protocol, const char* key) {
    const Json c = parseBody(call("POST", "/v1/client/native-configs",
                                  QByteArray(R"({"protocol":")") + protocol +
                                      R"(","label":"L","idempotency_key":")" + key + R"("})",
                                  who));
    return QByteArray::fromStdString(c["slot_ref"].get<std::string>());
  };
  const QByteArray first = issue(access, "awg", "key-a1");
  const QByteArray tv = issue(access, "vless", "key-a2");
  const QByteArray second = issue(access, "awg", "key-a3");
  // The same key on another account is another request.
  const QByteArray theirs = issue(other, "awg", "key-a1");
  // The other account used the key that made the first slot here. A backend that looked keys up
  // without the account would have handed out the first account's configuration.
  EXPECT_NE(theirs, first);

  const auto payload = [&](const QByteArray& who, const QByteArray& slot) {
    return call("GET", "/v1/client/native-configs/" + slot + "/payload", {}, who);
  };
  const QByteArray one = payload(access, first).body;
  // The text is fetched twice and must be the same both times, so the private key is fixed when
  // the slot is made, or derived from it, and not drawn anew at each download.
  EXPECT_EQ(payload(access, first).body, one);
  EXPECT_TRUE(one.contains("\nAddress = 10.66.0.2/32\n")) << one.toStdString();
  const QByteArray two = payload(access, second).body;
  EXPECT_EQ(payload(access, second).body, two);
  // The second router gets host number 3, although a TV configuration was issued between the two,
  // so only routers count for the address. The line break before "Address" and the one at the end
  // pin the whole line: the first router has an IPv4 address only.
  EXPECT_TRUE(two.contains("\nAddress = 10.66.0.3/32, fd66::3/128\n")) << two.toStdString();
  // The addresses differ in any case, so the comparison starts at the private key. Two routers
  // must not share one.
  EXPECT_NE(one.mid(one.indexOf("PrivateKey")), two.mid(two.indexOf("PrivateKey")));
  EXPECT_TRUE(payload(access, tv).body.startsWith("vless://"));

  // Another account's slot is unknown: not listed, downloaded or revoked.
  const Json listed = parseBody(call("GET", "/v1/client/native-configs", {}, other));
  ASSERT_EQ(listed["configs"].size(), 1u);
  EXPECT_EQ(listed["configs"][0]["slot_ref"], theirs.toStdString());
  // The slot exists, but for this account the answer is 404, the same as for a slot that was never
  // issued. The count of three at the end shows that the refused revocation took nothing from its
  // owner.
  EXPECT_EQ(payload(other, first).status, 404);
  EXPECT_EQ(call("POST", "/v1/client/native-configs/" + first + "/revoke", {}, other).status, 404);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/native-configs", {}, access))["configs"].size(), 3u);
}

// The queue files of the documented refusals read as one 409 each for the
// issue request, carrying the message the client tells apart.
TEST(DevBackendQueues, NativeConfigRefusalsReadAsQueuedReplies) {
  const struct {
    const char* file;
    const char* message;
  } cases[] = {
      {"native_config_quota.json", "native_config_quota_exceeded"},
      {"native_config_traffic_limited.json", "native_config_traffic_limited_subscription"}};
  for (const auto& c : cases) {
    QFile file(QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/dev_backend/") +
               QString::fromUtf8(c.file));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.file;
    // The files go through the parser that the program uses for its --queue option, so a file that
    // passes here will also be accepted at a start.
    const auto parsed = parseScript(file.readAll());
    ASSERT_TRUE((std::holds_alternative<QList<ScriptedReply>>(parsed))) << c.file;
    const auto& replies = std::get<QList<ScriptedReply>>(parsed);
    // A queued reply answers one request and is then gone. A second entry in the file would refuse
    // the next attempt too, where the default reply is expected.
    ASSERT_EQ(replies.size(), 1) << c.file;
    EXPECT_EQ(replies[0].method, "POST");
    EXPECT_EQ(replies[0].path, "/v1/client/native-configs");
    EXPECT_EQ(replies[0].reply.status, 409);
    EXPECT_EQ(Json::parse(replies[0].reply.body.toStdString())["message"], c.message);
  }
}

// The queue files for the support packet upload: a receipt that offers no
// deletion (the default one always does), and the refusals 401, 403 and 500.
TEST(DevBackendQueues, SupportBundleRepliesReadAsQueuedReplies) {
  // The first file is the one that accepts the upload; for the other three only the method, the
  // path, the status and the presence of a code are checked.
  const struct {
    const char* file;
    int status;
  } cases[] = {{"support_bundle_no_delete.json", 201},
               {"support_bundle_unauthorized.json", 401},
               {"support_bundle_forbidden.json", 403},
               {"support_bundle_server_error.json", 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QFile file(QString::fromUtf8(QM_SOURCE_DIR) + QStringLiteral("/testdata/dev_backend/") +
               QString::fromUtf8(c.file));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto parsed = parseScript(file.readAll());
    ASSERT_TRUE((std::holds_alternative<QList<ScriptedReply>>(parsed)));
    const auto& replies = std::get<QList<ScriptedReply>>(parsed);
    ASSERT_EQ(replies.size(), 1);
    EXPECT_EQ(replies[0].method, "POST");
    EXPECT_EQ(replies[0].path, "/v1/client/diagnostics/support-bundles");
    EXPECT_EQ(replies[0].reply.status, c.status);
    const Json body = Json::parse(replies[0].reply.body.toStdString());
    if (c.status != 201) {
      EXPECT_TRUE(body["code"].is_string());
      continue;
    }
    // Every member the client requires, in the kinds it checks.
    EXPECT_EQ(body["format"], "quellmark.client-diagnostics-upload-receipt.v1");
    EXPECT_EQ(body["status"], "accepted");
    // This is the point of the file: a receipt that is complete and accepted, but tells the client
    // that the packet cannot be deleted.
    EXPECT_EQ(body["delete_supported"], false);
    EXPECT_TRUE(body["attachment_id"].is_string());
    EXPECT_TRUE(body["ticket_id"].is_string());
    EXPECT_EQ(body["checksum_sha256"].get<std::string>().size(), 64u);
    EXPECT_TRUE(body["expires_at"].is_string());
    EXPECT_EQ(body["retention_days"], 30);
  }
}

TEST_F(DefaultBackendTest, NewsPagesAndEachAccountsOwnNotices) {
  const QByteArray access = token(signIn());
  // The feed comes in pages with a cursor to the next; the newest article
  // has a cover, and the full article has its content.
  const Json first = parseBody(call("GET", "/v1/client/news?locale=en&limit=12", {}, access));
  // Twelve are asked for and two come back, so the page size is the backend's own and a client has
  // to follow the cursor. The list runs from the newest article, and its items leave the content
  // out.
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["id"], "news-dev-0003");
  EXPECT_TRUE(first["items"][0]["coverMedia"]["url"].is_string());
  EXPECT_FALSE(first["items"][0].contains("content"));
  const std::string cursor = first["nextCursor"];
  // The cursor goes into the query as it was received, so it must hold no characters that need
  // escaping there. The second page has the one remaining article and no further cursor, which is
  // how a client knows that it has reached the end.
  const Json second = parseBody(
      call("GET", QByteArray("/v1/client/news?locale=en&limit=12&cursor=") + cursor.c_str(), {},
           access));
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], "news-dev-0001");
  EXPECT_FALSE(second.contains("nextCursor"));
  // A cursor that no page gave out is refused with 400. An empty page instead would look to the
  // client like the normal end of the feed.
  EXPECT_EQ(call("GET", "/v1/client/news?locale=en&limit=12&cursor=after-99", {}, access).status,
            400);
  const Json article =
      parseBody(call("GET", "/v1/client/news/news-dev-0003?locale=en", {}, access));
  EXPECT_FALSE(article["content"].get<std::string>().empty());

  // Notices carry their own read state per account.
  const QByteArray other = token(signIn("device-n", "QM-DEV0-0000-0000-0002"));
  const auto inbox = [&](const QByteArray& who) {
    return parseBody(call("GET", "/v1/client/notifications/inbox?state=active&limit=20", {}, who));
  };
  EXPECT_EQ(inbox(access)["unreadCount"], 2);
  const Json marked =
      parseBody(call("POST", "/v1/client/notifications/inbox/notice-dev-0002/read", {}, access));
  EXPECT_TRUE(marked["notification"]["readAt"].is_string());
  EXPECT_EQ(marked["notification"]["targetUrl"], "https://quellmark.net/account");
  // One of two notices was marked, so this account goes from two unread to one. The other account
  // still counts two, and its first item has no read time.
  EXPECT_EQ(inbox(access)["unreadCount"], 1);
  EXPECT_EQ(inbox(other)["unreadCount"], 2);
  EXPECT_FALSE(inbox(other)["items"][0].contains("readAt"));
  EXPECT_EQ(call("POST", "/v1/client/notifications/inbox/nope/read", {}, access).status, 404);
}

TEST_F(DefaultBackendTest, UnknownPathsAndMethodsAreRefused) {
  const QByteArray access = token(signIn());
  struct Case {
    QByteArray method, target;
    int status;
  };
  // An unknown path gives 404 and a known path with the wrong method gives 405. Paths are matched
  // with their case, so "Windows" is not the platform "windows". A valid token is sent throughout,
  // so a 401 cannot stand in for either answer.
  const Case cases[] = {
      {"GET", "/client/me", 404},  // outside the API base path
      {"GET", "/v1/client/unknown", 404},
      {"DELETE", "/v1/client/me", 405},
      {"GET", "/v1/client/auth/activate", 405},
      {"GET", "/v1/client/updates/Windows/stable", 404},
      {"GET", "/v1/client/news/unknown", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.toStdString() + " " + c.target.toStdString());
    EXPECT_EQ(call(c.method, c.target, {}, access).status, c.status);
  }
}

// The documented activation codes, one per account fixture.
QByteArray fixtureCode(int n) {
  // Only a single digit fits: 1 gives QM-DEV0-0000-0000-0001, while 10 would make the last group
  // five characters long.
  return "QM-DEV0-0000-0000-000" + QByteArray::number(n);
}

TEST_F(DefaultBackendTest, EachDocumentedCodeLandsOnItsFixture) {
  struct Case {
    int code;
    const char* status;
    bool admitted;
    Json planCode;
    bool trial;
    bool purchase;
  };
  // Account 2 never had a plan, so it has no plan code and may still take the trial. Account 3 had
  // one that ran out: it keeps its plan code but can neither buy nor take a trial. Accounts 4 and
  // 5 look like account 1 here; other tests show how they differ, 4 by its full device list and 5
  // by its small balance.
  const Case cases[] = {
      {1, "active", true, "standard-30", false, true},
      {2, "expired", false, nullptr, true, true},
      {3, "expired", false, "standard-30", false, false},
      {4, "active", true, "standard-30", false, true},
      {5, "active", true, "standard-30", false, true},
  };
  std::set<std::string> users;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const QByteArray access =
        token(signIn("device-" + QByteArray::number(c.code), fixtureCode(c.code)));
    const Json me = parseBody(call("GET", "/v1/client/me", {}, access));
    users.insert(me["account"]["user_id"].get<std::string>());
    EXPECT_EQ(me["subscription"]["status"], c.status);
    EXPECT_EQ(me["subscription"]["plan_code"], c.planCode);
    EXPECT_EQ(me["runtime_access"]["admitted"], c.admitted);
    // An expiry date goes with a plan, even one that has ended. An account that never had a plan
    // must leave the member out instead of sending null.
    EXPECT_EQ(me["subscription"].contains("expires_at"), !c.planCode.is_null());
    EXPECT_EQ(me["commerce_authority"]["purchase"]["allowed"], c.purchase);
    EXPECT_EQ(me["commerce_authority"]["restore"]["allowed"], true);
    const Json trial = parseBody(call("GET", "/v1/client/trial", {}, access));
    EXPECT_EQ(trial["available"], c.trial);
    EXPECT_EQ(trial["duration_days"], c.trial ? 1 : 0);
  }
  // Each code must lead to an account of its own. Accounts 1, 4 and 5 have equal rows above, so
  // only the user ids show that they are not one and the same.
  EXPECT_EQ(users.size(), 5u);
  // The development sign-in code is the active account's, as is any other code.
  EXPECT_EQ(parseBody(call("GET", "/v1/client/me", {},
                           token(signIn("x", fixtureCode(1)))))["account"]["user_id"],
            parseBody(call("GET", "/v1/client/me", {}, token(signIn("y"))))["account"]["user_id"]);
}

TEST_F(DefaultBackendTest, OtherCodesLandOnTheChosenAccount) {
  DefaultBackendOptions options;
  options.bundleDirectory = kBundles;
  options.signingSeed = key_.seed;
  options.signingKeyId = kKeyId;
  options.defaultAccount = "low_balance";
  // The options are passed as a copy and not moved, because they are used again at the end with
  // another account name.
  auto created = DefaultBackend::create(options);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DefaultBackend>>(created));
  backend_ = std::move(std::get<std::unique_ptr<DefaultBackend>>(created));
  const QByteArray other = token(signIn("a"));
  const QByteArray low = token(signIn("b", fixtureCode(5)));
  const QByteArray active = token(signIn("c", fixtureCode(1)));
  const auto user = [&](const QByteArray& t) {
    return parseBody(call("GET", "/v1/client/me", {}, t))["account"]["user_id"];
  };
  // The undocumented code now lands where code 5 does, while code 1 still leads to the active
  // account. The option thus changes only the codes that have no account of their own.
  EXPECT_EQ(user(other), user(low));
  EXPECT_NE(user(other), user(active));

  options.defaultAccount = "nobody";
  // An unknown account name is refused when the backend is built, not at the first sign-in.
  EXPECT_TRUE(std::holds_alternative<QString>(DefaultBackend::create(options)));
}

TEST_F(DefaultBackendTest, DevicePlacesAreTakenReleasedAndRetaken) {
  // With the laptop signed in, all three places of this account are taken, and the laptop is the
  // last in the list. The first entry was there before it and serves as the device to release.
  const Json first = signIn("laptop", fixtureCode(4));
  const QByteArray access = token(first);
  Json devices = parseBody(call("GET", "/v1/client/devices", {}, access));
  EXPECT_EQ(devices["device_limit"], 3);
  EXPECT_EQ(devices["occupied"], 3);
  EXPECT_EQ(devices["available"], 0);
  ASSERT_EQ(devices["devices"].size(), 3u);
  EXPECT_EQ(devices["devices"][2]["is_current"], true);
  EXPECT_EQ(devices["devices"][2]["can_release"], false);
  const std::string otherRef = devices["devices"][0]["device_ref"];
  EXPECT_EQ(devices["devices"][0]["can_release"], true);

  // A fourth device signs in but finds no place.
  const Json second = signIn("tablet", fixtureCode(4));
  Json me = parseBody(call("GET", "/v1/client/me", {}, token(second)));
  EXPECT_EQ(me["runtime_access"]["admitted"], false);
  EXPECT_EQ(me["runtime_access"]["reason_code"], "DEVICE_LIMIT_EXCEEDED");

  // Releasing a place frees it once per key; a repeated key answers the same.
  const QByteArray release = QByteArray::fromStdString(
      Json({{"device_ref", otherRef}, {"idempotency_key", "r-1"}}).dump());
  const Json released = parseBody(call("POST", "/v1/client/devices/release", release, access));
  EXPECT_EQ(released["released"], true);
  // Sent again with key r-1, the request returns the stored answer, so a client whose first reply
  // was lost still learns that the release worked. With the new key r-2 it is judged afresh and
  // finds the place already free.
  EXPECT_EQ(parseBody(call("POST", "/v1/client/devices/release", release, access)), released);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, access))["occupied"], 2);
  const QByteArray again = QByteArray::fromStdString(
      Json({{"device_ref", otherRef}, {"idempotency_key", "r-2"}}).dump());
  EXPECT_EQ(parseBody(call("POST", "/v1/client/devices/release", again, access))["outcome"],
            "already_released");

  // The blocked device takes the free place when it refreshes its access.
  const Json refreshed = parseBody(
      call("POST", "/v1/client/auth/refresh",
           QByteArray::fromStdString(Json({{"refresh_token", second["refresh_token"]}}).dump())));
  me = parseBody(call("GET", "/v1/client/me", {}, token(refreshed)));
  EXPECT_EQ(me["runtime_access"]["admitted"], true);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, access))["occupied"], 3);

  // Another account's devices are not this one's to release.
  const QByteArray stranger = token(signIn("phone", fixtureCode(1)));
  const QByteArray foreign = QByteArray::fromStdString(
      Json({{"device_ref", first["session"]["client_device_id"]}, {"idempotency_key", "r-3"}})
          .dump());
  // The laptop's reference is real but belongs to another account. The reply says that nothing was
  // released, and the laptop's own token must still work afterwards.
  EXPECT_EQ(parseBody(call("POST", "/v1/client/devices/release", foreign, stranger))["released"],
            false);
  EXPECT_EQ(call("GET", "/v1/client/me", {}, access).status, 200);
}

TEST_F(DefaultBackendTest, AddOnsArePaidFromTheBalanceOncePerKey) {
  const QByteArray rich = token(signIn("a", fixtureCode(1)));
  const QByteArray poor = token(signIn("b", fixtureCode(5)));
  const Json packages =
      parseBody(call("GET", "/v1/client/subscription/device-addon/packages", {}, rich));
  std::set<std::string> currencies;
  for (const Json& price : packages["packages"][0]["currencies"]) {
    currencies.insert(price["currencyCode"].get<std::string>());
  }
  EXPECT_EQ(currencies, (std::set<std::string>{"RUB", "USD", "BYN"}));
  // Amounts are whole numbers in the currency's smallest unit, so 490 stands for 4.90 BYN.
  EXPECT_EQ(
      parseBody(call("POST", "/v1/client/subscription/device-addon/quote",
                     R"({"packageCode":"slots-1","currencyCode":"BYN"})", rich))["amountMinor"],
      490);

  const QByteArray buy = R"({"packageCode":"slots-1","currencyCode":"USD","idempotencyKey":"a-1"})";
  const Json bought = parseBody(call("POST", "/v1/client/subscription/device-addon", buy, rich));
  EXPECT_EQ(bought["purchased"], true);
  // The reply of a repeated key equals the first one, so it cannot tell whether the account was
  // charged twice. The device limit can: it is 6 after both calls, where a second purchase would
  // have made it 7.
  EXPECT_EQ(parseBody(call("POST", "/v1/client/subscription/device-addon", buy, rich)), bought);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, rich))["device_limit"], 6);
  // 2000 cents buy thirteen places at 149; the fourteenth finds the balance short.
  int more = 0;
  // The purchase above left 2000 - 149 = 1851 cents. Twelve more cost 1788 and leave 63, too
  // little for another, so the attempt with more equal to 12 is refused and ends the loop. The
  // bound of 20 only keeps the loop finite if the balance were never charged.
  for (; more < 20; ++more) {
    const QByteArray body =
        QByteArray::fromStdString(Json({{"packageCode", "slots-1"},
                                        {"currencyCode", "USD"},
                                        {"idempotencyKey", "b-" + std::to_string(more)}})
                                      .dump());
    if (call("POST", "/v1/client/subscription/device-addon", body, rich).status != 200) break;
  }
  EXPECT_EQ(more, 12);

  const DevBackendReply refused =
      call("POST", "/v1/client/subscription/device-addon",
           R"({"packageCode":"slots-1","currencyCode":"RUB","idempotencyKey":"c-1"})", poor);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(parseBody(refused)["code"], "insufficient_funds");
  // The limit is still 5, so a refused purchase leaves the account's places as they were.
  EXPECT_EQ(parseBody(call("GET", "/v1/client/devices", {}, poor))["device_limit"], 5);
}

TEST_F(DefaultBackendTest, PlanChangesAndTrialsChangeTheAccount) {
  const QByteArray access = token(signIn("a", fixtureCode(1)));
  const Json catalog = parseBody(call("GET", "/v1/plans/availability"));
  EXPECT_EQ(catalog["tariffs"][1]["currencies"][2]["currencyCode"], "BYN");
  const Json quotes = parseBody(
      call("GET", "/v1/client/subscription/plan-change/quote?currencyCode=BYN", {}, access));
  const Json& q = quotes["options"][0];
  EXPECT_EQ(q["targetPlanId"], "family-30");
  // The price of the change in the smallest unit of BYN, so 9.00. The quote's signature below is
  // sent with the same plan and currency that it was made for.
  EXPECT_EQ(q["amountToday"], 900);
  // Only the key varies between calls. That separates the two rules tested here: a known key
  // replays its earlier result, and a new key is checked against the current state of the account.
  const auto action = [&](const char* key) {
    return QByteArray::fromStdString(Json({{"targetPlanId", q["targetPlanId"]},
                                           {"currencyCode", "BYN"},
                                           {"quoteSignature", q["quoteSignature"]},
                                           {"idempotencyKey", key}})
                                         .dump());
  };
  const Json executed =
      parseBody(call("POST", "/v1/client/subscription/plan-change/execute", action("k-1"), access));
  EXPECT_EQ(executed["replayed"], false);
  EXPECT_EQ(parseBody(call("GET", "/v1/client/me", {}, access))["subscription"]["plan_code"],
            "family-30");
  // The same key replays; the old quote is stale for any other key.
  EXPECT_EQ(parseBody(call("POST", "/v1/client/subscription/plan-change/execute", action("k-1"),
                           access))["replayed"],
            true);
  // The account has moved to family-30, so the quote made for its former plan no longer fits. Both
  // routes have to notice this, and the client can tell from the code that it should ask for a new
  // quote.
  for (const char* path : {"/v1/client/subscription/plan-change/execute",
                           "/v1/client/subscription/plan-change/schedule"}) {
    const DevBackendReply stale = call("POST", path, action("k-2"), access);
    EXPECT_EQ(stale.status, 409);
    EXPECT_EQ(parseBody(stale)["code"], "plan_change_quote_stale");
  }
  // The only option now leads the other way: an account on family-30 is offered standard-30.
  EXPECT_EQ(parseBody(call("GET", "/v1/client/subscription/plan-change/quote?currencyCode=RUB", {},
                           access))["options"][0]["targetPlanId"],
            "standard-30");

  // A trial once, for the account that never subscribed.
  const QByteArray fresh = token(signIn("b", fixtureCode(2)));
  // An account without a plan has nothing to change from, so it gets 409 instead of an empty list
  // of options.
  EXPECT_EQ(
      call("GET", "/v1/client/subscription/plan-change/quote?currencyCode=RUB", {}, fresh).status,
      409);
  EXPECT_EQ(call("POST", "/v1/client/trial/activate", R"({"idempotency_key":"t-1"})", fresh).status,
            200);
  const Json me = parseBody(call("GET", "/v1/client/me", {}, fresh));
  EXPECT_EQ(me["subscription"]["plan_code"], "trial");
  EXPECT_EQ(me["runtime_access"]["admitted"], true);
  // The trial lasts one day from the moment of activation: with the clock at 2026-03-01T10:00:00Z
  // it ends at 2026-03-02T10:00:00Z. This agrees with the duration of 1 that the trial endpoint
  // reports.
  EXPECT_EQ(me["subscription"]["expires_at"], iso8601(now_.addSecs(24 * 3600)));
  // A retry of the same activation (its reply lost on the way) answers as
  // the first time; another key finds the trial used.
  const auto again =
      call("POST", "/v1/client/trial/activate", R"({"idempotency_key":"t-1"})", fresh);
  EXPECT_EQ(again.status, 200) << again.body.toStdString();
  EXPECT_EQ(parseBody(again)["activated"], true);
  EXPECT_EQ(call("POST", "/v1/client/trial/activate", R"({"idempotency_key":"t-2"})", fresh).status,
            409);
  // Restoring is all the lapsed account may do: no trial either.
  const QByteArray lapsed = token(signIn("c", fixtureCode(3)));
  EXPECT_EQ(
      call("POST", "/v1/client/trial/activate", R"({"idempotency_key":"t-3"})", lapsed).status,
      409);
}

// Each update manifest fixture answers every check of the run, and the
// client reads it as meant: the build's version allowed, a newer one with a
// trusted installer offered, a minimum above the build's required.
TEST_F(DefaultBackendTest, TheChosenUpdateManifestAnswersEveryCheck) {
  using client::vpn::UpdatePolicyDecisionKind;
  // The version is passed with its length, so it does not need a zero byte at its end. It is the
  // version of this very build, which keeps the verdicts below right when the version goes up.
  const QString build = QString::fromUtf8(qm::build::kVersion.data(),
                                          static_cast<qsizetype>(qm::build::kVersion.size()));
  // A row without a name leaves the option out and must behave exactly like "current". The last
  // column says whether the client would offer its own installer, which holds for a newer version
  // whether it is optional or required.
  const struct {
    const char* fixture;
    UpdatePolicyDecisionKind kind;
    bool artifact;
  } cases[] = {
      {nullptr, UpdatePolicyDecisionKind::allowed, false},
      {"current", UpdatePolicyDecisionKind::allowed, false},
      {"available", UpdatePolicyDecisionKind::available, true},
      {"required", UpdatePolicyDecisionKind::required, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "(not given)");
    updateManifest_ = c.fixture ? std::optional<std::string>(c.fixture) : std::nullopt;
    create(QByteArray("test-login-secret"));
    // Three checks in a row show that the manifest stays for the whole run. A queued reply, by
    // contrast, would be used up by the first one.
    for (int check = 0; check < 3; ++check) {
      const DevBackendReply reply = call("GET", "/v1/client/updates/windows/stable");
      ASSERT_EQ(reply.status, 200);
      const auto manifest =
          client::network::ClientUpdateManifestResponse::fromJson(parseBody(reply));
      const auto verdict = client::vpn::evaluateUpdateEnforcement(
          QStringLiteral("stable"), QStringLiteral("windows"), manifest, build);
      EXPECT_EQ(verdict.kind, c.kind);
      // The address is built from the client's own trusted domain. The installer may then be
      // refused only because the manifest offers none, and not because of where the link leads.
      const auto cta = client::vpn::resolvePlatformUpdateCta(
          client::settings::AndroidDistributionChannel::direct,
          QStringLiteral("https://") + client::vpn::trustedUpdateDomain(), manifest,
          QStringLiteral("windows"));
      EXPECT_EQ(cta.usesManagedInstaller(), c.artifact);
    }
  }
  // A name given empty (an unset variable, most likely) is refused as
  // clearly as an unknown one, never served as the default.
  const struct {
    const char* name;
    const char* problem;
  } refusals[] = {
      {"newest",
       "no update manifest fixture newest; the fixtures are current, available, required"},
      {"",
       "the update manifest fixture name is empty; the fixtures are current, available, "
       "required"},
      {"  ",
       "the update manifest fixture name is empty; the fixtures are current, available, "
       "required"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(std::string("\"") + r.name + "\"");
    DefaultBackendOptions options;
    options.bundleDirectory = kBundles;
    options.updateManifest = r.name;
    const auto refused = DefaultBackend::create(options);
    ASSERT_TRUE(std::holds_alternative<QString>(refused));
    EXPECT_EQ(std::get<QString>(refused), QString::fromUtf8(r.problem));
  }
}

TEST(DefaultBackendCreate, RefusesAFolderWithoutUsableFixtures) {
  const QTemporaryDir empty;
  ASSERT_TRUE(empty.isValid());
  DefaultBackendOptions options;
  options.bundleDirectory = empty.path();
  // The folder exists but holds no lane file. That has to be refused at the start, since a backend
  // without lanes would have an empty catalogue and no bundle to give.
  auto created = DefaultBackend::create(options);
  ASSERT_TRUE(std::holds_alternative<QString>(created));
  EXPECT_TRUE(std::get<QString>(created).startsWith(QStringLiteral("no lane fixture")));

  QFile bad(empty.filePath(QStringLiteral("bad.json")));
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write(R"({"protocol":"amneziawg"})");
  // Closed before the backend is built, so the written text has left Qt's buffer and can be read
  // through another handle.
  bad.close();
  options.bundleDirectory = empty.path();
  created = DefaultBackend::create(options);
  ASSERT_TRUE(std::holds_alternative<QString>(created));
  // The file is valid JSON and even has a protocol, but no server and no routing. The message
  // gives the bare file name and all the members that a lane needs, not only those that are
  // missing.
  EXPECT_EQ(std::get<QString>(created),
            QStringLiteral("bad.json lacks server.server_id, protocol or routing.mode"));
}

}  // namespace
}  // namespace qm::dev_backend
