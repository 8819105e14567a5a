#pragma once
// The diagnostics page's view model: builds the first state from the live
// client and runs the page's seven actions, publishing every outcome as a
// new state of diagnosticsViewStateProvider. Its readings and effects come
// through ports, so that the same code runs over the live client (the
// providers) and over scripted parts (the tests).

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/diagnostics/application/diagnostics_document.hpp"
#include "client/app/features/diagnostics/application/diagnostics_view_state.hpp"

namespace qm::client::diagnostics {

inline constexpr std::chrono::milliseconds kFirstSnapshotBound{5000};
inline constexpr std::chrono::milliseconds kHostExportBound{10000};

// Blocked while the tunnel is being set up, up or being taken down.
bool isLocalConnectionRepairBlocked(tunnel::TunnelPhase phase);

// The live notification permission status; when it cannot be read, the
// `last` one (the default status when there is none either).
QCoro::Task<vpn::ForegroundNotificationPermissionStatus> readNotificationStatusOrLast(
    std::function<QCoro::Task<vpn::ForegroundNotificationPermissionStatus>()> live,
    std::function<std::optional<vpn::ForegroundNotificationPermissionStatus>()> last);

struct DiagnosticsViewModelPorts {
  Scheduler* scheduler = nullptr;
  // Called by the state's body with its Ref: what it watches rebuilds it.
  std::function<void(Ref)> watchDependencies;
  std::function<QCoro::Task<settings::SettingsSnapshot>()> loadSettings;
  // The stored protocol preference (automatic when it cannot be read).
  std::function<QCoro::Task<vpn::VpnProtocolPreference>()> readProtocolPreference;
  std::function<QCoro::Task<vpn::ForegroundNotificationPermissionStatus>()> readNotificationStatus;
  // The status the connection coordinator obtained when it last ensured the
  // permission, none before; read when the live status cannot be.
  std::function<std::optional<vpn::ForegroundNotificationPermissionStatus>()>
      lastNotificationStatus;
  // The tunnel controller's published snapshot, none while it has none.
  std::function<std::optional<tunnel::TunnelSnapshot>()> currentSnapshot;
  // Its first snapshot, awaited.
  std::function<QCoro::Task<tunnel::TunnelSnapshot>()> firstSnapshot;
  // Calls back on every published snapshot until the returned closer runs.
  std::function<std::function<void()>(std::function<void(const tunnel::TunnelSnapshot&)>)>
      listenSnapshots;
  std::function<subscription::SubscriptionRefreshStatus()> subscriptionRefresh;
  std::function<DiagnosticsControllerReadings()> controllerReadings;
  std::function<QCoro::Task<QString>()> exportHostDiagnostics;
  // The document's sources, with the view state's finished network check.
  std::function<std::shared_ptr<DiagnosticsDocumentSources>()> documentSources;
  std::function<DiagnosticsExportFile(const QString& document, const SupportPacketIntake& intake)>
      writeBundle;
  std::function<QCoro::Task<std::optional<QString>>()> accessToken;
  std::function<QByteArray(const QString& path)> loadArchive;
  std::function<std::shared_ptr<network::ClientDiagnosticsTransport>()> transport;
  std::function<QCoro::Task<void>(QString accessToken, nlohmann::ordered_json body)>
      postNetworkDiagnosis;
  std::function<QCoro::Task<network::NetworkRestrictionReport>(bool tunnelActive)> runNetworkCheck;
  std::function<QCoro::Task<void>()> storeStablePreference;
  // The caches the repair clears, in order.
  std::vector<std::function<QCoro::Task<void>()>> clearCaches;
  std::function<void()> invalidateUpdateRequirement;
  std::function<QCoro::Task<tunnel::TunnelSnapshot>()> refreshHostSnapshot;
  std::function<QCoro::Task<tunnel::TunnelSnapshot>()> bridgeSnapshot;
  // One debug line.
  std::function<void(const QString&)> log;
};

class DiagnosticsViewModel final : public DiagnosticsActions,
                                   public std::enable_shared_from_this<DiagnosticsViewModel> {
 public:
  explicit DiagnosticsViewModel(DiagnosticsViewModelPorts ports);

  // The body of diagnosticsViewStateProvider.
  static QCoro::Task<DiagnosticsViewState> build(std::shared_ptr<DiagnosticsViewModel> self,
                                                 Ref ref);

  QCoro::Task<void> refreshSystemStatus() override;
  QCoro::Task<void> assembleBundle(SupportPacketIntake intake) override;
  QCoro::Task<void> uploadBundle() override;
  QCoro::Task<void> deleteUploadedBundle() override;
  QCoro::Task<void> runNetworkCheck() override;
  QCoro::Task<void> applyRecommendedStableMode() override;
  QCoro::Task<void> repairLocalConnectionState() override;

 private:
  bool mounted() const;
  std::optional<DiagnosticsViewState> value() const;
  DiagnosticsViewState baseState() const;
  void publish(const DiagnosticsViewState& base, const DiagnosticsViewStateChange& change);
  // The current value (else `base`) with `change`.
  void publishCurrent(const DiagnosticsViewState& base, const DiagnosticsViewStateChange& change);
  void log(const QString& line) const;
  QCoro::Task<QString> exportDocument();
  // The signed-in session's access token; none when signed out or
  // unreadable, and then `signedOut` is published on `base`.
  QCoro::Task<std::optional<QString>> authenticatedAccessToken(
      DiagnosticsViewState base, DiagnosticsViewStateChange signedOut);
  QCoro::Task<void> upload(DiagnosticsViewState base);
  QCoro::Task<void> deleteUpload(DiagnosticsViewState base);
  QCoro::Task<tunnel::TunnelSnapshot> freshSnapshot(tunnel::TunnelSnapshot fallback);
  void onSnapshot(const tunnel::TunnelSnapshot& snapshot);

  DiagnosticsViewModelPorts ports_;
  std::optional<Ref> ref_{};
  std::function<void()> closeSnapshots_{};
  std::uint64_t generation_ = 0;
  bool uploadInFlight_ = false;
  bool deleteInFlight_ = false;
};

// The backend client, as the upload and delete see it.
extern const Provider<std::shared_ptr<network::ClientDiagnosticsTransport>>
    clientDiagnosticsTransportProvider;
// Reads a whole file.
extern const Provider<std::function<QByteArray(const QString&)>>
    diagnosticsArchiveBytesLoaderProvider;
// The tunnel's current server name, trimmed; none when missing or blank.
extern const Provider<std::optional<QString>> sessionSniProvider;
// The network check for that server name, else the public control domain.
extern const Provider<std::shared_ptr<network::NetworkRestrictionCheck>>
    networkRestrictionCheckProvider;

}  // namespace qm::client::diagnostics
