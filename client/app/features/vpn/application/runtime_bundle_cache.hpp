#pragma once
// The offline cache of runtime bundles in the secure vault, so that a connect
// can still start while the backend is unreachable, and the two readers of a
// bundle document every step of the connect road uses.
//
// The cache never fails a connect: every read, store or eviction error is
// swallowed and answers none, false or nothing.

#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/runtime_config.hpp"
#include "client/core/iso8601.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::vpn {

inline constexpr const char* kRuntimeBundleCacheKey = "quellmark.vpn.last_runtime_bundle";
inline constexpr const char* kRuntimeBundleCacheSchema = "quellmark.runtime-bundle-cache.v1";

// The runtime object of a bundle document: its `payload` (else `bundle`)
// object, taking the root's `schema` when it has none; else the root.
runtime::Json runtimeObjectFromRoot(const runtime::Json& root);
// Decodes and parses a bundle text; fails with "Runtime config must be a
// JSON object" or the runtime model's format errors.
qm::Result<runtime::RuntimeConfig> runtimeConfigFromBundleJson(const QString& text);

class RuntimeBundleCache {
 public:
  RuntimeBundleCache(std::shared_ptr<secure_storage::SecureVault> vault,
                     std::function<UtcMicros()> now);

  // Stores a bundle that can start a connect under both of its keys; true when stored.
  QCoro::Task<bool> storeIfValid(QString bundleJson, QString protocol, QString routingMode,
                                 QString serverId);
  // A stored, unexpired, non-rescue bundle for the target, else none.
  QCoro::Task<std::optional<QString>> readValid(QString protocol, QString serverId,
                                                std::optional<QString> routingMode);
  // Drops expired and unreadable bundles; removes the record when none is left.
  QCoro::Task<void> evictExpired(UtcMicros now);

 private:
  std::shared_ptr<secure_storage::SecureVault> vault_;
  std::function<UtcMicros()> now_;
};

}  // namespace qm::client::vpn
