#pragma once
// The application's lifecycle: one adapter that follows QGuiApplication's
// application state, read by the root state and by what automatic
// connection watches. Tests make one and move it themselves.

#include <functional>
#include <memory>

#include "client/core/async.hpp"

namespace qm::client::platform {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycle {
 public:
  explicit AppLifecycle(AppLifecycleState state = AppLifecycleState::resumed) : state_(state) {}
  AppLifecycleState state() const { return state_; }
  // Tells the listeners when the state changes.
  void setState(AppLifecycleState state);
  BroadcastStream<AppLifecycleState>& changes() { return changes_; }
  // Calls `onChange` with each new state until the registration is released.
  std::shared_ptr<void> observe(std::function<void(AppLifecycleState)> onChange);

  // Follows QGuiApplication's application state while the application lives
  // (resumed when there is no GUI application).
  static std::shared_ptr<AppLifecycle> followApplication();

 private:
  AppLifecycleState state_;
  BroadcastStream<AppLifecycleState> changes_;
};

}  // namespace qm::client::platform
