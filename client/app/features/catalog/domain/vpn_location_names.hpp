#pragma once
// The names under which locations appear: a catalogue country, a country
// the running tunnel names, a city, the subtitle of a location row and the
// label of a location status. Russian for the Russian localization, English
// for every other; names the client does not know are shown as given. None
// of these fails.

#include <QString>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"

namespace qm::client::l10n {
class AppLocalizations;
}

namespace qm::client::catalog {

// The label of the location's code when the client knows the country, else
// the location's display name.
QString localizedVpnCountryName(const l10n::AppLocalizations& l10n,
                                const VpnCatalogLocation& location);
// A country code or name (English or Russian, any case) the client knows,
// as its label; anything else unchanged.
QString localizedVpnRuntimeCountryName(const l10n::AppLocalizations& l10n, const QString& country);
// The city's key: trimmed, lower-cased, every run of characters other than
// a to z made one underscore ("New York" gives "new_york").
QString vpnCityKey(const QString& city);
// The localized name of a city the client knows, else the text unchanged.
QString localizedVpnCityName(const l10n::AppLocalizations& l10n, const QString& city);
// "We pick the location for you", "<n> cities", "Unavailable now" or
// "<n> cities • unavailable", by the status and the number of cities.
QString localizedVpnLocationSubtitle(const l10n::AppLocalizations& l10n,
                                     const VpnCatalogLocation& location);
// "Available", "Limited", "Unavailable".
QString localizedVpnLocationStatusLabel(const l10n::AppLocalizations& l10n,
                                        VpnLocationStatus status);

}  // namespace qm::client::catalog
