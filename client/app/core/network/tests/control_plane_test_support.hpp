// Shared pieces of the control-plane client tests: scripted backends on
// loopback, a client on virtual time whose log lines are captured, and a way
// to start a call, let the network run and move the clock by hand.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "tools/dev_backend/dev_backend_server.hpp"

namespace qm::client::network::testing {

using dev_backend::DevBackendReply;
using dev_backend::DevBackendServer;
using dev_backend::HttpRequest;
using dev_backend::ReplyEnd;

// The guard keeps a broken test from hanging; no assertion depends on it.
// It is generous because a 10 MiB upload under the address sanitizer on a
// loaded machine can take well over ten seconds.
constexpr int kGuardMs = 60000;

inline bool pumpUntil(const std::function<bool()>& condition) {
  // Blocks on the event loop instead of polling with sleeps, so a transfer of
  // many chunks is not slowed down by a sleep per chunk; the tick only wakes
  // the wait to check the guard.
  QElapsedTimer guard;
  guard.start();
  QTimer tick;
  tick.start(50);
  while (!condition()) {
    if (guard.hasExpired(kGuardMs)) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Lets queued events (socket and cross-thread signals) run.
inline void drain() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A loopback port nothing listens on.
inline quint16 unusedPort() {
  QTcpServer probe;
  EXPECT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const quint16 port = probe.serverPort();
  probe.close();
  return port;
}

// A call started now and finished later.
template <typename T>
class Running {
 public:
  explicit Running(QCoro::Task<T> task) : result_(SharedResult<T>::fromTask(std::move(task))) {}
  bool done() const { return result_.isCompleted(); }
  bool finish() {
    return pumpUntil([this] { return done(); });
  }
  T get() {
    EXPECT_TRUE(finish());
    return qm::client::testing::runTask(result_.get());
  }

 private:
  SharedResult<T> result_;
};

// The text of the error a call ended with: "<type name>: <message>", or
// "<none>" when it succeeded.
template <typename T>
std::string failureOf(Running<T>& running) {
  try {
    running.get();
  } catch (...) {
    return errorText(std::current_exception()).toStdString();
  }
  return "<none>";
}

class ControlPlaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(primary.listen());
    ASSERT_TRUE(alternate.listen());
  }

  QString baseOf(const DevBackendServer& server) const {
    return server.baseUrl().toString() + QStringLiteral("/v1");
  }

  HttpControlPlaneClientConfig config(bool withAlternate = false) {
    HttpControlPlaneClientConfig c;
    c.apiBaseUrl = baseOf(primary);
    if (withAlternate) c.alternateBaseUrls = {baseOf(alternate)};
    c.clientPlatform = QStringLiteral("windows");
    c.channel = QStringLiteral("direct");
    c.territory = QStringLiteral("RU");
    c.clientVersion = QStringLiteral("1.2.3");
    c.origins = {QStringLiteral("quellmark.example"),
                 QStringLiteral("https://api-edge.quellmark.example"), QString()};
    c.scheduler = &clock;
    c.log = [this](const QString& line) { logs.append(line); };
    return c;
  }

  std::unique_ptr<HttpControlPlaneClient> makeClient(bool withAlternate = false) {
    return std::make_unique<HttpControlPlaneClient>(config(withAlternate));
  }

  // Waits until `count` log lines were written.
  bool waitForLogs(qsizetype count) {
    return pumpUntil([&] { return logs.size() >= count; });
  }

  static QByteArray path(const char* p) { return QByteArray("/v1") + p; }

  VirtualScheduler clock;
  DevBackendServer primary;
  DevBackendServer alternate;
  QStringList logs;
};

}  // namespace qm::client::network::testing
