#include "client/app/features/shell/application/desktop_shell.hpp"

#include <QDateTime>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QWindow>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/core/errors.hpp"

namespace qm::client::shell {

namespace {

// Best effort: a proof that cannot be written must not disturb start-up. The
// folder may be a shared one, so a link (the folder or the file) is not
// written through, and only a regular file of this user is appended to: a
// FIFO or device would block or swallow the start-up.
void appendLine(const QString& directory, const char* fileName, const QByteArray& line) {
  const QByteArray dir = QDir::cleanPath(directory).toLocal8Bit();
  int dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0 && errno == ENOENT && QDir().mkpath(directory)) {
    dirFd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dirFd < 0) return;
  const int fd = ::openat(
      dirFd, fileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  ::close(dirFd);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    const QByteArray bytes = line + '\n';
    qsizetype done = 0;
    while (done < bytes.size()) {
      const auto n =
          ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
  }
  ::close(fd);
}

QString utcNow() {
  return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
}

}  // namespace

EnvironmentReader processEnvironment() {
  return [](const QString& name) -> std::optional<QString> {
    const QByteArray key = name.toLocal8Bit();
    if (!qEnvironmentVariableIsSet(key.constData())) return std::nullopt;
    return qEnvironmentVariable(key.constData());
  };
}

QCoro::Task<void> applyDesktopShellWindowContract(QWindow* window) {
  if (!window) throw StateError(QStringLiteral("No window to apply the desktop shell contract to"));
  window->setMinimumSize(QSize(kDesktopMinimumWidth, kDesktopMinimumHeight));
  window->resize(kDesktopDefaultWidth, kDesktopDefaultHeight);
  if (const QScreen* screen = window->screen()) {
    const QRect available = screen->availableGeometry();
    window->setPosition(available.center() - QPoint(window->width() / 2, window->height() / 2));
  }
  window->show();
  window->raise();
  window->requestActivate();
  co_return;
}

std::vector<QString> shellProofDirectories(const EnvironmentReader& env) {
  std::vector<QString> directories;
  for (const char* name :
       {"QUELLMARK_DESKTOP_SHELL_PROOF_DIR", "QUELLMARK_WINDOWS_SHELL_PROOF_DIR"}) {
    if (auto value = env(QLatin1String(name))) directories.push_back(*value);
  }
  return directories;
}

bool isWindowsShellProofRequested(const EnvironmentReader& env) {
  return !shellProofDirectories(env).empty();
}

void recordWindowsShellStartup(const QString& step, const std::optional<QString>& error,
                               const std::optional<QString>& details,
                               const EnvironmentReader& env) {
  try {
    const auto directories = shellProofDirectories(env);
    if (directories.empty()) return;
    QString line = utcNow() + QLatin1Char(' ') + step;
    if (details) line += QStringLiteral(" details=") + *details;
    if (error) line += QStringLiteral(" error=") + *error;
    for (const QString& directory : directories) {
      if (!directory.trimmed().isEmpty())
        appendLine(directory, kShellStartupLogName, line.toUtf8());
    }
  } catch (...) {
  }
}

void recordWindowsShellProof(const QString& event, const QVariantMap& fields,
                             const EnvironmentReader& env) {
  try {
    const auto directories = shellProofDirectories(env);
    if (directories.empty()) return;
    QJsonObject record;
    record.insert(QStringLiteral("time"), utcNow());
    record.insert(QStringLiteral("event"), event);
    record.insert(QStringLiteral("fields"), QJsonObject::fromVariantMap(fields));
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact);
    for (const QString& directory : directories) {
      if (!directory.trimmed().isEmpty()) appendLine(directory, kShellProofLogName, line);
    }
  } catch (...) {
  }
}

QCoro::Task<void> TrayDesktopShellIntegration::start(app::AppRouter&) {
  ++startCalls_;
  started_ = true;
  co_return;
}

QCoro::Task<void> TrayDesktopShellIntegration::refreshSnapshot() {
  if (started_) ++refreshCalls_;
  co_return;
}

QCoro::Task<void> PushNotificationSyncController::syncNow() {
  co_return;
}

bool isSubscriptionReminder(const QVariantMap& data) {
  return data.contains(QStringLiteral("subscription_id")) ||
         data.contains(QStringLiteral("expires_at"));
}

const Provider<std::shared_ptr<WindowsShellIntegration>> windowsShellIntegrationProvider{
    "windowsShellIntegrationProvider", [](Ref) -> std::shared_ptr<WindowsShellIntegration> {
      return std::make_shared<TrayDesktopShellIntegration>();
    }};

const Provider<std::shared_ptr<PushNotificationSyncController>>
    pushNotificationSyncControllerProvider{
        "pushNotificationSyncControllerProvider",
        [](Ref) { return std::make_shared<PushNotificationSyncController>(); }};

const Provider<BroadcastStream<QVariantMap>> pushNotificationOpenedProvider{
    "pushNotificationOpenedProvider", [](Ref) { return BroadcastStream<QVariantMap>(); }};

}  // namespace qm::client::shell
