#pragma once
// The "/home" page as QML sees it: the route page's logic and its view
// model's adapter for the page's life. The page's callbacks "after the next
// frame" run on the host item's window's next frameSwapped; until the page
// item has a window they wait. The page's recovery dispatcher is built anew
// whenever one of its operations is replaced.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>

namespace qm::client {
class ProviderContainer;
class ProviderSubscription;
}  // namespace qm::client
namespace qm::client::catalog {
class ManagedLocationList;
}
namespace qm::client::product_truth {
class CustomerRecoveryDispatcher;
enum class CustomerRecoveryAction;
}  // namespace qm::client::product_truth

namespace qm::client::vpn {

class HomeRouteController;
struct HomeRouteInputs;
class HomeViewModelObject;
class HomePageModel;

// The recovery steps that leave the home page for the system, the web site
// or another sheet. An empty operation does nothing.
struct HomeRecoveryOperations {
  using Operation = std::function<QCoro::Task<void>()>;
  Operation contactSupport;
  Operation openStatus;
  Operation openCaptivePortal;
  Operation openSystemSettings;
  Operation manageDevices;
  Operation renewAccess;
  Operation repairProfile;
};

class HomeRoutePageObject final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* viewModel READ viewModelObject CONSTANT)
  Q_PROPERTY(QObject* hostItem READ hostItem WRITE setHostItem NOTIFY hostItemChanged)
  Q_PROPERTY(QObject* home READ homeObject CONSTANT)
  Q_PROPERTY(QObject* locationList READ locationListObject NOTIFY locationListChanged)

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

  HomePageModel& home() { return *home_; }
  QObject* homeObject() const;
  // The wide layout's inline location list; null without a session.
  QObject* locationListObject() const;
  catalog::ManagedLocationList* locationList() const { return locationList_.get(); }
  // The dispatcher the page runs its recovery steps through.
  std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher() const {
    return dispatcher_;
  }

  // Each replaces what was set and rebuilds the dispatcher.
  // Goes to a route ("/account", "/settings/diagnostics", ...).
  void setNavigator(std::function<void(const QString&)> navigate);
  void setRecoveryOperations(HomeRecoveryOperations operations);
  void setOpenPrivateServers(std::function<void()> open);
  // Shows the pause sheet; none set: the pause button does nothing.
  void setShowPauseSheet(std::function<QCoro::Task<std::optional<int>>()> show);

 signals:
  void hostItemChanged();
  void locationListChanged();

 private:
  void afterNextFrame(std::function<void()> callback);
  QCoro::Task<std::optional<QVariant>> showUpdateNotice(bool required);
  void showPersistentMessage(const QString& text, const QString& actionLabel,
                             std::function<void()> action);
  void armFrame();
  void runPendingFrames();
  void navigate(const QString& location);
  void runStep(product_truth::CustomerRecoveryAction action);
  // The system settings step: on this platform the tunnel service's start
  // and the retry after it.
  QCoro::Task<void> startServiceThenRetry();
  void rebuildDispatcher();
  // Keeps the inline list in step with the view model and the session.
  void syncLocationList();

  // The container's messenger and presenter, read when used.
  std::function<ProviderContainer*()> container_;
  std::unique_ptr<HomeRouteController> controller_;
  // Declared after the controller: they go first, as they must not outlive
  // the model.
  std::unique_ptr<HomeViewModelObject> viewModelObject_;
  std::unique_ptr<HomePageModel> home_;
  std::unique_ptr<catalog::ManagedLocationList> locationList_;
  // Replaced lists waiting for their deferred deletion.
  std::vector<QPointer<catalog::ManagedLocationList>> retiredLists_;
  std::optional<QString> locationListKey_;
  QString locationListLocale_;
  std::uint64_t listListener_ = 0;
  std::unique_ptr<ProviderSubscription> sessionWatch_;
  std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> dispatcher_;
  std::function<void(const QString&)> navigate_;
  HomeRecoveryOperations recovery_;
  // Set while the system settings step runs; shared with its run, which
  // may outlive the page.
  std::shared_ptr<bool> startingService_ = std::make_shared<bool>(false);
  std::function<void()> openPrivateServers_;
  std::function<QCoro::Task<void>()> signIn_;
  std::function<QCoro::Task<std::optional<int>>()> showPauseSheet_;
  QPointer<QObject> hostItem_;
  std::vector<std::function<void()>> pendingFrames_;
  QMetaObject::Connection windowWatch_;
  QMetaObject::Connection frameWatch_;
};

}  // namespace qm::client::vpn
