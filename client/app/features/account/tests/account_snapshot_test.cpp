// The account snapshot from the account reply and from its cache form, and
// the repository that caches and watches it.

#include "client/app/features/account/data/account_repository.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/features/session/testing/handover_vault.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::account {
namespace {

using client::testing::runTask;
using network::ClientMeSnapshot;
using network::testing::FakeAnswer;
using network::testing::FakeControlPlaneClient;
using secure_storage::testing::MemoryVault;

// An account reply with the given inventory parts.
ClientMeSnapshot reply(Json inventory, Json source, Json devices, bool authority = false) {
  Json r = Json::parse(R"({"account":{"user_id":"user-1","telegram_id":42},
      "support":{"help_url":"https://h.example","manage_url":"https://m.example"},
      "session":{"client_device_id":"cd-1"},
      "subscription":{"status":"active"}})");
  r["device_inventory"] = std::move(inventory);
  // A null source leaves the key out altogether, so the snapshot has to work out the source from
  // the lists.
  if (!source.is_null()) r["device_inventory_source"] = std::move(source);
  r["devices"] = std::move(devices);
  if (authority) {
    r["commerce_authority"] = Json::parse(R"({"schema":"quellmark.client-commerce-authority.v1",
        "territory":"GLOBAL","compiled_channel":"windows_direct",
        "provider_availability":"available","receipt_readiness":"not_required",
        "purchase":{"allowed":true,"reason_code":"external_account_available"},
        "restore":{"allowed":true,"reason_code":"restore_available"},
        "external_management":{"allowed":true,"reason_code":"external_account_available"},
        "reason_codes":["external_account_available","restore_available"]})");
  }
  // Goes through the record's own reader, so the tests start from a parsed reply and not from
  // fields set by hand.
  return ClientMeSnapshot::fromJson(r);
}

// Names its own hardware source, so it is kept as an inventory row, and carries a revocation time,
// so it is kept without being active.
const Json kHardwareItem = Json::parse(
    R"({"id":"inv-1","device_id":"hw-1","source":"REMNAWAVE_HWID","os_version":"11",
        "revoked_at":"2026-01-01T00:00:00Z"})");
// Has no source of its own, which is why it is dropped from the inventory rows in the cases below.
const Json kItemWithoutSource = Json::parse(R"({"id":"inv-2","device_id":"hw-2"})");
const Json kSessionDevice =
    Json::parse(R"({"client_device_id":"cd-1","device_id":"d-1","platform":"WINDOWS"})");

// Without a source in the reply, the lists decide it: a hardware item gives panelHardwareId,
// otherwise a session device gives controlPlaneHistory, and with neither it is unavailable. In the
// second case two items come in and only the one with a hardware source stays, so `kept` is 1.
TEST(AccountSnapshotTest, InventoryRowsKeepHardwareItemsAndNameTheirSource) {
  struct Case {
    const char* name;
    Json inventory, source, devices;
    qsizetype kept;
    DeviceInventorySource expected;
  };
  const Case cases[] = {
      {"history source, items without their own", Json::array({kItemWithoutSource}),
       "CONTROL_PLANE_HISTORY", Json::array({kSessionDevice}), 0,
       DeviceInventorySource::controlPlaneHistory},
      {"hardware items, no source", Json::array({kHardwareItem, kItemWithoutSource}), nullptr,
       Json::array(), 1, DeviceInventorySource::panelHardwareId},
      {"no items, session devices", Json::array(), nullptr, Json::array({kSessionDevice}), 0,
       DeviceInventorySource::controlPlaneHistory},
      {"neither", Json::array(), nullptr, Json::array(), 0, DeviceInventorySource::unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AccountSnapshot s =
        AccountSnapshot::fromReply(reply(c.inventory, c.source, c.devices), true);
    EXPECT_EQ(s.devices.size(), c.kept);
    EXPECT_EQ(s.deviceInventorySource, c.expected);
    // Session devices are carried over in full whatever happens to the inventory rows; the two
    // lists are separate.
    EXPECT_EQ(s.sessionDevices.size(), c.devices.size());
  }
  // One reply with every part filled in, to check the single fields and the round trip through the
  // cache form.
  const AccountSnapshot s = AccountSnapshot::fromReply(
      reply(Json::array({kHardwareItem}), nullptr, Json::array({kSessionDevice}), true), true);
  EXPECT_EQ(s.devices[0].clientDeviceId, QStringLiteral("inv-1"));  // no client device id: its id
  EXPECT_EQ(s.devices[0].source, QStringLiteral("REMNAWAVE_HWID"));
  EXPECT_EQ(s.devices[0].osVersion, QStringLiteral("11"));
  // The session device's JSON names no source; the snapshot fills this one in.
  EXPECT_EQ(s.sessionDevices[0].source, QStringLiteral("CONTROL_PLANE_HISTORY"));
  EXPECT_EQ(s.currentDeviceId, QStringLiteral("cd-1"));
  EXPECT_EQ(s.helpUrl, QStringLiteral("https://h.example"));
  EXPECT_EQ(s.telegramId, 42);
  ASSERT_TRUE(s.commerceAuthority.has_value());
  // Every hardware device revoked: none active; the cache form reads back equal.
  EXPECT_TRUE(s.activeDevices().isEmpty());
  // The session device has no revocation time, so it still counts as active while the revoked
  // hardware item does not.
  EXPECT_EQ(s.activeSessionDevices().size(), 1);
  EXPECT_EQ(AccountSnapshot::fromJson(s.toJson()), s);
  // Equal snapshots must hash alike, or a hashed lookup would miss a snapshot read back from the
  // cache.
  EXPECT_EQ(AccountSnapshot::fromJson(s.toJson()).hash(), s.hash());
  EXPECT_FALSE(s.withoutCommerceAuthority().commerceAuthority.has_value());
  // The authority takes part in equality. The watch test relies on this to tell a stripped
  // snapshot from a full one.
  EXPECT_NE(s.withoutCommerceAuthority(), s);
}

class AccountCacheTest : public ::testing::Test {
 public:
  // Puts raw text into the vault without going through writeCache, so entries that the repository
  // would not write itself can be tried.
  void store(const std::string& text) {
    vault->values[QString::fromLatin1(kAccountCacheKey)] = QString::fromStdString(text);
  }
  // Clears the log first, so that `logged` afterwards holds the lines of this one read.
  std::optional<AccountSnapshot> read(const QString& sessionId = QStringLiteral("session-1")) {
    logged.clear();
    return runTask(repository->readCache(sessionId));
  }

  VirtualScheduler clock;
  std::shared_ptr<FakeControlPlaneClient> client = std::make_shared<FakeControlPlaneClient>(&clock);
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  QStringList logged;
  // Declared last because its initializer uses the client and the vault and its logger appends to
  // `logged`; being destroyed first, it cannot log into a list that is gone.
  std::shared_ptr<AccountRepository> repository = std::make_shared<AccountRepository>(
      client, vault, [this](const QString& line) { logged << line; });
};

TEST_F(AccountCacheTest, CachedEntriesAreReadOnlyForTheirOwnSession) {
  // The stored session id has blanks around it on purpose. It still matches "session-1 " below, so
  // both sides are compared trimmed.
  const auto envelope = [](const std::string& devices) {
    return R"({"cache_session_id":" session-1 ","snapshot":{"user_id":"user-1","devices":)" +
           devices + "}}";
  };
  // A number and a string in the device list are skipped; a bad time reads as none.
  store(envelope(R"([1, {"client_device_id":"c","device_id":"d","last_seen_at":"soon"}, "x"])"));
  auto read1 = read(QStringLiteral("session-1 "));
  ASSERT_TRUE(read1.has_value());
  // Of the three list elements only the object survives; the odd ones do not spoil the entry.
  ASSERT_EQ(read1->devices.size(), 1);
  EXPECT_EQ(read1->devices[0].lastSeenAt, std::nullopt);
  EXPECT_TRUE(read1->sessionDevices.isEmpty());

  struct Case {
    const char* name;
    std::string stored;
    QString sessionId;
    // The exact line expected in the log, or null when the read must log nothing.
    const char* line;
  };
  // A non-object in the device list is skipped, but an object that lacks device_id discards the
  // whole entry. The last number, 18446744073709551615, is 2^64 - 1, while a signed 64-bit value
  // ends at 2^63 - 1; it has to be refused, not wrapped to -1.
  const Case cases[] = {
      {"device without device_id", envelope(R"([{"client_device_id":"c"}])"),
       QStringLiteral("session-1"), "[ACCOUNT] Corrupt cache entry discarded: FormatException"},
      {"another session", envelope("[]"), QStringLiteral("session-2"),
       "[ACCOUNT] Cache belongs to another session, ignoring"},
      {"legacy", R"({"user_id":"user-1"})", QStringLiteral("session-1"),
       "[ACCOUNT] Legacy unbound cache ignored for authenticated session"},
      {"not an object", "[1]", QStringLiteral("session-1"),
       "[ACCOUNT] Cache entry is not a JSON object, discarding"},
      {"not JSON", "{", QStringLiteral("session-1"),
       "[ACCOUNT] Corrupt cache entry discarded: FormatException"},
      {"unusable session id", envelope("[]"), QStringLiteral(" "), nullptr},
      // No messenger id of ours lies beyond the signed 64-bit range.
      {"telegram_id past the signed range",
       R"({"cache_session_id":"session-1","snapshot":{"user_id":"user-1",)"
       R"("telegram_id":18446744073709551615}})",
       QStringLiteral("session-1"), "[ACCOUNT] Corrupt cache entry discarded: FormatException"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    EXPECT_EQ(read(c.sessionId), std::nullopt);
    // Compares the whole list, so an extra line fails too. The blank session id gives up silently,
    // unlike the mismatched one.
    EXPECT_EQ(logged, c.line ? QStringList{QString::fromLatin1(c.line)} : QStringList());
    // Nothing is repaired or deleted.
    EXPECT_EQ(vault->values[QString::fromLatin1(kAccountCacheKey)],
              QString::fromStdString(c.stored));
  }
  // Reading under a blank id just finds nothing, but writing under one throws, since an entry
  // bound to no session could not be matched to its owner later. The " \t" shows that blanks alone
  // count as empty.
  try {
    runTask(repository->writeCache({}, QStringLiteral(" \t")));
    ADD_FAILURE() << "wrote under a blank session id";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.name(), QStringLiteral("sessionId"));
    EXPECT_EQ(e.reason(), QStringLiteral("must be non-empty"));
  }
}

TEST_F(AccountCacheTest, WatchShowsTheCacheWithoutAuthorityThenTheFreshAnswer) {
  const ClientMeSnapshot fresh = reply(Json::array(), nullptr, Json::array({kSessionDevice}), true);
  AccountSnapshot cached = AccountSnapshot::fromReply(fresh, true);
  // Makes the cached snapshot differ from the fresh reply, so the two entries cannot be mistaken
  // for each other.
  cached.email = QStringLiteral("old@example");
  runTask(repository->writeCache(cached, QStringLiteral("session-1")));
  // Answers are queued before watch is called; each fetch in this test uses up one of them.
  client->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(fresh));

  QList<AccountCacheEntry> entries;
  bool done = false;
  auto listening =
      repository->watch(QStringLiteral("t1"), QStringLiteral("session-1"))
          .listen([&](const AccountCacheEntry& e) { entries << e; }, {}, [&] { done = true; });
  client::testing::drainEvents();
  ASSERT_TRUE(done);
  ASSERT_EQ(entries.size(), 2);
  EXPECT_TRUE(entries[0].isStale);
  // The cached entry was written with its authority, so its absence here shows that it is taken
  // off on the way out of the cache. Only the fresh entry may say what can be purchased.
  EXPECT_EQ(entries[0].snapshot, cached.withoutCommerceAuthority());
  EXPECT_FALSE(entries[1].isStale);
  EXPECT_EQ(entries[1].snapshot, AccountSnapshot::fromReply(fresh, true));
  EXPECT_TRUE(entries[1].snapshot.commerceAuthority.has_value());
  // The fresh snapshot, authority included, is what the cache now holds.
  EXPECT_EQ(runTask(repository->readCache(QStringLiteral("session-1"))), entries[1].snapshot);

  // A failed refresh after a cached entry is only logged; without one it is the error.
  client->meAnswers.push(FakeAnswer<ClientMeSnapshot>::fail(StateError(QStringLiteral("offline"))));
  entries.clear();
  std::exception_ptr error;
  listening = repository->watch(QStringLiteral("t1"), QStringLiteral("session-1"))
                  .listen([&](const AccountCacheEntry& e) { entries << e; },
                          [&](std::exception_ptr e) { error = e; });
  client::testing::drainEvents();
  // The single entry is the cached one; the failed fetch adds none and, as the cache has been
  // shown, raises no error.
  EXPECT_EQ(entries.size(), 1);
  EXPECT_EQ(error, nullptr);
  // The log has not been cleared since the test began, so this also shows that the first,
  // successful watch logged nothing.
  EXPECT_EQ(
      logged,
      QStringList{QStringLiteral("[ACCOUNT] Fresh fetch failed, serving stale cache: StateError")});
  client->meAnswers.push(FakeAnswer<ClientMeSnapshot>::fail(StateError(QStringLiteral("offline"))));
  // The cache belongs to session-1, so a watch for session-2 has nothing to show first and the
  // same failure must reach the error handler. `entries` is not cleared here: a count still at 1
  // means that no entry was delivered.
  listening = repository->watch(QStringLiteral("t1"), QStringLiteral("session-2"))
                  .listen([&](const AccountCacheEntry& e) { entries << e; },
                          [&](std::exception_ptr e) { error = e; });
  client::testing::drainEvents();
  EXPECT_EQ(entries.size(), 1);
  EXPECT_NE(error, nullptr);
}

TEST(AccountRepositoryRefresh, AReplyHeldPastTheAccountsSignOutOrTheNextSignInWritesNothing) {
  const QString key = QString::fromLatin1(kAccountCacheKey);
  // The first account's record carries its user id, e-mail and devices.
  const ClientMeSnapshot first = reply(Json::array(), nullptr, Json::array({kSessionDevice}), true);
  // Shares none of the ids searched for below, so finding one of them can only mean that the first
  // account's data was written.
  const ClientMeSnapshot second = ClientMeSnapshot::fromJson(Json::parse(
      R"({"account":{"user_id":"user-2"},"session":{"client_device_id":"client-device-2"},
          "subscription":{"status":"active"}})"));
  using session::testing::Handover;
  for (const auto handover : {Handover::signOut, Handover::nextSignIn}) {
    SCOPED_TRACE(session::testing::handoverName(handover));
    // A new vault and a new repository for each handover, so that nothing left by one case can
    // hide a failure in the other.
    session::testing::HandoverVault w;
    auto repo = std::make_shared<AccountRepository>(
        w.backend, w.vault, [](const QString&) {}, w.sessions);
    // The refresh is started for the first account and its reply arrives only after the handover.
    // The value returned is the entry the key should hold afterwards.
    const auto secondEntry = w.refreshHeldPastHandover(
        handover, key, first, second, [&](QString accessToken, QString sessionId) {
          return repo->refresh(accessToken, sessionId);
        });
    // Session id, user id and device id of the first account: each would give away a late write,
    // even one under another key.
    for (const char* own : {"session-1", "user-1", "cd-1"}) {
      EXPECT_FALSE(w.holds(QString::fromLatin1(own))) << own;
    }
    // Checks the other side as well: the late reply must neither replace nor remove what belongs
    // there after the handover.
    EXPECT_EQ(w.stored(key), secondEntry);
  }
}

}  // namespace
}  // namespace qm::client::account
