// Sockets that honour contexts: a descriptor that turns readable when a
// context ends (to poll beside a socket), a TCP dial bounded by a context
// and a timeout, and a UDP server whose receive loop close() ends.
// Every descriptor is opened close-on-exec.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock/clock.hpp"
#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "common/process/process.hpp"

namespace qm::socket {

using process::UniqueFd;

// An eventfd that becomes readable (and stays so) once the context ends;
// poll it for POLLIN beside the descriptors a wait is really about.
class DoneFd {
 public:
  static Result<DoneFd> create(const Context& ctx);
  DoneFd(DoneFd&&) noexcept = default;
  DoneFd& operator=(DoneFd&&) noexcept = default;

  int fd() const noexcept { return fd_.get(); }

 private:
  DoneFd() = default;
  UniqueFd fd_;
  // Declared after fd_: ends first, so the callback never writes to a
  // closed (or reused) descriptor.
  DoneRegistration registration_;
};

// Connects to ip:port (an IPv4 or IPv6 literal; no name lookup), giving up
// after timeout on the context's clock or when the context ends. Returns a
// blocking, close-on-exec socket. Failures read "dial tcp <address>: ..."
// with the reason: the system's text, "i/o timeout", or the context's error
// (which stays attached as the cause).
Result<UniqueFd> dialTcp(const Context& ctx, std::string_view ip, std::uint16_t port,
                         Duration timeout);

// Where a datagram came from, to answer it.
struct UdpPeer {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

class UdpServer {
 public:
  // Binds a UDP socket to ip:port (port 0: one the system picks).
  static Result<std::unique_ptr<UdpServer>> listen(std::string_view ip, std::uint16_t port);
  ~UdpServer();
  UdpServer(const UdpServer&) = delete;
  UdpServer& operator=(const UdpServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

  // Receives datagrams (up to 65535 bytes each) and hands each to handler
  // on this thread until close() is called (success) or receiving fails.
  // The view is valid only during the call.
  Status serve(const std::function<void(std::string_view datagram, const UdpPeer& from)>& handler);

  // Sends one datagram; any thread. Fails after close().
  Status sendTo(std::string_view datagram, const UdpPeer& to);

  // Ends serve() and refuses later sends; the socket itself is closed with
  // the server, so no other descriptor can take its number meanwhile.
  void close();

 private:
  UdpServer() = default;
  UniqueFd sock_;
  UniqueFd wake_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace qm::socket
