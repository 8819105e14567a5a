/*
 * Provides the two servers the client's tests talk to: an HTTPS server with fixed routes, and a
 * SOCKS5 proxy that demands a login. The proxy notes the target each client asks for, but connects
 * to one loopback port given at construction, so made-up host names work without DNS. It has an
 * accepting thread and one thread per connection, which does the handshake and then copies bytes
 * both ways until a side closes or the stop event fires.
 */
#include "common/http/tests/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace qm::http::testing {

namespace {

// An eventfd takes exactly eight bytes. The count is never read back, so the descriptor stays
// readable and wakes each thread that polls it.
void signal(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    // A read may return fewer bytes than asked, hence the loop; the peer closing early counts as
    // failure. With n at 0 it succeeds without reading, as for an empty user name.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE.
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// The fixed routes the client's tests ask for.
Reply route(const Recorded& r) {
  if (r.path == "/echo") {
    const std::string body = r.method + " " + r.path + " " + r.body;
    const auto host = r.headers.find("host");
    // X-Seen-Host returns the Host header as received, which shows a test what name the client
    // sent whatever address it connected to.
    return {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Seen-Host: " +
            (host == r.headers.end() ? std::string() : host->second) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  }
  if (r.path == "/redirect") return httpStatus(302, "Location: /echo\r\n");
  if (r.path == "/big") {
    return {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b')};
  }
  if (r.path == "/bigheader") {
    // The padding alone is larger than the client's default header cap of 16384 bytes.
    return {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'p') +
            "\r\nContent-Length: 2\r\n\r\nok"};
  }
  if (r.path == "/hang") return {{}, true};
  return httpStatus(404);
}

}  // namespace

TlsServer::TlsServer(const std::string& dir, int maxTlsVersion)
    : HttpsTestServer(dir + "/ca.pem", {"dns.test"}, &route, maxTlsVersion) {}

Socks5Relay::Socks5Relay(std::string user, std::string password, std::uint16_t targetPort)
    : user_(std::move(user)), password_(std::move(password)), target_(targetPort) {
  std::tie(listener_, port_) = listenLoopback();
  stop_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Socks5Relay::~Socks5Relay() {
  signal(stop_);
  // After this join threads_ can no longer grow; the stop event is closed only once the serving
  // threads that poll it are done.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(stop_);
}

std::vector<std::string> Socks5Relay::targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

int Socks5Relay::refusedLogins() {
  std::lock_guard lock(mu_);
  return refused_;
}

void Socks5Relay::acceptLoop() {
  for (;;) {
    const int fd = acceptOrStop(listener_, stop_);
    if (fd < 0) return;
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void Socks5Relay::serve(int fd) {
  auto finish = [&] { ::close(fd); };
  unsigned char head[2];
  // Greeting: version 5 and the offered methods; only user name and
  // password (2) is accepted.
  if (!readExact(fd, head, 2) || head[0] != 5) return finish();
  // The second greeting byte is the number of methods, each one byte long.
  std::string methods(head[1], '\0');
  if (!readExact(fd, methods.data(), methods.size())) return finish();
  if (methods.find('\x02') == std::string::npos) {
    const unsigned char none[2] = {5, 0xFF};
    writeAll(fd, none, 2);
    return finish();
  }
  const unsigned char pick[2] = {5, 2};
  if (!writeAll(fd, pick, 2)) return finish();
  unsigned char len;
  // The login is version 1, then user name and password, each after a length byte: for "user" and
  // "secret" that is 1, 4, user, 6, secret.
  if (!readExact(fd, head, 2) || head[0] != 1) return finish();
  std::string user(head[1], '\0');
  if (!readExact(fd, user.data(), user.size()) || !readExact(fd, &len, 1)) return finish();
  std::string password(len, '\0');
  if (!readExact(fd, password.data(), password.size())) return finish();
  const bool ok = user == user_ && password == password_;
  if (!ok) {
    // Counted before the client can learn of it.
    std::lock_guard lock(mu_);
    ++refused_;
  }
  // Zero accepts the login; any other value refuses it.
  const unsigned char verdict[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
  writeAll(fd, verdict, 2);
  if (!ok) return finish();
  // Request: version, CONNECT, reserved, address type, address, port.
  unsigned char req[4];
  if (!readExact(fd, req, 4) || req[1] != 1) return finish();
  std::string host;
  // Type 1 is four raw IPv4 bytes, turned into dotted text; type 3 is a host name after a length
  // byte, kept unresolved.
  if (req[3] == 1) {
    unsigned char a[4];
    if (!readExact(fd, a, 4)) return finish();
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, a, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    if (!readExact(fd, &len, 1)) return finish();
    host.assign(len, '\0');
    if (!readExact(fd, host.data(), host.size())) return finish();
  } else {
    return finish();
  }
  unsigned char portBytes[2];
  if (!readExact(fd, portBytes, 2)) return finish();
  {
    std::lock_guard lock(mu_);
    // The port comes high byte first: 1 and 187 give 256 + 187 = 443. It is recorded before the
    // reply goes out, so a client that got through finds its target already listed.
    targets_.push_back(host + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]));
  }
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The requested host and port are not used here; the connection goes to the fixed target.
  a.sin_port = htons(target_);
  const bool connected = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // Ten bytes: four of header, with address type 1, then an IPv4 address and a port, both left
  // zero.
  const unsigned char reply[10] = {
      5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (connected && writeAll(fd, reply, sizeof reply)) {
    char buf[16384];
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{fd, POLLIN, 0}, pollfd{up, POLLIN, 0},
                                pollfd{stop_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[2].revents != 0) break;
      // When both sides are ready the client's goes first; the other stays readable for the next
      // round.
      const int from = fds[0].revents != 0 ? fd : up;
      const int to = from == fd ? up : fd;
      const ssize_t n = ::read(from, buf, sizeof buf);
      // The end of either side, or a failed write, ends the relay in both directions.
      if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(up);
  finish();
}

}  // namespace qm::http::testing
