/*
 * Scripts a DevBackendServer with queued replies or a handler, talks to it over real loopback
 * connections, and compares what the client got with what the server recorded. Tests about meaning
 * go through QNetworkAccessManager with fetch(); tests about exact bytes, early closes and stalls
 * use RawClient, since a full HTTP client would hide those details. Each test has a freshly
 * listening server from the fixture, but the cases of a table share it, so recorded requests and
 * connection counts carry over from case to case. Replies must be queued before the request that
 * needs them is sent. The waits spin the Qt event loop, because socket signals are delivered from
 * there.
 */
#include "tools/dev_backend/dev_backend_server.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace qm::dev_backend {
namespace {

using namespace std::chrono_literals;

// The guard only keeps a broken test from hanging; no assertion depends on
// how long anything takes.
constexpr int kGuardMs = 10000;

// A raw client connection, for exact bytes on the wire.
class RawClient {
 public:
  explicit RawClient(const DevBackendServer& server) {
    // Waiting for the connected state here lets closed() mean that the connection ended, as the
    // socket is in the same unconnected state before it connects.
    socket_.connectToHost(QHostAddress::LocalHost, server.port());
    EXPECT_TRUE(QTest::qWaitFor([&] { return socket_.state() == QAbstractSocket::ConnectedState; },
                                kGuardMs));
    // The lambda keeps a pointer to this object. That holds because a QTcpSocket member makes the
    // class neither copyable nor movable.
    QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll(); });
  }
  void send(const QByteArray& bytes) {
    socket_.write(bytes);
    // Hands over what the system will take now without blocking; any rest goes out when the event
    // loop runs.
    socket_.flush();
  }
  // Waits until `count` bytes came in or the server closed the connection.
  QByteArray waitForBytes(qsizetype count) {
    // Stopping on a close as well makes a reply that is too short fail in the caller's comparison
    // instead of after the full guard time. The result may be longer than count, so comparing it
    // whole also catches surplus bytes. A count of 0 returns at once.
    EXPECT_TRUE(QTest::qWaitFor([&] { return received_.size() >= count || closed(); }, kGuardMs));
    return received_;
  }
  QByteArray waitForClose() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed(); }, kGuardMs));
    // Picks up bytes still in the socket's buffer after the disconnect, so the tail of a reply
    // isn't lost.
    received_ += socket_.readAll();
    return received_;
  }
  bool closed() const { return socket_.state() == QAbstractSocket::UnconnectedState; }
  const QByteArray& received() const { return received_; }

 private:
  QTcpSocket socket_;
  QByteArray received_;
};

// Lets queued socket events run; used only where a test checks that nothing
// more happened after the server acted.
void drainEvents() {
  // Each round ends early when no events are pending, so this gives late bytes a chance to show up
  // but is no fixed delay.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The extra text goes in front of the blank line that ends the head, so it must be whole header
// lines, each with its own CRLF.
QByteArray get(const QByteArray& path, const QByteArray& extra = {}) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// What is left of a reply once the QNetworkReply is gone. The status stays 0 when no HTTP status
// line came in, for instance because the connection broke first.
struct Fetched {
  int status = 0;
  QByteArray body;
  QNetworkReply::NetworkError error = QNetworkReply::NoError;
  QList<QNetworkReply::RawHeaderPair> headers;
};

Fetched fetch(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& method,
              const QByteArray& body = {}) {
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
  request.setRawHeader("Authorization", "Bearer token-1");
  // The caller owns the reply. Deleting it directly is fine here because that happens after the
  // event loop has returned, not inside one of the reply's own signals.
  std::unique_ptr<QNetworkReply> reply(nam.sendCustomRequest(request, method, body));
  // An event loop, not polling: a large body needs many rounds between the
  // two ends, and each poll would sleep.
  if (!reply->isFinished()) {
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the loop if the reply never finishes; the isFinished() check below then reports it.
    // With the loop as context, the timer can't fire into a loop that no longer exists.
    QTimer::singleShot(kGuardMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(reply->isFinished());
  Fetched out;
  out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  out.body = reply->readAll();
  out.error = reply->error();
  out.headers = reply->rawHeaderPairs();
  return out;
}

class DevBackendServerTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes gtest skip the test body, so no test runs against a server
  // that isn't listening.
  void SetUp() override { ASSERT_TRUE(server_.listen()) << server_.errorString().toStdString(); }
  QUrl url(const QString& pathAndQuery) const {
    // Joined as text so that a query and its escapes, such as "?x=1&y=%2F", are parsed as part of
    // the URL. The base has no trailing slash, so the argument must begin with one.
    return QUrl(server_.baseUrl().toString() + pathAndQuery);
  }
  DevBackendServer server_;
};

TEST_F(DevBackendServerTest, ListensOnLoopbackAndReportsItsBaseUrl) {
  EXPECT_NE(server_.port(), 0);
  EXPECT_EQ(server_.baseUrl(), QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.port())));
  DevBackendServer second;
  EXPECT_FALSE(second.listen(server_.port()));  // the port is taken
  EXPECT_FALSE(second.errorString().isEmpty());
}

TEST_F(DevBackendServerTest, AnswersQueuedRepliesPerMethodAndPathInOrderAndRecordsRequests) {
  // Replies wait in a queue for each method and path: the two GET replies are used in this order,
  // and the POST reply queued below doesn't come between them.
  server_.enqueue("GET", "/v1/client/me", DevBackendReply::json(503, R"({"code":"busy"})"));
  server_.enqueue("GET", "/v1/client/me", DevBackendReply::json(200, R"({"n":2})"));
  DevBackendReply created = DevBackendReply::json(201, R"({"id":"x"})");
  created.headers.append(qMakePair(QByteArray("etag"), QByteArray("\"v1\"")));
  server_.enqueue("POST", "/v1/client/me", created);
  EXPECT_EQ(server_.queuedReplies("GET", "/v1/client/me"), 2);

  QNetworkAccessManager nam;
  // The query plays no part in finding the reply: this request still takes the first one queued
  // for the bare path.
  const Fetched first = fetch(nam, url("/v1/client/me?x=1&y=%2F"), "GET");
  const Fetched posted = fetch(nam, url("/v1/client/me"), "POST", R"({"b":1})");
  const Fetched second = fetch(nam, url("/v1/client/me"), "GET");
  // The third GET finds its queue empty and no handler set, which gives the 501 reply that names
  // the method and path.
  const Fetched unscripted = fetch(nam, url("/v1/client/me"), "GET");

  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, R"({"code":"busy"})");
  EXPECT_EQ(posted.status, 201);
  EXPECT_TRUE(posted.headers.contains(QNetworkReply::RawHeaderPair{"etag", "\"v1\""}));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"n":2})");
  EXPECT_EQ(unscripted.status, 501);
  EXPECT_EQ(unscripted.body,
            R"({"code":"NOT_SCRIPTED","message":"no reply scripted for GET /v1/client/me"})");
  EXPECT_EQ(server_.queuedReplies("GET", "/v1/client/me"), 0);

  // A reference to the server's own list, so it must be read before clearRequests() below empties
  // it.
  const auto& requests = server_.requests();
  ASSERT_EQ(requests.size(), 4);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/v1/client/me");
  // The query is recorded as sent: "%2F" is not decoded to a slash.
  EXPECT_EQ(requests[0].query, "x=1&y=%2F");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer token-1");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"b":1})");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // Two scripted GETs and the unscripted one make three; a request counts even when there was no
  // reply for it.
  EXPECT_EQ(server_.requestCount("GET", "/v1/client/me"), 3);
  EXPECT_EQ(server_.requestCount("POST", "/v1/client/me"), 1);
  server_.clearRequests();
  EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(DevBackendServerTest, HandlerAnswersWhatIsNotQueued) {
  // The queue is asked before the handler: the first GET of /a uses up the queued 204, and the
  // second reaches the handler.
  server_.setHandler([](const HttpRequest& request) {
    return DevBackendReply::json(200, "{\"path\":\"" + request.path + "\"}");
  });
  server_.enqueue("GET", "/a", DevBackendReply::empty(204));
  QNetworkAccessManager nam;
  EXPECT_EQ(fetch(nam, url("/a"), "GET").status, 204);
  const Fetched handled = fetch(nam, url("/a"), "GET");
  EXPECT_EQ(handled.status, 200);
  EXPECT_EQ(handled.body, R"({"path":"/a"})");
}

TEST_F(DevBackendServerTest, KeepsNoRequestsWhenRecordingIsOff) {
  server_.setRecordRequests(false);
  int observed = 0;
  server_.setObserver([&](const HttpRequest&, const DevBackendReply&) { ++observed; });
  server_.enqueue("POST", "/a", DevBackendReply::empty(204));
  QNetworkAccessManager nam;
  EXPECT_EQ(fetch(nam, url("/a"), "POST", QByteArray(1024 * 1024, 'x')).status, 204);
  // The observer is called even though nothing is recorded. requestCount() counts recorded
  // requests, so it stays 0 for a request that was answered.
  EXPECT_EQ(observed, 1);
  EXPECT_TRUE(server_.requests().isEmpty());
  EXPECT_EQ(server_.requestCount("POST", "/a"), 0);
}

TEST_F(DevBackendServerTest, WritesEachReplyEndingAsScripted) {
  const QByteArray body = "0123456789";
  // The head announces all 10 bytes even where the body is cut, which is how a client can tell
  // that the body is incomplete.
  const QByteArray head = "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n";
  struct Case {
    const char* name;
    ReplyEnd end;
    qsizetype chunkBytes;
    qsizetype before;
    QByteArray expected;
    bool closes;
  };
  // A chunkBytes of 0 sends the body unsplit. With pieces of 3 and a cut at 7, the cut falls
  // inside the third piece and "0123456" must arrive. A cut at 99 is beyond the 10 bytes, so the
  // whole body goes out before the close.
  const Case cases[] = {
      {"whole reply at once", ReplyEnd::complete, 0, 0, head + body, false},
      {"whole reply in pieces", ReplyEnd::complete, 3, 0, head + body, false},
      {"close before head", ReplyEnd::closeBeforeHead, 0, 0, "", true},
      {"close mid-body", ReplyEnd::closeMidBody, 0, 4, head + "0123", true},
      {"close mid-body in pieces", ReplyEnd::closeMidBody, 3, 7, head + "0123456", true},
      {"close before any body byte", ReplyEnd::closeMidBody, 0, 0, head, true},
      {"cut past the body is the body", ReplyEnd::closeMidBody, 0, 99, head + body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevBackendReply reply;
    reply.body = body;
    reply.end = c.end;
    reply.chunkBytes = c.chunkBytes;
    reply.pause = 1ms;
    reply.bodyBytesBeforeEnd = c.before;
    server_.enqueue("GET", "/r", reply);
    RawClient client(server_);
    client.send(get("/r"));
    const QByteArray got =
        c.closes ? client.waitForClose() : client.waitForBytes(c.expected.size());
    EXPECT_EQ(got, c.expected);
    // After a complete reply the bytes alone don't show whether the connection stays up, so a late
    // close gets time to arrive first.
    if (!c.closes) {
      drainEvents();
      EXPECT_FALSE(client.closed());
    }
  }
}

TEST_F(DevBackendServerTest, StallsHoldTheConnectionWithoutAnsweringLaterRequests) {
  const QByteArray head = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\n";
  struct Case {
    const char* name;
    QByteArray path;
    ReplyEnd end;
    QByteArray expected;
  };
  const Case cases[] = {
      {"stall before head", "/stall-head", ReplyEnd::stallBeforeHead, ""},
      {"stall mid-body", "/stall-body", ReplyEnd::stallMidBody, head + "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevBackendReply reply;
    reply.body = "abcdef";
    reply.end = c.end;
    reply.bodyBytesBeforeEnd = 2;
    const QByteArray after = c.path + "/after";
    server_.enqueue("GET", c.path, reply);
    server_.enqueue("GET", after, DevBackendReply::empty(204));
    RawClient client(server_);
    // Requests from the previous case are still recorded, so the checks below count from here.
    const qsizetype before = server_.requests().size();
    // Both requests go out in one write, so the second is already on its way to the server while
    // the first reply stalls.
    client.send(get(c.path) + get(after));
    // Needed for the stall before the head: there 0 bytes are expected, and waitForBytes(0) would
    // return before the server had read anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return server_.requests().size() == before + 1; }, kGuardMs));
    EXPECT_EQ(client.waitForBytes(c.expected.size()), c.expected);
    drainEvents();
    EXPECT_EQ(client.received(), c.expected);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(server_.requests().size(), before + 1);  // the pipelined request waits
    // The reply for the second request is still queued, which shows that the request was not
    // answered out of sight.
    EXPECT_EQ(server_.queuedReplies("GET", after), 1);
  }
}

TEST_F(DevBackendServerTest, KeepsConnectionsOpenUnlessTheRequestEndsThem) {
  server_.setHandler([](const HttpRequest&) { return DevBackendReply::empty(204); });
  struct Case {
    const char* name;
    QByteArray requests;
    qsizetype replies;
    bool closes;
  };
  const QByteArray noContent = "HTTP/1.1 204 No Content\r\n\r\n";
  const QByteArray noContentClose = "HTTP/1.1 204 No Content\r\nconnection: close\r\n\r\n";
  // In the second case /b follows a request that asks to close, so one reply is expected and /b
  // gets none. HTTP/1.0 closes without being asked.
  const Case cases[] = {
      {"two pipelined requests", get("/a") + get("/b"), 2, false},
      {"connection close", get("/a", "Connection: close\r\n") + get("/b"), 1, true},
      {"HTTP/1.0", "GET /a HTTP/1.0\r\n\r\n", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int connectionsBefore = server_.connectionCount();
    RawClient client(server_);
    client.send(c.requests);
    QByteArray expected;
    for (qsizetype i = 0; i < c.replies; ++i) expected += (c.closes ? noContentClose : noContent);
    const QByteArray got = c.closes ? client.waitForClose() : client.waitForBytes(expected.size());
    EXPECT_EQ(got, expected);
    // Two pipelined requests share one connection, so the count rises by one per client. It is
    // still one higher where the server has already closed the connection.
    EXPECT_EQ(server_.connectionCount(), connectionsBefore + 1);
  }
}

TEST_F(DevBackendServerTest, TellsAWaitingClientToSendItsBodyOnce) {
  server_.enqueue("POST", "/up", DevBackendReply::empty(204));
  RawClient client(server_);
  // Sends the head alone and announces 4 body bytes; the client then waits for the interim reply,
  // as Expect asks.
  client.send("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
  EXPECT_EQ(client.waitForBytes(interim.size()), interim);
  client.send("ab");  // more of the body: no second interim reply
  drainEvents();
  EXPECT_EQ(client.received(), interim);
  client.send("cd");
  // RawClient collects everything since it connected, so the interim reply is still at the front
  // of what is compared.
  const QByteArray final = interim + "HTTP/1.1 204 No Content\r\n\r\n";
  EXPECT_EQ(client.waitForBytes(final.size()), final);
  ASSERT_EQ(server_.requests().size(), 1);
  EXPECT_EQ(server_.requests()[0].body, "abcd");
}

TEST_F(DevBackendServerTest, RefusesMalformedRequestsAndClosesWithoutRecordingThem) {
  struct Case {
    const char* name;
    QByteArray wire;
    QByteArray statusLine;
  };
  // The last two are refused on the head alone: no body follows, and the server must not wait for
  // one.
  const Case cases[] = {
      {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"length too large", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 999999999999\r\n\r\n",
       "HTTP/1.1 413 Content Too Large\r\n"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: br\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_);
    client.send(c.wire);
    // Waiting for the close proves that the server ends the connection itself. The checks below
    // pin the status line and the close header and leave the rest of the reply open.
    const QByteArray got = client.waitForClose();
    EXPECT_TRUE(got.startsWith(c.statusLine)) << got.toStdString();
    EXPECT_TRUE(got.contains("connection: close\r\n"));
  }
  EXPECT_TRUE(server_.requests().isEmpty());
}

TEST_F(DevBackendServerTest, CarriesLargeBodiesBothWays) {
  // The 7 extra bytes keep the size from being a multiple of the 256 KiB piece used for the reply:
  // 12 full pieces and a last one of 7 bytes.
  const QByteArray big(3 * 1024 * 1024 + 7, 'z');
  server_.setHandler([](const HttpRequest& request) {
    DevBackendReply reply;
    reply.body = request.body;
    reply.chunkBytes = 256 * 1024;
    return reply;
  });
  QNetworkAccessManager nam;
  const Fetched echoed = fetch(nam, url("/echo"), "POST", big);
  EXPECT_EQ(echoed.error, QNetworkReply::NoError);
  EXPECT_EQ(echoed.body.size(), big.size());
  EXPECT_EQ(echoed.body, big);
  ASSERT_EQ(server_.requests().size(), 1);
  EXPECT_EQ(server_.requests()[0].body.size(), big.size());
}

}  // namespace
}  // namespace qm::dev_backend
