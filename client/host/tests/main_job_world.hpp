#pragma once
// What the main job (scripts/run) sets up before it starts the client, on an
// empty temporary root: the development backend on the address the client
// is built for, the install steps (scripts/install-steps) with the service's
// registration trusting the backend's signing key, the client's tools, and
// the tunnel service started through the simulated service manager. The
// client then runs from the install folder in the private keyring, in the
// environment the installing shell exported. The backend keeps its key and
// state in the root's dev_backend folder, as the main job's does, so a later
// start on the same root (after endRun) finds them.
//
// The backend's address is fixed, and a main job left open on this machine
// may hold it: the world runs the backend and the client in a private
// network namespace of its own (dev_backend_network.hpp), kept from before
// the backend starts until after it ended, or where none can be made, holds
// the address's machine-wide lock and waits until the address is free. The
// test registering it runs serially within its build tree as well.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/host/tests/dev_backend_network.hpp"
#include "client/host/tests/keyring_session.hpp"
#include "common/testing/temp_dir.hpp"
#include "service/host/tests/installed_service.hpp"

namespace qm::host::testing {

class MainJobWorld {
 public:
  // Guards against a hung program only; nothing is timed.
  static constexpr int kGuardMs = 60000;

  explicit MainJobWorld(std::string_view prefix)
      : root_(::qm::test_support::makeTempDir(prefix)),
        keyring_(QString::fromStdString((root_ / "keyring").native())) {}

  ~MainJobWorld() {
    stopClient();
    service_.reset();
    if (backend_.state() != QProcess::NotRunning) {
      backend_.kill();
      backend_.waitForFinished(kGuardMs);
    }
    if (!root_.empty()) ::qm::test_support::removeTempDir(root_);
  }
  MainJobWorld(const MainJobWorld&) = delete;
  MainJobWorld& operator=(const MainJobWorld&) = delete;

  const std::filesystem::path& root() const { return root_; }
  QString path(const std::string& relative) const {
    return QString::fromStdString((root_ / relative).native());
  }
  const InstalledService* service() const { return service_.get(); }

  // The backend, started as the main job starts it (its own default
  // address), with `extraArguments` after the main job's own (a reply
  // queue, a fixture); empty on success, else why it did not come up.
  QString startBackend(const QStringList& extraArguments = {}) {
    if (root_.empty() || !network_.ready()) return QStringLiteral("no root or no network");
    backend_.setWorkingDirectory(QString::fromStdString(root_.native()));
    backend_.setStandardOutputFile(path("dev_backend.out"));
    backend_.setProcessChannelMode(QProcess::MergedChannels);
    backend_.setProgram(QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    backend_.setArguments(QStringList{QStringLiteral("--state-dir"), path("dev_backend")} +
                          extraArguments);
    network_.enter(backend_);
    backend_.start();
    if (!backend_.waitForStarted(kGuardMs)) return QStringLiteral("the backend did not start");
    const QString keys = QStringLiteral("QUELLMARK_RUNTIME_SIGNING_KEYS=");
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && backend_.state() == QProcess::Running) {
      const QString text = backendText();
      const qsizetype at = text.indexOf(keys);
      if (at >= 0 && text.contains(QLatin1String("base_url: "))) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), at);
        if (end > at) {
          keysLine_ = text.mid(at, end - at).toStdString();
          return {};
        }
      }
      QThread::msleep(20);
    }
    return QStringLiteral("the backend did not listen: ") + backendText();
  }

  // The main job's start before the client: the backend (with
  // `extraArguments`, as startBackend), then the install steps and the
  // service; empty on success, else why not.
  QString startBackendAndService(const QStringList& extraArguments = {}) {
    const QString backendError = startBackend(extraArguments);
    if (!backendError.isEmpty()) return backendError;
    return installAndStartService() ? QString() : QStringLiteral("the service did not start");
  }

  // Everything the backend printed: its start lines, then one per request.
  QString backendText() const { return fileText(path("dev_backend.out")); }
  // Makes `process` (not started) reach the backend's address: inside the
  // test's own network, where the backend listens.
  void enterBackendNetwork(QProcess& process) const { network_.enter(process); }

  // The install steps, the client's tools and the machine's physical network
  // (as scripts/run seeds it), then the service's start.
  bool installAndStartService() {
    if (keysLine_.empty()) return false;
    service_ = std::make_unique<InstalledService>(root_, QM_CLIENT_PROGRAM,
                                                  std::vector<std::string>{keysLine_});
    if (!service_->installed()) return false;
    QProcess tools;
    tools.setProcessChannelMode(QProcess::MergedChannels);
    tools.setWorkingDirectory(QString::fromUtf8(qm_test_source_dir()));
    tools.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("set -euo pipefail; source scripts/install-steps; "
                                "qm_machine_roots \"$1\"; qm_install_client_tools \"$2\"; "
                                "qm_seed_physical_network"),
                 QStringLiteral("install-steps"), QString::fromStdString(root_.native()),
                 QString::fromUtf8(qm_test_binary_dir())});
    if (!tools.waitForFinished(kGuardMs) || tools.exitCode() != 0) {
      ADD_FAILURE() << "client tools: " << tools.readAll().toStdString();
      return false;
    }
    // Started where the backend and the client run: the engines it starts
    // listen on the loopback the client reaches.
    QProcess start;
    start.setProcessChannelMode(QProcess::MergedChannels);
    start.setProgram(
        QString::fromStdString((service_->installDir() / "QuellmarkTunnelService").native()));
    start.setArguments({QStringLiteral("start")});
    QProcessEnvironment serviceEnv;
    for (const std::string& kv : service_->environment()) {
      const auto eq = kv.find('=');
      serviceEnv.insert(QString::fromStdString(kv.substr(0, eq)),
                        QString::fromStdString(kv.substr(eq + 1)));
    }
    start.setProcessEnvironment(serviceEnv);
    network_.enter(start);
    start.start();
    const bool ended = start.waitForFinished(kGuardMs);
    const int started = ended && start.exitStatus() == QProcess::NormalExit ? start.exitCode() : -1;
    EXPECT_EQ(started, 0) << start.readAll().toStdString() << service_->output();
    return started == 0;
  }

  // The environment the main job starts the client in: this one, with the
  // simulated machine's folders, the trusted key and the search path (the
  // system folders first) as the installing shell exported them, a home of its own, and no bus,
  // keyring, display or language of the person running the tests.
  QProcessEnvironment clientEnvironment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* key :
         {"TMPDIR", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
          "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
          "QUELLMARK_SIM_SERVICE", "QUELLMARK_CLIENT_ROOT_VIEW", "QUELLMARK_KEYRING_PASSWORD",
          "QUELLMARK_DESKTOP_SHELL_PROOF_DIR", "QUELLMARK_WINDOWS_SHELL_PROOF_DIR",
          "QUELLMARK_DISABLE_AUTO_CONNECT", "LANGUAGE", "LC_MESSAGES"}) {
      env.remove(QString::fromLatin1(key));
    }
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), path("home"));
    if (service_) {
      for (const char* name : {"TMP", "TEMP", "PROGRAMDATA", "QUELLMARK_SIM_DIR",
                               "QUELLMARK_PIPE_DIR", "QUELLMARK_DESKTOP_DIR", "ProgramFiles",
                               "SystemRoot", "QUELLMARK_RUNTIME_SIGNING_KEYS", "PATH"}) {
        env.insert(QString::fromLatin1(name), QString::fromStdString(service_->var(name).native()));
      }
      // Qt's own temporary entries (its runtime folder among them) go to
      // the simulated machine's temporary folder, not the shared one.
      env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(service_->var("TMP").native()));
    }
    return env;
  }

  // clientEnvironment() with the driver view `driver` as the client's root view.
  QProcessEnvironment driverEnvironment(const QString& driver) const {
    QProcessEnvironment env = clientEnvironment();
    env.insert(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"), driver);
    return env;
  }

  // Starts the installed client (or `program`) in the keyring with `env`;
  // its standard output and error go to `outputFile`.
  bool startClient(const QProcessEnvironment& env, const QString& outputFile,
                   const QString& program = {}, const QStringList& arguments = {}) {
    if (!service_ && program.isEmpty()) return false;
    client_.setProcessChannelMode(QProcess::MergedChannels);
    client_.setStandardOutputFile(outputFile);
    client_.setWorkingDirectory(QString::fromStdString(root_.native()));
    keyring_.prepare(
        client_, env,
        program.isEmpty() ? QString::fromStdString(service_->admitted().native()) : program,
        arguments);
    network_.enter(client_);
    client_.start();
    return client_.waitForStarted(kGuardMs);
  }
  // Starts the installed client on a copy of the driver view `source`
  // (writeDriverView into the root's "driver" folder), its output going to
  // `outputFile`; whether it started.
  bool startClientOnDriver(const QString& source, bool signsInByItself, const QString& outputFile) {
    const QString driver = writeDriverView(source, path("driver"), signsInByItself);
    EXPECT_FALSE(driver.isEmpty()) << "no driver view from " << source.toStdString();
    return !driver.isEmpty() && startClient(driverEnvironment(driver), outputFile);
  }
  bool clientRunning() const { return client_.state() == QProcess::Running; }
  // The log the installed client writes in the simulated machine's
  // temporary folder.
  QString clientLogPath() const {
    return QString::fromStdString((service_->var("TMP") / "qm_client.log").native());
  }
  // Waits up to `ms` for the client to end by itself (no signal sent); its
  // exit code, or none while it still runs.
  std::optional<int> waitForClientEnd(int ms) {
    if (client_.state() != QProcess::NotRunning && !client_.waitForFinished(ms)) {
      return std::nullopt;
    }
    return client_.exitCode();
  }

  // Ends the client with TERM (the program itself, not the bus wrapper)
  // and waits for the keyring script; its exit code, or -1. A program still
  // running after `termGraceMs` is killed itself, so that the script still
  // takes its bus and keyring down: killing only the script would leave all
  // three running.
  int stopClient(int termGraceMs = kGuardMs) {
    if (client_.state() == QProcess::NotRunning) return client_.exitCode();
    const auto pid = keyring_.programPid(kGuardMs);
    ::kill(static_cast<pid_t>(pid ? *pid : client_.processId()), SIGTERM);
    if (client_.waitForFinished(termGraceMs)) return client_.exitCode();
    if (pid) ::kill(static_cast<pid_t>(*pid), SIGKILL);
    if (!client_.waitForFinished(kGuardMs)) {
      client_.kill();
      client_.waitForFinished(kGuardMs);
    }
    return -1;
  }

  // Ends this start of the main job as scripts/run's exit does: the client,
  // the service (stopped through the service manager) and the backend. The
  // root keeps everything, for another start on it.
  void endRun() {
    stopClient();
    service_.reset();
    if (backend_.state() != QProcess::NotRunning) {
      backend_.terminate();
      if (!backend_.waitForFinished(kGuardMs)) {
        backend_.kill();
        backend_.waitForFinished(kGuardMs);
      }
    }
    keysLine_.clear();
  }

  static QString fileText(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  // Sets the driver view's string property `name` (one the view leaves
  // empty) in the copy written at `driver`; false when the view has no such
  // empty property or the copy could not be written.
  static bool setDriverProperty(const QString& driver, const char* name, const QString& value) {
    QString text = fileText(driver);
    const QString unset = QStringLiteral(R"(readonly property string %1: "")").arg(name);
    if (!text.contains(unset)) return false;
    text.replace(unset, QStringLiteral(R"(readonly property string %1: "%2")").arg(name, value));
    QFile file(driver);
    const QByteArray bytes = text.toUtf8();
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
  }

  // Copies the driver view `source` into `dir` under its own file name; a
  // build that does not sign in by itself gets the development account's
  // code to type by hand. The copy's path, or empty when it could not be
  // written or the view has no code to fill in.
  static QString writeDriverView(const QString& source, const QString& dir, bool signsInByItself) {
    if (!QDir().mkpath(dir)) return {};
    QString text = fileText(source);
    if (!signsInByItself) {
      const QString unset = QStringLiteral(R"(readonly property string signInCode: "")");
      if (!text.contains(unset)) return {};
      text.replace(unset, QStringLiteral(
                              R"(readonly property string signInCode: "QM-DEV0-0000-0000-0001")"));
    }
    const QString path = dir + QLatin1Char('/') + QFileInfo(source).fileName();
    QFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
    return path;
  }

  // Runs the vault probe `program` with `arguments` in this world's keyring,
  // its output going to `outputName`; that output, or none when it failed.
  std::optional<QString> runVaultProbe(const QString& program, const QStringList& arguments,
                                       const std::string& outputName = "vault_probe.out") {
    const QString out = path(outputName);
    if (!startClient(clientEnvironment(), out, program, arguments)) return std::nullopt;
    // The probe ends by itself once it has answered.
    waitForClientEnd(kGuardMs);
    if (stopClient() != 0) return std::nullopt;
    return fileText(out);
  }

  // The vault's value of `key` read by the probe `program`: the last line of
  // its output (the keyring's session bus may say something first).
  std::optional<QString> readVault(const QString& program, const QString& key) {
    const auto output = runVaultProbe(program, {QStringLiteral("read"), key});
    if (!output) return std::nullopt;
    const QStringList lines = output->trimmed().split(QLatin1Char('\n'));
    return lines.isEmpty() ? QString() : lines.last().trimmed();
  }

 private:
  // Made first and let go last: after the backend and the client have ended.
  DevBackendNetwork network_;
  std::filesystem::path root_;
  KeyringSession keyring_;
  std::string keysLine_;
  std::unique_ptr<InstalledService> service_;
  QProcess backend_;
  QProcess client_;
};

}  // namespace qm::host::testing
