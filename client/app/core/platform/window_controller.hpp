#pragma once
// The main window as the desktop shell drives it: initialise once, intercept
// the close button (the listeners hear each press instead), show, hide,
// focus, and close past the interception.

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <vector>

#include "client/core/provider.hpp"

class QWindow;

namespace qm::client::platform {

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  // The close button was pressed while the close is intercepted.
  virtual void onWindowClose() = 0;
};

class WindowController {
 public:
  virtual ~WindowController() = default;
  virtual QCoro::Task<void> initialize() = 0;
  virtual QCoro::Task<void> setPreventClose(bool prevent) = 0;
  virtual bool isPreventClose() const = 0;
  virtual QCoro::Task<bool> isVisible() = 0;
  virtual QCoro::Task<void> show() = 0;
  virtual QCoro::Task<void> hide() = 0;
  virtual QCoro::Task<void> focus() = 0;
  // Closes the window as if nothing intercepted the close: the host's own
  // close path runs (and ends the client).
  virtual QCoro::Task<void> closePastInterception() = 0;
  // The main window's native handle (what NativeWindowOps calls a handle);
  // 0 when there is none.
  virtual QCoro::Task<std::int64_t> nativeHandle() { co_return 0; }

  // Listeners are held weakly; a gone one is skipped.
  void addListener(const std::shared_ptr<WindowListener>& listener);
  void removeListener(const WindowListener* listener);

 protected:
  // Tells every live listener of a close-button press.
  void notifyClose();

 private:
  std::vector<std::weak_ptr<WindowListener>> listeners_;
};

// The controller over a Qt window: a close event is swallowed while the
// close is intercepted. `window` null: the application's first top-level
// Qt Quick window, looked up at initialisation.
std::shared_ptr<WindowController> makeQtWindowController(QWindow* window = nullptr);

extern const Provider<std::shared_ptr<WindowController>> windowControllerProvider;

}  // namespace qm::client::platform
