#include "common/http/tests/test_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace qm::http::testing {

namespace {

std::pair<int, std::uint16_t> listenLoopback() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return {s, ntohs(a.sin_port)};
}

void signal(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Accepts until stop turns readable.
int acceptOrStop(int listener, int stop) {
  std::array<pollfd, 2> fds{pollfd{listener, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[1].revents != 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

X509* newCert(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* cn, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, "DNS:dns.test,IP:127.0.0.1");
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

}  // namespace

struct TlsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TlsServer::TlsServer(const std::string& dir, int maxTlsVersion) : tls_(std::make_unique<Tls>()) {
  // A client that gives up mid-handshake must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, caKey, nullptr, "Test CA", true);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, caKey, ca, "dns.test", false);
  caFile_ = dir + "/ca.pem";
  std::FILE* f = std::fopen(caFile_.c_str(), "w");
  PEM_write_X509(f, ca);
  std::fclose(f);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  if (maxTlsVersion != 0) {
    SSL_CTX_set_security_level(tls_->ctx, 0);
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls_->ctx, maxTlsVersion);
    SSL_CTX_set_cipher_list(tls_->ctx, "DEFAULT:@SECLEVEL=0");
  }
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  std::tie(listener_, port_) = listenLoopback();
  stop_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  signal(stop_);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(stop_);
}

std::vector<Recorded> TlsServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int TlsServer::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

bool TlsServer::waitForRequests(std::size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

void TlsServer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void TlsServer::acceptLoop() {
  for (;;) {
    const int fd = acceptOrStop(listener_, stop_);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_.insert(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string in;
    char buf[16384];
    for (;;) {
      // One request: headers, then a body of Content-Length bytes.
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      Recorded r;
      const std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::size_t lineEnd = head.find("\r\n");
      const std::string first = head.substr(0, lineEnd);
      r.method = first.substr(0, first.find(' '));
      r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      while (lineEnd != std::string::npos) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(
            lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        lineEnd = next;
      }
      const std::size_t length =
          r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      while (in.size() < length) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      r.body = in.substr(0, length);
      in.erase(0, length);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      cv_.notify_all();

      std::string response;
      if (r.path == "/echo") {
        const std::string body = r.method + " " + r.path + " " + r.body;
        response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Seen-Host: " + r.headers["host"] +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      } else if (r.path == "/redirect") {
        response = "HTTP/1.1 302 Found\r\nLocation: /echo\r\nContent-Length: 0\r\n\r\n";
      } else if (r.path == "/big") {
        response = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b');
      } else if (r.path == "/bigheader") {
        response = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'p') +
                   "\r\nContent-Length: 2\r\n\r\nok";
      } else if (r.path == "/hang") {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ || stopping_; });
        break;
      } else {
        response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      if (SSL_write(ssl, response.data(), static_cast<int>(response.size())) <= 0) break;
    }
  }
done:
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

Socks5Relay::Socks5Relay(std::string user, std::string password, std::uint16_t targetPort)
    : user_(std::move(user)), password_(std::move(password)), target_(targetPort) {
  std::tie(listener_, port_) = listenLoopback();
  stop_ = eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

Socks5Relay::~Socks5Relay() {
  signal(stop_);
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
  const unsigned char verdict[2] = {1, static_cast<unsigned char>(ok ? 0 : 1)};
  writeAll(fd, verdict, 2);
  if (!ok) return finish();
  // Request: version, CONNECT, reserved, address type, address, port.
  unsigned char req[4];
  if (!readExact(fd, req, 4) || req[1] != 1) return finish();
  std::string host;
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
    targets_.push_back(host + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]));
  }
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(target_);
  const bool connected = ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const unsigned char reply[10] = {
      5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
  if (connected && writeAll(fd, reply, sizeof reply)) {
    char buf[16384];
    for (;;) {
      std::array<pollfd, 3> fds{pollfd{fd, POLLIN, 0}, pollfd{up, POLLIN, 0},
                                pollfd{stop_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[2].revents != 0) break;
      const int from = fds[0].revents != 0 ? fd : up;
      const int to = from == fd ? up : fd;
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n))) break;
    }
  }
  ::close(up);
  finish();
}

}  // namespace qm::http::testing
