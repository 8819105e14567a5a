/*
 * Runs a session repository against an in-memory vault, a scripted backend and a virtual clock,
 * and checks results as well as the order of vault operations. Sign-ins and refreshes both go
 * through persistSession, which writes one record and a set of single keys; restore reads either
 * form, and logout deletes both. Two counters tie work to a session: a token rotation moves
 * generation but not principalGeneration, while a sign-in or sign-out moves the latter too. Work
 * begun under an outdated value ends in SessionOperationCancelled. Vault failures are set for one
 * key at a time, and answers can be held open so that a sign-out overtakes a running step.
 */
#include "client/app/features/session/data/session_repository.hpp"

#include <gtest/gtest.h>

#include <QtGlobal>

#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using network::ClientAuthSession;
using network::ClientMeSnapshot;
using secure_storage::SecureStorageException;
using secure_storage::testing::MemoryVault;
using secure_storage::testing::VaultOp;
using tunnel::testing::FakeAnswer;
using Json = nlohmann::ordered_json;

const QString kRecordKey = QString::fromLatin1(kSessionRecordKey);
const QString kMarker = QString::fromLatin1(kSignedOutMarker);

// The order of the members matters: the repository receives the clock, vault and backend, so they
// are built before it and destroyed after it. Each Repo makes its own vault, and since the
// counters belong to the vault, they start at 0 in every test.
struct Repo {
  VirtualScheduler clock;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  SessionRepository repo{backend, vault, &clock, &tunnel::NativeReconnectAuthority::instance()};

  // The expiries come from the virtual clock, so two default replies made at the same clock time
  // are equal; the no-change check in the rotation test relies on that. The extra 5us shows
  // whether microseconds survive storage.
  ClientAuthSession reply(QString access = QStringLiteral("access-1"),
                          QString refresh = QStringLiteral("refresh-1"),
                          QString sessionId = QStringLiteral("session-1"),
                          QString clientDeviceId = QStringLiteral("client-device-1")) {
    return ClientAuthSession{.accessToken = std::move(access),
                             .refreshToken = std::move(refresh),
                             .accessExpiresAt = clock.nowUtc() + 1h + 5us,
                             .refreshExpiresAt = clock.nowUtc() + 720h,
                             .sessionId = std::move(sessionId),
                             .clientDeviceId = std::move(clientDeviceId),
                             .scopes = QStringList{QStringLiteral("vpn:session")}};
  }
  // Naming a sign-in method is what makes persistSession treat the reply as a new sign-in. The
  // generation is read at the call, so the store is not outdated when it begins.
  SessionRecord signIn(ClientAuthSession session) {
    return runTask(repo.persistSession(std::move(session), repo.generation(),
                                       StoredAuthMethod::activationCode));
  }
  // The method unknown marks a refresh: the session continues and the stored method stays as it
  // is.
  SessionRecord refresh(ClientAuthSession session) {
    return runTask(
        repo.persistSession(std::move(session), repo.generation(), StoredAuthMethod::unknown));
  }
  // Writes into the map directly, so seeded keys do not appear among the vault's recorded
  // operations.
  void seed(std::initializer_list<const char*> keys) {
    for (const char* k : keys) vault->values[QString::fromLatin1(k)] = QStringLiteral("v");
  }
  bool has(const char* k) const { return vault->values.count(QString::fromLatin1(k)) > 0; }
  // Lists deletes in call order, including those for keys that held no value.
  std::vector<QString> deleted() const { return vault->keysOf(VaultOp::deleteKey); }
};

std::vector<QString> keys(std::initializer_list<const char*> names) {
  std::vector<QString> out;
  for (const char* n : names) out.push_back(QString::fromLatin1(n));
  return out;
}

// E comes first so that a caller names only the exception and T follows from the task. An
// exception of another type passes through and fails the test; false means that the task finished
// normally.
template <typename E, typename T>
bool raises(QCoro::Task<T> task) {
  try {
    runTask(std::move(task));
  } catch (const E&) {
    return true;
  }
  return false;
}

TEST(SessionRepositoryStore, ASignInReplacesThePreviousPrincipalsDataAndStoresBothForms) {
  Repo r;
  r.seed({"qm_vpn_catalog_snapshot", "qm_saved_locations_v1", "qm_selected_server_id",
          "qm_auto_connect_armed"});
  const auto stored = r.signIn(r.reply());
  // The deletes do not depend on what is stored: only three of these keys were seeded, yet the
  // full list is expected, in this order.
  EXPECT_EQ(
      r.deleted(),
      keys({"qm_vpn_catalog_snapshot", "qm_vpn_catalog_etag", "qm_vpn_catalog_fetched_at",
            "qm_mobile_auth_pending_state", "qm_mobile_auth_pending_code_verifier",
            "qm_account_snapshot", "qm_subscription_snapshot", "qm_selected_country_code",
            "qm_saved_locations_v1", "qm_selected_server_id", "qm_selected_transport_mode",
            "qm_selected_protocol", "qm_client_observability_queue", "qm_email_trial_pending_v1"}));
  // The complete record goes first, then the single keys, with the sign-in method last. Other
  // tests cut or fail the store at a key in this sequence, so a new order changes what they cover.
  EXPECT_EQ(
      r.vault->keysOf(VaultOp::write),
      keys({"session_record_v1", "qm_refresh_token", "qm_access_token", "qm_refresh_expires_at",
            "qm_access_expires_at", "qm_session_id", "qm_client_device_id", "qm_auth_method"}));
  EXPECT_TRUE(sameSession(parseSessionRecordEnvelope(r.vault->values[kRecordKey]), stored));
  // A sign-in leaves this key alone, whereas logout deletes it.
  EXPECT_TRUE(r.has("qm_auto_connect_armed"));
  EXPECT_EQ(r.vault->values[QStringLiteral("qm_auth_method")], QStringLiteral("activation_code"));
  // Holds the five microseconds from reply(), so this key must keep the same precision as the
  // record.
  EXPECT_EQ(r.vault->values[QStringLiteral("qm_access_expires_at")],
            formatIso8601Utc(stored.accessExpiresAt()));
  EXPECT_EQ(runTask(r.repo.readAuthMethod()), StoredAuthMethod::activationCode);
  EXPECT_EQ(r.repo.generation(), 1u);
  EXPECT_EQ(r.repo.principalGeneration(), 1u);
  EXPECT_TRUE(sameSession(r.repo.currentSession(), stored));
}

// A trial asked for before a sign-in would let any page opening its link
// start a redemption in the signed-in client; a refresh is no sign-in.
TEST(SessionRepositoryStore, EverySignInEndsAPendingEmailTrialAndARefreshKeepsIt) {
  for (const StoredAuthMethod method :
       {StoredAuthMethod::activationCode, StoredAuthMethod::browserAuth}) {
    Repo r;
    r.seed({"qm_email_trial_pending_v1"});
    runTask(r.repo.persistSession(r.reply(), r.repo.generation(), method));
    EXPECT_FALSE(r.has("qm_email_trial_pending_v1"));
    // Set again because the sign-in has just removed it.
    r.seed({"qm_email_trial_pending_v1"});
    r.refresh(r.reply(QStringLiteral("access-2"), QStringLiteral("refresh-2")));
    EXPECT_TRUE(r.has("qm_email_trial_pending_v1"));
  }
}

TEST(SessionRepositoryStore, ARotationKeepsTheCatalogueAndStaleOnlyCredentialBoundWork) {
  Repo r;
  r.signIn(r.reply());
  r.seed({"qm_vpn_catalog_snapshot", "qm_vpn_catalog_etag", "qm_vpn_catalog_fetched_at"});
  // Forgets the sign-in's operations, so the next checks see only what the refreshes do.
  r.vault->operations.clear();
  const auto g = r.repo.generation();
  const auto p = r.repo.principalGeneration();

  // The same reply again is no change at all.
  r.refresh(r.reply());
  EXPECT_TRUE(r.vault->operations.empty());
  EXPECT_EQ(r.repo.generation(), g);

  r.refresh(r.reply(QStringLiteral("access-2"), QStringLiteral("refresh-2")));
  // Only the fetch time goes. The catalogue and its etag stay, because a rotation keeps the same
  // principal.
  EXPECT_EQ(r.deleted(), keys({"qm_vpn_catalog_fetched_at"}));
  EXPECT_TRUE(r.has("qm_vpn_catalog_snapshot") && r.has("qm_vpn_catalog_etag"));
  // The refresh passed unknown, which must not overwrite the method recorded at sign-in.
  EXPECT_EQ(r.vault->values[QStringLiteral("qm_auth_method")], QStringLiteral("activation_code"));
  EXPECT_EQ(r.repo.generation(), g + 1);
  EXPECT_EQ(r.repo.principalGeneration(), p);

  int ran = 0;
  // A coroutine lambda reads its captures through the closure object, so the closure has a name
  // and outlives both runs below.
  auto write = [&ran]() -> QCoro::Task<void> {
    ++ran;
    co_return;
  };
  // The rotation moved generation to g + 1, so work tagged g is refused before it runs. The tag p
  // is still current and its work runs, which leaves ran at 1.
  EXPECT_TRUE(raises<SessionOperationCancelled>(r.repo.runSessionBoundStorage(g, write)));
  runTask(r.repo.runPrincipalBoundStorage(p, write));
  EXPECT_EQ(ran, 1);
}

TEST(SessionRepositoryStore, ABrokenReplyChangesNothingAndAFailedStoreClearsTheSession) {
  Repo r;
  // Written out instead of using raises because the message is checked too.
  try {
    r.signIn(r.reply(QStringLiteral("a"), QStringLiteral("r"), QStringLiteral("session 1")));
    ADD_FAILURE() << "accepted a session id with an inner space";
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), QStringLiteral("Invalid session id"));
  }
  // The reply is checked before anything is touched: no vault operation took place and the counter
  // still stands at 0.
  EXPECT_TRUE(r.vault->operations.empty());
  EXPECT_EQ(r.repo.generation(), 0u);

  // A new session that cannot be stored leaves nothing behind.
  r.vault->failOnce(VaultOp::write, QStringLiteral("qm_session_id"));
  // qm_session_id is the sixth of eight writes, so the record and four keys are already stored
  // when it fails. All five have to be removed again, or a later restore could find half a
  // session.
  EXPECT_TRUE(raises<SecureStorageException>(
      r.repo.persistSession(r.reply(), 0, StoredAuthMethod::browserAuth)));
  EXPECT_FALSE(r.repo.currentSession());
  EXPECT_TRUE(r.vault->values.empty());

  // A rotation the vault refuses keeps the rotated tokens in memory.
  r.signIn(r.reply());
  // Only the first write of this key is refused, so the second attempt goes through: the call
  // still throws, but the vault ends up holding access-2.
  r.vault->failOnce(VaultOp::write, QStringLiteral("qm_access_token"));
  EXPECT_TRUE(raises<SessionVaultUnavailableException>(r.repo.persistSession(
      r.reply(QStringLiteral("access-2")), r.repo.generation(), StoredAuthMethod::unknown)));
  // The vault has just refused the new tokens, so dropping them from memory as well would have
  // lost them. A failed sign-in is handled the other way and leaves no session.
  ASSERT_TRUE(r.repo.currentSession());
  EXPECT_EQ(r.repo.currentSession()->accessToken(), QStringLiteral("access-2"));
  // ... and stores them once more.
  EXPECT_EQ(r.vault->values[QStringLiteral("qm_access_token")], QStringLiteral("access-2"));
}

TEST(SessionRepositoryLogout, AttemptsEveryStepAndLeavesTheMarkerOnlyWhenOneFailed) {
  Repo r;
  r.signIn(r.reply());
  r.seed({"qm_selected_protocol", "qm_client_observability_queue"});
  // The refused key lies in the middle of the sequence, so the deletes after it show whether
  // logout carries on after an error.
  r.vault->failOnce(VaultOp::deleteKey, QStringLiteral("qm_auth_method"));
  r.vault->operations.clear();
  try {
    runTask(r.repo.logout());
    ADD_FAILURE() << "a failed delete was reported as success";
  } catch (const SecureStorageException& e) {
    // The error reaches the caller only after the remaining steps were tried, and it names the key
    // that could not be deleted.
    EXPECT_TRUE(e.message().endsWith(QStringLiteral("qm_auth_method")));
  }
  const auto deleted = r.deleted();
  // The last delete is that of the last session-bound key, so the marker's own key was not deleted
  // after the failure.
  EXPECT_EQ(deleted.back(), QStringLiteral("qm_client_observability_queue"));
  EXPECT_FALSE(r.has("qm_selected_protocol"));
  EXPECT_FALSE(r.has("qm_access_token"));
  EXPECT_EQ(r.vault->values[kRecordKey], kMarker);
  // The marker alone decides this: restore reports no session although qm_auth_method is still
  // stored.
  EXPECT_EQ(runTask(r.repo.restore()), std::nullopt);

  // A clean sign-out: the marker first, then the vault's session keys, the
  // session-bound keys, and last the marker itself.
  r.vault->operations.clear();
  runTask(r.repo.logout());
  EXPECT_TRUE(r.vault->values.empty());
  // The sign-in made it 1, the failed logout 2 and this logout 3. The restore in between stopped
  // at the marker and did not count.
  EXPECT_EQ(r.repo.principalGeneration(), 3u);
  // With the marker written before the first delete, a sign-out that is cut short still reads as
  // signed out. Deleting it last keeps that true until the other keys are gone.
  std::vector<std::pair<VaultOp, QString>> expected{{VaultOp::write, kRecordKey}};
  for (const QString& k : secure_storage::sessionKeySet()) {
    expected.emplace_back(VaultOp::deleteKey, k);
  }
  for (const QString& k :
       keys({"qm_session_id", "qm_client_device_id", "qm_mobile_auth_pending_state",
             "qm_mobile_auth_pending_code_verifier", "qm_auth_method", "qm_account_snapshot",
             "qm_subscription_snapshot", "qm_vpn_catalog_snapshot", "qm_vpn_catalog_etag",
             "qm_vpn_catalog_fetched_at", "qm_selected_country_code", "qm_saved_locations_v1",
             "qm_selected_server_id", "qm_selected_transport_mode", "qm_selected_protocol",
             "qm_auto_connect_armed", "qm_client_observability_queue"})) {
    expected.emplace_back(VaultOp::deleteKey, k);
  }
  expected.emplace_back(VaultOp::deleteKey, kRecordKey);
  EXPECT_EQ(r.vault->operations, expected);
}

TEST(SessionRepositoryLogout, KeepsTheOnboardingProgress) {
  // Signing in again on the same account must not show the disclosure again.
  const std::initializer_list<const char*> onboarding{
      "qm_vpn_disclosure_acceptance",    "qm_onboarding_intro_seen",
      "qm_activation_education_seen",    "qm_vpn_permission_primer_acknowledged",
      "qm_first_real_connect_completed", "qm_vpn_permission_status"};
  Repo r;
  r.signIn(r.reply());
  r.seed(onboarding);
  runTask(r.repo.logout());
  // Both ways of clearing a session have to spare these keys, so the second one runs as well.
  runTask(r.repo.clearStoredSession());
  for (const char* k : onboarding) EXPECT_TRUE(r.has(k)) << k;
  // Also checks the list of bound keys itself, so adding an onboarding key there fails with that
  // key's name.
  for (const char* k : onboarding) {
    EXPECT_FALSE(sessionBoundKeys().contains(QString::fromLatin1(k))) << k;
  }
}

TEST(SessionRepositoryRestore, ReadsTheRecordOrACompleteOlderLayoutWithoutWriting) {
  struct Case {
    const char* name;
    bool marker;
    const char* deviceId;
    bool restored;
  };
  const Case cases[] = {
      {"older layout", false, "client-device-1", true},
      {"inner space in the device id", false, "client device", false},
      {"marker before the older layout", true, "client-device-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Repo r;
    // The older layout keeps the session in single keys, with no record. Spaces around a value are
    // trimmed on reading, so " refresh-1 " comes back as refresh-1, while a space inside the
    // device id makes the whole layout unusable.
    r.vault->values = {
        {QStringLiteral("qm_refresh_token"), QStringLiteral(" refresh-1 ")},
        {QStringLiteral("qm_access_token"), QStringLiteral("access-1")},
        {QStringLiteral("qm_refresh_expires_at"), QStringLiteral("2031-01-01T00:00:00Z")},
        {QStringLiteral("qm_access_expires_at"), QStringLiteral("2030-01-01T00:00:00.000001Z")},
        {QStringLiteral("qm_session_id"), QStringLiteral("session-1")},
        {QStringLiteral("qm_client_device_id"), QString::fromLatin1(c.deviceId)},
    };
    // The marker wins over a complete set of older keys, so credentials left by an unfinished
    // sign-out do not bring the session back.
    if (c.marker) r.vault->values[kRecordKey] = kMarker;
    const auto before = r.vault->values;
    const auto restored = runTask(r.repo.restore());
    EXPECT_EQ(restored.has_value(), c.restored);
    if (c.restored) {
      EXPECT_EQ(restored->refreshToken(), QStringLiteral("refresh-1"));
      // The count is in microseconds, so the remainder by one million is the fraction of a second:
      // .000001 gives 1, and a reader that drops microseconds would give 0.
      EXPECT_EQ(restored->accessExpiresAt().time_since_epoch().count() % 1000000, 1);
      EXPECT_TRUE(sameSession(r.repo.currentSession(), restored));
    }
    // Restoring an older session does not convert it to the new record, and the marker case does
    // not clear the leftover keys. Both leave the vault exactly as it was.
    if (c.restored || c.marker) {
      EXPECT_TRUE(r.vault->keysOf(VaultOp::write).empty());
      EXPECT_TRUE(r.deleted().empty());
      EXPECT_EQ(r.vault->values, before);
    } else {
      // An unusable older layout signs out cleanly.
      EXPECT_TRUE(r.vault->values.empty());
    }
  }
}

TEST(SessionRepositoryRestore, AnUnreadableRecordSignsOutAndAVaultFailureReachesTheCaller) {
  Repo r;
  // Valid JSON, but with a number for the token, so the parser refuses it. The record is then
  // cleared like a sign-out, which moves the principal counter to 1.
  r.vault->values[kRecordKey] = QStringLiteral("{\"accessToken\":1}");
  EXPECT_EQ(runTask(r.repo.restore()), std::nullopt);
  EXPECT_TRUE(r.vault->values.empty());
  EXPECT_EQ(r.repo.principalGeneration(), 1u);

  r.vault->failOnce(VaultOp::read, kRecordKey);
  // A vault that cannot be read is not the same as no session. Returning nullopt here would make a
  // passing read error look like a sign-out.
  EXPECT_TRUE(raises<SecureStorageException>(r.repo.restore()));
}

TEST(SessionRepositoryOwner, RepositoriesOverOneVaultShareTheirCounters) {
  Repo r;
  // A second repository over the same vault, which neither signs in nor restores, and still sees
  // the counters and the session of the first.
  SessionRepository sameVault(r.backend, r.vault, &r.clock,
                              &tunnel::NativeReconnectAuthority::instance());
  r.signIn(r.reply());
  EXPECT_EQ(sameVault.generation(), r.repo.generation());
  EXPECT_TRUE(sameSession(sameVault.currentSession(), r.repo.currentSession()));

  // Another vault has its own counters, so the sign-in above does not show here.
  Repo other;
  EXPECT_EQ(other.repo.generation(), 0u);

  // The owner lives as long as its vault, not its repositories: a rebuilt
  // repository continues the counters, one over a new vault starts at 0.
  std::weak_ptr<MemoryVault> gone;
  {
    auto vault = std::make_shared<MemoryVault>();
    gone = vault;
    {
      SessionRepository first(r.backend, vault, &r.clock,
                              &tunnel::NativeReconnectAuthority::instance());
      // Moves the counter from 0 to 1. The repository is then destroyed, and the rebuilt one has
      // to go on from 1.
      first.cancelPendingOperations();
    }
    SessionRepository rebuilt(r.backend, vault, &r.clock,
                              &tunnel::NativeReconnectAuthority::instance());
    EXPECT_EQ(rebuilt.generation(), 1u);
  }
  // Once the test's pointer and the repositories are gone, nothing else keeps the vault alive, so
  // the shared counters must not own it.
  EXPECT_TRUE(gone.expired());
  SessionRepository fresh(r.backend, std::make_shared<MemoryVault>(), &r.clock,
                          &tunnel::NativeReconnectAuthority::instance());
  EXPECT_EQ(fresh.generation(), 0u);
}

TEST(SessionRepositoryOwner, OnlyThePresentingRepositoryCancelsWhenItComesOrGoes) {
  Repo r;  // the first repository over the vault presents
  SessionRepository next(r.backend, r.vault, &r.clock,
                         &tunnel::NativeReconnectAuthority::instance());
  // Attaching the repository that already presents changes nothing, so the counter stays at 0.
  r.repo.attachPresentation();
  EXPECT_EQ(r.repo.principalGeneration(), 0u);
  next.attachPresentation();  // takes over, dropping pending work
  EXPECT_EQ(r.repo.principalGeneration(), 1u);
  // A repeated attach has no effect either; only the takeover before it counted.
  next.attachPresentation();
  r.repo.detachPresentation();  // no longer presenting: nothing to cancel
  EXPECT_EQ(r.repo.principalGeneration(), 1u);
  // The presenting repository leaves, which cancels pending work once more: 1 for the takeover and
  // 1 for this make 2, and generation has moved in step.
  next.detachPresentation();
  EXPECT_EQ(r.repo.principalGeneration(), 2u);
  EXPECT_EQ(r.repo.generation(), 2u);
}

// The device id is a parameter so that a reply can match the session or contradict it. The member
// "unrelated" shows that content the client does not use is tolerated.
ClientMeSnapshot meReply(const char* deviceId) {
  Json reply = Json::parse(R"({
    "account": {"user_id": "u-1"},
    "subscription": {"status": "active"},
    "runtime_access": {"admitted": true},
    "devices": [],
    "unrelated": 1
  })");
  reply["session"] = {{"client_device_id", deviceId}};
  return ClientMeSnapshot::fromJson(reply);
}

TEST(SessionRepositoryClientMe, WritesBothCachesOrNeither) {
  Repo r;
  r.signIn(r.reply());
  // In the order of persistClientMe's parameters: access token, device id, session id. All three
  // match the signed-in session.
  const auto args = std::make_tuple(QStringLiteral("access-1"), QStringLiteral("client-device-1"),
                                    QStringLiteral("session-1"));
  auto persist = [&] {
    return std::apply([&](auto... a) { return r.repo.persistClientMe(a...); }, args);
  };

  // A token that is no longer the session's never reaches the backend.
  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meReply("client-device-1")));
  EXPECT_TRUE(raises<SessionOperationCancelled>(r.repo.persistClientMe(
      QStringLiteral("access-0"), QStringLiteral("client-device-1"), QStringLiteral("session-1"))));
  // The answer is still queued, which proves that the backend was not asked; the next call uses it
  // up.
  EXPECT_EQ(r.backend->meAnswers.pending(), 1u);

  runTask(persist());
  // Ordered JSON keeps the members in the order of the stored text, so comparing the dump pins
  // that order too.
  const auto account =
      Json::parse(r.vault->values[QStringLiteral("qm_account_snapshot")].toStdString());
  // The account record as its repository stores it, without commerce authority.
  EXPECT_EQ(account.dump(),
            R"({"cache_session_id":"session-1","snapshot":{"user_id":"u-1","telegram_id":null,)"
            R"("email":null,"help_url":null,"manage_url":null,"devices":[],"session_devices":[],)"
            R"("device_inventory_source":"UNAVAILABLE","current_device_id":"client-device-1",)"
            R"("commerce_authority":null},"fetched_at":")" +
                formatIso8601Utc(r.clock.nowUtc()).toStdString() + R"("})");
  const auto subscription =
      Json::parse(r.vault->values[QStringLiteral("qm_subscription_snapshot")].toStdString());
  // The subscription record as its repository stores it: runtime access
  // decides connecting, and without a usage record the counts stay null.
  EXPECT_EQ(subscription["cache_session_id"], "session-1");
  EXPECT_EQ(subscription["snapshot"]["status"], "active");
  // Follows from runtime_access.admitted in the reply, which is true.
  EXPECT_EQ(subscription["snapshot"]["can_connect"], true);
  EXPECT_EQ(subscription["snapshot"]["runtime_access"].dump(),
            R"({"admitted":true,"reason_code":null})");
  EXPECT_EQ(subscription["snapshot"]["usage_degraded_reason"], "SUBSCRIPTION_USAGE_MISSING");
  // The count catches a member that is added or lost without a check of its own.
  EXPECT_EQ(subscription["snapshot"].size(), 19u);

  // Removes what the successful call stored; otherwise the check after the failing call would find
  // the old snapshots.
  r.vault->values.erase(QStringLiteral("qm_account_snapshot"));
  r.vault->values.erase(QStringLiteral("qm_subscription_snapshot"));
  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meReply("client-device-1")));
  // Only the subscription write is refused, so an account snapshot stored beforehand would have to
  // be taken back. Keeping one of the two would leave caches that do not belong together.
  r.vault->failOnce(VaultOp::write, QStringLiteral("qm_subscription_snapshot"));
  EXPECT_TRUE(raises<SecureStorageException>(persist()));
  EXPECT_FALSE(r.has("qm_account_snapshot") || r.has("qm_subscription_snapshot"));

  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::value(meReply("client-device-2")));
  // The credentials are current, but the reply speaks of client-device-2 while the session belongs
  // to client-device-1, so neither snapshot may be stored from it.
  EXPECT_TRUE(raises<SessionIdentityMismatchException>(persist()));
  EXPECT_FALSE(r.has("qm_account_snapshot"));
}

TEST(SessionRepositoryClientMe, AReplyThatArrivesAfterASignOutIsSuperseded) {
  Repo r;
  r.signIn(r.reply());
  // Holds no value yet, so the call below cannot finish before setValue, and the logout comes in
  // between.
  SharedResult<ClientMeSnapshot> reply;
  r.backend->meAnswers.push(FakeAnswer<ClientMeSnapshot>::manual(reply));
  auto running = SharedResult<void>::fromTask(r.repo.persistClientMe(
      QStringLiteral("access-1"), QStringLiteral("client-device-1"), QStringLiteral("session-1")));
  runTask(r.repo.logout());
  reply.setValue(meReply("client-device-1"));
  // The reply itself is valid and names the right device; it is refused only because the session
  // it was requested for has ended.
  EXPECT_TRUE(raises<SessionOperationCancelled>(running.get()));
  EXPECT_FALSE(r.has("qm_account_snapshot"));
}

// A sign-out that overtakes a token refresh or a store cut between its vault
// writes leaves nothing behind: whatever the late step does, the vault ends
// empty and no session is restored.
TEST(SessionRepositorySignOut, OvertakesARefreshReplyOrAStoreCutBetweenItsWrites) {
  // Three late steps times two endings give six rounds, each with a new Repo, so no round inherits
  // counters or keys.
  enum class Late { refreshReply, rotationStore, signInStore };
  enum class End { logout, revoke };
  for (const Late late : {Late::refreshReply, Late::rotationStore, Late::signInStore}) {
    for (const End end : {End::logout, End::revoke}) {
      SCOPED_TRACE(::testing::Message() << "late step " << int(late) << ", end " << int(end));
      Repo r;
      r.signIn(r.reply());
      SharedResult<ClientAuthSession> reply;
      SharedResult<void> gate;
      std::optional<SharedResult<void>> running;
      const auto next = r.reply(QStringLiteral("access-2"), QStringLiteral("refresh-2"));
      if (late == Late::refreshReply) {
        r.backend->refreshAnswers.push(FakeAnswer<ClientAuthSession>::manual(reply));
        // The lambda captures nothing and takes the repository as a parameter. The closure is a
        // temporary that dies with this statement while the coroutine is still suspended, so
        // captures would dangle; parameters live in the coroutine's own frame.
        running = SharedResult<void>::fromTask(
            [](SessionRepository& repo) -> QCoro::Task<void> { co_await repo.refresh(); }(r.repo));
      } else {
        // Cut after the record and the tokens, before the ids.
        r.vault->holdWriteOnce(QStringLiteral("qm_session_id"), gate);
        const bool signIn = late == Late::signInStore;
        // Session and method are passed by value for the same reason, and the repository reference
        // stays valid because r lives to the end of the round.
        running = SharedResult<void>::fromTask(
            [](SessionRepository& repo, ClientAuthSession session, StoredAuthMethod method)
                -> QCoro::Task<void> {
              co_await repo.persistSession(session, repo.generation(), method);
            }(r.repo,
                signIn ? r.reply(QStringLiteral("access-3"), QStringLiteral("refresh-3"),
                                 QStringLiteral("session-3"), QStringLiteral("client-device-3"))
                       : next,
                signIn ? StoredAuthMethod::browserAuth : StoredAuthMethod::unknown));
      }
      // Confirms that the late step is really held. Had it finished already, the ending would
      // overtake nothing and the round would prove nothing.
      ASSERT_FALSE(running->isCompleted());

      r.backend->revokeAnswers.push(FakeAnswer<void>::value({}));
      // Not awaited here, because the late step is still held: an ending that waits for it could
      // not finish until the lines below let it go.
      const auto ending =
          SharedResult<void>::fromTask(end == End::logout ? r.repo.logout() : r.repo.revoke(false));
      // Only one of the two is awaited in a given round, so completing both serves all three late
      // steps without a branch.
      reply.setValue(next);
      gate.setValue();

      // The late step has to report that it was superseded, even though its reply or its write
      // went through in the end.
      EXPECT_THROW(runTask(running->get()), SessionOperationCancelled);
      runTask(ending.get());
      // Empty means without the marker as well, which stays behind only when a sign-out step
      // failed.
      EXPECT_EQ(r.vault->values, (std::map<QString, QString>{}));
      EXPECT_FALSE(runTask(r.repo.restore()).has_value());
      EXPECT_FALSE(r.repo.currentSession().has_value());
    }
  }
}

TEST(SessionRepositoryLog, NamesNoTokenOrId) {
  client::testing::MessageCapture capture;
  Repo r;
  r.signIn(r.reply());
  r.refresh(r.reply(QStringLiteral("access-2"), QStringLiteral("refresh-2")));
  // Brings the failing store into the captured log too, since error paths write messages of their
  // own.
  r.vault->failOnce(VaultOp::write, QStringLiteral("qm_session_id"));
  EXPECT_ANY_THROW(runTask(r.repo.persistSession(
      r.reply(QStringLiteral("access-3"), QStringLiteral("refresh-3"), QStringLiteral("session-3")),
      r.repo.generation(), StoredAuthMethod::browserAuth)));
  runTask(r.repo.logout());
  const QStringList& lines = capture.lines();
  // The id appears only as its length: session-1 has nine characters, hence present:9. This check
  // also proves that messages were captured, as the loop below would pass on an empty list.
  EXPECT_TRUE(lines.join('\n').contains(
      QStringLiteral("sessionRepository.persistSession: sid=<present:9> method=activation_code")));
  for (const QString& line : lines) {
    SCOPED_TRACE(line.toStdString());
    // The shared prefixes cover the values of all three replies. The hyphen is needed: without it,
    // "session" would match the word sessionRepository in ordinary messages.
    for (const char* secret : {"access-", "refresh-", "session-", "client-device-"}) {
      EXPECT_FALSE(line.contains(QLatin1String(secret)));
    }
  }
}

}  // namespace
}  // namespace qm::client::session
