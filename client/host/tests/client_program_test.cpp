// The real QuellmarkClient, offscreen, on an empty temporary root: a first
// start stays up with its window listed and runs the client module's start-up;
// a second start hands over and exits 0; a root view that cannot load exits
// 1 saying why; SIGTERM closes the window and exits 0; the first frame is drawn in the
// background of the desktop's brightness setting.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "client/host/platform/desktop_windows.hpp"

namespace qm::host {
namespace {

using platform::ShowCommand;
using platform::ShowState;
using platform::WindowHandle;

// Waits for an outside process; the guard only ends a hung test.
constexpr int kGuardMs = 30000;

constexpr auto kOwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

class ClientProgram {
 public:
  ClientProgram() {
    EXPECT_TRUE(root_.isValid());
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env_.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
    env_.insert(QStringLiteral("TMP"), root_.path());
    env_.remove(QStringLiteral("TEMP"));
    env_.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    // Without a runtime folder Qt makes one in the temporary folder: the
    // root's, not the shared one.
    env_.insert(QStringLiteral("TMPDIR"), root_.path());
    env_.insert(QStringLiteral("HOME"), root_.filePath(QStringLiteral("home")));
    env_.insert(QStringLiteral("QUELLMARK_DESKTOP_DIR"), desktopDir());
    // Nothing the client finds may lie outside the root: no machine-wide
    // service pipe or simulation state, no data directories of the person
    // running the tests. The paths named here are not created.
    env_.insert(QStringLiteral("QUELLMARK_PIPE_DIR"), root_.filePath(QStringLiteral("pipes")));
    env_.insert(QStringLiteral("QUELLMARK_SIM_DIR"), root_.filePath(QStringLiteral("sim")));
    for (const char* key : {"QUELLMARK_SIM_SERVICE", "PROGRAMDATA", "XDG_DATA_HOME",
                            "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      env_.remove(QString::fromLatin1(key));
    }
    env_.remove(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"));
    for (const char* key : {"QUELLMARK_WINDOWS_SHELL_PROOF_DIR",
                            "QUELLMARK_DESKTOP_SHELL_PROOF_DIR", "QUELLMARK_WINDOWS_DISABLE_SHELL",
                            "QUELLMARK_NATIVE_STABLE_SMOKE", "QUELLMARK_NATIVE_AWG_SMOKE"}) {
      env_.remove(QString::fromLatin1(key));
    }
  }
  ~ClientProgram() {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(kGuardMs);
      }
    }
  }

  QString desktopDir() const { return root_.filePath(QStringLiteral("desktop")); }
  QString path(const QString& name) const { return root_.filePath(name); }
  void setEnv(const QString& key, const QString& value) { env_.insert(key, value); }

  void unsetEnv(const QString& key) { env_.remove(key); }

  QProcess& start(const QStringList& arguments = {},
                  const QString& program = QStringLiteral(QM_CLIENT_PROGRAM)) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(env_);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->start(program, arguments);
    EXPECT_TRUE(process->waitForStarted(kGuardMs));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }

  static int exitCodeOf(QProcess& process) {
    if (!process.waitForFinished(kGuardMs)) return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
  }

  // The running window of `process`, once the desktop in `directory` lists it.
  std::optional<WindowHandle> waitForWindow(QProcess& process, QString directory = {}) {
    auto desktop =
        platform::makeLocalDesktopWindows(directory.isEmpty() ? desktopDir() : directory);
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && process.state() == QProcess::Running) {
      for (const WindowHandle& w : desktop->topLevelWindows()) {
        if (desktop->isWindow(w) &&
            desktop->windowProcessId(w) == static_cast<std::uint32_t>(process.processId())) {
          return w;
        }
      }
      QThread::msleep(20);
    }
    return std::nullopt;
  }

  // Waits until the start-up's last log line is written: the tunnel
  // controller's first host read, which fails here (no service). A line still
  // being appended when the process ends would be reported as a leak.
  void waitForSettledStart() {
    waitForLogLine(QStringLiteral("TunnelController: Initial host snapshot read failed"));
  }

  // Waits until the client's diagnostic log holds `line`; returns the log.
  QString waitForLogLine(const QString& line) {
    return waitForLine(QStringLiteral("qm_client.log"), line);
  }

  // Waits until the file at `name` under the root holds `line`; returns its text.
  QString waitForLine(const QString& name, const QString& line) {
    QDeadlineTimer guard(kGuardMs);
    QString text;
    while (!guard.hasExpired()) {
      QFile log(root_.filePath(name));
      if (log.open(QIODevice::ReadOnly)) text = QString::fromUtf8(log.readAll());
      if (text.contains(line)) return text;
      QThread::msleep(20);
    }
    return text;
  }

 private:
  QTemporaryDir root_;
  QProcessEnvironment env_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST(ClientProgramTest, AFirstStartStaysUpAndASecondStartHandsOver) {
  ClientProgram program;
  QProcess& first = program.start();
  const auto window = program.waitForWindow(first);
  ASSERT_TRUE(window.has_value()) << first.readAll().toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  // A window answers on its program's event loop, which a loaded machine may
  // keep busy with the start-up for longer than a caller waits.
  program.waitForSettledStart();

  // The first window is maximized; a second start at sign-in leaves it so.
  auto desktop = platform::makeLocalDesktopWindows(program.desktopDir());
  desktop->showWindow(*window, ShowCommand::showMaximized);
  EXPECT_EQ(desktop->windowPlacement(*window), std::optional<ShowState>(ShowState::maximized));
  const QStringList seconds[] = {{"--quellmark-login"}, {}, {"quellmark://open"}};
  for (const QStringList& arguments : seconds) {
    QProcess& second = program.start(arguments);
    EXPECT_EQ(ClientProgram::exitCodeOf(second), 0) << arguments.join(u' ').toStdString();
    EXPECT_EQ(desktop->windowPlacement(*window), std::optional<ShowState>(ShowState::maximized));
  }
  EXPECT_EQ(first.state(), QProcess::Running);
  EXPECT_EQ(desktop->topLevelWindows(), std::vector<WindowHandle>{*window});

  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
  EXPECT_TRUE(desktop->topLevelWindows().empty());
}

// Reinstalling replaces the executable under the running client; a start
// of the new one must still find the old one's window.
TEST(ClientProgramTest, AStartAfterTheExecutableWasReplacedHandsOver) {
  ClientProgram program;
  ASSERT_TRUE(QDir().mkpath(program.path(QStringLiteral("bin"))));
  const QString installed = program.path(QStringLiteral("bin/QuellmarkClient.exe"));
  const QString staged = program.path(QStringLiteral("bin/QuellmarkClient.exe.new"));
  ASSERT_TRUE(QFile::copy(QStringLiteral(QM_CLIENT_PROGRAM), installed));
  QProcess& first = program.start({"--quellmark-login"}, installed);
  ASSERT_TRUE(program.waitForWindow(first).has_value()) << first.readAll().toStdString();
  ASSERT_TRUE(QFile::copy(QStringLiteral(QM_CLIENT_PROGRAM), staged));
  ASSERT_EQ(
      ::rename(QFile::encodeName(staged).constData(), QFile::encodeName(installed).constData()), 0);

  QProcess& second = program.start({"--quellmark-login"}, installed);
  EXPECT_EQ(ClientProgram::exitCodeOf(second), 0) << second.readAll().toStdString();
  EXPECT_EQ(first.state(), QProcess::Running);
  program.waitForSettledStart();
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

// Without a runtime folder the live windows would go to the shared temporary
// folder, where another account may have made the folder first.
TEST(ClientProgramTest, AWindowFolderOpenToOthersIsRefusedWithAMessage) {
  ClientProgram program;
  program.unsetEnv(QStringLiteral("QUELLMARK_DESKTOP_DIR"));
  program.setEnv(QStringLiteral("TMPDIR"), program.path(QStringLiteral("tmp")));
  const QString planted = program.path(QStringLiteral("tmp/quellmark-desktop-%1").arg(::geteuid()));
  ASSERT_TRUE(QDir().mkpath(planted));
  ASSERT_EQ(::chmod(QFile::encodeName(planted).constData(), 01777), 0);
  const QString fallback = program.path(QStringLiteral("home/.local/state/quellmark-desktop"));

  QProcess& first = program.start({"--quellmark-login"});
  ASSERT_TRUE(program.waitForWindow(first, fallback).has_value()) << first.readAll().toStdString();
  const QString message =
      QStringLiteral("Window folder %1 is not a private folder of this user").arg(planted);
  EXPECT_TRUE(program.waitForLogLine(message).contains(message));
  EXPECT_TRUE(QDir(planted).isEmpty());
  // A second start looks in the same place and hands over.
  QProcess& second = program.start({"--quellmark-login"});
  EXPECT_EQ(ClientProgram::exitCodeOf(second), 0);
  EXPECT_TRUE(QString::fromLocal8Bit(second.readAll()).contains(message));
  program.waitForSettledStart();
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

// A window folder named by hand that others may enter, such as the temporary
// folder itself, is never changed: the client says why it cannot start.
TEST(ClientProgramTest, AGivenWindowFolderOpenToOthersIsLeftAsItIsAndRefused) {
  ClientProgram program;
  const QString open = program.path(QStringLiteral("shared-tmp"));
  ASSERT_TRUE(QDir().mkdir(open));
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 01777), 0);
  program.setEnv(QStringLiteral("QUELLMARK_DESKTOP_DIR"), open);

  QProcess& first = program.start({"--quellmark-login"});
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 1);
  const QString message = QStringLiteral(
                              "Window folder %1 cannot be used: not a private folder "
                              "of this user (owner %2, mode 1777)")
                              .arg(open)
                              .arg(::geteuid());
  EXPECT_TRUE(QString::fromLocal8Bit(first.readAll()).contains(message)) << message.toStdString();
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(open).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_TRUE(QDir(open).isEmpty());
}

// A temporary folder that does not exist (a stale TMPDIR) leaves no shared
// folder to use: the client says so and keeps its windows in its own folder.
TEST(ClientProgramTest, AMissingTemporaryFolderGivesAMessageAndAPrivateWindowFolder) {
  ClientProgram program;
  program.unsetEnv(QStringLiteral("QUELLMARK_DESKTOP_DIR"));
  const QString missing = program.path(QStringLiteral("gone/tmp"));
  program.setEnv(QStringLiteral("TMPDIR"), missing);
  const QString fallback = program.path(QStringLiteral("home/.local/state/quellmark-desktop"));

  QProcess& first = program.start({"--quellmark-login"});
  ASSERT_TRUE(program.waitForWindow(first, fallback).has_value()) << first.readAll().toStdString();
  const QString message =
      QStringLiteral("Temporary folder %1 does not exist; window folder %2 is used instead")
          .arg(missing, fallback);
  EXPECT_TRUE(program.waitForLogLine(message).contains(message));
  program.waitForSettledStart();
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

TEST(ClientProgramTest, ALaterStartsLinkReachesTheRunningClientsDeepLinkService) {
  ClientProgram program;
  QProcess& first = program.start({"--quellmark-login"});
  ASSERT_TRUE(program.waitForWindow(first).has_value()) << first.readAll().toStdString();
  program.waitForSettledStart();
  QProcess& second = program.start({"quellmark://open"});
  EXPECT_EQ(ClientProgram::exitCodeOf(second), 0);
  const QString line =
      QStringLiteral("Host: a later start's launch reached the deep-link service (arguments: 1)");
  EXPECT_TRUE(program.waitForLogLine(line).contains(line));
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

TEST(ClientProgramTest, ALaterStartsSignInCallbackReachesTheBrowserSignIn) {
  ClientProgram program;
  QProcess& first = program.start({"--quellmark-login"});
  ASSERT_TRUE(program.waitForWindow(first).has_value()) << first.readAll().toStdString();
  program.waitForSettledStart();
  QProcess& second = program.start({"quellmark://auth/callback?code=abc&state=S"});
  EXPECT_EQ(ClientProgram::exitCodeOf(second), 0);
  const QString line = QStringLiteral("browserAuth.cache: observed quellmark://auth/callback");
  const QString log = program.waitForLogLine(line);
  EXPECT_TRUE(log.contains(line));
  EXPECT_FALSE(log.contains(QStringLiteral("code=abc")));
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

TEST(ClientProgramTest, AFirstStartRunsTheClientModuleStartUpWithoutErrors) {
  ClientProgram program;
  QProcess& first = program.start({"--quellmark-login"});
  ASSERT_TRUE(program.waitForWindow(first).has_value());
  const QString log =
      program.waitForLogLine(QStringLiteral("Bootstrap: apple_storekit_startup skipped"));
  for (const char* line :
       {"Bootstrap: load_environment done", "Bootstrap: environment validation passed",
        "Vault ready", "Bootstrap: create_secure_vault done",
        "Bootstrap: create_tunnel_bridge done", "TunnelBridge ready",
        "Bootstrap: ready_before_run_app",
        "Bootstrap: apple_storekit_startup skipped platform=windows"}) {
    EXPECT_TRUE(log.contains(QString::fromLatin1(line))) << line << "\n" << log.toStdString();
  }
  for (const char* bad : {"ErrorHook", "Unhandled"}) {
    EXPECT_FALSE(log.contains(QString::fromLatin1(bad))) << bad << "\n" << log.toStdString();
  }
  // This program runs without a session bus, so the vault has no secure
  // storage: restoring a session fails for that reason and for no other.
  for (const QString& line : log.split(QLatin1Char('\n'))) {
    if (line.contains(QLatin1String("FAILED"))) {
      EXPECT_TRUE(line.contains(QLatin1String("SecureStorageException"))) << line.toStdString();
    }
  }
  program.waitForSettledStart();
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

// The shell start-up proof's steps, without their time stamps.
QStringList shellSteps(const QString& text) {
  QStringList steps;
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    steps << line.section(QLatin1Char(' '), 1);
  }
  return steps;
}

TEST(ClientProgramTest, TheRootStateStartsTheDesktopShellAfterTheFirstFrame) {
  // Unset, "0" and "off" all leave the shell on.
  for (const char* value : {"", "0", "off"}) {
    ClientProgram program;
    program.setEnv(QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR"),
                   program.path(QStringLiteral("proof")));
    if (*value)
      program.setEnv(QStringLiteral("QUELLMARK_WINDOWS_DISABLE_SHELL"), QLatin1String(value));
    QProcess& first = program.start();
    const QString text = program.waitForLine(QStringLiteral("proof/windows-shell-startup.log"),
                                             QStringLiteral("shell_start_done"));
    // The root state's own steps up to the end of the start; the
    // integration's (its start and the tray's creation) run between the type
    // line and the end, the window's start-up policy after it.
    const QStringList steps = shellSteps(text);
    QStringList rootSteps;
    for (const QString& step : steps) {
      if (!step.startsWith(QLatin1String("integration_")) &&
          !step.startsWith(QLatin1String("tray_")))
        rootSteps << step;
      if (step == QLatin1String("shell_start_done")) break;
    }
    const auto at = [&steps](const QString& prefix) {
      for (qsizetype i = 0; i < steps.size(); ++i) {
        if (steps[i].startsWith(prefix)) return i;
      }
      return qsizetype(-1);
    };
    EXPECT_GT(at(QStringLiteral("integration_start_entered")),
              at(QStringLiteral("shell_integration_type")));
    EXPECT_GT(at(QStringLiteral("integration_tray_synced")),
              at(QStringLiteral("integration_shell_started")));
    EXPECT_GT(at(QStringLiteral("shell_start_done")), at(QStringLiteral("integration_tray_synced")))
        << text.toStdString();
    EXPECT_EQ(
        rootSteps,
        (QStringList{QStringLiteral("init_state"), QStringLiteral("shell_start_post_frame"),
                     QStringLiteral("desktop_window_contract_applied "
                                    "details=default=1040.0x720.0 min=420.0x620.0"),
                     QStringLiteral("shell_start_begin"),
                     QStringLiteral("shell_integration_type details=TrayDesktopShellIntegration"),
                     QStringLiteral("shell_start_done")}))
        << value << "\n"
        << text.toStdString();
    // The session's proof goes to the same folder, each line starting with
    // the running program's own record.
    const QString proof = program.waitForLine(QStringLiteral("proof/windows-shell-proof.jsonl"),
                                              QStringLiteral("\"event\":\"auth_state_changed\""));
    QByteArray line;
    for (const QString& l : proof.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      if (l.contains(QStringLiteral("auth_state_changed"))) {
        line = l.toUtf8();
        break;
      }
    }
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    EXPECT_EQ(record.keys().size(), 9) << line.toStdString();
    EXPECT_TRUE(line.startsWith("{\"timestamp\":")) << line.toStdString();
    EXPECT_EQ(record.value(QStringLiteral("pid")).toInteger(), first.processId());
    EXPECT_TRUE(record.value(QStringLiteral("resolved_executable"))
                    .toString()
                    .endsWith(QStringLiteral("/QuellmarkClient.exe")));
    EXPECT_FALSE(record.value(QStringLiteral("current_directory")).toString().isEmpty());
    program.waitForSettledStart();
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
  }
}

// The program's own root view inside a stand-in root that saves the first
// frame the window shows, so the picture is the one the program drew.
QString firstFrameRootView(const QString& png) {
  return QStringLiteral(R"(import QtQuick
Item {
    id: root
    property bool saved: false
    Loader {
        anchors.fill: parent
        source: "qrc:/qt/qml/Quellmark/Client/RootView.qml"
    }
    Connections {
        target: root.Window.window
        function onFrameSwapped() {
            if (root.saved)
                return;
            root.saved = true;
            root.grabToImage(function(result) { result.saveToFile("%1"); });
        }
    }
}
)")
      .arg(png);
}

TEST(ClientProgramTest, TheFirstFrameIsDrawnInTheBackgroundOfTheDesktopsBrightness) {
  struct Case {
    const char* registry;  // the desktop's registry.json; null: none
    QRgb background;
  };
  const Case cases[] = {
      {nullptr, 0xFFF2F3F6},
      {R"({"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize": )"
       R"({"AppsUseLightTheme": 0}})",
       0xFF0B0D12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registry ? c.registry : "no registry");
    ClientProgram program;
    if (c.registry) {
      // The person's own desktop folder, private as the install steps make it.
      ASSERT_TRUE(QDir().mkdir(program.desktopDir(), kOwnerOnly));
      QFile registry(program.desktopDir() + QStringLiteral("/registry.json"));
      ASSERT_TRUE(registry.open(QIODevice::WriteOnly));
      registry.write(c.registry);
    }
    const QString png = program.path(QStringLiteral("first_frame.png"));
    const QString view = program.path(QStringLiteral("FirstFrame.qml"));
    {
      QFile file(view);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(firstFrameRootView(png).toUtf8());
    }
    program.setEnv(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"), view);
    QProcess& first = program.start();
    QDeadlineTimer guard(kGuardMs);
    QImage frame;
    while (!guard.hasExpired() && frame.isNull()) {
      QThread::msleep(20);
      if (QFile::exists(png)) frame.load(png);
    }
    ASSERT_FALSE(frame.isNull()) << first.readAll().toStdString();
    EXPECT_EQ(frame.size(), QSize(1040, 720));
    EXPECT_EQ(frame.pixel(2, 2), c.background);
    EXPECT_EQ(frame.pixel(frame.width() - 3, frame.height() - 3), c.background);
    program.waitForSettledStart();
    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
  }
}

TEST(ClientProgramTest, TheDesktopShellSwitchedOffStartsNoTray) {
  ClientProgram program;
  program.setEnv(QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR"),
                 program.path(QStringLiteral("proof")));
  program.setEnv(QStringLiteral("QUELLMARK_WINDOWS_DISABLE_SHELL"), QStringLiteral(" Yes "));
  QProcess& first = program.start();
  const QString disabled = QStringLiteral(
      "desktop_shell_disabled details=reason=QUELLMARK_WINDOWS_DISABLE_SHELL value= Yes ");
  const QString text =
      program.waitForLine(QStringLiteral("proof/windows-shell-startup.log"), disabled);
  // The switch-off is the last step: nothing of the window contract or the tray follows.
  EXPECT_EQ(shellSteps(text), (QStringList{QStringLiteral("init_state"),
                                           QStringLiteral("shell_start_post_frame"), disabled}))
      << text.toStdString();
  program.waitForSettledStart();
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 0);
}

// The program says why on standard error and in its log: each QML error with
// its file and line, and nothing is left on the desktop.
TEST(ClientProgramTest, ARootViewThatCannotLoadSaysWhyAndExitsOne) {
  const struct {
    const char* view;
    const char* error;  // what standard error and the log name
  } cases[] = {
      {"import QtQuick\nItem { not qml at all\n", "Broken.qml:2 Expected token `:'"},
      {"import QtQuick\nimport Quellmark.UiKit\nItem {\n    CalyraNoSuchControl {}\n}\n",
       "Broken.qml:4 CalyraNoSuchControl is not a type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ClientProgram program;
    const QString broken = program.path(QStringLiteral("Broken.qml"));
    {
      QFile file(broken);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(c.view);
    }
    program.setEnv(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"), broken);
    QProcess& first = program.start();
    EXPECT_EQ(ClientProgram::exitCodeOf(first), 1);
    const QString output = QString::fromLocal8Bit(first.readAll());
    const QString why =
        QStringLiteral("the main window could not be created: its root view did not load");
    EXPECT_TRUE(output.contains(why)) << output.toStdString();
    EXPECT_TRUE(output.contains(QString::fromLatin1(c.error))) << output.toStdString();
    QFile log(program.path(QStringLiteral("qm_client.log")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(log.readAll());
    EXPECT_TRUE(logged.contains(why)) << logged.toStdString();
    EXPECT_TRUE(logged.contains(QString::fromLatin1(c.error))) << logged.toStdString();
    auto desktop = platform::makeLocalDesktopWindows(program.desktopDir());
    EXPECT_TRUE(desktop->topLevelWindows().empty());
  }
}

// A lab run of the stable self-check on a machine nobody signed in on: the run
// records its refusal in the result file and ends the process with 1.
TEST(ClientProgramTest, AStableSelfCheckWithoutASessionRecordsItsFailureAndExitsOne) {
  ClientProgram program;
  const QString out = program.path(QStringLiteral("smoke"));
  program.setEnv(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE"), QStringLiteral("windows"));
  program.setEnv(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_DIR"), out);
  program.setEnv(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXPECTED_IP_SHA256S"),
                 QString(64, u'a'));
  program.setEnv(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE_EXIT"), QStringLiteral("1"));
  QProcess& first = program.start();
  EXPECT_EQ(ClientProgram::exitCodeOf(first), 1) << first.readAll().toStdString();
  QFile latest(QDir(out).filePath(QStringLiteral("latest.json")));
  ASSERT_TRUE(latest.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(latest.readAll());
  EXPECT_TRUE(text.contains(QStringLiteral("\"schema\": \"quellmark.native.stable_smoke.v1\"")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\"status\": \"fail\""))) << text.toStdString();
  EXPECT_TRUE(
      text.contains(QStringLiteral("\"error\": \"existing_authenticated_lab_session_required\"")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\"event\": \"finished\""))) << text.toStdString();
}

}  // namespace
}  // namespace qm::host
