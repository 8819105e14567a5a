/*
 * Keeps bundle texts in one JSON record under a single vault key, and parses bundle documents into
 * runtime configs. A store reads the record, adds the text under two entry keys and as the latest,
 * then writes the whole record back. A read gathers candidates from the most specific to the least
 * and answers the first that parses, has not expired and fits the target. When none fits and an
 * expired one was met, the read ends with an eviction, which rewrites or removes the record.
 */
#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"

#include "client/app/core/runtime/awg_config.hpp"
#include "client/app/core/runtime/routing_config.hpp"
#include "client/app/core/runtime/server_config.hpp"
#include "client/app/core/runtime/xray_config.hpp"
#include "client/core/json_member.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {

using runtime::Json;
using runtime::RuntimeConfig;
using runtime::TunnelProtocol;

namespace {

QString cacheKey() {
  return QString::fromLatin1(kRuntimeBundleCacheKey);
}

// Bundles with this transport are neither stored nor answered by the cache.
bool isRescue(const RuntimeConfig& c) {
  return c.xray() && c.xray()->transport().network() == QLatin1String("xhttp");
}

// A value that is not a string, such as null or a number, counts as blank, so callers may read a
// text from whatever passes.
bool isBlankText(const Json& j) {
  return !j.is_string() || QString::fromStdString(j.get<std::string>()).trimmed().isEmpty();
}

// Without a routing mode asked for, a bundle of any mode fits.
bool fitsTarget(const RuntimeConfig& c, const QString& protocol, const QString& serverId,
                const std::optional<QString>& routingMode) {
  return c.protocol().wireName() == protocol && c.server().serverId() == serverId &&
         !c.server().host().trimmed().isEmpty() && c.server().port() > 0 &&
         (!routingMode || c.routing().mode().wireName() == *routingMode);
}

bool canStartAConnect(const RuntimeConfig& c) {
  if (c.server().serverId().trimmed().isEmpty() || c.server().host().trimmed().isEmpty() ||
      c.server().port() <= 0) {
    return false;
  }
  // An xray bundle needs a server name; the other branch needs at least one tunnel address.
  if (c.protocol() == TunnelProtocol::xrayReality) {
    return c.xray() && !c.xray()->serverName().trimmed().isEmpty();
  }
  return c.awg() && !c.awg()->addresses().isEmpty();
}

// The cache entries whose key and value are both texts.
Json textEntries(const std::optional<Json>& stored) {
  Json entries = Json::object();
  // A missing or malformed record gives an empty object, so the next store starts a new one
  // instead of failing.
  if (!stored || !stored->contains("entries") || !(*stored)["entries"].is_object()) return entries;
  for (const auto& [k, v] : (*stored)["entries"].items()) {
    if (v.is_string()) entries[k] = v;
  }
  return entries;
}

}  // namespace

Json runtimeObjectFromRoot(const Json& root) {
  // The payload wins over the bundle, and a member that is not an object is passed over. For
  // example, {"schema":"s","payload":{"a":1}} gives the payload with "schema":"s" added.
  for (const char* member : {"payload", "bundle"}) {
    const auto it = root.find(member);
    if (it == root.end() || !it->is_object()) continue;
    Json runtime = *it;
    const auto schema = root.find("schema");
    if (!runtime.contains("schema") && schema != root.end() && !isBlankText(*schema)) {
      runtime["schema"] = *schema;
    }
    return runtime;
  }
  return root;
}

qm::Result<RuntimeConfig> runtimeConfigFromBundleJson(const QString& text) {
  const auto root = decodeJsonObject(text);
  if (!root) return qm::fail("Runtime config must be a JSON object");
  return RuntimeConfig::fromJson(runtimeObjectFromRoot(*root));
}

RuntimeBundleCache::RuntimeBundleCache(std::shared_ptr<secure_storage::SecureVault> vault,
                                       std::function<UtcMicros()> now)
    : vault_(std::move(vault)), now_(std::move(now)) {}

QCoro::Task<bool> RuntimeBundleCache::storeIfValid(QString bundleJson, QString protocol,
                                                   QString routingMode, QString serverId) {
  const QString text = bundleJson.trimmed();
  if (text.isEmpty()) co_return false;
  const auto config = runtimeConfigFromBundleJson(text);
  // The parse result is tested first because the later checks dereference it.
  if (!config || isRescue(*config) || config->isExpired(now_()) || !canStartAConnect(*config)) {
    co_return false;
  }
  try {
    const auto stored = co_await vault_->read(cacheKey());
    Json entries = textEntries(stored ? decodeJsonObject(*stored) : std::nullopt);
    const std::string value = text.toStdString();
    // For server fi-hel-03, protocol amneziawg and mode full_tunnel the keys are
    // "fi-hel-03|amneziawg|full_tunnel" and "fi-hel-03|amneziawg". The shorter one holds the
    // bundle stored last, whatever its mode.
    entries[(serverId + QLatin1Char('|') + protocol + QLatin1Char('|') + routingMode)
                .toStdString()] = value;
    entries[(serverId + QLatin1Char('|') + protocol).toStdString()] = value;
    Json record = Json::object();
    record["schema"] = kRuntimeBundleCacheSchema;
    record["latest"] = value;
    record["entries"] = entries;
    // The write replaces the whole record, which is why the earlier entries were read and carried
    // over.
    co_await vault_->write(cacheKey(), QString::fromStdString(record.dump()));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<QString>> RuntimeBundleCache::readValid(
    QString protocol, QString serverId, std::optional<QString> routingMode) {
  try {
    const auto stored = co_await vault_->read(cacheKey());
    if (!stored || stored->trimmed().isEmpty()) co_return std::nullopt;
    const auto value = decodeJsonObject(*stored);
    std::vector<QString> candidates;
    const auto add = [&](const Json* j) {
      if (j && !isBlankText(*j))
        candidates.push_back(QString::fromStdString(j->get<std::string>()));
    };
    if (value) {
      const auto entries = value->find("entries");
      if (entries != value->end() && entries->is_object()) {
        const auto lookup = [&](const QString& key) -> const Json* {
          const auto it = entries->find(key.toStdString());
          return it == entries->end() ? nullptr : &*it;
        };
        if (routingMode) {
          add(lookup(serverId + QLatin1Char('|') + protocol + QLatin1Char('|') + *routingMode));
        }
        // This entry may belong to another routing mode; fitsTarget turns it down later if a mode
        // was asked for.
        add(lookup(serverId + QLatin1Char('|') + protocol));
      }
      const auto latest = value->find("latest");
      if (latest != value->end()) add(&*latest);
      const auto schema = value->find("schema");
      const bool bareBundle = (schema != value->end() && *schema == "quellmark.runtime.v1") ||
                              (value->contains("bundle") && (*value)["bundle"].is_object()) ||
                              (value->contains("payload") && (*value)["payload"].is_object());
      // The stored value can be a bundle itself instead of a cache record; its whole text is then
      // the last candidate.
      if (bareBundle) candidates.push_back(*stored);
    }
    const UtcMicros now = now_();
    bool sawExpired = false;
    for (const auto& candidate : candidates) {
      const auto config = runtimeConfigFromBundleJson(candidate);
      // Skipped before the expiry check, so an expired rescue bundle alone does not set off an
      // eviction.
      if (!config || isRescue(*config)) continue;
      if (config->isExpired(now)) {
        sawExpired = true;
        continue;
      }
      if (fitsTarget(*config, protocol, serverId, routingMode)) co_return candidate;
    }
    // Reached only when no candidate fitted, so a hit costs one vault read and no write.
    if (sawExpired) co_await evictExpired(now);
  } catch (...) {
    // An unreadable cache is an empty one.
  }
  co_return std::nullopt;
}

QCoro::Task<void> RuntimeBundleCache::evictExpired(UtcMicros now) {
  try {
    const auto stored = co_await vault_->read(cacheKey());
    if (!stored || stored->trimmed().isEmpty()) co_return;
    const auto value = decodeJsonObject(*stored);
    // Without an entries object there is nothing to filter, so the value is removed whole, a bare
    // bundle included.
    if (!value || !value->contains("entries") || !(*value)["entries"].is_object()) {
      co_await vault_->deleteKey(cacheKey());
      co_return;
    }
    // Checks only parsing and expiry, not the target, so bundles for other servers and modes stay.
    const auto usable = [&](const Json& text) {
      if (!text.is_string()) return false;
      const auto config =
          runtimeConfigFromBundleJson(QString::fromStdString(text.get<std::string>()));
      return config && !config->isExpired(now);
    };
    Json kept = Json::object();
    std::optional<Json> last;
    for (const auto& [k, v] : (*value)["entries"].items()) {
      if (usable(v)) {
        kept[k] = v;
        last = v;
      }
    }
    if (kept.empty()) {
      co_await vault_->deleteKey(cacheKey());
      co_return;
    }
    const auto latest = value->find("latest");
    // The old latest is kept while usable; otherwise the last entry kept by the loop takes its
    // place.
    if (latest != value->end() && usable(*latest)) last = *latest;
    Json record = Json::object();
    record["schema"] = kRuntimeBundleCacheSchema;
    if (last) record["latest"] = *last;
    record["entries"] = kept;
    co_await vault_->write(cacheKey(), QString::fromStdString(record.dump()));
  } catch (...) {
    // The value stays as it was.
  }
}

}  // namespace qm::client::vpn
