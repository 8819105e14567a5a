// DNS filtering against the real development backend program, started from
// an empty temporary folder: a toggle the backend refuses once (a queued
// 500) shows the last confirmed state again, the next one is stored, and a
// second account keeps its own value. In its script mode, which prints each
// request with its body, turning filtering off sends only the "off" value.

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/session/session_state.hpp"
#include "client/app/features/settings/ad_blocking_notifier.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;

constexpr int kProgramGuardMs = 20000;

class DevBackendProgram {
 public:
  DevBackendProgram(const QTemporaryDir& root, const QStringList& arguments) {
    process_.setWorkingDirectory(root.path());
    process_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    process_.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
    process_.start();
    EXPECT_TRUE(process_.waitForStarted(kProgramGuardMs));
  }
  ~DevBackendProgram() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished(kProgramGuardMs);
    }
  }
  // The value of the first complete output line that begins with `prefix`.
  std::optional<QByteArray> line(const QByteArray& prefix) { return lineWhere(prefix, {}); }
  // The same, for the first such line whose value `wanted` accepts.
  std::optional<QByteArray> lineWhere(const QByteArray& prefix,
                                      const std::function<bool(const QByteArray&)>& wanted) {
    std::optional<QByteArray> found;
    static_cast<void>(QTest::qWaitFor(
        [&] {
          out_ += process_.readAllStandardOutput();
          const QList<QByteArray> all = out_.split('\n');
          for (qsizetype i = 0; i + 1 < all.size() && !found; ++i) {
            if (!all[i].startsWith(prefix)) continue;
            const QByteArray value = all[i].mid(prefix.size());
            if (!wanted || wanted(value)) found = value;
          }
          return found.has_value() || process_.state() == QProcess::NotRunning;
        },
        kProgramGuardMs));
    return found;
  }

 private:
  QProcess process_;
  QByteArray out_;
};

network::HttpControlPlaneClientConfig backendConfig(const QString& api) {
  network::HttpControlPlaneClientConfig config;
  config.apiBaseUrl = api;
  config.clientPlatform = QStringLiteral("windows");
  config.channel = QStringLiteral("direct");
  config.territory = QStringLiteral("RU");
  config.origins = network::ControlPlaneOriginSettings::fromBuild();
  config.log = [](const QString&) {};
  return config;
}

// One signed-in client with its own container.
struct SignedInClient {
  // Signs in with an activation code the backend's defaults accept.
  SignedInClient(const QString& api, const QString& code, const QString& deviceId) {
    auto backend = std::make_shared<network::HttpControlPlaneClient>(backendConfig(api));
    network::ClientDeviceInfo device;
    device.deviceId = deviceId;
    device.platform = QStringLiteral("WINDOWS");
    const auto reply = runTask(backend->activate(code, device, std::nullopt), 30s);
    start(backend, reply.accessToken, reply.sessionId);
  }
  // A session the backend is not asked about (a scripted backend answers
  // whatever it is sent).
  explicit SignedInClient(const QString& api) {
    start(std::make_shared<network::HttpControlPlaneClient>(backendConfig(api)),
          QStringLiteral("scripted-token"), QStringLiteral("scripted-session"));
  }
  void start(std::shared_ptr<network::HttpControlPlaneClient> backend, const QString& accessToken,
             const QString& sessionId) {
    session::SessionState state;
    state.status = session::SessionStatus::authenticated;
    state.accessToken = accessToken;
    state.sessionId = sessionId;
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(state),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(backend)),
    });
    runTask(container->future(session::sessionControllerProvider));
  }
  ~SignedInClient() { container->dispose(); }

  AdBlockingState load() { return *runTask(container->future(adBlockingProvider), 30s); }
  AdBlockingState shown() { return **container->read(adBlockingProvider).valueOrNull(); }
  std::shared_ptr<AdBlockingNotifier> notifier() {
    return container->read(adBlockingNotifierProvider);
  }

  std::unique_ptr<ProviderContainer> container;
};

TEST(AdBlockingDevBackend, AFailedToggleShowsTheConfirmedStateAndAccountsKeepTheirOwn) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString queue = root.filePath(QStringLiteral("queue.json"));
  QFile file(queue);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"replies": [{"method": "PUT", "path": "/v1/client/settings", "status": 500,
      "json": {"code": "INTERNAL", "error": "INTERNAL", "message": "try again"}}]})");
  file.close();
  DevBackendProgram program(root, {QStringLiteral("--queue"), queue});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());
  const QString api = QString::fromUtf8(*base);

  SignedInClient first(api, QStringLiteral("QM-DEV0-0000-0000-0001"), QStringLiteral("pc-1"));
  const AdBlockingState loaded = first.load();
  EXPECT_TRUE(loaded.dnsFilteringAvailable);
  EXPECT_FALSE(loaded.enabled);

  EXPECT_ANY_THROW(runTask(first.notifier()->setEnabled(true), 30s));
  EXPECT_EQ(first.shown(), loaded);

  runTask(first.notifier()->setEnabled(true), 30s);
  EXPECT_TRUE(first.shown().enabled);
  EXPECT_EQ(first.shown().categoryMask, 1);

  // Another account has its own, untouched value.
  SignedInClient second(api, QStringLiteral("QM-DEV0-0000-0000-0003"), QStringLiteral("pc-2"));
  EXPECT_FALSE(second.load().enabled);
  runTask(first.notifier()->setEnabled(false), 30s);
  EXPECT_FALSE(first.shown().enabled);
  runTask(second.notifier()->setEnabled(true), 30s);
  EXPECT_TRUE(second.shown().enabled);
  // A fresh load of the first account reads what it stored.
  first.container->invalidate(adBlockingProvider);
  EXPECT_FALSE(first.load().enabled);
}

// The request itself, as the backend's script mode prints it: turning DNS
// filtering off sends only the "off" value, nothing of the shown state.
TEST(AdBlockingDevBackend, TurningFilteringOffSendsOnlyTheOffValue) {
  const QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const QString script = root.filePath(QStringLiteral("script.json"));
  QFile file(script);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"replies": [
      {"method": "GET", "path": "/v1/client/settings",
       "json": {"dns_filtering": "ads", "dns_filtering_available": true}},
      {"method": "PUT", "path": "/v1/client/settings",
       "json": {"dns_filtering": "off", "dns_filtering_available": true}}]})");
  file.close();
  DevBackendProgram program(root, {QStringLiteral("--script"), script});
  const auto base = program.line("base_url: ");
  ASSERT_TRUE(base.has_value());

  SignedInClient client(QString::fromUtf8(*base));
  ASSERT_TRUE(client.load().enabled);
  runTask(client.notifier()->setEnabled(false), 30s);
  EXPECT_FALSE(client.shown().enabled);

  const auto put = program.lineWhere("request: ", [](const QByteArray& record) {
    return QJsonDocument::fromJson(record).object().value(QStringLiteral("method")) ==
           QStringLiteral("PUT");
  });
  ASSERT_TRUE(put.has_value());
  const QJsonObject request = QJsonDocument::fromJson(*put).object();
  EXPECT_EQ(request.value(QStringLiteral("path")).toString(),
            QStringLiteral("/v1/client/settings"));
  EXPECT_EQ(request.value(QStringLiteral("body")).toString(),
            QStringLiteral(R"({"dns_filtering":"off"})"));
}

}  // namespace
}  // namespace qm::client::settings
