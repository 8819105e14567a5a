/*
 * Lets programs of one user find and control each other's windows through a private folder. Each
 * window has a JSON record, by which others find it, and a local socket that answers one JSON line
 * per connection. Calls for a window of this process go straight to it, the rest through
 * request(). Posted messages pass through Qt's event queue, while other operations call the
 * LocalWindow directly. The receiver and the endpoint share a WindowSlot, which release() clears
 * before it deletes them, so late messages find no window.
 */
#include "client/host/platform/desktop_windows.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include "client/core/local_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace qm::host::platform {
namespace {

using nlohmann::json;

// Limits each wait by itself: connecting, writing and every wait for more of the reply. A request
// can therefore block for three times this, 6 seconds, or longer if the reply comes in pieces.
constexpr int kEndpointWaitMs = 2000;

QString fromStd(const std::string& s) {
  return QString::fromStdString(s);
}

std::filesystem::path nativePath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

// Why `path` cannot be the window folder, or empty when it can. A missing
// folder is made 0700. An existing one is used only when it is already this
// user's private folder: a link, another user's folder or one that others may
// enter is refused and never changed, since it may be a shared folder (the
// temporary folder itself) that others rely on.
QString ownerOnlyDirectoryProblem(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report on the folder behind it.
  if (::lstat(native.constData(), &st) != 0) {
    if (errno != ENOENT) return QString::fromLocal8Bit(std::strerror(errno));
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath())) return QStringLiteral("its parent cannot be made");
    // EEXIST is no failure: another process may have made the folder since the first lstat.
    // Whatever is there now is read again and has to pass the checks below.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
      return QString::fromLocal8Bit(std::strerror(errno));
    }
    if (::lstat(native.constData(), &st) != 0) return QString::fromLocal8Bit(std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a link");
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is not a folder");
  // The mask covers all rights of group and others: 0700 & 0077 is 0, while 0755 & 0077 leaves
  // 0055 and is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return QStringLiteral("not a private folder of this user (owner %1, mode %2)")
        .arg(st.st_uid)
        .arg(QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'));
  }
  return {};
}

bool ensureOwnerOnlyDirectory(const QString& path) {
  return ownerOnlyDirectoryProblem(path).isEmpty();
}

// A socket's path holds at most this many bytes.
constexpr qsizetype kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// The path of the socket `name` in `directory` for binding or connecting. A
// window folder deep enough to pass the socket limit (a long home folder) is
// reached through this process's descriptor of the folder instead, held open
// as long as this object lives.
class SocketPath {
 public:
  // The limit counts bytes, so the encoded path is measured. A deep folder gives a path such as
  // /proc/self/fd/7/4242-1.sock, which leads there only while descriptor 7 stays open. O_NOFOLLOW
  // refuses a folder that is a link, and a failed open leaves path_ empty.
  SocketPath(const QString& directory, const QString& name) {
    const QString full = directory + QLatin1Char('/') + name;
    if (QFile::encodeName(full).size() <= kMaxSocketPath) {
      path_ = full;
      return;
    }
    fd_ = ::open(QFile::encodeName(directory).constData(),
                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) path_ = QStringLiteral("/proc/self/fd/%1/%2").arg(fd_).arg(name);
  }
  ~SocketPath() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketPath(const SocketPath&) = delete;
  SocketPath& operator=(const SocketPath&) = delete;

  // Empty when the folder cannot be reached.
  const QString& path() const { return path_; }

 private:
  int fd_ = -1;
  QString path_;
};

// Carries one posted window message through Qt's event queue to a MessageReceiver. The static in
// type() registers the number once, so all events and the receiver's comparison use the same one.
class MessageEvent final : public QEvent {
 public:
  static QEvent::Type type() {
    static const auto t = static_cast<QEvent::Type>(QEvent::registerEventType());
    return t;
  }
  MessageEvent(std::uint32_t m, std::uint64_t w, std::int64_t l)
      : QEvent(type()), message(m), wparam(w), lparam(l) {}
  std::uint32_t message;
  std::uint64_t wparam;
  std::int64_t lparam;
};

// One window of this process. Posting may come from any thread; the slot's
// mutex keeps the receiver alive while an event is queued to it.
struct WindowSlot {
  std::mutex mutex;
  // Not owned. Once release sets it to null, queued messages are dropped and the endpoint answers
  // ok false.
  LocalWindow* window = nullptr;
  QObject* receiver = nullptr;
};

class MessageReceiver final : public QObject {
 public:
  explicit MessageReceiver(std::shared_ptr<WindowSlot> slot) : slot_(std::move(slot)) {}
  bool event(QEvent* e) override {
    if (e->type() != MessageEvent::type()) return QObject::event(e);
    const auto* m = static_cast<MessageEvent*>(e);
    LocalWindow* window = nullptr;
    {
      // The lock covers only the copy of the pointer. The window may post to itself while it
      // handles the message, and postToSlot takes the same mutex.
      std::lock_guard lock(slot_->mutex);
      window = slot_->window;
    }
    if (window) window->deliverMessage(m->message, m->wparam, m->lparam);
    return true;
  }

 private:
  std::shared_ptr<WindowSlot> slot_;
};

// True means queued, not handled: Qt takes over the event and delivers it later on the receiver's
// thread.
bool postToSlot(WindowSlot& slot, std::uint32_t m, std::uint64_t w, std::int64_t l) {
  std::lock_guard lock(slot.mutex);
  if (!slot.window || !slot.receiver) return false;
  QCoreApplication::postEvent(slot.receiver, new MessageEvent(m, w, l));
  return true;
}

QString placementText(ShowState s) {
  switch (s) {
    case ShowState::minimized:
      return QStringLiteral("minimized");
    case ShowState::maximized:
      return QStringLiteral("maximized");
    case ShowState::normal:
      break;
  }
  return QStringLiteral("normal");
}

// Unknown text shows the window normally; this also covers "normal" as sent by commandText and a
// request without a command.
ShowCommand commandFromText(const std::string& text) {
  if (text == "restore") return ShowCommand::restore;
  if (text == "maximized") return ShowCommand::showMaximized;
  return ShowCommand::showNormal;
}

std::string commandText(ShowCommand c) {
  switch (c) {
    case ShowCommand::restore:
      return "restore";
    case ShowCommand::showMaximized:
      return "maximized";
    case ShowCommand::showNormal:
      break;
  }
  return "normal";
}

// A window's endpoint: one request line per connection, one reply line.
class Endpoint final : public QObject {
 public:
  Endpoint(std::shared_ptr<WindowSlot> slot, const QString& directory, const QString& name)
      : slot_(std::move(slot)),
        path_(directory + QLatin1Char('/') + name),
        listenPath_(directory, name) {}
  ~Endpoint() override {
    server_.close();
    QFile::remove(path_);
  }

  bool listen() {
    // Clears a socket file left at this path, which would make the bind fail.
    QLocalServer::removeServer(path_);
    if (listenPath_.path().isEmpty()) return false;
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(listenPath_.path())) return false;
    connect(&server_, &QLocalServer::newConnection, this, [this] {
      // One signal may stand for several connections, so the queue is emptied. Each socket deletes
      // itself when its client disconnects.
      while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
      }
    });
    return true;
  }

 private:
  void serve(QLocalSocket* socket) {
    // A request can arrive in parts, so without a newline this waits for the next readyRead. A
    // client that sends more than 65536 bytes and no newline is cut off, which bounds the memory
    // it can take.
    if (!socket->canReadLine()) {
      if (socket->bytesAvailable() > 65536) socket->abort();
      return;
    }
    const QByteArray line = socket->readLine(65536);
    // Stays the reply if parsing or answer() throws, so bad JSON, a missing field or a wrong type
    // still get a line back and the client need not wait out its limit.
    json reply = {{"ok", false}};
    try {
      reply = answer(json::parse(line.toStdString()));
    } catch (const std::exception&) {
    }
    socket->write(QByteArray::fromStdString(reply.dump()) + '\n');
    socket->flush();
  }

  // Only post goes through the event queue; placement, show, foreground and launch call the window
  // here, and the reply is sent once they return. at() throws on a missing field, which serve
  // turns into ok false.
  json answer(const json& request) {
    LocalWindow* window = nullptr;
    {
      std::lock_guard lock(slot_->mutex);
      window = slot_->window;
    }
    if (!window) return {{"ok", false}};
    const std::string op = request.value("op", "");
    if (op == "ping") return {{"ok", true}};
    if (op == "post") {
      const bool ok = postToSlot(*slot_, request.at("message").get<std::uint32_t>(),
                                 request.at("wparam").get<std::uint64_t>(),
                                 request.at("lparam").get<std::int64_t>());
      return {{"ok", ok}};
    }
    if (op == "placement") {
      return {{"ok", true}, {"placement", placementText(window->placement()).toStdString()}};
    }
    if (op == "show") {
      window->show(commandFromText(request.value("command", "")));
      return {{"ok", true}};
    }
    if (op == "foreground") {
      window->bringToForeground();
      return {{"ok", true}};
    }
    if (op == "launch") {
      QStringList arguments;
      for (const auto& a : request.at("arguments")) arguments << fromStd(a.get<std::string>());
      window->receiveLaunch(arguments);
      return {{"ok", true}};
    }
    return {{"ok", false}};
  }

  std::shared_ptr<WindowSlot> slot_;
  QString path_;
  // The server removes its socket through this path when it closes.
  SocketPath listenPath_;
  // Declared after listenPath_ and so destroyed before it, while the descriptor that the path may
  // run through is still open.
  QLocalServer server_;
};

class LocalDesktopWindows final : public DesktopWindows {
 public:
  explicit LocalDesktopWindows(QString directory) : directory_(std::move(directory)) {}
  ~LocalDesktopWindows() override {
    for (auto& [handle, own] : own_) release(handle, own);
  }

  std::uint32_t currentProcessId() override { return static_cast<std::uint32_t>(::getpid()); }

  // Lists records, not live windows: one left by a crash is included. The 7 is the length of
  // ".window", so 4242-1.window gives the handle 4242-1. A folder that is not private gives an
  // empty list.
  std::vector<WindowHandle> topLevelWindows() override {
    std::vector<WindowHandle> out;
    if (!ensureOwnerOnlyDirectory(directory_)) return out;
    const QDir dir(directory_);
    for (const QString& name :
         dir.entryList({QStringLiteral("*.window")}, QDir::Files | QDir::NoSymLinks, QDir::Name)) {
      out.push_back(name.chopped(7));
    }
    return out;
  }

  bool isWindow(const WindowHandle& window) override {
    if (isOwn(window)) return true;
    QLocalSocket socket;
    return connectTo(window, socket);
  }

  // Answers from the record alone, without asking the window's process, so a name does not prove
  // that the window still lives.
  std::optional<QString> windowClassName(const WindowHandle& window) override {
    client::LocalFileRules rules;
    rules.maxBytes = 65536;
    const auto text = client::readSmallLocalFile(nativePath(recordPath(window)), rules);
    if (!text) return std::nullopt;
    try {
      const json record = json::parse(*text);
      return fromStd(record.at("class").get<std::string>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  std::uint32_t windowProcessId(const WindowHandle& window) override {
    if (isOwn(window)) return currentProcessId();
    QLocalSocket socket;
    if (!connectTo(window, socket)) return 0;
    // The process that serves the window's endpoint owns the window: the
    // kernel says who that is, whatever the record claims.
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                     &len) != 0 ||
        cred.uid != ::geteuid() || cred.pid <= 0) {
      return 0;
    }
    return static_cast<std::uint32_t>(cred.pid);
  }

  QString processImagePath(std::uint32_t processId) override {
    if (processId == 0) return {};
    char buffer[4096];
    const QByteArray link = "/proc/" + QByteArray::number(processId) + "/exe";
    const ssize_t n = ::readlink(link.constData(), buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts a long path without an error, so a result that
    // fills the buffer is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    QByteArray path(buffer, static_cast<qsizetype>(n));
    // An executable replaced on disk (every reinstall) is still the same
    // program: the link then names the old path with this mark appended.
    static constexpr QByteArrayView kReplaced = " (deleted)";
    if (path.endsWith(kReplaced)) path.chop(kReplaced.size());
    return QFile::decodeName(path);
  }

  std::uint32_t registerWindowMessage(const QString& name) override {
    return registeredMessageId(name);
  }

  bool postMessage(const WindowHandle& window, std::uint32_t m, std::uint64_t w,
                   std::int64_t l) override {
    {
      // Held while posting so that destroyWindow cannot take the entry away in between. The block
      // ends before request(), so no lock is held while another process is awaited.
      std::lock_guard lock(ownMutex_);
      if (const auto it = own_.find(window); it != own_.end()) {
        return postToSlot(*it->second.slot, m, w, l);
      }
    }
    const auto reply =
        request(window, {{"op", "post"}, {"message", m}, {"wparam", w}, {"lparam", l}});
    return reply && reply->value("ok", false);
  }

  std::optional<ShowState> windowPlacement(const WindowHandle& window) override {
    // A window of this process is called directly: its endpoint is served by the thread that made
    // it, and a request from that thread would wait for itself until the limit ran out.
    if (LocalWindow* own = ownWindow(window)) return own->placement();
    const auto reply = request(window, {{"op", "placement"}});
    if (!reply || !reply->value("ok", false)) return std::nullopt;
    const std::string p = reply->value("placement", "");
    if (p == "minimized") return ShowState::minimized;
    if (p == "maximized") return ShowState::maximized;
    return ShowState::normal;
  }

  void showWindow(const WindowHandle& window, ShowCommand command) override {
    if (LocalWindow* own = ownWindow(window)) return own->show(command);
    request(window, {{"op", "show"}, {"command", commandText(command)}});
  }

  void setForegroundWindow(const WindowHandle& window) override {
    if (LocalWindow* own = ownWindow(window)) return own->bringToForeground();
    request(window, {{"op", "foreground"}});
  }

  void forwardLaunch(const WindowHandle& window, const QStringList& arguments) override {
    if (LocalWindow* own = ownWindow(window)) return own->receiveLaunch(arguments);
    json list = json::array();
    for (const QString& a : arguments) list.push_back(a.toStdString());
    request(window, {{"op", "launch"}, {"arguments", list}});
  }

  // A GUI program here has no console or COM of its own to set up.
  bool attachParentConsole() override { return true; }
  bool debuggerPresent() override { return false; }
  void openDebugConsole() override {}
  void initializeCom() override {}
  void uninitializeCom() override {}

  // Others find a window by its record, so the record is written last, when the endpoint already
  // listens. A later failure goes through release, which undoes what was made, and the handle
  // returned is empty. The window is not owned here: the caller has to keep it alive until
  // destroyWindow.
  WindowHandle createWindow(const QString& className, LocalWindow* window) override {
    if (!window) return {};
    if (const QString problem = ownerOnlyDirectoryProblem(directory_); !problem.isEmpty()) {
      qWarning("Window folder %s cannot be used: %s", qUtf8Printable(directory_),
               qUtf8Printable(problem));
      return {};
    }
    removeStaleRecords();
    // The process id and a rising number, such as 4242-1. removeStaleRecords reads the id back
    // from the front, and validHandle accepts digits and '-' only, so a new format has to suit
    // both.
    const WindowHandle handle = QStringLiteral("%1-%2").arg(currentProcessId()).arg(++serial_);
    Own own;
    own.slot = std::make_shared<WindowSlot>();
    own.slot->window = window;
    own.receiver = new MessageReceiver(own.slot);
    own.slot->receiver = own.receiver;
    own.endpoint = new Endpoint(own.slot, directory_, socketName(handle));
    if (!own.endpoint->listen()) {
      release(handle, own);
      return {};
    }
    // QSaveFile moves the finished file into place on commit, so other processes do not read half
    // a record.
    QSaveFile record(recordPath(handle));
    const json body = {{"class", className.toStdString()}, {"pid", currentProcessId()}};
    if (!record.open(QIODevice::WriteOnly) ||
        !record.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
        record.write(QByteArray::fromStdString(body.dump())) < 0 || !record.commit()) {
      release(handle, own);
      return {};
    }
    std::lock_guard lock(ownMutex_);
    own_.emplace(handle, own);
    return handle;
  }

  void destroyWindow(const WindowHandle& window) override {
    Own own;
    {
      std::lock_guard lock(ownMutex_);
      const auto it = own_.find(window);
      if (it == own_.end()) return;
      own = it->second;
      // Taken out of the map under the lock and released after it, so a second call for the same
      // handle finds nothing to delete.
      own_.erase(it);
    }
    release(window, own);
  }

  int dpiForPoint(int, int) override { return 96; }

  // Looks up two levels, as in {"key": {"value": 1}}; the key is one member name and is not split
  // at separators. A missing file or entry, a negative, fractional or text value, or a number
  // above 4294967295 gives nullopt.
  std::optional<std::uint32_t> readCurrentUserDword(const QString& key,
                                                    const QString& value) override {
    // Written by hand in an owner-only folder: its owner is checked, its mode
    // is the writer's umask.
    client::LocalFileRules rules;
    rules.refuseWritableByOthers = false;
    const auto text = client::readSmallLocalFile(
        nativePath(directory_ + QStringLiteral("/registry.json")), rules);
    if (!text) return std::nullopt;
    try {
      const json hive = json::parse(*text);
      const json& entry = hive.at(key.toStdString()).at(value.toStdString());
      if (!entry.is_number_unsigned()) return std::nullopt;
      const auto v = entry.get<std::uint64_t>();
      if (v > 0xFFFFFFFFu) return std::nullopt;
      return static_cast<std::uint32_t>(v);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // The title bar is drawn by the desktop here; the wish is only kept.
  void setDarkTitleBar(const WindowHandle&, bool) override {}

 private:
  struct Own {
    std::shared_ptr<WindowSlot> slot;
    QObject* receiver = nullptr;
    Endpoint* endpoint = nullptr;
  };

  // The slot is cleared first, under its mutex: from then on postToSlot queues nothing more, and
  // only then may the receiver go. It also takes the half-built Own of a failed createWindow,
  // since deleting null does nothing and a record that is not there needs no removal.
  void release(const WindowHandle& handle, Own& own) {
    if (own.slot) {
      std::lock_guard lock(own.slot->mutex);
      own.slot->window = nullptr;
      own.slot->receiver = nullptr;
    }
    delete own.receiver;  // drops the messages still queued to it
    own.receiver = nullptr;
    delete own.endpoint;
    own.endpoint = nullptr;
    QFile::remove(recordPath(handle));
  }

  bool isOwn(const WindowHandle& window) {
    std::lock_guard lock(ownMutex_);
    return own_.count(window) != 0;
  }

  // Takes ownMutex_ before the slot's mutex, as postMessage does; the reverse order elsewhere
  // could deadlock. Null for an unknown handle sends the callers to the window's endpoint instead.
  LocalWindow* ownWindow(const WindowHandle& window) {
    std::lock_guard lock(ownMutex_);
    const auto it = own_.find(window);
    if (it == own_.end()) return nullptr;
    std::lock_guard slotLock(it->second.slot->mutex);
    return it->second.slot->window;
  }

  // Records of processes that are gone (a crash leaves its record behind).
  void removeStaleRecords() {
    for (const WindowHandle& handle : topLevelWindows()) {
      bool ok = false;
      const auto pid = handle.section(QLatin1Char('-'), 0, 0).toUInt(&ok);
      if (!ok || pid == 0) continue;
      // Signal 0 sends nothing and only tests the id. ESRCH means there is no such process; EPERM
      // means there is one, so its files stay. Id 0 was skipped above because kill takes it as the
      // caller's own process group.
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        QFile::remove(recordPath(handle));
        QFile::remove(socketPath(handle));
      }
    }
  }

  // Lets connectTo refuse a handle that would lead out of the folder: "../x" fails at its first
  // dot.
  bool validHandle(const WindowHandle& window) const {
    if (window.isEmpty()) return false;
    for (const QChar c : window) {
      if (!(c.isDigit() || c == u'-')) return false;
    }
    return true;
  }

  QString recordPath(const WindowHandle& window) const {
    return directory_ + QLatin1Char('/') + window + QStringLiteral(".window");
  }
  static QString socketName(const WindowHandle& window) { return window + QStringLiteral(".sock"); }
  // The plain path, for removing the file. Connecting needs SocketPath, as this one may be longer
  // than a socket address holds.
  QString socketPath(const WindowHandle& window) const {
    return directory_ + QLatin1Char('/') + socketName(window);
  }

  // A record whose endpoint refuses is no window: its process is gone or hung
  // up, and it must never block a start.
  bool connectTo(const WindowHandle& window, QLocalSocket& socket) {
    if (!validHandle(window) || !QFile::exists(recordPath(window))) return false;
    const SocketPath path(directory_, socketName(window));
    if (path.path().isEmpty()) return false;
    socket.connectToServer(path.path());
    return socket.waitForConnected(kEndpointWaitMs);
  }

  // nullopt means that no usable reply came. A reply can still say ok false, so callers that
  // report a result have to check both.
  std::optional<json> request(const WindowHandle& window, const json& body) {
    QLocalSocket socket;
    if (!connectTo(window, socket)) return std::nullopt;
    socket.write(QByteArray::fromStdString(body.dump()) + '\n');
    if (!socket.waitForBytesWritten(kEndpointWaitMs)) return std::nullopt;
    while (!socket.canReadLine()) {
      if (!socket.waitForReadyRead(kEndpointWaitMs)) return std::nullopt;
    }
    try {
      return json::parse(socket.readLine(65536).toStdString());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  QString directory_;
  std::mutex ownMutex_;
  std::map<WindowHandle, Own> own_;
  int serial_ = 0;
};

}  // namespace

// Tries the configured folder, the runtime folder, the temporary folder and the user's state
// folder, in that order. Only the temporary one is checked here; the others are judged at first
// use by ownerOnlyDirectoryProblem. A warning is written only when the temporary folder was turned
// down, and the pointer may be null.
QString defaultDesktopDirectory(QString* warning) {
  const QString configured = qEnvironmentVariable("QUELLMARK_DESKTOP_DIR");
  if (!configured.isEmpty()) return configured;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return runtime + QStringLiteral("/quellmark-desktop");
  // The shared temporary folder is open to every account: whoever creates
  // this name first owns it. Only a private folder of this user is used.
  // The temporary folder's path is empty when TMPDIR names one that does not
  // exist.
  const QString temp = QDir::tempPath();
  const QString shared = temp + QStringLiteral("/quellmark-desktop-%1").arg(::geteuid());
  const QByteArray native = QFile::encodeName(shared);
  QString why;
  struct stat st {};
  if (!QDir::isAbsolutePath(temp)) {
    why = QStringLiteral("Temporary folder %1 does not exist").arg(qEnvironmentVariable("TMPDIR"));
  } else if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
    why = QStringLiteral("Window folder %1 cannot be made (%2)")
              .arg(shared, QString::fromLocal8Bit(std::strerror(errno)));
  } else if (::lstat(native.constData(), &st) != 0) {
    why = QStringLiteral("Window folder %1 cannot be read (%2)")
              .arg(shared, QString::fromLocal8Bit(std::strerror(errno)));
  } else if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0) {
    return shared;
  } else {
    why =
        QStringLiteral("Window folder %1 is not a private folder of this user (owner %2, mode %3)")
            .arg(shared)
            .arg(st.st_uid)
            .arg(QString::number(st.st_mode & 07777, 8).rightJustified(4, u'0'));
  }
  QString state = qEnvironmentVariable("XDG_STATE_HOME");
  // An unset variable counts as not absolute too, so HOME is tried next.
  if (!QDir::isAbsolutePath(state)) {
    const QString home = qEnvironmentVariable("HOME");
    if (!QDir::isAbsolutePath(home)) {
      if (warning) *warning = why + QStringLiteral("; no state folder of this user to use instead");
      // With nothing better to offer, the rejected path is returned; it is judged again when a
      // window is made there.
      return shared;
    }
    state = home + QStringLiteral("/.local/state");
  }
  const QString fallback = state + QStringLiteral("/quellmark-desktop");
  if (warning) *warning = why + QStringLiteral("; window folder %1 is used instead").arg(fallback);
  return fallback;
}

std::unique_ptr<DesktopWindows> makeLocalDesktopWindows(QString directory) {
  return std::make_unique<LocalDesktopWindows>(std::move(directory));
}

std::uint32_t registeredMessageId(const QString& name) {
  // Registered messages take ids 0xC000-0xFFFF; the name's FNV-1a hash picks
  // one, the same in every process.
  std::uint32_t hash = 2166136261u;
  // The cast matters where char is signed: the byte 0xC3 would otherwise widen to 0xFFFFFFC3 and
  // change the hash for names outside ASCII.
  for (const char byte : name.toUtf8()) {
    hash ^= static_cast<unsigned char>(byte);
    hash *= 16777619u;
  }
  // The remainder runs from 0 to 0x3FFF, so the id stays within the range. An empty name keeps the
  // start value 0x811C9DC5, whose remainder 0x1DC5 gives 0xDDC5. With 16384 ids, two names can
  // share one.
  return 0xC000u + (hash % 0x4000u);
}

}  // namespace qm::host::platform
