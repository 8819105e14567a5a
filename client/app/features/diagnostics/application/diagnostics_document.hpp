#pragma once
// The diagnostics document: the host's export, masked, with the client's own
// sections added (identity and build, update state, toast decision, network
// check, refresh statuses, connect telemetry and probe, state trace, routing
// assets, kill-switch status, support summary, network diagnosis, quick
// summary, product settings, privacy flags), masked again. Each reading comes
// through a source so that the assembly runs the same over the live client
// and over scripted readings. Also the consented post of the document's
// network diagnosis.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/app/core/network/network_restriction_check.hpp"
#include "client/app/core/tunnel/tunnel_snapshot.hpp"
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/app/features/shell/application/transition_notifications.hpp"
#include "client/app/features/subscription/domain/subscription_refresh_status.hpp"
#include "client/app/features/updates/application/update_requirement_controller.hpp"
#include "client/app/features/vpn/application/tunnel_controller.hpp"

namespace qm::client {
class Scheduler;
}

namespace qm::client::diagnostics {

// The update state is waited for this long when the controller has none yet.
inline constexpr std::chrono::milliseconds kUpdateStateBound{2000};

// The build's identity and provenance.
struct DiagnosticsBuildInfo {
  QString clientPlatform = QStringLiteral("windows");
  QString appVersion;
  QString buildNumber;
  QString flavor;
  QString channel;
  QString commitSha;
  QString workflowRunId;
  QString buildTimestamp;
};

// What the tunnel controller tells at the moment of the export.
struct DiagnosticsControllerReadings {
  vpn::RuntimeRefreshStatus runtimeRefresh{};
  vpn::ConnectTelemetryStatus connectTelemetry{};
  vpn::ConnectivityProbeStatus connectivityProbe{};
  vpn::TunnelStateTraceStatus stateTrace{};
};

// Every reading the document is made of. A reading that may fail throws;
// the assembly decides which failures end the export.
struct DiagnosticsDocumentSources {
  Scheduler* scheduler = nullptr;
  // Constant per build; the provenance part may fail to be read.
  QString clientPlatform = QStringLiteral("windows");
  QString appVersion;
  QString buildNumber;
  std::function<DiagnosticsBuildInfo()> buildInfo;
  // The update requirement controller's current value, else its next one.
  std::function<std::optional<settings::UpdateRequirementState>()> currentUpdateState;
  std::function<QCoro::Task<settings::UpdateRequirementState>()> nextUpdateState;
  std::function<shell::DesktopTransitionNotificationsProof()> transitionProof;
  std::optional<network::NetworkRestrictionReport> networkCheck{};
  std::function<subscription::SubscriptionRefreshStatus()> subscriptionRefresh;
  std::function<DiagnosticsControllerReadings()> controllerReadings;
  std::function<QCoro::Task<vpn::ForegroundNotificationPermissionStatus>()> notificationStatus;
  // The routing asset repository's last preparation result as its
  // diagnostics and telemetry objects; none without a result.
  std::function<std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>>()>
      routingAssets;
  std::function<QCoro::Task<settings::SettingsSnapshot>()> loadSettings;
  // The idle snapshot when the controller has none.
  std::function<tunnel::TunnelSnapshot()> currentSnapshot;
  std::function<QCoro::Task<catalog::VpnSelection>()> restoreSelection;
  // One debug line.
  std::function<void(const QString&)> log;
};

// The document text for the host's export text: the scrubbed text itself
// when it is no JSON object, else the masked object with the client's
// sections, two-space indented. Throws when a section that the export cannot
// do without fails.
QCoro::Task<QString> applyShellRedaction(QString hostText,
                                         std::shared_ptr<const DiagnosticsDocumentSources> sources);

// The client_update_manifest object for `state` (none: no state could be had).
nlohmann::ordered_json updateManifestMetadata(
    const QString& clientPlatform, const std::optional<settings::UpdateRequirementState>& state);

// The routing asset entries, only when the document has no object under
// "routing_geo_assets" yet.
void addRoutingGeoAssetDiagnosticsProof(
    nlohmann::ordered_json& document,
    const std::optional<std::pair<nlohmann::ordered_json, nlohmann::ordered_json>>& result);

// The quick summary's inputs.
QString quickSummaryFreshness(const subscription::SubscriptionRefreshStatus& subscription,
                              bool runtimeRefreshDue, const nlohmann::ordered_json& updateManifest);
QStringList quickSummaryCheckIds(const nlohmann::ordered_json& supportSummary);
QStringList quickSummaryAttention(const nlohmann::ordered_json& supportSummary,
                                  const vpn::ForegroundNotificationPermissionStatus& notification,
                                  const nlohmann::ordered_json& updateManifest);

// The network diagnosis report body (camelCase keys) for a sanitised record.
nlohmann::ordered_json networkDiagnosisRequestBody(const nlohmann::ordered_json& sanitized);

struct NetworkDiagnosisPersistence {
  std::function<QCoro::Task<settings::SettingsSnapshot>()> loadSettings;
  // Whether the owner is still there.
  std::function<bool()> mounted;
  std::function<QCoro::Task<std::optional<QString>>()> accessToken;
  std::function<QCoro::Task<void>(QString accessToken, nlohmann::ordered_json body)> post;
  std::function<void(const QString&)> log;
};

// Posts the document's network diagnosis while the person consents and is
// signed in. Never fails; nothing is retried.
QCoro::Task<void> persistNetworkDiagnosis(QString documentText,
                                          std::shared_ptr<const NetworkDiagnosisPersistence> io);

}  // namespace qm::client::diagnostics
