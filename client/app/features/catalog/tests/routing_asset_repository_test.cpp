// The verified routing asset cache on a temporary base, a virtual clock and
// a scripted downloader: what is used, downloaded, rolled back to, deleted
// and kept.

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "client/app/features/catalog/data/routing_asset_repository.hpp"
#include "client/app/features/catalog/tests/routing_asset_fixture.hpp"
#include "client/core/errors.hpp"
#include "client/core/iso8601.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::catalog {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using client::testing::runTask;
using testing::routingAssetFixture;
using Status = RoutingAssetPrepareStatus;
using namespace std::chrono_literals;

// The text must be a valid instant: the parsed optional is dereferenced unchecked.
UtcInstant at(const char* iso) {
  return *parseIso8601(QString::fromLatin1(iso));
}

// Expected hashes are computed from these bytes, so editing a document needs no new hash here. The
// tests still count on version 7 having two domain suffixes and containing the text "market.test".
const QByteArray kCurrent = routingAssetFixture("ru-smart-7.json");
const QByteArray kRollback = routingAssetFixture("ru-smart-6.json");
const QString kCurrentUrl = "https://downloads.quellmark.example/routing/ru-smart/7.json";
const QString kRollbackUrl = "https://downloads.quellmark.example/routing/ru-smart/6.json";

// A complete descriptor: at the fixture's noon start version 7 is fresh, while rollback version 6
// expired twelve hours earlier. Both windows last 24 hours, equal to the maxAgeSec of 86400. Tests
// that need a fresh rollback move both of its dates together.
RoutingAssetDescriptor descriptor() {
  return RoutingAssetDescriptor{
      .assetSetId = QStringLiteral("ru-smart"),
      .version = 7,
      .sha256 = routingAssetSha256Hex(kCurrent),
      .downloadUrl = kCurrentUrl,
      .rollbackVersion = 6,
      .rollbackSha256 = routingAssetSha256Hex(kRollback),
      .rollbackDownloadUrl = kRollbackUrl,
      .publishedAt = at("2030-01-01T00:00:00Z"),
      .expiresAt = at("2030-01-02T00:00:00Z"),
      .rollbackPublishedAt = at("2029-12-31T00:00:00Z"),
      .rollbackExpiresAt = at("2030-01-01T00:00:00Z"),
      .maxAgeSec = 86400,
      .updateChannel = QStringLiteral("stable"),
  };
}

class RoutingAssetRepositoryTest : public ::testing::Test {
 protected:
  QTemporaryDir temp{QDir::tempPath() + QStringLiteral("/qm-routing-assets-XXXXXX")};
  fs::path root = fs::path(temp.path().toStdString());
  // Not created here, so a test can tell from its absence that the repository wrote nothing.
  fs::path base = root / "routing-assets";
  VirtualScheduler clock{std::chrono::system_clock::time_point(at("2030-01-01T12:00:00Z"))};
  // Answers by address; an address without an answer fails like a 404.
  std::map<QString, QByteArray> bodies{{kCurrentUrl, kCurrent}, {kRollbackUrl, kRollback}};
  std::vector<QString> downloads;
  std::function<void(const QString&)> onDownload;
  // Declared last because the downloader uses the members above it through this.
  RoutingAssetRepository repo{clock,
                              [this](QString uri) -> QCoro::Task<QByteArray> {
                                // Recorded before anything can fail, so downloads counts attempts,
                                // not successes. The hook runs before the lookup and can therefore
                                // still change the clock or the bodies for this very download.
                                downloads.push_back(uri);
                                if (onDownload) onDownload(uri);
                                const auto it = bodies.find(uri);
                                if (it == bodies.end()) {
                                  throw RoutingAssetUnavailableException(QStringLiteral(
                                      "routing asset download failed with HTTP 404"));
                                }
                                co_return QByteArray(it->second);
                              },
                              base};

  // Runs the prepare to its end; an exception from the repository comes out of this call, which
  // the tests with require set rely on.
  RoutingAssetPrepareResult prepare(const RoutingAssetDescriptor& d, bool require = false) {
    return runTask(repo.prepareGeoAssets(d, require));
  }
  // The cache layout is set id, then version, then the SHA-256 of the content as file name. The
  // bytes given here only choose the name; a test may put other content there to imitate damage.
  fs::path cacheFile(std::int64_t version, const QByteArray& bytes) const {
    return base / "ru-smart" / std::to_string(version) /
           (routingAssetSha256Hex(bytes).toStdString() + ".json");
  }
  // Binary mode keeps the bytes, and so their hash, unchanged on every platform. No manifest is
  // written beside the file, so tests that expect a placed file to be used also show that it is
  // accepted without one.
  void place(const fs::path& file, const QByteArray& bytes) const {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(bytes.constData(), bytes.size());
  }
};

TEST_F(RoutingAssetRepositoryTest, AnIncompleteDescriptorTouchesNothing) {
  auto d = descriptor();
  d.downloadUrl.reset();
  // Even with require set, a missing download address gives a notConfigured result and not an
  // exception.
  const auto r = prepare(d, true);
  EXPECT_EQ(r.status, Status::notConfigured);
  EXPECT_EQ(r.toJson().dump(), R"({"status":"notConfigured"})");
  EXPECT_TRUE(downloads.empty());
  EXPECT_FALSE(fs::exists(base));
}

TEST_F(RoutingAssetRepositoryTest, DownloadsOnceThenServesTheVerifiedCache) {
  auto r = prepare(descriptor());
  ASSERT_EQ(r.status, Status::currentDownloaded) << r.errorMessage.value_or("").toStdString();
  const fs::path file = cacheFile(7, kCurrent);
  EXPECT_EQ(r.filePath, QString::fromStdString(file.string()));
  EXPECT_EQ(r.cachedAt, at("2030-01-01T12:00:00Z"));
  EXPECT_EQ(r.preparedAt, r.cachedAt);
  std::ifstream manifest(file.string() + ".manifest.json");
  std::string text((std::istreambuf_iterator<char>(manifest)), {});
  // Compared as exact text, so the key order, the lack of spaces and the three-digit fraction of
  // cached_at are all pinned.
  EXPECT_EQ(text, R"({"schema":"quellmark.routing-asset-cache.v1","asset_set_id":"ru-smart",)"
                  R"("version":7,"sha256":")" +
                      routingAssetSha256Hex(kCurrent).toStdString() +
                      R"(","cached_at":"2030-01-01T12:00:00.000Z"})");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  // The mask keeps just the nine permission bits, so a setgid bit inherited from the parent folder
  // cannot upset the comparison with owner-only access.
  EXPECT_EQ(fs::status(base).permissions() & fs::perms::all, fs::perms::owner_all);

  // From here the clock reads 13:30. The second prepare must leave cachedAt at the download time
  // and move only preparedAt.
  clock.advance(90min);
  r = prepare(descriptor());
  EXPECT_EQ(r.status, Status::currentCached);
  EXPECT_EQ(downloads.size(), 1u);
  EXPECT_EQ(r.cachedAt, at("2030-01-01T12:00:00Z"));
  EXPECT_EQ(r.preparedAt, at("2030-01-01T13:30:00Z"));
  EXPECT_EQ(repo.lastPrepareResult()->status, Status::currentCached);
  const Json diag = r.toDiagnosticsJson();
  // Published at 00:00 and read at 13:30 gives 13.5 x 3600 = 48600 seconds; cached at 12:00 gives
  // 1.5 x 3600 = 5400.
  EXPECT_EQ(diag["asset_age_seconds"], 48600);
  EXPECT_EQ(diag["cache_age_seconds"], 5400);
  EXPECT_EQ(diag["verified_local_file"], true);
  EXPECT_EQ(diag["domain_suffix_count"], 2);
  EXPECT_EQ(r.toTelemetryJson().dump(),
            R"({"status":"currentCached","profile":"ru-smart","currentVersion":7,)"
            R"("currentAge":48600,"failureClass":"none"})");

  repo.clearCache();
  EXPECT_FALSE(repo.lastPrepareResult());
  EXPECT_FALSE(fs::exists(base));
  // The old result still names its file, yet the flag turns false, so it reflects the disk at the
  // time of the call and not at the time of the prepare.
  EXPECT_EQ(r.toDiagnosticsJson()["verified_local_file"], false);
  // Clearing again, with the folder already gone, must be harmless.
  EXPECT_NO_THROW(repo.clearCache());
}

// An expired current version is not even requested, although the downloader could serve it:
// downloads stays empty. The result is a usable rollback but still carries the reason why version
// 7 was passed over.
TEST_F(RoutingAssetRepositoryTest, AnExpiredCurrentAssetFallsBackToAFreshCachedRollback) {
  auto d = descriptor();
  d.publishedAt = at("2029-12-30T00:00:00Z");
  d.expiresAt = at("2029-12-31T00:00:00Z");
  d.rollbackPublishedAt = at("2030-01-01T06:00:00Z");
  d.rollbackExpiresAt = at("2030-01-02T06:00:00Z");
  place(cacheFile(6, kRollback), kRollback);
  const auto r = prepare(d);
  ASSERT_EQ(r.status, Status::rollbackCached);
  // version names the file actually used, while currentVersion keeps the one the descriptor asked
  // for.
  EXPECT_EQ(r.version, 6);
  EXPECT_EQ(r.currentVersion, 7);
  EXPECT_EQ(r.sha256, routingAssetSha256Hex(kRollback));
  EXPECT_EQ(r.errorType, "RoutingAssetUnavailableException");
  EXPECT_EQ(r.errorMessage, "routing asset is expired: expires_at=2029-12-31T00:00:00.000Z");
  EXPECT_TRUE(downloads.empty());
  EXPECT_EQ(r.toTelemetryJson()["fallbackVersion"], 6);
  EXPECT_EQ(r.toTelemetryJson()["failureClass"], "expired");
}

// The default rollback expired at midnight, so once the current download fails nothing is left.
// Without require that is an unavailable result naming version 7 and no file; with require it is
// an exception giving the rollback's expiry first and the current failure after it.
TEST_F(RoutingAssetRepositoryTest, NotFoundWithAnExpiredRollbackIsUnavailable) {
  bodies.erase(kCurrentUrl);
  clock.advance(0ms);
  const auto r = prepare(descriptor());
  EXPECT_EQ(r.status, Status::unavailable);
  EXPECT_EQ(r.version, 7);
  EXPECT_FALSE(r.filePath);
  EXPECT_EQ(r.toTelemetryJson()["failureClass"], "not_found");
  try {
    prepare(descriptor(), true);
    FAIL() << "no refusal";
  } catch (const RoutingAssetUnavailableException& e) {
    EXPECT_EQ(e.message(),
              "routing asset unavailable and rollback is expired: routing rollback asset is "
              "expired: rollback_expires_at=2030-01-01T00:00:00.000Z; current failure: routing "
              "asset download failed with HTTP 404");
  }
  // A raise leaves the last returned result in place.
  EXPECT_EQ(repo.lastPrepareResult()->status, Status::unavailable);
}

TEST_F(RoutingAssetRepositoryTest, ARollbackIsDownloadedWhenTheCurrentOneFails) {
  auto d = descriptor();
  // The rollback stays fresh until 13:00, one hour after the fixture's start.
  d.rollbackPublishedAt = at("2029-12-31T13:00:00Z");
  d.rollbackExpiresAt = at("2030-01-01T13:00:00Z");
  bodies[kCurrentUrl] = kRollback;  // the wrong document
  const auto r = prepare(d);
  ASSERT_EQ(r.status, Status::rollbackDownloaded);
  EXPECT_TRUE(r.errorMessage->startsWith("routing asset sha256 mismatch: expected="));
  EXPECT_EQ(r.toTelemetryJson()["failureClass"], "hash_mismatch");
  EXPECT_TRUE(fs::exists(cacheFile(6, kRollback)));

  // Nothing usable at all: the current failure is named.
  bodies.clear();
  // The first half left version 6 in the cache. Without this clearing, the second prepare could be
  // served from there and would not throw.
  repo.clearCache();
  try {
    prepare(d, true);
    FAIL() << "no refusal";
  } catch (const RoutingAssetUnavailableException& e) {
    EXPECT_EQ(e.message(),
              "routing asset unavailable and no verified rollback cache exists: routing asset "
              "download failed with HTTP 404");
  }
}

// A rollback that expires while it downloads is not written, and with
// requireAsset its expiry is the error, not swallowed by the download step.
TEST_F(RoutingAssetRepositoryTest, ARollbackThatExpiresWhileDownloadingIsNotUsed) {
  auto d = descriptor();
  d.rollbackPublishedAt = at("2029-12-31T13:00:00Z");
  d.rollbackExpiresAt = at("2030-01-01T13:00:00Z");
  bodies.erase(kCurrentUrl);
  onDownload = [&](const QString& uri) {
    // Moves the clock from 12:00 to 14:00 during the download, past the 13:00 expiry, so a
    // freshness check made only before the download would miss it.
    if (uri == kRollbackUrl) clock.advance(2h);
  };
  const auto r = prepare(d);
  EXPECT_EQ(r.status, Status::unavailable);
  // Without require, the reported error remains the failure of the current version; the rollback's
  // expiry is not mentioned.
  EXPECT_EQ(r.errorMessage, "routing asset download failed with HTTP 404");
  EXPECT_FALSE(fs::exists(cacheFile(6, kRollback)));

  // The fixture's clock now stands at 14:00, where the rollback would be expired before its
  // download began. A second clock starting at noon repeats the expiry in mid-download.
  VirtualScheduler later{std::chrono::system_clock::time_point(at("2030-01-01T12:00:00Z"))};
  RoutingAssetRepository required{later,
                                  [&](QString uri) -> QCoro::Task<QByteArray> {
                                    // A failure of another exception type shows up in the final
                                    // message with its type name in front, unlike the plain text
                                    // of the 404 case.
                                    if (uri != kRollbackUrl)
                                      throw SocketException(QStringLiteral("refused"));
                                    later.advance(2h);
                                    co_return kRollback;
                                  },
                                  base};
  try {
    runTask(required.prepareGeoAssets(d, true));
    FAIL() << "no refusal";
  } catch (const RoutingAssetUnavailableException& e) {
    EXPECT_EQ(e.message(),
              "routing asset unavailable and rollback is expired: routing rollback asset is "
              "expired: rollback_expires_at=2030-01-01T13:00:00.000Z; current failure: "
              "SocketException: refused");
  }
}

TEST_F(RoutingAssetRepositoryTest, ATamperedCacheFileIsDeletedAndDownloadedAgain) {
  const fs::path file = cacheFile(7, kCurrent);
  QByteArray tampered = kCurrent;
  // Swaps one letter and keeps the length, so a size comparison would not notice; the hash has to.
  tampered.replace("market.test", "marker.test");
  place(file, tampered);
  const auto r = prepare(descriptor());
  EXPECT_EQ(r.status, Status::currentDownloaded);
  // One download, of the current address: a damaged cache file leads to a fresh copy, not to the
  // rollback.
  EXPECT_EQ(downloads, (std::vector<QString>{kCurrentUrl}));
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(QByteArray::fromStdString(text), kCurrent);
  EXPECT_TRUE(fs::exists(file.string() + ".manifest.json"));
}

TEST_F(RoutingAssetRepositoryTest, ADownloadKeepsOnlyTheCurrentAndRollbackVersions) {
  // Version 5 is neither the current 7 nor the rollback 6 and must go. "latest" is not a version
  // number and must stay.
  for (const char* name : {"5", "6", "latest"}) fs::create_directories(base / "ru-smart" / name);
  // The name looks like an old version, but this is a regular file, and pruning must leave it
  // alone.
  place(base / "ru-smart" / "12", "not a folder");
  ASSERT_EQ(prepare(descriptor()).status, Status::currentDownloaded);
  EXPECT_FALSE(fs::exists(base / "ru-smart" / "5"));
  for (const char* name : {"6", "7", "latest", "12"})
    EXPECT_TRUE(fs::exists(base / "ru-smart" / name)) << name;
}

TEST_F(RoutingAssetRepositoryTest, ExpiresAtItselfIsFreshAndOneMicrosecondLaterIsNot) {
  place(cacheFile(7, kCurrent), kCurrent);
  const auto d = descriptor();
  struct Case {
    UtcInstant now;
    Status status;
  };
  // The bound is inclusive: a clock equal to expiresAt still accepts the cached file, and the
  // smallest step beyond refuses it. The rollback expired a day earlier, so it cannot step in.
  for (const Case& c : {Case{at("2030-01-02T00:00:00Z"), Status::currentCached},
                        Case{at("2030-01-02T00:00:00.000001Z"), Status::unavailable}}) {
    VirtualScheduler edge{std::chrono::system_clock::time_point(c.now)};
    // No downloader is given, since neither case may get as far as a download.
    RoutingAssetRepository r{edge, nullptr, base};
    const auto result = runTask(r.prepareGeoAssets(d, false));
    EXPECT_EQ(result.status, c.status);
    if (c.status == Status::unavailable) {
      EXPECT_EQ(result.errorMessage,
                "routing asset is expired: expires_at=2030-01-02T00:00:00.000Z");
    }
  }
}

// Set ids that could name something outside the cache never reach the disk,
// even when the download verifies: a folder "5" beside the base (which
// pruning ".." would remove) and a canary where the cache read of ".." would
// look (and delete it, since it does not hash to its name) survive.
TEST_F(RoutingAssetRepositoryTest, UnsafeIdentitiesReachNoFile) {
  fs::create_directories(root / "5");
  // The base has to exist for base/.. to lead to root, which the canary's path depends on.
  fs::create_directories(base);
  // On Windows con and lpt3 name devices in either case and even with an extension, a colon has a
  // special meaning in paths, and a trailing dot is dropped.
  for (const char* id : {"..", "a:b", "con", "CON.json", "lpt3", "x.", ".hidden", ""}) {
    SCOPED_TRACE(id);
    Json doc = testing::routingAssetFixtureJson("ru-smart-7.json");
    for (const char* key : {"schema", "formats", "source_proof"}) doc.erase(key);
    doc["profile_id"] = id;
    const QByteArray bytes = testing::bytesOf(doc);
    auto d = descriptor();
    d.assetSetId = QString::fromLatin1(id);
    // The hash is taken from the altered document, which also carries the same id, so neither a
    // hash nor a profile mismatch can explain the refusal.
    d.sha256 = routingAssetSha256Hex(bytes);
    bodies[kCurrentUrl] = bytes;
    // For ".." this is root/7/<hash>.json, outside the cache. Its content does not match the hash
    // in its name, so a cache read that reached it would treat it as damaged.
    const fs::path canary = base / id / "7" / (d.sha256->toStdString() + ".json");
    if (std::string(id) == "..") place(canary, "canary");
    const auto r = prepare(d);
    EXPECT_EQ(r.status, Status::unavailable);
    EXPECT_EQ(r.errorMessage, "routing asset identity is not a safe path");
    if (std::string(id) == "..") {
      EXPECT_TRUE(fs::exists(canary));
    }
    EXPECT_TRUE(fs::exists(root / "5"));
  }
  auto d = descriptor();
  // The hashes become file names, so they belong to the identity too. A bad rollback hash refuses
  // the whole descriptor, although its current part is sound.
  d.rollbackSha256 = QStringLiteral("../../canary");
  EXPECT_EQ(prepare(d).errorMessage, "routing asset identity is not a safe path");
  EXPECT_TRUE(downloads.empty());
  // Holds for the whole run of ids: no set folder, asset or temporary file was left in the base.
  EXPECT_TRUE(fs::is_empty(base));
  // Inner dots, dashes and underscores are allowed, and "console" passes because it merely begins
  // with a device name.
  EXPECT_TRUE(isSafeRoutingAssetFolderName("ru-smart.v2_1"));
  EXPECT_TRUE(isSafeRoutingAssetFolderName("console"));
}

}  // namespace
}  // namespace qm::client::catalog
