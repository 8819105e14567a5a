#pragma once
// The connection section's choice sheets (protocol, routing mode, sites)
// shown through the modal presenter, and the value texts of their settings
// rows. Each sheet only returns the choice; the settings screen stores it.

#include <QString>

#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/local_site_rules.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/core/provider.hpp"

class QQuickItem;

namespace qm::client::l10n {
class AppLocalizations;
}  // namespace qm::client::l10n

namespace qm::client::settings {

// The same words as the sheets' titles of the options.
QString protocolPreferenceLabel(const l10n::AppLocalizations& localizations,
                                vpn::VpnProtocolPreference preference);
QString routingModeLabel(const l10n::AppLocalizations& localizations, runtime::RoutingMode mode);

// None when dismissed or when the tap changes nothing.
QCoro::Task<std::optional<vpn::VpnProtocolPreference>> showProtocolSheet(
    ProviderContainer& container, QQuickItem* context, bool tvMode, bool fastAvailable,
    bool fastNeedsFullTunnel, vpn::VpnProtocolPreference current);
QCoro::Task<std::optional<runtime::RoutingMode>> showRoutingModeSheet(ProviderContainer& container,
                                                                      QQuickItem* context,
                                                                      bool tvMode,
                                                                      runtime::RoutingMode current,
                                                                      bool smartAvailable);
// The saved rules, or none when the sheet is dismissed.
QCoro::Task<std::optional<runtime::LocalSiteRules>> showSiteRulesSheet(
    ProviderContainer& container, QQuickItem* context, runtime::LocalSiteRules current);

}  // namespace qm::client::settings
