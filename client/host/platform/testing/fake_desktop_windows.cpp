/*
 * Plays a desktop in memory and logs what callers do to it. Windows added by a test are plain
 * records in others_, while createWindow ties a LocalWindow to a shared Own in own_. A post to the
 * first kind is answered from its script; a post to the second is queued to the Own's receiver and
 * reaches deliverMessage once that thread's event loop runs. mutex_ guards the tables and logs,
 * each Own's mutex its window pointer, and the two are not held together.
 */
#include "client/host/platform/testing/fake_desktop_windows.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

namespace qm::host::platform::testing {

// A window of this process: posted messages are delivered on the UI thread
// through a receiver that the window's destruction disconnects.
struct FakeDesktopWindows::Own {
  std::mutex mutex;
  LocalWindow* window = nullptr;
  // A QObject belongs to the thread that creates it, so createWindow has to run on the UI thread
  // for messages to arrive there.
  std::unique_ptr<QObject> receiver = std::make_unique<QObject>();
};

namespace {

QString commandName(ShowCommand c) {
  switch (c) {
    case ShowCommand::restore:
      return QStringLiteral("restore");
    case ShowCommand::showMaximized:
      return QStringLiteral("maximized");
    case ShowCommand::showNormal:
      break;
  }
  return QStringLiteral("normal");
}

}  // namespace

FakeDesktopWindows::FakeDesktopWindows() = default;

FakeDesktopWindows::~FakeDesktopWindows() {
  // A post under way can hold an Own beyond this object's life; the cleared pointer makes it stop
  // at its null check.
  for (auto& [handle, own] : own_) {
    std::lock_guard lock(own->mutex);
    own->window = nullptr;
  }
}

// Takes mutex_, which is not recursive, so a caller must not hold it already; postMessage appends
// to calls_ directly for that reason.
void FakeDesktopWindows::record(QString line) {
  std::lock_guard lock(mutex_);
  calls_ << std::move(line);
}

WindowHandle FakeDesktopWindows::addWindow(FakeWindow window) {
  std::lock_guard lock(mutex_);
  // The counter is shared with createWindow, so a number is not used twice: other-1 may be
  // followed by own-2.
  const WindowHandle handle = QStringLiteral("other-%1").arg(++serial_);
  others_.emplace(handle, std::move(window));
  order_.push_back(handle);
  return handle;
}

std::vector<WindowHandle> FakeDesktopWindows::topLevelWindows() {
  std::lock_guard lock(mutex_);
  return order_;
}

bool FakeDesktopWindows::isWindow(const WindowHandle& window) {
  std::lock_guard lock(mutex_);
  if (own_.count(window)) return true;
  const auto it = others_.find(window);
  return it != others_.end() && it->second.alive;
}

std::optional<QString> FakeDesktopWindows::windowClassName(const WindowHandle& window) {
  std::lock_guard lock(mutex_);
  if (own_.count(window)) return QStringLiteral("QUELLMARK_CLIENT_WINDOW");
  const auto it = others_.find(window);
  if (it == others_.end()) return std::nullopt;
  return it->second.className;
}

std::uint32_t FakeDesktopWindows::windowProcessId(const WindowHandle& window) {
  std::lock_guard lock(mutex_);
  if (own_.count(window)) return ownProcessId;
  const auto it = others_.find(window);
  return it == others_.end() ? 0 : it->second.processId;
}

QString FakeDesktopWindows::processImagePath(std::uint32_t processId) {
  std::lock_guard lock(mutex_);
  // The first match in handle order wins when several windows share a process id. Own windows are
  // not searched, so their id gives an empty path unless a scripted window has it too.
  for (const auto& [handle, w] : others_) {
    if (w.processId == processId) return w.image;
  }
  return {};
}

std::uint32_t FakeDesktopWindows::registerWindowMessage(const QString& name) {
  return registeredMessageId(name);
}

bool FakeDesktopWindows::postMessage(const WindowHandle& window, std::uint32_t message,
                                     std::uint64_t wparam, std::int64_t lparam) {
  std::shared_ptr<Own> own;
  {
    std::lock_guard lock(mutex_);
    // Logged before the outcome is known, so posted() also holds messages that were refused;
    // calls_ gets a line just for posts to scripted windows.
    posted_.push_back({window, message, wparam, lparam});
    if (const auto it = others_.find(window); it != others_.end()) {
      calls_ << QStringLiteral("post %1 %2 %3 %4").arg(window).arg(message).arg(wparam).arg(lparam);
      return it->second.alive && it->second.acceptsPosts;
    }
    const auto it = own_.find(window);
    if (it == own_.end() || failPosts) return false;
    // The shared copy keeps the Own alive after mutex_ is released, even if destroyWindow erases
    // it meanwhile.
    own = it->second;
  }
  std::lock_guard lock(own->mutex);
  if (!own->window) return false;
  // Queued delivery means the lambda does not run under the lock held here. It holds a weak
  // pointer, so a pending message does not prolong the Own's life.
  QMetaObject::invokeMethod(
      own->receiver.get(),
      [weak = std::weak_ptr<Own>(own), message, wparam, lparam] {
        const auto alive = weak.lock();
        if (!alive) return;
        LocalWindow* target = nullptr;
        {
          // The window may have been destroyed since the post, so the pointer is read again. The
          // lock ends before deliverMessage, or a handler that posts to or destroys this window
          // would deadlock.
          std::lock_guard inner(alive->mutex);
          target = alive->window;
        }
        if (target) target->deliverMessage(message, wparam, lparam);
      },
      Qt::QueuedConnection);
  return true;
}

std::optional<ShowState> FakeDesktopWindows::windowPlacement(const WindowHandle& window) {
  std::lock_guard lock(mutex_);
  const auto it = others_.find(window);
  if (it == others_.end()) return std::nullopt;
  return it->second.placement;
}

void FakeDesktopWindows::showWindow(const WindowHandle& window, ShowCommand command) {
  record(QStringLiteral("show %1 %2").arg(window, commandName(command)));
}

void FakeDesktopWindows::setForegroundWindow(const WindowHandle& window) {
  record(QStringLiteral("foreground %1").arg(window));
}

void FakeDesktopWindows::forwardLaunch(const WindowHandle& window, const QStringList& arguments) {
  record(QStringLiteral("forward %1 [%2]").arg(window, arguments.join(u',')));
}

bool FakeDesktopWindows::attachParentConsole() {
  return consoleAttached;
}

void FakeDesktopWindows::openDebugConsole() {
  record(QStringLiteral("console"));
}

void FakeDesktopWindows::initializeCom() {
  record(QStringLiteral("com"));
}

void FakeDesktopWindows::uninitializeCom() {
  record(QStringLiteral("uncom"));
}

WindowHandle FakeDesktopWindows::createWindow(const QString& className, LocalWindow* window) {
  // A scripted failure returns an empty handle and uses up no number.
  if (failCreate) {
    record(QStringLiteral("create failed"));
    return {};
  }
  auto own = std::make_shared<Own>();
  own->window = window;
  WindowHandle handle;
  {
    std::lock_guard lock(mutex_);
    handle = QStringLiteral("own-%1").arg(++serial_);
    own_.emplace(handle, own);
  }
  record(QStringLiteral("create %1 %2").arg(handle, className));
  return handle;
}

void FakeDesktopWindows::destroyWindow(const WindowHandle& window) {
  std::shared_ptr<Own> own;
  {
    std::lock_guard lock(mutex_);
    const auto it = own_.find(window);
    if (it == own_.end()) return;
    own = it->second;
    // Erasing first makes later lookups miss; clearing the pointer next stops posts and deliveries
    // that already hold the Own. An unknown handle returns earlier and logs nothing.
    own_.erase(it);
  }
  {
    std::lock_guard lock(own->mutex);
    own->window = nullptr;
  }
  record(QStringLiteral("destroy %1").arg(window));
}

int FakeDesktopWindows::dpiForPoint(int, int) {
  return dpi;
}

std::optional<std::uint32_t> FakeDesktopWindows::readCurrentUserDword(const QString&,
                                                                      const QString& value) {
  // The key is ignored, and an unset lightTheme looks the same as a missing value.
  if (value != u"AppsUseLightTheme") return std::nullopt;
  return lightTheme;
}

void FakeDesktopWindows::setDarkTitleBar(const WindowHandle&, bool dark) {
  record(QStringLiteral("dark %1").arg(dark ? QStringLiteral("true") : QStringLiteral("false")));
}

QStringList FakeDesktopWindows::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<PostedMessage> FakeDesktopWindows::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::vector<WindowHandle> FakeDesktopWindows::ownWindows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowHandle> out;
  // Handles come in map order, not creation order, so own-10 precedes own-2.
  for (const auto& [h, o] : own_) out.push_back(h);
  return out;
}

}  // namespace qm::host::platform::testing
