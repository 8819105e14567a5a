/*
 * Runs the HTTP client against two local servers, a primary and an alternate, to pin down when a
 * failed request may be repeated on the alternate origin. Each test queues replies, starts the
 * call inside a Running and then looks at the result, the log lines and the requests each server
 * saw. Back-off waits and time-outs follow the fixture's clock, which a test has to advance by
 * hand. Where a request must not have happened, drain() comes before the count.
 */
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/tests/control_plane_test_support.hpp"

namespace qm::client::network::testing {
namespace {

using namespace std::chrono_literals;

using FailoverTest = ControlPlaneFixture;

// Sets only the method and path. Everything else keeps its default, so a test that wants the retry
// loop must switch on retryTransientFailures itself.
RequestOptions call(const char* method, const char* path) {
  RequestOptions o;
  o.method = QString::fromLatin1(method);
  o.path = QString::fromLatin1(path);
  return o;
}

TEST_F(FailoverTest, GetMovesToTheAlternateOnAGatewayErrorOnly) {
  auto client = makeClient(/*withAlternate=*/true);
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(503, "{}"));
  alternate.enqueue("GET", path("/client/me"),
                    DevBackendReply::json(200, R"({"from":"alternate"})"));
  Running<HttpJsonResponse> viaAlternate(client->sendJson(call("GET", "/client/me")));
  EXPECT_EQ(viaAlternate.get().json["from"], "alternate");
  ASSERT_EQ(logs.size(), 2);
  EXPECT_TRUE(
      logs[1].startsWith(QStringLiteral("controlPlane._sendJson: GET /client/me ok via alternate "
                                        "origin after status=503 attempt=1 ")));

  // A 500 comes from the same primary, yet the call ends there. The alternate's count of 1 below
  // is still the request from the 503 half.
  primary.enqueue("GET", path("/client/me"), DevBackendReply::json(500, "{}"));
  Running<HttpJsonResponse> serverError(client->sendJson(call("GET", "/client/me")));
  EXPECT_EQ(failureOf(serverError), "ControlPlaneException: ControlPlaneException(500)");
  drain();
  EXPECT_EQ(alternate.requests().size(), 1);
}

TEST_F(FailoverTest, DeleteNeverMovesToAnAlternate) {
  auto client = makeClient(/*withAlternate=*/true);
  // This is the same 503 that moves a GET, so the method alone makes the difference.
  primary.enqueue("DELETE", path("/client/x"), DevBackendReply::json(503, "{}"));
  Running<HttpJsonResponse> del(client->sendJson(call("DELETE", "/client/x")));
  EXPECT_EQ(failureOf(del), "ControlPlaneException: ControlPlaneException(503)");
  drain();
  EXPECT_TRUE(alternate.requests().isEmpty());
}

TEST_F(FailoverTest, KeyedPostMovesOnlyWithANonBlankKey) {
  auto client = makeClient(/*withAlternate=*/true);
  for (const char* key : {"   ", "key-1"}) {
    // Requests are cleared on each turn so that the count below belongs to one key. A reply left
    // over from the blank turn would do no harm, as both turns queue the same 200.
    alternate.clearRequests();
    primary.enqueue("POST", path("/client/devices/release"), DevBackendReply::json(503, "{}"));
    alternate.enqueue("POST", path("/client/devices/release"), DevBackendReply::json(200, "{}"));
    RequestOptions o = call("POST", "/client/devices/release");
    o.body = Json{{"device_ref", "d"}, {"idempotency_key", key}};
    Running<HttpJsonResponse> post(client->sendJson(std::move(o)));
    const std::string failure = failureOf(post);
    drain();
    // Three spaces hold no other character, so the search gives npos and the key is blank; "key-1"
    // gives 0.
    const bool blank = std::string(key).find_first_not_of(' ') == std::string::npos;
    EXPECT_EQ(failure, blank ? "ControlPlaneException: ControlPlaneException(503)" : "<none>")
        << key;
    EXPECT_EQ(alternate.requests().size(), blank ? 0 : 1) << key;
  }
}

TEST_F(FailoverTest, AnAlternateAnswering404EndsTheCall) {
  HttpControlPlaneClientConfig c = config();
  // Nothing listens on this port, so the base address fails in transport, which lets the call move
  // on. The primary server is listed as the second alternate to show whether the client goes that
  // far.
  c.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(unusedPort());
  c.alternateBaseUrls = {baseOf(alternate), baseOf(primary)};
  HttpControlPlaneClient client(std::move(c));
  alternate.enqueue("GET", path("/client/me"),
                    DevBackendReply::json(404, R"({"code":"GONE_AWAY"})"));
  RequestOptions o = call("GET", "/client/me");
  // Retries are on, so the empty timer list at the end shows that the 404 also stopped the retry
  // loop.
  o.retryTransientFailures = true;
  Running<HttpJsonResponse> get(client.sendJson(std::move(o)));
  EXPECT_EQ(failureOf(get), "ControlPlaneException: ControlPlaneException(404)");
  drain();
  EXPECT_EQ(alternate.requests().size(), 1);
  EXPECT_TRUE(primary.requests().isEmpty());  // the second alternate is not tried
  EXPECT_EQ(clock.pendingTimers(), 0u);       // and the primary is not retried
}

TEST_F(FailoverTest, AllAlternatesFailingLeavesTheRetryLoopItsVerdict) {
  HttpControlPlaneClientConfig c = config();
  c.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(unusedPort());
  c.alternateBaseUrls = {baseOf(alternate)};
  HttpControlPlaneClient client(std::move(c));
  // The two replies serve two rounds: the 503 ends the first, and the 200 answers after the
  // back-off, when the base address has failed again.
  alternate.enqueue("GET", path("/client/me"), DevBackendReply::json(503, "{}"));
  alternate.enqueue("GET", path("/client/me"), DevBackendReply::json(200, R"({"ok":1})"));
  RequestOptions o = call("GET", "/client/me");
  o.retryTransientFailures = true;
  Running<HttpJsonResponse> get(client.sendJson(std::move(o)));
  // Both failures must be logged before the clock moves. Time advanced earlier would not count
  // towards a wait that had not begun.
  ASSERT_TRUE(waitForLogs(2));
  EXPECT_TRUE(logs[0].contains(QStringLiteral(" transport failed SocketException: ")));
  EXPECT_TRUE(logs[1].contains(QStringLiteral(" alternate origin http://127.0.0.1:")));
  EXPECT_TRUE(logs[1].endsWith(QStringLiteral(" transport failed ControlPlaneException")));
  clock.advance(250ms);
  EXPECT_EQ(get.get().json["ok"], 1);
}

TEST_F(FailoverTest, RefreshMovesOnlyWhenNothingWasSent) {
  // Connect failure on the primary: the refresh is repeated on the alternate.
  {
    HttpControlPlaneClientConfig c = config();
    c.apiBaseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(unusedPort());
    c.alternateBaseUrls = {baseOf(alternate)};
    HttpControlPlaneClient client(std::move(c));
    alternate.enqueue(
        "POST", path("/client/auth/refresh"),
        DevBackendReply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":60,
                          "session":{"session_id":"s","client_device_id":"d"}})"));
    Running<ClientAuthSession> refresh(client.refresh({}, std::nullopt, QStringLiteral("r0")));
    EXPECT_EQ(refresh.get().sessionId, QStringLiteral("s"));
    EXPECT_EQ(alternate.requestCount("POST", path("/client/auth/refresh")), 1);
  }
  // A time-out after the request was sent: not repeated, outcome unknown.
  {
    auto client = makeClient(/*withAlternate=*/true);
    auto stall = DevBackendReply::json(200, "{}");
    // The server takes the request but sends no response head, so the clock has to end the call.
    stall.end = ReplyEnd::stallBeforeHead;
    primary.enqueue("POST", path("/client/auth/refresh"), stall);
    // The counter is read before the call starts, so that a rise can only come from a request sent
    // after this point.
    const auto sentBefore = requestsSeenSent();
    Running<ClientAuthSession> refresh(client->refresh({}, std::nullopt, QStringLiteral("r0")));
    ASSERT_TRUE(pumpUntil([&] { return requestsSeenSent() > sentBefore; }));
    clock.advance(15s);
    EXPECT_EQ(failureOf(refresh), "RefreshOutcomeUnknownException: RefreshOutcomeUnknownException");
    drain();
    EXPECT_EQ(alternate.requestCount("POST", path("/client/auth/refresh")),
              1);  // only the first block's
  }
}

}  // namespace
}  // namespace qm::client::network::testing
