#pragma once
// Loopback listeners for the probe tests: nothing here reaches a public host.

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "client/core/async.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::network::testing {

// What a connection does once its first message is complete: the bytes to
// write, then whether to close or stay silent.
struct Reply {
  enum class Then { close, stay };
  QByteArray bytes;
  Then then = Then::close;
};

// Calls `respond` with each complete first message: an HTTP request head, or
// a TLS record (5-byte header and its length).
class LoopbackServer {
 public:
  using Respond = std::function<Reply(const QByteArray& message)>;
  explicit LoopbackServer(Respond respond) : respond_(std::move(respond)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        ++connections;
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this] { ++disconnects; });
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
          buffer->append(socket->readAll());
          if (!complete(*buffer)) return;
          messages.append(*buffer);
          const Reply reply = respond_(*buffer);
          buffer->clear();
          socket->write(reply.bytes);
          socket->flush();
          if (reply.then == Reply::Then::close) socket->disconnectFromHost();
        });
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QList<QByteArray> messages;
  int connections = 0;
  // Connections that ended, by either side.
  int disconnects = 0;

 private:
  static bool complete(const QByteArray& b) {
    if (b.startsWith("GET ") || b.startsWith("POST ")) return b.contains("\r\n\r\n");
    if (b.size() < 5) return false;
    const int length = (static_cast<unsigned char>(b[3]) << 8) | static_cast<unsigned char>(b[4]);
    return b.size() >= 5 + length;
  }

  Respond respond_;
  QTcpServer server_;
};

inline QByteArray httpReply(int status, const QByteArray& body,
                            std::optional<qsizetype> contentLength = std::nullopt) {
  return "HTTP/1.1 " + QByteArray::number(status) +
         " X\r\nContent-Length: " + QByteArray::number(contentLength.value_or(body.size())) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A port nothing listens on: a listener opened and closed again.
inline quint16 closedPort() {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost, 0);
  const quint16 port = server.serverPort();
  server.close();
  return port;
}

// Spins the event loop until `done` holds (a guard against a hung test, not
// a timing assertion).
inline bool spinUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 200000 && !done(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return done();
}

}  // namespace qm::client::network::testing
