#pragma once
// The kill-switch texts of the settings and diagnostics screens, in the
// localization object's language (Russian for the Russian form, else English).

#include <QString>

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::tunnel {

struct TrafficBlockStatus;

QString localizedTrafficBlockScope(const l10n::AppLocalizations& l10n,
                                   const TrafficBlockStatus& status);
QString localizedTrafficBlockValue(const l10n::AppLocalizations& l10n,
                                   const TrafficBlockStatus& status);
QString localizedTrafficBlockSubtitle(const l10n::AppLocalizations& l10n,
                                      const TrafficBlockStatus& status);
QString localizedDiagnosticsCapabilityLine(const l10n::AppLocalizations& l10n);

}  // namespace qm::client::tunnel
