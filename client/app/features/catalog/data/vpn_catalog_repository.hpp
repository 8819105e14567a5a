#pragma once
// The one gateway to the server catalogue of the signed-in session, and the
// keeper of the stored location selection and the saved locations.
//
// The catalogue is fetched with a conditional request (entity tag) and kept
// in the vault cache; each caller gets one no older than the time-to-live it
// names, and callers with the same session identity share one network fetch.
// Every vault access runs in this repository's storage scope: serialised
// after its own earlier vault work and, on top, on the session repository's
// storage chain, bound either to the credential generation (the cache writes
// of a fetch) or to the principal generation (reads, selection, saved
// locations). Work of a session or principal that has been replaced fails
// with VpnCatalogOperationCancelled (or the session repository's
// SessionOperationCancelled) instead of mixing two accounts' data.
//
// Everything runs on the UI thread. "[VPN-CATALOG] ..." lines go to the
// toolkit's debug output.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/app/features/catalog/domain/vpn_saved_locations.hpp"
#include "client/app/features/preferences/domain/vpn_protocol_preference.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneClient;
}
namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::client::session {
class SessionRepository;
}

namespace qm::client::catalog {

// Vault keys of the selection; all but the migration flag are session-bound.
inline constexpr char kSelectedCountryCodeKey[] = "qm_selected_country_code";
inline constexpr char kSelectedServerIdKey[] = "qm_selected_server_id";
inline constexpr char kSelectedTransportModeKey[] = "qm_selected_transport_mode";
// Older versions' protocol name; read once by the migration, then deleted.
inline constexpr char kLegacySelectedProtocolKey[] = "qm_selected_protocol";
// "1" once the preference migration has run; survives sign-out.
inline constexpr char kProtocolPreferenceMigratedKey[] = "vpn_protocol_preference_migrated_v1";
inline constexpr char kSavedLocationsKey[] = "qm_saved_locations_v1";

// A server id trimmed; none unless it then has 1 to 256 characters and no
// line break.
std::optional<QString> normalizeVpnSelectionValue(const std::optional<QString>& value);

// The chosen location: a country (none is the automatic choice), optionally
// pinned to one of its servers, and the transport preference.
struct VpnSelection {
  std::optional<QString> countryCode{};
  // None whenever countryCode is none.
  std::optional<QString> serverId{};
  vpn::VpnProtocolPreference protocolPreference = vpn::VpnProtocolPreference::automatic;
  bool operator==(const VpnSelection&) const = default;
};

// How persistSelection decides the preference it stores: the preference when
// given, else the transport mode (fast stores fast, stable stores stable),
// else the stored one.
struct VpnSelectionPreference {
  std::optional<vpn::VpnProtocolPreference> protocolPreference{};
  std::optional<vpn::VpnTransportMode> transportMode{};
};

class VpnCatalogRepository {
 public:
  // `sessions` may be null; fetchForCurrentSession then refuses to work.
  VpnCatalogRepository(std::shared_ptr<network::ControlPlaneClient> backend,
                       std::shared_ptr<secure_storage::SecureVault> vault, Scheduler* clock,
                       std::shared_ptr<session::SessionRepository> sessions);
  ~VpnCatalogRepository();
  VpnCatalogRepository(const VpnCatalogRepository&) = delete;
  VpnCatalogRepository& operator=(const VpnCatalogRepository&) = delete;

  // The catalogue of the stored session, no older than `ttl`; tried twice
  // when a token refresh or a superseding fetch got in the way, unless the
  // principal changed. Raises StateError "A managed catalog requires its
  // session owner" without a session repository, SessionExpiredException
  // "No catalog session" / "No matching catalog session", the backend
  // client's errors, FormatException "304 response without usable cached
  // catalog", VpnCatalogOperationCancelled.
  QCoro::Task<VpnCatalogSnapshot> fetchForCurrentSession(std::chrono::seconds ttl);
  // The cached catalogue when usable and younger than `ttl` (a fetched-at
  // time in the future counts as stale), else fetch().
  QCoro::Task<VpnCatalogSnapshot> fetchIfStale(QString accessToken, std::chrono::seconds ttl);
  // A network fetch; a running one with the same (token, credential
  // generation, principal generation) is shared, one with another key is
  // superseded.
  QCoro::Task<VpnCatalogSnapshot> fetch(QString accessToken);
  // The cached catalogue, or none.
  QCoro::Task<std::optional<VpnCatalogSnapshot>> readCache();
  // A check that throws VpnCatalogOperationCancelled once the principal has
  // changed or this repository was disposed; it already throws here when
  // that is so now. Callers run it after each of their own waits.
  std::function<void()> captureSessionGuard();
  // Supersedes a running fetch and deletes the cache.
  QCoro::Task<void> clearCatalogCache();
  // Every later operation of this instance fails.
  void dispose();

  // The stored selection, normalised; keys stored in another form are
  // rewritten. Runs the one-time preference migration.
  QCoro::Task<VpnSelection> restoreSelection();
  // Stores country and server; a failure deletes the four selection keys
  // before it is passed on.
  QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                     std::optional<QString> serverId,
                                     VpnSelectionPreference preference);
  // With the default preference.
  QCoro::Task<void> persistSelection(std::optional<QString> countryCode,
                                     std::optional<QString> serverId);
  // Stores a country ("" is the automatic choice), keeping the pinned server
  // only when the country stays, and the stored preference. Clears the
  // selection on failure like persistSelection.
  QCoro::Task<VpnSelection> persistCountrySelection(QString countryCode);
  // The target of a connect that asked to be remembered; the preference
  // stays. Nothing is cleared on failure.
  QCoro::Task<void> persistConnectionLocation(std::optional<QString> countryCode,
                                              std::optional<QString> serverId);
  QCoro::Task<void> persistProtocolPreference(vpn::VpnProtocolPreference preference);

  // Raises the saved locations' FormatException for a malformed entry.
  QCoro::Task<VpnSavedLocations> restoreSavedLocations();
  QCoro::Task<VpnSavedLocations> clearSavedLocations();
  // Adding needs the country in the cached catalogue (else FormatException
  // "Favorite country not in current catalog"); removing does not.
  QCoro::Task<VpnSavedLocations> setFavoriteCountry(QString countryCode, bool favorite);
  // Puts the country of the one cached server with this id at the front of
  // the recents; writes nothing when no single server has it. `guard` runs
  // before the reads and before the write.
  QCoro::Task<void> recordConnectedLocation(QString serverId, std::function<void()> guard);

  // The state the repository's running operations share.
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Built from the backend client, the vault, the clock and the session
// repository, and rebuilt (the old one disposed) when any of them changes.
extern const Provider<std::shared_ptr<VpnCatalogRepository>> vpnCatalogRepositoryProvider;

}  // namespace qm::client::catalog
