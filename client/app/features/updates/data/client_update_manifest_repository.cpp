/*
 * Keeps one update manifest in the secure vault and decides, per request, whether to join a
 * running fetch, serve the stored entry or ask the backend again. A fetch registers itself in
 * inFlight_, runs detached, queues its write on writes_ and then hands its outcome to the waiters
 * through a shared result. The generation counter ties these together: a new fetch or a clear
 * moves it on, and a read or queued write that began under an older number gives up its result.
 * The ignored version and the first-detected time lie under their own vault keys, outside that
 * queue and counter.
 */
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/features/updates/domain/update_enforcement_policy.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/unicode_text.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {

namespace {

using Json = nlohmann::ordered_json;

// Written into each stored entry and compared exactly on reading, so changing this text makes
// entries already in the vault unreadable and leads to a new fetch.
constexpr char kCacheSchema[] = "quellmark.client-update-cache.v1";

QString manifestKey() {
  return QString::fromLatin1(kClientUpdateManifestCacheKey);
}

// Makes channel and platform comparable whatever their case and outer whitespace: " Stable " and
// "stable" give the same token.
QString tokenOf(const QString& text) {
  return trimUnicode(text).toLower();
}

// The type is tested before get_ref, which would otherwise throw the JSON library's own error
// instead of a FormatException. Text made only of spaces passes, since just the empty string is
// refused.
QString requiredCacheText(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw FormatException(QString::fromLatin1(key) + QStringLiteral(" is required"));
  }
  return QString::fromStdString(it->get<std::string>());
}

// The text as a JSON value; malformed text is a format error.
Json decodeJson(const QString& text) {
  // The library's exception is turned into a FormatException because the callers sort by that
  // type: readCacheFor picks its log line by it, and readOrRecordFirstDetectedAt catches nothing
  // else around its parsing.
  try {
    return Json::parse(text.toStdString());
  } catch (const nlohmann::json::exception& e) {
    throw FormatException(QString::fromUtf8(e.what()));
  }
}

// Rethrowing is the way to learn the type behind an exception_ptr. The pointer must not be null.
bool isFormatError(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FormatException&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool ClientUpdateManifestCacheEntry::isStale(UtcMicros now, std::chrono::microseconds ttl) const {
  // Covers a clock that was set back: the age would be negative, hence below any positive ttl, and
  // the entry would pass as fresh until the clock caught up. With a fetch at 12:00 and a ttl of 10
  // minutes, 12:09 is fresh, while 12:10 and 11:59 are stale. A ttl of zero makes every entry
  // stale.
  if (now < fetchedAt) return true;
  return now - fetchedAt >= ttl;
}

ClientUpdateManifestCacheEntry ClientUpdateManifestCacheEntry::copyWith() const {
  ClientUpdateManifestCacheEntry copy = *this;
  copy.fromCache = true;
  return copy;
}

// fromCache is left out on purpose of the format: fromJson sets it to true itself, as anything it
// reads comes from storage.
nlohmann::ordered_json ClientUpdateManifestCacheEntry::toJson() const {
  Json json = Json::object();
  json["schema"] = kCacheSchema;
  json["platform"] = platform.toStdString();
  json["channel"] = channel.toStdString();
  json["clientVersion"] = clientVersion.toStdString();
  json["fetchedAt"] = formatIso8601Utc(fetchedAt).toStdString();
  json["manifest"] = manifest.toJson();
  return json;
}

ClientUpdateManifestCacheEntry ClientUpdateManifestCacheEntry::fromJson(
    const nlohmann::ordered_json& json) {
  // The schema is checked before the other members, so an entry in a different layout is refused
  // for its schema and not for some missing key.
  const auto schema = json.find("schema");
  if (schema == json.end() || !schema->is_string() ||
      schema->get_ref<const std::string&>() != kCacheSchema) {
    throw FormatException(QStringLiteral("unsupported cache schema"));
  }
  const auto manifest = json.find("manifest");
  if (manifest == json.end() || !manifest->is_object()) {
    throw FormatException(QStringLiteral("manifest is required"));
  }
  ClientUpdateManifestCacheEntry entry;
  entry.platform = requiredCacheText(json, "platform");
  entry.channel = requiredCacheText(json, "channel");
  entry.clientVersion = requiredCacheText(json, "clientVersion");
  entry.manifest = network::ClientUpdateManifestResponse::fromJson(*manifest);
  const QString fetchedAt = requiredCacheText(json, "fetchedAt");
  const auto parsed = parseIso8601(fetchedAt);
  if (!parsed) throw FormatException(QStringLiteral("fetchedAt is not a valid time"));
  entry.fetchedAt = *parsed;
  entry.fromCache = true;
  return entry;
}

// The clock is kept as a plain pointer, so the scheduler must outlive the repository and any fetch
// still running on it.
ClientUpdateManifestRepository::ClientUpdateManifestRepository(
    ClientUpdateManifestFetcher fetch, std::shared_ptr<secure_storage::SecureVault> vault,
    Scheduler& clock, QString clientVersion, Print print)
    : fetch_(std::move(fetch)),
      vault_(std::move(vault)),
      clock_(&clock),
      clientVersion_(std::move(clientVersion)),
      print_(std::move(print)) {}

void ClientUpdateManifestRepository::print(const QString& line) const {
  if (print_) {
    print_(line);
  } else {
    debugPrintThrottled(line);
  }
}

// The order of the tuple matters: runFetch and readCacheFor take the parts out by index. The
// client version is trimmed but keeps its case, unlike the two tokens.
ClientUpdateManifestRepository::Identity ClientUpdateManifestRepository::identityFor(
    const QString& channel, const QString& platform) const {
  return {tokenOf(channel), trimUnicode(clientVersion_), tokenOf(platform)};
}

QCoro::Task<ClientUpdateManifestCacheEntry> ClientUpdateManifestRepository::getOrRefresh(
    QString channel, QString platform, std::chrono::microseconds ttl) {
  // Holds the repository alive while the coroutine is suspended, even if the caller drops its last
  // reference. It requires an object owned by a shared_ptr.
  auto self = shared_from_this();
  const Identity identity = identityFor(channel, platform);
  if (const auto it = inFlight_.find(identity); it != inFlight_.end()) {
    // The shared result is copied out of the map before waiting, because the end of the fetch or a
    // clear erases the map entry during the wait and would leave the iterator dangling.
    const auto pending = it->second.result;
    co_return co_await pending.get();
  }
  const auto stored = co_await readCacheFor(channel, platform);
  // Looked up a second time because another caller may have started the same fetch while the vault
  // was being read.
  if (const auto it = inFlight_.find(identity); it != inFlight_.end()) {
    const auto pending = it->second.result;
    co_return co_await pending.get();
  }
  // A stale entry is not a fallback here: if the fetch below fails, its error reaches the caller,
  // who can still ask readCacheFor for the old entry.
  if (stored && !stored->isStale(clock_->nowUtc(), ttl)) co_return stored->copyWith();
  co_return co_await fetchAndCache(std::move(channel), std::move(platform));
}

QCoro::Task<ClientUpdateManifestCacheEntry> ClientUpdateManifestRepository::fetchAndCache(
    QString channel, QString platform) {
  auto self = shared_from_this();
  const Identity identity = identityFor(channel, platform);
  if (const auto it = inFlight_.find(identity); it != inFlight_.end()) {
    const auto pending = it->second.result;
    co_return co_await pending.get();
  }
  // One counter serves all pairs, as they share one vault key. If fetch A takes 1 and fetch B for
  // another channel takes 2, A's waiters still get A's manifest, but persist finds 2 instead of 1
  // and leaves the vault to B.
  const std::uint64_t generation = ++generation_;
  // Read before the request goes out, so a slow fetch makes the entry count as older, never as
  // younger than its data.
  const UtcMicros fetchedAt = clock_->nowUtc();
  SharedResult<Entry> result;
  const std::uint64_t id = ++nextFetchId_;
  // Registered before it starts, so a fetch that ends at once still leaves
  // the map as it found it.
  inFlight_[identity] = InFlight{id, result};
  detach(runFetch(self, identity, id, generation, fetchedAt, result));
  co_return co_await result.get();
}

QCoro::Task<void> ClientUpdateManifestRepository::runFetch(
    std::shared_ptr<ClientUpdateManifestRepository> self, Identity identity, std::uint64_t id,
    std::uint64_t generation, UtcMicros fetchedAt, SharedResult<Entry> result) {
  try {
    // The normalized parts go to the backend and into the entry, not the spelling of the caller
    // who happened to start the fetch.
    const QString channel = std::get<0>(identity);
    const QString clientVersion = std::get<1>(identity);
    const QString platform = std::get<2>(identity);
    Entry entry;
    entry.manifest = co_await self->fetch_(channel, platform);
    entry.platform = platform;
    entry.channel = channel;
    entry.clientVersion = clientVersion;
    entry.fetchedAt = fetchedAt;
    entry.fromCache = false;
    // The inner try keeps a failed write apart from a failed fetch: it is logged, and the waiters
    // still receive the manifest. They receive it only after the write has been tried.
    try {
      // A named, plain callable: g++ 12 destroys twice an object built
      // inside a co_await expression (see .ci/check-coroutine-shapes).
      auto job = [self, generation, entry] { return persist(self, generation, entry); };
      co_await self->writes_.run(std::move(job));
    } catch (...) {
      self->print(QStringLiteral("[CLIENT-UPDATE] failed to persist manifest cache: ") +
                  errorTypeName(std::current_exception()));
    }
    result.setValue(entry);
  } catch (...) {
    result.setException(std::current_exception());
  }
  // The id guards against removing a successor. If clearCache empties the map during fetch 1 and
  // fetch 2 registers for the same identity, fetch 1 finds id 2 at its end and leaves that entry
  // alone.
  if (const auto it = self->inFlight_.find(identity);
      it != self->inFlight_.end() && it->second.id == id) {
    self->inFlight_.erase(it);
  }
}

QCoro::Task<void> ClientUpdateManifestRepository::persist(
    std::shared_ptr<ClientUpdateManifestRepository> self, std::uint64_t generation, Entry entry) {
  // A later fetch or a clear has overtaken this one: store nothing.
  if (self->generation_ != generation) co_return;
  const QString text = QString::fromStdString(entry.toJson().dump());
  // A clear arriving during this write queues its delete behind it, so the delete comes last.
  co_await self->vault_->write(manifestKey(), text);
}

QCoro::Task<void> ClientUpdateManifestRepository::removeStored(
    std::shared_ptr<ClientUpdateManifestRepository> self) {
  co_await self->vault_->deleteKey(manifestKey());
}

QCoro::Task<std::optional<ClientUpdateManifestCacheEntry>>
ClientUpdateManifestRepository::readCacheFor(QString channel, QString platform) {
  auto self = shared_from_this();
  // Noted before the first wait, to be compared once the vault has answered.
  const std::uint64_t generation = generation_;
  std::optional<QString> stored;
  try {
    // Waits for every write queued so far.
    auto drain = []() -> QCoro::Task<void> { co_return; };
    co_await writes_.run(std::move(drain));
    stored = co_await vault_->read(manifestKey());
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to read manifest cache: ") +
          errorTypeName(std::current_exception()));
    co_return std::nullopt;
  }
  // A fetch or a clear began during the read, so the text may already be outdated. getOrRefresh
  // then joins that fetch if it is for the same pair, or starts its own.
  if (generation_ != generation) co_return std::nullopt;
  if (!stored || stored->isEmpty()) co_return std::nullopt;
  try {
    const Json json = decodeJson(*stored);
    if (!json.is_object()) co_return std::nullopt;
    const Entry entry = Entry::fromJson(json);
    const Identity wanted = identityFor(channel, platform);
    // The single key may hold the entry of another pair or another build. After the client goes
    // from 1.2.0 to 1.3.0, an entry stored by 1.2.0 no longer matches and counts as absent.
    if (tokenOf(entry.platform) != std::get<2>(wanted) ||
        tokenOf(entry.channel) != std::get<0>(wanted) ||
        trimUnicode(entry.clientVersion) != std::get<1>(wanted)) {
      co_return std::nullopt;
    }
    co_return entry.copyWith();
  } catch (...) {
    // Both kinds of error end in none and differ only in the log line. The vault is not touched:
    // the text stays until a later fetch overwrites it or clearCache deletes it.
    const auto error = std::current_exception();
    print((isFormatError(error)
               ? QStringLiteral("[CLIENT-UPDATE] corrupt manifest cache discarded: ")
               : QStringLiteral("[CLIENT-UPDATE] invalid manifest cache discarded: ")) +
          errorTypeName(error));
    co_return std::nullopt;
  }
}

QCoro::Task<std::optional<QString>> ClientUpdateManifestRepository::readIgnoredVersion() {
  auto self = shared_from_this();
  try {
    const auto stored = co_await vault_->read(QString::fromLatin1(kClientUpdateIgnoredVersionKey));
    if (!stored) co_return std::nullopt;
    const QString version = trimUnicode(*stored);
    if (version.isEmpty()) co_return std::nullopt;
    co_return version;
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to read ignored update version: ") +
          errorTypeName(std::current_exception()));
    co_return std::nullopt;
  }
}

// There is one slot, so ignoring a version replaces the one ignored before. clearCache leaves it
// in place.
QCoro::Task<bool> ClientUpdateManifestRepository::ignoreVersion(QString version) {
  auto self = shared_from_this();
  const QString trimmed = trimUnicode(version);
  if (trimmed.isEmpty()) co_return false;
  try {
    co_await vault_->write(QString::fromLatin1(kClientUpdateIgnoredVersionKey), trimmed);
    co_return true;
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to persist ignored update version: ") +
          errorTypeName(std::current_exception()));
    co_return false;
  }
}

// Only the latest version asked about is remembered. With 1.4.0 recorded on Monday, asking for
// 1.4.0 again gives Monday; asking for 1.5.0 overwrites the record with the present time, and
// 1.4.0 would then count as new.
QCoro::Task<std::optional<UtcMicros>> ClientUpdateManifestRepository::readOrRecordFirstDetectedAt(
    QString version) {
  auto self = shared_from_this();
  const QString trimmed = trimUnicode(version);
  if (trimmed.isEmpty()) co_return std::nullopt;
  const QString key = QString::fromLatin1(kClientUpdateDetectedAtKey);
  try {
    const auto stored = co_await vault_->read(key);
    if (stored) {
      try {
        const Json json = decodeJson(*stored);
        if (json.is_object()) {
          const auto v = json.find("version");
          const auto at = json.find("detectedAt");
          if (v != json.end() && v->is_string() && at != json.end() && at->is_string() &&
              trimUnicode(QString::fromStdString(v->get<std::string>())) == trimmed) {
            // A time that does not parse falls through like a different version does, and the
            // record is written anew.
            if (const auto parsed = parseIso8601(QString::fromStdString(at->get<std::string>()))) {
              co_return UtcMicros(*parsed);
            }
          }
        }
      } catch (const FormatException&) {
        // Unreadable: recorded afresh below.
      }
    }
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to read first-detected update timestamp: ") +
          errorTypeName(std::current_exception()));
  }
  // One reading serves both the record and the return value. If the write fails, the caller still
  // gets this time, but it is not kept for the next call.
  const UtcMicros now = clock_->nowUtc();
  try {
    Json record = Json::object();
    record["version"] = trimmed.toStdString();
    record["detectedAt"] = formatIso8601Utc(now).toStdString();
    co_await vault_->write(key, QString::fromStdString(record.dump()));
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to persist first-detected update timestamp: ") +
          errorTypeName(std::current_exception()));
  }
  co_return now;
}

QCoro::Task<void> ClientUpdateManifestRepository::clearCache() {
  auto self = shared_from_this();
  // Must come before the delete is queued: writes still waiting, and fetches still running, then
  // find a different generation and cannot put the manifest back after the delete. Callers already
  // waiting on a fetch still get its result.
  ++generation_;
  // Running fetches go on, but their results are neither shared nor stored.
  inFlight_.clear();
  try {
    auto job = [self] { return removeStored(self); };
    co_await writes_.run(std::move(job));
  } catch (...) {
    print(QStringLiteral("[CLIENT-UPDATE] failed to clear manifest cache: ") +
          errorTypeName(std::current_exception()));
  }
}

const Provider<std::shared_ptr<ClientUpdateManifestRepository>>
    clientUpdateManifestRepositoryProvider{
        "clientUpdateManifestRepositoryProvider",
        [](Ref ref) -> std::shared_ptr<ClientUpdateManifestRepository> {
          auto client = ref.watch(network::controlPlaneClientProvider);
          auto vault = ref.watch(secure_storage::secureVaultProvider);
          Scheduler* clock = ref.watch(clockProvider);
          // Built with make_shared because the methods call shared_from_this. The fetcher holds
          // its own copy of client, and with no print given the log lines go to
          // debugPrintThrottled.
          return std::make_shared<ClientUpdateManifestRepository>(
              [client](QString channel, QString platform) {
                return client->fetchClientUpdateManifest(std::move(channel), std::move(platform));
              },
              std::move(vault), *clock, clientBuildVersion());
        }};

}  // namespace qm::client::vpn
