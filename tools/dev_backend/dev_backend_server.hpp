// The development backend's HTTP server: a QTcpServer on 127.0.0.1 that
// answers each request with a scripted reply and records every request.
//
// In scripted use a test queues replies per method and path and reads back
// what the client sent:
//
//   DevBackendServer server;
//   server.listen();                       // 127.0.0.1, a free port
//   server.enqueue("GET", "/v1/client/me", DevBackendReply::json(200, R"({...})"));
//   ... point the client at server.baseUrl() + "/v1" ...
//   server.requests();                     // everything that came in
//
// A request with no queued reply goes to the handler (the default mode's
// replies); without a handler it is answered 501 with a JSON body naming the
// method and path, so an unscripted call shows in the client's error.
//
// The server lives on the thread that created it and is driven by that
// thread's event loop.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>

#include "tools/dev_backend/http_request_reader.hpp"

class QTcpServer;

namespace qm::dev_backend {

// How a reply ends.
enum class ReplyEnd {
  complete,         // head and whole body; the connection stays open for the next request
  stallBeforeHead,  // nothing is ever written; the connection is held open
  closeBeforeHead,  // the connection is closed without a reply
  stallMidBody,     // head and the first bodyBytesBeforeEnd body bytes, then held open
  closeMidBody,     // head and the first bodyBytesBeforeEnd body bytes, then closed
};

struct DevBackendReply {
  int status = 200;
  // Written in order. Content-Length is added from the body unless given
  // here, or the status has no body (1xx, 204, 304).
  HeaderList headers;
  QByteArray body;
  // Body pieces: 0 writes the body at once; otherwise pieces of this many
  // bytes with `pause` between them.
  qsizetype chunkBytes = 0;
  std::chrono::milliseconds pause{0};
  ReplyEnd end = ReplyEnd::complete;
  qsizetype bodyBytesBeforeEnd = 0;  // for stallMidBody and closeMidBody

  // A reply with "content-type: application/json".
  static DevBackendReply json(int status, QByteArray body);
  // A reply with no body (for 204 and 304 and bare errors).
  static DevBackendReply empty(int status);
};

class DevBackendServer : public QObject {
 public:
  using Handler = std::function<DevBackendReply(const HttpRequest&)>;
  using Observer = std::function<void(const HttpRequest&, const DevBackendReply&)>;

  explicit DevBackendServer(QObject* parent = nullptr);
  ~DevBackendServer() override;

  // Listens on 127.0.0.1 at `port` (0: a free one). False when the port
  // cannot be had; errorString() says why.
  bool listen(quint16 port = 0);
  QString errorString() const;
  quint16 port() const;
  // "http://127.0.0.1:<port>", no path.
  QUrl baseUrl() const;

  // Queues a reply for the next request with this method and path (the
  // target without its query, percent-encoding as sent).
  void enqueue(const QByteArray& method, const QByteArray& path, DevBackendReply reply);
  // Replies still queued for a method and path.
  qsizetype queuedReplies(const QByteArray& method, const QByteArray& path) const;
  // Answers requests that have no queued reply.
  void setHandler(Handler handler);
  // Told of every request with the reply chosen for it, before it is written.
  void setObserver(Observer observer);

  // Every complete request, in arrival order, across connections.
  const QList<HttpRequest>& requests() const { return requests_; }
  qsizetype requestCount(const QByteArray& method, const QByteArray& path) const;
  void clearRequests() { requests_.clear(); }
  // Whether complete requests are kept for requests() (the default). A
  // long-running program that only prints them turns this off, so bodies of
  // up to the reader's limit do not pile up for the life of the process.
  void setRecordRequests(bool record) { recordRequests_ = record; }

  // Connections accepted so far.
  int connectionCount() const { return connectionCount_; }

  void setReaderLimits(HttpReaderLimits limits) { limits_ = limits; }

 private:
  class Connection;
  friend class Connection;

  void accept();
  DevBackendReply replyFor(const HttpRequest& request);

  QTcpServer* server_;
  HttpReaderLimits limits_;
  QHash<QByteArray, QList<DevBackendReply>> queues_;
  Handler handler_;
  Observer observer_;
  QList<HttpRequest> requests_;
  bool recordRequests_ = true;
  int connectionCount_ = 0;
};

// The reason phrase of a status ("OK", "Not Found", ...; "Status" for an
// unknown one).
QByteArray reasonPhrase(int status);

}  // namespace qm::dev_backend
