#include "service/engine/tests/https_fixture.hpp"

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
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace qm::engine::testing {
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

X509* newCert(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* cn,
              const std::string& san) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), issuer ? 2 : 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!issuer) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_basic_constraints, "critical,CA:FALSE");
    add(NID_subject_alt_name, san.c_str());
    add(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(x, issuerKey, EVP_sha256());
  return x;
}

}  // namespace

HTTPSReply httpOK(const std::string& contentType, const std::string& body) {
  return {"HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
}

HTTPSReply httpStatus(int status, const std::string& extraHeaders) {
  return {"HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + extraHeaders +
          "Content-Length: 0\r\n\r\n"};
}

struct HTTPSFixture::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

HTTPSFixture::HTTPSFixture(const std::string& dir, const std::vector<std::string>& names,
                           Handler handler)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : names) san += ",DNS:" + n;
  EVP_PKEY* caKey = newKey();
  X509* ca = newCert(caKey, caKey, nullptr, "Engine Test CA", san);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, caKey, ca, names.empty() ? "localhost" : names[0].c_str(), san);
  caFile_ = dir + "/engine-test-ca.pem";
  std::FILE* f = std::fopen(caFile_.c_str(), "w");
  if (!f) throw std::runtime_error("ca file");
  PEM_write_X509(f, ca);
  std::fclose(f);
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(tls_->ctx, cert);
  SSL_CTX_use_PrivateKey(tls_->ctx, key);
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);

  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0)
    throw std::runtime_error("listen");
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HTTPSFixture::~HTTPSFixture() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(stop_);
}

std::vector<HTTPSRequest> HTTPSFixture::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

int HTTPSFixture::connections() {
  std::lock_guard lock(mu_);
  return connections_;
}

void HTTPSFixture::acceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) <= 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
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

void HTTPSFixture::serve(int fd) {
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string in;
    char buf[16384];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<std::size_t>(n));
      }
      HTTPSRequest r;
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
          const auto v = line.find_first_not_of(' ', colon + 1);
          r.headers[name] = v == std::string::npos ? "" : line.substr(v);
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
      const HTTPSReply reply = handler_(r);
      if (reply.hang) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        break;
      }
      if (SSL_write(ssl, reply.raw.data(), static_cast<int>(reply.raw.size())) <= 0) break;
    }
  }
done:
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace qm::engine::testing
