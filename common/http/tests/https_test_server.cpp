/*
 * Runs an HTTPS server inside the test process, with certificates made on the spot. The
 * constructor builds the CA and the server certificate, then starts a thread that accepts
 * connections and gives each its own serving thread. That thread parses a request, records it,
 * asks the handler for a reply and writes it, then goes on to the next request on the same
 * connection. One mutex guards the recorded requests, the connection count, the open descriptors
 * and the two flags; the condition variable wakes waiting tests and held requests.
 */
#include "common/http/tests/https_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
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

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

EVP_PKEY* newKey() {
  return EVP_EC_gen("P-256");
}

// A CA certificate when issuer is null, else a server certificate for san.
X509* newCert(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* cn,
              const std::string& san) {
  X509* x = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), issuer != nullptr ? 2 : 1);
  // Valid from an hour ago until a day from now, in seconds relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // The CA names itself as issuer; its caller also passes the CA's own key as issuerKey, which
  // makes it self-signed.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (issuer == nullptr) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the URL's host against this list, so an address needs an IP entry and a name a
    // DNS entry.
    add(NID_subject_alt_name, san.c_str());
    add(NID_ext_key_usage, "serverAuth");
  }
  // The signature covers everything set above, so signing has to come last.
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

// Parses the head of a request (up to, not including, the blank line).
Recorded parseHead(const std::string& head) {
  Recorded r;
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  r.method = first.substr(0, first.find(' '));
  // The path lies between the first and the last space: in "POST /echo HTTP/1.1" these are at 4
  // and 10, giving 5 characters from position 5, "/echo".
  r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
  // lineEnd is the line break before the header to be read; it is npos from the start when the
  // request has no headers.
  while (lineEnd != std::string::npos) {
    const std::size_t next = head.find("\r\n", lineEnd + 2);
    const std::string line = head.substr(
        lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto v = line.find_first_not_of(' ', colon + 1);
      // Leading spaces are dropped and a header without a value is stored as empty. A repeated
      // name keeps its last value.
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    lineEnd = next;
  }
  return r;
}

}  // namespace

std::pair<int, std::uint16_t> listenLoopback() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 64) != 0) {
    throw std::runtime_error("listen");
  }
  // The port was left at 0 for the kernel to choose, so the real one has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return {s, ntohs(a.sin_port)};
}

int acceptOrStop(int listener, int stop) {
  std::array<pollfd, 2> fds{pollfd{listener, POLLIN, 0}, pollfd{stop, POLLIN, 0}};
  // The stop event wins when both are ready. A failed poll or accept also gives a negative result,
  // which ends the caller's loop.
  if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[1].revents != 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

Reply httpOK(const std::string& contentType, const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

// extraHeaders is pasted in as it is, so each line in it must bring its own line break.
Reply httpStatus(int status, const std::string& extraHeaders) {
  return {"HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extraHeaders +
          "Content-Length: 0\r\n\r\n"};
}

// Keeps the OpenSSL context out of the header. As a member it is freed after the destructor's
// body, when the threads using it have been joined.
struct HttpsTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HttpsTestServer::HttpsTestServer(std::string caFile, const std::vector<std::string>& names,
                                 Handler handler, int maxTlsVersion)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()), caFile_(std::move(caFile)) {
  // A client that gives up mid-handshake must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, caKey, nullptr, "Test CA", san);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, caKey, ca, names.empty() ? "localhost" : names[0].c_str(), san);
  std::FILE* f = std::fopen(caFile_.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("ca file");
  PEM_write_X509(f, ca);
  std::fclose(f);

  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  if (maxTlsVersion != 0) {
    // Current OpenSSL refuses the signatures of old TLS versions at its higher security levels, so
    // a capped server needs level 0 to complete such a handshake.
    SSL_CTX_set_security_level(tls_->ctx, 0);
    SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(tls_->ctx, maxTlsVersion);
    SSL_CTX_set_cipher_list(tls_->ctx, "DEFAULT:@SECLEVEL=0");
  }
  // The context holds its own references to the certificate and key, and the CA is already on
  // disk.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  std::tie(listener_, port_) = listenLoopback();
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because the thread uses the listener, the stop event and the TLS context at
  // once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    // acceptLoop checks the flag under the same lock, so a new connection is either in open_ and
    // shut down here, or sees the flag and is closed there.
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Shutdown ends a blocked read but leaves the descriptor to its serving thread, which closes
    // it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  // The acceptor is joined first because it appends to threads_, which the next line walks without
  // the lock.
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(stop_);
}

std::vector<Recorded> HttpsTestServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int HttpsTestServer::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

bool HttpsTestServer::waitForRequests(std::size_t n) {
  std::unique_lock lock(mu_);
  // Counts requests since the server started, not since this call; false means the time ran out.
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
}

void HttpsTestServer::release() {
  {
    std::lock_guard lock(mu_);
    // The flag is never reset, so a request that would hang after this call has its connection
    // closed at once.
    released_ = true;
  }
  cv_.notify_all();
}

void HttpsTestServer::acceptLoop() {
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

void HttpsTestServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  // The descriptor stays ours: SSL_free will not close it.
  SSL_set_fd(ssl, fd);
  // Reads until in holds at least n bytes; false when the peer is gone.
  std::string in;
  // The condition is tested before reading, since an earlier read may already have brought in the
  // bytes of the next part or request.
  const auto fill = [&](auto enough) {
    char buf[16384];
    while (!enough()) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  if (SSL_accept(ssl) == 1) {
    for (;;) {
      // One request: headers, then a body of Content-Length bytes.
      std::size_t end = std::string::npos;
      if (!fill([&] { return (end = in.find("\r\n\r\n")) != std::string::npos; })) break;
      Recorded r = parseHead(in.substr(0, end));
      // Drops the head and the four bytes of the blank line, so that in starts with the body.
      in.erase(0, end + 4);
      const auto length = r.headers.contains("content-length")
                              ? std::stoul(r.headers.at("content-length"))
                              : std::size_t{0};
      if (!fill([&] { return in.size() >= length; })) break;
      r.body = in.substr(0, length);
      in.erase(0, length);
      {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so a test can wait for a request that is then held
        // open.
        requests_.push_back(r);
      }
      cv_.notify_all();
      // Called without the lock and from several connection threads at once, so a handler must
      // guard any state it shares.
      const Reply reply = handler_(r);
      if (reply.hang) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return released_ || stopping_; });
        // A held request gets no response; its connection is simply closed.
        break;
      }
      if (SSL_write(ssl, reply.raw.data(), static_cast<int>(reply.raw.size())) <= 0) break;
    }
  }
  SSL_free(ssl);
  // Erasing and closing under one lock keeps the destructor from shutting down a descriptor number
  // that has been reused.
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace qm::http::testing
