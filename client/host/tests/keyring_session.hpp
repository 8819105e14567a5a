#pragma once
// Runs a program on a private session bus with its own unlocked keyring, the
// way scripts/run starts the client: through scripts/keyring-session, whose
// keyring files live under the given folder. The program's own process id is
// read from the pid file the script writes inside that folder, so a test can
// signal the program rather than the bus wrapper.

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <optional>

namespace qm::host::testing {

// The environment of a program kept to `root`: offscreen, with the root as
// its temporary folder and its home, desktop, pipe and simulation folders
// below it, and no bus, keyring or desktop of the person running the tests.
inline QProcessEnvironment rootOnlyEnvironment(const QTemporaryDir& root) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
  env.insert(QStringLiteral("TMP"), root.path());
  env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("QUELLMARK_DESKTOP_DIR"), root.filePath(QStringLiteral("desktop")));
  env.insert(QStringLiteral("QUELLMARK_PIPE_DIR"), root.filePath(QStringLiteral("pipes")));
  env.insert(QStringLiteral("QUELLMARK_SIM_DIR"), root.filePath(QStringLiteral("sim")));
  for (const char* key :
       {"TEMP", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
        "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "PROGRAMDATA",
        "QUELLMARK_SIM_SERVICE", "QUELLMARK_CLIENT_ROOT_VIEW", "QUELLMARK_KEYRING_PASSWORD"}) {
    env.remove(QString::fromLatin1(key));
  }
  return env;
}

class KeyringSession {
 public:
  explicit KeyringSession(QString folder) : folder_(std::move(folder)) {}

  const QString& folder() const { return folder_; }
  QString pidFile() const { return folder_ + QStringLiteral("/runtime/program.pid"); }

  // Sets `process` up to run `program` with `arguments` inside the session.
  void prepare(QProcess& process, QProcessEnvironment env, const QString& program,
               const QStringList& arguments) const {
    // A pid left by an earlier program would name a finished process.
    QFile::remove(pidFile());
    env.remove(QStringLiteral("QUELLMARK_KEYRING_PID_FD"));
    process.setProcessEnvironment(env);
    process.setProgram(QStringLiteral(QM_KEYRING_SESSION_SCRIPT));
    process.setArguments(QStringList{folder_, program} + arguments);
  }

  // The program's process id once the script has written it.
  std::optional<qint64> programPid(int guardMs) const {
    QDeadlineTimer guard(guardMs);
    while (!guard.hasExpired()) {
      QFile file(pidFile());
      if (file.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const qint64 pid = file.readAll().trimmed().toLongLong(&ok);
        if (ok && pid > 0) return pid;
      }
      QThread::msleep(20);
    }
    return std::nullopt;
  }

 private:
  QString folder_;
};

}  // namespace qm::host::testing
