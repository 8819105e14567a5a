// DNS filtering against the real development backend program, started from
// an empty temporary folder: a toggle the backend refuses once (a queued
// 500) shows the last confirmed state again, the next one is stored, and a
// second account keeps its own value. In its script mode, which prints each
// request with its body, turning filtering off sends only the "off" value.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/settings/application/ad_blocking_notifier.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/dev_backend_client.hpp"
#include "client/testing/dev_backend_program.hpp"

namespace qm::client::settings {
namespace {

using namespace std::chrono_literals;
using client::testing::DevBackendProgram;
using client::testing::runTask;

// One signed-in client with its own container.
struct SignedInClient {
  // Signs in with an activation code the backend's defaults accept.
  SignedInClient(const QString& api, const QString& code, const QString& deviceId) {
    auto backend = std::make_shared<network::HttpControlPlaneClient>(
        client::testing::devBackendClientConfig(api));
    const auto reply = client::testing::activateDevice(*backend, code, deviceId);
    start(backend, reply.accessToken, reply.sessionId);
  }
  // A session the backend is not asked about (a scripted backend answers
  // whatever it is sent).
  explicit SignedInClient(const QString& api) {
    start(std::make_shared<network::HttpControlPlaneClient>(
              client::testing::devBackendClientConfig(api)),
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
  const QString queue = client::testing::writeBackendFile(
      root, "queue.json",
      R"({"replies": [{"method": "PUT", "path": "/v1/client/settings", "status": 500,
      "json": {"code": "INTERNAL", "error": "INTERNAL", "message": "try again"}}]})");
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
  const QString script = client::testing::writeBackendFile(root, "script.json", R"({"replies": [
      {"method": "GET", "path": "/v1/client/settings",
       "json": {"dns_filtering": "ads", "dns_filtering_available": true}},
      {"method": "PUT", "path": "/v1/client/settings",
       "json": {"dns_filtering": "off", "dns_filtering_available": true}}]})");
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
