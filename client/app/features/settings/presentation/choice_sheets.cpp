/*
 * Gives settings values their localized labels and runs the sheets that change them. Each show
 * function packs the current value into QML properties, awaits the presenter and converts the
 * closing value back into a typed choice. Protocol and routing mode travel as strings in both
 * directions. Site rules are edited in a model object instead, and the closing value only says
 * whether to read its result. Dismissal gives none in each case.
 */
#include "client/app/features/settings/presentation/choice_sheets.hpp"

#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "client/app/core/platform/clipboard.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/transient_messenger.hpp"
#include "client/app/features/settings/presentation/site_rules_sheet.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/app_localizations.hpp"

namespace qm::client::settings {

using runtime::LocalSiteRules;
using runtime::RoutingMode;
using vpn::VpnProtocolPreference;

namespace {

// The name must be plain Latin-1 and match a file in the client's QML resource directory, since
// nothing here checks that it exists.
QUrl view(const char* name) {
  return QUrl(QStringLiteral("qrc:/qt/qml/Quellmark/Client/") + QLatin1String(name));
}

}  // namespace

QString protocolPreferenceLabel(const l10n::AppLocalizations& localizations,
                                VpnProtocolPreference preference) {
  const bool ru = localizations.isRussian();
  // There is no default, so a compiler that warns about unhandled enumerators can point out a new
  // preference. Until it gets its own case, such a value falls through to the "Automatic" label.
  switch (preference) {
    case VpnProtocolPreference::stable:
      return ru ? QStringLiteral("Стабильный") : QStringLiteral("Stable");
    case VpnProtocolPreference::fast:
      return ru ? QStringLiteral("Быстрый") : QStringLiteral("Fast");
    case VpnProtocolPreference::automatic:
      break;
  }
  return ru ? QStringLiteral("Автоматически") : QStringLiteral("Automatic");
}

QString routingModeLabel(const l10n::AppLocalizations& localizations, RoutingMode mode) {
  const bool ru = localizations.isRussian();
  // Only the full tunnel is tested; any other mode is labelled "Smart".
  if (mode == RoutingMode::fullTunnel) {
    return ru ? QStringLiteral("Весь трафик через VPN") : QStringLiteral("All traffic through VPN");
  }
  return ru ? QStringLiteral("Умный режим") : QStringLiteral("Smart");
}

QCoro::Task<std::optional<VpnProtocolPreference>> showProtocolSheet(ProviderContainer& container,
                                                                    QQuickItem* context,
                                                                    bool tvMode, bool fastAvailable,
                                                                    bool fastNeedsFullTunnel,
                                                                    VpnProtocolPreference current) {
  auto presenter = container.read(platform::modalPresenterProvider);
  // `current` goes in as the storage name rather than the label, so the sheet can compare it in
  // any language.
  QVariantMap properties{{QStringLiteral("current"), vpn::storageName(current)},
                         {QStringLiteral("fastAvailable"), fastAvailable},
                         {QStringLiteral("fastNeedsFullTunnel"), fastNeedsFullTunnel},
                         {QStringLiteral("tvMode"), tvMode}};
  const auto result =
      co_await presenter->present(context, view("ProtocolSheet.qml"), std::move(properties));
  if (!result) co_return std::nullopt;
  // The answer is parsed as a storage name, the same form `current` was sent in, so the QML must
  // close with that name and not with a visible label.
  co_return vpn::vpnProtocolPreferenceFromStorage(result->toString());
}

QCoro::Task<std::optional<RoutingMode>> showRoutingModeSheet(ProviderContainer& container,
                                                             QQuickItem* context, bool tvMode,
                                                             RoutingMode current,
                                                             bool smartAvailable) {
  auto presenter = container.read(platform::modalPresenterProvider);
  QVariantMap properties{{QStringLiteral("current"), current.wireName()},
                         {QStringLiteral("smartAvailable"), smartAvailable},
                         {QStringLiteral("tvMode"), tvMode}};
  const auto result =
      co_await presenter->present(context, view("RoutingModeSheet.qml"), std::move(properties));
  if (!result) co_return std::nullopt;
  const auto mode = RoutingMode::fromWire(result->toString());
  // Text that names no known mode counts as no choice, so it never reaches the caller as a mode.
  if (!mode) co_return std::nullopt;
  std::optional<RoutingMode> chosen = *mode;
  co_return chosen;
}

QCoro::Task<std::optional<LocalSiteRules>> showSiteRulesSheet(ProviderContainer& container,
                                                              QQuickItem* context,
                                                              LocalSiteRules current) {
  auto presenter = container.read(platform::modalPresenterProvider);
  // The model lives as long as the sheet is shown; the sheet closes with
  // true once the model accepted the save.
  QPointer<SiteRulesSheetModel> model =
      new SiteRulesSheetModel(current, container.read(platform::clipboardProvider),
                              container.read(platform::transientMessengerProvider),
                              container.read(l10n::appLocaleProvider) == u"ru");
  QVariantMap properties{
      {QStringLiteral("sheetModel"), QVariant::fromValue<QObject*>(model.data())}};
  // The container is read before this point only, so the rest of the function does not depend on
  // it after the wait.
  const auto closed =
      co_await presenter->present(context, view("SiteRulesSheet.qml"), std::move(properties));
  std::optional<LocalSiteRules> saved;
  // The QPointer is null if the model was destroyed while the sheet was open; the result then
  // stays none.
  if (model) {
    // Both are needed: a sheet closed with true and a result in the model. The rules are copied
    // out before the model is scheduled for deletion.
    if (closed && closed->toBool() && model->result()) saved = *model->result();
    // Deferred to the event loop, so QML items still bound to the model are not left with a
    // deleted object in the middle of the current call.
    model->deleteLater();
  }
  co_return saved;
}

}  // namespace qm::client::settings
