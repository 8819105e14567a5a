#pragma once
// The catalogue's cache in the secure vault: the snapshot, the entity tag it
// was fetched or revalidated with, and when that fetch began, under three
// session-bound keys. Whatever is read back meets the same limits as a
// backend reply or is deleted; a failed write leaves no partial cache.
//
// The catalogue repository owns one and runs every call inside its storage
// scope, one at a time on the UI thread; this class only talks to the vault.
// Debug lines go to the toolkit's debug output, never to the diagnostic log.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/features/catalog/domain/vpn_catalog_snapshot.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::catalog {

inline constexpr char kVpnCatalogSnapshotKey[] = "qm_vpn_catalog_snapshot";
inline constexpr char kVpnCatalogEtagKey[] = "qm_vpn_catalog_etag";
inline constexpr char kVpnCatalogFetchedAtKey[] = "qm_vpn_catalog_fetched_at";

// A fetched-at time further ahead of the clock than this is not believed.
inline constexpr std::chrono::seconds kVpnCatalogFutureFetchedAtTolerance{300};

class VpnCatalogCache {
 public:
  VpnCatalogCache(std::shared_ptr<secure_storage::SecureVault> vault,
                  std::function<UtcMicros()> now);

  // Set by every delete and whenever the owner stops trusting the cache
  // (a principal change, a repair); the owner clears it once a write has
  // completed under a current operation. While set, the snapshot and
  // fetched-at reads answer none without touching the vault.
  bool cacheInvalidated = false;

  // The cached snapshot, or none when absent, empty or invalidated. One that
  // breaks any rule is deleted with the other two keys. Vault failures
  // propagate.
  QCoro::Task<std::optional<VpnCatalogSnapshot>> readCache();
  // The stored tag, normalised; one that does not normalise is deleted on
  // its own. Does not look at cacheInvalidated.
  QCoro::Task<std::optional<QString>> readStoredEtag();
  // When the cached snapshot was fetched; a text that does not parse, or
  // lies more than 300 s ahead of the clock, is deleted on its own.
  QCoro::Task<std::optional<UtcMicros>> readFetchedAt();
  // Replaces the cache. When any step fails, every key is deleted and the
  // failure rethrown.
  QCoro::Task<void> writeCache(VpnCatalogSnapshot snapshot, std::optional<QString> etag,
                               UtcMicros fetchedAt);
  QCoro::Task<void> writeFetchedAt(UtcMicros fetchedAt);
  // Sets cacheInvalidated and deletes the three keys; a failing delete is
  // only logged with `reason`, and the next key is still deleted.
  QCoro::Task<void> deleteCatalogCache(QString reason);

 private:
  QCoro::Task<void> writeSteps(const VpnCatalogSnapshot& snapshot,
                               const std::optional<QString>& etag, UtcMicros fetchedAt);

  std::shared_ptr<secure_storage::SecureVault> vault_;
  std::function<UtcMicros()> now_;
};

}  // namespace qm::client::catalog
