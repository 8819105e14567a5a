/*
 * Runs the socket code against real loopback sockets, while contexts take their time from a fake
 * clock that moves only when a test advances it. Blocking calls run on their own threads, and the
 * test thread triggers the event that should end them, then joins before reading the result.
 * Expected error texts are compared in full, since callers see them as they are.
 */
#include "common/socket/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock/fake_clock.hpp"

namespace qm::socket {
namespace {

using namespace std::chrono_literals;

// A zero timeout reports the state at this moment without waiting. Nothing is read, so asking
// twice shows whether the descriptor stays readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A loopback TCP listener with the given backlog; its port.
std::pair<UniqueFd, std::uint16_t> listenTcp(int backlog) {
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at 0, so the system picks a free one; getsockname below writes it back into
  // a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(s.get(), backlog), 0);
  socklen_t len = sizeof a;
  EXPECT_EQ(::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  return {std::move(s), ntohs(a.sin_port)};
}

// clock must be declared before root, whose initializer uses it.
class SocketTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Context root = Context::background(clock);
};

TEST_F(SocketTest, DoneFdTurnsReadableWhenTheContextEnds) {
  Context ctx = Context::withCancel(root);
  auto d = DoneFd::create(ctx);
  ASSERT_TRUE(d);
  EXPECT_FALSE(readable(d->fd()));
  ctx.cancel();
  EXPECT_TRUE(readable(d->fd()));
  EXPECT_TRUE(readable(d->fd()));  // and stays so

  // A timeout of -1s is over from the start, so this covers a context that ended before the
  // descriptor was made.
  Context ended = Context::withTimeout(root, -1s);
  auto already = DoneFd::create(ended);
  ASSERT_TRUE(already);
  EXPECT_TRUE(readable(already->fd()));

  auto never = DoneFd::create(root);  // a root never ends
  ASSERT_TRUE(never);
  EXPECT_FALSE(readable(never->fd()));
}

TEST_F(SocketTest, DialConnectsOrSaysWhyNot) {
  auto [listener, port] = listenTcp(16);
  auto conn = dialTcp(root, "127.0.0.1", port, 5s);
  ASSERT_TRUE(conn) << conn.error().text();
  // F_GETFD holds the close-on-exec flag and F_GETFL the blocking mode, hence the two different
  // calls.
  EXPECT_TRUE(fcntl(conn->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(fcntl(conn->get(), F_GETFL) & O_NONBLOCK);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // A round trip of two bytes shows that the returned socket is connected to this listener and not
  // merely open.
  ASSERT_EQ(::write(conn->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(accepted.get(), buf, 2), 2);

  // A port nobody listens on any more.
  const std::uint16_t closedPort = listenTcp(1).second;
  Context canceled = Context::withCancel(root);
  canceled.cancel();
  struct Case {
    Context ctx;
    std::string ip;
    std::uint16_t port;
    std::string text;
  };
  // The canceled case dials the port that is still listening, so its failure can come only from
  // the context. The localhost case shows that names are not looked up.
  const Case cases[] = {
      {root, "127.0.0.1", closedPort,
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: Connection refused"},
      {root, "localhost", 80, "dial tcp localhost:80: localhost is not an IP address"},
      {canceled, "127.0.0.1", port,
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": context canceled"},
  };
  for (const auto& c : cases) {
    auto r = dialTcp(c.ctx, c.ip, c.port, 5s);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
  // The text alone would not show that the context's error is still attached as the cause; is()
  // checks that.
  EXPECT_TRUE(is(dialTcp(canceled, "127.0.0.1", port, 5s).error(), contextCanceled()));
}

TEST_F(SocketTest, DialGivesUpAtItsTimeoutOrWhenTheContextEnds) {
  // A listener that never accepts, with its one-place queue filled: further
  // connection attempts get no answer and stay pending.
  // A plain copy of the port: the dialing threads' lambdas capture it.
  auto [listener, boundPort] = listenTcp(0);
  const std::uint16_t port = boundPort;
  std::vector<UniqueFd> fillers;
  // More attempts than the queue has places, so it is full whatever the first ones do. They are
  // non-blocking because some will never complete.
  for (int i = 0; i < 4; ++i) {
    UniqueFd f(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    (void)::connect(f.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Kept open until the test ends; closing them would give up the pending attempts.
    fillers.push_back(std::move(f));
  }
  const std::string where = "dial tcp 127.0.0.1:" + std::to_string(port) + ": ";

  // A failure with its own text, so a dial that never ran can't pass for the expected error.
  Result<UniqueFd> timedOut = fail("not run");
  std::jthread dialer([&] { timedOut = dialTcp(root, "127.0.0.1", port, 3s); });
  // Waits until the dial has armed its timeout on the fake clock. Advancing earlier would start
  // the 3s from the later time, and the dial would never end.
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  clock->advance(3s);
  dialer.join();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().text(), where + "i/o timeout");

  Context ctx = Context::withCancel(root);
  Result<UniqueFd> canceled = fail("not run");
  // The clock is not advanced again, so the 1h can't pass and only the cancel below can end this
  // dial.
  std::jthread second([&] { canceled = dialTcp(ctx, "127.0.0.1", port, 1h); });
  ASSERT_TRUE(clock->blockUntilWaiters(1));
  ctx.cancel();
  second.join();
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().text(), where + "context canceled");
  EXPECT_TRUE(is(canceled.error(), contextCanceled()));
}

TEST_F(SocketTest, UdpServerAnswersUntilClosed) {
  auto server = UdpServer::listen("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error().text();
  ASSERT_NE((*server)->port(), 0);
  UdpServer& s = **server;

  // Starts as a failure, so the success checked after the join must come from serve() itself.
  Status served = fail("not run");
  std::jthread loop([&] {
    served = s.serve([&](std::string_view d, const UdpPeer& from) {
      (void)s.sendTo("echo:" + std::string(d), from);
    });
  });

  UniqueFd client(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(s.port());
  // The empty message comes back as just "echo:", showing that a zero-length datagram reaches the
  // handler. The long one returns as 65000 + 5 = 65005 bytes, under the 65507 an IPv4 datagram can
  // carry.
  for (const std::string& msg : std::vector<std::string>{"one", "", std::string(65000, 'x')}) {
    ASSERT_EQ(::sendto(client.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(msg.size()));
    // Larger than any reply, so a reply of the wrong length would show instead of being cut to
    // fit.
    std::string buf(70000, '\0');
    pollfd p{client.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);  // a guard against a hang
    const ssize_t n = ::recv(client.get(), buf.data(), buf.size(), 0);
    ASSERT_GE(n, 0);
    buf.resize(static_cast<std::size_t>(n));
    // EXPECT_TRUE with the size, rather than EXPECT_EQ, keeps a failure from printing 65000
    // characters.
    EXPECT_TRUE(buf == "echo:" + msg) << msg.size();
  }

  s.close();
  // served is written by the loop's thread, so it may be read only after the join.
  loop.join();
  EXPECT_TRUE(served);
  // The peer is empty, but the closed check comes before the address is used.
  EXPECT_EQ(s.sendTo("late", UdpPeer{}).error().text(), "write udp: use of closed socket");
  s.close();  // again: nothing to do

  auto bad = UdpServer::listen("nowhere", 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "listen udp nowhere:0: nowhere is not an IP address");
}

}  // namespace
}  // namespace qm::socket
