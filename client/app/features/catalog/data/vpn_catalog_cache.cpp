/*
 * Keeps one catalogue snapshot, its entity tag and its fetch time as three separate vault entries
 * that are meant to agree. Each read checks what it gets: a bad snapshot takes all three entries
 * with it, while a bad tag or time costs only its own entry. Writing clears the tag and time
 * before replacing the snapshot, and any failure there ends in the same full delete that a bad
 * snapshot causes. That delete raises the shared flag which makes the snapshot and time reads
 * answer none, and nothing here lowers it again.
 */
#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"

#include <QDebug>

#include <exception>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"
#include "client/core/errors.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::catalog {
namespace {

void catalogDebugLine(const QString& line) {
  qDebug().noquote() << line;
}

QString vaultKey(const char* name) {
  return QString::fromLatin1(name);
}

}  // namespace

VpnCatalogCache::VpnCatalogCache(std::shared_ptr<secure_storage::SecureVault> vault,
                                 std::function<UtcMicros()> now)
    : vault_(std::move(vault)), now_(std::move(now)) {}

QCoro::Task<std::optional<VpnCatalogSnapshot>> VpnCatalogCache::readCache() {
  if (cacheInvalidated) co_return std::nullopt;
  const auto text = co_await vault_->read(vaultKey(kVpnCatalogSnapshotKey));
  if (!text || text->isEmpty()) co_return std::nullopt;
  // A coroutine cannot co_await inside a catch handler, so the exception is kept here and the
  // delete runs after the block.
  std::exception_ptr failure;
  try {
    co_return VpnCatalogSnapshot::fromCacheText(text->toStdString());
  } catch (...) {
    failure = std::current_exception();
  }
  catalogDebugLine(QStringLiteral("[VPN-CATALOG] dropping invalid cached catalog: ") +
                   errorTypeName(failure));
  co_await deleteCatalogCache(QStringLiteral("invalid cached catalog"));
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> VpnCatalogCache::readStoredEtag() {
  const auto stored = co_await vault_->read(vaultKey(kVpnCatalogEtagKey));
  if (!stored) co_return std::nullopt;
  auto etag = network::normalizeOptionalSingleLineValue(stored);
  if (!etag) {
    catalogDebugLine(QStringLiteral("[VPN-CATALOG] dropping invalid cached ETag"));
    co_await vault_->deleteKey(vaultKey(kVpnCatalogEtagKey));
  }
  co_return etag;
}

QCoro::Task<std::optional<UtcMicros>> VpnCatalogCache::readFetchedAt() {
  if (cacheInvalidated) co_return std::nullopt;
  const auto text = co_await vault_->read(vaultKey(kVpnCatalogFetchedAtKey));
  if (!text || text->isEmpty()) co_return std::nullopt;
  std::optional<UtcMicros> fetchedAt;
  QString failure;
  // Only a FormatException counts as a bad text; any other exception leaves the coroutine and the
  // entry stays stored.
  try {
    const nlohmann::ordered_json value = text->toStdString();
    fetchedAt = network::parseDateTime(&value);
  } catch (const FormatException& e) {
    failure = e.typeName();
  }
  // The limit is inclusive: with the clock at 12:00:00, a time of 12:05:00 is kept and 12:05:01 is
  // deleted.
  if (fetchedAt && *fetchedAt <= now_() + kVpnCatalogFutureFetchedAtTolerance) {
    co_return fetchedAt;
  }
  catalogDebugLine(
      fetchedAt
          ? QStringLiteral("[VPN-CATALOG] dropping future fetched_at timestamp: ") + *text
          : QStringLiteral("[VPN-CATALOG] dropping invalid fetched_at timestamp: ") + failure);
  co_await vault_->deleteKey(vaultKey(kVpnCatalogFetchedAtKey));
  co_return std::nullopt;
}

// The arguments are taken by value so that they live in this coroutine's frame while writeSteps
// holds references to them across its suspensions.
QCoro::Task<void> VpnCatalogCache::writeCache(VpnCatalogSnapshot snapshot,
                                              std::optional<QString> etag, UtcMicros fetchedAt) {
  std::exception_ptr failure;
  try {
    co_await writeSteps(snapshot, etag, fetchedAt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Failures of single deletes are swallowed in there, so the caller gets the write's own
  // exception.
  co_await deleteCatalogCache(QStringLiteral("failed catalog write"));
  std::rethrow_exception(failure);
}

QCoro::Task<void> VpnCatalogCache::writeSteps(const VpnCatalogSnapshot& snapshot,
                                              const std::optional<QString>& etag,
                                              UtcMicros fetchedAt) {
  // The old time and tag go first, so a write cut short cannot leave them beside a newer snapshot
  // they do not describe.
  co_await vault_->deleteKey(vaultKey(kVpnCatalogFetchedAtKey));
  co_await vault_->deleteKey(vaultKey(kVpnCatalogEtagKey));
  co_await vault_->write(vaultKey(kVpnCatalogSnapshotKey),
                         QString::fromStdString(snapshot.toJson().dump()));
  if (const auto tag = network::normalizeOptionalSingleLineValue(etag)) {
    co_await vault_->write(vaultKey(kVpnCatalogEtagKey), *tag);
  } else {
    co_await vault_->deleteKey(vaultKey(kVpnCatalogEtagKey));
  }
  // Written last, so a stored time implies that the snapshot and tag steps before it went through.
  co_await writeFetchedAt(fetchedAt);
}

QCoro::Task<void> VpnCatalogCache::writeFetchedAt(UtcMicros fetchedAt) {
  co_await vault_->write(vaultKey(kVpnCatalogFetchedAtKey), formatIso8601Utc(fetchedAt));
}

QCoro::Task<void> VpnCatalogCache::deleteCatalogCache(QString reason) {
  // Set before the first suspension, so the snapshot is already ignored while the deletes run, and
  // stays ignored if one fails.
  cacheInvalidated = true;
  static constexpr const char* kOrder[] = {kVpnCatalogFetchedAtKey, kVpnCatalogEtagKey,
                                           kVpnCatalogSnapshotKey};
  for (const char* name : kOrder) {
    // Declared inside the loop so that one key's failure is not reported again for the next.
    std::exception_ptr failure;
    try {
      co_await vault_->deleteKey(vaultKey(name));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      catalogDebugLine(QStringLiteral("[VPN-CATALOG] failed to clear catalog cache (") + reason +
                       QStringLiteral("): ") + errorTypeName(failure));
    }
  }
}

}  // namespace qm::client::catalog
