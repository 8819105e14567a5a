// The client's vault on a real keyring: the installed QuellmarkClient,
// offscreen on an empty temporary root, under the private keyring that
// scripts/run gives it, and without one.

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "client/host/tests/keyring_session.hpp"
#include "common/testing/temp_dir.hpp"

namespace qm::host {
namespace {

// An upper bound only: starting a private bus and keyring on a loaded machine
// can take many seconds, and a pass never waits for it.
constexpr int kGuardMs = 90000;

// Whether the process runs: it exists and has not ended (a child that ended
// stays as a zombie until it is reaped).
bool alive(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close >= 0 && close + 2 < text.size() && text.at(close + 2) != 'Z';
}

// Live processes started for the keyring in `folder` (the program, the bus
// and the keyring daemon all carry its runtime folder).
QStringList processesOfKeyring(const QString& folder) {
  const QByteArray entry =
      "XDG_RUNTIME_DIR=" + QFileInfo(folder).canonicalFilePath().toUtf8() + "/runtime";
  QStringList found;
  const auto pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& pid : pids) {
    QFile environment(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
    if (!environment.open(QIODevice::ReadOnly)) continue;
    if (environment.readAll().split('\0').contains(entry)) found << pid;
  }
  return found;
}

class KeyringProgram {
 public:
  KeyringProgram() : keyring_(root_.filePath(QStringLiteral("keyring"))) {
    EXPECT_TRUE(root_.isValid());
    env_ = testing::rootOnlyEnvironment(root_);
  }

  // The probe's output and exit code, run inside the keyring or without it.
  // The bus daemon's own notices go to the error channel, the probe's
  // answer to the output channel.
  std::pair<int, QString> probe(const QStringList& arguments, bool inKeyring) {
    QProcess process;
    if (inKeyring) {
      keyring_.prepare(process, env_, QStringLiteral(QM_VAULT_PROBE), arguments);
    } else {
      process.setProcessEnvironment(env_);
      process.setProgram(QStringLiteral(QM_VAULT_PROBE));
      process.setArguments(arguments);
    }
    process.start();
    if (!process.waitForFinished(kGuardMs)) return {-1, QString()};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
  }

  // Starts the client, waits until its start-up has settled, asks it to end
  // with SIGTERM and returns everything it printed.
  // With `alsoWaitFor`, that log line must be written too.
  QString runClient(bool inKeyring, const QString& alsoWaitFor = {}) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (inKeyring) {
      keyring_.prepare(process, env_, QStringLiteral(QM_CLIENT_PROGRAM), {});
    } else {
      process.setProcessEnvironment(env_);
      process.setProgram(QStringLiteral(QM_CLIENT_PROGRAM));
    }
    QFile::remove(root_.filePath(QStringLiteral("qm_client.log")));
    process.start();
    EXPECT_TRUE(process.waitForStarted(kGuardMs));
    qint64 pid = process.processId();
    if (inKeyring) pid = keyring_.programPid(kGuardMs).value_or(pid);
    // The start-up's last line: the tunnel controller's first host read,
    // which fails here (no service).
    QDeadlineTimer guard(kGuardMs);
    auto settled = [&] {
      const QString text = logText();
      return text.contains(QLatin1String("TunnelController: Initial host snapshot read failed")) &&
             (alsoWaitFor.isEmpty() || text.contains(alsoWaitFor));
    };
    while (!guard.hasExpired() && process.state() == QProcess::Running && !settled()) {
      QThread::msleep(20);
    }
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(kGuardMs));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    return QString::fromUtf8(process.readAll());
  }

  // Starts the client through the keyring script and sends the script (not
  // the client) SIGTERM once the private bus is up, while the keyring daemon
  // may still be starting. Gives whether the script ended.
  bool terminateWhileStarting() {
    QProcess process;
    keyring_.prepare(process, env_, QStringLiteral(QM_CLIENT_PROGRAM), {});
    process.start();
    EXPECT_TRUE(process.waitForStarted(kGuardMs));
    const QString bus = keyring_.folder() + QStringLiteral("/runtime/dbus-1");
    QDeadlineTimer guard(kGuardMs);
    while (!guard.hasExpired() && !QFileInfo::exists(bus) &&
           !QFileInfo::exists(keyring_.pidFile())) {
      QThread::msleep(1);
    }
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    return process.waitForFinished(kGuardMs);
  }

  // Live processes started for this keyring.
  QStringList keyringProcesses() const { return processesOfKeyring(keyring_.folder()); }

  QString logText() const {
    QFile log(root_.filePath(QStringLiteral("qm_client.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
  }

 private:
  QTemporaryDir root_;
  testing::KeyringSession keyring_;
  QProcessEnvironment env_;
};

TEST(KeyringProgramTest, UnderThePrivateKeyringTheVaultWorksAndKeepsValuesAcrossRestarts) {
  KeyringProgram program;
  ASSERT_EQ(
      program.probe({QStringLiteral("write"), QStringLiteral("qm_probe"), QStringLiteral("kept")},
                    true),
      std::make_pair(0, QString()));
  const QString output = program.runClient(true);
  EXPECT_FALSE(output.contains(QLatin1String("SecureStorageException"))) << output.toStdString();
  EXPECT_FALSE(output.contains(QLatin1String("secure storage"), Qt::CaseInsensitive))
      << output.toStdString();
  // A new bus and keyring daemon read the same keyring file.
  EXPECT_EQ(program.probe({QStringLiteral("read"), QStringLiteral("qm_probe")}, true),
            std::make_pair(0, QStringLiteral("kept")));
  // The program's own exit status comes back through the script.
  EXPECT_EQ(program.probe({QStringLiteral("bogus")}, true).first, 2);
}

TEST(KeyringProgramTest, OnAnEmptyRootTheSessionStartsSignedOut) {
  KeyringProgram program;
  const QString output =
      program.runClient(true, QStringLiteral("SessionController.build: no stored session"));
  const QString log = program.logText();
  EXPECT_TRUE(log.contains(QStringLiteral("SessionController.build: restoring session")))
      << log.toStdString();
  EXPECT_TRUE(
      log.contains(QStringLiteral("SessionController.build: no stored session → signedOut")))
      << log.toStdString();
  EXPECT_FALSE(log.contains(QLatin1String("SessionController.build: FAILED")))
      << output.toStdString();
}

TEST(KeyringProgramTest, ATermToTheScriptWhileTheKeyringStartsEndsTheClientBusAndKeyring) {
  KeyringProgram program;
  ASSERT_TRUE(program.terminateWhileStarting());
  QDeadlineTimer guard(kGuardMs);
  while (!guard.hasExpired() && !program.keyringProcesses().isEmpty()) QThread::msleep(20);
  EXPECT_EQ(program.keyringProcesses(), QStringList());
}

TEST(KeyringProgramTest, AFolderTooLongForTheKeyringSocketIsRefusedAtOnce) {
  QTemporaryDir root;
  QProcess process;
  process.setProgram(QStringLiteral(QM_KEYRING_SESSION_SCRIPT));
  process.setArguments({root.filePath(QString(100, QLatin1Char('k'))),
                        QStringLiteral(QM_VAULT_PROBE), QStringLiteral("read"),
                        QStringLiteral("qm_probe")});
  process.start();
  ASSERT_TRUE(process.waitForFinished(kGuardMs));
  EXPECT_EQ(process.exitCode(), 2);
  EXPECT_TRUE(
      QString::fromUtf8(process.readAllStandardError()).contains(QLatin1String("too long")));
}

// The script makes its folders private and writes the program's pid and the
// keyring there: the folder, or a folder of its, that is a link would carry
// both elsewhere, whoever made the link.
TEST(KeyringProgramTest, AKeyringFolderThatIsALinkIsRefusedAndItsTargetLeftAlone) {
  QTemporaryDir root;
  const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
  ASSERT_TRUE(QDir().mkpath(elsewhere));
  const QFileDevice::Permissions open = QFileInfo(elsewhere).permissions();
  // An empty name stands for the keyring folder itself.
  for (const QString& inner : {QStringLiteral("runtime"), QStringLiteral("data"), QString()}) {
    const QString folder = root.filePath(QStringLiteral("keyring-") + inner);
    if (inner.isEmpty()) {
      ASSERT_TRUE(QFile::link(elsewhere, folder));
    } else {
      ASSERT_TRUE(QDir().mkpath(folder));
      ASSERT_TRUE(QFile::link(elsewhere, folder + QLatin1Char('/') + inner));
    }
    QProcess process;
    process.setProgram(QStringLiteral(QM_KEYRING_SESSION_SCRIPT));
    process.setArguments({folder, QStringLiteral(QM_VAULT_PROBE), QStringLiteral("read"),
                          QStringLiteral("qm_probe")});
    process.start();
    ASSERT_TRUE(process.waitForFinished(kGuardMs));
    EXPECT_EQ(process.exitCode(), 2) << inner.toStdString();
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError())
                    .contains(QLatin1String("is not a folder of this user's own")))
        << inner.toStdString();
    EXPECT_EQ(QFileInfo(elsewhere).permissions(), open) << inner.toStdString();
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList())
        << inner.toStdString();
  }
}

// A user who may change a folder above the keyring could swap the keyring
// folder after the script's checks and choose what it makes private, where
// it writes and which process it signals: refused before anything is made
// or started.
TEST(KeyringProgramTest, AKeyringFolderBelowAFolderAnotherUserMayChangeIsRefusedBeforeAnyStart) {
  const ::qm::test_support::TempDir temp("qm-keyring-parent");
  const std::filesystem::path& root = temp.path();
  ASSERT_FALSE(root.empty());
  struct Case {
    const char* name;
    uid_t owner;  // of the parent folder
    mode_t mode;
    // The keyring folder is a link there to a folder of the caller's own
    // under safe parents: whoever may change the parent chooses its target.
    bool linked;
    uid_t linkOwner;
  };
  const Case cases[] = {
      {"another user's", 65534, 0755, false, 0},
      {"writable by others without the sticky bit", ::geteuid(), 0777, false, 0},
      {"another user's, holding a link as the keyring folder", 65534, 0755, true, ::geteuid()},
      // The parent is shared as /tmp is, but the link is another user's, who
      // may point it elsewhere after the checks.
      {"shared with the sticky bit, holding another user's link as the keyring folder", ::geteuid(),
       01777, true, 65534},
  };
  for (const Case& c : cases) {
    const std::filesystem::path parent = root / c.name;
    const std::filesystem::path target = root / (std::string(c.name) + ".target");
    ASSERT_TRUE(std::filesystem::create_directory(parent)) << c.name;
    if (c.linked) {
      ASSERT_TRUE(std::filesystem::create_directory(target)) << c.name;
      ASSERT_EQ(::chmod(target.c_str(), 0755), 0) << c.name;
      std::filesystem::create_directory_symlink(target, parent / "keyring");
      if (::lchown((parent / "keyring").c_str(), c.linkOwner, static_cast<gid_t>(-1)) != 0) {
        ADD_FAILURE() << c.name << ": this test gives a link to another user, as root";
        continue;
      }
    }
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0) << c.name;
    if (::chown(parent.c_str(), c.owner, static_cast<gid_t>(-1)) != 0) {
      ADD_FAILURE() << c.name << ": this test gives a folder to another user, as root";
      continue;
    }
    const std::filesystem::path marker = root / (std::string(c.name) + ".ran");
    QProcess process;
    process.setProgram(QStringLiteral(QM_KEYRING_SESSION_SCRIPT));
    process.setArguments({QString::fromStdString((parent / "keyring").native()),
                          QStringLiteral("/usr/bin/touch"), QString::fromStdString(marker)});
    process.start();
    ASSERT_TRUE(process.waitForFinished(kGuardMs)) << c.name;
    EXPECT_EQ(process.exitCode(), 2) << c.name;
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardError())
                    .contains(QLatin1String("can be changed by another user")))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.name;
    if (c.linked) {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
      EXPECT_TRUE(std::filesystem::is_empty(target)) << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(parent / "keyring")) << c.name;
    }
  }
}

// The pid the script signals comes from its own child: a program (standing
// in for whoever could write in the folder) that puts another process's pid
// into the folder's pid file does not turn a TERM to the script onto that
// process.
TEST(KeyringProgramTest, APidWrittenIntoTheKeyringFolderCannotSteerTheScriptsSignal) {
  const ::qm::test_support::TempDir temp("qm-keyring-pid");
  const std::filesystem::path& root = temp.path();
  ASSERT_FALSE(root.empty());
  QProcess victim;
  victim.start(QStringLiteral("/bin/sleep"), {QStringLiteral("600")});
  ASSERT_TRUE(victim.waitForStarted(kGuardMs));
  const QString ready = QString::fromStdString((root / "ready").native());
  QProcess script;
  script.setProgram(QStringLiteral(QM_KEYRING_SESSION_SCRIPT));
  script.setArguments(
      {QString::fromStdString((root / "keyring").native()), QStringLiteral("/bin/sh"),
       QStringLiteral("-c"),
       QStringLiteral("echo %1 >\"$XDG_RUNTIME_DIR/program.pid\"; : >\"$0\"; exec sleep 600")
           .arg(victim.processId()),
       ready});
  script.start();
  ASSERT_TRUE(script.waitForStarted(kGuardMs));
  QDeadlineTimer guard(kGuardMs);
  while (!guard.hasExpired() && script.state() == QProcess::Running && !QFileInfo::exists(ready)) {
    QThread::msleep(20);
  }
  ASSERT_TRUE(QFileInfo::exists(ready)) << script.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(script.processId()), SIGTERM);
  // The program itself got the signal, so the script ends.
  EXPECT_TRUE(script.waitForFinished(kGuardMs));
  EXPECT_TRUE(alive(victim.processId()));
  // Whatever a failure above left of the session goes too.
  for (const QString& pid :
       processesOfKeyring(QString::fromStdString((root / "keyring").native()))) {
    ::kill(static_cast<pid_t>(pid.toLongLong()), SIGKILL);
  }
  if (script.state() != QProcess::NotRunning) {
    script.kill();
    script.waitForFinished(kGuardMs);
  }
  victim.kill();
  victim.waitForFinished(kGuardMs);
}

TEST(KeyringProgramTest, WithoutASessionBusEveryVaultCallHasNoSecureStorage) {
  KeyringProgram program;
  const auto [code, text] =
      program.probe({QStringLiteral("read"), QStringLiteral("qm_probe")}, false);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(text.startsWith(QLatin1String("No secure storage is available for this user (")))
      << text.toStdString();
  const QString output = program.runClient(false);
  EXPECT_TRUE(output.contains(QLatin1String("No secure storage is available for this user")))
      << output.toStdString();
}

}  // namespace
}  // namespace qm::host
