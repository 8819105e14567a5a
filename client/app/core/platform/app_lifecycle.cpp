/*
 * Keeps the current application state, passes each change to its listeners and asks the newest
 * live exit handler whether the application may end. followApplication() feeds Qt's state changes
 * through fromQt() into setState(), which broadcasts them. Callers own their registrations:
 * releasing one cancels the listener or lets the exit handler expire.
 */
#include "client/app/core/platform/app_lifecycle.hpp"

#include <QGuiApplication>

namespace qm::client::platform {
namespace {

AppLifecycleState fromQt(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
      return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
      break;
  }
  return AppLifecycleState::paused;
}

}  // namespace

void AppLifecycle::setState(AppLifecycleState state) {
  // A repeated state is not broadcast. The new state is stored before the broadcast, so a listener
  // that reads state() sees it.
  if (state == state_) return;
  state_ = state;
  changes_.add(state);
}

std::shared_ptr<void> AppLifecycle::observe(std::function<void(AppLifecycleState)> onChange) {
  using Subscription = BroadcastStream<AppLifecycleState>::Subscription;
  auto* subscription = new Subscription(changes_.listen(
      [onChange = std::move(onChange)](const AppLifecycleState& state) { onChange(state); }));
  // The pointer's type is erased to void, so the deleter must cast it back, then cancel the
  // subscription before freeing it.
  return std::shared_ptr<void>(subscription, [](void* registration) {
    auto* owned = static_cast<Subscription*>(registration);
    owned->cancel();
    delete owned;
  });
}

std::shared_ptr<void> AppLifecycle::onExitRequested(AppExitRequestHandler handler) {
  auto registration = std::make_shared<ExitHandler>(ExitHandler{std::move(handler)});
  // Only a weak reference is kept; a caller that drops the result loses its handler at once.
  exitHandlers_.push_back(registration);
  return registration;
}

QCoro::Task<AppExitResponse> AppLifecycle::requestExit() {
  // The handler is copied into this frame: a registration released while
  // it answers does not pull it away.
  AppExitRequestHandler handler;
  while (!exitHandlers_.empty() && !handler) {
    if (auto newest = exitHandlers_.back().lock()) {
      handler = newest->handler;
    } else {
      exitHandlers_.pop_back();
    }
  }
  if (!handler) co_return AppExitResponse::exit;
  const AppExitResponse response = co_await handler();
  co_return response;
}

std::shared_ptr<AppLifecycle> AppLifecycle::followApplication() {
  auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  auto lifecycle = std::make_shared<AppLifecycle>(app ? fromQt(QGuiApplication::applicationState())
                                                      : AppLifecycleState::resumed);
  if (app) {
    // The connection lasts as long as the application, so a strong capture would keep the
    // lifecycle alive that long too.
    std::weak_ptr<AppLifecycle> weak = lifecycle;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app,
                     [weak](Qt::ApplicationState state) {
                       if (auto l = weak.lock()) l->setState(fromQt(state));
                     });
  }
  return lifecycle;
}

}  // namespace qm::client::platform
