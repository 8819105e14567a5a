#include "client/app/features/vpn/presentation/home_route_page_object.hpp"

#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_view_model_object.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

HomeRoutePageObject::HomeRoutePageObject(ProviderContainer& container, HomeRouteInputs inputs,
                                         QObject* parent)
    : QObject(parent) {
  inputs.afterNextFrame = [this](std::function<void()> callback) {
    afterNextFrame(std::move(callback));
  };
  controller_ = std::make_unique<HomeRouteController>(container, std::move(inputs));
  viewModelObject_ = std::make_unique<HomeViewModelObject>(controller_->viewModel());
}

HomeRoutePageObject::~HomeRoutePageObject() {
  QObject::disconnect(windowWatch_);
  QObject::disconnect(frameWatch_);
  viewModelObject_.reset();
  controller_->dispose();
}

QObject* HomeRoutePageObject::viewModelObject() const {
  return viewModelObject_.get();
}

void HomeRoutePageObject::setHostItem(QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (hostItem_ == item) return;
  QObject::disconnect(windowWatch_);
  QObject::disconnect(frameWatch_);
  hostItem_ = item;
  controller_->setHostItem(item);
  if (item) {
    windowWatch_ = connect(item, &QQuickItem::windowChanged, this, [this] { armFrame(); });
  }
  armFrame();
  emit hostItemChanged();
}

void HomeRoutePageObject::openLocationPicker() {
  detach(controller_->openLocationPicker());
}

void HomeRoutePageObject::afterNextFrame(std::function<void()> callback) {
  pendingFrames_.push_back(std::move(callback));
  armFrame();
}

void HomeRoutePageObject::armFrame() {
  QObject::disconnect(frameWatch_);
  if (pendingFrames_.empty() || !hostItem_) return;
  auto* item = qobject_cast<QQuickItem*>(hostItem_.data());
  QQuickWindow* window = item ? item->window() : nullptr;
  if (!window) return;
  frameWatch_ = connect(
      window, &QQuickWindow::frameSwapped, this, [this] { runPendingFrames(); },
      Qt::QueuedConnection);
  window->update();
}

void HomeRoutePageObject::runPendingFrames() {
  QObject::disconnect(frameWatch_);
  // A callback may ask for another frame: it waits for the one after.
  auto due = std::move(pendingFrames_);
  pendingFrames_.clear();
  for (auto& callback : due) callback();
}

}  // namespace qm::client::vpn
