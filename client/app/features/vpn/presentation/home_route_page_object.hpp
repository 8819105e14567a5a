#pragma once
// The "/home" page as QML sees it: the route page's logic and its view
// model's adapter for the page's life. The page's callbacks "after the next
// frame" run on the host item's window's next frameSwapped; until the page
// item has a window they wait.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace qm::client {
class ProviderContainer;
}

namespace qm::client::vpn {

class HomeRouteController;
struct HomeRouteInputs;
class HomeViewModelObject;

class HomeRoutePageObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* viewModel READ viewModelObject CONSTANT)
  Q_PROPERTY(QObject* hostItem READ hostItem WRITE setHostItem NOTIFY hostItemChanged)

 public:
  // `inputs.afterNextFrame` is the page's own; whatever was set is replaced.
  HomeRoutePageObject(ProviderContainer& container, HomeRouteInputs inputs,
                      QObject* parent = nullptr);
  ~HomeRoutePageObject() override;

  HomeRouteController& controller() { return *controller_; }
  QObject* viewModelObject() const;
  QObject* hostItem() const { return hostItem_; }
  // The page's item (a QQuickItem; anything else counts as none): sheets
  // attach to it, and its window's frames drive the callbacks after the next
  // frame.
  void setHostItem(QObject* item);

  Q_INVOKABLE void openLocationPicker();

 signals:
  void hostItemChanged();

 private:
  void afterNextFrame(std::function<void()> callback);
  void armFrame();
  void runPendingFrames();

  std::unique_ptr<HomeRouteController> controller_;
  // Declared after the controller: goes first, as it must not outlive the model.
  std::unique_ptr<HomeViewModelObject> viewModelObject_;
  QPointer<QObject> hostItem_;
  std::vector<std::function<void()>> pendingFrames_;
  QMetaObject::Connection windowWatch_;
  QMetaObject::Connection frameWatch_;
};

}  // namespace qm::client::vpn
