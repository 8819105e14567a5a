#include "common/http/http.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"
#include "common/context/context.hpp"
#include "common/http/tests/test_servers.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::http {
namespace {

using namespace std::chrono_literals;
using testing::Socks5Relay;
using testing::TlsServer;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test_support::makeTempDir("qm-http").native();
    ASSERT_FALSE(dir.empty());
    server = std::make_unique<TlsServer>(dir);
  }
  void TearDown() override {
    server.reset();
    test_support::removeTempDir(dir);
  }

  ClientOptions options() const {
    ClientOptions o;
    o.caFile = server->caFile();
    return o;
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server->port()) + path;
  }
  std::unique_ptr<Client> client(ClientOptions o) {
    auto c = Client::create(std::move(o));
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  std::string dir;
  std::unique_ptr<TlsServer> server;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
};

TEST_F(HttpTest, SendsAndReadsWithinTheLimits) {
  auto c = client(options());
  auto r = c->send(
      root, Request{"POST", url("/echo"), {{"Content-Type", "application/dns-message"}}, "query"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /echo query");
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_FALSE(r->bodyTruncated);
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].headers["content-type"], "application/dns-message");

  // The method sent is the one asked for, also with a body.
  struct MethodCase {
    const char* method;
    const char* body;
    const char* want;
  };
  for (const auto& m :
       {MethodCase{"GET", "q", "GET /echo q"}, MethodCase{"PUT", "q", "PUT /echo q"},
        MethodCase{"DELETE", "", "DELETE /echo "}}) {
    auto echoed = c->send(root, Request{m.method, url("/echo"), {}, m.body});
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(echoed->body, m.want);
  }
  const std::size_t requestsBefore = server->requests().size();

  // A redirect is not followed: it is the response.
  r = c->send(root, Request{"GET", url("/redirect"), {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "/echo");
  EXPECT_EQ(server->requests().size(), requestsBefore + 1);

  // The body is cut at its cap, and says so.
  ClientOptions capped = options();
  capped.maxBodyBytes = 1000;
  r = client(capped)->send(root, Request{"GET", url("/big"), {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, std::string(1000, 'b'));
  EXPECT_TRUE(r->bodyTruncated);
  capped.maxBodyBytes = 100000;  // exactly the body: not cut
  r = client(capped)->send(root, Request{"GET", url("/big"), {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), 100000u);
  EXPECT_FALSE(r->bodyTruncated);

  // Headers beyond their cap fail the request.
  r = c->send(root, Request{"GET", url("/bigheader"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET " + url("/bigheader") + ": response headers exceed 16384 bytes");

  // Connections are kept and reused (the failed request closed its own).
  ASSERT_TRUE(c->send(root, Request{"GET", url("/echo"), {}, ""}));
  const int before = server->connections();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->send(root, Request{"GET", url("/echo"), {}, ""}));
  EXPECT_EQ(server->connections(), before);
  c->closeIdleConnections();
  ASSERT_TRUE(c->send(root, Request{"GET", url("/echo"), {}, ""}));
  EXPECT_EQ(server->connections(), before + 1);
}

TEST_F(HttpTest, RefusesWhatIsNotSafe) {
  auto c = client(options());
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"plain http", "http://127.0.0.1:" + std::to_string(server->port()) + "/echo"},
      {"certificate for another name", url("/echo", "localhost")},
  };
  for (const auto& k : cases) {
    auto r = c->send(root, Request{"GET", k.url, {}, ""});
    EXPECT_FALSE(r) << k.name;
  }
  // The system's trust roots do not know the test's CA.
  auto r = client(ClientOptions{})->send(root, Request{"GET", url("/echo"), {}, ""});
  EXPECT_FALSE(r);

  // A server that offers nothing newer than TLS 1.1.
  TlsServer old(dir, TLS1_1_VERSION);
  ClientOptions o = options();
  o.caFile = old.caFile();
  r = client(o)->send(
      root, Request{"GET", "https://127.0.0.1:" + std::to_string(old.port()) + "/echo", {}, ""});
  EXPECT_FALSE(r);
  EXPECT_TRUE(old.requests().empty());

  ClientOptions named;
  named.pinnedAddress = "dns.test";
  EXPECT_EQ(Client::create(named).error().text(),
            "http client: pinned address dns.test is not an IP address");
  ClientOptions noPort;
  noPort.socks5 = Socks5Proxy{"127.0.0.1", 0, "u", "p"};
  EXPECT_EQ(Client::create(noPort).error().text(),
            "http client: SOCKS5 proxy needs a host and a port");
}

TEST_F(HttpTest, GoesThroughSocks5WithItsLoginAndAPinnedAddress) {
  Socks5Relay relay("user", "secret", server->port());
  ClientOptions o = options();
  o.socks5 = Socks5Proxy{"127.0.0.1", relay.port(), "user", "secret"};

  // Without a pinned address the proxy resolves the name.
  auto r = client(o)->send(root, Request{"GET", url("/echo", "dns.test"), {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("X-Seen-Host"), "dns.test:" + std::to_string(server->port()));
  ASSERT_EQ(relay.targets().size(), 1u);
  EXPECT_EQ(relay.targets()[0], "dns.test:" + std::to_string(server->port()));

  // Pinned: the proxy is asked for the address, the server still sees (and
  // is checked against) the URL's name.
  o.pinnedAddress = "127.0.0.1";
  r = client(o)->send(root, Request{"GET", url("/echo", "dns.test"), {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("X-Seen-Host"), "dns.test:" + std::to_string(server->port()));
  ASSERT_EQ(relay.targets().size(), 2u);
  EXPECT_EQ(relay.targets()[1], "127.0.0.1:" + std::to_string(server->port()));

  // A pinned port replaces the URL's (443 here) for the connection only.
  o.pinnedPort = server->port();
  r = client(o)->send(root, Request{"GET", "https://dns.test/echo", {}, ""});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->header("X-Seen-Host"), "dns.test");
  ASSERT_EQ(relay.targets().size(), 3u);
  EXPECT_EQ(relay.targets()[2], "127.0.0.1:" + std::to_string(server->port()));
  o.pinnedPort = 0;

  // Handles are kept between requests, but nothing of one client's
  // options carries over: a plain client goes where its URL says.
  r = client(options())->send(root, Request{"GET", "https://127.0.0.1:1/echo", {}, ""});
  EXPECT_FALSE(r);
  ASSERT_EQ(relay.targets().size(), 3u);

  // A wrong password gets nowhere.
  o.socks5->password = "wrong";
  r = client(o)->send(root, Request{"GET", url("/echo", "dns.test"), {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "GET " + url("/echo", "dns.test") + ": User was rejected by the SOCKS5 server (1 1).");
  EXPECT_EQ(relay.refusedLogins(), 1);
  EXPECT_EQ(server->requests().size(), 3u);
}

TEST_F(HttpTest, AStreamedBodyGoesToItsSinkAndTheSinkCanStopIt) {
  auto c = client(options());
  int seenStatus = 0;
  std::size_t received = 0;
  std::size_t bodyBeforeHeaders = 1;
  const Request req{"GET", url("/big"), {}, ""};
  Streaming st;
  st.onHeaders = [&](const Response& head) -> Status {
    seenStatus = head.status;
    bodyBeforeHeaders = received;
    return {};
  };
  st.bodySink = [&](std::string_view piece) -> Status {
    received += piece.size();
    return {};
  };
  auto r = c->send(root, req, &st);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(seenStatus, 200);
  EXPECT_EQ(bodyBeforeHeaders, 0u);
  EXPECT_EQ(received, 100000u);  // beyond maxBodyBytes' reach, none of it held
  EXPECT_TRUE(r->body.empty());

  // The sink's own error ends the request and is the result, unchanged;
  // so is one from onHeaders.
  const Error tooBig("too big");
  st.bodySink = [&](std::string_view) -> Status { return fail(tooBig); };
  r = c->send(root, req, &st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(tooBig));
  const Error refused("refused");
  st.onHeaders = [&](const Response&) -> Status { return fail(refused); };
  r = c->send(root, req, &st);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().sameAs(refused));
}

TEST_F(HttpTest, TheContextOrTheRequestTimeoutEndsARequest) {
  auto c = client(options());
  Context ctx = Context::withCancel(root);
  Result<Response> r = fail("not run");
  std::jthread sender([&] { r = c->send(ctx, Request{"GET", url("/hang"), {}, ""}); });
  ASSERT_TRUE(server->waitForRequests(1));
  ctx.cancel();
  sender.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET " + url("/hang") + ": context canceled");
  EXPECT_TRUE(is(r.error(), contextCanceled()));

  ClientOptions o = options();
  o.requestTimeout = 5s;
  auto timed = client(o);
  std::jthread second([&] { r = timed->send(root, Request{"GET", url("/hang"), {}, ""}); });
  ASSERT_TRUE(server->waitForRequests(2));
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(5s);
  second.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET " + url("/hang") + ": request timeout");
  EXPECT_TRUE(is(r.error(), contextDeadlineExceeded()));

  EXPECT_TRUE(is(c->send(ctx, Request{"GET", url("/echo"), {}, ""}).error(), contextCanceled()));
  server->release();
}

TEST_F(HttpTest, SocketsAreCloseOnExec) {
  auto c = client(options());
  ASSERT_TRUE(c->send(root, Request{"GET", url("/echo"), {}, ""}));
  // The connection is kept for reuse; every socket of this process must be
  // closed on exec (the test servers' own are too).
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ++sockets;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 2);  // at least the kept connection and the server's end
}

}  // namespace
}  // namespace qm::http
