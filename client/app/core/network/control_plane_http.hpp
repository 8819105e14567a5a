// The HTTP layer of the control-plane client: clients that never use a proxy
// and follow no redirect, and one request sent and its reply read with every
// wait bounded on the scheduler: 10 s until the request is sent (address,
// connection, TLS), 15 s for the reply head, 15 s for the body, and a body
// cap of 1,048,576 bytes read as a stream.
//
// Failures are the client world's transport errors: SocketException for a
// connection that cannot be made or breaks, TlsHandshakeException,
// HttpProtocolException for a malformed reply or a body cut short, and
// TimeoutException. Every failure before the request was sent carries the
// pre-send mark (ClientException::markPreSendFailure).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace qm::client {
class Scheduler;
}

namespace qm::client::network {

inline constexpr qsizetype kMaxResponseBodyBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kHeadTimeout{15'000};
inline constexpr std::chrono::milliseconds kBodyTimeout{15'000};

using RawHeaders = QList<QPair<QByteArray, QByteArray>>;

// One HTTP client: a connection pool of its own and the requests in flight.
class ControlPlaneHttpClient {
 public:
  explicit ControlPlaneHttpClient(std::chrono::milliseconds connectTimeout);
  ~ControlPlaneHttpClient();
  ControlPlaneHttpClient(const ControlPlaneHttpClient&) = delete;
  ControlPlaneHttpClient& operator=(const ControlPlaneHttpClient&) = delete;

  QNetworkAccessManager& manager();
  std::chrono::milliseconds connectTimeout() const { return connectTimeout_; }

  // Without force, requests in flight finish and new ones are refused; with
  // force, requests in flight are aborted as well.
  void close(bool force);
  bool isClosed() const { return closed_; }

  // Bookkeeping of the replies in flight, for a forced close.
  void track(QNetworkReply* reply);
  void untrack(QNetworkReply* reply);

 private:
  // Deleted on a later turn of the event loop: the manager's own workers may
  // still hold it while aborted replies wind down.
  struct DeleteLater {
    void operator()(QNetworkAccessManager* manager) const;
  };
  std::unique_ptr<QNetworkAccessManager, DeleteLater> manager_;
  std::chrono::milliseconds connectTimeout_;
  bool closed_ = false;
  QSet<QNetworkReply*> inFlight_;
};

// Makes the HTTP clients of the control-plane client: no system or
// environment proxy is ever used.
struct QuellmarkTunnelHttpProxy {
  // Sets the client's proxy choice to a direct connection for every address.
  static std::shared_ptr<ControlPlaneHttpClient> configure(
      std::shared_ptr<ControlPlaneHttpClient> client);
  static std::shared_ptr<ControlPlaneHttpClient> create(std::chrono::milliseconds connectTimeout);
};

// A request with its address and headers set and nothing sent.
struct OpenRequest {
  std::shared_ptr<ControlPlaneHttpClient> client;
  QByteArray method;
  QUrl url;
  RawHeaders headers;  // in order; a later one replaces an earlier one of the same name
  void setHeader(const QByteArray& name, const QByteArray& value);
};

// A reply's status, headers (names as sent) and whole body.
struct RawResponse {
  int statusCode = 0;
  RawHeaders headers;
  QByteArray body;
  // The connection was TLS and the peer presented a certificate.
  bool peerCertificatePresented = false;

  // The first value of a header, its name compared without case.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

// How many requests this process has seen fully sent so far. The sent mark
// reaches the UI thread from the network layer's own thread; tests that move
// the clock past the connect wait first wait for it.
std::uint64_t requestsSeenSent();
// Likewise for reply heads.
std::uint64_t replyHeadsSeen();

// The waits after the request was sent and the body cap of one exchange.
struct ExchangeLimits {
  std::chrono::milliseconds head = kHeadTimeout;
  std::chrono::milliseconds body = kBodyTimeout;
  qsizetype maxBodyBytes = kMaxResponseBodyBytes;
};

// Sends the request (with `body` when given) and reads the reply within the
// waits and the body cap; a body over the cap fails with
// ControlPlaneResponseTooLargeException.
QCoro::Task<RawResponse> exchange(Scheduler& scheduler, OpenRequest request,
                                  std::optional<QByteArray> body, ExchangeLimits limits);
// The same within the control plane's waits and cap above. An overload, not a
// default argument: a default would be built inside every awaiting caller's
// co_await expression, a shape g++ 12 miscompiles once the limits hold a
// member that is not trivially copyable.
QCoro::Task<RawResponse> exchange(Scheduler& scheduler, OpenRequest request,
                                  std::optional<QByteArray> body);

}  // namespace qm::client::network
