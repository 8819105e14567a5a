#pragma once
// Direct calls on this process's own top-level main windows (the window
// class "QUELLMARK_CLIENT_WINDOW"), beside the window controller: the
// desktop shell hides and shows through both, so that a window the
// controller lost track of still follows the shell's intent. And the
// process's end, once a quit has let the tunnel go.

#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::platform {

// The window class of the client executable's main window; the host names
// its window with it (the dynamic property kWindowClassProperty).
inline constexpr char kClientMainWindowClass[] = "QUELLMARK_CLIENT_WINDOW";
inline constexpr char kWindowClassProperty[] = "quellmarkWindowClass";

class NativeWindowOps {
 public:
  using Handle = std::int64_t;
  virtual ~NativeWindowOps() = default;
  // Every top-level window of the main window class owned by this process.
  // Fails when the windows cannot be listed.
  virtual QList<Handle> ownWindows() = 0;
  virtual bool isVisible(Handle window) = 0;
  // Hides the window (at once and once more on a later turn).
  virtual void hide(Handle window) = 0;
  // Restores a minimised window and shows it (at once and once more on a
  // later turn).
  virtual void restoreAndShow(Handle window) = 0;
  virtual void bringToForeground(Handle window) = 0;
  // Posts the close request to the window; false when the handle is no
  // window of this process.
  virtual bool postClose(Handle window) = 0;
};

// Over this process's own Qt windows whose kWindowClassProperty is the main
// window class; a handle is the window's id.
std::shared_ptr<NativeWindowOps> makeQtNativeWindowOps();

extern const Provider<std::shared_ptr<NativeWindowOps>> nativeWindowOpsProvider;

// Ends the process with a code once everything that matters is written.
class ProcessExit {
 public:
  virtual ~ProcessExit() = default;
  // Does not return in the real process.
  virtual void exit(int code) = 0;
};

// Flushes the client's diagnostic log (`flushLog`, may be empty) and the
// standard streams, then ends the process at once with the code.
std::shared_ptr<ProcessExit> makeImmediateProcessExit(std::function<void()> flushLog);

}  // namespace qm::client::platform
