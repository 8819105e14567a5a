/*
 * Blocking operations here poll a socket beside an eventfd, so that a context ending or a close()
 * can interrupt a wait that has no time limit of its own. dialTcp starts a non-blocking connect
 * and polls with an eventfd tied to a context that carries the timeout; the UDP receive loop polls
 * with the server's own wake eventfd. Both go through the same poll helper, and errors are
 * returned as text that names the operation.
 */
#include "common/socket/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qm::socket {

namespace {

// Uses the returned pointer, not buf: this form of strerror_r may return a static string and leave
// buf untouched.
std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Adds one to the eventfd's counter. Nothing here reads the counter back, so the descriptor stays
// readable from then on. A failed write is ignored.
void signal(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "ip:port", "[ip]:port" for IPv6
};

// Tries IPv4 first, then IPv6, both written into the same storage. The view is copied to a string
// because inet_pton needs a terminated one. Port 80 on ::1 gives the text "[::1]:80".
Result<Address> parseAddress(std::string_view ip, std::uint16_t port) {
  Address a;
  const std::string host(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    a.text = fmt::format("{}:{}", host, port);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    a.text = fmt::format("[{}]:{}", host, port);
  } else {
    return fail(fmt::format("{} is not an IP address", host));
  }
  return a;
}

// Waits until fd is ready for events or the done descriptor turns readable.
// True when fd is ready.
Result<bool> pollWith(int fd, short events, int doneFd) {
  for (;;) {
    // Rebuilt each round, so revents starts at zero. The poll has no timeout; only one of the two
    // descriptors, or an error, ends it.
    std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{doneFd, POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("poll: " + errnoText(errno));
    }
    // The first descriptor wins when both are ready. Any event counts, including POLLERR and
    // POLLHUP, so the caller must find out from the socket itself whether it failed.
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace

Result<DoneFd> DoneFd::create(const Context& ctx) {
  DoneFd d;
  d.fd_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!d.fd_) return fail("create eventfd: " + errnoText(errno));
  // The callback keeps the descriptor's number, not a pointer to d, so it still holds after d is
  // moved to the caller.
  d.registration_ = ctx.onDone([fd = d.fd_.get()] { signal(fd); });
  return d;
}

Result<UniqueFd> dialTcp(const Context& ctx, std::string_view ip, std::uint16_t port,
                         Duration timeout) {
  auto address = parseAddress(ip, port);
  if (!address) return fail(fmt::format("dial tcp {}:{}: {}", ip, port, address.error().text()));
  auto dialError = [&](const std::string& why) {
    return fail(fmt::format("dial tcp {}: {}", address->text, why));
  };
  if (ctx.done())
    return fail(wrap(ctx.err(), fmt::format("dial tcp {}: {}", address->text, ctx.err().text())));

  UniqueFd sock(::socket(address->addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return dialError("socket: " + errnoText(errno));

  // Ends when ctx ends or the timeout passes, whichever is first, so one descriptor covers both in
  // the poll below.
  Context bounded = Context::withTimeout(ctx, timeout);
  auto done = DoneFd::create(bounded);
  if (!done) return fail(done.error());

  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len);
  } while (rc != 0 && errno == EINTR);
  // EINPROGRESS means the connect goes on in the background and is waited for below; rc of 0 means
  // it is already complete and skips the wait.
  if (rc != 0 && errno != EINPROGRESS) return dialError("connect: " + errnoText(errno));
  if (rc != 0) {
    auto ready = pollWith(sock.get(), POLLOUT, done->fd());
    if (!ready) return dialError(ready.error().text());
    if (!*ready) {
      // The caller's own context wins over the dial's timeout.
      if (ctx.done()) {
        return fail(
            wrap(ctx.err(), fmt::format("dial tcp {}: {}", address->text, ctx.err().text())));
      }
      return dialError("i/o timeout");
    }
    // Ready means only that the connect has finished, not that it worked; SO_ERROR holds the
    // outcome, 0 for success.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return dialError("connect: " + errnoText(err));
  }
  // The socket was non-blocking only for the connect; callers are promised a blocking one.
  const int flags = fcntl(sock.get(), F_GETFL);
  if (flags < 0 || fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return dialError("fcntl: " + errnoText(errno));
  }
  return sock;
}

Result<std::unique_ptr<UdpServer>> UdpServer::listen(std::string_view ip, std::uint16_t port) {
  auto address = parseAddress(ip, port);
  if (!address) return fail(fmt::format("listen udp {}:{}: {}", ip, port, address.error().text()));
  auto listenError = [&](const std::string& why) {
    return fail(fmt::format("listen udp {}: {}", address->text, why));
  };
  std::unique_ptr<UdpServer> s(new UdpServer());
  s->sock_ = UniqueFd(::socket(address->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s->sock_) return listenError("socket: " + errnoText(errno));
  if (::bind(s->sock_.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) !=
      0) {
    return listenError("bind: " + errnoText(errno));
  }
  // With port 0 the number is known only after bind, so it is read back from the socket.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(s->sock_.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return listenError("getsockname: " + errnoText(errno));
  }
  s->port_ =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  s->wake_ = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->wake_) return listenError("eventfd: " + errnoText(errno));
  return s;
}

UdpServer::~UdpServer() = default;

Status UdpServer::serve(
    const std::function<void(std::string_view datagram, const UdpPeer& from)>& handler) {
  // One buffer for the whole loop, overwritten by the next datagram, so a handler must copy what
  // it wants to keep. No UDP payload exceeds 65535 bytes, so nothing is cut off.
  std::string buf(65535, '\0');
  for (;;) {
    // Needed besides the wake descriptor: pollWith prefers the socket, so under a steady stream of
    // datagrams the wake alone might go unseen.
    if (closed_) return {};
    auto ready = pollWith(sock_.get(), POLLIN, wake_.get());
    if (!ready) return fail(ready.error());
    if (!*ready) return {};  // closed
    UdpPeer from;
    // recvfrom reads this as the room available and overwrites it with the sender's address
    // length.
    from.len = sizeof from.addr;
    // The socket itself is blocking, and poll can report data that is gone by the time of the
    // read. Without MSG_DONTWAIT the thread could then hang where close() can't wake it; with it,
    // the read gives EAGAIN and the loop polls again.
    const ssize_t n = ::recvfrom(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n < 0) {
      // A refused earlier send comes back as an error here; it ends nothing.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
      return fail("read udp: " + errnoText(errno));
    }
    // n may be 0: an empty datagram is valid and is handed on, not taken as an end.
    handler(std::string_view(buf.data(), static_cast<std::size_t>(n)), from);
  }
}

// A close() just after the check does no harm to the descriptor: it stays open until the server is
// destroyed, and the datagram may still go out.
Status UdpServer::sendTo(std::string_view datagram, const UdpPeer& to) {
  if (closed_) return fail("write udp: use of closed socket");
  const ssize_t n = ::sendto(sock_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&to.addr), to.len);
  if (n < 0) return fail("write udp: " + errnoText(errno));
  return {};
}

// The exchange lets only the first call signal. The flag is set before the wake, so a loop woken
// by it finds the server closed.
void UdpServer::close() {
  if (!closed_.exchange(true)) signal(wake_.get());
}

}  // namespace qm::socket
