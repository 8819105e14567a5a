/*
 * Runs the control-plane client against scripted loopback replies and checks what it sends,
 * retries, logs and throws. A test queues replies on a backend, starts a call through Running,
 * waits for a sign that the network part has happened (a request or a log line), and only then
 * moves the virtual clock. That order matters, because sockets run in real time while retry delays
 * and reply waits run on the fixture's clock. Request counts are read after drain(), so that an
 * unwanted extra request has had its chance to arrive. The backends, clock and log list belong to
 * the fixture and outlive each client.
 */
#include <QRegularExpression>
#include <QTcpServer>

#include <vector>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/tests/control_plane_test_support.hpp"

namespace qm::client::network::testing {
namespace {

using namespace std::chrono_literals;

// A JSON object body of exactly `size` bytes.
QByteArray objectOfSize(qsizetype size) {
  // The opening takes 8 bytes and the end 2, so size must be at least 10; the rest is padding. For
  // 1'048'576 the pad is 1'048'566 characters long.
  QByteArray body = "{\"pad\":\"";
  const QByteArray end = "\"}";
  body.append(QByteArray(size - body.size() - end.size(), 'x'));
  body.append(end);
  return body;
}

// Retries are on by default, so a test that expects a single request proves the client chose not
// to retry. Tests that pass false get the first failure at once and need not move the clock past a
// delay.
RequestOptions getMe(bool retry = true) {
  RequestOptions o;
  o.method = QStringLiteral("GET");
  o.path = QStringLiteral("/client/me");
  o.retryTransientFailures = retry;
  return o;
}

using TransportTest = ControlPlaneFixture;

// The cap is 1 MiB, 1'048'576 bytes, counted over the whole body and not over the decoded value.
// An alternate backend is configured so that a wrong failover after the refusal would show up.
TEST_F(TransportTest, ReadsABodyOfExactlyTheCapAndRefusesOneByteMore) {
  auto client = makeClient(/*withAlternate=*/true);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, objectOfSize(1'048'576)));
  Running<HttpJsonResponse> ok(client->sendJson(getMe()));
  const auto response = ok.get();
  EXPECT_EQ(response.body.size(), 1'048'576);
  // The 10 bytes taken off are the JSON around the pad value.
  EXPECT_EQ(response.json["pad"].get<std::string>().size(), 1'048'576u - 10);

  auto big = DevBackendReply::json(200, objectOfSize(1'048'577));
  // At 65'536 bytes a chunk, 1'048'577 bytes make 16 full chunks and one single byte.
  big.chunkBytes = 65'536;
  primary.enqueue("GET", path("/client/me"), big);
  Running<HttpJsonResponse> tooLarge(client->sendJson(getMe()));
  EXPECT_EQ(failureOf(tooLarge),
            "ControlPlaneResponseTooLargeException: ControlPlaneResponseTooLargeException");
  // Gives a stray retry or failover time to reach a backend before the counts below are read.
  drain();
  // One request for each of the two calls: the oversized reply was not asked for again.
  EXPECT_EQ(primary.requestCount("GET", path("/client/me")), 2);
  EXPECT_EQ(alternate.requests().size(), 0);
  // Neither a retry delay nor a reply wait may stay armed once the calls have ended.
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(TransportTest, AllowedStatusesWithoutBodyGiveAnEmptyObject) {
  auto client = makeClient();
  for (int status : {204, 304}) {
    primary.enqueue("GET", path("/client/me"), DevBackendReply::empty(status));
    RequestOptions o = getMe(false);
    o.allowStatuses = {status};
    Running<HttpJsonResponse> call(client->sendJson(std::move(o)));
    const auto r = call.get();
    EXPECT_EQ(r.statusCode, status);
    // An empty object, not null, stands for the missing body, so callers can look up keys without
    // a special case.
    EXPECT_EQ(r.json, Json::object());
  }
}

// These replies are final: asking again would give the same answer, so each case must end after
// one request although getMe() allows retries.
TEST_F(TransportTest, RefusedReplyShapesAreNotRetried) {
  struct Case {
    const char* name;
    DevBackendReply reply;
    std::string expected;
  };
  // The target is on the same backend, so a client that followed the redirect would leave a
  // request there; the last check of the test looks for it.
  auto redirect = DevBackendReply::empty(302);
  redirect.headers.append(qMakePair(QByteArray("Location"), QByteArray("/v1/client/elsewhere")));
  const Case cases[] = {
      {"array", DevBackendReply::json(200, "[1,2]"),
       "FormatException: Control-plane response must be a JSON object"},
      {"blank key", DevBackendReply::json(200, R"({" ":1})"),
       "FormatException: control-plane response contains a non-string key"},
      {"redirect", redirect, "ControlPlaneException: ControlPlaneException(302)"},
      {"not found", DevBackendReply::json(404, R"({"code":"NOT_FOUND"})"),
       "ControlPlaneException: ControlPlaneException(404)"},
      {"conflict", DevBackendReply::json(409, "{}"),
       "ControlPlaneException: ControlPlaneException(409)"},
  };
  auto client = makeClient();
  for (const Case& c : cases) {
    primary.clearRequests();
    // Client and log list are shared by the cases, so both records are cleared to make the counts
    // below belong to one case.
    logs.clear();
    primary.enqueue("GET", path("/client/me"), c.reply);
    Running<HttpJsonResponse> call(client->sendJson(getMe()));
    EXPECT_EQ(failureOf(call), c.expected) << c.name;
    drain();
    EXPECT_EQ(primary.requests().size(), 1) << c.name;
    EXPECT_EQ(clock.pendingTimers(), 0u) << c.name;
    // One attempt writes one log line, so a second line would also give away a retry.
    EXPECT_EQ(logs.size(), 1) << c.name;
  }
  EXPECT_EQ(primary.requestCount("GET", path("/client/elsewhere")), 0);
}

// The delays are 250 ms and then 500 ms. Each is checked from both sides: 1 ms short of it no new
// request may arrive, and the last millisecond must release one.
TEST_F(TransportTest, ServiceUnavailableIsTriedThreeTimesWithGrowingWaits) {
  auto client = makeClient();
  for (int i = 0; i < 3; ++i) {
    primary.enqueue("GET", path("/client/me"), DevBackendReply::json(503, "{}"));
  }
  Running<HttpJsonResponse> call(client->sendJson(getMe()));
  // The log line shows that the first attempt has failed. Moving the clock before that would spend
  // the time before the delay had begun, and the later steps would no longer line up.
  ASSERT_TRUE(waitForLogs(1));
  clock.advance(249ms);
  drain();
  EXPECT_EQ(primary.requests().size(), 1);
  clock.advance(1ms);
  ASSERT_TRUE(waitForLogs(2));
  EXPECT_EQ(primary.requests().size(), 2);
  clock.advance(499ms);
  drain();
  EXPECT_EQ(primary.requests().size(), 2);
  clock.advance(1ms);
  // The third failure ends the call with its own error, and no further delay has to be moved over.
  EXPECT_EQ(failureOf(call), "ControlPlaneException: ControlPlaneException(503)");
  EXPECT_EQ(primary.requests().size(), 3);
  // The code reads "unknown" because the body {} carries none; a reply with a code field has it
  // copied into the line.
  const QRegularExpression line(QStringLiteral(
      "^controlPlane\\._sendJson: GET /client/me failed status=503 code=unknown attempt=(\\d) "
      "elapsed_ms=\\d+$"));
  ASSERT_EQ(logs.size(), 3);
  for (int i = 0; i < 3; ++i) {
    const auto m = line.match(logs[i]);
    ASSERT_TRUE(m.hasMatch()) << logs[i].toStdString();
    EXPECT_EQ(m.captured(1).toInt(), i + 1);
  }
}

// An owner that stops its request (a repository disposed) gets no further
// attempt: set during the retry delay, the delay ends at once with the last
// failure; set before the failure arrives, the failure is not retried.
TEST_F(TransportTest, AStoppedRequestIsNotTriedAgain) {
  // Both rounds must end with exactly one request, whichever side of the failure the stop falls
  // on.
  for (const bool duringDelay : {true, false}) {
    SCOPED_TRACE(duringDelay ? "stopped during the retry delay" : "stopped before the failure");
    primary.clearRequests();
    logs.clear();
    DevBackendReply unavailable = DevBackendReply::json(503, "{}");
    if (!duringDelay) unavailable.end = ReplyEnd::stallBeforeHead;
    // Three replies are queued, as many as a full run of attempts would use, so a wrong retry
    // would be answered and counted.
    for (int i = 0; i < 3; ++i) primary.enqueue("GET", path("/client/me"), unavailable);
    auto client = makeClient();
    RequestOptions options = getMe();
    StopSignal stop;
    options.stop = stop;
    Running<HttpJsonResponse> call(client->sendJson(options));
    if (duringDelay) {
      ASSERT_TRUE(waitForLogs(1));
      stop.set();
      // Checked without running the event loop in between: setting the signal must end the delay
      // by itself, with no clock step.
      EXPECT_TRUE(call.done());
      EXPECT_EQ(failureOf(call), "ControlPlaneException: ControlPlaneException(503)");
    } else {
      // The request has to be at the backend before the stop is set, otherwise the round would
      // test a call stopped before sending.
      ASSERT_TRUE(pumpUntil([&] { return primary.requests().size() == 1; }));
      stop.set();
      // The stalled reply ends with the head wait.
      clock.advance(60s);
      EXPECT_TRUE(call.finish());
    }
    // Far longer than the 250 ms and 500 ms delays, so a retry still scheduled would be sent now.
    clock.advance(60s);
    drain();
    EXPECT_EQ(primary.requests().size(), 1);
  }
}

// A 502 is retried like a 503, and the attempt number in the log goes on counting, so the success
// is logged as attempt 2.
TEST_F(TransportTest, SuccessAfterARetryIsLoggedWithItsAttempt) {
  auto client = makeClient();
  primary.enqueue("GET", path("/client/me"),
                  DevBackendReply::json(502, R"({"code":"BAD_GATEWAY"})"));
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, R"({"ok":true})"));
  Running<HttpJsonResponse> call(client->sendJson(getMe()));
  ASSERT_TRUE(waitForLogs(1));
  clock.advance(250ms);
  EXPECT_EQ(call.get().json["ok"], true);
  ASSERT_EQ(logs.size(), 2);
  EXPECT_TRUE(logs[0].startsWith(QStringLiteral(
      "controlPlane._sendJson: GET /client/me failed status=502 code=BAD_GATEWAY attempt=1 ")));
  EXPECT_TRUE(logs[1].startsWith(
      QStringLiteral("controlPlane._sendJson: GET /client/me ok status=200 attempt=2 ")));
}

// A refused header or token must fail the call before a request goes out, so the error text and
// the request count are checked together.
TEST_F(TransportTest, HeadersAndBearerTokenAreCheckedBeforeAnythingIsSent) {
  const QString name64(64, QLatin1Char('h'));
  const QString name65(65, QLatin1Char('h'));
  HeaderPairs sixteen;
  for (int i = 0; i < 16; ++i)
    sixteen.append({QStringLiteral("x-h%1").arg(i), QStringLiteral("v")});
  HeaderPairs seventeen = sixteen;
  seventeen.append({QStringLiteral("x-h16"), QStringLiteral("v")});
  struct Case {
    const char* name;
    std::optional<HeaderPairs> headers;
    std::optional<QString> bearer;
    std::string expected;  // "<sent>" or the error text
  };
  // The limits are tested in pairs: 16 and 17 headers, names of 64 and 65 characters, values of
  // 8192 and 8193. Cookie and authorization are refused as extra headers whatever their case; the
  // token has its own option. Spaces around a token are trimmed, but one inside it, or nothing
  // left after trimming, is an error.
  const Case cases[] = {
      {"sixteen headers", sixteen, std::nullopt, "<sent>"},
      {"seventeen headers", seventeen, std::nullopt,
       "FormatException: Too many control-plane headers"},
      {"cookie", HeaderPairs{{QStringLiteral("Cookie"), QStringLiteral("a")}}, std::nullopt,
       "FormatException: Invalid control-plane header name"},
      {"authorization", HeaderPairs{{QStringLiteral("AUTHORIZATION"), QStringLiteral("a")}},
       std::nullopt, "FormatException: Invalid control-plane header name"},
      {"name of 64", HeaderPairs{{name64, QStringLiteral("a")}}, std::nullopt, "<sent>"},
      {"name of 65", HeaderPairs{{name65, QStringLiteral("a")}}, std::nullopt,
       "FormatException: Invalid control-plane header name"},
      {"name with colon", HeaderPairs{{QStringLiteral("x:y"), QStringLiteral("a")}}, std::nullopt,
       "FormatException: Invalid control-plane header name"},
      {"value of 8192", HeaderPairs{{QStringLiteral("x-v"), QString(8192, QLatin1Char('v'))}},
       std::nullopt, "<sent>"},
      {"value of 8193", HeaderPairs{{QStringLiteral("x-v"), QString(8193, QLatin1Char('v'))}},
       std::nullopt, "FormatException: Invalid control-plane header value"},
      {"empty value", HeaderPairs{{QStringLiteral("x-v"), QString()}}, std::nullopt,
       "FormatException: Invalid control-plane header value"},
      {"value with tab", HeaderPairs{{QStringLiteral("x-v"), QStringLiteral("a\tb")}}, std::nullopt,
       "FormatException: Invalid control-plane header value"},
      {"value with line feed", HeaderPairs{{QStringLiteral("x-v"), QStringLiteral("a\nX-Evil: 1")}},
       std::nullopt, "FormatException: Invalid control-plane header value"},
      {"padded token", std::nullopt, QStringLiteral("  tok.en  "), "<sent>"},
      {"token with inner space", std::nullopt, QStringLiteral("tok en"),
       "FormatException: Invalid bearer token"},
      {"blank token", std::nullopt, QStringLiteral("   "), "FormatException: Invalid bearer token"},
  };
  auto client = makeClient();
  std::optional<HttpRequest> withToken;
  for (const Case& c : cases) {
    primary.clearRequests();
    const bool sends = c.expected == "<sent>";
    if (sends) primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, "{}"));
    RequestOptions o = getMe(false);
    o.headers = c.headers;
    o.bearerToken = c.bearer;
    Running<HttpJsonResponse> call(client->sendJson(std::move(o)));
    // The comma expression waits for the call and then yields "<sent>", so both outcomes compare
    // as text with the expected column.
    EXPECT_EQ(sends ? (call.get(), std::string("<sent>")) : failureOf(call), c.expected) << c.name;
    drain();
    EXPECT_EQ(primary.requests().size(), sends ? 1 : 0) << c.name;
    // The padded token is the one case that has a token and is sent, so this keeps its request for
    // the header checks after the loop.
    if (c.bearer && sends && !primary.requests().isEmpty()) withToken = primary.requests().back();
  }
  ASSERT_TRUE(withToken);
  const HttpRequest& sent = *withToken;
  EXPECT_EQ(sent.header("authorization"), "Bearer tok.en");
  EXPECT_EQ(sent.header("accept"), "application/json");
  EXPECT_EQ(sent.header("cache-control"), "no-store");
  // A GET without a body must not announce a content type.
  EXPECT_FALSE(sent.hasHeader("content-type"));
}

TEST_F(TransportTest, CookiesSetByTheBackendAreNeverSentBack) {
  auto client = makeClient();
  auto withCookie = DevBackendReply::json(200, "{}");
  // Path=/ covers the next request's path too, so a client with a cookie store would send it back.
  withCookie.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("sid=abc; Path=/")));
  primary.enqueue("GET", path("/client/me"), withCookie);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, "{}"));
  // The calls run one after the other, so the second starts only when the reply that sets the
  // cookie has been read.
  for (int i = 0; i < 2; ++i) {
    Running<HttpJsonResponse> call(client->sendJson(getMe(false)));
    call.get();
  }
  ASSERT_EQ(primary.requests().size(), 2);
  for (const HttpRequest& sent : primary.requests()) EXPECT_FALSE(sent.hasHeader("cookie"));
}

TEST_F(TransportTest, ExtraHeadersKeepTheirNamesAndMayReplaceAccept) {
  auto client = makeClient();
  primary.enqueue("POST", path("/client/devices/release"), DevBackendReply::json(200, "{}"));
  RequestOptions o;
  o.method = QStringLiteral("POST");
  // There is no leading slash here, unlike in getMe(), yet the request must reach the same /v1
  // prefix.
  o.path = QStringLiteral("client/devices/release");
  o.headers = HeaderPairs{{QStringLiteral("Accept"), QStringLiteral("text/plain")},
                          {QStringLiteral("X-Trace"), QStringLiteral("t1")}};
  // The keys are deliberately out of alphabetical order: the body must keep the order they were
  // given in, without added spaces.
  o.body = Json{{"b", 1}, {"a", 2}};
  Running<HttpJsonResponse> call(client->sendJson(std::move(o)));
  call.get();
  const HttpRequest& sent = primary.requests().back();
  EXPECT_EQ(sent.header("accept"), "text/plain");
  EXPECT_EQ(sent.header("X-Trace"), "t1");
  EXPECT_EQ(sent.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(sent.body, R"({"b":1,"a":2})");
}

// The method is checked before a connection is made, and the failure leads neither to a retry nor
// to the alternate backend.
TEST_F(TransportTest, OnlyTheFourMethodsAreSupported) {
  auto client = makeClient(/*withAlternate=*/true);
  RequestOptions o = getMe();
  o.method = QStringLiteral("PATCH");
  Running<HttpJsonResponse> call(client->sendJson(std::move(o)));
  EXPECT_EQ(failureOf(call), "UnsupportedError: Unsupported method: PATCH");
  drain();
  EXPECT_TRUE(primary.requests().isEmpty());
  EXPECT_TRUE(alternate.requests().isEmpty());
}

TEST_F(TransportTest, ABodyCutShortIsAnHttpProtocolErrorAndIsRetried) {
  auto client = makeClient();
  auto cut = DevBackendReply::json(200, R"({"a":"0123456789"})");
  cut.end = ReplyEnd::closeMidBody;
  // The connection closes after 5 of the 18 body bytes. The 200 status has arrived by then, yet
  // the attempt counts as a transport failure and is retried after 250 ms.
  cut.bodyBytesBeforeEnd = 5;
  primary.enqueue("GET", path("/client/me"), cut);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(200, R"({"a":"b"})"));
  Running<HttpJsonResponse> call(client->sendJson(getMe()));
  ASSERT_TRUE(waitForLogs(1));
  EXPECT_TRUE(logs[0].contains(QStringLiteral(" transport failed HttpException: ")))
      << logs[0].toStdString();
  clock.advance(250ms);
  EXPECT_EQ(call.get().json["a"], "b");
}

// Each wait lasts 15 s of virtual time: at 14'999 ms the call is still open, and 1 ms later it
// fails.
TEST_F(TransportTest, WaitsForTheReplyHeadAndBodyAreBounded) {
  struct Case {
    const char* name;
    ReplyEnd end;
  };
  for (const Case& c :
       {Case{"no head", ReplyEnd::stallBeforeHead}, Case{"no body", ReplyEnd::stallMidBody}}) {
    auto client = makeClient();
    primary.clearRequests();
    auto stall = DevBackendReply::json(200, R"({"a":"0123456789"})");
    stall.end = c.end;
    stall.bodyBytesBeforeEnd = 3;
    primary.enqueue("GET", path("/client/me"), stall);
    // The counters carry on from case to case, so only their growth since this point says
    // something about this call.
    const auto sentBefore = requestsSeenSent();
    const auto headsBefore = replyHeadsSeen();
    Running<HttpJsonResponse> call(client->sendJson(getMe(false)));
    // Waits for what the client has seen, not the backend. If the clock moved before the wait was
    // armed, the wait would end later than the steps below expect.
    ASSERT_TRUE(pumpUntil([&] {
      return requestsSeenSent() > sentBefore &&
             (c.end == ReplyEnd::stallBeforeHead || replyHeadsSeen() > headsBefore);
    })) << c.name;
    clock.advance(14'999ms);
    drain();
    EXPECT_FALSE(call.done()) << c.name;
    clock.advance(1ms);
    const std::string failure = failureOf(call);
    // A match at position 0 is a prefix test; the rest of the message is left open.
    EXPECT_EQ(failure.rfind("TimeoutException: ", 0), 0u) << c.name << ": " << failure;
  }
}

TEST_F(TransportTest, AConnectionRefusedIsASocketErrorMarkedAsNotSent) {
  HttpControlPlaneClientConfig c = config();
  const quint16 port = unusedPort();
  c.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
  HttpControlPlaneClient client(std::move(c));
  // A single attempt against a given base address, so the socket error comes out without retry or
  // failover around it.
  Running<HttpJsonResponse> call(client.sendJsonOnce(getMe(false), client.baseUri()));
  std::exception_ptr error;
  try {
    call.get();
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(errorTypeName(error), QStringLiteral("SocketException"));
  // A refused connection means that no byte of the request left, which is what this mark tells the
  // caller.
  EXPECT_TRUE(isPreSendFailure(error));
}

}  // namespace
}  // namespace qm::client::network::testing

namespace qm::client::network::testing {
namespace {

// Drops the result so that calls with different result types fit one signature; an exception still
// passes through co_await. The task is taken by value, so the coroutine keeps it alive until it
// ends.
template <typename T>
QCoro::Task<void> ignoringResult(QCoro::Task<T> task) {
  co_await std::move(task);
}

// A call still waiting for its reply or for its retry delay when the client
// is destroyed ends with the closed error and never touches the freed client.
TEST_F(TransportTest, CallsOutlivingTheClientEndWithTheClosedError) {
  using Start = std::function<QCoro::Task<void>(HttpControlPlaneClient&)>;
  const Start send = [](HttpControlPlaneClient& c) { return ignoringResult(c.sendJson(getMe())); };
  const Start me = [](HttpControlPlaneClient& c) {
    return ignoringResult(c.fetchMe(QStringLiteral("tok")));
  };
  const Start refresh = [](HttpControlPlaneClient& c) {
    return ignoringResult(c.refresh({}, std::nullopt, QStringLiteral("r0")));
  };
  struct Case {
    const char* name;
    Start start;
    const char* method;
    const char* path;
    bool replyStalls;  // destroyed while waiting for the reply, else for the retry delay
  };
  const std::vector<Case> cases{
      {"send, retry delay", send, "GET", "/client/me", false},
      {"send, reply", send, "GET", "/client/me", true},
      {"me, retry delay", me, "GET", "/client/me", false},
      {"me, reply", me, "GET", "/client/me", true},
      {"refresh, reply", refresh, "POST", "/client/auth/refresh", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    primary.clearRequests();
    logs.clear();
    DevBackendReply reply = DevBackendReply::json(503, "{}");
    if (c.replyStalls) reply.end = ReplyEnd::stallBeforeHead;
    // Enough replies for every attempt, so a retry after the client is gone would be served and
    // counted.
    for (int i = 0; i < 3; ++i) primary.enqueue(c.method, path(c.path), reply);
    auto client = makeClient();
    Running<void> call(c.start(*client));
    if (c.replyStalls) {
      ASSERT_TRUE(pumpUntil([&] { return primary.requests().size() == 1; }));
    } else {
      // The logged failure puts the call in its retry delay, the state this case destroys the
      // client in.
      ASSERT_TRUE(waitForLogs(1));
    }
    client.reset();
    // Passes both the retry delay and the 15 s reply wait, so any timer still tied to the
    // destroyed client would fire here.
    clock.advance(60s);
    // Even a call that already had a 503 in hand ends with the closed error, unlike one ended by
    // its stop signal, which reports the 503.
    EXPECT_EQ(failureOf(call), "StateError: Control-plane client is closed");
    drain();
    EXPECT_EQ(primary.requests().size(), 1);
  }
}

}  // namespace
}  // namespace qm::client::network::testing
