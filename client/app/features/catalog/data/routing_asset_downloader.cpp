#include "client/app/features/catalog/data/routing_asset_downloader.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/features/catalog/domain/routing_asset_rules.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::catalog {

namespace {

struct DownloadState {
  SharedResult<QByteArray> result;
  QPointer<QNetworkReply> reply;
  TimerHandle timer;
  bool sent = false;
  bool headSeen = false;
  bool done = false;
  QByteArray body;

  void fail(std::exception_ptr error) {
    if (done) return;
    done = true;
    timer.cancel();
    // Aborted on the next turn: the reply may be inside its own error
    // handling now, which must not be entered twice.
    if (QNetworkReply* r = reply.data()) {
      QMetaObject::invokeMethod(
          r,
          [r] {
            if (r->isRunning()) r->abort();
          },
          Qt::QueuedConnection);
    }
    result.setException(std::move(error));
  }
  void succeed() {
    if (done) return;
    done = true;
    timer.cancel();
    result.setValue(std::move(body));
  }
};

// Replaces the one running wait: when it passes first, the download fails
// with a time-out naming the wait.
void arm(DownloadState& s, const std::weak_ptr<DownloadState>& weak, Scheduler& scheduler,
         const char* message) {
  s.timer.cancel();
  s.timer = scheduler.singleShot(kRoutingAssetWait, [weak, message] {
    if (auto t = weak.lock())
      t->fail(std::make_exception_ptr(TimeoutException(QString::fromLatin1(message))));
  });
}

std::exception_ptr transportError(const DownloadState& s, QNetworkReply::NetworkError code,
                                  const QString& text) {
  switch (code) {
    case QNetworkReply::SslHandshakeFailedError:
      return std::make_exception_ptr(TlsHandshakeException(text));
    case QNetworkReply::TimeoutError:
      return std::make_exception_ptr(TimeoutException(text));
    case QNetworkReply::ProtocolFailure:
    case QNetworkReply::ProtocolUnknownError:
      return std::make_exception_ptr(HttpProtocolException(text));
    case QNetworkReply::RemoteHostClosedError:
      if (s.headSeen) {
        return std::make_exception_ptr(
            HttpProtocolException(QStringLiteral("Connection closed while receiving data")));
      }
      return std::make_exception_ptr(SocketException(text));
    default:
      return std::make_exception_ptr(SocketException(text));
  }
}

std::exception_ptr cancelled() {
  return std::make_exception_ptr(
      RoutingAssetUnavailableException(QStringLiteral("routing asset download cancelled")));
}

std::exception_ptr tooLarge() {
  return std::make_exception_ptr(RoutingAssetUnavailableException(
      QStringLiteral("routing asset exceeds maximum supported size")));
}

// Moves what the reply buffered into the body; false once it passed the cap.
bool take(DownloadState& s, QNetworkReply* reply) {
  const qsizetype room = kMaxRoutingAssetDownloadBytes - s.body.size();
  if (reply->bytesAvailable() > room) return false;
  s.body.append(reply->readAll());
  return true;
}

std::exception_ptr httpStatusFailure(int status) {
  return std::make_exception_ptr(RoutingAssetUnavailableException(
      QStringLiteral("routing asset download failed with HTTP %1").arg(status)));
}

// The one GET of the asset, past every cache and cookie store.
QNetworkRequest routingAssetRequest(const QString& uri) {
  QNetworkRequest req{QUrl(uri, QUrl::StrictMode)};
  // The download origin is asked once: a redirect is an answer other than 200.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  // HTTP/1.1 reports when the request was sent, which the first wait needs.
  req.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  return req;
}

// Each step of the transfer (sent, head, body) re-arms the wait for the
// next; a head other than 200 and a body over the cap end it.
void watchRoutingAssetProgress(const std::shared_ptr<DownloadState>& state, QNetworkReply* reply,
                               Scheduler& scheduler) {
  std::weak_ptr<DownloadState> weak = state;
  arm(*state, weak, scheduler, "Routing asset request not sent in time");
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [state, weak, &scheduler] {
    DownloadState* s = state.get();
    if (s->done || s->sent) return;
    s->sent = true;
    arm(*s, weak, scheduler, "No routing asset reply received in time");
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [state, weak, reply, &scheduler] {
    DownloadState* s = state.get();
    if (s->done || s->headSeen) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) return;
    s->sent = true;
    s->headSeen = true;
    if (status.toInt() != 200) {
      s->fail(httpStatusFailure(status.toInt()));
      return;
    }
    arm(*s, weak, scheduler, "Routing asset body stalled");
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [state, weak, reply, &scheduler] {
    DownloadState* s = state.get();
    if (s->done) return;
    if (!take(*s, reply)) {
      s->fail(tooLarge());
      return;
    }
    arm(*s, weak, scheduler, "Routing asset body stalled");
  });
}

// The finished reply leaves the client's tracking and settles the download
// unless a wait, the cap or a cancel settled it first.
void settleRoutingAssetOnFinish(const std::shared_ptr<DownloadState>& state, QNetworkReply* reply,
                                std::weak_ptr<network::ControlPlaneHttpClient> owner) {
  QObject::connect(reply, &QNetworkReply::finished, reply, [state, reply, owner] {
    if (auto c = owner.lock()) c->untrack(reply);
    reply->deleteLater();
    DownloadState* s = state.get();
    if (s->done) return;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() != 200) {
      s->fail(httpStatusFailure(status.toInt()));
      return;
    }
    if (reply->error() == QNetworkReply::NoError) {
      if (!take(*s, reply)) {
        s->fail(tooLarge());
        return;
      }
      s->succeed();
      return;
    }
    s->fail(transportError(*s, reply->error(), reply->errorString()));
  });
}

// Fails the download as cancelled once `cancel` settles, either way.
QCoro::Task<void> failWhenCancelled(SharedResult<void> cancel, std::weak_ptr<DownloadState> weak) {
  try {
    co_await cancel.get();
  } catch (...) {
  }
  if (auto s = weak.lock()) s->fail(cancelled());
}

}  // namespace

QCoro::Task<QByteArray> downloadRoutingAsset(
    Scheduler& scheduler, std::shared_ptr<network::ControlPlaneHttpClient> client, QString uri) {
  return downloadRoutingAsset(scheduler, std::move(client), std::move(uri), std::nullopt);
}

QCoro::Task<QByteArray> downloadRoutingAsset(
    Scheduler& scheduler, std::shared_ptr<network::ControlPlaneHttpClient> client, QString uri,
    std::optional<SharedResult<void>> cancel) {
  if (!client || client->isClosed()) throw SocketException(QStringLiteral("HTTP client is closed"));
  // The reply's own handlers keep the state, so the waits and the cap hold
  // for as long as the transfer runs, whether anyone still waits for it.
  auto state = std::make_shared<DownloadState>();
  std::weak_ptr<DownloadState> weak = state;
  // A waiter that goes before the end takes the transfer with it.
  struct AbortUnlessDone {
    std::shared_ptr<DownloadState> state;
    ~AbortUnlessDone() { state->fail(cancelled()); }
  } abortUnlessDone{state};

  QNetworkReply* reply = client->manager().get(routingAssetRequest(uri));
  state->reply = reply;
  client->track(reply);
  watchRoutingAssetProgress(state, reply, scheduler);
  settleRoutingAssetOnFinish(state, reply, client);

  if (cancel) detach(failWhenCancelled(std::move(*cancel), weak));
  co_return co_await state->result.get();
}

}  // namespace qm::client::catalog
