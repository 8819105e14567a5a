#pragma once
// The client executable's window on the desktop: the top-level windows of
// the user's session, registered window messages, posting, placement, show
// and foreground, the deep-link forward, and the process set-up calls that
// the Windows entry makes (console, COM). Windows types stay out: a window is
// an opaque handle text and messages carry their Windows numbers.
//
// This machine has no such desktop; makeLocalDesktopWindows stands in for it
// with an owner-only per-user directory of live windows, each reachable over
// a local socket (docs/platform.md).

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qm::host::platform {

// A top-level window; the empty text is the null handle.
using WindowHandle = QString;

// Window message numbers, as on Windows.
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmSize = 0x0005;
inline constexpr std::uint32_t kWmActivate = 0x0006;
inline constexpr std::uint32_t kWmClose = 0x0010;
// The session's request to end the application (answered by the client).
inline constexpr std::uint32_t kWmQueryEndSession = 0x0011;
inline constexpr std::uint32_t kWmFontChange = 0x001D;
inline constexpr std::uint32_t kWmDpiChanged = 0x02E0;
inline constexpr std::uint32_t kWmDwmColorizationColorChanged = 0x0320;
inline constexpr std::uint32_t kWmApp = 0x8000;

enum class ShowState { normal, minimized, maximized };
enum class ShowCommand { showNormal, restore, showMaximized };

// What a window of this process answers to the desktop. Every call comes on
// the UI thread.
class LocalWindow {
 public:
  virtual ~LocalWindow() = default;
  virtual void deliverMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) = 0;
  virtual ShowState placement() const = 0;
  virtual void show(ShowCommand command) = 0;
  virtual void bringToForeground() = 0;
  // A later start's launch, handed over through the deep-link forward.
  virtual void receiveLaunch(const QStringList& arguments) = 0;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  virtual std::uint32_t currentProcessId() = 0;
  // Every top-level window of the session, hidden ones included.
  virtual std::vector<WindowHandle> topLevelWindows() = 0;
  virtual bool isWindow(const WindowHandle& window) = 0;
  virtual std::optional<QString> windowClassName(const WindowHandle& window) = 0;
  // 0 when unknown.
  virtual std::uint32_t windowProcessId(const WindowHandle& window) = 0;
  // The full image path of a process; empty when it cannot be read.
  virtual QString processImagePath(std::uint32_t processId) = 0;
  // The session-wide id of a named message; 0 when registration fails.
  virtual std::uint32_t registerWindowMessage(const QString& name) = 0;
  // Queues a message for the window's thread; callable from any thread.
  virtual bool postMessage(const WindowHandle& window, std::uint32_t message, std::uint64_t wparam,
                           std::int64_t lparam) = 0;
  virtual std::optional<ShowState> windowPlacement(const WindowHandle& window) = 0;
  virtual void showWindow(const WindowHandle& window, ShowCommand command) = 0;
  virtual void setForegroundWindow(const WindowHandle& window) = 0;
  // The deep-link plug-in's forward of this process's launch.
  virtual void forwardLaunch(const WindowHandle& window, const QStringList& arguments) = 0;

  virtual bool attachParentConsole() = 0;
  virtual bool debuggerPresent() = 0;
  virtual void openDebugConsole() = 0;
  virtual void initializeCom() = 0;
  virtual void uninitializeCom() = 0;

  // A window of this process under a class name; null when it cannot be made.
  virtual WindowHandle createWindow(const QString& className, LocalWindow* window) = 0;
  virtual void destroyWindow(const WindowHandle& window) = 0;
  // The DPI of the monitor nearest to a point (96 per device-independent unit).
  virtual int dpiForPoint(int x, int y) = 0;
  // A 32-bit value under the current user's registry hive.
  virtual std::optional<std::uint32_t> readCurrentUserDword(const QString& key,
                                                            const QString& value) = 0;
  virtual void setDarkTitleBar(const WindowHandle& window, bool dark) = 0;
};

// The per-user directory of live windows: QUELLMARK_DESKTOP_DIR, else
// quellmark-desktop under XDG_RUNTIME_DIR, else quellmark-desktop-<uid> in
// the temporary folder when that is a private folder of this user, else
// quellmark-desktop under the user's state folder; `warning` then says why.
QString defaultDesktopDirectory(QString* warning = nullptr);

// The stand-in desktop over `directory`: made owner-only on first use, or
// used only when it already is this user's private folder (never changed).
std::unique_ptr<DesktopWindows> makeLocalDesktopWindows(QString directory);

// The id a registered message name gets in every process of the session.
std::uint32_t registeredMessageId(const QString& name);

}  // namespace qm::host::platform
