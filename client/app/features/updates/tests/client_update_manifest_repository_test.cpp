/*
 * Drives the manifest repository against an in-memory vault, a virtual clock and a backend whose
 * replies the test releases by hand. A test starts calls, looks at the request count while they
 * are still waiting, then answers or fails them and checks both the returned entry and what the
 * vault holds. This fixes the order in which fetches, clears and storage failures overlap. The
 * tests cover request sharing, cache age, failure handling, unusable stored entries, and the
 * records of the skipped version and of first detection.
 */
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::vpn {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using network::ClientUpdateManifestResponse;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using Entry = ClientUpdateManifestCacheEntry;

const QString kCacheKey = QString::fromLatin1(kClientUpdateManifestCacheKey);

// Platform and channel match what the fixture asks for; the tests tell one manifest from another
// by the latest version alone.
ClientUpdateManifestResponse manifestOf(const char* latest) {
  ClientUpdateManifestResponse m;
  m.schema = QStringLiteral("quellmark.client-update.v1");
  m.platform = QStringLiteral("windows");
  m.channel = QStringLiteral("stable");
  m.latestVersion = QString::fromUtf8(latest);
  m.minSupportedVersion = QStringLiteral("0.1.0");
  m.rolloutPercent = 100;
  return m;
}

// The backend as the test scripts it: each request waits for its reply.
struct ScriptedBackend {
  int requests = 0;
  std::deque<SharedResult<ClientUpdateManifestResponse>> pending;
  // Answers the oldest waiting request, so replies go out in request order. A request must be
  // pending, because front() on an empty deque is undefined.
  void reply(const ClientUpdateManifestResponse& manifest) {
    auto next = pending.front();
    pending.pop_front();
    next.setValue(manifest);
  }
  void fail() {
    auto next = pending.front();
    pending.pop_front();
    next.setException(std::make_exception_ptr(SocketException(QStringLiteral("offline"))));
  }
};

// The backend is taken by value so that the coroutine keeps it alive while suspended.
QCoro::Task<ClientUpdateManifestResponse> scriptedFetch(std::shared_ptr<ScriptedBackend> backend) {
  ++backend->requests;
  SharedResult<ClientUpdateManifestResponse> reply;
  // The queue holds a copy of the handle awaited below, and completing that copy is what lets this
  // fetch finish.
  backend->pending.push_back(reply);
  co_return co_await reply.get();
}

struct Fixture {
  VirtualScheduler clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  QStringList printed;
  // Declared last because make() uses the vault, clock, backend and printed list, and members are
  // initialised in declaration order.
  std::shared_ptr<ClientUpdateManifestRepository> repository = make(QStringLiteral("0.3.11"));

  std::shared_ptr<ClientUpdateManifestRepository> make(const QString& version) {
    // The print callback captures this, so a Fixture must stay where it was built and outlive its
    // repository.
    return std::make_shared<ClientUpdateManifestRepository>(
        [backend = backend](QString, QString) { return scriptedFetch(backend); }, vault, clock,
        version, [this](const QString& line) { printed << line; });
  }
  // Starts the call without waiting for it, which lets a test inspect the backend while the
  // request is open.
  SharedResult<Entry> getOrRefresh(std::chrono::microseconds ttl = 6h) {
    return SharedResult<Entry>::fromTask(
        repository->getOrRefresh(QStringLiteral("stable"), QStringLiteral("windows"), ttl));
  }
  // Reads through the repository and so sees what it accepts, which can be nothing even when the
  // vault holds a value.
  std::optional<Entry> stored() {
    return runTask(repository->readCacheFor(QStringLiteral("stable"), QStringLiteral("windows")));
  }
  // Writes straight into the vault, so a test can plant an entry without a fetch.
  void store(const Entry& entry) {
    vault->values[kCacheKey] = QString::fromStdString(entry.toJson().dump());
  }
};

Entry entryAt(UtcMicros fetchedAt, const char* clientVersion = "0.3.11") {
  return Entry{QStringLiteral("windows"),
               QStringLiteral("stable"),
               QString::fromUtf8(clientVersion),
               manifestOf("0.4.0"),
               fetchedAt,
               false};
}

TEST(ClientUpdateManifestRepositoryTest, ConcurrentCallersShareOneRequestAndTheStoredCopy) {
  Fixture f;
  auto first = f.getOrRefresh();
  auto second = f.getOrRefresh();
  // Counted before any reply: the second caller has joined the first one's fetch and sent nothing
  // of its own.
  ASSERT_EQ(f.backend->requests, 1);
  f.backend->reply(manifestOf("0.4.0"));
  const Entry a = runTask(first.get());
  const Entry b = runTask(second.get());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.fromCache);
  EXPECT_EQ(a.clientVersion, QStringLiteral("0.3.11"));
  EXPECT_EQ(a.manifest.latestVersion, QStringLiteral("0.4.0"));

  // The stored form: keys in order, camel case, the time with milliseconds.
  const auto json = nlohmann::ordered_json::parse(f.vault->values.at(kCacheKey).toStdString());
  // The JSON was parsed as ordered_json, which keeps the stored key order; the plain json type
  // would sort the keys and hide a change.
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "platform", "channel", "clientVersion",
                                            "fetchedAt", "manifest"}));
  EXPECT_EQ(json["fetchedAt"], "2023-11-14T22:13:20.000Z");

  // Young enough: answered from storage without a request.
  f.clock.advance(1h);
  const Entry cached = runTask(f.getOrRefresh().get());
  EXPECT_TRUE(cached.fromCache);
  // A cache hit keeps the original fetch time, so reading an entry does not extend its life.
  EXPECT_EQ(cached.fetchedAt, a.fetchedAt);
  EXPECT_EQ(f.backend->requests, 1);
  // At its age limit it is fetched again.
  f.clock.advance(5h);
  auto again = f.getOrRefresh();
  // One hour and then five make an age of exactly 6h, equal to the limit, and that already counts
  // as stale.
  EXPECT_EQ(f.backend->requests, 2);
  f.backend->reply(manifestOf("0.4.1"));
  EXPECT_EQ(runTask(again.get()).manifest.latestVersion, QStringLiteral("0.4.1"));
}

TEST(ClientUpdateManifestRepositoryTest, AFetchOvertakenByAClearStoresNothing) {
  Fixture f;
  f.store(entryAt(f.clock.nowUtc()));
  // The stored entry is fresh, yet fetchAndCache still sends a request, which is why the count
  // below reaches 2.
  auto fetch = SharedResult<Entry>::fromTask(
      f.repository->fetchAndCache(QStringLiteral("stable"), QStringLiteral("windows")));
  runTask(f.repository->clearCache());
  EXPECT_FALSE(f.vault->values.count(kCacheKey));
  // A new caller does not join the overtaken fetch.
  auto fresh = f.getOrRefresh();
  EXPECT_EQ(f.backend->requests, 2);
  // Goes to the overtaken fetch, the older of the two in the queue.
  f.backend->reply(manifestOf("0.4.0"));
  const Entry overtaken = runTask(fetch.get());
  EXPECT_FALSE(overtaken.fromCache);
  // The overtaken caller got its manifest, but the result was not written, so the clear still
  // holds.
  EXPECT_FALSE(f.vault->values.count(kCacheKey));
  f.backend->reply(manifestOf("0.4.2"));
  EXPECT_EQ(runTask(fresh.get()).manifest.latestVersion, QStringLiteral("0.4.2"));
  EXPECT_EQ(f.stored()->manifest.latestVersion, QStringLiteral("0.4.2"));
}

TEST(ClientUpdateManifestRepositoryTest, FailuresKeepWhatWasStored) {
  Fixture f;
  // Seven hours is past the default limit of six, so getOrRefresh has to ask the backend.
  const Entry previous = entryAt(f.clock.nowUtc() - 7h);
  f.store(previous);
  f.vault->failOnce(VaultOp::write, kCacheKey);
  auto fetch = f.getOrRefresh();
  f.backend->reply(manifestOf("0.5.0"));
  const Entry fetched = runTask(fetch.get());
  // Failing to store the manifest does not fail the call: the caller gets the fetched entry and
  // the error is just printed.
  EXPECT_FALSE(fetched.fromCache);
  EXPECT_EQ(fetched.manifest.latestVersion, QStringLiteral("0.5.0"));
  EXPECT_EQ(f.printed,
            QStringList{QStringLiteral(
                "[CLIENT-UPDATE] failed to persist manifest cache: SecureStorageException")});
  EXPECT_EQ(f.stored(), previous.copyWith());

  // A fetch error reaches the caller and stores nothing.
  auto failing = SharedResult<Entry>::fromTask(
      f.repository->fetchAndCache(QStringLiteral("stable"), QStringLiteral("windows")));
  f.backend->fail();
  EXPECT_THROW(runTask(failing.get()), SocketException);
  EXPECT_EQ(f.stored(), previous.copyWith());
}

TEST(ClientUpdateManifestRepositoryTest, StoredEntriesThatDoNotServeThisClient) {
  Fixture f;
  // Another client build's entry.
  f.store(entryAt(f.clock.nowUtc(), "0.3.10"));
  // The entry is fresh and fits the platform and channel; the client version 0.3.10 against 0.3.11
  // is enough to refuse it.
  EXPECT_EQ(f.stored(), std::nullopt);
  auto fetch = f.getOrRefresh();
  EXPECT_EQ(f.backend->requests, 1);
  f.backend->reply(manifestOf("0.4.0"));
  runTask(fetch.get());

  // Fetched "in the future" (the clock was set back): stale at once.
  const Entry ahead = entryAt(f.clock.nowUtc() + 1min);
  // The three checks use ages of -1min, 0 and 6h: a negative age is stale, zero is fresh, and the
  // limit itself is stale.
  EXPECT_TRUE(ahead.isStale(f.clock.nowUtc(), 6h));
  EXPECT_FALSE(ahead.isStale(f.clock.nowUtc() + 1min, 6h));
  EXPECT_TRUE(ahead.isStale(f.clock.nowUtc() + 6h + 1min, 6h));
  f.store(ahead);
  auto refetch = f.getOrRefresh();
  EXPECT_EQ(f.backend->requests, 2);
  f.backend->reply(manifestOf("0.4.0"));
  runTask(refetch.get());

  // A null line means the row must be ignored without printing anything.
  struct Case {
    const char* stored;
    const char* line;
  };
  const Case cases[] = {
      {R"({"schema":"quellmark.client-update-cache.v2"})",
       "[CLIENT-UPDATE] corrupt manifest cache discarded: FormatException"},
      {"{not json", "[CLIENT-UPDATE] corrupt manifest cache discarded: FormatException"},
      {R"({"schema":"quellmark.client-update-cache.v1","manifest":{}})",
       "[CLIENT-UPDATE] corrupt manifest cache discarded: FormatException"},
      {"[1,2]", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // Emptied for every row, so that a line from the previous row cannot satisfy this one.
    f.printed.clear();
    f.vault->values[kCacheKey] = QString::fromUtf8(c.stored);
    EXPECT_EQ(f.stored(), std::nullopt) << c.stored;
    EXPECT_EQ(f.printed, c.line ? QStringList{QString::fromUtf8(c.line)} : QStringList{})
        << c.stored;
    // Despite the word "discarded" in the message, reading leaves the stored text as it was.
    EXPECT_EQ(f.vault->values.at(kCacheKey), QString::fromUtf8(c.stored));
  }
  f.printed.clear();
  f.vault->failOnce(VaultOp::read, kCacheKey);
  // A failed read counts as nothing stored and is not thrown to the caller.
  EXPECT_EQ(f.stored(), std::nullopt);
  EXPECT_EQ(f.printed,
            QStringList{QStringLiteral(
                "[CLIENT-UPDATE] failed to read manifest cache: SecureStorageException")});
}

TEST(ClientUpdateManifestRepositoryTest, SkippedVersionAndFirstDetection) {
  Fixture f;
  EXPECT_FALSE(runTask(f.repository->ignoreVersion(QStringLiteral("   "))));
  // A blank version is refused before anything reaches the vault.
  EXPECT_TRUE(f.vault->keysOf(VaultOp::write).empty());
  EXPECT_EQ(runTask(f.repository->readIgnoredVersion()), std::nullopt);
  EXPECT_TRUE(runTask(f.repository->ignoreVersion(QStringLiteral(" 0.4.0 "))));
  EXPECT_EQ(runTask(f.repository->readIgnoredVersion()), QStringLiteral("0.4.0"));
  f.vault->failOnce(VaultOp::write, QString::fromLatin1(kClientUpdateIgnoredVersionKey));
  // A failed write is reported as false, not as an exception.
  EXPECT_FALSE(runTask(f.repository->ignoreVersion(QStringLiteral("0.5.0"))));

  const UtcMicros first = f.clock.nowUtc();
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral("0.4.0"))), first);
  f.clock.advance(24h);
  // The version is trimmed before the lookup, so this finds the existing record and returns the
  // time from a day earlier.
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral(" 0.4.0"))), first);
  // Another version replaces the one remembered.
  const UtcMicros later = f.clock.nowUtc();
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral("0.5.0"))), later);
  f.clock.advance(24h);
  // There is one record, not one per version: 0.5.0 displaced 0.4.0, which now counts as newly
  // detected.
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral("0.4.0"))),
            f.clock.nowUtc());
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral(""))), std::nullopt);
  // Unreadable records are recorded afresh.
  f.vault->values[QString::fromLatin1(kClientUpdateDetectedAtKey)] = QStringLiteral("{oops");
  // Moves the clock off the time just recorded for 0.4.0, so the check below can tell a new record
  // from the old one.
  f.clock.advance(1s);
  EXPECT_EQ(runTask(f.repository->readOrRecordFirstDetectedAt(QStringLiteral("0.4.0"))),
            f.clock.nowUtc());
}

TEST(ClientUpdateManifestRepositoryTest, TheStoredTimeKeepsMicrosecondsWhenPresent) {
  Fixture f;
  // 1234us is 1ms and 234us, so the fraction needs six digits, .001234, where a whole millisecond
  // is written with three.
  Entry e = entryAt(UtcMicros{std::chrono::seconds{1'700'000'000}} + 1'234us);
  EXPECT_EQ(e.toJson()["fetchedAt"], "2023-11-14T22:13:20.001234Z");
  EXPECT_EQ(Entry::fromJson(e.toJson()), e.copyWith());
}

}  // namespace
}  // namespace qm::client::vpn
