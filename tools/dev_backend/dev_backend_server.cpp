/*
 * Accepts loopback TCP connections and answers parsed HTTP requests with queued or computed
 * replies, including ones that stall or break off partway. Each accepted socket gets a Connection,
 * which feeds incoming bytes to its HttpRequestReader, asks replyFor() for a reply and sends it
 * through start(), writeNext() and finishReply(). The queues, handler, observer and request record
 * belong to the server and are shared by its connections. Within a connection, busy_ holds back
 * the next request until the current reply is finished, and closing_ ends serving for good. Pauses
 * are timers on the event loop, so one slow reply does not block the other connections.
 */
#include "tools/dev_backend/dev_backend_server.hpp"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace qm::dev_backend {

namespace {

// A method that passed the reader's token check holds no space, so the first space in the key
// marks where the path begins.
QByteArray queueKey(const QByteArray& method, const QByteArray& path) {
  return method + ' ' + path;
}

bool statusHasBody(int status) {
  return !(status < 200 || status == 204 || status == 304);
}

QByteArray jsonText(QByteArrayView text) {
  QByteArray out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.append('\\').append(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out.append(QByteArray("\\u00") +
                 QByteArray::number(static_cast<int>(c), 16).rightJustified(2, '0'));
    } else {
      out.append(c);
    }
  }
  return out;
}

}  // namespace

QByteArray reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 422:
      return "Unprocessable Content";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

DevBackendReply DevBackendReply::json(int status, QByteArray body) {
  DevBackendReply reply;
  reply.status = status;
  reply.headers.append(qMakePair(QByteArray("content-type"), QByteArray("application/json")));
  reply.body = std::move(body);
  return reply;
}

DevBackendReply DevBackendReply::empty(int status) {
  DevBackendReply reply;
  reply.status = status;
  return reply;
}

// One accepted connection: reads requests one after another and writes each
// reply, in pieces when the reply asks for pauses.
class DevBackendServer::Connection : public QObject {
 public:
  Connection(DevBackendServer* owner, QTcpSocket* socket)
      : QObject(owner), owner_(owner), socket_(socket), reader_(owner->limits_) {
    // The socket becomes a child of the connection, so deleting the connection on disconnect
    // deletes the socket with it.
    socket_->setParent(this);
    connect(socket_, &QTcpSocket::readyRead, this, [this] { onReadable(); });
    connect(socket_, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    // Bytes that arrived before readyRead was connected would raise no signal of their own, so
    // they are read here.
    onReadable();
  }

 private:
  void onReadable() {
    reader_.feed(socket_->readAll());
    // A held connection reads on but does not serve; past what one whole
    // request may hold, its peer is only flooding it.
    if (busy_ &&
        reader_.bufferedBytes() > owner_->limits_.maxHeaderBytes + owner_->limits_.maxBodyBytes) {
      // abort() drops the socket without flushing. The object is deleted later from the event
      // loop, so returning through this method is still valid.
      closing_ = true;
      socket_->abort();
      return;
    }
    serveBuffered();
  }

  // Serves requests in turn until the reader runs dry, a reply is still in progress or the
  // connection is closing. It is called when bytes arrive and again from finishReply(), because a
  // client may have sent its next request early and no further readyRead need follow.
  void serveBuffered() {
    while (!busy_ && !closing_) {
      const auto state = reader_.next();
      if (state == HttpRequestReader::State::needMore) {
        // A client that waits before sending its body is told to go on.
        if (!continued_ && reader_.readingBody() && reader_.pendingHead().expectsContinue()) {
          continued_ = true;
          socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return;
      }
      continued_ = false;
      if (state == HttpRequestReader::State::failed) {
        refuse();
        return;
      }
      HttpRequest request = reader_.takeRequest();
      // Kept in a member because the request may be moved away below, while start() and
      // finishReply() still need the answer.
      keepAlive_ = request.keepAlive();
      DevBackendReply reply = owner_->replyFor(request);
      // The observer runs before the request is recorded, since recording moves the request out.
      if (owner_->observer_) owner_->observer_(request, reply);
      if (owner_->recordRequests_) owner_->requests_.append(std::move(request));
      start(std::move(reply));
    }
  }

  // A request the reader refused: its status, a short text, and the end of
  // the connection, since the stream can no longer be framed.
  void refuse() {
    closing_ = true;
    const QByteArray body = reader_.errorReason() + '\n';
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reader_.errorStatus()) + ' ' +
                      reasonPhrase(reader_.errorStatus()) +
                      "\r\ncontent-type: text/plain\r\nconnection: close\r\ncontent-length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n";
    socket_->write(head + body);
    // disconnectFromHost() lets the written reply drain before the socket closes, where abort()
    // would discard it.
    socket_->disconnectFromHost();
  }

  // Turns a reply into wire bytes and sets up the counters that writeNext() works from. The two
  // endings that send no head return early; the others write the head at once and then the body in
  // pieces.
  void start(DevBackendReply reply) {
    if (reply.end == ReplyEnd::stallBeforeHead) {
      busy_ = true;  // the connection reads nothing more
      return;
    }
    if (reply.end == ReplyEnd::closeBeforeHead) {
      closing_ = true;
      socket_->disconnectFromHost();
      return;
    }
    busy_ = true;
    bool hasLength = false;
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' + reasonPhrase(reply.status) + "\r\n";
    for (const auto& [name, value] : std::as_const(reply.headers)) {
      // A length given in the reply's own headers suppresses the computed one, so a script can
      // announce a length that differs from the body.
      if (name.compare("content-length", Qt::CaseInsensitive) == 0) hasLength = true;
      head += name + ": " + value + "\r\n";
    }
    if (!hasLength && statusHasBody(reply.status)) {
      // The length is that of the whole body even when the reply ends early. A 10-byte body cut
      // after 5 bytes still announces 10, which is how the client can tell that it is incomplete.
      head += "content-length: " + QByteArray::number(reply.body.size()) + "\r\n";
    }
    if (!keepAlive_) head += "connection: close\r\n";
    head += "\r\n";
    socket_->write(head);

    body_ = statusHasBody(reply.status) ? std::move(reply.body) : QByteArray();
    sent_ = 0;
    end_ = reply.end;
    // limit_ is the number of body bytes that will really be sent. Clamping keeps a negative or
    // too large cut-off within the body.
    limit_ = body_.size();
    if (end_ == ReplyEnd::stallMidBody || end_ == ReplyEnd::closeMidBody) {
      limit_ = std::clamp<qsizetype>(reply.bodyBytesBeforeEnd, 0, body_.size());
    }
    // Without a piece size, the whole limit is one piece. The minimum of 1 keeps chunk_ positive
    // when there is no body to send.
    chunk_ = reply.chunkBytes > 0 ? reply.chunkBytes : std::max<qsizetype>(limit_, 1);
    pause_ = reply.pause;
    writeNext();
  }

  // Sends one piece and schedules the next. With a limit of 10 and pieces of 4 it writes 4, 4 and
  // 2 bytes, pausing twice; with a limit of 0 it writes nothing and finishes at once.
  void writeNext() {
    const qsizetype take = std::min(chunk_, limit_ - sent_);
    if (take > 0) {
      socket_->write(QByteArrayView(body_).sliced(sent_, take).toByteArray());
      sent_ += take;
    }
    if (sent_ < limit_) {
      // Passing this as the timer's context cancels the call if the connection is deleted during
      // the pause.
      QTimer::singleShot(pause_, this, [this] { writeNext(); });
      return;
    }
    finishReply();
  }

  void finishReply() {
    switch (end_) {
      case ReplyEnd::stallMidBody:
        return;  // stays busy: nothing more is written or read
      case ReplyEnd::closeMidBody:
        // The head promised the whole body; the connection ends short.
        closing_ = true;
        socket_->disconnectFromHost();
        return;
      default:
        break;
    }
    body_.clear();
    // Must be cleared before serveBuffered() runs, or its loop would stop at once and leave a
    // request that is already buffered unanswered.
    busy_ = false;
    if (!keepAlive_) {
      closing_ = true;
      socket_->disconnectFromHost();
      return;
    }
    serveBuffered();
  }

  DevBackendServer* owner_;
  QTcpSocket* socket_;
  HttpRequestReader reader_;
  bool busy_ = false;
  bool closing_ = false;
  bool keepAlive_ = true;
  bool continued_ = false;  // "100 Continue" sent for the request being read
  QByteArray body_;
  qsizetype sent_ = 0;
  qsizetype limit_ = 0;
  qsizetype chunk_ = 1;
  std::chrono::milliseconds pause_{0};
  ReplyEnd end_ = ReplyEnd::complete;
};

DevBackendServer::DevBackendServer(QObject* parent)
    : QObject(parent), server_(new QTcpServer(this)) {
  connect(server_, &QTcpServer::newConnection, this, [this] { accept(); });
}

DevBackendServer::~DevBackendServer() = default;

bool DevBackendServer::listen(quint16 port) {
  return server_->listen(QHostAddress(QHostAddress::LocalHost), port);
}

QString DevBackendServer::errorString() const {
  return server_->errorString();
}

quint16 DevBackendServer::port() const {
  return server_->serverPort();
}

QUrl DevBackendServer::baseUrl() const {
  return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port()));
}

void DevBackendServer::enqueue(const QByteArray& method, const QByteArray& path,
                               DevBackendReply reply) {
  queues_[queueKey(method, path)].append(std::move(reply));
}

qsizetype DevBackendServer::queuedReplies(const QByteArray& method, const QByteArray& path) const {
  const auto it = queues_.constFind(queueKey(method, path));
  // An entry stays in the hash after its last reply is taken, so an unknown key and a used-up
  // queue both count as 0.
  return it == queues_.cend() ? 0 : it->size();
}

void DevBackendServer::setHandler(Handler handler) {
  handler_ = std::move(handler);
}

void DevBackendServer::setObserver(Observer observer) {
  observer_ = std::move(observer);
}

// Counts from the recorded list, so requests dropped by clearRequests() or received while
// recording is off are not included.
qsizetype DevBackendServer::requestCount(const QByteArray& method, const QByteArray& path) const {
  return std::count_if(requests_.cbegin(), requests_.cend(),
                       [&](const HttpRequest& r) { return r.method == method && r.path == path; });
}

void DevBackendServer::accept() {
  // Several connections may be waiting when the signal is handled, so the queue is drained.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    ++connectionCount_;
    new Connection(this, socket);
  }
}

DevBackendReply DevBackendServer::replyFor(const HttpRequest& request) {
  const auto it = queues_.find(queueKey(request.method, request.path));
  // Queued replies win over the handler and are used up first in, first out. An emptied queue
  // falls through to the handler, just like a missing one.
  if (it != queues_.end() && !it->isEmpty()) return it->takeFirst();
  if (handler_) return handler_(request);
  // A request target may contain quotes and backslashes, so the path is escaped to keep this body
  // valid JSON.
  return DevBackendReply::json(501,
                               "{\"code\":\"NOT_SCRIPTED\",\"message\":\"no reply scripted for " +
                                   jsonText(request.method) + ' ' + jsonText(request.path) + "\"}");
}

}  // namespace qm::dev_backend
