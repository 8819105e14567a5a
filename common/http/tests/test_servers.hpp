// Loopback servers for the HTTP client's tests: an HTTPS server with a
// certificate made for the test, and a SOCKS5 relay with user name and
// password authentication that forwards every connection to the server.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/http/tests/https_test_server.hpp"

namespace qm::http::testing {

// The HTTPS server with a certificate for the name "dns.test" and the
// address 127.0.0.1, issued by a CA written to caFile() in dir. Paths:
//   /echo       200, body "<method> <path> <body>"
//   /redirect   302 to /echo
//   /big        200 with a 100000-byte body
//   /bigheader  200 with a 20000-byte header
//   /hang       sends nothing until release() or the server's end
class TlsServer : public HttpsTestServer {
 public:
  // maxTlsVersion: 0 for the library's newest, else e.g. TLS1_1_VERSION.
  explicit TlsServer(const std::string& dir, int maxTlsVersion = 0);
};

// SOCKS5 on 127.0.0.1 that admits one user name and password and connects
// every request to 127.0.0.1:targetPort, recording what was asked for.
class Socks5Relay {
 public:
  Socks5Relay(std::string user, std::string password, std::uint16_t targetPort);
  ~Socks5Relay();

  std::uint16_t port() const { return port_; }
  // "host:port" of each CONNECT, as the client named it.
  std::vector<std::string> targets();
  int refusedLogins();

 private:
  void acceptLoop();
  void serve(int fd);

  std::string user_;
  std::string password_;
  std::uint16_t target_;
  int listener_ = -1;
  int stop_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;
  int refused_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qm::http::testing
