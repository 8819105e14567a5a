#pragma once
// Where a program test runs the development backend and the installed
// client: the client is built for the backend's fixed address
// (127.0.0.1:18480), which a main job (scripts/run) left open on this
// machine, or another checkout's, may hold. A test therefore runs both in a
// private network namespace of its own, whose loopback nobody else listens
// on: a holder process keeps the namespace for the test's life, and every
// program that talks to the backend (the backend itself, the client, a
// helper signing in) is started inside it.
//
// Where no namespace can be made (an account other than root, or root
// without the right to, as in some containers), the test falls back to this
// machine's network: it takes the machine-wide lock of the address (test
// runs of other build trees wait) and waits until nothing else listens
// there, saying so on standard error while it waits.

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <memory>

#include "client/host/tests/dev_backend_port_lock.hpp"

namespace qm::host::testing {

class DevBackendNetwork {
 public:
  static constexpr quint16 kPort = 18480;

  DevBackendNetwork() {
    if (startHolder()) return;
    lock_ = std::make_unique<DevBackendPortLock>();
    bool said = false;
    while (lock_->held() && portTaken()) {
      if (!said) {
        std::cerr << "dev backend network: no private network namespace can be made here, and "
                     "127.0.0.1:"
                  << kPort << " is taken; waiting until it is free" << std::endl;
        said = true;
      }
      QThread::msleep(200);
    }
  }
  ~DevBackendNetwork() {
    if (holder_.state() != QProcess::NotRunning) {
      holder_.kill();
      holder_.waitForFinished(kGuardMs);
    }
  }
  DevBackendNetwork(const DevBackendNetwork&) = delete;
  DevBackendNetwork& operator=(const DevBackendNetwork&) = delete;

  // Ready for a backend: a namespace of its own, or the address's lock.
  bool ready() const { return holder_.state() == QProcess::Running || (lock_ && lock_->held()); }
  bool namespaced() const { return holder_.state() == QProcess::Running; }

  // Makes `process` (program and arguments set, not started) start inside
  // the namespace; nothing changes without one.
  void enter(QProcess& process) const {
    if (!namespaced()) return;
    QStringList arguments{QStringLiteral("--net=/proc/%1/ns/net").arg(holder_.processId()),
                          QStringLiteral("--"), process.program()};
    arguments += process.arguments();
    process.setProgram(QStringLiteral("/usr/bin/nsenter"));
    process.setArguments(arguments);
  }

 private:
  static constexpr int kGuardMs = 60000;

  // The holder: a new network namespace with its loopback up and a default
  // route over it from a private address (the service binds its outbound
  // traffic to the address the route towards the server gives, and refuses
  // a loopback one), then
  // a read of the test's pipe that keeps it: unshare and the shell each
  // replace themselves, so the holder's pid is the namespace's process, and
  // it ends when the test does, a test that crashed included.
  bool startHolder() {
    holder_.setProgram(QStringLiteral("/usr/bin/unshare"));
    holder_.setArguments(
        {QStringLiteral("-n"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
         QStringLiteral("ip link set lo up && ip addr add 10.77.0.2/32 dev lo && "
                        "ip route add default dev lo src 10.77.0.2 && echo ready && "
                        "exec cat >/dev/null")});
    holder_.setProcessChannelMode(QProcess::SeparateChannels);
    holder_.setStandardErrorFile(QProcess::nullDevice());
    holder_.start();
    if (!holder_.waitForStarted(kGuardMs)) return false;
    QDeadlineTimer guard(kGuardMs);
    QByteArray out;
    while (!guard.hasExpired() && holder_.state() == QProcess::Running &&
           !out.contains("ready\n")) {
      holder_.waitForReadyRead(100);
      out += holder_.readAllStandardOutput();
    }
    if (out.contains("ready\n") && holder_.state() == QProcess::Running) return true;
    holder_.kill();
    holder_.waitForFinished(kGuardMs);
    return false;
  }

  // Whether something on this machine's loopback holds the address.
  static bool portTaken() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
    ::close(fd);
    return taken;
  }

  QProcess holder_;
  std::unique_ptr<DevBackendPortLock> lock_;
};

}  // namespace qm::host::testing
