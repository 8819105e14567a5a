#pragma once
// The client executable's one top-level window. Win32Window is the generic
// part: the window class, DPI-scaled creation, the title-bar theme, one child
// content across resizing and activation, and the window messages turned into
// hooks. HostWindow is the main window: on creation it starts the UI engine
// with the client module, registers the plug-ins, opens the window-activation
// channel, sets up the host APIs and shows itself on the engine's first
// frame; it owns the UI-thread task queue and tears everything down in a
// fixed order when the window goes.
//
// On this machine the window is a QQuickWindow; Qt's events reach
// HandleWindowMessage as the window messages Windows would send.

#include <QRect>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "client/host/platform/desktop_windows.hpp"
#include "client/host/view_controller.hpp"

class QQuickItem;
class QQuickWindow;

namespace qm::tunnel_api {
class BinaryMessenger;
class MethodChannel;
struct MethodCall;
class MethodResponder;
}  // namespace qm::tunnel_api

namespace qm::host::platform {
class MachineInfo;
class StartupTaskHost;
}  // namespace qm::host::platform

namespace qm::host {

class WindowsDeviceMetadata;
class WindowsStartupTaskApiImpl;

inline constexpr char kMainWindowClass[] = "QUELLMARK_CLIENT_WINDOW";
inline constexpr char kReopenMessageName[] = "Quellmark.ManualReopen.v1";
inline constexpr char kActivationChannel[] = "com.quellmark.client/windows_activation";

// The reopen message's id for this process, registered once (0: failed).
std::uint32_t ReopenMessageId(platform::DesktopWindows& desktop);

class Win32Window : public platform::LocalWindow {
 public:
  explicit Win32Window(platform::DesktopWindows& desktop);
  ~Win32Window() override;
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the window hidden at (x, y) with the given size, all in 96-DPI
  // units scaled for the monitor at the origin; false when it fails.
  bool CreateWindowAt(const QString& title, int x, int y, int width, int height);
  void ShowNormal();
  void DestroyWindowHandle();
  void AttachContent(QQuickItem* content);
  const platform::WindowHandle& GetWindowHandle() const { return handle_; }
  void SetQuitWhenClosed(bool quit) { quitWhenClosed_ = quit; }
  QRect ClientArea() const;
  void ApplyTitleBarTheme(const platform::WindowHandle& window);
  QQuickWindow* NativeWindow() const { return window_; }

  virtual std::int64_t HandleWindowMessage(const platform::WindowHandle& window,
                                           std::uint32_t message, std::uint64_t wparam,
                                           std::int64_t lparam) noexcept;

  // platform::LocalWindow
  void deliverMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) override;
  platform::ShowState placement() const override;
  void show(platform::ShowCommand command) override;
  void bringToForeground() override;
  void receiveLaunch(const QStringList& arguments) override;

 protected:
  virtual bool OnWindowCreated() { return true; }
  virtual void OnWindowDestroyed() {}
  platform::DesktopWindows& desktop() const { return *desktop_; }
  // What the system does with a message nobody handled.
  std::int64_t DefaultWindowProcedure(std::uint32_t message, std::uint64_t wparam,
                                      std::int64_t lparam);

 private:
  class EventBridge;
  void disposeNativeWindow();

  platform::DesktopWindows* desktop_;
  bool quitWhenClosed_ = false;
  platform::WindowHandle handle_;
  QQuickItem* content_ = nullptr;
  QQuickWindow* window_ = nullptr;
  EventBridge* bridge_ = nullptr;
};

// Queues work for the UI thread; valid after the window is gone (its tasks
// are then dropped).
using UiTaskPoster = std::function<void(std::function<void()>)>;

// The tunnel-control host API with its event sender, set up on the engine's
// messenger when the window is created and removed when it goes.
class HostTunnelControl {
 public:
  virtual ~HostTunnelControl() = default;
  virtual void setUp(tunnel_api::BinaryMessenger& messenger) = 0;
  virtual void tearDown(tunnel_api::BinaryMessenger& messenger) = 0;
};

struct HostServices {
  platform::MachineInfo* machine = nullptr;
  platform::StartupTaskHost* startupTasks = nullptr;
  // Empty: no tunnel control in this window.
  std::function<std::unique_ptr<HostTunnelControl>(UiTaskPoster)> makeTunnelControl;
  // Each set-up and tear-down step, for tests.
  std::function<void(const char*)> trace;
};

class HostWindow final : public Win32Window {
 public:
  struct PostedTaskState {
    platform::WindowHandle window;
    platform::DesktopWindows* desktop = nullptr;
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> queue;
    std::uint64_t nextId = 1;
    bool accepting = true;
  };

  HostWindow(platform::DesktopWindows& desktop, EngineProject project, HostServices services);
  ~HostWindow() override;

  // Queues `task` for the UI thread and posts the drain message; callable
  // from any thread. A task given after the window began to close, or whose
  // drain message cannot be posted, is dropped silently.
  static void PostUiTask(const std::shared_ptr<PostedTaskState>& state, std::function<void()> task);
  UiTaskPoster MakeUiTaskPoster() const;

  std::int64_t HandleWindowMessage(const platform::WindowHandle& window, std::uint32_t message,
                                   std::uint64_t wparam, std::int64_t lparam) noexcept override;
  void receiveLaunch(const QStringList& arguments) override;

  ViewController* viewController() const { return controller_.get(); }

  // The host's calls on the activation channel ("reopen") reach the client
  // module here; empty removes the listener.
  void SetActivationCallListener(std::function<void(const QString& method)> listener) {
    activationListener_ = std::move(listener);
  }
  // Ends the window through the host's own close path, past any close
  // interception of the client module (termination, an allowed end of
  // session).
  void CloseForEnd();

 protected:
  bool OnWindowCreated() override;
  void OnWindowDestroyed() override;

 private:
  void HandleActivationCall(const tunnel_api::MethodCall& call,
                            const tunnel_api::MethodResponder& responder);
  void DrainTasks();
  void trace(const char* step) const;

  EngineProject project_;
  HostServices services_;
  std::unique_ptr<ViewController> controller_;
  std::unique_ptr<HostTunnelControl> tunnelControl_;
  std::unique_ptr<WindowsStartupTaskApiImpl> startupTask_;
  std::unique_ptr<WindowsDeviceMetadata> deviceMetadata_;
  std::unique_ptr<tunnel_api::MethodChannel> activationChannel_;
  bool reopenPending_ = false;
  std::function<void(const QString&)> activationListener_;
  // An end-session request waits for the client module's answer.
  bool endSessionPending_ = false;
  std::shared_ptr<PostedTaskState> taskState_;
  // A close is waiting for the client module to settle.
  bool settlingClose_ = false;
  // Expires with the window, for callbacks that may come after it.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace qm::host
