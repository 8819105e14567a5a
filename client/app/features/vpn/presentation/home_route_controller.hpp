#pragma once
// The "/home" page's logic: it owns the home view model while the page is
// shown, feeds it from the container's providers (listeners 1 to 9), loads
// the home preferences and the subscription, writes the routing mode the
// host reports, reconnects once after an update, runs the periodic update
// check and takes everything down again in a fixed order.
//
// "Still shown" is the alive token: every task of the page checks it after
// each wait and stops quietly once the page is gone.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/catalog/presentation/managed_location_list.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/app/features/product_truth/domain/canonical_customer_state.hpp"
#include "client/app/features/updates/application/windows_updater_launcher.hpp"
#include "client/app/features/vpn/application/managed_recovery_diagnosis_reporter.hpp"
#include "client/app/features/vpn/presentation/home_view_model.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

class QQuickItem;

namespace qm::client::catalog {
class LocationSheetPresenter;
}
namespace qm::client::platform {
class AppLifecycle;
}
namespace qm::client::private_servers {
class PrivateServerRepository;
}
namespace qm::client::settings {
struct DesktopUpdaterPreferences;
class SettingsRepository;
}  // namespace qm::client::settings

namespace qm::client::vpn {

// The recovery diagnosis reporter the page hands each customer state to.
using diagnostics::ManagedRecoveryDiagnosisReporter;
using diagnostics::managedRecoveryDiagnosisReporterProvider;

// What the page reads of the catalogue repository and the subscription
// cache; the container's value follows the current repositories.
class HomeRouteStores {
 public:
  virtual ~HomeRouteStores() = default;
  virtual QCoro::Task<catalog::VpnSelection> restoreSelection() = 0;
  virtual QCoro::Task<catalog::VpnSavedLocations> restoreSavedLocations() = 0;
  virtual QCoro::Task<std::optional<catalog::VpnCatalogSnapshot>> readCatalogCache() = 0;
  virtual QCoro::Task<catalog::VpnCatalogSnapshot> fetchCatalogIfStale(
      QString accessToken, std::chrono::seconds maxAge) = 0;
  virtual QCoro::Task<std::optional<subscription::SubscriptionSnapshot>> readSubscriptionCache(
      std::optional<QString> sessionId) = 0;
  virtual QCoro::Task<catalog::VpnSelection> persistCountrySelection(QString countryCode) = 0;
  virtual QCoro::Task<catalog::VpnCatalogSnapshot> fetchForCurrentSession(
      std::chrono::seconds maxAge) = 0;
  virtual std::function<void()> captureSessionGuard() = 0;
  virtual QCoro::Task<catalog::VpnSavedLocations> clearSavedLocations() = 0;
  virtual QCoro::Task<catalog::VpnSavedLocations> setFavoriteCountry(QString countryCode,
                                                                     bool favorite) = 0;
  virtual QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                             std::optional<QString> serverId,
                                             catalog::VpnSelectionPreference preference) = 0;
};
extern const Provider<std::shared_ptr<HomeRouteStores>> homeRouteStoresProvider;

// The container as a checked handle (its `Ref`) for the page's work that
// resumes after a wait: reads through it fail once the container is
// disposed, also after it is gone.
extern const Provider<Ref> homeRouteContainerRefProvider;

// What the router and the shell hand the page.
struct HomeRouteInputs {
  std::function<QCoro::Task<void>(std::optional<VpnTransportMode>)> onConnect;
  // A failure is logged at the page's boundary and not passed on.
  std::function<QCoro::Task<void>()> onDisconnect;
  std::function<QCoro::Task<void>(std::optional<VpnTransportMode>)> onReconnect;
  std::function<QCoro::Task<void>()> onSignIn;
  // The tunnel controller's operations the page uses.
  std::function<QCoro::Task<void>(int minutes)> pause;
  std::function<QCoro::Task<void>()> resumePause;
  std::function<QCoro::Task<void>(QString reason)> refreshHostSnapshot;
  // Refreshes the onboarding permission preflight from the tunnel's state.
  std::function<QCoro::Task<void>()> refreshPermissionPreflight;
  // Runs the callback once after the next frame is shown.
  std::function<void(std::function<void()>)> afterNextFrame;
  // Records a shell proof event ("home_route_ready").
  std::function<void(const QString& event)> recordShellProof;
  // Presents the location sheet; null: the product's sheet over the host item.
  std::shared_ptr<catalog::LocationSheetPresenter> locationSheetPresenter;
  // Shows a brief message at the page's foot for a while; empty: the page
  // has no place for one.
  std::function<void(const QString&, std::chrono::milliseconds)> showTransientMessage;
  // Diagnostic lines ("[HOME] ..."); empty: the toolkit's debug output.
  std::function<void(const QString&)> log;
  // Follows the application's life cycle; null: no resume handling.
  std::shared_ptr<platform::AppLifecycle> lifecycle;
};

// How the private servers page reads the tunnel: the id of the own server
// it is connected to (a `connected` snapshot whose server id begins with
// "private:"), and whether the tunnel is busy (getting there or recovering).
// Both none/false without a snapshot.
std::optional<QString> privateServersConnectedProfileId(const tunnel::TunnelSnapshot* snapshot);
bool privateServersBusy(const tunnel::TunnelSnapshot* snapshot);

class HomeRouteController {
 public:
  static constexpr std::chrono::seconds kCatalogMaxAge{900};
  static constexpr std::chrono::seconds kBackgroundUpdateCheckInterval{21'600};

  // Runs the initialisation; starts the preference and subscription loads
  // without waiting. Work that resumes after a wait reaches `container` only
  // through a checked handle: it may be disposed, or gone, before the page.
  HomeRouteController(ProviderContainer& container, HomeRouteInputs inputs);
  ~HomeRouteController();
  HomeRouteController(const HomeRouteController&) = delete;
  HomeRouteController& operator=(const HomeRouteController&) = delete;

  // Takes the page down; idempotent.
  void dispose();
  bool attached() const { return *alive_; }

  HomeViewModel& viewModel() { return *viewModel_; }
  // A change of the page's dependencies (the localization among them).
  void dependenciesChanged(const l10n::AppLocalizations& localizations);

  // The loads, awaitable for tests; the page starts them without waiting.
  QCoro::Task<void> loadHomePreferences();
  QCoro::Task<void> loadSubscriptionState();

  // A quick-location chip's country (trimmed, upper-case).
  QCoro::Task<void> selectQuickLocation(QString countryCode);
  // Shows the managed location `countryCode` (none: automatic choice) with
  // its catalogue `location`, clearing a selected private server; puts the
  // earlier private server and `previous` back when the change does not
  // stand, fails, or the page closes on the way.
  QCoro::Task<void> applyLocationSelection(std::optional<QString> countryCode,
                                           std::optional<catalog::VpnCatalogLocation> location,
                                           catalog::VpnSelection previous);
  // The location sheet of the server card and of the recovery action.
  QCoro::Task<void> openLocationPicker();
  // What the wide desktop layout's inline location list is built from, at
  // every build; a new list is made whenever desktopLocationListKey changes
  // (a new session starts a new list).
  catalog::ManagedLocationListInputs desktopLocationListInputs();
  std::optional<QString> desktopLocationListKey() const;
  // The item sheets opened from the page attach to.
  void setHostItem(QQuickItem* item) { hostItem_ = item; }
  // Logs a failed location change and tells the person.
  QCoro::Task<void> reportLocationChangeFailure(std::exception_ptr error);

  // The update flows behind the view model's update actions. Opening,
  // restarting and the download page fail with the message to show.
  QCoro::Task<void> openUpdate();
  QCoro::Task<void> restartToUpdate();
  QCoro::Task<void> dismissAvailableUpdate();
  QCoro::Task<void> openUpdateFallback();
  // The updater's report is being followed.
  bool updaterReportPolling() const { return !updaterReportPollTimer_.isCancelled(); }
  // The file a finished download left for the install on restart.
  const std::optional<QString>& stagedUpdatePath() const { return stagedUpdatePath_; }

  const std::optional<QString>& selectedCountryCode() const { return selectedCountryCode_; }
  bool homePreferencesLoaded() const { return homePreferencesLoaded_; }
  bool backgroundUpdateCheckScheduled() const { return backgroundCheckArmed_; }
  std::size_t listenerCount() const { return subscriptions_.size(); }
  void setLocationChangeInFlight(bool inFlight) { locationChangeInFlight_ = inFlight; }
  // The host resumes a pause natively and the page was given the operation.
  bool resumeAvailable() const { return resumeAvailable_; }

 private:
  void registerListeners();
  void registerCanonicalStateListener();
  void onSnapshot(const tunnel::TunnelSnapshot& snapshot);
  void onSessionChanged(const std::optional<QString>& previousToken,
                        const std::optional<QString>& nextToken);
  void onCatalog(const std::optional<catalog::VpnCatalogSnapshot>& catalog);
  void onLifecycle(int state);
  void persistHostRoutingMode(const tunnel::TunnelSnapshot& snapshot);
  void updatePreferredLocationFromCatalog(
      const std::shared_ptr<const catalog::VpnCatalogSnapshot>& catalog);
  void scheduleBackgroundUpdateCheck(const settings::DesktopUpdaterPreferences& preferences);
  void startLoads();
  QCoro::Task<void> runHomePreferences();
  QCoro::Task<void> maybeReconnectAfterUpdate(std::shared_ptr<settings::SettingsRepository> repo,
                                              settings::DesktopUpdaterUxState stored);
  QCoro::Task<void> writeRoutingMode(std::shared_ptr<settings::SettingsRepository> repo,
                                     runtime::RoutingMode mode);
  QCoro::Task<void> resumeRefresh();
  QCoro::Task<void> evaluateForeground(QString reason);
  std::optional<QString> currentAccessToken() const;
  // The update requirement's intake; a tray-menu check is answered only by
  // the listener, not by the first dependency change.
  void onUpdateRequirement(const settings::UpdateRequirementState& state, bool answerTrayCheck);
  std::optional<settings::UpdateRequirementState> currentUpdateRequirement() const;
  QCoro::Task<bool> confirmTrustedDesktopUpdate(settings::UpdateCta cta);
  // Stores that the tunnel reconnects after the update; a failure is logged.
  QCoro::Task<void> markReconnectAfterUpdateIfTunnelActive();
  void startWindowsReportPolling(QString reportPath, std::optional<QString> targetVersion);
  void pollUpdaterReport(const WindowsUpdaterLauncher& launcher, const QString& reportPath,
                         const std::optional<QString>& targetVersion);
  // The container while it is in use; throws StateError once it is disposed,
  // also when it is gone.
  ProviderContainer& container() const { return containerRef_.container(); }
  void log(const QString& line) const;
  // Runs the router's disconnect; a failure is logged and not passed on. It
  // holds what it uses itself: the page may be gone when the failure comes.
  static QCoro::Task<void> disconnectAtBoundary(std::function<QCoro::Task<void>()> disconnect,
                                                std::function<void(const QString&)> log);
  QCoro::Task<void> runQuickLocation(QString countryCode);
  QCoro::Task<void> runLocationPicker();
  // Runs a managed-location change; its failures are reported, errors of
  // the program pass on.
  QCoro::Task<void> recoverLocationChange(std::function<QCoro::Task<void>()> action);
  // The bodies of the location changes. Each takes the page and its `alive`
  // flag as parameters: the closure that started it may be gone before its
  // waits end, and the page with it.
  static QCoro::Task<void> reportFailureWhileAttached(HomeRouteController* self,
                                                      std::shared_ptr<bool> alive,
                                                      std::exception_ptr error);
  static QCoro::Task<void> quickLocationWhileAttached(HomeRouteController* self,
                                                      std::shared_ptr<bool> alive,
                                                      QString countryCode);
  static QCoro::Task<void> locationPickerWhileAttached(HomeRouteController* self,
                                                       std::shared_ptr<bool> alive);
  static QCoro::Task<void> applyCommittedLocation(
      HomeRouteController* self, std::shared_ptr<bool> alive, catalog::VpnSelection previous,
      catalog::VpnSelection committed, std::optional<catalog::VpnCatalogLocation> location);
  // Puts the earlier private server and selection back. It also runs for a
  // page that was closed, and deleted, mid-change, and for a container that
  // is gone: it reaches the page (`self`) only while `alive` says it still
  // exists, and the container only through the checked `containerRef`.
  static QCoro::Task<void> rollBackLocation(
      HomeRouteController* self, Ref containerRef, std::shared_ptr<bool> alive,
      std::shared_ptr<private_servers::PrivateServerRepository> servers,
      std::shared_ptr<HomeRouteStores> stores, std::optional<QString> privateServerId,
      catalog::VpnSelection previous);

  // A checked handle on the container: the page's tasks may resume after it
  // is disposed or gone.
  Ref containerRef_;
  HomeRouteInputs inputs_;
  Scheduler* scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<HomeViewModel> viewModel_;
  std::shared_ptr<ManagedRecoveryDiagnosisReporter> reporter_;
  std::shared_ptr<void> lifecycleObservation_;
  std::vector<ProviderSubscription> subscriptions_;
  // Listener 5, closed in its place: right after the one at this index.
  BroadcastStream<bool>::Subscription rescueSubscription_;
  static constexpr std::size_t kRescueListenerIndex = 3;
  TimerHandle backgroundUpdateCheckTimer_;
  TimerHandle updaterReportPollTimer_{std::make_shared<bool>(true)};
  std::optional<QString> stagedUpdatePath_;
  std::optional<UtcMicros> lastShellMenuCheckFetchedAt_;
  bool backgroundCheckArmed_ = false;
  std::optional<runtime::RoutingMode> lastHostRoutingMode_;
  std::optional<QString> selectedCountryCode_;
  bool homePreferencesLoaded_ = false;
  bool updateRequirementSeeded_ = false;
  bool postUpdateReconnectChecked_ = false;
  bool locationChangeInFlight_ = false;
  bool resumeAvailable_ = false;
  bool disposed_ = false;
  QQuickItem* hostItem_ = nullptr;
};

}  // namespace qm::client::vpn
