#pragma once
// The UI engine embedded in the main window: a QML engine running the client
// module's root view inside the window, the binary messenger of the host-API
// channels, and the plug-in registry with its window-message hooks.

#include <QObject>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QQmlApplicationEngine;
class QQuickItem;
class QQuickWindow;

namespace qm::tunnel_api {
class LocalBinaryMessenger;
}

namespace qm::host {

class PluginRegistry;
class ViewController;

// What the engine runs: the root view of the client module and the entry
// arguments, and how the client module is started next to it.
struct EngineProject {
  QStringList entryArguments;
  QUrl rootView;
  // Starts the client module once the root view stands; may be empty.
  std::function<void(ViewController&)> startClientModule;
  // Stops a started client module once its views are gone, while the
  // messenger still stands; may be empty.
  std::function<void()> stopClientModule;
  // Asked before the window closes: calls its argument once the client
  // module's writes already under way have ended (or it stopped waiting);
  // empty: the window closes at once.
  std::function<void(std::function<void()>)> settleClientModule;
  // Asks the client module whether the application may end (the session's
  // end-session request); calls its argument with true to end, false to
  // stay. Empty: the application ends.
  std::function<void(std::function<void(bool)>)> requestAppExit;
};

// The client module's root view as linked into the executable.
QUrl clientRootView();

class ViewController final : public QObject {
 public:
  // The engine with its root view sized to `width` x `height`; the root is
  // created but not yet attached to a window. A root that cannot load
  // leaves view() null.
  ViewController(int width, int height, const EngineProject& project);
  ~ViewController() override;

  QQmlApplicationEngine* engine() const { return engine_.get(); }
  QQuickItem* view() const { return view_; }
  tunnel_api::LocalBinaryMessenger& messenger() { return *messenger_; }
  PluginRegistry& plugins() { return *plugins_; }
  // Why the root view did not load, when it did not.
  const QString& loadError() const { return loadError_; }

  // The engine's and its plug-ins' first look at a top-level window message.
  std::optional<std::int64_t> handleTopLevelWindowMessage(std::uint32_t message,
                                                          std::uint64_t wparam,
                                                          std::int64_t lparam);
  void reloadSystemFonts();
  // `callback` runs once the engine has produced its next frame of the root.
  void onNextFrame(std::function<void()> callback);
  void forceRedraw();
  // Starts the client module (once).
  void startClientModule();

 private:
  std::unique_ptr<tunnel_api::LocalBinaryMessenger> messenger_;
  std::unique_ptr<QQmlApplicationEngine> engine_;
  std::unique_ptr<PluginRegistry> plugins_;
  QQuickItem* view_ = nullptr;
  QString loadError_;
  std::function<void(ViewController&)> startModule_;
  std::function<void()> stopModule_;
  bool moduleStarted_ = false;
};

}  // namespace qm::host
