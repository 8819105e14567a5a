// The catalogue's vault cache: what is read back meets the snapshot's rules
// or goes, the tag and the fetched-at time go on their own, and a failed
// write leaves nothing behind.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using namespace std::chrono_literals;

// Drives VpnCatalogCache over an in-memory vault and a clock the test sets, mostly seeding the
// three keys directly and then checking both what a read returns and which keys remain. The reads
// differ in reach: a bad snapshot takes all three keys with it, while a bad tag or time goes
// alone. The cacheInvalidated flag is shared state that a bad snapshot or a failed write sets, and
// while it is set readCache and readFetchedAt return nothing. Loops that cause such failures
// therefore reset it in each round.
const QString kSnapshot = QString::fromLatin1(kVpnCatalogSnapshotKey);
const QString kEtag = QString::fromLatin1(kVpnCatalogEtagKey);
const QString kFetchedAt = QString::fromLatin1(kVpnCatalogFetchedAtKey);

// Passes the snapshot's rules as it stands, so a test that changes one field or repeats an id has
// only that fault.
Json cachedServerJson(const std::string& id) {
  return {{"id", id},
          {"display_name", id},
          {"country_code", "DE"},
          {"city", "Berlin"},
          {"protocols", {"amneziawg"}}};
}

// Also serves as the expected text of a write, so the wrapper object and the compact dump must
// match what writeCache stores character for character.
QString snapshotText(const Json& servers) {
  return QString::fromStdString(Json{{"servers", servers}}.dump());
}

class VpnCatalogCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  UtcMicros now = UtcMicros{std::chrono::seconds{1'800'000'000}};
  // Declared after vault because members are initialised in order and the cache takes the pointer
  // here. The clock reads now at each call, not once.
  VpnCatalogCache cache{vault, [this] { return now; }};

  // A complete, valid cache of one server.
  void storeValidCache() {
    // Writes to the vault directly, so cacheInvalidated keeps whatever value an earlier step left.
    vault->values[kSnapshot] = snapshotText(Json::array({cachedServerJson("de-1")}));
    vault->values[kEtag] = QStringLiteral("\"v1\"");
    vault->values[kFetchedAt] = formatIso8601Utc(now - 60s);
  }
  bool has(const QString& key) const { return vault->values.count(key) > 0; }
};

TEST_F(VpnCatalogCacheTest, AnInvalidSnapshotGoesWithAllThreeKeys) {
  Json tooMany = Json::array();
  // The ids s-0 to s-2048 are all different, so the count of 2049 is the fault and not a
  // duplicate.
  for (int i = 0; i < 2049; ++i) tooMany.push_back(cachedServerJson("s-" + std::to_string(i)));
  Json loadText = cachedServerJson("de-1");
  loadText["load_percent"] = "55";
  // In turn: too many servers, a repeated id, a bare string among the servers, a number held as
  // text, and JSON cut short. One bad entry is enough to lose the whole snapshot, even beside a
  // valid one.
  const QString invalid[] = {
      snapshotText(tooMany),
      snapshotText(Json::array({cachedServerJson("de-1"), cachedServerJson("de-1")})),
      snapshotText(Json::array({cachedServerJson("de-1"), "de-2"})),
      snapshotText(Json::array({loadText})),
      QStringLiteral("{\"servers\": ["),
  };
  for (const QString& text : invalid) {
    SCOPED_TRACE(text.left(80).toStdString());
    storeValidCache();
    vault->values[kSnapshot] = text;
    // The round before left this set, and readCache would then return nothing without looking at
    // the new text.
    cache.cacheInvalidated = false;
    EXPECT_EQ(runTask(cache.readCache()), std::nullopt);
    // The tag and time were valid but go too; a tag without its snapshot would invite a 304 that
    // nothing can answer.
    EXPECT_TRUE(vault->values.empty());
    EXPECT_TRUE(cache.cacheInvalidated);
  }
}

TEST_F(VpnCatalogCacheTest, AValidCacheReadsBackAndAnEmptyOneDeletesNothing) {
  storeValidCache();
  const auto snapshot = runTask(cache.readCache());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->servers.at(0).id(), "de-1");
  EXPECT_EQ(runTask(cache.readStoredEtag()), QStringLiteral("\"v1\""));
  EXPECT_EQ(runTask(cache.readFetchedAt()), now - 60s);

  // An empty text counts as no cache, not as a damaged one: nothing is deleted and the flag stays
  // clear.
  vault->values[kSnapshot] = QString();
  EXPECT_EQ(runTask(cache.readCache()), std::nullopt);
  EXPECT_EQ(vault->values.size(), 3u);
  EXPECT_FALSE(cache.cacheInvalidated);
}

TEST_F(VpnCatalogCacheTest, TagAndFetchedAtAreDroppedAlone) {
  struct Case {
    const char* name;
    QString key;
    QString stored;
    bool kept;
  };
  // Both limits are inclusive: 300 s ahead and 512 characters are kept, 301 s and 513 are dropped.
  const Case cases[] = {
      {"fetched_at 299 s ahead", kFetchedAt, formatIso8601Utc(now + 299s), true},
      {"fetched_at 300 s ahead", kFetchedAt, formatIso8601Utc(now + 300s), true},
      {"fetched_at 301 s ahead", kFetchedAt, formatIso8601Utc(now + 301s), false},
      {"fetched_at unreadable", kFetchedAt, QStringLiteral("yesterday"), false},
      {"ETag of 512 characters", kEtag, QString(512, u'e'), true},
      {"ETag of 513 characters", kEtag, QString(513, u'e'), false},
      {"ETag of two lines", kEtag, QStringLiteral("a\nb"), false},
      {"ETag blank", kEtag, QStringLiteral("  "), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeValidCache();
    vault->values[c.key] = c.stored;
    if (c.key == kEtag) {
      EXPECT_EQ(runTask(cache.readStoredEtag()).has_value(), c.kept);
    } else {
      EXPECT_EQ(runTask(cache.readFetchedAt()).has_value(), c.kept);
    }
    EXPECT_EQ(has(c.key), c.kept);
    EXPECT_TRUE(has(kSnapshot));
    // Also shows that dropping a tag or a time does not set cacheInvalidated, which would make
    // this read come back empty.
    EXPECT_TRUE(runTask(cache.readCache()).has_value());
  }
}

TEST_F(VpnCatalogCacheTest, WritesTheThreeKeysAndLeavesNothingWhenAStepFails) {
  const auto snapshot = VpnCatalogSnapshot::fromJson(Json{{"servers", {cachedServerJson("de-1")}}});
  // The blanks around the tag are trimmed, but the quotes belong to it and are stored.
  runTask(cache.writeCache(snapshot, QStringLiteral(" \"v2\" "), now));
  EXPECT_EQ(vault->values.at(kSnapshot), snapshotText(snapshot.toJson()["servers"]));
  EXPECT_EQ(vault->values.at(kEtag), QStringLiteral("\"v2\""));
  EXPECT_EQ(vault->values.at(kFetchedAt), formatIso8601Utc(now));

  // A tag that does not normalise leaves no tag.
  runTask(cache.writeCache(snapshot, QString(513, u'e'), now));
  // The "v2" of the write before is gone as well, so no old tag stands beside the new snapshot.
  EXPECT_FALSE(has(kEtag));

  // The last pair fails a delete although "v3" is a valid tag, so a write removes the old tag
  // before storing the new one.
  for (const auto& [op, key] :
       {std::pair{VaultOp::write, kSnapshot}, std::pair{VaultOp::write, kFetchedAt},
        std::pair{VaultOp::deleteKey, kEtag}}) {
    SCOPED_TRACE(key.toStdString());
    storeValidCache();
    cache.cacheInvalidated = false;
    // Fails a single time, so the clean-up after the error can still delete that same key and
    // leave the vault empty.
    vault->failOnce(op, key);
    EXPECT_THROW(runTask(cache.writeCache(snapshot, QStringLiteral("\"v3\""), now)),
                 secure_storage::SecureStorageException);
    EXPECT_TRUE(vault->values.empty());
    EXPECT_TRUE(cache.cacheInvalidated);
  }
}

TEST_F(VpnCatalogCacheTest, InvalidatedReadsGiveNoneWithoutTheVault) {
  storeValidCache();
  cache.cacheInvalidated = true;
  vault->failAlways(VaultOp::read, kSnapshot);
  vault->failAlways(VaultOp::read, kFetchedAt);
  EXPECT_EQ(runTask(cache.readCache()), std::nullopt);
  EXPECT_EQ(runTask(cache.readFetchedAt()), std::nullopt);
  // The tag is the fetch's to skip.
  EXPECT_EQ(runTask(cache.readStoredEtag()), QStringLiteral("\"v1\""));
  EXPECT_EQ(vault->values.size(), 3u);

  // A delete that fails is logged and the other keys still go.
  vault->failOnce(VaultOp::deleteKey, kEtag);
  // Unlike a failed write, this does not throw. Two of the three deletes succeed, which leaves the
  // tag alone.
  runTask(cache.deleteCatalogCache(QStringLiteral("manual connection-state repair")));
  EXPECT_EQ(vault->values.size(), 1u);
  EXPECT_TRUE(has(kEtag));
}

}  // namespace
}  // namespace qm::client::catalog
