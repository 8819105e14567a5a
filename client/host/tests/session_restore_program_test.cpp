// A stored session survives a restart of the installed client: the
// development backend runs at the address the client is built for, a session
// signed in there is stored in the private keyring through the vault library
// (this program, run again inside the keyring, signs in and stores as a
// sign-in does), and the installed QuellmarkClient, started twice on that
// keyring, restores it each time without signing in again.
//
// The backend's address is fixed at build time, and a main job left open on
// this machine may hold it: the backend, the signing in and the client run
// in a private network namespace of the test's own (or, where none can be
// made, on this machine's network once the address is free, under the lock
// that keeps other test runs out). ctest runs the test serially.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/host/tests/dev_backend_network.hpp"
#include "client/host/tests/keyring_session.hpp"
#include "client/secure_storage/keychain_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"

namespace qm::host {
namespace {

namespace fs = std::filesystem;
namespace network = client::network;
using namespace std::chrono_literals;

// Guards against a hung program only; nothing is timed.
constexpr int kGuardMs = 60000;
constexpr char kStoreRole[] = "QM_SESSION_PROGRAM_STORE";
constexpr char kBaseUrl[] = "http://127.0.0.1:18480/v1";
constexpr char kActivate[] = "POST /v1/client/auth/activate";

// The signing in, inside the keyring: activation at the backend, and the
// session stored through the client's vault as a sign-in stores it.
TEST(SessionRestoreProgramStore, SignsInAndStoresTheSession) {
  if (!qEnvironmentVariableIsSet(kStoreRole)) GTEST_SKIP() << "runs inside the program test";
  network::HttpControlPlaneClientConfig config;
  config.apiBaseUrl = QString::fromLatin1(kBaseUrl);
  config.clientPlatform = QStringLiteral("windows");
  config.channel = QStringLiteral("direct");
  config.territory = QStringLiteral("RU");
  config.origins = network::ControlPlaneOriginSettings::fromBuild();
  config.log = [](const QString&) {};
  auto backend = std::make_shared<network::HttpControlPlaneClient>(std::move(config));
  network::ClientDeviceInfo device;
  device.deviceId = QStringLiteral("pc-1");
  device.platform = QStringLiteral("WINDOWS");
  const auto auth = client::testing::runTask(
      backend->activate(QStringLiteral("QM-ABCD-EFGH-JKMN-PQRS"), device, std::nullopt), 30s);
  auto vault = std::make_shared<client::secure_storage::PlatformSecureVault>(
      client::secure_storage::makeKeychainStorage());
  client::session::SessionRepository store(backend, vault, &client::Scheduler::system(),
                                           &client::tunnel::NativeReconnectAuthority::instance());
  client::testing::runTask(store.persistSession(auth, store.generation(),
                                                client::session::StoredAuthMethod::activationCode),
                           30s);
  const auto restored = client::testing::runTask(store.restore(), 30s);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->sessionId(), auth.sessionId);
}

class SessionRestoreProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ::qm::test_support::makeTempDir("qm-sess-prog");
    ASSERT_FALSE(root_.empty());
    keyring_ = std::make_unique<testing::KeyringSession>(
        QString::fromStdString((root_ / "keyring").native()));
    // The client as the main job installs it, through the shared install steps.
    service_ = std::make_unique<testing::InstalledService>(root_, QM_CLIENT_PROGRAM);
    ASSERT_TRUE(service_->installed());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env_.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env_.insert(QStringLiteral("HOME"), QString::fromStdString((root_ / "home").native()));
    for (const char* name :
         {"TMP", "TEMP", "PROGRAMDATA", "QUELLMARK_SIM_DIR", "QUELLMARK_PIPE_DIR",
          "QUELLMARK_DESKTOP_DIR", "ProgramFiles", "SystemRoot"}) {
      env_.insert(QString::fromLatin1(name), QString::fromStdString(service_->var(name).native()));
    }
    // No bus, keyring or desktop of the person running the tests.
    for (const char* key :
         {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
          "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
          "QUELLMARK_SIM_SERVICE", "QUELLMARK_CLIENT_ROOT_VIEW", "QUELLMARK_KEYRING_PASSWORD",
          kStoreRole}) {
      env_.remove(QString::fromLatin1(key));
    }
    // Qt's own temporary entries (its runtime folder among them) go to the
    // simulated machine's temporary folder, not the shared one.
    env_.insert(QStringLiteral("TMPDIR"), QString::fromStdString(service_->var("TMP").native()));
  }

  void TearDown() override {
    if (backend_.state() != QProcess::NotRunning) {
      backend_.kill();
      backend_.waitForFinished(kGuardMs);
    }
    service_.reset();
    keyring_.reset();
    ::qm::test_support::removeTempDir(root_);
  }

  // Starts the backend on the fixed address; false when it could not listen.
  bool StartBackend() {
    backend_.setProcessChannelMode(QProcess::MergedChannels);
    backend_.setWorkingDirectory(QString::fromStdString(root_.native()));
    backend_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    backend_.setArguments({QStringLiteral("--port"), QStringLiteral("18480")});
    network_->enter(backend_);
    backend_.start();
    if (!backend_.waitForStarted(kGuardMs)) return false;
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && backend_.state() == QProcess::Running &&
           !BackendText().contains(QStringLiteral("base_url: ") + QLatin1String(kBaseUrl))) {
      backend_.waitForReadyRead(100);
    }
    return backend_.state() == QProcess::Running &&
           BackendText().contains(QStringLiteral("base_url: ") + QLatin1String(kBaseUrl));
  }

  // Everything the backend printed so far: its start lines, then one line
  // per request.
  QString BackendText() {
    // QProcess reads the pipe only while it waits: take what is there.
    while (backend_.state() == QProcess::Running && backend_.waitForReadyRead(50)) {
      out_ += backend_.readAll();
    }
    out_ += backend_.readAll();
    return QString::fromUtf8(out_);
  }

  // Runs `program` with `arguments` inside the keyring and waits for it.
  std::pair<int, QString> RunInKeyring(const QString& program, const QStringList& arguments,
                                       const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    keyring_->prepare(process, env, program, arguments);
    network_->enter(process);
    process.start();
    if (!process.waitForFinished(kGuardMs)) return {-1, QString::fromUtf8(process.readAll())};
    return {process.exitCode(), QString::fromUtf8(process.readAll())};
  }

  // Starts the installed client inside the keyring, waits until its
  // start-up has settled (the tunnel controller's first host read, which
  // fails without a running service, the restore's outcome, and the end of
  // the start-up session and subscription refresh, whose backend calls would
  // otherwise still be waiting at the exit), ends it with SIGTERM and returns
  // its diagnostic log.
  QString RunClient() {
    const QString log = QString::fromStdString((service_->var("TMP") / "qm_client.log").native());
    QFile::remove(log);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    keyring_->prepare(process, env_, QString::fromStdString(service_->admitted().native()), {});
    network_->enter(process);
    process.start();
    EXPECT_TRUE(process.waitForStarted(kGuardMs));
    const qint64 pid = keyring_->programPid(kGuardMs).value_or(process.processId());
    QString text;
    auto settled = [&] {
      QFile file(log);
      text = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
      return text.contains(QLatin1String("TunnelController: Initial host snapshot read failed")) &&
             text.contains(QLatin1String("_hydrateSessionCaches:")) &&
             text.contains(QLatin1String("[SUBSCRIPTION] Startup refresh ended"));
    };
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && process.state() == QProcess::Running && !settled()) {
      QThread::msleep(20);
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(kGuardMs));
    EXPECT_EQ(process.exitCode(), 0) << process.readAll().toStdString();
    settled();
    return text;
  }

  // Let go last, after the backend and every client have ended.
  std::unique_ptr<testing::DevBackendNetwork> network_;
  fs::path root_;
  std::unique_ptr<testing::KeyringSession> keyring_;
  std::unique_ptr<testing::InstalledService> service_;
  QProcessEnvironment env_;
  QProcess backend_;
  QByteArray out_;
};

TEST_F(SessionRestoreProgramTest, AStoredSessionIsRestoredOnEveryStartWithoutSigningInAgain) {
  network_ = std::make_unique<testing::DevBackendNetwork>();
  ASSERT_TRUE(network_->ready());
  ASSERT_TRUE(StartBackend()) << "the development backend could not listen on " << kBaseUrl << ": "
                              << BackendText().toStdString();

  QProcessEnvironment storeEnv = env_;
  storeEnv.insert(QString::fromLatin1(kStoreRole), QStringLiteral("1"));
  const auto [code, output] = RunInKeyring(
      QString::fromStdString(fs::read_symlink("/proc/self/exe").native()),
      {QStringLiteral("--gtest_filter=SessionRestoreProgramStore.SignsInAndStoresTheSession")},
      storeEnv);
  ASSERT_EQ(code, 0) << output.toStdString();
  ASSERT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
  ASSERT_EQ(BackendText().count(QLatin1String(kActivate)), 1) << BackendText().toStdString();

  for (const char* run : {"first start", "restart"}) {
    SCOPED_TRACE(run);
    const QString log = RunClient();
    EXPECT_TRUE(
        log.contains(QStringLiteral("SessionController.build: session valid → authenticated")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("_hydrateSessionCaches: persistClientMe OK")))
        << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("SessionController.build: FAILED")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[SUBSCRIPTION] Startup refresh ended")))
        << log.toStdString();
  }
  // The one sign-in was the store's own: neither start signed in again.
  EXPECT_EQ(BackendText().count(QLatin1String(kActivate)), 1) << BackendText().toStdString();
}

}  // namespace
}  // namespace qm::host
