#pragma once
// The support summary: a one-glance triage of the client's present state
// for support staff and the diagnostics screen (category, severity, topic,
// the most specific machine-readable cause, whether support is needed, the
// person's next step, hints for staff and a map of observations). It never
// holds the raw error text.

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/app/core/tunnel/tunnel_snapshot.hpp"

namespace qm::client::vpn {
struct ConnectTelemetryStatus;
struct ConnectivityProbeStatus;
struct ForegroundNotificationPermissionStatus;
struct RuntimeRefreshStatus;
}  // namespace qm::client::vpn
namespace qm::client::settings {
struct SettingsSnapshot;
}
namespace qm::client::subscription {
struct SubscriptionRefreshStatus;
}

namespace qm::client::diagnostics {

enum class DiagnosticsSupportCategory {
  connectionOk,
  subscription,
  update,
  permission,
  runtimeProfile,
  networkPath,
  engine,
  localState,
  unknown
};
enum class DiagnosticsSupportSeverity { info, actionRequired, blocker };
enum class DiagnosticsSupportTopic {
  connectionHealthy,
  subscriptionAccess,
  updateRecovery,
  permissionRecovery,
  runtimeProfileRepair,
  cannotAccessBlockedSites,
  applicationCrashes,
  localStateRepair,
  unknown
};

QString wireName(DiagnosticsSupportCategory value);
QString wireName(DiagnosticsSupportSeverity value);
QString wireName(DiagnosticsSupportTopic value);

struct DiagnosticsSupportSummary {
  DiagnosticsSupportCategory category = DiagnosticsSupportCategory::unknown;
  DiagnosticsSupportSeverity severity = DiagnosticsSupportSeverity::info;
  QString primarySignal;
  bool needsSupport = false;
  DiagnosticsSupportTopic supportTopic = DiagnosticsSupportTopic::unknown;
  std::optional<QString> nextUserAction{};
  QStringList triageHints;
  nlohmann::ordered_json observations = nlohmann::ordered_json::object();

  // "quellmark.support_summary.v1"; the action, hints and observations only
  // when present and not empty.
  nlohmann::ordered_json toJson() const;
};

DiagnosticsSupportSummary buildDiagnosticsSupportSummary(
    const vpn::ConnectTelemetryStatus& connectTelemetry,
    const vpn::ConnectivityProbeStatus& connectivityProbe,
    const vpn::ForegroundNotificationPermissionStatus& notificationPermission,
    const vpn::RuntimeRefreshStatus& runtimeRefresh, const settings::SettingsSnapshot& settings,
    const subscription::SubscriptionRefreshStatus& subscriptionRefresh,
    const tunnel::TunnelSnapshot& snapshot);

// The triage of the other desktop platform's host diagnostics. This host
// never reports that platform, so here it only tells whether the text is
// such a document (an empty triage) or not (none).
enum class AppleDiagnosticsTriageRowKind {
  profilePermission,
  extensionRunning,
  networkExtensionFlags,
  appleNativeRepair,
  macosPermissionRecovery,
  macosPermissionRecoveryChecklist
};
enum class AppleDiagnosticsTriageValue {
  ready,
  attention,
  running,
  notRunning,
  includeAllOn,
  includeAllOff,
  confirmed,
  checking,
  unknown,
  unavailable,
  error,
  review,
  skipped,
  completed,
  openPrivacy
};
struct AppleDiagnosticsTriageRow {
  AppleDiagnosticsTriageRowKind kind;
  AppleDiagnosticsTriageValue value;
  QString detail;
};
struct AppleDiagnosticsTriage {
  std::vector<AppleDiagnosticsTriageRow> rows;
};
std::optional<AppleDiagnosticsTriage> parseAppleDiagnosticsTriage(const QString& diagnosticsJson);

}  // namespace qm::client::diagnostics
