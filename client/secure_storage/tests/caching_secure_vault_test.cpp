// The remembering vault over the platform vault and the in-memory store,
// whose every call answers on a later turn of the event loop: repeated reads
// cost no store call, and what it remembers is always what the store holds,
// through failed writes, racing reads and writes, and the session's end.

#include "client/secure_storage/caching_secure_vault.hpp"

#include <gtest/gtest.h>

#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::secure_storage {
namespace {

using qm::client::testing::runTask;
using Op = InMemorySecureStorage::Operation;

const QString kSettingKey = QStringLiteral("qm_routing_mode");

// Stacks the caching vault on a platform vault over one in-memory store. The test keeps its own
// pointer to the store, so it can count calls and change values without the vault noticing.
struct CachingFixture {
  std::shared_ptr<InMemorySecureStorage> store = std::make_shared<InMemorySecureStorage>();
  CachingSecureVault vault{std::make_shared<PlatformSecureVault>(store)};

  int storeReads(const QString& key) const {
    // The store logs a read as "read " plus the key, so counting equal entries gives the number of
    // reads that got past the cache.
    return static_cast<int>(store->calls.count(QStringLiteral("read ") + key));
  }
  // Looks into the map directly, so checking the stored state adds nothing to the call log.
  std::optional<QString> stored(const QString& key) const {
    const auto it = store->values.find(key);
    return it == store->values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
};

// Six reads in three rounds may cost two store calls, one for each key. The absent key matters as
// much as the present one: "not there" has to be remembered as an answer too.
TEST(CachingSecureVaultTest, RepeatedReadsOfValuesAndAbsencesAskTheStoreOnce) {
  CachingFixture f;
  f.store->values[kSettingKey] = QStringLiteral("full_tunnel");
  const QString absent = QStringLiteral("qm_reminder");
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("full_tunnel"));
    EXPECT_EQ(runTask(f.vault.read(absent)), std::nullopt);
  }
  EXPECT_EQ(f.store->calls, (QStringList{"read qm_routing_mode", "read qm_reminder"}));
}

TEST(CachingSecureVaultTest, WritesAndDeletionsAreRememberedOnceTheStoreTookThem) {
  CachingFixture f;
  runTask(f.vault.write(kSettingKey, QStringLiteral("smart_tunnel")));
  EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("smart_tunnel"));
  runTask(f.vault.deleteKey(kSettingKey));
  EXPECT_EQ(runTask(f.vault.read(kSettingKey)), std::nullopt);
  // Both reads were answered without the store, so a confirmed write supplies the value and a
  // confirmed deletion supplies the absence.
  EXPECT_EQ(f.storeReads(kSettingKey), 0);
  EXPECT_EQ(f.stored(kSettingKey), std::nullopt);
}

TEST(CachingSecureVaultTest, AChangeToWhatTheStoreHoldsIsNotSentAgain) {
  CachingFixture f;
  f.store->values[kSettingKey] = QStringLiteral("full_tunnel");
  runTask(f.vault.read(kSettingKey));
  runTask(f.vault.write(kSettingKey, QStringLiteral("full_tunnel")));
  runTask(f.vault.deleteKey(QStringLiteral("qm_reminder")));  // not known yet: sent
  runTask(f.vault.deleteKey(QStringLiteral("qm_reminder")));
  // No write is logged, because the read had already shown "full_tunnel". The first deletion of
  // the unread key is sent, and the second is not, as the absence is known by then.
  EXPECT_EQ(f.store->calls, (QStringList{"read qm_routing_mode", "delete qm_reminder"}));

  // While another write of the key is under way the vault's value is
  // unknown: the same value is sent.
  auto other = SharedResult<void>::fromTask(f.vault.write(kSettingKey, QStringLiteral("x")));
  // Judged by the value from before the first write, this one would look redundant. Skipping it
  // would leave "x" in the store, so it has to be sent.
  auto same =
      SharedResult<void>::fromTask(f.vault.write(kSettingKey, QStringLiteral("full_tunnel")));
  runTask(other.get());
  runTask(same.get());
  EXPECT_EQ(f.stored(kSettingKey), QStringLiteral("full_tunnel"));
  EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("full_tunnel"));
}

// After a failed change the vault can trust neither the old nor the new value from memory, so the
// next read has to go to the store. Both kinds of change are tried.
TEST(CachingSecureVaultTest, AFailedChangeIsReadBackFromTheStore) {
  struct Case {
    const char* name;
    Op op;
  };
  for (const Case& c : {Case{"write", Op::write}, Case{"delete", Op::remove}}) {
    CachingFixture f;
    f.store->values[kSettingKey] = QStringLiteral("old");
    ASSERT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("old"));
    // The failure is used up by the one change below, so the calls after it succeed.
    f.store->failOnce(c.op, kSettingKey);
    if (c.op == Op::write) {
      EXPECT_THROW(runTask(f.vault.write(kSettingKey, QStringLiteral("new"))),
                   SecureStorageException);
    } else {
      EXPECT_THROW(runTask(f.vault.deleteKey(kSettingKey)), SecureStorageException);
    }
    EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("old")) << c.name;
    // One read came before the failure and one after it. The count stays at 2 after the next read,
    // which shows that the value read back is remembered again.
    EXPECT_EQ(f.storeReads(kSettingKey), 2) << c.name;
    EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("old")) << c.name;
    EXPECT_EQ(f.storeReads(kSettingKey), 2) << c.name;
  }
}

// The expected result is whatever the store ends up holding, not a fixed value, so the test asks
// for agreement between vault and store and leaves the winner of each race open.
TEST(CachingSecureVaultTest, ReadsAndWritesRacingOnOneKeyLeaveWhatTheStoreHolds) {
  // Each case starts its calls in this order before any of them answers.
  struct Case {
    const char* name;
    QStringList steps;  // "read", "write:<value>", "delete"
    bool warm;          // the old value was read before
  };
  const Case cases[] = {
      {"cold read, then write", {"read", "write:new"}, false},
      {"write, then cold read", {"write:new", "read"}, false},
      {"warm read during write", {"write:new", "read"}, true},
      {"two writes", {"write:a", "write:b"}, true},
      {"two writes and a cold read between", {"write:a", "read", "write:b"}, false},
      {"read, delete, write", {"read", "delete", "write:c"}, false},
  };
  for (const Case& c : cases) {
    CachingFixture f;
    f.store->values[kSettingKey] = QStringLiteral("old");
    // A warm case begins with "old" already remembered, a cold one with nothing known about the
    // key.
    if (c.warm) runTask(f.vault.read(kSettingKey));
    std::vector<SharedResult<void>> changes;
    std::vector<SharedResult<std::optional<QString>>> reads;
    for (const QString& step : c.steps) {
      if (step == u"read") {
        // The call is started here and awaited after the loop, so that all steps of a case
        // overlap.
        reads.push_back(SharedResult<std::optional<QString>>::fromTask(f.vault.read(kSettingKey)));
      } else if (step == u"delete") {
        changes.push_back(SharedResult<void>::fromTask(f.vault.deleteKey(kSettingKey)));
      } else {
        // Cuts off the six characters of "write:", so "write:new" writes "new".
        changes.push_back(SharedResult<void>::fromTask(f.vault.write(kSettingKey, step.mid(6))));
      }
    }
    for (auto& r : reads) runTask(r.get());
    for (auto& w : changes) runTask(w.get());
    // The first read may still go to the store; the second checks what that read left in memory.
    EXPECT_EQ(runTask(f.vault.read(kSettingKey)), f.stored(kSettingKey)) << c.name;
    EXPECT_EQ(runTask(f.vault.read(kSettingKey)), f.stored(kSettingKey)) << c.name;
  }
}

// A vault whose held call has done its work at once but reports back only
// when its gate opens: answers that overtake each other, as a busy keyring's
// may.
class LateVault final : public SecureVault {
 public:
  testing::MemoryVault store;
  // Each gate holds back a single call. An empty optional lets calls through without waiting.
  std::optional<SharedResult<void>> nextRead;
  std::optional<SharedResult<void>> nextWrite;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    const auto it = store.values.find(key);
    // The value is taken before the wait, so a write that lands while the gate is closed does not
    // change this answer.
    auto value = it == store.values.end() ? std::nullopt : std::optional<QString>(it->second);
    // Taking the gate out disarms it, so the calls that follow are not held and can overtake this
    // one.
    auto gate = std::exchange(nextRead, std::nullopt);
    if (gate) co_await gate->get();
    co_return value;
  }
  QCoro::Task<void> write(QString key, QString value) override {
    // The store changes at once and only the confirmation is late, so a second write can overwrite
    // this value before the first one reports success.
    store.values[key] = value;
    auto gate = std::exchange(nextWrite, std::nullopt);
    if (gate) co_await gate->get();
  }
  QCoro::Task<void> deleteKey(QString key) override { return store.deleteKey(key); }
  QCoro::Task<std::optional<SessionData>> readSession() override { return store.readSession(); }
  QCoro::Task<void> storeSession(SessionToStore s) override { return store.storeSession(s); }
  QCoro::Task<void> clearSession() override { return store.clearSession(); }
  QCoro::Task<QString> getOrCreateDeviceId() override { return store.getOrCreateDeviceId(); }
};

// Covers the two orders in which remembering the latest answer would go wrong: a read whose old
// value arrives after a newer write, and a write confirmed after the one that replaced it.
TEST(CachingSecureVaultTest, AnswersThatOvertakeEachOtherAreNotRemembered) {
  enum class Late { read, write };
  for (const Late late : {Late::read, Late::write}) {
    auto late_vault = std::make_shared<LateVault>();
    late_vault->store.values[kSettingKey] = QStringLiteral("old");
    CachingSecureVault vault(late_vault);
    SharedResult<void> gate;
    std::optional<SharedResult<std::optional<QString>>> read;
    std::optional<SharedResult<void>> write;
    if (late == Late::read) {
      // The read found "old", the write stored "new" and was confirmed, and
      // only then the read's answer arrives.
      late_vault->nextRead = gate;
      read = SharedResult<std::optional<QString>>::fromTask(vault.read(kSettingKey));
      // Runs to its end while the held read is still waiting, so "new" is stored and confirmed
      // first.
      runTask(vault.write(kSettingKey, QStringLiteral("new")));
    } else {
      // The first write is confirmed after the second, which overwrote it.
      late_vault->nextWrite = gate;
      write = SharedResult<void>::fromTask(vault.write(kSettingKey, QStringLiteral("old2")));
      runTask(vault.write(kSettingKey, QStringLiteral("new")));
    }
    // The copy handed to the vault shares its state with this gate, so setting it here releases
    // the held call.
    gate.setValue();
    if (read) runTask(read->get());
    if (write) runTask(write->get());
    // Had the late answer been remembered, this would give "old" in the read case and "old2" in
    // the write case.
    EXPECT_EQ(runTask(vault.read(kSettingKey)), QStringLiteral("new"))
        << (late == Late::read ? "late read" : "late write");
  }
}

TEST(CachingSecureVaultTest, TheSessionIsRememberedAndItsEndForgetsEverything) {
  CachingFixture f;
  runTask(f.vault.storeSession(SessionToStore{QStringLiteral("access"), QStringLiteral("refresh"),
                                              QStringLiteral("2030"), QStringLiteral("2031")}));
  // Placed straight into the store, so the vault learns it only through the read below.
  f.store->values[kSettingKey] = QStringLiteral("full_tunnel");
  runTask(f.vault.read(kSettingKey));
  // SessionToStore takes access before refresh and SessionData the reverse, so "2031", the last
  // value stored, is the third one here.
  const SessionData expected{QStringLiteral("refresh"), QStringLiteral("access"),
                             QStringLiteral("2031"), QStringLiteral("2030")};
  EXPECT_EQ(runTask(f.vault.readSession()), expected);
  EXPECT_EQ(runTask(f.vault.readSession()), expected);
  // The session just stored was enough to answer both readSession calls.
  EXPECT_EQ(f.storeReads(QString::fromLatin1(kAccessTokenKey)), 0);

  runTask(f.vault.clearSession());
  EXPECT_EQ(runTask(f.vault.readSession()), std::nullopt);
  EXPECT_EQ(runTask(f.vault.read(kSettingKey)), QStringLiteral("full_tunnel"));
  // Read afresh after the sign-out.
  EXPECT_EQ(f.storeReads(QString::fromLatin1(kRefreshTokenKey)), 1);
  // One read before the sign-out and one after it: clearing the session also drops remembered
  // values of unrelated keys, although the store still holds them.
  EXPECT_EQ(f.storeReads(kSettingKey), 2);
}

// The access expiry is the last of the four writes, so three new values are already in the store
// when it fails. The platform vault then deletes the whole key set, and the caching vault must not
// go on answering with the session it read before.
TEST(CachingSecureVaultTest, AFailedSessionStoreReadsTheSessionBackFromTheStore) {
  CachingFixture f;
  for (const QString& key : sessionKeySet()) f.store->values[key] = QStringLiteral("old");
  ASSERT_TRUE(runTask(f.vault.readSession()).has_value());
  f.store->failOnce(Op::write, QString::fromLatin1(kAccessExpiresAtKey));
  EXPECT_THROW(
      runTask(f.vault.storeSession(SessionToStore{QStringLiteral("a"), QStringLiteral("r"),
                                                  QStringLiteral("x"), QStringLiteral("y")})),
      SecureStorageException);
  EXPECT_EQ(runTask(f.vault.readSession()), std::nullopt);
  const QString bundle = QStringLiteral("quellmark.vpn.last_runtime_bundle");
  // The clean-up deletes this key as well, although it is no part of SessionData, so both sides
  // should report it absent.
  EXPECT_EQ(runTask(f.vault.read(bundle)), f.stored(bundle));
}

// The first read lets the vault remember that the id is absent. Creating the id then stores it
// under the same key, so that remembered absence has to go, or the last read would still find
// nothing.
TEST(CachingSecureVaultTest, TheDeviceIdTheVaultCreatedIsReadFromTheStore) {
  CachingFixture f;
  const QString key = QString::fromLatin1(kLocalDeviceIdKey);
  EXPECT_EQ(runTask(f.vault.read(key)), std::nullopt);
  const QString id = runTask(f.vault.getOrCreateDeviceId());
  EXPECT_EQ(runTask(f.vault.read(key)), id);
}

TEST(CachingSecureVaultTest, ACallUnderWayOutlivesTheVault) {
  auto store = std::make_shared<InMemorySecureStorage>();
  store->values[kSettingKey] = QStringLiteral("v");
  auto vault = std::make_unique<CachingSecureVault>(std::make_shared<PlatformSecureVault>(store));
  auto read = SharedResult<std::optional<QString>>::fromTask(vault->read(kSettingKey));
  auto write = SharedResult<void>::fromTask(vault->write(QStringLiteral("qm_reminder"), "true"));
  // Both calls have started but have not been answered, since the store replies on a later turn.
  // They have to finish without the vault object.
  vault.reset();
  EXPECT_EQ(runTask(read.get()), QStringLiteral("v"));
  runTask(write.get());
  EXPECT_EQ(store->values.at(QStringLiteral("qm_reminder")), QStringLiteral("true"));
}

}  // namespace
}  // namespace qm::client::secure_storage
