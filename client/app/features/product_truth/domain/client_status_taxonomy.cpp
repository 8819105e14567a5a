/*
 * Classifies a tuple of client conditions into one ready-made presentation and turns enumerators
 * and presentations into text. The resolver walks a fixed priority of rules over the update,
 * diagnostics and tunnel conditions, and the number of the first match indexes a table of
 * constants built on first use. Name tables at the top feed both the dotted and the bare
 * spellings, and the JSON writer uses the bare ones. Everything is tied together by position: the
 * name and label tables follow the enumerators' order in the header, and the presentation table
 * follows the rule numbers, so each pair has to change together.
 */
#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "client/app/core/product/enum_text.hpp"

namespace qm::client::product_truth {
namespace {

using Action = ClientStatusActionId;
using Severity = ClientStatusSeverity;
using Tag = ClientStatusDiagnosticTag;
using Escalation = ClientSupportEscalation;
using Tunnel = ClientTunnelCondition;
using Update = ClientUpdateCondition;

// The tables from here on list names in the enumerators' declaration order. An array given fewer
// names than its size still compiles and leaves null pointers at the end, so a new enumerator
// needs both the size and the name updated.
constexpr std::array<const char*, 1> kAccountNames = {"linked"};
constexpr std::array<const char*, 1> kEngineNames = {"available"};
constexpr std::array<const char*, 1> kCatalogNames = {"fresh"};
// Example of the pairing: ClientUpdateCondition::required has the value 2 and its name stands
// third, at index 2.
constexpr std::array<const char*, 4> kUpdateNames = {"none", "available", "required",
                                                     "restartReady"};
constexpr std::array<const char*, 2> kDiagnosticsNames = {"none", "needed"};
constexpr std::array<const char*, 1> kManualFallbackNames = {"none"};
constexpr std::array<const char*, 1> kSupportNames = {"none"};
constexpr std::array<const char*, 9> kTunnelNames = {
    "disconnected", "connecting", "reconnecting", "disconnecting",     "connected",
    "degraded",     "blocked",    "error",        "permissionRequired"};
constexpr std::array<const char*, 4> kSeverityNames = {"ok", "info", "warning", "critical"};
// These spellings reach the JSON as action ids, so changing one changes the output format and not
// merely a display text.
constexpr std::array<const char*, 9> kActionNames = {
    "connect",         "disconnect",        "wait",
    "openDiagnostics", "sendSupportPacket", "contactSupport",
    "openUpdate",      "retryConnection",   "openSystemSettings"};
constexpr std::array<const char*, 5> kTagNames = {"updater", "diagnostics", "tunnel", "permission",
                                                  "degradedConnectivity"};
constexpr std::array<const char*, 3> kEscalationNames = {"none", "selfServiceWithSupportFallback",
                                                         "supportPacketSuggested"};

// The same Russian label wherever the action occurs.
ClientStatusAction action(Action id) {
  // Indexed by the action's numeric value: retryConnection is 7 and picks the eighth label. The
  // strings are built once, on the first call. A value past the ninth makes at() throw
  // std::out_of_range instead of reading beyond the array.
  static const std::array<QString, 9> kLabels = {
      QStringLiteral("Подключиться"),     QStringLiteral("Отключить"),
      QStringLiteral("Подождать"),        QStringLiteral("Открыть диагностику"),
      QStringLiteral("Передать отчёт"),   QStringLiteral("Написать в поддержку"),
      QStringLiteral("Обновить"),         QStringLiteral("Повторить"),
      QStringLiteral("Открыть настройки")};
  return {id, kLabels.at(static_cast<std::size_t>(id))};
}

// Keeps the given order, which is also the order in which the JSON lists the secondary actions.
QList<ClientStatusAction> actions(std::initializer_list<Action> ids) {
  QList<ClientStatusAction> out;
  for (Action id : ids) out << action(id);
  return out;
}

// Takes actions as bare ids and attaches their labels here, so a table row can't pair an action
// with a differing label. The id is read as Latin-1, which suits the plain ASCII ids below; the
// Russian label has to arrive as a QString.
ClientStatusPresentation presentation(const char* id, Severity severity, const QString& labelRu,
                                      Action primary, std::initializer_list<Action> secondary,
                                      QList<Tag> tags, Escalation escalation) {
  return {QLatin1String(id),  severity,        labelRu,   action(primary),
          actions(secondary), std::move(tags), escalation};
}

// The thirteen presentations, in rule order.
const std::array<ClientStatusPresentation, 13>& presentations() {
  // Built on the first call, with initialisation that is thread-safe in C++, and kept until the
  // program ends, so references into it stay valid for callers. A row's position is its rule
  // number in the resolver: inserting one in the middle shifts every later rule.
  static const std::array<ClientStatusPresentation, 13> kAll = {
      presentation("update_required", Severity::critical, QStringLiteral("Нужно обновление"),
                   Action::openUpdate, {Action::openDiagnostics, Action::contactSupport},
                   {Tag::updater}, Escalation::selfServiceWithSupportFallback),
      presentation("diagnostics_needed", Severity::warning, QStringLiteral("Нужна диагностика"),
                   Action::openDiagnostics, {Action::sendSupportPacket, Action::contactSupport},
                   {Tag::diagnostics}, Escalation::supportPacketSuggested),
      presentation("permission_required", Severity::critical, QStringLiteral("Нужно разрешение"),
                   Action::openSystemSettings, {Action::openDiagnostics}, {Tag::permission},
                   Escalation::selfServiceWithSupportFallback),
      presentation("connection_blocked_action_required", Severity::critical,
                   QStringLiteral("Требуется действие"), Action::openDiagnostics,
                   {Action::retryConnection, Action::contactSupport}, {Tag::tunnel},
                   Escalation::supportPacketSuggested),
      presentation("recoverable_tunnel_error", Severity::warning,
                   QStringLiteral("Не удалось подключиться"), Action::retryConnection,
                   {Action::openDiagnostics, Action::contactSupport}, {Tag::tunnel},
                   Escalation::supportPacketSuggested),
      presentation("connected_degraded", Severity::warning,
                   QStringLiteral("Подключено, нестабильно"), Action::openDiagnostics,
                   {Action::retryConnection, Action::disconnect, Action::contactSupport},
                   {Tag::tunnel, Tag::degradedConnectivity}, Escalation::supportPacketSuggested),
      presentation("update_restart_ready", Severity::info, QStringLiteral("Обновление готово"),
                   Action::openUpdate, {Action::openDiagnostics}, {Tag::updater}, Escalation::none),
      presentation("connected", Severity::ok, QStringLiteral("Подключено"), Action::disconnect,
                   {Action::openDiagnostics}, {Tag::tunnel}, Escalation::none),
      presentation("reconnecting", Severity::info, QStringLiteral("Переподключение"), Action::wait,
                   {Action::openDiagnostics}, {Tag::tunnel}, Escalation::none),
      presentation("disconnecting", Severity::info, QStringLiteral("Отключение выполняется"),
                   Action::wait, {Action::openDiagnostics}, {Tag::tunnel}, Escalation::none),
      presentation("connecting", Severity::info, QStringLiteral("Подключение…"), Action::wait,
                   {Action::openDiagnostics}, {Tag::tunnel}, Escalation::none),
      presentation("update_available", Severity::info, QStringLiteral("Доступно обновление"),
                   Action::openUpdate, {Action::connect, Action::openDiagnostics}, {Tag::updater},
                   Escalation::none),
      presentation("ready_disconnected", Severity::ok, QStringLiteral("Не подключено"),
                   Action::connect, {Action::openDiagnostics}, {}, Escalation::none),
  };
  return kAll;
}

// The ordered variant of the JSON type keeps keys in insertion order, so id is written before
// label_ru. toStdString yields UTF-8, the encoding the JSON library expects for the Russian text.
nlohmann::ordered_json actionJson(const ClientStatusAction& a) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = valueName(a.id).toStdString();
  out["label_ru"] = a.labelRu.toStdString();
  return out;
}

}  // namespace

// The enumeration's name is spelled by hand in each of these overloads, so renaming a type in the
// header leaves the produced text as it was. ClientTunnelCondition::blocked, for instance, reads
// "ClientTunnelCondition.blocked".
QString toString(ClientAccountCondition v) {
  return detail::dottedName("ClientAccountCondition", kAccountNames, v);
}
QString toString(ClientEngineCondition v) {
  return detail::dottedName("ClientEngineCondition", kEngineNames, v);
}
QString toString(ClientServerCatalogCondition v) {
  return detail::dottedName("ClientServerCatalogCondition", kCatalogNames, v);
}
QString toString(ClientUpdateCondition v) {
  return detail::dottedName("ClientUpdateCondition", kUpdateNames, v);
}
QString toString(ClientDiagnosticsCondition v) {
  return detail::dottedName("ClientDiagnosticsCondition", kDiagnosticsNames, v);
}
QString toString(ClientManualFallbackCondition v) {
  return detail::dottedName("ClientManualFallbackCondition", kManualFallbackNames, v);
}
QString toString(ClientSupportCondition v) {
  return detail::dottedName("ClientSupportCondition", kSupportNames, v);
}
QString toString(ClientTunnelCondition v) {
  return detail::dottedName("ClientTunnelCondition", kTunnelNames, v);
}
QString toString(ClientStatusSeverity v) {
  return detail::dottedName("ClientStatusSeverity", kSeverityNames, v);
}
QString toString(ClientStatusActionId v) {
  return detail::dottedName("ClientStatusActionId", kActionNames, v);
}
QString toString(ClientStatusDiagnosticTag v) {
  return detail::dottedName("ClientStatusDiagnosticTag", kTagNames, v);
}
QString toString(ClientSupportEscalation v) {
  return detail::dottedName("ClientSupportEscalation", kEscalationNames, v);
}

// The bare names come from the same tables as the dotted ones, so the two spellings of a value
// can't drift apart.
QString valueName(ClientStatusSeverity v) {
  return detail::valueName(kSeverityNames, v);
}
QString valueName(ClientStatusActionId v) {
  return detail::valueName(kActionNames, v);
}
QString valueName(ClientStatusDiagnosticTag v) {
  return detail::valueName(kTagNames, v);
}
QString valueName(ClientSupportEscalation v) {
  return detail::valueName(kEscalationNames, v);
}

// Returns a reference into the constant table, so nothing is copied and the result outlives the
// tuple.
const ClientStatusPresentation& resolveClientStatusPresentation(const ClientStatusTuple& t) {
  const auto& all = presentations();
  const auto rule = [&]() -> std::size_t {
    // A required update wins over everything, a working tunnel included: required, needed and
    // connected together give rule 0, update_required.
    if (t.update == Update::required) return 0;
    // Ranks above the tunnel rules, so a blocked tunnel with diagnostics needed shows
    // diagnostics_needed.
    if (t.diagnostics == ClientDiagnosticsCondition::needed) return 1;
    if (t.tunnel == Tunnel::permissionRequired) return 2;
    if (t.tunnel == Tunnel::blocked) return 3;
    if (t.tunnel == Tunnel::error) return 4;
    if (t.tunnel == Tunnel::degraded) return 5;
    // Stands between the tunnel's trouble states and its ordinary ones. With restartReady, an
    // error still gives rule 4, while a connected, connecting or disconnected tunnel gives rule 6.
    if (t.update == Update::restartReady) return 6;
    if (t.tunnel == Tunnel::connected) return 7;
    if (t.tunnel == Tunnel::reconnecting) return 8;
    if (t.tunnel == Tunnel::disconnecting) return 9;
    if (t.tunnel == Tunnel::connecting) return 10;
    // The other eight tunnel conditions have returned by now, so an available update shows only
    // while disconnected. With a connected tunnel the same update gives rule 7 and goes
    // unmentioned.
    if (t.update == Update::available) return 11;
    // What remains is a disconnected tunnel with no update and no diagnostics needed, which is
    // also what a default-constructed tuple gives.
    return 12;
  }();
  return all.at(rule);
}

nlohmann::ordered_json clientStatusPresentationJson(const ClientStatusPresentation& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["format"] = kClientStatusPresentationFormat;
  out["id"] = p.id.toStdString();
  out["severity"] = valueName(p.severity).toStdString();
  out["label_ru"] = p.labelRu.toStdString();
  out["primary_action"] = actionJson(p.primaryAction);
  // Created explicitly as an array so that an empty list is written as [] and not as null, the
  // default value of a JSON object. The tags below rely on this: ready_disconnected has none.
  nlohmann::ordered_json secondary = nlohmann::ordered_json::array();
  for (const auto& a : p.secondaryActions) secondary.push_back(actionJson(a));
  out["secondary_actions"] = std::move(secondary);
  nlohmann::ordered_json tags = nlohmann::ordered_json::array();
  for (Tag tag : p.diagnosticsTags) tags.push_back(valueName(tag).toStdString());
  out["diagnostics_tags"] = std::move(tags);
  out["support_escalation"] = valueName(p.supportEscalation).toStdString();
  return out;
}

}  // namespace qm::client::product_truth
