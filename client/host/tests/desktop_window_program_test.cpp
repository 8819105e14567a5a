// The desktop shell's window and quit policy in the installed client, in the
// main job's world on an empty temporary root (the development backend, the
// install steps, the tunnel service through the simulated service manager
// with the engine stand-ins): QuellmarkClient runs offscreen with the shell
// proof switched on and a driver root view that sets the close button's
// action on the Settings page as a person does and then presses the close
// button. The tests watch the window (the driver reports shown and hidden),
// the tray stand-in in the desktop folder, the service's own log and the
// process's end.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <functional>
#include <iostream>

#include "client/host/tests/driver_walk.hpp"
#include "client/host/tests/main_job_world.hpp"
#include "client/host/tests/tray_socket.hpp"

namespace qm::host {
namespace {

using testing::askTray;

constexpr bool kSignsInByItself = QM_CLIENT_SIGNS_IN_BY_ITSELF;
constexpr char kHandSignInCode[] = "QM-DEV0-0000-0000-0001";
// Guards against a hung walk only; nothing is timed.
constexpr int kWalkGuardMs = 120000;

// Polls `done` until it holds or the walk's guard runs out.
bool waitUntil(const std::function<bool()>& done, int guardMs = kWalkGuardMs) {
  return testing::waitUntil(done, guardMs);
}

struct DriverOptions {
  QString closeAction;  // "", "Hide", "Keep open", "Quit"
  bool startMinimized = false;
  bool closeWhenReady = false;
  // Not empty: back on home, the close button is pressed once home shows it.
  QString closeOnHomeText{};
};

bool replaceOnce(QString& text, const QString& from, const QString& to) {
  if (!text.contains(from)) return false;
  text.replace(from, to);
  return true;
}

QString writeDriver(const QString& dir, const QString& name, const DriverOptions& options) {
  if (!QDir().mkpath(dir)) return {};
  QString text = testing::MainJobWorld::fileText(QStringLiteral(QM_DESKTOP_WINDOW_DRIVER));
  bool ok = true;
  if (!kSignsInByItself) {
    ok &= replaceOnce(text, QStringLiteral(R"(readonly property string signInCode: "")"),
                      QStringLiteral(R"(readonly property string signInCode: "%1")")
                          .arg(QLatin1String(kHandSignInCode)));
  }
  ok &= replaceOnce(
      text, QStringLiteral(R"(readonly property string closeAction: "")"),
      QStringLiteral(R"(readonly property string closeAction: "%1")").arg(options.closeAction));
  if (options.startMinimized) {
    ok &= replaceOnce(text, QStringLiteral("readonly property bool startMinimized: false"),
                      QStringLiteral("readonly property bool startMinimized: true"));
  }
  if (options.closeWhenReady) {
    ok &= replaceOnce(text, QStringLiteral("readonly property bool closeWhenReady: false"),
                      QStringLiteral("readonly property bool closeWhenReady: true"));
  }
  if (!options.closeOnHomeText.isEmpty()) {
    ok &= replaceOnce(text, QStringLiteral(R"(readonly property string closeOnHomeText: "")"),
                      QStringLiteral(R"(readonly property string closeOnHomeText: "%1")")
                          .arg(options.closeOnHomeText));
  }
  if (!ok) return {};
  const QString path = dir + QLatin1Char('/') + name;
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  return path;
}

QList<QJsonObject> proofEvents(const QString& file) {
  QList<QJsonObject> events;
  for (const QString& line :
       testing::MainJobWorld::fileText(file).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    events << QJsonDocument::fromJson(line.toUtf8()).object();
  }
  return events;
}

QList<QJsonObject> proofsNamed(const QString& file, const QString& event) {
  QList<QJsonObject> found;
  for (const auto& object : proofEvents(file)) {
    if (object.value(QLatin1String("event")).toString() == event) found << object;
  }
  return found;
}

// One start of the installed client in a world, with its own output, proof
// folder and driver.
class ClientRun {
 public:
  ClientRun(testing::MainJobWorld& world, const QString& name, const DriverOptions& options,
            const QStringList& arguments = {})
      : world_(world) {
    driver_ = writeDriver(world.path("driver"), name + QStringLiteral(".qml"), options);
    proofDir_ = world.path("proof-" + name.toStdString());
    output_ = world.path(name.toStdString() + ".out");
    desktop_ = QString::fromStdString(world.service()->var("QUELLMARK_DESKTOP_DIR").native());
    if (driver_.isEmpty()) return;
    QProcessEnvironment env = world.driverEnvironment(driver_);
    env.insert(QStringLiteral("QUELLMARK_DESKTOP_SHELL_PROOF_DIR"), proofDir_);
    started_ = world.startClient(env, output_, {}, arguments);
  }
  bool started() const { return started_; }
  QString proof() const { return proofDir_ + QStringLiteral("/windows-shell-proof.jsonl"); }
  QString output() const { return testing::MainJobWorld::fileText(output_); }
  bool said(const QString& line) const { return output().contains(line); }
  // The driver's last report of the window.
  QString windowState() const {
    const QString text = output();
    const qsizetype at = text.lastIndexOf(QLatin1String("window-driver: window: "));
    if (at < 0) return {};
    return text.mid(at + 23).section(QLatin1Char('\n'), 0, 0).trimmed();
  }
  bool waitFor(const QString& line) const {
    return waitUntil([&] { return !world_.clientRunning() || said(line); }) && said(line);
  }
  QString trayFile() const {
    const QStringList trays =
        QDir(desktop_).entryList({QStringLiteral("tray-*.json")}, QDir::Files);
    return trays.size() == 1 ? desktop_ + QLatin1Char('/') + trays.front() : QString();
  }
  QString traySocket() const {
    QString file = trayFile();
    return file.isEmpty() ? QString() : file.chopped(5) + QStringLiteral(".sock");
  }
  QStringList trayEntries() const {
    return QDir(desktop_).entryList({QStringLiteral("tray-*")},
                                    QDir::Files | QDir::System | QDir::Hidden);
  }
  std::string seen() const {
    return "client output (end):\n" + output().right(4000).toStdString() + "\nproof (end):\n" +
           testing::MainJobWorld::fileText(proof()).right(3000).toStdString() +
           "\ndesktop folder: " +
           QDir(desktop_)
               .entryList(QDir::Files | QDir::System)
               .join(QLatin1Char(' '))
               .toStdString();
  }

 private:
  testing::MainJobWorld& world_;
  QString driver_;
  QString proofDir_;
  QString output_;
  QString desktop_;
  bool started_ = false;
};

// Waits for the client's own end (not a TERM); its exit code, or -1.
int waitForEnd(testing::MainJobWorld& world) {
  return world.waitForClientEnd(kWalkGuardMs).value_or(-1);
}

// True when the client is still running after `ms`.
bool stillRunningAfter(testing::MainJobWorld& world, int ms) {
  return !world.waitForClientEnd(ms).has_value();
}

// The installed registry tool with the client's environment; its output.
QString reg(testing::MainJobWorld& world, const QStringList& arguments, int* exitCode) {
  QProcess tool;
  tool.setProcessEnvironment(world.clientEnvironment());
  tool.setProcessChannelMode(QProcess::MergedChannels);
  const QString program = QString::fromStdString(
      (world.service()->var("SystemRoot") / "System32" / "reg.exe").native());
  tool.start(program, arguments);
  if (!tool.waitForFinished(30000)) {
    *exitCode = -1;
    return QStringLiteral("<reg did not finish>");
  }
  *exitCode = tool.exitCode();
  return QString::fromUtf8(tool.readAll());
}

const QString kRunKey = QStringLiteral(R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)");

TEST(DesktopWindowProgramTest,
     TheCloseButtonFollowsItsSettingTermEndsEveryOneAndLoginStartsHidden) {
  testing::MainJobWorld world("qm-window-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  {
    // Hide (the default): the window hides, the client and its tray stay.
    ClientRun run(world, QStringLiteral("hide"), {QStringLiteral("Hide"), false, true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: close requested"))) << run.seen();
    EXPECT_TRUE(waitUntil([&] { return run.windowState() == QLatin1String("hidden"); }))
        << run.seen();
    EXPECT_TRUE(stillRunningAfter(world, 1500)) << run.seen();
    EXPECT_EQ(run.windowState(), QStringLiteral("hidden")) << run.seen();
    EXPECT_FALSE(run.trayFile().isEmpty()) << run.seen();
    EXPECT_FALSE(proofsNamed(run.proof(), QStringLiteral("window_hide_done")).isEmpty())
        << run.seen();
    EXPECT_EQ(world.stopClient(), 0) << run.seen();
    EXPECT_TRUE(run.trayEntries().isEmpty()) << run.seen();
  }
  {
    // Keep open: the close changes nothing.
    ClientRun run(world, QStringLiteral("keep"), {QStringLiteral("Keep open"), false, true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: close requested"))) << run.seen();
    EXPECT_TRUE(waitUntil([&] {
      return !proofsNamed(run.proof(), QStringLiteral("window_close_keep_visible")).isEmpty();
    })) << run.seen();
    EXPECT_TRUE(stillRunningAfter(world, 1500)) << run.seen();
    EXPECT_EQ(run.windowState(), QStringLiteral("shown")) << run.seen();
    EXPECT_EQ(world.stopClient(), 0) << run.seen();
  }
  {
    // Quit: the process ends with 0 and takes its tray along.
    ClientRun run(world, QStringLiteral("quit"), {QStringLiteral("Quit"), false, true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: close requested"))) << run.seen();
    EXPECT_EQ(waitForEnd(world), 0) << run.seen();
    EXPECT_TRUE(run.trayEntries().isEmpty()) << run.seen();
    EXPECT_FALSE(
        proofsNamed(run.proof(), QStringLiteral("tray_exit_force_process_termination")).isEmpty())
        << run.seen();
  }
  {
    // With Quit set, TERM still ends the client with 0; start minimised is
    // switched on for the login start below.
    ClientRun run(world, QStringLiteral("term-quit"), {QString(), true, false});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: settings ready"))) << run.seen();
    EXPECT_EQ(world.stopClient(), 0) << run.seen();
  }
  {
    // A Run value made before the login switch existed: the quoted program.
    const QString program =
        QFileInfo(QString::fromStdString(world.service()->admitted().native())).canonicalFilePath();
    int code = -1;
    const QString quoted = QLatin1Char('"') + program + QLatin1Char('"');
    const QString added =
        reg(world,
            {QStringLiteral("add"), kRunKey, QStringLiteral("/v"), QStringLiteral("Quellmark"),
             QStringLiteral("/t"), QStringLiteral("REG_SZ"), QStringLiteral("/d"), quoted,
             QStringLiteral("/f")},
            &code);
    ASSERT_EQ(code, 0) << added.toStdString();

    ClientRun run(world, QStringLiteral("login"), {}, {QStringLiteral("--quellmark-login")});
    ASSERT_TRUE(run.started());
    EXPECT_TRUE(waitUntil([&] {
      return !proofsNamed(run.proof(), QStringLiteral("startup_window_policy_hide_to_tray"))
                  .isEmpty();
    })) << run.seen();
    EXPECT_TRUE(waitUntil([&] { return run.windowState() == QLatin1String("hidden"); }))
        << run.seen();
    QThread::msleep(2000);
    EXPECT_EQ(run.windowState(), QStringLiteral("hidden")) << run.seen();
    EXPECT_FALSE(run.trayFile().isEmpty()) << run.seen();
    QString queried;
    EXPECT_TRUE(waitUntil([&] {
      queried =
          reg(world,
              {QStringLiteral("query"), kRunKey, QStringLiteral("/v"), QStringLiteral("Quellmark")},
              &code);
      return queried.contains(quoted + QStringLiteral(" --quellmark-login"));
    })) << queried.toStdString();
    EXPECT_EQ(world.stopClient(), 0) << run.seen();
  }
}

// Waits for the driver's settings and the tray, then connects from the tray
// menu until the tray says so.
void connectFromTheTray(const ClientRun& run) {
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: settings ready"))) << run.seen();
  ASSERT_TRUE(waitUntil([&] { return !run.trayFile().isEmpty(); })) << run.seen();
  EXPECT_EQ(askTray(run.traySocket(), R"({"request":"menu","key":"connect"})"),
            QByteArray(R"({"ok":true})"));
  ASSERT_TRUE(waitUntil([&] {
    return QJsonDocument::fromJson(testing::MainJobWorld::fileText(run.trayFile()).toUtf8())
               .object()
               .value(QLatin1String("tooltip"))
               .toString() == QLatin1String("Quellmark VPN - Connected");
  })) << run.seen();
}

TEST(DesktopWindowProgramTest, TrayExitWhileConnectedDisconnectsOnceAndEndsWithZero) {
  testing::MainJobWorld world("qm-exit-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  ClientRun run(world, QStringLiteral("exit"), {});
  ASSERT_NO_FATAL_FAILURE(connectFromTheTray(run));
  const QString traySocket = run.traySocket();

  EXPECT_EQ(askTray(traySocket, R"({"request":"menu","key":"exit"})"),
            QByteArray(R"({"ok":true})"));
  EXPECT_EQ(waitForEnd(world), 0) << run.seen();
  EXPECT_TRUE(run.trayEntries().isEmpty()) << run.seen();
  const std::string service = world.service()->output();
  std::size_t disconnects = 0;
  for (std::size_t at = service.find("\"event_name\":\"DisconnectRequested\"");
       at != std::string::npos;
       at = service.find("\"event_name\":\"DisconnectRequested\"", at + 1)) {
    ++disconnects;
  }
  EXPECT_EQ(disconnects, 1u) << service.substr(service.size() > 3000 ? service.size() - 3000 : 0);
  const auto done = proofsNamed(run.proof(), QStringLiteral("tray_exit_ready_reached"));
  ASSERT_EQ(done.size(), 1) << run.seen();
  EXPECT_EQ(done.front().value(QLatin1String("phase")).toString(), QStringLiteral("idle"));
  if (HasFailure()) std::cerr << run.seen() << std::endl;
}

// What home's title and the tray say of a stopped tunnel service.
const QString kServiceNotRunning = QStringLiteral("The VPN service isn’t running");
// A quit with the service stopped has no disconnect to wait for: it ends as
// when idle, in a few seconds and far inside the minute a wait for the
// tunnel would take.
constexpr int kQuitWithoutWaitMs = 15000;

// Stops the service under the connected client and waits until the tray
// shows it as the service that is not running.
void stopTheServiceUnderTheTunnel(testing::MainJobWorld& world, const ClientRun& run) {
  const QString trayFile = run.trayFile();
  ASSERT_EQ(world.service()->stop(), 0);
  ASSERT_TRUE(waitUntil([&] {
    const QJsonObject tray =
        QJsonDocument::fromJson(testing::MainJobWorld::fileText(trayFile).toUtf8()).object();
    return tray.value(QLatin1String("tooltip")).toString() ==
               QStringLiteral("Quellmark VPN - ") + kServiceNotRunning &&
           tray.value(QLatin1String("icon"))
               .toString()
               .endsWith(QLatin1String("tray_icon_action_required.ico"));
  })) << run.seen()
      << testing::MainJobWorld::fileText(trayFile).toStdString();
}

// A stopped service holds no tunnel and answers no disconnect: the quit asks
// for none, waits for nothing and ends the client with 0, taking its tray.
void expectAQuitWithoutADisconnect(testing::MainJobWorld& world, const ClientRun& run) {
  EXPECT_EQ(world.waitForClientEnd(kQuitWithoutWaitMs).value_or(-1), 0) << run.seen();
  EXPECT_TRUE(proofsNamed(run.proof(), QStringLiteral("tray_exit_disconnect_requested")).isEmpty())
      << run.seen();
  EXPECT_TRUE(proofsNamed(run.proof(), QStringLiteral("tray_exit_wait_begin")).isEmpty())
      << run.seen();
  EXPECT_EQ(proofsNamed(run.proof(), QStringLiteral("tray_exit_no_disconnect_needed")).size(), 1)
      << run.seen();
  EXPECT_FALSE(run.said(QStringLiteral("exit cancelled"))) << run.seen();
  EXPECT_FALSE(run.said(QStringLiteral("LeakSanitizer"))) << run.seen();
  EXPECT_TRUE(run.trayEntries().isEmpty()) << run.seen();
}

TEST(DesktopWindowProgramTest, TrayExitWithTheServiceStoppedEndsTheClientWithinSeconds) {
  testing::MainJobWorld world("qm-exit-stopped-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  ClientRun run(world, QStringLiteral("exit-stopped"), {});
  ASSERT_NO_FATAL_FAILURE(connectFromTheTray(run));
  const QString traySocket = run.traySocket();
  ASSERT_NO_FATAL_FAILURE(stopTheServiceUnderTheTunnel(world, run));
  // The client may end before it answers: its tray goes with it.
  const QByteArray answer = askTray(traySocket, R"({"request":"menu","key":"exit"})");
  EXPECT_TRUE(answer == QByteArray(R"({"ok":true})") || answer.isEmpty()) << answer.toStdString();
  expectAQuitWithoutADisconnect(world, run);
  if (HasFailure()) std::cerr << run.seen() << std::endl;
}

TEST(DesktopWindowProgramTest, AQuitCloseWithTheServiceStoppedEndsTheClientWithinSeconds) {
  testing::MainJobWorld world("qm-close-stopped-prog");
  ASSERT_FALSE(world.root().empty());
  const QString startError = world.startBackendAndService();
  ASSERT_TRUE(startError.isEmpty()) << startError.toStdString();

  // The close button set to Quit, pressed once home names the stopped
  // service in its title.
  DriverOptions options{QStringLiteral("Quit")};
  options.closeOnHomeText = kServiceNotRunning;
  ClientRun run(world, QStringLiteral("close-stopped"), options);
  ASSERT_NO_FATAL_FAILURE(connectFromTheTray(run));
  ASSERT_NO_FATAL_FAILURE(stopTheServiceUnderTheTunnel(world, run));
  ASSERT_TRUE(run.waitFor(QStringLiteral("window-driver: step: close requested"))) << run.seen();
  expectAQuitWithoutADisconnect(world, run);
  EXPECT_EQ(proofsNamed(run.proof(), QStringLiteral("window_close_exit_requested")).size(), 1)
      << run.seen();
  if (HasFailure()) std::cerr << run.seen() << std::endl;
}

}  // namespace
}  // namespace qm::host
