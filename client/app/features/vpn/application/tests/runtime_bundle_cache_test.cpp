// The offline runtime bundle cache in the secure vault.

#include "client/app/features/vpn/application/runtime_bundle_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/app/features/vpn/application/tests/bundle_fixture.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::vpn {
namespace {

using runtime::Json;
using namespace std::chrono_literals;
using client::testing::bundleFixture;

// The AmneziaWG fixture (server "fi-hel-03") expiring at `expiresAt`, in `routing`.
QString awgBundle(const char* expiresAt = "2099-01-01T00:00:00Z",
                  const char* routing = "full_tunnel") {
  // Both dates are rewritten together, so a changed expiry does not stretch the bundle's lifetime.
  // For "2020-01-01T12:00:00Z" the issue time becomes 2020-01-01T00:00:00Z, and for the default
  // expiry it becomes 2098-12-31T12:00:00Z.
  auto j = bundleFixture("amneziawg.json");
  // Twelve hours of life, as the fixture has, ending at `expiresAt`.
  const auto end = parseIso8601(QString::fromLatin1(expiresAt));
  j["issued_at"] = formatIso8601Utc(*end - std::chrono::hours{12}).toStdString();
  j["expires_at"] = expiresAt;
  j["routing"]["mode"] = routing;
  return QString::fromStdString(j.dump());
}

class RuntimeBundleCacheTest : public ::testing::Test {
 protected:
  // The test keeps its own handle on the storage beneath the vault, so it can plant records,
  // inject failures and look at what was written without going through the cache.
  std::shared_ptr<secure_storage::InMemorySecureStorage> storage =
      std::make_shared<secure_storage::InMemorySecureStorage>();
  // 1,800,000,000 seconds is 2027-01-15T08:00:00Z. The cache asks for the time through a lambda
  // that reads this member, so a test moves time by assigning to it.
  UtcMicros now = UtcMicros{std::chrono::seconds{1'800'000'000}};
  RuntimeBundleCache cache{std::make_shared<secure_storage::PlatformSecureVault>(storage),
                           [this] { return now; }};
  const QString key = QString::fromLatin1(kRuntimeBundleCacheKey);

  // Reads the raw stored text, so looking at the record does not trigger the eviction that
  // `readValid` performs. It throws when nothing is stored, so call it after a successful store.
  Json record() { return Json::parse(storage->values.at(key).toStdString()); }
};

TEST_F(RuntimeBundleCacheTest, StoresUnderBothKeysAndServesTheRoutingModeAskedFor) {
  // Checks the fixture on its own first, so a bundle that no longer parses is reported with the
  // parser's text and not as an unexplained refusal by the cache.
  ASSERT_TRUE(runtimeConfigFromBundleJson(awgBundle()).has_value())
      << runtimeConfigFromBundleJson(awgBundle()).error().text();
  const auto amnezia = QStringLiteral("amneziawg");
  const auto server = QStringLiteral("fi-hel-03");
  ASSERT_TRUE(testing::runTask(
      cache.storeIfValid(awgBundle(), amnezia, QStringLiteral("full_tunnel"), server)));
  const auto r = record();
  EXPECT_EQ(r["schema"], "quellmark.runtime-bundle-cache.v1");
  // One store writes the bundle under two keys: with the routing mode for reads that name one, and
  // without it for reads that pass no mode.
  EXPECT_TRUE(r["entries"].contains("fi-hel-03|amneziawg|full_tunnel"));
  EXPECT_TRUE(r["entries"].contains("fi-hel-03|amneziawg"));

  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, server, QStringLiteral("full_tunnel"))),
            awgBundle());
  // The entry without a mode must not answer here: a bundle stored for the full tunnel is not a
  // substitute when the smart tunnel is asked for by name.
  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, server, QStringLiteral("smart_tunnel"))),
            std::nullopt);
  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, server, std::nullopt)), awgBundle());
  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, QStringLiteral("other"), std::nullopt)),
            std::nullopt);
}

TEST_F(RuntimeBundleCacheTest, RefusesBundlesThatCannotStartAConnect) {
  // The last row is well-formed and fails on its date alone, as the fixture's clock stands in
  // 2027. The label is printed with a failure to tell the rows apart.
  const std::vector<std::pair<const char*, QString>> cases{
      {"blank", QStringLiteral("  ")},
      {"not JSON", QStringLiteral("{")},
      {"expired", awgBundle("2020-01-01T12:00:00Z")},
  };
  for (const auto& [label, text] : cases) {
    EXPECT_FALSE(testing::runTask(cache.storeIfValid(text, QStringLiteral("amneziawg"),
                                                     QStringLiteral("full_tunnel"),
                                                     QStringLiteral("fi-hel-03"))))
        << label;
  }
  // Refusal has to leave the vault untouched; not even a record without entries may appear under
  // the key.
  EXPECT_FALSE(storage->values.contains(key));
}

TEST_F(RuntimeBundleCacheTest, ExpiredBundlesAreEvictedOnRead) {
  // The bundle is valid when stored, since the clock reads January 2027 and the expiry is June
  // 2028. It lapses when the clock jumps past that date below.
  ASSERT_TRUE(testing::runTask(
      cache.storeIfValid(awgBundle("2028-06-01T00:00:00Z"), QStringLiteral("amneziawg"),
                         QStringLiteral("full_tunnel"), QStringLiteral("fi-hel-03"))));
  now = UtcMicros{std::chrono::seconds{1'900'000'000}};  // 2030
  EXPECT_EQ(testing::runTask(cache.readValid(QStringLiteral("amneziawg"),
                                             QStringLiteral("fi-hel-03"), std::nullopt)),
            std::nullopt);
  // With no valid bundle left, the whole record is removed from the vault and not kept as an empty
  // shell.
  EXPECT_FALSE(storage->values.contains(key));
}

TEST_F(RuntimeBundleCacheTest, OlderBareBundleStillServes) {
  // The value is the bundle text itself, without schema, `latest` or `entries`. The read has to
  // recognise that form and still match the protocol and the server asked for.
  storage->values[key] = awgBundle();
  EXPECT_EQ(testing::runTask(cache.readValid(QStringLiteral("amneziawg"),
                                             QStringLiteral("fi-hel-03"), std::nullopt)),
            awgBundle());
}

TEST_F(RuntimeBundleCacheTest, VaultFailuresAnswerNothing) {
  // Storing reads the present record before it writes, so a single failed read is enough to stop
  // it. The storage error becomes a plain false and does not escape from the task.
  storage->failOnce(secure_storage::InMemorySecureStorage::Operation::read);
  EXPECT_FALSE(testing::runTask(cache.storeIfValid(awgBundle(), QStringLiteral("amneziawg"),
                                                   QStringLiteral("full_tunnel"),
                                                   QStringLiteral("fi-hel-03"))));
}

// Rescue (XHTTP) bundles are neither stored nor served, even when an older
// version left one in the vault.
TEST_F(RuntimeBundleCacheTest, RescueBundlesAreNeverStoredOrServed) {
  auto j = bundleFixture("xray-native.json");
  j["xray"]["transport"] = Json{{"network", "xhttp"}, {"path", "/rescue"}};
  j["xray"]["flow"] = "";
  const QString rescue = QString::fromStdString(j.dump());
  const auto config = runtimeConfigFromBundleJson(rescue);
  // Proves that the altered bundle still parses, so the refusals that follow come from its
  // transport and not from a malformed configuration.
  ASSERT_TRUE(config.has_value()) << config.error().text();
  const auto reality = QStringLiteral("xray.reality");
  const auto server = QStringLiteral("nl-ams-01");
  EXPECT_FALSE(
      testing::runTask(cache.storeIfValid(rescue, reality, QStringLiteral("full_tunnel"), server)));
  EXPECT_FALSE(storage->values.contains(key));

  // The record is written by hand because the cache itself refuses to store such a bundle. It is
  // offered both as `latest` and under the key without a mode, the two places a read without a
  // mode could take it from.
  Json old = Json::object();
  old["schema"] = "quellmark.runtime-bundle-cache.v1";
  old["latest"] = rescue.toStdString();
  old["entries"] = Json{{"nl-ams-01|xray.reality", rescue.toStdString()}};
  storage->values[key] = QString::fromStdString(old.dump());
  EXPECT_EQ(testing::runTask(cache.readValid(reality, server, std::nullopt)), std::nullopt);
}

// A read that meets an expired bundle drops only the expired entries and
// keeps a usable `latest`.
TEST_F(RuntimeBundleCacheTest, EvictionKeepsTheBundlesStillValid) {
  // This bundle keeps the fixture's own dates and changes just the server, so the two stores fill
  // separate entries. It must outlast the clock's move to 2030 for the test to mean anything.
  auto other = bundleFixture("amneziawg.json");
  other["server"]["server_id"] = "de-fra-01";
  const QString lasting = QString::fromStdString(other.dump());
  const auto amnezia = QStringLiteral("amneziawg");
  ASSERT_TRUE(testing::runTask(cache.storeIfValid(awgBundle("2028-06-01T00:00:00Z"), amnezia,
                                                  QStringLiteral("full_tunnel"),
                                                  QStringLiteral("fi-hel-03"))));
  // The order matters: storing the lasting bundle second makes it `latest`, which the eviction
  // then has to preserve.
  ASSERT_TRUE(testing::runTask(cache.storeIfValid(lasting, amnezia, QStringLiteral("full_tunnel"),
                                                  QStringLiteral("de-fra-01"))));
  now = UtcMicros{std::chrono::seconds{1'900'000'000}};  // 2030
  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, QStringLiteral("fi-hel-03"), std::nullopt)),
            std::nullopt);
  // Taken right after the read for the expired server, so it shows what that one read removed: of
  // four entries, the two for "fi-hel-03" are gone.
  const auto r = record();
  EXPECT_EQ(r["latest"], lasting.toStdString());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r["entries"].items()) keys.push_back(k);
  // Sorted so that the comparison does not depend on the order in which the record lists its
  // entries.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"de-fra-01|amneziawg", "de-fra-01|amneziawg|full_tunnel"}));
  EXPECT_EQ(testing::runTask(cache.readValid(amnezia, QStringLiteral("de-fra-01"), std::nullopt)),
            lasting);
}

}  // namespace
}  // namespace qm::client::vpn
