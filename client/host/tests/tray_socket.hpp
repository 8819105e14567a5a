#pragma once
// The desktop shell stand-in's tray, asked over its local socket as the
// program tests ask it: one request line, one answer line.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QString>

namespace qm::host::testing {

// One request on the tray socket and its answer line.
inline QByteArray askTray(const QString& socketPath, const QByteArray& request) {
  QLocalSocket socket;
  socket.connectToServer(socketPath);
  if (!socket.waitForConnected(10000))
    return "<no connection: " + socket.errorString().toUtf8() + ">";
  socket.write(request + '\n');
  socket.flush();
  QDeadlineTimer guard(10000);
  while (!socket.canReadLine() && !guard.hasExpired()) socket.waitForReadyRead(100);
  return socket.readLine().trimmed();
}

}  // namespace qm::host::testing
