// The development build signs in by itself: the development backend and
// QuellmarkClient, offscreen on an empty temporary root under the private
// keyring scripts/run gives the client. Both run in a private network
// namespace of their own where the machine allows one, so the backend takes
// the fixed address the client is built for without meeting another run's
// backend there; where it does not (no right to make one), they run on the
// machine's own network under the machine-wide lock of that address.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

#include "client/host/tests/dev_backend_port_lock.hpp"
#include "client/host/tests/keyring_session.hpp"

namespace qm::host {
namespace {

constexpr int kGuardMs = 45000;

// A root view around the program's own that saves one picture of the window
// once the onboarding screen shows its disclosure step.
const char kGrabbingRootView[] = R"(import QtQuick
Item {
    id: root
    property bool saved: false
    Loader {
        id: loader
        anchors.fill: parent
        source: "qrc:/qt/qml/Quellmark/Client/RootView.qml"
    }
    Timer {
        interval: 200
        repeat: true
        running: !root.saved
        onTriggered: {
            const view = loader.item;
            const page = view ? view.page : null;
            const flow = page ? page.model : null;
            if (!flow || flow.view !== "screen" || !flow.screen || flow.screen.step !== "vpnDisclosure")
                return;
            root.saved = true;
            root.grabToImage(function(result) { result.saveToFile("%1"); });
        }
    }
}
)";

// Starts the backend (in a fresh network namespace when QM_TEST_NETNS is 1,
// whose loopback it brings up first), waits for its address,
// then runs the client there twice under the keyring script (the second
// start once the first has ended); a TERM to the script ends the running
// client and the backend.
const char kNamespaceScript[] = R"(set -u
if [ "$QM_TEST_NETNS" = 1 ]; then ip link set lo up || exit 3; fi
client=
"$QM_TEST_BACKEND" --port 18480 >"$QM_TEST_ROOT/backend.out" 2>&1 &
backend=$!
trap 'if [ -n "$client" ]; then kill -TERM "$client" 2>/dev/null; wait "$client"; fi; kill "$backend"; wait "$backend"; exit 0' TERM
for _ in $(seq 1 400); do
  grep -q '^base_url: ' "$QM_TEST_ROOT/backend.out" && break
  sleep 0.05
done
"$@" &
client=$!
wait "$client"
"$@" &
client=$!
wait "$client"
kill "$backend"
wait "$backend"
)";

class SignInProgram {
 public:
  SignInProgram() : keyring_(root_.filePath(QStringLiteral("keyring"))) {
    EXPECT_TRUE(root_.isValid());
    env_ = testing::rootOnlyEnvironment(root_);
    env_.insert(QStringLiteral("QM_TEST_ROOT"), root_.path());
    env_.insert(QStringLiteral("QM_TEST_BACKEND"), QStringLiteral(QM_DEV_BACKEND_PROGRAM));
    QFile view(root_.filePath(QStringLiteral("grab.qml")));
    EXPECT_TRUE(view.open(QIODevice::WriteOnly));
    view.write(QString::fromLatin1(kGrabbingRootView).arg(grabPath()).toUtf8());
  }

  // A case that ended early still stops the script, and with it the backend,
  // before the lock is released and the root removed.
  ~SignInProgram() { stop(); }
  SignInProgram(const SignInProgram&) = delete;
  SignInProgram& operator=(const SignInProgram&) = delete;

  QString grabPath() const { return root_.filePath(QStringLiteral("disclosure.png")); }
  QString logText() const { return fileText(QStringLiteral("qm_client.log")); }
  QString backendText() const { return fileText(QStringLiteral("backend.out")); }
  void setGrabbing(bool on) {
    if (on) {
      env_.insert(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"),
                  root_.filePath(QStringLiteral("grab.qml")));
    } else {
      env_.remove(QStringLiteral("QUELLMARK_CLIENT_ROOT_VIEW"));
    }
  }

  // Starts the backend and the first client: in a private network namespace
  // when one can be made here, else on this machine's network while holding
  // the lock of the backend's address.
  bool start() {
    QFile::remove(root_.filePath(QStringLiteral("qm_client.log")));
    namespaced_ = namespaceAvailable();
    if (!namespaced_) {
      lock_ = std::make_unique<testing::DevBackendPortLock>();
      EXPECT_TRUE(lock_->held());
    }
    QProcessEnvironment env = env_;
    env.insert(QStringLiteral("QM_TEST_NETNS"),
               namespaced_ ? QStringLiteral("1") : QStringLiteral("0"));
    QProcess keyringArgs;
    keyring_.prepare(keyringArgs, env, QStringLiteral(QM_CLIENT_PROGRAM), {});
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setProcessEnvironment(keyringArgs.processEnvironment());
    QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(kNamespaceScript),
                          QStringLiteral("sign-in-test"), keyringArgs.program()};
    arguments += keyringArgs.arguments();
    if (namespaced_) {
      process_.setProgram(QStringLiteral("/usr/bin/unshare"));
      arguments.prepend(QStringLiteral("/bin/sh"));
      arguments.prepend(QStringLiteral("-n"));
    } else {
      process_.setProgram(QStringLiteral("/bin/sh"));
    }
    process_.setArguments(arguments);
    process_.start();
    return process_.waitForStarted(kGuardMs);
  }

  bool namespaced() const { return namespaced_; }

  // Waits until `done` holds (or the guard ends, or the script ended).
  bool waitFor(const std::function<bool()>& done) {
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && process_.state() == QProcess::Running) {
      if (done()) return true;
      QThread::msleep(50);
    }
    return done();
  }

  // Ends the first client with TERM and waits until the second has started;
  // gives the length of the log the first one left.
  qsizetype restartClient() {
    const auto first = keyring_.programPid(kGuardMs);
    EXPECT_TRUE(first.has_value());
    QFile::remove(keyring_.pidFile());
    if (first) ::kill(static_cast<pid_t>(*first), SIGTERM);
    EXPECT_TRUE(keyring_.programPid(kGuardMs).has_value());
    return logText().size();
  }

  // Ends everything; the script's exit code (3: the namespace's loopback
  // could not be brought up).
  int stop() {
    if (process_.state() == QProcess::Running) {
      ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
      EXPECT_TRUE(process_.waitForFinished(kGuardMs));
    }
    output_ = QString::fromUtf8(process_.readAll());
    return process_.exitCode();
  }

  const QString& output() const { return output_; }

 private:
  // Whether this process may make a network namespace and bring its
  // loopback up (root without the right to, as in some containers, may not).
  static bool namespaceAvailable() {
    QProcess probe;
    probe.setProgram(QStringLiteral("/usr/bin/unshare"));
    probe.setArguments({QStringLiteral("-n"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("ip link set lo up")});
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    probe.start();
    return probe.waitForFinished(kGuardMs) && probe.exitStatus() == QProcess::NormalExit &&
           probe.exitCode() == 0;
  }

  QString fileText(const QString& name) const {
    QFile file(root_.filePath(name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }

  QTemporaryDir root_;
  testing::KeyringSession keyring_;
  QProcessEnvironment env_;
  // Released only after the process below, so once the backend has ended.
  std::unique_ptr<testing::DevBackendPortLock> lock_;
  QProcess process_;
  QString output_;
  bool namespaced_ = false;
};

TEST(SignInProgramTest, TheFirstStartSignsInByItselfAndARestartKeepsTheSession) {
  SignInProgram program;
  program.setGrabbing(true);
  ASSERT_TRUE(program.start());
  program.waitFor([&] {
    return program.logText().contains(QLatin1String("DevLogin: mode=activation OK")) &&
           QFileInfo::exists(program.grabPath());
  });
  const QString log = program.logText();
  EXPECT_TRUE(log.contains(QLatin1String("DevLogin: mode=activation OK"))) << log.toStdString();
  EXPECT_TRUE(log.contains(QLatin1String("activate: OK sid=<present:"))) << log.toStdString();
  // The window showed the disclosure step.
  const QImage grab(program.grabPath());
  EXPECT_FALSE(grab.isNull());
  const QString shots = qEnvironmentVariable("QM_SCREENSHOT_DIR");
  if (!shots.isEmpty() && !grab.isNull()) {
    EXPECT_TRUE(grab.save(QDir(shots).filePath(QStringLiteral("program_disclosure.png"))));
  }

  // A second start restores the stored session and activates nothing,
  // watched until well past the automatic sign-in's half second.
  const qsizetype offset = program.restartClient();
  QDeadlineTimer settled(QDeadlineTimer::Forever);
  program.waitFor([&] {
    const QString text = program.logText().mid(offset);
    if (settled.isForever() &&
        text.contains(QLatin1String("SessionController.build: session valid")) &&
        text.contains(QLatin1String("TunnelController: Initial host snapshot read failed"))) {
      settled.setRemainingTime(1500);
    }
    return settled.hasExpired();
  });
  const QString second = program.logText().mid(offset);
  const int exitCode = program.stop();
  ASSERT_NE(exitCode, 3) << "the private network namespace has no loopback";
  EXPECT_TRUE(
      second.contains(QStringLiteral("SessionController.build: session valid → authenticated")))
      << second.toStdString();
  EXPECT_FALSE(second.contains(QLatin1String("DevLogin: mode=activation"))) << second.toStdString();
  EXPECT_EQ(program.backendText().count(QLatin1String("request: POST /v1/client/auth/activate")), 1)
      << program.backendText().toStdString();
}

}  // namespace
}  // namespace qm::host
