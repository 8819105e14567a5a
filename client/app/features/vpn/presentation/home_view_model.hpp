#pragma once
// The home screen's view model: what the tunnel, the customer state, the
// update requirement, the catalogue and the saved locations say, reduced to
// the display phase the connection hero shows, the gates of its actions, the
// composed customer state and presentation, and every text of the page. The
// route page feeds it through the intake operations and hands it the
// operations that leave the screen; the model performs no input or output of
// its own. A plain class with a listener list; HomeViewModelObject exposes it
// to QML.
//
// Everything runs on the UI thread. Actions interleave with intake only at
// their waits; after each wait an action stops quietly once the model was
// disposed or destroyed, and a connect that a disconnect overtook leaves the
// shared flags to the disconnect.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"
#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/app/features/product_truth/domain/customer_presentation.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/updates/domain/desktop_updater_state.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::vpn {

enum class HomeDisplayPhase { disconnected, connecting, degraded, connected, error };

// "HomeDisplayPhase.<name>".
QString toString(HomeDisplayPhase phase);

// The update requirement as the home screen holds it.
struct HomeUpdateRequirementState {
  bool required = false;
  bool available = false;
  std::optional<QString> reason{};
  std::optional<settings::UpdateCta> cta{};
  std::optional<QString> targetVersion{};

  // CTAs compare by kind, URI, label, description, install mode, SHA-256 and
  // expected publisher.
  bool operator==(const HomeUpdateRequirementState&) const = default;
  std::size_t hash() const noexcept;
};

// One chip of the quick locations row.
struct HomeQuickLocation {
  QString countryCode;
  QString label;
  bool isSelected = false;
  bool isFavorite = false;

  bool operator==(const HomeQuickLocation&) const = default;
  std::size_t hash() const noexcept;
};

// The operations the route page hands the model. Pause and resume are
// absent when the host cannot pause natively.
struct HomeViewModelOperations {
  std::function<QCoro::Task<void>()> onConnect;
  std::function<QCoro::Task<void>()> onDisconnect;
  std::function<QCoro::Task<void>()> onReconnect;
  std::function<QCoro::Task<void>(int minutes)> onPause{};
  std::function<QCoro::Task<void>()> onResume{};
  std::function<QCoro::Task<void>()> onOpenUpdate;
  std::function<QCoro::Task<void>()> onOpenUpdateFallback;
  std::function<QCoro::Task<void>()> onDismissAvailableUpdate;
  std::function<QCoro::Task<void>()> onRestartToUpdate;
  std::function<QCoro::Task<void>(QString countryCode)> onSelectQuickLocation;
};

struct HomeViewModelParams {
  // The client platform label ("windows" in this product).
  QString platform;
  HomeViewModelOperations operations;
  std::shared_ptr<const product_truth::CanonicalCustomerPresentation> presentation{};
  std::shared_ptr<const product_truth::CanonicalCustomerState> state{};
  std::optional<tunnel::TunnelSnapshot> snapshot{};
  // When absent, the default contract of the platform label.
  std::optional<product_truth::CompiledClientProductContract> productContract{};
};

// The contract of a platform label: channel "direct" for android, macos and
// windows, "app_store" for ios; none for any other label.
std::optional<product_truth::CompiledClientProductContract> homeDefaultProductContractFor(
    const QString& platform);

class HomeViewModel {
 public:
  using ListenerId = std::uint64_t;
  static constexpr std::chrono::milliseconds kPostConnectProofGrace{2500};

  // `scheduler` (the clock provider's) runs the proof grace timer and must
  // outlive the model. Notifies nobody.
  HomeViewModel(Scheduler& scheduler, HomeViewModelParams params);
  ~HomeViewModel();
  HomeViewModel(const HomeViewModel&) = delete;
  HomeViewModel& operator=(const HomeViewModel&) = delete;

  ListenerId addListener(std::function<void()> listener);
  void removeListener(ListenerId id);
  // Ends the grace, silences the model for good and drops the listeners.
  void dispose();
  bool isDisposed() const { return disposed_; }

  // ---- intake: each stores and notifies only when the value differs ----
  void updateSnapshot(const tunnel::TunnelSnapshot& snapshot);
  // Differs when not the same object.
  void updateCatalog(std::shared_ptr<const catalog::VpnCatalogSnapshot> catalog);
  void updateSavedLocations(const catalog::VpnSavedLocations& saved);
  void updateSubscriptionSnapshot(const std::optional<subscription::SubscriptionSnapshot>& s);
  // Differs when either is not the same object.
  void updateCanonicalCustomerState(
      std::shared_ptr<const product_truth::CanonicalCustomerState> state,
      std::shared_ptr<const product_truth::CanonicalCustomerPresentation> presentation);
  void updateUpdateRequirement(const HomeUpdateRequirementState& requirement);
  // Differs when not the same object.
  void updatePrivateServer(std::shared_ptr<const private_servers::PrivateServerProfile> profile);
  // A negative count is taken as 0.
  void updateFreeTrialDays(int days);
  void updateRescueAttempt(bool active);
  // Only a different locale name replaces the held localization.
  void updateLocalizations(const l10n::AppLocalizations& localizations);
  void updateDesktopUpdaterState(const settings::DesktopUpdaterUxState& state);
  void updatePreferredLocation(const std::optional<QString>& countryLabel,
                               const std::optional<QString>& subtitle,
                               const std::optional<QString>& countryCode = std::nullopt);
  void clearPreferredLocation();

  // ---- held values ----
  const QString& platform() const { return platform_; }
  const std::optional<product_truth::CompiledClientProductContract>& productContract() const {
    return productContract_;
  }
  const l10n::AppLocalizations& localizations() const { return *l10n_; }
  const tunnel::TunnelSnapshot& snapshot() const { return snapshot_; }
  const std::optional<QString>& errorMessage() const { return errorMessage_; }
  const std::optional<product_truth::CustomerRecoveryAction>& errorRecoveryAction() const {
    return errorRecoveryAction_;
  }
  const std::optional<QString>& updateStatusMessage() const { return updateStatusMessage_; }
  const settings::DesktopUpdaterUxState& desktopUpdaterState() const {
    return desktopUpdaterState_;
  }
  const HomeUpdateRequirementState& updateRequirement() const { return updateRequirement_; }
  int freeTrialDays() const { return freeTrialDays_; }
  std::int64_t desktopUpdatePromptRequests() const { return desktopUpdatePromptRequests_; }
  bool isBusy() const { return isBusy_; }
  bool updateActionInFlight() const { return updateActionInFlight_; }
  const std::optional<product_truth::CustomerConnectFailureReason>& connectFailureReason() const {
    return connectFailureReason_;
  }
  runtime::RoutingMode hostRoutingMode() const { return hostRoutingMode_; }
  const std::optional<QString>& preferredCountryCode() const { return preferredCountryCode_; }
  const std::optional<QString>& preferredCountryLabel() const { return preferredCountryLabel_; }
  const std::optional<QString>& preferredLocationSubtitle() const {
    return preferredLocationSubtitle_;
  }

  // ---- state queries (computed on every read) ----
  HomeDisplayPhase displayPhase() const;
  bool isDegraded() const { return displayPhase() == HomeDisplayPhase::degraded; }
  bool canConnect() const;
  bool canDisconnect() const;
  bool canReconnect() const;
  bool canPause() const;
  bool isPaused() const;
  std::optional<QDateTime> pauseResumesAt() const;
  bool usesPrivateServer() const;
  bool requiresAccountAttention() const;
  bool isMissingSubscription() const;
  bool isNeverSubscribed() const;
  bool requiresVpnPermission() const;
  bool canOpenSystemVpnPermissionSettings() const;
  bool supportsLocationChoice() const;
  product_truth::CanonicalCustomerState canonicalCustomerState() const;
  product_truth::CanonicalCustomerPresentation customerPresentation() const;
  std::optional<settings::UpdateCta> availableUpdateCta() const;
  std::optional<QString> availableUpdateReason() const;
  const std::optional<QString>& requiredUpdateReason() const { return updateRequirement_.reason; }
  // The proof grace deadline, while one is set.
  const std::optional<Scheduler::TimePoint>& postConnectProofGraceUntil() const {
    return graceUntil_;
  }

  // ---- texts and locations ----
  std::optional<QString> statusLabel() const;
  std::optional<QString> statusDetail() const;
  std::optional<QString> degradedMessage() const;
  std::optional<QString> disconnectedHintLabel() const;
  std::optional<QString> productTruthSupportHint() const;
  std::optional<QString> permissionRecoveryTitle() const;
  std::optional<QString> permissionRecoveryBody() const;
  std::optional<QString> permissionRecoveryActionLabel() const;
  std::optional<QString> connectedLocationLabel() const;
  std::optional<QString> locationCountryName() const;
  std::optional<QString> locationCountryCode() const;
  std::optional<QString> locationCityName() const;
  std::optional<QString> automaticChoiceLabel() const;
  // While the person's own server is in use: its current name (a rename
  // shows at once, connected or not), else the tunnel's name for it, else
  // "My servers"; none otherwise.
  std::optional<QString> privateServerName() const;
  // The country chosen when the connect found no server there it could use
  // and the tunnel runs in another country instead (the connected country is
  // the one shown and marked); none otherwise.
  std::optional<QString> passedOverCountryCode() const;
  // What tells the person so: "<country> is unavailable. Choose another or
  // use Automatic."; none unless a chosen country was passed over.
  std::optional<QString> passedOverNotice() const;
  QList<HomeQuickLocation> quickLocations() const;
  std::optional<QString> activeTransportLabel() const;
  bool showActiveTransportBadge() const;
  std::optional<QString> activeRoutingModeLabel() const;
  std::optional<QString> maskedIp() const;

  // ---- actions ----
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect();
  QCoro::Task<void> reconnect();
  QCoro::Task<void> retryConnection();
  // A recovery starts the tunnel service for the retry that follows it (the
  // start and the wait for the service's answer take seconds): from now on
  // the page shows the connect, as a connect of its own would, and offers
  // no step. The retry takes over when it runs; the returned holder ends the
  // showing when it goes first.
  std::shared_ptr<void> showConnectWhileServiceStarts();
  bool isStartingService() const { return startingService_; }
  QCoro::Task<void> pause(int minutes);
  QCoro::Task<void> resume();
  void clearError();
  // Called after the page stored the new selection; true when it took effect.
  QCoro::Task<bool> selectPreferredLocation(std::optional<QString> countryCode,
                                            std::optional<QString> countryLabel,
                                            std::optional<QString> subtitle);
  // Passes on whatever the page's operation throws.
  QCoro::Task<void> selectQuickLocation(QString countryCode);
  QCoro::Task<void> openUpdate();
  QCoro::Task<void> openRequiredUpdate();
  QCoro::Task<void> openAvailableUpdate();
  QCoro::Task<void> openFallbackUpdate();
  QCoro::Task<void> dismissAvailableUpdate();
  QCoro::Task<void> restartToUpdate();
  void applyNativeUpdateProgress(settings::DesktopUpdaterPhase phase,
                                 std::optional<std::int64_t> downloadedBytes = std::nullopt,
                                 std::optional<std::int64_t> totalBytes = std::nullopt,
                                 std::optional<std::int64_t> progressPercent = std::nullopt,
                                 std::optional<QString> statusMessage = std::nullopt,
                                 std::optional<QString> targetVersion = std::nullopt,
                                 bool isDeltaUpdate = false);
  void requestDesktopUpdatePrompt();
  void markDesktopUpdateConfirmedInDialog() { desktopUpdateConfirmedInDialog_ = true; }
  bool consumeDesktopUpdateDialogConfirmation();
  void markOpenUpdateCancelled() { openUpdateCancelled_ = true; }

 private:
  struct Life {
    bool alive = true;
  };

  void notify();
  QString text(const char* english, const char* russian) const;
  bool russian() const;
  bool managedRuntimeAvailable() const;
  bool isAndroidProtectionUpWhileIdle() const;
  // The platform label, trimmed and lower-cased, is `label`.
  bool normalizedPlatformIs(const QString& label) const;
  bool isRetryConnectSafeError() const;
  bool isHoldingPendingConnectPhase() const;
  // The parts of canonicalCustomerState that fall back on this page's own
  // inputs where the shared canonical state `a` is absent.
  product_truth::CustomerAccessState canonicalAccess(const product_truth::CanonicalCustomerState* a,
                                                     bool hold) const;
  product_truth::CustomerUpdateState canonicalUpdate(
      const product_truth::CanonicalCustomerState* a) const;
  product_truth::CustomerNetworkState canonicalNetwork(
      const product_truth::CanonicalCustomerState* a, bool hold) const;
  product_truth::CustomerTunnelState canonicalTunnel(bool hold) const;
  product_truth::ManagedRecoveryPlatform canonicalPlatform(
      const product_truth::CanonicalCustomerState* a) const;
  bool isInPostConnectProofGrace() const;
  bool hasIncompleteAuthoritativeProof() const;
  bool snapshotProofSufficient() const;
  bool authoritativeProofSufficient() const;
  void schedulePostConnectProofGraceTimerIfNeeded();
  void clearPostConnectProofGrace();
  bool isDeviceAllocationPending() const;
  bool updateRequiredNow() const;
  void setActionError(const QString& message,
                      std::optional<product_truth::CustomerRecoveryAction> recovery = {});
  void clearActionError();
  bool hasActionError() const { return errorMessage_.has_value(); }
  settings::DesktopUpdaterUxState newUpdaterState(settings::DesktopUpdaterPhase phase) const;
  void markUpdateProgress();
  void markUpdateLaunched();
  void markUpdateError(const std::exception_ptr& error);
  bool requirementUsesManagedInstaller() const;
  std::optional<QString> updateActionStatus(bool succeeded) const;
  QCoro::Task<void> runOpenUpdate(bool required);
  // How an action's wait for its operation ended.
  struct OperationEnd {
    // A listener destroyed the model, or it was disposed or destroyed during
    // the wait: the action stops quietly.
    bool stop = false;
    // What the operation failed with; null when it succeeded.
    std::exception_ptr failure;
  };
  // The opening every action shares: sets `*busy` (the flag the action
  // holds, none when null), clears the last action error, tells the
  // listeners, then awaits `operation` with `args`.
  template <typename... Args>
  QCoro::Task<OperationEnd> runActionStep(
      bool* busy, std::function<QCoro::Task<void>(Args...)> HomeViewModelOperations::*operation,
      Args... args);
  bool shouldShowRescueConnectingDetail() const;
  QString disconnectedDetail() const;
  QString connectingDetail() const;
  std::optional<QString> errorDetail() const;
  QString connectedDetail() const;
  std::optional<QString> systemRecoveryDetailForSnapshot() const;
  std::optional<catalog::VpnCatalogLocation> automaticLocation() const;
  std::optional<QString> automaticCity() const;
  std::optional<QString> snapshotProtocol() const;

  Scheduler& scheduler_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  std::map<ListenerId, std::function<void()>> listeners_;
  ListenerId nextListenerId_ = 0;

  HomeViewModelOperations ops_;
  QString platform_;
  std::optional<product_truth::CompiledClientProductContract> productContract_;
  const l10n::AppLocalizations* l10n_;
  std::shared_ptr<const product_truth::CanonicalCustomerState> canonicalState_;
  std::shared_ptr<const product_truth::CanonicalCustomerPresentation> canonicalPresentation_;
  TimerHandle graceTimer_{};
  bool graceTimerRunning_ = false;
  std::optional<Scheduler::TimePoint> graceUntil_;
  bool disposed_ = false;
  tunnel::TunnelSnapshot snapshot_;
  bool isBusy_ = false;
  // Set while a recovery starts the tunnel service before its retry; the
  // generation tells a later start's showing from an earlier one's.
  bool startingService_ = false;
  std::int64_t serviceStartGeneration_ = 0;
  std::int64_t operationGeneration_ = 0;
  bool connectInFlight_ = false;
  bool pendingConnect_ = false;
  std::optional<QString> pendingReconnectLabel_;
  std::optional<runtime::RoutingMode> pendingRoutingMode_;
  std::optional<product_truth::CustomerConnectFailureReason> connectFailureReason_;
  std::optional<QString> errorMessage_;
  std::optional<product_truth::CustomerRecoveryAction> errorRecoveryAction_;
  bool disconnectFailed_ = false;
  std::optional<QString> updateStatusMessage_;
  settings::DesktopUpdaterUxState desktopUpdaterState_{};
  HomeUpdateRequirementState updateRequirement_{};
  std::optional<subscription::SubscriptionSnapshot> subscription_;
  bool updateActionInFlight_ = false;
  int freeTrialDays_ = 0;
  bool rescueAttemptActive_ = false;
  std::shared_ptr<const catalog::VpnCatalogSnapshot> catalog_;
  std::shared_ptr<const private_servers::PrivateServerProfile> privateServer_;
  catalog::VpnSavedLocations savedLocations_{};
  runtime::RoutingMode hostRoutingMode_ = runtime::RoutingMode::smartTunnel;
  std::optional<QString> preferredCountryLabel_;
  std::optional<QString> preferredLocationSubtitle_;
  std::optional<QString> preferredCountryCode_;
  std::int64_t desktopUpdatePromptRequests_ = 0;
  bool desktopUpdateConfirmedInDialog_ = false;
  bool openUpdateCancelled_ = false;
};

}  // namespace qm::client::vpn
