#pragma once
// The diagnostics page's one immutable state, the outcome codes of its
// actions, and the view model's actions as the page calls them. The page
// watches diagnosticsViewStateProvider (loading, data or error) and calls the
// actions on diagnosticsViewModelProvider; no action throws at the page, each
// reports through the state.

#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

#include "client/app/core/network/network_restriction_check.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/diagnostics/data/diagnostics_file_exporter.hpp"
#include "client/app/features/diagnostics/domain/support_packet.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"
#include "client/core/provider.hpp"
#include "client/tunnel_api/tunnel_api.hpp"

namespace qm::client::diagnostics {

enum class DiagnosticsMessageCode {
  repairSuccess,
  sensitiveFieldError,
  exportTimeout,
  exportGenericError,
  uploadNeedsReport,
  uploadSignIn,
  uploadSessionExpired,
  uploadServiceUnavailable,
  uploadFailed,
  deleteSignIn,
  deleteSessionExpired,
  deleteFailed,
  repairDisconnectFirst,
  repairFailed,
};

// "repairSuccess", "sensitiveFieldError", ...: the code's own name.
QString diagnosticsMessageCodeName(DiagnosticsMessageCode code);

struct DiagnosticsViewState {
  // The diagnostics document of the last successful export (two-space JSON).
  std::optional<QString> exportedJson{};
  // The support archive written for it.
  std::optional<DiagnosticsExportFile> exportedFile{};
  std::optional<QString> exportedSupportPacketJson{};
  bool isExporting = false;
  std::optional<DiagnosticsMessageCode> exportError{};
  std::optional<network::ClientDiagnosticsUploadReceipt> uploadReceipt{};
  bool isUploading = false;
  std::optional<DiagnosticsMessageCode> uploadError{};
  bool isDeletingUpload = false;
  bool uploadDeleted = false;
  std::optional<DiagnosticsMessageCode> deleteUploadError{};
  bool isRepairingLocalState = false;
  std::optional<DiagnosticsMessageCode> localRepairMessage{};
  std::optional<QString> localRepairDetail{};
  std::optional<DiagnosticsMessageCode> localRepairError{};
  settings::SettingsSnapshot settings{};
  tunnel::TunnelSnapshot tunnelSnapshot = tunnel::TunnelSnapshot::idle();
  subscription::SubscriptionRefreshStatus subscriptionRefresh{};
  vpn::RuntimeRefreshStatus runtimeRefresh{};
  vpn::ForegroundNotificationPermissionStatus foregroundNotificationPermission{};
  vpn::ConnectTelemetryStatus connectTelemetry{};
  vpn::ConnectivityProbeStatus connectivityProbe{};
  // Stays once a check has finished, until the view model is built again.
  std::optional<network::NetworkRestrictionReport> networkCheck{};
  bool isCheckingNetwork = false;
  vpn::VpnProtocolPreference protocolPreference = vpn::VpnProtocolPreference::automatic;
};

// A change to a state: every field left empty keeps its value; a set clear
// flag makes its field absent and wins over a value given for it.
struct DiagnosticsViewStateChange {
  std::optional<QString> exportedJson{};
  std::optional<DiagnosticsExportFile> exportedFile{};
  std::optional<QString> exportedSupportPacketJson{};
  std::optional<bool> isExporting{};
  std::optional<DiagnosticsMessageCode> exportError{};
  std::optional<network::ClientDiagnosticsUploadReceipt> uploadReceipt{};
  std::optional<bool> isUploading{};
  std::optional<DiagnosticsMessageCode> uploadError{};
  std::optional<bool> isDeletingUpload{};
  std::optional<bool> uploadDeleted{};
  std::optional<DiagnosticsMessageCode> deleteUploadError{};
  std::optional<bool> isRepairingLocalState{};
  std::optional<DiagnosticsMessageCode> localRepairMessage{};
  std::optional<QString> localRepairDetail{};
  std::optional<DiagnosticsMessageCode> localRepairError{};
  std::optional<settings::SettingsSnapshot> settings{};
  std::optional<tunnel::TunnelSnapshot> tunnelSnapshot{};
  std::optional<subscription::SubscriptionRefreshStatus> subscriptionRefresh{};
  std::optional<vpn::RuntimeRefreshStatus> runtimeRefresh{};
  std::optional<vpn::ForegroundNotificationPermissionStatus> foregroundNotificationPermission{};
  std::optional<vpn::ConnectTelemetryStatus> connectTelemetry{};
  std::optional<vpn::ConnectivityProbeStatus> connectivityProbe{};
  std::optional<network::NetworkRestrictionReport> networkCheck{};
  std::optional<bool> isCheckingNetwork{};
  std::optional<vpn::VpnProtocolPreference> protocolPreference{};

  bool clearExportedJson = false;
  bool clearExportedFile = false;
  bool clearExportedSupportPacketJson = false;
  bool clearExportError = false;
  bool clearUploadReceipt = false;
  bool clearUploadError = false;
  bool clearDeleteUploadError = false;
  bool clearLocalRepairMessage = false;
  bool clearLocalRepairDetail = false;
  bool clearLocalRepairError = false;
};

DiagnosticsViewState copyWith(const DiagnosticsViewState& base,
                              const DiagnosticsViewStateChange& change);

// The base of the export, upload, delete and repair when they start while the
// view model has no value yet: every flag false, every optional absent,
// default settings, the idle snapshot, preference automatic.
const DiagnosticsViewState& defaultDiagnosticsViewState();

// The page's seven actions. Each completes once it has published its last
// state; none throws.
class DiagnosticsActions {
 public:
  virtual ~DiagnosticsActions() = default;
  virtual QCoro::Task<void> refreshSystemStatus() = 0;
  virtual QCoro::Task<void> assembleBundle(SupportPacketIntake intake) = 0;
  virtual QCoro::Task<void> uploadBundle() = 0;
  virtual QCoro::Task<void> deleteUploadedBundle() = 0;
  virtual QCoro::Task<void> runNetworkCheck() = 0;
  virtual QCoro::Task<void> applyRecommendedStableMode() = 0;
  virtual QCoro::Task<void> repairLocalConnectionState() = 0;
};

// The view model, made once per container (not disposed with the page).
extern const Provider<std::shared_ptr<DiagnosticsActions>> diagnosticsViewModelProvider;
// Its published state: loading until the first state is built, an error when
// building failed.
extern const AsyncProvider<DiagnosticsViewState> diagnosticsViewStateProvider;

}  // namespace qm::client::diagnostics
