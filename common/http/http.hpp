// The one HTTPS client of the std world (geo downloads, DNS over HTTPS, the
// updater), over libcurl. What every use needs is fixed here: HTTPS only,
// TLS 1.2 or newer with the certificate checked against the URL's host,
// HTTP/1.1, no redirects followed (a redirect comes back as the response),
// caps on the response's header and body, cancellation by context, no
// signals, close-on-exec sockets, and no proxy taken from the environment.
// Optional: a SOCKS5 proxy with user name and password, and a fixed address
// to connect to whatever host a URL names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"

namespace qm {
class Context;
}

namespace qm::http {

struct Socks5Proxy {
  std::string host;  // an IP literal or a host name
  std::uint16_t port = 0;
  std::string user;
  std::string password;
};

struct ClientOptions {
  // Every connection goes through this proxy; host names in URLs are then
  // resolved by the proxy, never on this machine.
  std::optional<Socks5Proxy> socks5;
  // An IP literal: every connection goes to it (and the URL's port), while
  // the URL's host still names the TLS server and the Host header.
  std::string pinnedAddress;
  // With a pinned address: the port to connect to instead of the URL's
  // (0: the URL's).
  std::uint16_t pinnedPort = 0;
  // Opening a connection: TCP, the proxy's handshake and TLS together.
  Duration connectTimeout = std::chrono::seconds(30);
  // The whole request, on the context's clock; zero for none (the
  // context's deadline still applies).
  Duration requestTimeout{0};
  // The response's status line and headers together.
  std::size_t maxHeaderBytes = 16 * 1024;
  // At most this much of the body is read; the rest is not (the response
  // says it was cut short).
  std::size_t maxBodyBytes = std::size_t{4} << 20;
  // A PEM file of trust roots used instead of the system's (tests).
  std::string caFile;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

struct Response;

// Streaming a response: onHeaders (optional) sees the final status and
// headers before any of the body; bodySink then gets the body piece by piece
// instead of Response::body, so none of it is held (maxBodyBytes does not
// apply: the sink keeps its own limit). An error from either stops the
// transfer, and send fails with that very error.
struct Streaming {
  std::function<Status(const Response&)> onHeaders;
  std::function<Status(std::string_view)> bodySink;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;  // as received, in order
  std::string body;
  // The body went on past maxBodyBytes; body holds the first maxBodyBytes.
  bool bodyTruncated = false;

  // The first header of this name, ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  // Fails only on an invalid option (a pinned address that is not an IP
  // literal, a proxy without a host or port).
  static Result<std::unique_ptr<Client>> create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the response within the limits. Any status
  // is a response; failures are about the transport: "<METHOD> <url>:
  // <reason>", with the context's error attached when it ended first (and
  // "request timeout" when requestTimeout passed). Safe from any number of
  // threads at once; connections are reused between requests.
  Result<Response> send(const Context& ctx, const Request& request,
                        const Streaming* streaming = nullptr);

  // Closes connections kept for reuse once no request uses them.
  void closeIdleConnections();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::http
