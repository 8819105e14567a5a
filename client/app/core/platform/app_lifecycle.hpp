#pragma once
// The application's lifecycle: one adapter that follows QGuiApplication's
// application state, read by the root state and by what automatic
// connection watches. Tests make one and move it themselves.

#include <functional>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>

#include "client/core/async.hpp"

namespace qm::client::platform {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

// The answer to the operating system's request to end the application.
enum class AppExitResponse { exit, cancel };
using AppExitRequestHandler = std::function<QCoro::Task<AppExitResponse>()>;

class AppLifecycle {
 public:
  explicit AppLifecycle(AppLifecycleState state = AppLifecycleState::resumed) : state_(state) {}
  AppLifecycleState state() const { return state_; }
  // Tells the listeners when the state changes.
  void setState(AppLifecycleState state);
  BroadcastStream<AppLifecycleState>& changes() { return changes_; }
  // Calls `onChange` with each new state until the registration is released.
  std::shared_ptr<void> observe(std::function<void(AppLifecycleState)> onChange);

  // Registers who answers the request to end the application (the desktop
  // shell); the newest registration answers until it is released.
  std::shared_ptr<void> onExitRequested(AppExitRequestHandler handler);
  // The registered answer; exit when nobody registered. A failing handler's
  // error reaches the caller.
  QCoro::Task<AppExitResponse> requestExit();

  // Follows QGuiApplication's application state while the application lives
  // (resumed when there is no GUI application).
  static std::shared_ptr<AppLifecycle> followApplication();

 private:
  AppLifecycleState state_;
  BroadcastStream<AppLifecycleState> changes_;
  struct ExitHandler {
    AppExitRequestHandler handler;
  };
  std::vector<std::weak_ptr<ExitHandler>> exitHandlers_;
};

}  // namespace qm::client::platform
