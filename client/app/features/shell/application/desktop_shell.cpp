/*
 * Sets up the main window, reads the environment and keeps two start-up proof logs when the
 * environment asks for them. A record passes the request check, gets a folder found by probing
 * candidates in order, and is appended through a descriptor opened relative to that folder. The
 * choice is kept in a global behind a mutex together with its candidate list. A failed proof write
 * drops it, so that the next record probes again. The recording functions swallow exceptions so
 * that they cannot stop the start-up.
 */
#include "client/app/features/shell/application/desktop_shell.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "client/app/core/platform/local_app_data.hpp"
#include "client/app/core/platform/own_folder.hpp"
#include "client/core/errors.hpp"

namespace qm::client::shell {

namespace {

// A candidate qualifies when an empty probe file can be written and flushed
// in it; the probe is removed again.
bool probeProofFolder(const QString& directory) {
  // The probe is created and removed relative to this descriptor, so both steps act on the same
  // directory even if its path is renamed in between.
  const int dirFd = platform::openOwnFolder(directory);
  if (dirFd < 0) return false;
  // O_NOFOLLOW makes a link under the probe's name fail. O_NONBLOCK makes the open of a FIFO
  // without a reader fail instead of hanging.
  const int fd = ::openat(dirFd, kWindowsShellProofProbeName,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  bool usable = false;
  if (fd >= 0) {
    struct stat st {};
    // Checks the opened file itself and not its path, so the answer cannot belong to another file.
    // `st` is read only after fstat has succeeded.
    usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
             ::fsync(fd) == 0;
    ::close(fd);
    ::unlinkat(dirFd, kWindowsShellProofProbeName, 0);
  }
  ::close(dirFd);
  return usable;
}

// A record whose `folder` is none means that the candidates were probed and none qualified. No
// record at all means that nothing has been chosen yet.
struct RememberedProofFolder {
  QStringList candidates;
  std::optional<QString> folder;
};
// Guards rememberedProofFolder only; appending happens outside it. It is not recursive, so code
// holding it must not call windowsShellProofDirectory or forgetWindowsShellProofDirectory.
std::mutex proofFolderMutex;
std::optional<RememberedProofFolder> rememberedProofFolder;

// Best effort: a proof that cannot be written must not disturb start-up. The
// folder may be a shared one, so a link (the folder or the file) is not
// written through, and only a regular file of this user is appended to: a
// FIFO or device would block or swallow the start-up.
bool appendLine(const QString& directory, const char* fileName, const QByteArray& line) {
  const int dirFd = platform::openOwnFolder(directory);
  if (dirFd < 0) return false;
  // O_APPEND puts each write at the current end of the file, so records of another process are not
  // overwritten.
  const int fd = ::openat(
      dirFd, fileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(dirFd);
  if (fd < 0) return false;
  bool written = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    const QByteArray bytes = line + '\n';
    qsizetype done = 0;
    // A write may take only part of the data. With 120 bytes of which 50 are taken, `done` becomes
    // 50 and the next call offers the remaining 70.
    while (done < bytes.size()) {
      const auto n =
          ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
      // An interrupted call wrote nothing and is repeated. errno has a meaning only after a
      // negative result, hence the order of the test.
      if (n < 0 && errno == EINTR) continue;
      // Any other error, or no progress, ends the loop. Part of the line may then already be in
      // the file, and the caller gets false.
      if (n <= 0) break;
      done += n;
    }
    written = done == bytes.size();
  }
  ::close(fd);
  return written;
}

// One JSON value (or key) in compact form, as the document writer escapes it.
QByteArray compactJson(const QJsonValue& value) {
  // QJsonDocument takes only an array or an object at its top level, so the value is wrapped in an
  // array and the brackets are cut off: 42 becomes "[42]", and the two bytes from index 1 are
  // "42".
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return array.mid(1, array.size() - 2);
}

QString runningExecutable() {
  // applicationFilePath needs an application object. A record made before that object exists
  // resolves the process's own link instead.
  if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
  return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
}

QString utcNow() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

}  // namespace

EnvironmentReader processEnvironment() {
  return [](const QString& name) -> std::optional<QString> {
    const QByteArray key = name.toLocal8Bit();
    // Tested separately because the value alone cannot tell an unset variable from an empty one,
    // and isWindowsShellProofRequested counts an empty one as set.
    if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
    return qEnvironmentVariable(key.constData());
  };
}

QCoro::Task<void> applyDesktopShellWindowContract(QWindow* window) {
  if (!window) throw StateError(QStringLiteral("No window to apply the desktop shell contract to"));
  window->setMinimumSize(QSize(kDesktopMinimumWidth, kDesktopMinimumHeight));
  window->resize(kDesktopDefaultWidth, kDesktopDefaultHeight);
  // Without a screen the window keeps its position and is still shown.
  if (const QScreen* screen = window->screen()) {
    const QRect available = screen->availableGeometry();
    // On an available area of 1920 x 1040 at the origin the centre is (959, 519). A 1040 x 720
    // window takes off (520, 360) and lands at (439, 159).
    window->setPosition(available.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->show();
  window->raise();
  window->requestActivate();
  co_return;
}

bool isWindowsShellProofRequested(const EnvironmentReader& env) {
  return env(QStringLiteral("QUELLMARK_DESKTOP_SHELL_PROOF_DIR")).has_value() ||
         env(QStringLiteral("QUELLMARK_WINDOWS_SHELL_PROOF_DIR")).has_value();
}

QStringList windowsShellProofCandidates(const EnvironmentReader& env) {
  QStringList candidates;
  auto trimmedValue = [&](const char* name) -> QString {
    const auto value = env(QLatin1String(name));
    return value ? value->trimmed() : QString();
  };
  for (const char* name :
       {"QUELLMARK_DESKTOP_SHELL_PROOF_DIR", "QUELLMARK_WINDOWS_SHELL_PROOF_DIR"}) {
    const QString value = trimmedValue(name);
    // A blank value adds no candidate although it turns recording on, so the choice then falls to
    // the folders below.
    if (!value.isEmpty()) candidates.append(value);
  }
  // The temporary folder as the system names it (TMPDIR here).
  QString temporary = trimmedValue("TMPDIR");
  // TMPDIR goes through `env` first, so a reader that is passed in decides. QDir::tempPath() asks
  // the real process.
  if (temporary.isEmpty()) temporary = QDir::tempPath();
  candidates.append(QDir(temporary).filePath(QStringLiteral("Quellmark/ShellProof")));
  const QString localData = platform::localAppDataDirectory(env);
  if (!localData.trimmed().isEmpty()) {
    candidates.append(QDir(localData.trimmed()).filePath(QStringLiteral("Quellmark/ShellProof")));
  }
  QStringList unique;
  QStringList seen;
  for (const QString& candidate : candidates) {
    // Duplicates are found by the cleaned absolute path, but the first spelling is kept:
    // "/tmp/a/../b" and "/tmp/b" share the key "/tmp/b". The comparison is textual, so links are
    // not resolved.
    const QString absolute = QDir::cleanPath(QFileInfo(candidate).absoluteFilePath());
    const QString key = absolute.isEmpty() ? candidate : absolute;
    if (seen.contains(key)) continue;
    seen.append(key);
    unique.append(candidate);
  }
  return unique;
}

std::optional<QString> windowsShellProofDirectory(const EnvironmentReader& env) {
  const QStringList candidates = windowsShellProofCandidates(env);
  std::lock_guard lock(proofFolderMutex);
  // Chosen once for the environment in force; a different environment (only
  // tests pass one) chooses again.
  if (rememberedProofFolder && rememberedProofFolder->candidates == candidates) {
    return rememberedProofFolder->folder;
  }
  std::optional<QString> chosen;
  for (const QString& candidate : candidates) {
    if (probeProofFolder(candidate)) {
      chosen = candidate;
      break;
    }
  }
  // Stored also when nothing qualified; only a different candidate list or a call to forget leads
  // to new probing.
  rememberedProofFolder = RememberedProofFolder{candidates, chosen};
  return chosen;
}

void forgetWindowsShellProofDirectory() {
  std::lock_guard lock(proofFolderMutex);
  rememberedProofFolder.reset();
}

void recordWindowsShellStartup(const QString& step, const std::optional<QString>& error,
                               const std::optional<QString>& details,
                               const EnvironmentReader& env) {
  try {
    if (!isWindowsShellProofRequested(env)) return;
    const auto directory = windowsShellProofDirectory(env);
    if (!directory) return;
    QString line = utcNow() + QLatin1Char(' ') + step;
    if (details) line += QStringLiteral(" details=") + *details;
    if (error) line += QStringLiteral(" error=") + *error;
    // The result is ignored on purpose of order: a failure here neither forgets the folder nor
    // writes a note, so this function and recordWindowsShellProof cannot call each other without
    // end.
    appendLine(*directory, kWindowsShellStartupLogName, line.toUtf8());
  } catch (...) {
  }
}

QByteArray windowsShellProofLine(const QString& timestamp, const QString& event, qint64 pid,
                                 const QString& executable, const QString& directory,
                                 const ShellProofFields& fields) {
  // Written by hand: the order of the keys is part of the format.
  ShellProofFields entries{{QStringLiteral("timestamp"), timestamp},
                           {QStringLiteral("event"), event},
                           {QStringLiteral("pid"), pid},
                           {QStringLiteral("resolved_executable"), executable},
                           {QStringLiteral("current_directory"), directory}};
  for (const auto& field : fields) {
    // A match is replaced in place: a field "pid" changes the third entry and does not move.
    // Appended fields are searched too, so a name repeated in `fields` keeps its first position
    // and takes the last value.
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& entry) { return entry.first == field.first; });
    if (same != entries.end()) {
      same->second = field.second;
    } else {
      entries.append(field);
    }
  }
  QByteArray line("{");
  for (const auto& [key, value] : entries) {
    // A size above 1 means that an entry already follows the brace, so the first entry gets no
    // comma.
    if (line.size() > 1) line += ',';
    line += compactJson(key) + ':' + compactJson(value);
  }
  return line + '}';
}

void recordWindowsShellProof(const QString& event, const ShellProofFields& fields,
                             const EnvironmentReader& env) {
  try {
    if (!isWindowsShellProofRequested(env)) return;
    const auto directory = windowsShellProofDirectory(env);
    if (!directory) return;
    const QByteArray line =
        windowsShellProofLine(utcNow(), event, QCoreApplication::applicationPid(),
                              runningExecutable(), QDir::currentPath(), fields);
    if (!appendLine(*directory, kWindowsShellProofLogName, line)) {
      // The folder went bad: the note (and later events) go to the next
      // candidate that still takes a file.
      forgetWindowsShellProofDirectory();
      recordWindowsShellStartup(QStringLiteral("shell_proof_failed:") + event,
                                QStringLiteral("the proof file could not be appended to"),
                                std::nullopt, env);
    }
  } catch (...) {
  }
}

QCoro::Task<void> PushNotificationSyncController::syncNow() {
  co_return;
}

// One of the two keys is enough, and only its presence counts, not its value.
bool isSubscriptionReminder(const QVariantMap& data) {
  return data.contains(QStringLiteral("subscription_id")) ||
         data.contains(QStringLiteral("expires_at"));
}

const Provider<std::shared_ptr<PushNotificationSyncController>>
    pushNotificationSyncControllerProvider{
        "pushNotificationSyncControllerProvider",
        [](Ref) { return std::make_shared<PushNotificationSyncController>(); }};

const Provider<BroadcastStream<QVariantMap>> pushNotificationOpenedProvider{
    "pushNotificationOpenedProvider", [](Ref) { return BroadcastStream<QVariantMap>(); }};

}  // namespace qm::client::shell
