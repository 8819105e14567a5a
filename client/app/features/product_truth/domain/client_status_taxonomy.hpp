#pragma once
// The client status taxonomy: a coarse classification of the client's
// condition for surfaces outside the main window (the tray's status rows,
// the desktop update notice, the support packet). A tuple of conditions goes
// in; one of thirteen constant presentations comes out, picked by the first
// rule that matches.

#include <QList>
#include <QString>

#include <nlohmann/json_fwd.hpp>

namespace qm::client::product_truth {

enum class ClientAccountCondition { linked };
enum class ClientEngineCondition { available };
enum class ClientServerCatalogCondition { fresh };
enum class ClientUpdateCondition { none, available, required, restartReady };
enum class ClientDiagnosticsCondition { none, needed };
enum class ClientManualFallbackCondition { none };
enum class ClientSupportCondition { none };
enum class ClientTunnelCondition {
  disconnected,
  connecting,
  reconnecting,
  disconnecting,
  connected,
  degraded,
  blocked,
  error,
  permissionRequired
};
enum class ClientStatusSeverity { ok, info, warning, critical };
enum class ClientStatusActionId {
  connect,
  disconnect,
  wait,
  openDiagnostics,
  sendSupportPacket,
  contactSupport,
  openUpdate,
  retryConnection,
  openSystemSettings
};
enum class ClientStatusDiagnosticTag {
  updater,
  diagnostics,
  tunnel,
  permission,
  degradedConnectivity
};
enum class ClientSupportEscalation { none, selfServiceWithSupportFallback, supportPacketSuggested };

// "<Enumeration>.<value>".
QString toString(ClientAccountCondition value);
QString toString(ClientEngineCondition value);
QString toString(ClientServerCatalogCondition value);
QString toString(ClientUpdateCondition value);
QString toString(ClientDiagnosticsCondition value);
QString toString(ClientManualFallbackCondition value);
QString toString(ClientSupportCondition value);
QString toString(ClientTunnelCondition value);
QString toString(ClientStatusSeverity value);
QString toString(ClientStatusActionId value);
QString toString(ClientStatusDiagnosticTag value);
QString toString(ClientSupportEscalation value);

// The bare value names the support packet writes.
QString valueName(ClientStatusSeverity value);
QString valueName(ClientStatusActionId value);
QString valueName(ClientStatusDiagnosticTag value);
QString valueName(ClientSupportEscalation value);

// Only update, diagnostics and tunnel vary; the rules read nothing else.
struct ClientStatusTuple {
  ClientAccountCondition account = ClientAccountCondition::linked;
  ClientEngineCondition engine = ClientEngineCondition::available;
  ClientServerCatalogCondition serverCatalog = ClientServerCatalogCondition::fresh;
  ClientUpdateCondition update = ClientUpdateCondition::none;
  ClientDiagnosticsCondition diagnostics = ClientDiagnosticsCondition::none;
  ClientManualFallbackCondition manualFallback = ClientManualFallbackCondition::none;
  ClientSupportCondition support = ClientSupportCondition::none;
  ClientTunnelCondition tunnel = ClientTunnelCondition::disconnected;
};

struct ClientStatusAction {
  ClientStatusActionId id;
  QString labelRu;
  bool operator==(const ClientStatusAction&) const = default;
};

struct ClientStatusPresentation {
  QString id;
  ClientStatusSeverity severity;
  QString labelRu;
  ClientStatusAction primaryAction;
  QList<ClientStatusAction> secondaryActions;
  QList<ClientStatusDiagnosticTag> diagnosticsTags;
  ClientSupportEscalation supportEscalation;

  bool operator==(const ClientStatusPresentation&) const = default;
};

inline constexpr const char* kClientStatusPresentationFormat =
    "quellmark.client_status_presentation.v1";

// One of the thirteen constant presentations.
const ClientStatusPresentation& resolveClientStatusPresentation(const ClientStatusTuple& tuple);

// The support packet's form: "format", "id", "severity", "label_ru",
// "primary_action", "secondary_actions", "diagnostics_tags",
// "support_escalation", with bare value names.
nlohmann::ordered_json clientStatusPresentationJson(const ClientStatusPresentation& presentation);

}  // namespace qm::client::product_truth
