#pragma once
// A loopback HTTPS echo service for the release self-check tests: a test
// certificate authority and a certificate for 127.0.0.1 made fresh for the
// test run, the authority trusted by the default TLS configuration while the
// echo lives, and a plain-HTTP twin. Each request is answered by `respond`,
// given the request's query.

#include <QByteArray>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <functional>

namespace qm::client::vpn::testing {

using EchoResponder = std::function<QByteArray(const QUrlQuery& query)>;

// An HTTP/1.1 answer with a Content-Length and "Connection: close".
QByteArray httpReply(int status, const QByteArray& body, const QByteArray& extraHeaders = {});
// The echo body for `query`: its parameters under `args` and, when given,
// `origin`.
QByteArray echoBody(const QUrlQuery& query, const char* origin = "198.51.100.7");

class LoopbackHttpsEcho {
 public:
  LoopbackHttpsEcho();
  ~LoopbackHttpsEcho();
  LoopbackHttpsEcho(const LoopbackHttpsEcho&) = delete;
  LoopbackHttpsEcho& operator=(const LoopbackHttpsEcho&) = delete;

  bool listening() const { return https_.isListening() && plain_.isListening(); }
  // "https://127.0.0.1:<port>/get?lab=1", or its plain-HTTP twin.
  QUrl url(bool tls = true) const;

  EchoResponder respond;
  // Requests answered so far.
  int requests = 0;

 private:
  void serve(QTcpSocket* socket);

  QSslConfiguration saved_;
  QSslServer https_;
  QTcpServer plain_;
};

}  // namespace qm::client::vpn::testing
