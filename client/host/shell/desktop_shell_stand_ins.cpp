/*
 * Stands in for a notification-area icon and for toasts with plain files in one per-user folder.
 * Each tray change updates the members and then rewrites the state file from them as a whole.
 * Requests travel the other way: a connection's user is checked, its bytes are cut into lines, and
 * each line is parsed, checked and handed to a handler before the reply is written. The tray must
 * be initialised before its image, tooltip or menu can change, and toasts before one can be shown.
 * Failures reach the caller as StateError through the awaited task.
 */
#include "client/host/shell/desktop_shell_stand_ins.hpp"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "client/app/core/platform/own_folder.hpp"
#include "client/core/errors.hpp"

namespace qm::host::shell {

using client::StateError;
using client::platform::TrayMenuItem;

namespace {

// Compact JSON escapes line breaks inside strings, so an object fills exactly one line, which the
// newline-ended socket replies and the toast log rely on.
QByteArray compact(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Walks the tree depth first and keeps its order. A separator carries no other field, an item
// without a key gets a JSON null, and "children" is written only for a submenu.
QJsonArray menuJson(const QList<TrayMenuItem>& items) {
  QJsonArray array;
  for (const auto& item : items) {
    QJsonObject entry;
    if (item.isSeparator) {
      entry.insert(QStringLiteral("separator"), true);
    } else {
      entry.insert(QStringLiteral("key"), item.key ? QJsonValue(*item.key) : QJsonValue());
      entry.insert(QStringLiteral("label"), item.label);
      entry.insert(QStringLiteral("enabled"), item.enabled);
      if (!item.children.isEmpty())
        entry.insert(QStringLiteral("children"), menuJson(item.children));
    }
    array.append(entry);
  }
  return array;
}

// Searches the tree until the first match. An item without a key matches no text, and a disabled
// item does not end the search, so an enabled one with the same key further on still counts.
bool hasEnabledKey(const QList<TrayMenuItem>& items, const QString& key) {
  for (const auto& item : items) {
    // A submenu opens; only its items are clicked.
    if (!item.isSeparator && item.enabled && item.children.isEmpty() && item.key == key)
      return true;
    if (hasEnabledKey(item.children, key)) return true;
  }
  return false;
}

// Reads and checks an icon file; fails with the reason it does not load.
void loadIcon(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw StateError(QStringLiteral("the icon file cannot be read: ") + file.errorString());
  }
  // The size is checked before the read, so an oversized file is refused rather than cut to the
  // limit and judged by its first part.
  if (file.size() > kMaxTrayIconBytes)
    throw StateError(QStringLiteral("the icon file is too large"));
  if (auto problem = iconFileProblem(file.read(kMaxTrayIconBytes))) throw StateError(*problem);
}

// Writes `bytes` as the folder's `name`, whole and owner-only: a temporary
// file renamed over it, so a link in its place is replaced, never followed.
void replaceFile(const QString& folder, const QString& name, const QByteArray& bytes) {
  const int dirFd = client::platform::openOwnFolder(folder);
  if (dirFd < 0) throw StateError(QStringLiteral("the desktop folder is not this user's own"));
  const QByteArray target = QFile::encodeName(name);
  // The temporary's name is fixed, so one left by an interrupted run has to go first: O_EXCL below
  // refuses a name that exists.
  const QByteArray temporary = target + ".tmp";
  ::unlinkat(dirFd, temporary.constData(), 0);
  const int fd = ::openat(dirFd, temporary.constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = false;
  if (fd >= 0) {
    qsizetype done = 0;
    // write may take only part of the bytes, so the loop goes on from `done`. Errors other than an
    // interruption leave `done` short, which counts as a failure.
    while (done < bytes.size()) {
      const auto n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += n;
    }
    // The content is flushed to disk before the rename, so the target's name does not come to
    // stand for unwritten bytes. If a step fails, the temporary is removed and the previous target
    // stays.
    written = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    written = written && ::renameat(dirFd, temporary.constData(), dirFd, target.constData()) == 0;
    if (!written) ::unlinkat(dirFd, temporary.constData(), 0);
  }
  ::close(dirFd);
  if (!written) throw StateError(QStringLiteral("the tray file could not be written: ") + name);
}

// Failures are ignored: this also runs from the tray's destructor, where an escaping exception
// would end the process.
void removeFile(const QString& folder, const QString& name) {
  const int dirFd = client::platform::openOwnFolder(folder);
  if (dirFd < 0) return;
  ::unlinkat(dirFd, QFile::encodeName(name).constData(), 0);
  ::close(dirFd);
}

// A live `server_` marks the icon as existing: initialize creates it, tearDown drops it, and the
// setters throw without it. The coroutines here never suspend, so their reference parameters are
// read during the call itself.
class DesktopFolderTray final : public client::platform::TrayFacility {
 public:
  DesktopFolderTray(QString folder, qint64 pid)
      : folder_(std::move(folder)),
        stateName_(QStringLiteral("tray-%1.json").arg(pid)),
        socketName_(QStringLiteral("tray-%1.sock").arg(pid)) {}
  ~DesktopFolderTray() override { tearDown(); }

  QCoro::Task<bool> initialize(const QString& iconPath, bool isTemplate,
                               const QString& toolTip) override {
    // The icon is loaded before anything else, so on a first call a bad file leaves neither socket
    // nor state file.
    loadIcon(iconPath);
    icon_ = iconPath;
    isTemplate_ = isTemplate;
    toolTip_ = toolTip;
    if (!server_) listen();
    writeState();
    co_return true;
  }
  QCoro::Task<void> setImage(const QString& iconPath, bool isTemplate) override {
    requireIcon();
    // Loading first means that a broken file throws while `icon_` and the state file still hold
    // the previous icon.
    loadIcon(iconPath);
    icon_ = iconPath;
    isTemplate_ = isTemplate;
    writeState();
    co_return;
  }
  QCoro::Task<void> setToolTip(const QString& toolTip) override {
    requireIcon();
    toolTip_ = toolTip;
    writeState();
    co_return;
  }
  QCoro::Task<void> setContextMenu(const QList<TrayMenuItem>& items) override {
    requireIcon();
    menu_ = items;
    writeState();
    co_return;
  }
  QCoro::Task<void> destroy() override {
    tearDown();
    co_return;
  }
  void setEventHandler(std::function<void(const QString&)> handler) override {
    onEvent_ = std::move(handler);
  }
  void setMenuClickHandler(std::function<void(const QString&)> handler) override {
    onMenu_ = std::move(handler);
  }

 private:
  void requireIcon() const {
    if (!server_) throw StateError(QStringLiteral("the tray icon does not exist"));
  }

  QString socketPath() const { return QDir(folder_).filePath(socketName_); }

  // The socket is bound through a held descriptor of the folder, so a deep
  // desktop folder (a long home folder) does not pass the length a socket's
  // path may have, and the folder checked is the folder bound in.
  void listen() {
    const int dirFd = client::platform::openOwnFolder(folder_);
    if (dirFd < 0) throw StateError(QStringLiteral("the desktop folder is not this user's own"));
    // Closes the descriptor if anything below throws. It is declared before `server`, so on such
    // an exit the server is destroyed first, while its name still resolves.
    struct FolderCloser {
      int fd;
      ~FolderCloser() {
        if (fd >= 0) ::close(fd);
      }
    } folder{dirFd};
    const QByteArray name = QFile::encodeName(socketName_);
    struct stat st {};
    if (::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        throw StateError(QStringLiteral("a link stands where the tray socket goes: ") +
                         socketPath());
      }
      // A socket left by an earlier process with this id is ours to replace.
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        throw StateError(QStringLiteral("something else stands where the tray socket goes: ") +
                         socketPath());
      }
      ::unlinkat(dirFd, name.constData(), 0);
    }
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // The name stays short however deep the folder lies: for pid 42 and descriptor 12 it is
    // /proc/self/fd/12/tray-42.sock, 29 characters.
    if (!server->listen(QStringLiteral("/proc/self/fd/%1/").arg(dirFd) + socketName_)) {
      throw StateError(QStringLiteral("the tray socket cannot listen: ") + server->errorString());
    }
    ::fchmodat(dirFd, name.constData(), 0600, 0);
    QObject::connect(server.get(), &QLocalServer::newConnection, server.get(),
                     [this, s = server.get()] {
                       while (QLocalSocket* connection = s->nextPendingConnection()) {
                         accept(connection);
                       }
                     });
    server_ = std::move(server);
    // The descriptor now belongs to the tray; clearing the closer's copy keeps it from being
    // closed when this function returns.
    folderFd_ = folder.fd;
    folder.fd = -1;
  }

  void accept(QLocalSocket* connection) {
    // Connected before the peer check so that a refused connection is freed too, once abort has
    // disconnected it.
    QObject::connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    struct ucred peer {};
    socklen_t length = sizeof(peer);
    if (::getsockopt(int(connection->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &length) != 0 ||
        peer.uid != ::geteuid()) {
      connection->abort();
      return;
    }
    QObject::connect(connection, &QLocalSocket::readyRead, connection,
                     [this, c = QPointer<QLocalSocket>(connection)] {
                       if (c) serve(c.data());
                     });
  }

  void serve(QLocalSocket* connection) {
    // One readyRead may carry several lines or part of one. Complete lines are answered in order,
    // and a remainder waits in the buffer, up to the limit, for the next signal.
    while (connection->state() == QLocalSocket::ConnectedState) {
      if (!connection->canReadLine()) {
        if (connection->bytesAvailable() > kMaxTrayRequestBytes) connection->abort();
        return;
      }
      // The longest line taken, its newline and the byte readLine keeps free.
      QByteArray line = connection->readLine(kMaxTrayRequestBytes + 2);
      // No newline here means that readLine stopped inside an overlong line; the connection ends
      // so that the rest is not read as a new request.
      if (!line.endsWith('\n')) {
        connection->abort();
        return;
      }
      line.chop(1);
      if (line.endsWith('\r')) line.chop(1);
      connection->write(compact(answer(line)) + '\n');
    }
  }

  // The handler runs before the reply is returned, so a client that reads {"ok":true} knows that
  // the handler has finished.
  QJsonObject answer(const QByteArray& line) {
    const auto parsed = parseTrayRequest(line);
    if (const QString* error = std::get_if<QString>(&parsed)) {
      return {{QStringLiteral("ok"), false}, {QStringLiteral("error"), *error}};
    }
    const TrayRequest& request = std::get<TrayRequest>(parsed);
    switch (request.kind) {
      case TrayRequest::Kind::click:
        if (onEvent_) onEvent_(QStringLiteral("click"));
        break;
      case TrayRequest::Kind::rightClick:
        if (onEvent_) onEvent_(QStringLiteral("right-click"));
        break;
      case TrayRequest::Kind::menu:
        // Only an enabled item of the menu shown can be clicked.
        if (!hasEnabledKey(menu_, request.key)) {
          return {{QStringLiteral("ok"), false},
                  {QStringLiteral("error"), QStringLiteral("no enabled menu item with that key")}};
        }
        if (onMenu_) onMenu_(request.key);
        break;
    }
    return {{QStringLiteral("ok"), true}};
  }

  void writeState() {
    const QJsonObject state{{QStringLiteral("icon"), icon_},
                            {QStringLiteral("is_template"), isTemplate_},
                            {QStringLiteral("tooltip"), toolTip_},
                            {QStringLiteral("menu"), menuJson(menu_)}};
    replaceFile(folder_, stateName_, QJsonDocument(state).toJson(QJsonDocument::Indented));
  }

  // Can run again after destroy, as the destructor does. The server is closed before `folderFd_`
  // because the server's own name leads through that descriptor.
  void tearDown() {
    if (server_) {
      server_->close();
      server_.reset();
      removeFile(folder_, socketName_);
    }
    if (folderFd_ >= 0) {
      ::close(folderFd_);
      folderFd_ = -1;
    }
    removeFile(folder_, stateName_);
  }

  QString folder_;
  QString stateName_;
  QString socketName_;
  std::unique_ptr<QLocalServer> server_;
  // The folder the socket is bound in, held while the server listens (its
  // name runs through this descriptor).
  int folderFd_ = -1;
  QString icon_;
  bool isTemplate_ = false;
  QString toolTip_;
  QList<TrayMenuItem> menu_;
  std::function<void(const QString&)> onEvent_;
  std::function<void(const QString&)> onMenu_;
};

// A non-empty `userModelId_` marks the toasts as initialised, which is why initialize refuses an
// empty one. The activator may be empty and is then logged as it is.
class DesktopFolderToasts final : public client::platform::ToastFacility {
 public:
  DesktopFolderToasts(QString folder, qint64 pid)
      : folder_(std::move(folder)), name_(QStringLiteral("toasts-%1.jsonl").arg(pid)) {}

  QCoro::Task<void> initialize(const QString& applicationName,
                               const QString& applicationUserModelId,
                               const QString& activatorId) override {
    if (applicationName.isEmpty() || applicationUserModelId.isEmpty()) {
      throw StateError(QStringLiteral("a toast needs the application's name and model id"));
    }
    application_ = applicationName;
    userModelId_ = applicationUserModelId;
    activator_ = activatorId;
    removeLogsOfGoneProcesses();
    co_return;
  }

  QCoro::Task<void> show(int id, const QString& title, const QString& body) override {
    if (userModelId_.isEmpty()) throw StateError(QStringLiteral("toasts are not initialised"));
    const QJsonObject toast{
        {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
        {QStringLiteral("id"), id},
        {QStringLiteral("title"), title},
        {QStringLiteral("body"), body},
        {QStringLiteral("application"), application_},
        {QStringLiteral("aumid"), userModelId_},
        {QStringLiteral("activator"), activator_}};
    append(compact(toast) + '\n');
    co_return;
  }

 private:
  // Each run keeps its own log; those of runs that ended are removed here,
  // as the window records are, so the folder does not fill with them.
  void removeLogsOfGoneProcesses() const {
    const int dirFd = client::platform::openOwnFolder(folder_);
    if (dirFd < 0) return;
    // On success the directory stream owns the descriptor and closedir closes it; only on failure
    // does it have to be closed here.
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
      ::close(dirFd);
      return;
    }
    static const QRegularExpression logName(QStringLiteral("^toasts-([1-9][0-9]{0,9})\\.jsonl$"));
    while (const dirent* entry = ::readdir(dir)) {
      const QString name = QFile::decodeName(entry->d_name);
      const auto match = logName.match(name);
      if (!match.hasMatch() || name == name_) continue;
      bool ok = false;
      const qlonglong pid = match.captured(1).toLongLong(&ok);
      // Ten digits can reach 9999999999, while a 32-bit pid_t ends at 2147483647; without this
      // check the cast could yield some other process's pid. The pattern already excludes 0, which
      // kill would take as the caller's process group.
      if (!ok || pid > std::numeric_limits<pid_t>::max()) continue;
      // Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it gone;
      // EPERM means that it lives under another user, so its log stays.
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        ::unlinkat(::dirfd(dir), entry->d_name, 0);
      }
    }
    ::closedir(dir);
  }

  // The toast log is appended to only as this user's regular file, never
  // through a link; one that would pass the cap starts over.
  void append(const QByteArray& bytes) {
    const int dirFd = client::platform::openOwnFolder(folder_);
    if (dirFd < 0) throw StateError(QStringLiteral("the desktop folder is not this user's own"));
    // O_NOFOLLOW fails on a link, and O_NONBLOCK keeps the open from waiting for a reader if a
    // FIFO has this name. O_APPEND puts each write at the current end, also after the log was cut
    // to zero.
    const int fd =
        ::openat(dirFd, QFile::encodeName(name_).constData(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    ::close(dirFd);
    if (fd < 0) throw StateError(QStringLiteral("the toast log cannot be opened"));
    struct stat st {};
    bool written = false;
    // The cap is 1048576 bytes: a 200-byte line is appended while the log holds at most 1048376,
    // and from 1048377 on the log is emptied first.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_size <= kMaxToastLogBytes - bytes.size() || ::ftruncate(fd, 0) == 0)) {
      qsizetype done = 0;
      while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
      }
      written = done == bytes.size();
    }
    ::close(fd);
    if (!written) throw StateError(QStringLiteral("the toast could not be written"));
  }

  QString folder_;
  QString name_;
  QString application_;
  QString userModelId_;
  QString activator_;
};

}  // namespace

// Nothing is written until initialize runs; `pid` only forms the file names.
std::shared_ptr<client::platform::TrayFacility> makeDesktopFolderTray(QString folder, qint64 pid) {
  return std::make_shared<DesktopFolderTray>(std::move(folder), pid);
}

std::shared_ptr<client::platform::ToastFacility> makeDesktopFolderToasts(QString folder,
                                                                         qint64 pid) {
  return std::make_shared<DesktopFolderToasts>(std::move(folder), pid);
}

}  // namespace qm::host::shell
