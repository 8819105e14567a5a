/*
 * Ties the home page's controller, view model, page model and inline location list together for
 * QML and keeps them in step. Button presses go through handlers set in the constructor; recovery
 * steps go through a dispatcher that is rebuilt when the navigator or the recovery operations
 * change. View model and session changes both lead to syncLocationList, which updates the list or
 * replaces it. Work that must wait for a drawn frame is queued until the host item has a window
 * and that window swaps. Tasks can outlast the page, so they hold guarded pointers or shared
 * state.
 */
#include "client/app/features/vpn/presentation/home_route_page_object.hpp"

#include <QQuickItem>
#include <QQuickWindow>

#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/catalog/presentation/managed_location_list.hpp"
#include "client/app/features/product_truth/domain/managed_recovery.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/features/vpn/presentation/home_page_model.hpp"
#include "client/app/features/vpn/presentation/home_route_controller.hpp"
#include "client/app/features/vpn/presentation/home_view_model_object.hpp"
#include "client/app/l10n/app_localizations.hpp"
#include "client/core/uncaught.hpp"

namespace qm::client::vpn {

namespace {

using product_truth::CustomerRecoveryAction;
using Handler = product_truth::CustomerRecoveryDispatcher::Handler;

// Gives callers a task that is already finished, so a step with nothing to do can still be
// awaited.
QCoro::Task<void> nothing() {
  co_return;
}

QCoro::Task<std::optional<int>> noPauseChosen() {
  co_return std::nullopt;
}

const QUrl kUpdateNoticeSheet(
    QStringLiteral("qrc:/qt/qml/Quellmark/Client/DesktopUpdateNoticeSheet.qml"));

// The arguments are taken by value so that the coroutine's frame owns them while the sheet is
// open. Without a presenter or an item no sheet is shown and the result is nullopt.
QCoro::Task<std::optional<QVariant>> presentNotice(
    std::shared_ptr<platform::ModalPresenter> presenter, QPointer<QQuickItem> item,
    QVariantMap properties, bool required) {
  if (!presenter || !item) co_return std::nullopt;
  if (required) {
    co_return co_await presenter->presentRequired(item, kUpdateNoticeSheet, std::move(properties));
  }
  co_return co_await presenter->present(item, kUpdateNoticeSheet, std::move(properties));
}

// The operation when the page is still there, else nothing.
Handler whilePageLives(QPointer<HomeRoutePageObject> page,
                       std::function<QCoro::Task<void>(HomeRoutePageObject&)> operation) {
  // This lambda is not a coroutine: it hands back the operation's own task. The guarded pointer
  // turns null once the page is destroyed, and the check is made at each call, not when the
  // handler is built.
  return [page, operation = std::move(operation)]() -> QCoro::Task<void> {
    if (!page) return nothing();
    return operation(*page);
  };
}

// Calling an empty std::function throws, so an operation that was not set is replaced by one that
// does nothing.
Handler orNothing(const HomeRecoveryOperations::Operation& operation) {
  if (operation) return operation;
  return [] { return nothing(); };
}

// Runs the service start and the retry after it while `connecting` shows
// the connect on the page, with `running` set for its whole run.
QCoro::Task<void> startServiceShowingConnect(HomeRecoveryOperations::Operation operation,
                                             std::shared_ptr<void> connecting,
                                             std::shared_ptr<bool> running) {
  std::exception_ptr failure;
  try {
    co_await operation();
  } catch (...) {
    // Caught so that the flag and the connect display are both released after a failed start too;
    // otherwise later presses would be ignored.
    failure = std::current_exception();
  }
  *running = false;
  // Released by hand, before the rethrow, rather than whenever the coroutine's frame happens to be
  // destroyed.
  connecting.reset();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// Builds the controller first, as the adapter and the page model both refer to its view model. The
// dispatcher and the list come after the page model, because setting them up calls into it.
HomeRoutePageObject::HomeRoutePageObject(ProviderContainer& container, HomeRouteInputs inputs,
                                         QObject* parent)
    : QObject(parent) {
  inputs.afterNextFrame = [this](std::function<void()> callback) {
    afterNextFrame(std::move(callback));
  };
  // Copied now, since `inputs` is moved into the controller below.
  signIn_ = inputs.onSignIn;
  // Holds a reference that can tell whether the container still exists, and gives null once it
  // does not. Callers have to check the result each time.
  container_ = [ref = container.read(homeRouteContainerRefProvider)]() -> ProviderContainer* {
    return ref.mounted() ? &ref.container() : nullptr;
  };
  controller_ = std::make_unique<HomeRouteController>(container, std::move(inputs));
  viewModelObject_ = std::make_unique<HomeViewModelObject>(controller_->viewModel());

  HomePageHandlers handlers;
  handlers.openAccount = [this] { navigate(QStringLiteral("/account")); };
  handlers.openSettings = [this] { navigate(QStringLiteral("/settings")); };
  // Looked up at the press, so a function set after construction is used without rebuilding
  // anything.
  handlers.openPrivateServers = [this] {
    if (openPrivateServers_) openPrivateServers_();
  };
  handlers.openSystemVpnSettings = [this] { runStep(CustomerRecoveryAction::openSystemSettings); };
  handlers.openServiceStatus = [this] { runStep(CustomerRecoveryAction::openStatus); };
  handlers.openSupport = [this] { runStep(CustomerRecoveryAction::contactSupport); };
  handlers.openLocationPicker = [this] { openLocationPicker(); };
  // With no sheet set, the answer is the same as if no pause had been chosen.
  handlers.showPauseSheet = [this]() -> QCoro::Task<std::optional<int>> {
    return showPauseSheet_ ? showPauseSheet_() : noPauseChosen();
  };
  handlers.showUpdateNotice = [this](bool required) { return showUpdateNotice(required); };
  handlers.showPersistentMessage = [this](const QString& text, const QString& label,
                                          std::function<void()> action) {
    showPersistentMessage(text, label, std::move(action));
  };
  home_ = std::make_unique<HomePageModel>(controller_->viewModel(), std::move(handlers));
  rebuildDispatcher();
  syncLocationList();
  // Keeps the id so that the destructor can remove the listener, which captures a raw `this`.
  listListener_ = controller_->viewModel().addListener([this] { syncLocationList(); });
  // A new session starts a new list even when the view model stays quiet.
  sessionWatch_ = std::make_unique<ProviderSubscription>(
      container.listen(session::sessionControllerProvider,
                       [this](const AsyncValue<session::SessionState>*,
                              const AsyncValue<session::SessionState>&) { syncLocationList(); }));
}

// Cuts the incoming signals and listeners first, so nothing calls back into a half-destroyed page.
// Then the objects that use the view model go, and the controller is disposed of last.
HomeRoutePageObject::~HomeRoutePageObject() {
  QObject::disconnect(windowWatch_);
  QObject::disconnect(frameWatch_);
  controller_->viewModel().removeListener(listListener_);
  sessionWatch_->close();
  locationList_.reset();
  // Replaced lists may still be waiting for the event loop and would otherwise outlive the view
  // model. Those already deleted read as null here, and deleting null does nothing.
  for (const auto& retired : retiredLists_) delete retired.data();
  home_.reset();
  viewModelObject_.reset();
  controller_->dispose();
}

QObject* HomeRoutePageObject::viewModelObject() const {
  return viewModelObject_.get();
}

QObject* HomeRoutePageObject::homeObject() const {
  return home_.get();
}

QObject* HomeRoutePageObject::locationListObject() const {
  return locationList_.get();
}

void HomeRoutePageObject::setNavigator(std::function<void(const QString&)> navigate) {
  navigate_ = std::move(navigate);
  rebuildDispatcher();
}

void HomeRoutePageObject::setRecoveryOperations(HomeRecoveryOperations operations) {
  recovery_ = std::move(operations);
  rebuildDispatcher();
}

// No rebuild is needed: the dispatcher does not hold this function, and the page's handler reads
// it at each press.
void HomeRoutePageObject::setOpenPrivateServers(std::function<void()> open) {
  openPrivateServers_ = std::move(open);
}

void HomeRoutePageObject::setShowPauseSheet(std::function<QCoro::Task<std::optional<int>>()> show) {
  showPauseSheet_ = std::move(show);
}

void HomeRoutePageObject::navigate(const QString& location) {
  if (navigate_) navigate_(location);
}

void HomeRoutePageObject::runStep(CustomerRecoveryAction action) {
  // The running step gets its own share of the dispatcher, so a rebuild or the page's end cannot
  // destroy it in the middle of a dispatch. The lambda captures nothing; its parameters live in
  // the coroutine's frame.
  auto dispatcher = dispatcher_;
  detach([](std::shared_ptr<const product_truth::CustomerRecoveryDispatcher> d,
            CustomerRecoveryAction step) -> QCoro::Task<void> {
    co_await d->dispatch(step);
  }(std::move(dispatcher), action));
}

QCoro::Task<void> HomeRoutePageObject::startServiceThenRetry() {
  // The start and the wait for the service's answer take seconds: the page
  // shows the connect from the press on, and a second press meanwhile
  // starts nothing more.
  if (!recovery_.openSystemSettings || *startingService_) return nothing();
  *startingService_ = true;
  // The flag is passed as a shared pointer, so the run can clear it even after the page is gone.
  return startServiceShowingConnect(recovery_.openSystemSettings,
                                    controller_->viewModel().showConnectWhileServiceStarts(),
                                    startingService_);
}

// Makes a fresh, immutable dispatcher from the current operations and gives it to the page model.
// Steps already running keep the old one.
void HomeRoutePageObject::rebuildDispatcher() {
  QPointer<HomeRoutePageObject> self = this;
  // Wraps a view model action so that the model is fetched from the page when the step runs, not
  // captured now.
  auto viewModel = [](std::function<QCoro::Task<void>(HomeViewModel&)> action) {
    return [action = std::move(action)](HomeRoutePageObject& page) {
      return action(page.controller().viewModel());
    };
  };
  auto goTo = [](QString location) {
    return [location = std::move(location)](HomeRoutePageObject& page) -> QCoro::Task<void> {
      page.navigate(location);
      return nothing();
    };
  };
  product_truth::CustomerRecoveryDispatcher::Handlers h;
  h.changeLocation = whilePageLives(
      self, [](HomeRoutePageObject& page) { return page.controller().openLocationPicker(); });
  h.connect = whilePageLives(self, viewModel([](HomeViewModel& m) { return m.connect(); }));
  h.disconnect = whilePageLives(self, viewModel([](HomeViewModel& m) { return m.disconnect(); }));
  h.retryConnection =
      whilePageLives(self, viewModel([](HomeViewModel& m) { return m.retryConnection(); }));
  h.openUpdate = whilePageLives(self, viewModel([](HomeViewModel& m) { return m.openUpdate(); }));
  // Checked only at a rebuild; when resuming is not available the handler stays unset.
  if (controller_->resumeAvailable()) {
    h.resume = whilePageLives(self, viewModel([](HomeViewModel& m) { return m.resume(); }));
  }
  h.signIn = whilePageLives(
      self, [](HomeRoutePageObject& page) { return page.signIn_ ? page.signIn_() : nothing(); });
  h.openAccount = whilePageLives(self, goTo(QStringLiteral("/account")));
  h.openDiagnostics = whilePageLives(self, goTo(QStringLiteral("/settings/diagnostics")));
  // The operations are copied into the handlers, which is why setRecoveryOperations has to rebuild
  // the dispatcher.
  h.contactSupport = orNothing(recovery_.contactSupport);
  h.openStatus = orNothing(recovery_.openStatus);
  h.openCaptivePortal = orNothing(recovery_.openCaptivePortal);
  // Goes through the page instead of the bare operation, so that a start already running blocks a
  // second one.
  h.openSystemSettings =
      whilePageLives(self, [](HomeRoutePageObject& page) { return page.startServiceThenRetry(); });
  h.manageDevices = orNothing(recovery_.manageDevices);
  h.renewAccess = orNothing(recovery_.renewAccess);
  h.repairProfile = orNothing(recovery_.repairProfile);
  dispatcher_ = std::make_shared<const product_truth::CustomerRecoveryDispatcher>(std::move(h));
  home_->setDispatcher(dispatcher_);
}

// Updates the list in place while session key and language stay the same, and otherwise retires it
// for a new one. With the key going from one session id to none, the list is dropped and not
// replaced.
void HomeRoutePageObject::syncLocationList() {
  HomeViewModel& model = controller_->viewModel();
  const std::optional<QString> key = controller_->desktopLocationListKey();
  const QString locale = model.localizations().localeName();
  if (key == locationListKey_ && locale == locationListLocale_ && (locationList_ || !key)) {
    if (locationList_) {
      locationList_->setSelectedCountryCode(model.locationCountryCode());
      locationList_->setEnabled(model.supportsLocationChoice() &&
                                model.displayPhase() != HomeDisplayPhase::connecting);
      locationList_->setAutomaticChoiceLabel(model.automaticChoiceLabel());
      locationList_->setPassedOver(model.passedOverCountryCode(), model.locationCountryCode());
      locationList_->setPrivateServerInUse(model.usesPrivateServer());
    }
    return;
  }
  // A new session (or language) starts a new list; QML may still hold the
  // old one until it has read the change.
  std::unique_ptr<catalog::ManagedLocationList> old = std::move(locationList_);
  locationListKey_ = key;
  locationListLocale_ = locale;
  if (key) {
    locationList_ =
        std::make_unique<catalog::ManagedLocationList>(controller_->desktopLocationListInputs());
  }
  // The page model learns of the change before QML is told to read the property again.
  home_->setInlineListAvailable(locationList_ != nullptr);
  emit locationListChanged();
  if (old) {
    // Remembered so that the destructor can delete it early. The release() after it gives up
    // ownership, leaving the deferred deletion as the only other owner.
    retiredLists_.emplace_back(old.get());
    old.release()->deleteLater();
  }
}

// An object that is not a QQuickItem becomes null here and clears the host. Both old connections
// are dropped first, so the previous item's window can no longer trigger callbacks.
void HomeRoutePageObject::setHostItem(QObject* object) {
  auto* item = qobject_cast<QQuickItem*>(object);
  if (hostItem_ == item) return;
  QObject::disconnect(windowWatch_);
  QObject::disconnect(frameWatch_);
  hostItem_ = item;
  controller_->setHostItem(item);
  if (item) {
    // An item may get its window later or move to another; each change arms the waiting callbacks
    // again on the current window.
    windowWatch_ = connect(item, &QQuickItem::windowChanged, this, [this] { armFrame(); });
  }
  armFrame();
  emit hostItemChanged();
}

void HomeRoutePageObject::openLocationPicker() {
  detach(controller_->openLocationPicker());
}

// `home` is a live object, while `openedWith` is the notice as it stood when the sheet was asked
// for. A container that has gone leaves the presenter null, and no sheet appears.
QCoro::Task<std::optional<QVariant>> HomeRoutePageObject::showUpdateNotice(bool required) {
  ProviderContainer* container = container_();
  auto presenter = container ? container->read(platform::modalPresenterProvider) : nullptr;
  QVariantMap properties{
      {QStringLiteral("home"), QVariant::fromValue<QObject*>(home_.get())},
      {QStringLiteral("openedWith"), home_->desktopUpdateNotice()},
  };
  return presentNotice(std::move(presenter), qobject_cast<QQuickItem*>(hostItem_.data()),
                       std::move(properties), required);
}

void HomeRoutePageObject::showPersistentMessage(const QString& text, const QString& actionLabel,
                                                std::function<void()> action) {
  ProviderContainer* container = container_();
  if (!container) return;
  container->read(platform::transientMessengerProvider)
      ->showPersistent(text, actionLabel, std::move(action));
}

void HomeRoutePageObject::afterNextFrame(std::function<void()> callback) {
  pendingFrames_.push_back(std::move(callback));
  armFrame();
}

// Drops any earlier connection first, so that at most one is armed however often this is called.
// Without callbacks, an item or a window it simply stops; the callbacks stay queued until a later
// call finds a window.
void HomeRoutePageObject::armFrame() {
  QObject::disconnect(frameWatch_);
  if (pendingFrames_.empty() || !hostItem_) return;
  auto* item = qobject_cast<QQuickItem*>(hostItem_.data());
  QQuickWindow* window = item ? item->window() : nullptr;
  if (!window) return;
  // The scene graph may emit frameSwapped on its render thread; the queued connection brings the
  // callbacks to this object's own thread.
  frameWatch_ = connect(
      window, &QQuickWindow::frameSwapped, this, [this] { runPendingFrames(); },
      Qt::QueuedConnection);
  // An idle window draws nothing by itself, so a frame is requested to make the signal come.
  window->update();
}

// One swap serves every callback waiting at that moment, in the order they were added.
void HomeRoutePageObject::runPendingFrames() {
  QObject::disconnect(frameWatch_);
  // A callback may ask for another frame: it waits for the one after.
  auto due = std::move(pendingFrames_);
  pendingFrames_.clear();
  for (auto& callback : due) callback();
}

}  // namespace qm::client::vpn
