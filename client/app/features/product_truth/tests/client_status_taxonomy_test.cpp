/*
 * Pins the ordered rules that turn update, diagnostics and tunnel conditions into a single status
 * presentation. A tuple is resolved to a presentation, whose id, severity, label, actions, tags
 * and escalation are compared row by row. A sweep over combined conditions then checks that an
 * action has the same label wherever it appears. The last test follows a presentation into the
 * JSON of the support packet, where enum values are written without their type name.
 */
#include "client/app/features/product_truth/domain/client_status_taxonomy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qm::client::product_truth {
namespace {

using A = ClientStatusActionId;
using D = ClientDiagnosticsCondition;
using E = ClientSupportEscalation;
using S = ClientStatusSeverity;
using T = ClientTunnelCondition;
using Tag = ClientStatusDiagnosticTag;
using U = ClientUpdateCondition;

// Sets the three conditions the rules are tested on; whatever else the tuple holds keeps its
// default.
ClientStatusTuple tuple(U update, D diagnostics, T tunnel) {
  ClientStatusTuple t;
  t.update = update;
  t.diagnostics = diagnostics;
  t.tunnel = tunnel;
  return t;
}

// Keeps the order of the actions, so comparing the ids also checks the order in which they are
// offered.
QList<A> idsOf(const QList<ClientStatusAction>& actions) {
  QList<A> out;
  for (const auto& a : actions) out << a.id;
  return out;
}

TEST(ClientStatusTaxonomyTest, TheFirstMatchingRulePicksItsPresentation) {
  struct Case {
    ClientStatusTuple tuple;
    const char* id;
    S severity;
    QString labelRu;
    A primary;
    QList<A> secondary;
    QList<Tag> tags;
    E escalation;
  };
  // The rows run from the strongest rule to the weakest, and many set a weaker condition too, to
  // prove the order. Diagnostics beats both a ready update and a missing permission. A
  // restart-ready update loses to blocked and degraded but beats connected. An update that is
  // merely available loses even to connected and connecting, and shows only when the tunnel is
  // disconnected.
  const Case cases[] = {
      // Update outranks the tunnel.
      {tuple(U::required, D::needed, T::connected),
       "update_required",
       S::critical,
       QStringLiteral("Нужно обновление"),
       A::openUpdate,
       {A::openDiagnostics, A::contactSupport},
       {Tag::updater},
       E::selfServiceWithSupportFallback},
      {tuple(U::restartReady, D::needed, T::permissionRequired),
       "diagnostics_needed",
       S::warning,
       QStringLiteral("Нужна диагностика"),
       A::openDiagnostics,
       {A::sendSupportPacket, A::contactSupport},
       {Tag::diagnostics},
       E::supportPacketSuggested},
      {tuple(U::available, D::none, T::permissionRequired),
       "permission_required",
       S::critical,
       QStringLiteral("Нужно разрешение"),
       A::openSystemSettings,
       {A::openDiagnostics},
       {Tag::permission},
       E::selfServiceWithSupportFallback},
      {tuple(U::restartReady, D::none, T::blocked),
       "connection_blocked_action_required",
       S::critical,
       QStringLiteral("Требуется действие"),
       A::openDiagnostics,
       {A::retryConnection, A::contactSupport},
       {Tag::tunnel},
       E::supportPacketSuggested},
      {tuple(U::none, D::none, T::error),
       "recoverable_tunnel_error",
       S::warning,
       QStringLiteral("Не удалось подключиться"),
       A::retryConnection,
       {A::openDiagnostics, A::contactSupport},
       {Tag::tunnel},
       E::supportPacketSuggested},
      // A degraded connection outranks a ready update.
      {tuple(U::restartReady, D::none, T::degraded),
       "connected_degraded",
       S::warning,
       QStringLiteral("Подключено, нестабильно"),
       A::openDiagnostics,
       {A::retryConnection, A::disconnect, A::contactSupport},
       {Tag::tunnel, Tag::degradedConnectivity},
       E::supportPacketSuggested},
      {tuple(U::restartReady, D::none, T::connected),
       "update_restart_ready",
       S::info,
       QStringLiteral("Обновление готово"),
       A::openUpdate,
       {A::openDiagnostics},
       {Tag::updater},
       E::none},
      {tuple(U::available, D::none, T::connected),
       "connected",
       S::ok,
       QStringLiteral("Подключено"),
       A::disconnect,
       {A::openDiagnostics},
       {Tag::tunnel},
       E::none},
      {tuple(U::none, D::none, T::reconnecting),
       "reconnecting",
       S::info,
       QStringLiteral("Переподключение"),
       A::wait,
       {A::openDiagnostics},
       {Tag::tunnel},
       E::none},
      {tuple(U::none, D::none, T::disconnecting),
       "disconnecting",
       S::info,
       QStringLiteral("Отключение выполняется"),
       A::wait,
       {A::openDiagnostics},
       {Tag::tunnel},
       E::none},
      {tuple(U::available, D::none, T::connecting),
       "connecting",
       S::info,
       QStringLiteral("Подключение…"),
       A::wait,
       {A::openDiagnostics},
       {Tag::tunnel},
       E::none},
      {tuple(U::available, D::none, T::disconnected),
       "update_available",
       S::info,
       QStringLiteral("Доступно обновление"),
       A::openUpdate,
       {A::connect, A::openDiagnostics},
       {Tag::updater},
       E::none},
      {tuple(U::none, D::none, T::disconnected),
       "ready_disconnected",
       S::ok,
       QStringLiteral("Не подключено"),
       A::connect,
       {A::openDiagnostics},
       {},
       E::none},
  };
  for (const Case& c : cases) {
    // A const reference works whether the function returns a reference or a temporary, whose life
    // would be extended to the end of the iteration.
    const auto& p = resolveClientStatusPresentation(c.tuple);
    EXPECT_EQ(p.id, QLatin1String(c.id));
    EXPECT_EQ(p.severity, c.severity) << c.id;
    EXPECT_EQ(p.labelRu, c.labelRu) << c.id;
    EXPECT_EQ(p.primaryAction.id, c.primary) << c.id;
    // QList equality depends on order, so the same actions in another sequence fail here.
    EXPECT_EQ(idsOf(p.secondaryActions), c.secondary) << c.id;
    EXPECT_EQ(p.diagnosticsTags, c.tags) << c.id;
    EXPECT_EQ(p.supportEscalation, c.escalation) << c.id;
  }
}

TEST(ClientStatusTaxonomyTest, ActionsCarryTheirOneLabelEverywhere) {
  // Indexed below by the numeric value of the action id, so the rows must stand in the order of
  // the enum. The id in each pair is there for the reader and is not compared. A new action needs
  // its row at the matching position, or the lookup takes the wrong label or runs past the end.
  const std::pair<A, QString> labels[] = {
      {A::connect, QStringLiteral("Подключиться")},
      {A::disconnect, QStringLiteral("Отключить")},
      {A::wait, QStringLiteral("Подождать")},
      {A::openDiagnostics, QStringLiteral("Открыть диагностику")},
      {A::sendSupportPacket, QStringLiteral("Передать отчёт")},
      {A::contactSupport, QStringLiteral("Написать в поддержку")},
      {A::openUpdate, QStringLiteral("Обновить")},
      {A::retryConnection, QStringLiteral("Повторить")},
      {A::openSystemSettings, QStringLiteral("Открыть настройки")},
  };
  for (U update : {U::none, U::available, U::required, U::restartReady}) {
    for (D diagnostics : {D::none, D::needed}) {
      // Walks the enum by number, which holds as long as its values are contiguous from zero and
      // permissionRequired stays last. A condition added after it would not be visited.
      for (int t = 0; t <= static_cast<int>(T::permissionRequired); ++t) {
        const auto& p = resolveClientStatusPresentation(tuple(update, diagnostics, T(t)));
        // Works on a copy because prepend changes the list; QList detaches on write, so the
        // resolved presentation keeps its own secondary actions.
        QList<ClientStatusAction> all = p.secondaryActions;
        all.prepend(p.primaryAction);
        for (const auto& a : all) {
          EXPECT_EQ(a.labelRu, labels[static_cast<std::size_t>(a.id)].second) << p.id.toStdString();
        }
      }
    }
  }
  // toString puts the enum type before the value, while the support packet in the next test writes
  // the bare name.
  EXPECT_EQ(toString(A::sendSupportPacket), "ClientStatusActionId.sendSupportPacket");
  EXPECT_EQ(toString(T::permissionRequired), "ClientTunnelCondition.permissionRequired");
  EXPECT_EQ(toString(U::restartReady), "ClientUpdateCondition.restartReady");
  EXPECT_EQ(toString(E::selfServiceWithSupportFallback),
            "ClientSupportEscalation.selfServiceWithSupportFallback");
  EXPECT_EQ(toString(ClientAccountCondition::linked), "ClientAccountCondition.linked");
}

TEST(ClientStatusTaxonomyTest, SupportPacketWritesBareNames) {
  const auto& degraded = resolveClientStatusPresentation(tuple(U::none, D::none, T::degraded));
  // The whole text is compared, so key order matters as well: ordered_json keeps the order of
  // insertion. dump() without arguments adds no whitespace and leaves Cyrillic unescaped. The raw
  // string pieces are adjacent literals that the compiler joins into one.
  EXPECT_EQ(clientStatusPresentationJson(degraded).dump(),
            R"({"format":"quellmark.client_status_presentation.v1","id":"connected_degraded",)"
            R"("severity":"warning","label_ru":"Подключено, нестабильно",)"
            R"("primary_action":{"id":"openDiagnostics","label_ru":"Открыть диагностику"},)"
            R"("secondary_actions":[{"id":"retryConnection","label_ru":"Повторить"},)"
            R"({"id":"disconnect","label_ru":"Отключить"},)"
            R"({"id":"contactSupport","label_ru":"Написать в поддержку"}],)"
            R"("diagnostics_tags":["tunnel","degradedConnectivity"],)"
            R"("support_escalation":"supportPacketSuggested"})");
  const auto ready =
      clientStatusPresentationJson(resolveClientStatusPresentation(ClientStatusTuple{}));
  // A presentation without tags must still write an empty array. A default nlohmann value is null,
  // so the list has to be made an array even when nothing is appended.
  EXPECT_EQ(ready["diagnostics_tags"], nlohmann::ordered_json::array());
  EXPECT_EQ(ready["support_escalation"], "none");
}

}  // namespace
}  // namespace qm::client::product_truth
