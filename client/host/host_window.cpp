#include "client/host/host_window.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <mutex>

#include "client/app/core/platform/system_brightness_source.hpp"
#include "client/host/host_api/metadata_host_api.hpp"
#include "client/host/host_api/startup_task_host_api.hpp"
#include "client/host/plugins.hpp"
#include "client/host/windows_device_metadata.hpp"
#include "client/host/windows_startup_task.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::host {

using platform::ShowCommand;
using platform::ShowState;
using platform::WindowHandle;

namespace {

int scaled(int value, double factor) {
  // Truncated towards zero, as the window's position and size are integers.
  const double v = std::trunc(static_cast<double>(value) * factor);
  if (v > 1e9) return 1000000000;
  if (v < -1e9) return -1000000000;
  return static_cast<int>(v);
}

}  // namespace

std::uint32_t ReopenMessageId(platform::DesktopWindows& desktop) {
  static std::once_flag once;
  static std::uint32_t id = 0;
  std::call_once(
      once, [&] { id = desktop.registerWindowMessage(QString::fromLatin1(kReopenMessageName)); });
  return id;
}

// Turns the Qt window's events into the window messages Windows would send.
class Win32Window::EventBridge final : public QObject {
 public:
  explicit EventBridge(Win32Window& owner) : owner_(&owner) {}
  bool eventFilter(QObject*, QEvent* event) override {
    const WindowHandle handle = owner_->GetWindowHandle();
    switch (event->type()) {
      case QEvent::Close:
        // The window decides: the default handling destroys it.
        event->ignore();
        owner_->HandleWindowMessage(handle, platform::kWmClose, 0, 0);
        return true;
      case QEvent::Resize:
        owner_->HandleWindowMessage(handle, platform::kWmSize, 0, 0);
        return false;
      case QEvent::WindowActivate:
        owner_->HandleWindowMessage(handle, platform::kWmActivate, 1, 0);
        return false;
      case QEvent::ApplicationFontChange:
        owner_->HandleWindowMessage(handle, platform::kWmFontChange, 0, 0);
        return false;
      case QEvent::ThemeChange:
        owner_->HandleWindowMessage(handle, platform::kWmDwmColorizationColorChanged, 0, 0);
        return false;
      default:
        return false;
    }
  }

 private:
  Win32Window* owner_;
};

Win32Window::Win32Window(platform::DesktopWindows& desktop) : desktop_(&desktop) {}

Win32Window::~Win32Window() {
  // The base's own (empty) hook runs here, not an override.
  DestroyWindowHandle();
}

bool Win32Window::CreateWindowAt(const QString& title, int x, int y, int width, int height) {
  DestroyWindowHandle();

  const double factor = static_cast<double>(desktop_->dpiForPoint(x, y)) / 96.0;
  const QRect frame(scaled(x, factor), scaled(y, factor), scaled(width, factor),
                    scaled(height, factor));

  auto* window = new QQuickWindow();
  window->setTitle(title);
  window->setFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
  window->setGeometry(frame);
  // The client module finds its own main windows by this class.
  window->setProperty("quellmarkWindowClass", QString::fromLatin1(kMainWindowClass));
  window_ = window;
  // The desktop knows the window from now on, hidden as it is.
  handle_ = desktop_->createWindow(QString::fromLatin1(kMainWindowClass), this);
  if (handle_.isEmpty()) {
    disposeNativeWindow();
    return false;
  }
  bridge_ = new EventBridge(*this);
  window->installEventFilter(bridge_);
  QObject::connect(window, &QWindow::screenChanged, bridge_,
                   [this] { HandleWindowMessage(handle_, platform::kWmDpiChanged, 0, 0); });
  ApplyTitleBarTheme(handle_);
  return OnWindowCreated();
}

void Win32Window::ShowNormal() {
  if (window_) window_->showNormal();
}

void Win32Window::disposeNativeWindow() {
  if (window_) {
    window_->removeEventFilter(bridge_);
    window_->hide();
    // Deleted on the next turn: this may run inside one of its own events.
    window_->deleteLater();
    window_ = nullptr;
  }
  delete bridge_;
  bridge_ = nullptr;
  content_ = nullptr;
}

void Win32Window::DestroyWindowHandle() {
  OnWindowDestroyed();
  if (!handle_.isEmpty()) {
    desktop_->destroyWindow(handle_);
    handle_.clear();
  }
  disposeNativeWindow();
}

void Win32Window::AttachContent(QQuickItem* content) {
  content_ = content;
  if (!window_ || !content) return;
  content->setParentItem(window_->contentItem());
  const QRect area = ClientArea();
  content->setPosition(QPointF(0, 0));
  content->setSize(QSizeF(area.width(), area.height()));
  content->update();
  content->forceActiveFocus();
}

QRect Win32Window::ClientArea() const {
  if (!window_) return {};
  return QRect(0, 0, window_->width(), window_->height());
}

void Win32Window::ApplyTitleBarTheme(const WindowHandle& window) {
  // The same setting the client's theme follows.
  const auto light = desktop_->readCurrentUserDword(
      QString::fromLatin1(client::platform::kPersonalizeKey),
      QString::fromLatin1(client::platform::kAppsUseLightThemeValue));
  if (!light) return;
  desktop_->setDarkTitleBar(window, *light == 0);
}

std::int64_t Win32Window::HandleWindowMessage(const WindowHandle&, std::uint32_t message,
                                              std::uint64_t wparam, std::int64_t lparam) noexcept {
  switch (message) {
    case platform::kWmDestroy: {
      const WindowHandle gone = handle_;
      handle_.clear();
      DestroyWindowHandle();
      if (!gone.isEmpty()) desktop_->destroyWindow(gone);
      if (quitWhenClosed_) {
        QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
      }
      return 0;
    }
    case platform::kWmDpiChanged:
      // Qt has already moved the window to the rectangle the system suggests.
      return 0;
    case platform::kWmSize:
      if (content_ && window_) {
        content_->setPosition(QPointF(0, 0));
        content_->setSize(QSizeF(window_->width(), window_->height()));
      }
      return 0;
    case platform::kWmActivate:
      // The content takes the keyboard only when nothing holds it: the
      // window coming back from another one has already given the focus
      // back to the control the person was on, on the page or in a sheet
      // over it (a sheet lives in the window's overlay, beside the content).
      // Taking it here would leave the page to place it anew (home puts it
      // on the orb) and let the keyboard walk the page behind a sheet.
      if (content_ && window_) {
        const QQuickItem* focused = window_->activeFocusItem();
        if (!focused || focused == window_->contentItem()) content_->forceActiveFocus();
      }
      return 0;
    case platform::kWmDwmColorizationColorChanged:
      ApplyTitleBarTheme(handle_);
      return 0;
    default:
      return DefaultWindowProcedure(message, wparam, lparam);
  }
}

std::int64_t Win32Window::DefaultWindowProcedure(std::uint32_t message, std::uint64_t,
                                                 std::int64_t) {
  // Closing a window destroys it.
  if (message == platform::kWmClose)
    return HandleWindowMessage(handle_, platform::kWmDestroy, 0, 0);
  return 0;
}

void Win32Window::deliverMessage(std::uint32_t message, std::uint64_t wparam, std::int64_t lparam) {
  // A close posted from outside asks the window as its close button does:
  // whoever watches the window's close (the desktop shell hiding it to the
  // tray) decides first, and only an unwatched close reaches the default
  // handling that destroys the window.
  if (message == platform::kWmClose && window_) {
    window_->close();
    return;
  }
  HandleWindowMessage(handle_, message, wparam, lparam);
}

ShowState Win32Window::placement() const {
  if (!window_) return ShowState::normal;
  const Qt::WindowStates states = window_->windowStates();
  if (states & Qt::WindowMinimized) return ShowState::minimized;
  if (states & Qt::WindowMaximized) return ShowState::maximized;
  return ShowState::normal;
}

void Win32Window::show(ShowCommand command) {
  if (!window_) return;
  switch (command) {
    case ShowCommand::showMaximized:
      window_->showMaximized();
      return;
    case ShowCommand::restore:
      if (window_->windowStates() & Qt::WindowMaximized) {
        window_->showMaximized();
      } else {
        window_->showNormal();
      }
      return;
    case ShowCommand::showNormal:
      window_->showNormal();
      return;
  }
}

void Win32Window::bringToForeground() {
  if (!window_) return;
  window_->raise();
  window_->requestActivate();
}

void Win32Window::receiveLaunch(const QStringList&) {}

// --- HostWindow ---

HostWindow::HostWindow(platform::DesktopWindows& desktop, EngineProject project,
                       HostServices services)
    : Win32Window(desktop), project_(std::move(project)), services_(std::move(services)) {}

HostWindow::~HostWindow() {
  // Whatever the window's destruction left, in this order.
  taskState_.reset();
  activationChannel_.reset();
  deviceMetadata_.reset();
  startupTask_.reset();
  tunnelControl_.reset();
  controller_.reset();
}

void HostWindow::trace(const char* step) const {
  if (services_.trace) services_.trace(step);
}

bool HostWindow::OnWindowCreated() {
  if (!Win32Window::OnWindowCreated()) return false;

  const QRect area = ClientArea();
  controller_ = std::make_unique<ViewController>(area.width(), area.height(), project_);
  trace("engine");
  if (!controller_->engine() || !controller_->view()) return false;

  RegisterHostPlugins(controller_->plugins());
  if (auto* windows = controller_->plugins().service<WindowControllerService>()) {
    windows->setWindow(NativeWindow());
  }
  trace("plugins");

  tunnel_api::BinaryMessenger& messenger = controller_->messenger();
  activationChannel_ = std::make_unique<tunnel_api::MethodChannel>(
      messenger, QString::fromLatin1(kActivationChannel));
  activationChannel_->setMethodCallHandler(
      [this](const tunnel_api::MethodCall& call, tunnel_api::MethodResponder responder) {
        HandleActivationCall(call, responder);
      });
  trace("activation");

  if (services_.machine) {
    deviceMetadata_ = std::make_unique<WindowsDeviceMetadata>(*services_.machine);
    host_api::quellmark_metadata::DeviceMetadataApi::SetUp(&messenger, deviceMetadata_.get());
  }
  trace("device_metadata");

  taskState_ = std::make_shared<PostedTaskState>();
  taskState_->window = GetWindowHandle();
  taskState_->desktop = &desktop();
  trace("task_state");

  if (services_.makeTunnelControl) {
    tunnelControl_ = services_.makeTunnelControl(MakeUiTaskPoster());
    if (tunnelControl_) tunnelControl_->setUp(messenger);
  }
  trace("tunnel_control");

  if (services_.startupTasks) {
    startupTask_ = std::make_unique<WindowsStartupTaskApiImpl>(*services_.startupTasks);
    host_api::quellmark_startup_task::WindowsStartupTaskApi::SetUp(&messenger, startupTask_.get());
  }
  trace("startup_task");

  AttachContent(controller_->view());
  trace("content");

  controller_->onNextFrame([this] {
    ShowNormal();
    trace("shown");
  });
  controller_->forceRedraw();
  controller_->startClientModule();
  trace("frame_requested");
  return true;
}

void HostWindow::HandleActivationCall(const tunnel_api::MethodCall& call,
                                      const tunnel_api::MethodResponder& responder) {
  if (call.method == "consumeReopen") {
    const bool pending = reopenPending_;
    reopenPending_ = false;
    responder.success(tunnel_api::EncodableValue(pending));
    return;
  }
  responder.notImplemented();
}

std::int64_t HostWindow::HandleWindowMessage(const WindowHandle& window, std::uint32_t message,
                                             std::uint64_t wparam, std::int64_t lparam) noexcept {
  const std::uint32_t reopen = ReopenMessageId(desktop());
  if (reopen != 0 && message == reopen && wparam == 0 && lparam == 0) {
    reopenPending_ = true;
    // Not waited for: the client module asks consumeReopen itself.
    if (activationListener_) {
      auto listener = activationListener_;
      listener(QStringLiteral("reopen"));
    }
    return 0;
  }
  if (message == platform::kWmApp) {
    DrainTasks();
    return 0;
  }
  if (message == platform::kWmQueryEndSession) {
    if (!project_.requestAppExit) {
      CloseForEnd();
      return 0;
    }
    if (endSessionPending_) return 0;
    endSessionPending_ = true;
    std::weak_ptr<int> life = life_;
    project_.requestAppExit([this, life](bool end) {
      if (life.expired()) return;
      endSessionPending_ = false;
      if (end) CloseForEnd();
    });
    return 0;
  }
  if (controller_) {
    if (auto result = controller_->handleTopLevelWindowMessage(message, wparam, lparam)) {
      return *result;
    }
  }
  if (message == platform::kWmFontChange && controller_ && controller_->engine()) {
    controller_->reloadSystemFonts();
  }
  // A close that goes through first lets the client module's writes under
  // way end (a record of the user's last disconnect among them), then goes on.
  if (message == platform::kWmClose && controller_ && project_.settleClientModule &&
      !settlingClose_) {
    settlingClose_ = true;
    std::weak_ptr<int> life = life_;
    try {
      project_.settleClientModule([this, life] {
        // A second close may have ended the window meanwhile.
        if (life.expired() || GetWindowHandle().isEmpty()) return;
        HandleWindowMessage(GetWindowHandle(), platform::kWmClose, 0, 0);
      });
      return 0;
    } catch (...) {
      // Nothing to wait for: the window closes at once.
    }
  }
  return Win32Window::HandleWindowMessage(window, message, wparam, lparam);
}

void HostWindow::CloseForEnd() {
  if (GetWindowHandle().isEmpty()) return;
  HandleWindowMessage(GetWindowHandle(), platform::kWmClose, 0, 0);
}

void HostWindow::receiveLaunch(const QStringList& arguments) {
  if (!controller_) return;
  if (auto* links = controller_->plugins().service<DeepLinksService>()) {
    links->deliverLaunch(arguments);
  }
}

void HostWindow::DrainTasks() {
  if (!taskState_) return;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> local;
  {
    std::lock_guard lock(taskState_->mutex);
    local.swap(taskState_->queue);
  }
  for (auto& [id, task] : local) {
    if (task) task();
  }
}

void HostWindow::PostUiTask(const std::shared_ptr<PostedTaskState>& state,
                            std::function<void()> task) {
  if (!state) return;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state->mutex);
    if (!state->accepting) return;
    id = state->nextId++;
    state->queue.emplace_back(id, std::move(task));
  }
  if (state->desktop && state->desktop->postMessage(state->window, platform::kWmApp, 0, 0)) return;
  // The drain message cannot reach the window: the task must not wait forever.
  std::lock_guard lock(state->mutex);
  for (auto it = state->queue.begin(); it != state->queue.end(); ++it) {
    if (it->first == id) {
      state->queue.erase(it);
      break;
    }
  }
}

UiTaskPoster HostWindow::MakeUiTaskPoster() const {
  std::shared_ptr<PostedTaskState> state = taskState_;
  return [state](std::function<void()> task) { PostUiTask(state, std::move(task)); };
}

void HostWindow::OnWindowDestroyed() {
  if (activationChannel_) {
    activationChannel_->setMethodCallHandler({});
    activationChannel_.reset();
    trace("activation_removed");
  }
  if (deviceMetadata_) {
    if (controller_ && controller_->engine()) {
      host_api::quellmark_metadata::DeviceMetadataApi::SetUp(&controller_->messenger(), nullptr);
    }
    deviceMetadata_.reset();
    trace("device_metadata_removed");
  }
  if (taskState_) {
    std::deque<std::pair<std::uint64_t, std::function<void()>>> discarded;
    {
      std::lock_guard lock(taskState_->mutex);
      taskState_->accepting = false;
      discarded.swap(taskState_->queue);
    }
    trace("tasks_closed");
  }
  if (tunnelControl_) {
    if (controller_ && controller_->engine()) tunnelControl_->tearDown(controller_->messenger());
    tunnelControl_.reset();
    trace("tunnel_control_removed");
  }
  // The startup-task handlers go whenever the engine is there: left behind,
  // they would call an implementation that is about to be destroyed.
  if (startupTask_) {
    if (controller_ && controller_->engine()) {
      host_api::quellmark_startup_task::WindowsStartupTaskApi::SetUp(&controller_->messenger(),
                                                                     nullptr);
    }
    startupTask_.reset();
    trace("startup_task_removed");
  }
  if (taskState_) {
    taskState_.reset();
    trace("task_state_released");
  }
  if (controller_) {
    controller_.reset();
    trace("engine_stopped");
  }
  Win32Window::OnWindowDestroyed();
}

}  // namespace qm::host
