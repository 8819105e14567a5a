#include "client/app/core/network/control_plane_http.hpp"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "client/app/core/network/control_plane_exception.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::network {

ControlPlaneHttpClient::ControlPlaneHttpClient(std::chrono::milliseconds connectTimeout)
    : manager_(new QNetworkAccessManager()), connectTimeout_(connectTimeout) {
  // Replies are read by hand; Qt's own redirect handling and cache stay off.
  manager_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_->setAutoDeleteReplies(false);
}

void ControlPlaneHttpClient::DeleteLater::operator()(QNetworkAccessManager* manager) const {
  manager->deleteLater();
}

ControlPlaneHttpClient::~ControlPlaneHttpClient() {
  close(true);
}

QNetworkAccessManager& ControlPlaneHttpClient::manager() {
  return *manager_;
}

void ControlPlaneHttpClient::close(bool force) {
  closed_ = true;
  if (!force) return;
  const auto replies = inFlight_;
  for (QNetworkReply* reply : replies) reply->abort();
}

void ControlPlaneHttpClient::track(QNetworkReply* reply) {
  inFlight_.insert(reply);
}

void ControlPlaneHttpClient::untrack(QNetworkReply* reply) {
  inFlight_.remove(reply);
}

std::shared_ptr<ControlPlaneHttpClient> QuellmarkTunnelHttpProxy::configure(
    std::shared_ptr<ControlPlaneHttpClient> client) {
  client->manager().setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  return client;
}

std::shared_ptr<ControlPlaneHttpClient> QuellmarkTunnelHttpProxy::create(
    std::chrono::milliseconds connectTimeout) {
  return configure(std::make_shared<ControlPlaneHttpClient>(connectTimeout));
}

void OpenRequest::setHeader(const QByteArray& name, const QByteArray& value) {
  for (auto& header : headers) {
    if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
      header = {name, value};
      return;
    }
  }
  headers.append({name, value});
}

std::optional<QByteArray> RawResponse::header(const QByteArray& name) const {
  for (const auto& [n, v] : headers) {
    if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
  }
  return std::nullopt;
}

namespace {

std::uint64_t sentCounter = 0;  // UI thread only
std::uint64_t headCounter = 0;  // UI thread only

struct ExchangeState {
  SharedResult<RawResponse> result;
  std::shared_ptr<ControlPlaneHttpClient> client;
  QPointer<QNetworkReply> reply;
  TimerHandle timer;
  bool sent = false;
  bool headSeen = false;
  bool done = false;
  QByteArray body;
  ExchangeLimits limits;

  template <typename E>
  std::exception_ptr error(const QString& message) const {
    E e(message);
    if (!sent) e.markPreSendFailure();
    return std::make_exception_ptr(e);
  }

  void fail(std::exception_ptr error) {
    if (done) return;
    done = true;
    timer.cancel();
    // Abort first: the awaiting task resumes inside setException.
    if (reply) reply->abort();
    result.setException(std::move(error));
  }
};

bool isTransportErrorCode(QNetworkReply::NetworkError code) {
  const int c = static_cast<int>(code);
  return (c >= 1 && c <= 199) || code == QNetworkReply::ProtocolUnknownError ||
         code == QNetworkReply::ProtocolFailure;
}

std::exception_ptr mapError(const ExchangeState& s, QNetworkReply::NetworkError code,
                            const QString& text) {
  switch (code) {
    case QNetworkReply::SslHandshakeFailedError:
      return s.error<TlsHandshakeException>(text);
    case QNetworkReply::TimeoutError:
      return s.error<TimeoutException>(text);
    case QNetworkReply::RemoteHostClosedError:
      if (s.headSeen) {
        return s.error<HttpProtocolException>(
            QStringLiteral("Connection closed while receiving data"));
      }
      return s.error<SocketException>(text);
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
      return s.error<HttpProtocolException>(text);
    default:
      return s.error<SocketException>(text);
  }
}

// Replaces the exchange's one deadline: when `after` passes first, the
// exchange fails with a timeout that says which wait ran out.
void armDeadline(ExchangeState& s, const std::weak_ptr<ExchangeState>& weak, Scheduler& scheduler,
                 std::chrono::milliseconds after, const char* message) {
  s.timer.cancel();
  s.timer = scheduler.singleShot(after, [weak, message] {
    if (auto t = weak.lock()) t->fail(t->error<TimeoutException>(QString::fromLatin1(message)));
  });
}

// Appends what the reply has buffered; false once the body passed the cap.
bool takeBody(ExchangeState& s, QNetworkReply* reply) {
  const QByteArray chunk = reply->readAll();
  if (chunk.size() > s.limits.maxBodyBytes - s.body.size()) return false;
  s.body.append(chunk);
  return true;
}

// The network request as it goes out: redirects, the cache and cookies off,
// HTTP/1.1 only, then the request's own headers.
QNetworkRequest networkRequest(const OpenRequest& request) {
  QNetworkRequest req(request.url);
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // No cookies: every header the control plane sees is one the client chose,
  // and a cookie set by one origin is never carried to another request.
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // HTTP/1.1 only: the waits hinge on the network layer reporting when the
  // request was sent, which its HTTP/1.1 path does for every request.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
  return req;
}

// The deadline follows the exchange: the connect wait until the request is
// sent, the head wait until a reply head comes, then the body wait; each step
// is counted once.
void watchProgress(const std::weak_ptr<ExchangeState>& weak, QNetworkReply* reply,
                   Scheduler& scheduler) {
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [weak, &scheduler] {
    auto s = weak.lock();
    if (!s || s->done || s->sent) return;
    s->sent = true;
    ++sentCounter;
    armDeadline(*s, weak, scheduler, s->limits.head, "No reply received in time");
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [weak, reply, &scheduler] {
    auto s = weak.lock();
    if (!s || s->done || s->headSeen) return;
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) return;
    if (!s->sent) ++sentCounter;
    s->sent = true;  // a reply head means the peer took the request
    s->headSeen = true;
    ++headCounter;
    armDeadline(*s, weak, scheduler, s->limits.body, "Reply body not received in time");
  });
}

// Settles a finished reply: the response when a status came and the
// transport held, else the mapped failure; a body over the cap fails.
void settleFinished(ExchangeState& s, QNetworkReply* reply) {
  s.timer.cancel();
  const auto code = reply->error();
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && !isTransportErrorCode(code)) {
    if (!takeBody(s, reply)) {
      s.fail(std::make_exception_ptr(ControlPlaneResponseTooLargeException()));
      return;
    }
    RawResponse response;
    response.statusCode = status.toInt();
    response.headers = reply->rawHeaderPairs();
    response.body = std::move(s.body);
    response.peerCertificatePresented = !reply->sslConfiguration().peerCertificate().isNull();
    s.done = true;
    s.result.setValue(std::move(response));
    return;
  }
  s.fail(mapError(s, code, reply->errorString()));
}

// The body is gathered as it arrives, up to the cap; the reply settles the
// exchange when it finishes and is released by the client that tracks it.
void watchReply(const std::weak_ptr<ExchangeState>& weak, QNetworkReply* reply,
                const std::shared_ptr<ControlPlaneHttpClient>& client) {
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, reply] {
    auto s = weak.lock();
    if (!s || s->done) return;
    if (!takeBody(*s, reply))
      s->fail(std::make_exception_ptr(ControlPlaneResponseTooLargeException()));
  });
  // The client is held weakly: it owns the manager that owns this reply.
  std::weak_ptr<ControlPlaneHttpClient> owner = client;
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, reply, owner] {
    if (auto client = owner.lock()) client->untrack(reply);
    reply->deleteLater();
    auto s = weak.lock();
    if (!s || s->done) return;
    settleFinished(*s, reply);
  });
}

}  // namespace

std::uint64_t requestsSeenSent() {
  return sentCounter;
}

std::uint64_t replyHeadsSeen() {
  return headCounter;
}

QCoro::Task<RawResponse> exchange(Scheduler& scheduler, OpenRequest request,
                                  std::optional<QByteArray> body) {
  return exchange(scheduler, std::move(request), std::move(body), ExchangeLimits());
}

QCoro::Task<RawResponse> exchange(Scheduler& scheduler, OpenRequest request,
                                  std::optional<QByteArray> body, ExchangeLimits limits) {
  auto state = std::make_shared<ExchangeState>();
  state->client = request.client;
  state->limits = limits;
  ControlPlaneHttpClient& client = *request.client;
  if (client.isClosed()) {
    std::rethrow_exception(state->error<SocketException>(QStringLiteral("HTTP client is closed")));
  }

  const QNetworkRequest req = networkRequest(request);
  QNetworkReply* reply = body ? client.manager().sendCustomRequest(req, request.method, *body)
                              : client.manager().sendCustomRequest(req, request.method);
  state->reply = reply;
  client.track(reply);
  std::weak_ptr<ExchangeState> weak = state;

  armDeadline(*state, weak, scheduler, client.connectTimeout(), "Connection timed out");
  watchProgress(weak, reply, scheduler);
  watchReply(weak, reply, request.client);

  co_return co_await state->result.get();
}

}  // namespace qm::client::network
