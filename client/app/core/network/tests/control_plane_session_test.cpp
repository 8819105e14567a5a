/*
 * Runs the sign-in, refresh, logout, account, trial and plan-change calls of the client against a
 * local server. The tests queue a reply, start the call in a Running and compare the result, the
 * exact JSON sent and the log text, so a changed field order or log format fails here. Much of the
 * work is telling apart kinds of failure: a clear refusal, an outcome nobody can know, and a
 * refusal with a reason the caller can act on. Time-outs need the fixture's clock moved by hand,
 * and only after the request has been sent.
 */
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/tests/control_plane_test_support.hpp"

namespace qm::client::network::testing {
namespace {

using namespace std::chrono_literals;

// A complete session that the client accepts. The id "sess" has four characters, which the
// test-login log shows as <present:4>.
const char* kSessionReply = R"({"access_token":"a","refresh_token":"r","expires_in":60,
    "session":{"session_id":"sess","client_device_id":"dev"}})";

const char* kMeReply = R"({"account":{"user_id":"u-1"},"subscription":{"status":"active"},
    "support":{"help_url":"https://help.example.com","manage_url":"https://manage.example.com"}})";

// Model, system version and locale are left unset on purpose for the body checks: unset fields are
// sent as null, not left out.
ClientDeviceInfo device() {
  ClientDeviceInfo d;
  d.deviceId = QStringLiteral("device-1");
  d.platform = QStringLiteral("WINDOWS");
  d.deviceName = QStringLiteral("Desk");
  d.appVersion = QStringLiteral("1.2.3");
  return d;
}

using SessionTest = ControlPlaneFixture;

TEST_F(SessionTest, RefreshTellsRefusalsFromUnknownOutcomes) {
  struct Case {
    const char* name;
    std::optional<DevBackendReply> reply;  // none: nothing listens
    bool stall;
    std::string expected;
  };
  // Unknown means that the request may have reached the server, so the old refresh token may or
  // may not still be good.
  const std::string unknown = "RefreshOutcomeUnknownException: RefreshOutcomeUnknownException";
  // No connection at all is a plain socket error, and a 401 is a clear refusal. The statuses 408,
  // 500 and 503 leave the outcome unknown, and so does a 200 whose body is not JSON or not a
  // usable session, because the server may have acted on the request.
  const Case cases[] = {
      {"accepted", DevBackendReply::json(200, kSessionReply), false, "<none>"},
      {"not reachable", std::nullopt, false, "SocketException"},
      {"401", DevBackendReply::json(401, R"({"code":"REFRESH_RECOVERY_REQUIRED"})"), false,
       "ControlPlaneException: ControlPlaneException(401)"},
      {"408", DevBackendReply::json(408, "{}"), false, unknown},
      {"500", DevBackendReply::json(500, "{}"), false, unknown},
      {"503", DevBackendReply::json(503, "{}"), false, unknown},
      {"session refused", DevBackendReply::json(200, R"({"expires_in":0})"), false, unknown},
      {"not JSON", DevBackendReply::json(200, "nope"), false, unknown},
      {"time-out after send", DevBackendReply::json(200, kSessionReply), true, unknown},
  };
  for (const Case& c : cases) {
    // Each row later expects exactly one request, so those of the row before must go first.
    primary.clearRequests();
    HttpControlPlaneClientConfig cfg = config();
    if (!c.reply) cfg.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(unusedPort());
    HttpControlPlaneClient client(std::move(cfg));
    if (c.reply) {
      // The table is const, so the stall is set on a copy of the reply.
      DevBackendReply reply = *c.reply;
      if (c.stall) reply.end = ReplyEnd::stallBeforeHead;
      primary.enqueue("POST", path("/client/auth/refresh"), reply);
    }
    ClientRefreshInfo info;
    info.appVersion = QStringLiteral("1.2.3");
    const auto sentBefore = requestsSeenSent();
    Running<ClientAuthSession> refresh(client.refresh(info, std::nullopt, QStringLiteral("r0")));
    if (c.stall) {
      // The clock may move only once the request is on its way. A time-out before that would test
      // a failure before sending, which is a different outcome.
      ASSERT_TRUE(pumpUntil([&] { return requestsSeenSent() > sentBefore; }));
      clock.advance(15s);
    }
    const std::string failure = failureOf(refresh);
    // Only the start is compared, because the socket error is followed by text that the row does
    // not fix.
    EXPECT_EQ(failure.substr(0, c.expected.size()), c.expected) << c.name << ": " << failure;
    if (c.reply) {
      ASSERT_EQ(primary.requests().size(), 1) << c.name;
      // The missing device name is sent as null. The refresh token travels in the body, and the
      // check below makes sure that no authorization header goes with it.
      EXPECT_EQ(primary.requests()[0].body,
                R"({"refresh_token":"r0","device":{"app_version":"1.2.3","device_name":null}})")
          << c.name;
      EXPECT_FALSE(primary.requests()[0].hasHeader("authorization"));
    }
  }
}

// The error must arrive through the running call. If refresh threw directly, the exception would
// leave the test before failureOf could read it.
TEST_F(SessionTest, RefreshAfterCloseFailsWithoutAConnection) {
  auto client = makeClient();
  client->close();
  Running<ClientAuthSession> refresh(client->refresh({}, std::nullopt, QStringLiteral("r0")));
  EXPECT_EQ(failureOf(refresh), "StateError: Control-plane client is closed");
  drain();
  EXPECT_EQ(primary.connectionCount(), 0);
}

TEST_F(SessionTest, TestLoginNeedsItsSecretAndSendsTheFixture) {
  auto noSecret = makeClient();
  Running<ClientAuthSession> refused(noSecret->testLogin(
      device(), QStringLiteral("d"), QStringLiteral("ext"), QStringLiteral("tag")));
  // The empty log and the zero connections below show that the secret is checked before anything
  // is logged or sent.
  EXPECT_EQ(failureOf(refused), "StateError: DEV_TEST_LOGIN_SECRET is required for test-login");
  EXPECT_TRUE(logs.isEmpty());
  drain();
  EXPECT_EQ(primary.connectionCount(), 0);

  HttpControlPlaneClientConfig cfg = config();
  // The spaces around the value are there to be trimmed; the header below must hold the bare text.
  cfg.testLoginSecret = QStringLiteral("  s3cret ");
  HttpControlPlaneClient client(std::move(cfg));
  primary.enqueue("POST", path("/client/auth/test-login"),
                  DevBackendReply::json(200, kSessionReply));
  // The explicit dev-9 takes the place of the id from device(), while name, platform and app
  // version still come from that object. The blank last argument leaves no trace in the body.
  Running<ClientAuthSession> login(client.testLogin(
      device(), QStringLiteral("dev-9"), QStringLiteral("ext-1"), QStringLiteral("   ")));
  EXPECT_EQ(login.get().sessionId, QStringLiteral("sess"));
  const HttpRequest& sent = primary.requests()[0];
  EXPECT_EQ(sent.header("x-client-test-login-auth"), "s3cret");
  EXPECT_EQ(
      sent.body,
      R"({"external_ref":"ext-1","device_id":"dev-9","device_name":"Desk","platform":"WINDOWS","os_version":null,"app_version":"1.2.3"})");
  ASSERT_GE(logs.size(), 2);
  // Identifiers are logged by length only: "ext-1" and "dev-9" have five characters each, which
  // gives <present:5> twice.
  EXPECT_EQ(
      logs[0],
      QStringLiteral("controlPlane.testLogin: POST /client/auth/test-login externalRef=<present:5> "
                     "deviceId=<present:5> platform=WINDOWS"));
  EXPECT_EQ(logs.back(), QStringLiteral("controlPlane.testLogin: OK sid=<present:4>"));
}

TEST_F(SessionTest, ActivationLogsWithoutIdentifiers) {
  auto client = makeClient();
  primary.enqueue("POST", path("/client/auth/activate"),
                  DevBackendReply::json(403, R"({"code":"DEVICE_LIMIT_EXCEEDED"})"));
  Running<ClientAuthSession> activate(
      client->activate(QStringLiteral("QM-AAAA"), device(), std::nullopt));
  EXPECT_EQ(failureOf(activate), "ControlPlaneException: ControlPlaneException(403)");
  // "device-1" has eight characters, so it shows as <present:8>, and the missing replacement id
  // shows as <empty>. The activation code is not in the line at all.
  EXPECT_EQ(logs.first(),
            QStringLiteral("controlPlane.activate: POST /client/auth/activate platform=WINDOWS "
                           "deviceId=<present:8> replaceDeviceId=<empty>"));
  EXPECT_EQ(logs.last(),
            QStringLiteral("controlPlane.activate: FAILED status=403 code=DEVICE_LIMIT_EXCEEDED"));
  // Parsing and dumping again removes differences in white space, but the order of the fields
  // still counts.
  const Json body = Json::parse(primary.requests()[0].body.toStdString());
  EXPECT_EQ(
      body.dump(),
      R"({"activation_code":"QM-AAAA","device":{"device_id":"device-1","platform":"WINDOWS","device_name":"Desk","model":null,"os_version":null,"app_version":"1.2.3","locale":null}})");
}

TEST_F(SessionTest, ExchangeByStateIsPendingOn404) {
  auto client = makeClient();
  // A 404 here means that the sign-in has not finished yet, so it becomes an empty result and a
  // "pending" log line instead of an exception. The 410 below is a real failure, and its code is
  // taken from the error field.
  primary.enqueue("POST", path("/mobile-auth/exchange-by-state"), DevBackendReply::json(404, "{}"));
  Running<std::optional<ClientAuthSession>> pending(
      client->exchangeMobileAuthByState(QStringLiteral("v"), device(), QStringLiteral("st")));
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(logs.last(), QStringLiteral("controlPlane.exchangeMobileAuthByState: pending"));

  primary.enqueue("POST", path("/mobile-auth/exchange-by-state"),
                  DevBackendReply::json(410, R"({"error":"STATE_GONE"})"));
  Running<std::optional<ClientAuthSession>> gone(
      client->exchangeMobileAuthByState(QStringLiteral("v"), device(), QStringLiteral("st")));
  EXPECT_EQ(failureOf(gone), "ControlPlaneException: ControlPlaneException(410)");
  EXPECT_EQ(
      logs.last(),
      QStringLiteral("controlPlane.exchangeMobileAuthByState: FAILED status=410 code=STATE_GONE"));
}

TEST_F(SessionTest, LogoutAcceptsOnly204) {
  auto client = makeClient();
  primary.enqueue("POST", path("/client/auth/logout"), DevBackendReply::empty(204));
  Running<void> ok(client->revoke(QStringLiteral("t"), true));
  EXPECT_EQ(failureOf(ok), "<none>");
  EXPECT_EQ(primary.requests()[0].body, R"({"all_devices":true})");
  // A 200 is a success in HTTP terms, yet the call still fails and reports 200 as the status of
  // the exception.
  primary.enqueue("POST", path("/client/auth/logout"), DevBackendReply::json(200, "{}"));
  Running<void> refused(client->revoke(QStringLiteral("t"), false));
  EXPECT_EQ(failureOf(refused), "ControlPlaneException: ControlPlaneException(200)");
}

TEST_F(SessionTest, AccountReadsShareOneRequestPerToken) {
  auto client = makeClient();
  auto slow = DevBackendReply::json(200, kMeReply);
  // Two replies are queued for three calls, because the two calls with the same token should share
  // one request.
  primary.enqueue("GET", path("/client/me"), slow);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, kMeReply));
  Running<ClientMeSnapshot> first(client->fetchMe(QStringLiteral("tok-a")));
  Running<ClientMeSnapshot> second(client->fetchMe(QStringLiteral("tok-a")));
  Running<ClientMeSnapshot> other(client->fetchMe(QStringLiteral("tok-b")));
  // The three calls are started before any result is awaited, so the second finds the first still
  // running. One entry for tok-a and one for tok-b make 2.
  EXPECT_EQ(client->meRequestsInFlight(), 2u);
  first.get();
  second.get();
  other.get();
  EXPECT_EQ(primary.requestCount("GET", path("/client/me")), 2);
  EXPECT_EQ(client->meRequestsInFlight(), 0u);
  const HttpRequest& sent = primary.requests()[0];
  EXPECT_EQ(sent.header("x-quellmark-compiled-channel"), "windows_direct");
  EXPECT_EQ(sent.header("x-quellmark-client-territory"), "RU");

  // A failed read must also clear its entry. Otherwise the next call with tok-a would be handed
  // the old failure instead of sending a new request.
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(404, "{}"));
  Running<ClientMeSnapshot> failed(client->fetchMe(QStringLiteral("tok-a")));
  EXPECT_EQ(failureOf(failed), "ControlPlaneException: ControlPlaneException(404)");
  EXPECT_EQ(client->meRequestsInFlight(), 0u);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, kMeReply));
  Running<ClientMeSnapshot> again(client->fetchMe(QStringLiteral("tok-a")));
  again.get();
  // Two shared reads, one failed read and one fresh read make 4.
  EXPECT_EQ(primary.requestCount("GET", path("/client/me")), 4);
}

TEST_F(SessionTest, TrialRefusalReasons) {
  auto client = makeClient();
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool emailTrial;
    std::string expected;
  };
  // A reason is passed on when the message is a lower-case word with underscores. A sentence such
  // as "Trial Used" or the two-letter "no" becomes trial_unavailable. A 401 counts as a trial
  // refusal for the email trial only; for the other one it stays a ControlPlaneException, as a 500
  // does for the email trial.
  const Case cases[] = {
      {"409 reason word", 409, R"({"message":"trial_already_used"})", false,
       "ClientTrialUnavailableException: trial_already_used"},
      {"409 sentence", 409, R"({"message":"Trial Used"})", false,
       "ClientTrialUnavailableException: trial_unavailable"},
      {"403 two letters", 403, R"({"message":"no"})", false,
       "ClientTrialUnavailableException: trial_unavailable"},
      {"401 free trial", 401, R"({"message":"expired_session"})", false,
       "ControlPlaneException: ControlPlaneException(401)"},
      {"401 email trial", 401, R"({"message":"email_unverified"})", true,
       "ClientTrialUnavailableException: email_unverified"},
      {"500 email trial", 500, "{}", true, "ControlPlaneException: ControlPlaneException(500)"},
  };
  for (const Case& c : cases) {
    if (c.emailTrial) {
      primary.enqueue("POST", path("/client/trial/email/request"),
                      DevBackendReply::json(c.status, c.body));
      Running<void> call(
          client->requestTrialEmail(QStringLiteral("ch"), device(), QStringLiteral("a@b.c")));
      EXPECT_EQ(failureOf(call), c.expected) << c.name;
    } else {
      primary.enqueue("POST", path("/client/trial/activate"),
                      DevBackendReply::json(c.status, c.body));
      Running<void> call(client->activateTrial(QStringLiteral("t"), QStringLiteral("k")));
      EXPECT_EQ(failureOf(call), c.expected) << c.name;
    }
  }
  // The reply is a 200 and says activated, but the code in it does not pass the format check, so
  // the call must fail instead of returning it.
  primary.enqueue(
      "POST", path("/client/trial/email/activate"),
      DevBackendReply::json(200, R"({"activated":true,"activation_code":"QM-AAAA-BBBB-CCCC"})"));
  Running<QString> shortCode(client->activateEmailTrial(
      QStringLiteral("v"), device(), QStringLiteral("k"), QStringLiteral("tok")));
  EXPECT_EQ(failureOf(shortCode), "FormatException: email_trial_activation_invalid");
}

TEST_F(SessionTest, PlanChangeRefusals) {
  // The alternate is there so that the 503 row has somewhere to move to; the checks at the end
  // show that it does not.
  auto client = makeClient(/*withAlternate=*/true);
  // The values nested in the continuation agree with each other and with the quote built below:
  // the same plan, currency and signature, and one request id used in both places.
  const char* continuation = R"({"code":"insufficient_funds","continuation":{"kind":"deposit_topup",
      "returnTo":"/account/subscription","topup":{"currencyCode":"RUB","clientRequestId":"req-12345678",
      "amountMinor":500,"returnIntent":{"kind":"plan_change","action":"execute","currencyCode":"RUB",
      "idempotencyKey":"req-12345678","subscriptionId":"sub","targetPlanId":"plan","quoteSignature":"sig"}}}})";
  struct Case {
    const char* name;
    int status;
    const char* body;
    plans::ClientPlanChangeRefusal refusal;
    bool continued;
  };
  using R = plans::ClientPlanChangeRefusal;
  // The refusal follows the code and not the status: insufficient_funds gives the same result with
  // 402 and 409, and also when it stands in message. A code that is not known becomes unavailable.
  // A refusal without a continuation is still valid.
  const Case cases[] = {
      {"with continuation", 402, continuation, R::insufficientFunds, true},
      {"without continuation", 409, R"({"code":"insufficient_funds"})", R::insufficientFunds,
       false},
      {"message as code", 409, R"({"message":"insufficient_funds"})", R::insufficientFunds, false},
      {"unknown code", 503, R"({"code":"PLAN_LOCKED"})", R::unavailable, false},
  };
  auto quote = std::make_shared<plans::ClientPlanChangeQuote>();
  quote->targetPlanId = QStringLiteral("plan");
  quote->currencyCode = QStringLiteral("RUB");
  quote->quoteSignature = QStringLiteral("sig");
  plans::ClientPlanChangeAction action{quote, QStringLiteral("key-0001")};
  for (const Case& c : cases) {
    primary.enqueue("POST", path("/client/subscription/plan-change/execute"),
                    DevBackendReply::json(c.status, c.body));
    Running<plans::ClientPlanChangeExecution> call(
        client->executePlanChange(QStringLiteral("t"), action));
    ASSERT_TRUE(call.finish());
    // The exception is caught here and not turned into text by failureOf, because the refusal and
    // the continuation have to be read from the object.
    try {
      call.get();
      ADD_FAILURE() << c.name;
    } catch (const plans::ClientPlanChangeException& e) {
      EXPECT_EQ(e.refusal(), c.refusal) << c.name;
      EXPECT_EQ(e.continuation().has_value(), c.continued) << c.name;
    }
  }
  drain();
  // Four rows and four requests: each change was sent once, and the empty timer list below shows
  // that no retry is waiting.
  EXPECT_EQ(primary.requestCount("POST", path("/client/subscription/plan-change/execute")), 4);
  EXPECT_TRUE(alternate.requests().isEmpty());  // direct: never retried nor moved
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(SessionTest, CompiledChannelHeader) {
  struct Case {
    const char* platform;
    const char* channel;
    const char* expected;
  };
  // Letter case and outer spaces do not matter, as "RuStore" and " Direct " show. The same channel
  // can be valid on one platform and not on another: rustore maps to android_direct on Android but
  // is invalid on Windows. Linux has no valid value for direct.
  const Case cases[] = {{"windows", "direct", "windows_direct"},
                        {"windows", "rustore", "invalid"},
                        {"android", "RuStore", "android_direct"},
                        {"android", "play", "google_play"},
                        {"ios", "app_store", "app_store"},
                        {"macos", " Direct ", "macos_direct"},
                        {"linux", "direct", "invalid"}};
  for (const Case& c : cases) {
    // The function takes the channel first and the platform second, the reverse of the order in
    // the rows.
    EXPECT_EQ(wireCompiledChannel(QString::fromLatin1(c.channel), QString::fromLatin1(c.platform)),
              QString::fromLatin1(c.expected))
        << c.platform << "/" << c.channel;
  }
  HttpControlPlaneClientConfig cfg = config();
  cfg.channel = QStringLiteral("rustore");
  cfg.territory = QString();
  const HttpControlPlaneClient client(std::move(cfg));
  // The whole list is compared, which proves two things: an unsupported channel is still sent, as
  // "invalid", and an empty territory leaves its header out instead of sending it blank.
  EXPECT_EQ(
      client.commerceHeaders(),
      (HeaderPairs{{QStringLiteral("x-quellmark-compiled-channel"), QStringLiteral("invalid")}}));
}

}  // namespace
}  // namespace qm::client::network::testing
