// The secure vault over the in-memory store: the session's keys, the session
// lock, and the device id's one shared resolution.

#include "client/secure_storage/platform_secure_vault.hpp"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/in_memory_storage.hpp"

namespace qm::client::secure_storage {
namespace {

using qm::client::testing::drainEvents;
using qm::client::testing::runTask;
using Op = InMemorySecureStorage::Operation;

// The store is declared first because members are initialised in declaration order and the vault's
// initialiser uses it.
struct Fixture {
  std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
  PlatformSecureVault vault{store};
};

// All four values differ, so a mix-up of access and refresh, or of their expiry times, shows in a
// comparison.
SessionToStore someSession() {
  return SessionToStore{QStringLiteral("access"), QStringLiteral("refresh"),
                        QStringLiteral("2030-01-01T00:00:00.000Z"),
                        QStringLiteral("2031-01-01T00:00:00.000Z")};
}

int writesOf(const QStringList& calls, const QString& key) {
  return static_cast<int>(calls.count(QStringLiteral("write ") + key));
}

// Runs once with nothing missing and then once for each absent key. The keys are listed in the
// field order of SessionData, so the complete case must give v0 to v3 in that order.
TEST(PlatformSecureVaultTest, ReadSessionNeedsAllFourKeys) {
  const QString keys[] = {QStringLiteral("qm_refresh_token"), QStringLiteral("qm_access_token"),
                          QStringLiteral("qm_refresh_expires_at"),
                          QStringLiteral("qm_access_expires_at")};
  for (int missing = -1; missing < 4; ++missing) {
    Fixture f;
    for (int i = 0; i < 4; ++i) {
      // With missing at -1 no index matches and all four keys are filled.
      if (i != missing) f.store->values[keys[i]] = QStringLiteral("v%1").arg(i);
    }
    const auto session = runTask(f.vault.readSession());
    if (missing < 0) {
      ASSERT_TRUE(session.has_value());
      EXPECT_EQ(*session, (SessionData{QStringLiteral("v0"), QStringLiteral("v1"),
                                       QStringLiteral("v2"), QStringLiteral("v3")}));
    } else {
      EXPECT_FALSE(session.has_value()) << "missing " << keys[missing].toStdString();
    }
  }
}

TEST(PlatformSecureVaultTest, StoreSessionWritesInOrderAndReadsBack) {
  Fixture f;
  runTask(f.vault.storeSession(someSession()));
  // The tokens are written before their expiry times. The list also shows that a successful store
  // deletes nothing first.
  EXPECT_EQ(f.store->calls,
            (QStringList{"write qm_refresh_token", "write qm_access_token",
                         "write qm_refresh_expires_at", "write qm_access_expires_at"}));
  EXPECT_EQ(runTask(f.vault.readSession()),
            (SessionData{QStringLiteral("refresh"), QStringLiteral("access"),
                         QStringLiteral("2031-01-01T00:00:00.000Z"),
                         QStringLiteral("2030-01-01T00:00:00.000Z")}));
}

// Whichever write fails, the old values and those already written must both be gone, while keys
// outside the session set stay untouched.
TEST(PlatformSecureVaultTest, AFailedSessionWriteLeavesNoSessionKeyBehind) {
  // Which write fails, and whether the clean-up fails too.
  const std::pair<int, bool> cases[] = {{0, false}, {2, false}, {3, false}, {2, true}};
  for (const auto& [failingWrite, cleanupFails] : cases) {
    Fixture f;
    // Filling the whole set with old values makes a key that the clean-up misses visible
    // afterwards.
    for (const QString& key : sessionKeySet()) f.store->values[key] = QStringLiteral("old");
    f.store->values[QStringLiteral("qm_local_device_id")] = QStringLiteral("device");
    f.store->values[QStringLiteral("qm_theme")] = QStringLiteral("dark");
    f.store->failOnce(Op::write, std::nullopt, failingWrite);
    if (cleanupFails) {
      // This key is the last of the set, so the clean-up has removed the other seven by the time
      // it fails.
      f.store->failOnce(Op::remove, QStringLiteral("quellmark.vpn.last_runtime_bundle"));
    }
    try {
      runTask(f.vault.storeSession(someSession()));
      ADD_FAILURE() << "the failed write was not reported";
    } catch (const SecureStorageException& e) {
      // The prefix tells the two errors apart: the written keys begin with "qm_", but the key
      // whose deletion fails does not, so an error from the clean-up would not match.
      EXPECT_TRUE(e.message().startsWith(QStringLiteral("store refused qm_"))) << failingWrite;
    }
    for (const QString& key : sessionKeySet()) {
      // The refused deletion leaves this one key in place, so it is left out of the check.
      if (cleanupFails && key == u"quellmark.vpn.last_runtime_bundle") continue;
      EXPECT_EQ(f.store->values.count(key), 0u) << key.toStdString() << " after " << failingWrite;
    }
    EXPECT_EQ(f.store->values.at(QStringLiteral("qm_local_device_id")), u"device");
    EXPECT_EQ(f.store->values.at(QStringLiteral("qm_theme")), u"dark");
  }
}

TEST(PlatformSecureVaultTest, ClearSessionDeletesTheKeySetInOrderAndKeepsTheRest) {
  Fixture f;
  for (const QString& key : sessionKeySet()) f.store->values[key] = QStringLiteral("v");
  f.store->values[QStringLiteral("qm_local_device_id")] = QStringLiteral("device");
  f.store->values[QStringLiteral("qm_settings_v1")] = QStringLiteral("{}");
  runTask(f.vault.clearSession());
  QStringList expected;
  for (const QString& key : sessionKeySet()) expected << QStringLiteral("delete ") + key;
  // Comparing the whole log proves both the order and that clearing makes no other store call.
  EXPECT_EQ(f.store->calls, expected);
  EXPECT_EQ(expected.size(), 8);
  // Ten keys were stored and eight deleted, which leaves the device id and the settings.
  EXPECT_EQ(f.store->values.size(), 2u);
  EXPECT_EQ(runTask(f.vault.getOrCreateDeviceId()), u"device");
}

// The refused key is third in the set, so two deletions succeed and the remaining five keys are
// not tried. The queued read must still run, as one failed job may not block the session lock.
TEST(PlatformSecureVaultTest, AFailedDeleteStopsClearSessionAndLaterOperationsStillRun) {
  Fixture f;
  for (const QString& key : sessionKeySet()) f.store->values[key] = QStringLiteral("v");
  f.store->failOnce(Op::remove, QStringLiteral("qm_access_expires_at"));
  // Queued one after the other: the failure reaches only its own caller.
  auto clear = SharedResult<void>::fromTask(f.vault.clearSession());
  auto read = SharedResult<std::optional<SessionData>>::fromTask(f.vault.readSession());
  EXPECT_THROW(runTask(clear.get()), SecureStorageException);
  // The refresh and access tokens were deleted before the failure, so what is left does not count
  // as a session.
  EXPECT_FALSE(runTask(read.get()).has_value());
  // Fourth in the set, just behind the refused key, so it shows that clearing stopped there.
  EXPECT_EQ(f.store->values.count(QStringLiteral("qm_refresh_expires_at")), 1u);
  const QStringList expected = {"delete qm_refresh_token", "delete qm_access_token",
                                "delete qm_access_expires_at", "read qm_refresh_token"};
  // The read goes on to the other session keys, so the log may be longer than the expected start;
  // a shorter one would make first() below invalid.
  ASSERT_GE(f.store->calls.size(), expected.size()) << f.store->calls.join(u',').toStdString();
  EXPECT_EQ(f.store->calls.first(expected.size()), expected);
}

// All four operations are started before any is awaited. The first read has to see the complete
// session and the second none, which holds only if each job ends before the next begins.
TEST(PlatformSecureVaultTest, SessionOperationsRunOneAtATimeInCallOrder) {
  Fixture f;
  auto store = SharedResult<void>::fromTask(f.vault.storeSession(someSession()));
  auto read = SharedResult<std::optional<SessionData>>::fromTask(f.vault.readSession());
  auto clear = SharedResult<void>::fromTask(f.vault.clearSession());
  auto readAfter = SharedResult<std::optional<SessionData>>::fromTask(f.vault.readSession());
  // The reads can be awaited before the store and the clear, because the results depend on the
  // order of the calls and not on the order of waiting.
  EXPECT_TRUE(runTask(read.get()).has_value());
  EXPECT_FALSE(runTask(readAfter.get()).has_value());
  runTask(store.get());
  runTask(clear.get());
}

TEST(PlatformSecureVaultTest, DeviceIdIsTrimmedOrCreated) {
  // Accepts lower-case hex without braces, with 4 as the version digit and 8, 9, a or b at the
  // start of the fourth group.
  const QRegularExpression uuidV4(
      QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  struct Case {
    const char* name;
    std::optional<QString> stored;
    std::optional<QString> expected;  // none: a fresh UUID
    bool written;
  };
  // An empty stored string differs from an absent key, yet both lead to a new id, as does one of
  // blanks and tabs. Surrounding spaces are trimmed from the answer without a write.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, true},
      {"empty", QString(), std::nullopt, true},
      {"spaces only", QStringLiteral("   \t "), std::nullopt, true},
      {"surrounding spaces", QStringLiteral("  dev-1 "), QStringLiteral("dev-1"), false},
      {"plain", QStringLiteral("dev-2"), QStringLiteral("dev-2"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.stored) f.store->values[QStringLiteral("qm_local_device_id")] = *c.stored;
    const QString id = runTask(f.vault.getOrCreateDeviceId());
    if (c.expected) {
      EXPECT_EQ(id, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(uuidV4.match(id).hasMatch()) << c.name << ": " << id.toStdString();
      EXPECT_EQ(f.store->values.at(QStringLiteral("qm_local_device_id")), id) << c.name;
    }
    EXPECT_EQ(writesOf(f.store->calls, QStringLiteral("qm_local_device_id")), c.written ? 1 : 0)
        << c.name;
    if (!c.written) {
      // The stored text keeps its spaces: "  dev-1 " stays as it is although the caller received
      // "dev-1".
      EXPECT_EQ(f.store->values.at(QStringLiteral("qm_local_device_id")), *c.stored) << c.name;
    }
  }
}

TEST(PlatformSecureVaultTest, ConcurrentDeviceIdCallsShareOneResolution) {
  Fixture f;
  auto first = SharedResult<QString>::fromTask(f.vault.getOrCreateDeviceId());
  auto second = SharedResult<QString>::fromTask(f.vault.getOrCreateDeviceId());
  // The store has not answered yet, so the second call above joined a resolution still under way.
  EXPECT_FALSE(first.isCompleted());
  const QString a = runTask(first.get());
  const QString b = runTask(second.get());
  EXPECT_EQ(a, b);
  // One read and one write serve both callers. Two separate resolutions could have created two
  // different ids.
  EXPECT_EQ(f.store->calls, (QStringList{"read qm_local_device_id", "write qm_local_device_id"}));
  // Later calls answer from the cache.
  EXPECT_EQ(runTask(f.vault.getOrCreateDeviceId()), a);
  EXPECT_EQ(f.store->calls.size(), 2);
}

// The vault is destroyed while the store's read is pending. The resolution notices this when it
// resumes and throws before creating an id, so the log holds the read and no write.
TEST(PlatformSecureVaultTest, AVaultDestroyedWhileResolvingEndsTheWaitClosed) {
  auto store = std::make_shared<InMemorySecureStorage>();
  auto vault = std::make_unique<PlatformSecureVault>(store);
  auto pending = SharedResult<QString>::fromTask(vault->getOrCreateDeviceId());
  vault.reset();
  EXPECT_THROW(runTask(pending.get()), StateError);
  EXPECT_EQ(store->calls, (QStringList{"read qm_local_device_id"}));
}

// Follows the cache through its changes: a failure leaves it empty, a successful read or write
// fills it, and a deletion empties it again.
TEST(PlatformSecureVaultTest, AFailedResolutionIsNotCachedAndDeleteDropsTheCache) {
  Fixture f;
  f.store->failOnce(Op::read, QStringLiteral("qm_local_device_id"));
  EXPECT_THROW(runTask(f.vault.getOrCreateDeviceId()), SecureStorageException);
  f.store->values[QStringLiteral("qm_local_device_id")] = QStringLiteral("dev-a");
  // The earlier failure was not kept, so this call reads the store again and finds "dev-a".
  EXPECT_EQ(runTask(f.vault.getOrCreateDeviceId()), u"dev-a");

  // A write of the key sets the cache; a delete makes the next call read again.
  runTask(f.vault.write(QStringLiteral("qm_local_device_id"), QStringLiteral("dev-b")));
  f.store->values[QStringLiteral("qm_local_device_id")] = QStringLiteral("dev-c");
  // "dev-c" went into the store behind the vault's back, so the answer is still "dev-b", cached by
  // the write.
  EXPECT_EQ(runTask(f.vault.getOrCreateDeviceId()), u"dev-b");
  runTask(f.vault.deleteKey(QStringLiteral("qm_local_device_id")));
  f.store->values[QStringLiteral("qm_local_device_id")] = QStringLiteral("dev-d");
  // Emptying the log leaves just the calls of the next resolution to compare.
  f.store->calls.clear();
  EXPECT_EQ(runTask(f.vault.getOrCreateDeviceId()), u"dev-d");
  EXPECT_EQ(f.store->calls, (QStringList{"read qm_local_device_id"}));
}

// Each plain operation fails once and hands the store's exception to its caller. The same
// operations are then repeated to show that a failure leaves the vault usable.
TEST(PlatformSecureVaultTest, PlainOperationsPassStoreFailuresOn) {
  Fixture f;
  f.store->failOnce(Op::read, QStringLiteral("k"));
  f.store->failOnce(Op::write, QStringLiteral("k"));
  f.store->failOnce(Op::remove, QStringLiteral("k"));
  EXPECT_THROW(runTask(f.vault.read(QStringLiteral("k"))), SecureStorageException);
  EXPECT_THROW(runTask(f.vault.write(QStringLiteral("k"), QStringLiteral("v"))),
               SecureStorageException);
  EXPECT_THROW(runTask(f.vault.deleteKey(QStringLiteral("k"))), SecureStorageException);
  runTask(f.vault.write(QStringLiteral("k"), QStringLiteral("v")));
  EXPECT_EQ(runTask(f.vault.read(QStringLiteral("k"))),
            std::optional<QString>(QStringLiteral("v")));
  runTask(f.vault.deleteKey(QStringLiteral("k")));
  EXPECT_EQ(runTask(f.vault.read(QStringLiteral("k"))), std::nullopt);
}

}  // namespace
}  // namespace qm::client::secure_storage
