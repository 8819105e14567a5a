#pragma once
// The client update manifest for one platform and channel: fetched from the
// backend, the last one kept in the secure vault so a verdict can still be
// reached offline, and served again while it is young enough for the caller.
// Concurrent requests for one manifest share one fetch; a cleared cache or a
// newer fetch wins over an older one; storage writes run one at a time.
// Beside it: the version the person chose to skip, and when a published
// version was first seen. Storage failures are logged ("[CLIENT-UPDATE] ...",
// the error's type name only) and swallowed; fetch failures reach the caller.

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <tuple>

#include <QCoro/QCoroTask>
#include <nlohmann/json_fwd.hpp>

#include "client/app/core/network/update_manifest.hpp"
#include "client/core/async.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::vpn {

struct ClientUpdateManifestCacheEntry {
  QString platform;
  QString channel;
  QString clientVersion;
  network::ClientUpdateManifestResponse manifest;
  // The clock's reading when the fetch started.
  UtcMicros fetchedAt{};
  // Read back from storage (false for a fetch's own entry, also when shared).
  bool fromCache = false;

  // Stale when `now` lies before fetchedAt or at least `ttl` after it.
  bool isStale(UtcMicros now, std::chrono::microseconds ttl) const;
  // The same entry marked as read from storage.
  ClientUpdateManifestCacheEntry copyWith() const;
  nlohmann::ordered_json toJson() const;
  // Throws FormatException for a wrong schema, a missing key, an invalid
  // manifest or an unparsable time (TypeMismatchError from the manifest
  // reader passes through). The result is marked as read from storage.
  static ClientUpdateManifestCacheEntry fromJson(const nlohmann::ordered_json& json);
  bool operator==(const ClientUpdateManifestCacheEntry&) const = default;
};

inline constexpr char kClientUpdateManifestCacheKey[] = "qm_client_update_manifest_cache";
inline constexpr char kClientUpdateIgnoredVersionKey[] = "qm_client_update_ignored_version";
inline constexpr char kClientUpdateDetectedAtKey[] = "qm_client_update_ignored_version.detected_at";

// GET /client/updates/<platform>/<channel>, validated for the pair.
using ClientUpdateManifestFetcher =
    std::function<QCoro::Task<network::ClientUpdateManifestResponse>(QString channel,
                                                                     QString platform)>;

class ClientUpdateManifestRepository
    : public std::enable_shared_from_this<ClientUpdateManifestRepository> {
 public:
  using Entry = ClientUpdateManifestCacheEntry;
  using Print = std::function<void(const QString&)>;

  // `clientVersion` is this build's version; `print` takes the log lines
  // (null: the throttled console print).
  ClientUpdateManifestRepository(ClientUpdateManifestFetcher fetch,
                                 std::shared_ptr<secure_storage::SecureVault> vault,
                                 Scheduler& clock, QString clientVersion, Print print = {});

  // A pending fetch for the pair, else a fresh stored entry, else a new fetch.
  QCoro::Task<Entry> getOrRefresh(QString channel, QString platform, std::chrono::microseconds ttl);
  // A new fetch (or the pending one for the pair); fetch errors reach the caller.
  QCoro::Task<Entry> fetchAndCache(QString channel, QString platform);
  // The stored entry for the pair and this client version. Never throws.
  QCoro::Task<std::optional<Entry>> readCacheFor(QString channel, QString platform);
  QCoro::Task<std::optional<QString>> readIgnoredVersion();
  // False for a blank version or a failed write.
  QCoro::Task<bool> ignoreVersion(QString version);
  // When the version was first seen, recording now the first time; none for
  // a blank version. Never throws.
  QCoro::Task<std::optional<UtcMicros>> readOrRecordFirstDetectedAt(QString version);
  // Forgets the manifest, in memory and in storage. Never throws.
  QCoro::Task<void> clearCache();

  Scheduler& clock() const { return *clock_; }
  const QString& clientVersion() const { return clientVersion_; }

 private:
  using Identity = std::tuple<QString, QString, QString>;  // channel, client version, platform
  struct InFlight {
    std::uint64_t id = 0;
    SharedResult<Entry> result;
  };

  Identity identityFor(const QString& channel, const QString& platform) const;
  static QCoro::Task<void> runFetch(std::shared_ptr<ClientUpdateManifestRepository> self,
                                    Identity identity, std::uint64_t id, std::uint64_t generation,
                                    UtcMicros fetchedAt, SharedResult<Entry> result);
  static QCoro::Task<void> persist(std::shared_ptr<ClientUpdateManifestRepository> self,
                                   std::uint64_t generation, Entry entry);
  static QCoro::Task<void> removeStored(std::shared_ptr<ClientUpdateManifestRepository> self);
  void print(const QString& line) const;

  ClientUpdateManifestFetcher fetch_;
  std::shared_ptr<secure_storage::SecureVault> vault_;
  Scheduler* clock_;
  QString clientVersion_;
  Print print_;
  std::map<Identity, InFlight> inFlight_;
  std::uint64_t nextFetchId_ = 0;
  std::uint64_t generation_ = 0;
  SerialQueue writes_;
};

extern const Provider<std::shared_ptr<ClientUpdateManifestRepository>>
    clientUpdateManifestRepositoryProvider;

}  // namespace qm::client::vpn
