// The session repository's backend exchanges over the real control-plane
// client: against scripted replies (request bodies checked) and against the
// development backend's own replies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_http.hpp"
#include "client/app/core/network/tests/control_plane_test_support.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/testing/dev_backend_defaults_server.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using network::ClientAuthSession;
using network::testing::ControlPlaneFixture;
using network::testing::DevBackendReply;
using network::testing::Running;
using secure_storage::testing::MemoryVault;
using Json = nlohmann::ordered_json;

const QByteArray kRefresh = "/v1/client/auth/refresh";
const QString kRecordKey = QString::fromLatin1(kSessionRecordKey);

// Builds the body of a successful activate or refresh reply. Only the two tokens and the device
// binding vary; the session id stays "session-1", so a test that passes another clientDevice
// changes exactly one part of the binding.
QByteArray sessionReply(const char* access, const char* refresh,
                        const char* clientDevice = "client-device-1") {
  Json j = {{"access_token", access},
            {"refresh_token", refresh},
            {"expires_in", 3600},
            {"session", {{"session_id", "session-1"}, {"client_device_id", clientDevice}}},
            {"scopes", {"vpn:session", "vpn:catalog"}}};
  return QByteArray::fromStdString(j.dump());
}

template <typename T>
std::string failureText(Running<T>& running) {
  try {
    running.get();
  } catch (const ClientException& e) {
    return (e.typeName() + QStringLiteral(": ") + e.message()).toStdString();
  }
  return "<none>";
}

class SessionExchanges : public ControlPlaneFixture {
 protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    backend = std::shared_ptr<network::HttpControlPlaneClient>(makeClient());
    // The repository gets the same vault object and the fixture's clock, so tests can read or edit
    // the stored entries directly and move its time by hand.
    repo = std::make_unique<SessionRepository>(backend, vault, &clock,
                                               &tunnel::NativeReconnectAuthority::instance());
  }

  // With `scripted`, the reply is queued here; otherwise the handler answers.
  SessionRecord signIn(bool scripted = true) {
    if (scripted) {
      primary.enqueue("POST", "/v1/client/auth/activate",
                      DevBackendReply::json(200, sessionReply("access-1", "refresh-1")));
    }
    // With a scripted reply, the session that results holds "access-1" and "refresh-1", the values
    // the later checks start from.
    Running<SessionRecord> running(
        repo->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD"), std::nullopt, std::nullopt));
    return running.get();
  }

  // Returns the parsed bodies of the requests to one path in the order of the request log, so an
  // index tells the first call from its retry. The method is not compared. A body that is not JSON
  // makes the parse throw, which fails the test.
  std::vector<Json> bodiesOf(const QByteArray& path) const {
    std::vector<Json> out;
    for (const auto& request : primary.requests()) {
      if (request.path == path) out.push_back(Json::parse(request.body.toStdString()));
    }
    return out;
  }

  // Initialised with the fixture object, so it exists before SetUp hands it to the repository. The
  // repository is declared last and is therefore destroyed first, ahead of its vault and client.
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<network::HttpControlPlaneClient> backend;
  std::unique_ptr<SessionRepository> repo;
};

TEST_F(SessionExchanges, AnUnknownOutcomeIsProvenAtOnceAndTheProofIsSentFirstNextTime) {
  signIn();
  // Two replies are needed because one refresh() makes two calls here: the first ends with an
  // unknown outcome and the second follows at once with the proof. A 503 does not tell whether the
  // backend already rotated the token.
  primary.enqueue("POST", kRefresh, DevBackendReply::json(503, "{}"));
  primary.enqueue("POST", kRefresh, DevBackendReply::json(503, "{}"));
  Running<ClientAuthSession> failed(repo->refresh());
  // The first 31 characters are the type name and its colon, so the message after them is left
  // open.
  EXPECT_EQ(failureText(failed).substr(0, 31), "RefreshOutcomeUnknownException:");
  auto bodies = bodiesOf(kRefresh);
  ASSERT_EQ(bodies.size(), 2u);
  const Json first = bodies[0]["refresh_recovery"];
  const Json second = bodies[1]["refresh_recovery"];
  EXPECT_EQ(bodies[0]["refresh_token"], "refresh-1");
  // The first call commits to the challenge alone. The verifier appears only in the second call,
  // under the same challenge, which ties both calls to one intent.
  EXPECT_FALSE(first.contains("code_verifier"));
  EXPECT_EQ(first["session_id"], "session-1");
  EXPECT_EQ(first["client_device_id"], "client-device-1");
  EXPECT_EQ(second["challenge"], first["challenge"]);
  const QString verifier = QString::fromStdString(second["code_verifier"].get<std::string>());
  // Hashing the revealed verifier must give the challenge sent earlier; otherwise the second call
  // would prove nothing about the first.
  EXPECT_EQ(computeCodeChallenge(verifier).toStdString(), first["challenge"].get<std::string>());

  primary.enqueue("POST", kRefresh,
                  DevBackendReply::json(200, sessionReply("access-2", "refresh-2")));
  Running<ClientAuthSession> retried(repo->refresh());
  EXPECT_EQ(retried.get().accessToken, QStringLiteral("access-2"));
  bodies = bodiesOf(kRefresh);
  ASSERT_EQ(bodies.size(), 3u);
  // The intent outlived the failed refresh, so the third call carries the old verifier straight
  // away and needs no call with a bare challenge before it.
  EXPECT_EQ(bodies[2]["refresh_recovery"]["code_verifier"], verifier.toStdString());
  // The stored rotation ends the intent.
  EXPECT_FALSE(vault->values[kRecordKey].contains(QStringLiteral("refreshRecovery")));
  EXPECT_EQ(repo->currentSession()->accessToken(), QStringLiteral("access-2"));
}

TEST_F(SessionExchanges, OnlyAnUnknownOutcomeOrARequestForProofIsRetried) {
  struct Case {
    int status;
    const char* body;
    // The number of refresh requests expected in total: 1 means the reply is final, 2 means one
    // more call with the proof.
    int calls;
  };
  // The two 409 rows show that the error code decides, not the status: the request for proof is
  // retried and the detected replay is not. A 408 has no code at all but leaves the outcome
  // unknown, so it is retried like the 503 above.
  const Case cases[] = {
      {409, R"({"code":"REFRESH_RECOVERY_REQUIRED"})", 2},
      {409, R"({"code":"REFRESH_REPLAY_DETECTED"})", 1},
      {401, R"({"code":"INVALID_REFRESH_TOKEN"})", 1},
      {408, "{}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    primary.clearRequests();
    // Each case starts from an empty vault and a new repository, so that a recovery intent or
    // session left by the case before cannot change the number of calls.
    vault = std::make_shared<MemoryVault>();
    repo = std::make_unique<SessionRepository>(backend, vault, &clock,
                                               &tunnel::NativeReconnectAuthority::instance());
    signIn();
    primary.enqueue("POST", kRefresh, DevBackendReply::json(c.status, c.body));
    // The second reply is queued only when a retry is expected. It fails the same way as the
    // first, so refresh() must give up after two calls.
    if (c.calls == 2) primary.enqueue("POST", kRefresh, DevBackendReply::json(c.status, c.body));
    Running<ClientAuthSession> refresh(repo->refresh());
    EXPECT_NE(failureText(refresh), "<none>");
    EXPECT_EQ(primary.requestCount("POST", kRefresh), c.calls);
  }
}

TEST_F(SessionExchanges, ConcurrentRefreshesShareOneCallAndForeignRepliesAreNotStored) {
  signIn();
  primary.enqueue("POST", kRefresh,
                  DevBackendReply::json(200, sessionReply("access-2", "refresh-2")));
  Running<ClientAuthSession> first(repo->refresh());
  // Started before the first result is awaited, so the refresh is still in flight and the second
  // caller joins it. One scripted reply serves both.
  Running<ClientAuthSession> second(repo->refresh());
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(primary.requestCount("POST", kRefresh), 1);

  // Differs from the stored session in the access token alone, which is enough for the store to be
  // refused as superseded and for the remembered session to stay on "access-2".
  ClientAuthSession foreign = first.get();
  foreign.accessToken = QStringLiteral("access-x");
  Running<SessionRecord> store(repo->persistRefreshedSession(foreign));
  EXPECT_EQ(failureText(store), "SessionOperationCancelled: Session operation superseded");
  EXPECT_EQ(repo->currentSession()->accessToken(), QStringLiteral("access-2"));
}

// The session controller stores each refresh reply again after the repository
// has: that second store must hand back a copy and keep the remembered session,
// or the next refresh goes out without a refresh token.
TEST_F(SessionExchanges, StoringARefreshReplyTwiceKeepsTheSessionForTheNextRefresh) {
  signIn();
  primary.enqueue("POST", kRefresh,
                  DevBackendReply::json(200, sessionReply("access-2", "refresh-2")));
  Running<ClientAuthSession> refresh(repo->refresh());
  // refresh.get() returns the reply after the repository's own store, so this call is the repeated
  // one, with tokens equal to those already held.
  Running<SessionRecord> again(repo->persistRefreshedSession(refresh.get()));
  EXPECT_EQ(again.get().accessToken(), QStringLiteral("access-2"));
  // The refresh token is checked as well as the access token, since the next refresh depends on
  // it. The ASSERT stops the test before an empty session is dereferenced.
  ASSERT_TRUE(repo->currentSession());
  EXPECT_EQ(repo->currentSession()->accessToken(), QStringLiteral("access-2"));
  EXPECT_EQ(repo->currentSession()->refreshToken(), QStringLiteral("refresh-2"));

  primary.enqueue("POST", kRefresh,
                  DevBackendReply::json(200, sessionReply("access-3", "refresh-3")));
  Running<ClientAuthSession> next(repo->refresh());
  EXPECT_EQ(next.get().accessToken, QStringLiteral("access-3"));
  EXPECT_EQ(repo->currentSession()->accessToken(), QStringLiteral("access-3"));
}

TEST_F(SessionExchanges, AReplyForAnotherDeviceStoresNothing) {
  signIn();
  // The session was bound to "client-device-1" at sign-in; this reply is a 200 with new tokens but
  // names the device "other".
  primary.enqueue("POST", kRefresh,
                  DevBackendReply::json(200, sessionReply("access-2", "refresh-2", "other")));
  Running<ClientAuthSession> refresh(repo->refresh());
  EXPECT_EQ(failureText(refresh), "SessionExpiredException: Refresh session binding changed");
  const auto stored = parseSessionRecordEnvelope(vault->values[kRecordKey]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->accessToken(), QStringLiteral("access-1"));
  // The access token is also kept under an entry of its own beside the session record. Both must
  // stay at "access-1", or the two copies would disagree after a refused reply.
  EXPECT_EQ(vault->values[QStringLiteral("qm_access_token")], QStringLiteral("access-1"));
}

TEST_F(SessionExchanges, AnIntentOfAnOlderTokenFailsWithoutARequest) {
  signIn();
  // Editing the vault behind the repository's back works because the refresh reads the stored
  // record again rather than relying on what sign-in left in memory.
  Json record = Json::parse(vault->values[kRecordKey].toStdString());
  // The session and device ids match the signed-in session. The digest does not: it is taken from
  // "refresh-0" while the record holds "refresh-1", so the intent belongs to a token that has
  // already been replaced.
  record["refreshRecovery"] = {
      {"version", 1},
      {"verifier", std::string(43, 'v')},
      {"refreshTokenSha256",
       QCryptographicHash::hash("refresh-0", QCryptographicHash::Sha256).toHex().toStdString()},
      {"sessionId", "session-1"},
      {"clientDeviceId", "client-device-1"}};
  vault->values[kRecordKey] = QString::fromStdString(record.dump());
  Running<ClientAuthSession> refresh(repo->refresh());
  EXPECT_EQ(failureText(refresh), "SessionExpiredException: Invalid refresh recovery intent");
  // The mismatch is found before anything is sent, so a proof for one token never travels with
  // another.
  EXPECT_EQ(primary.requestCount("POST", kRefresh), 0);
}

TEST_F(SessionExchanges, RefreshIsNeededFromThreeHundredSecondsBeforeExpiry) {
  // Both lifetimes are offsets from the virtual clock, which nothing advances in this test, so the
  // one-second differences below are exact.
  const auto record = [&](std::chrono::seconds access, std::chrono::seconds refresh) {
    return SessionRecord(SessionRecord::Fields{
        .accessToken = QStringLiteral("a"),
        .refreshToken = QStringLiteral("r"),
        .accessExpiresAt = clock.nowUtc() + access,
        .refreshExpiresAt = clock.nowUtc() + refresh,
        .sessionId = QStringLiteral("s"),
        .clientDeviceId = QStringLiteral("d"),
        .scopes = std::nullopt,
    });
  };
  // The limit is inclusive: 300 s left already asks for a refresh, 301 s does not.
  EXPECT_TRUE(repo->refreshNeeded(record(300s, 1000s)));
  EXPECT_FALSE(repo->refreshNeeded(record(301s, 1000s)));
  // The refresh token counts as expired at the very instant of its expiry, and is still usable
  // with 1 s left.
  EXPECT_TRUE(repo->refreshExpired(record(0s, 0s)));
  EXPECT_FALSE(repo->refreshExpired(record(0s, 1s)));
}

TEST_F(SessionExchanges, ACancelDuringThePauseEndsTheWaitWithoutAnotherPoll) {
  const QByteArray path = "/v1/mobile-auth/exchange-by-state";
  // A 404 with NOT_FOUND means that the browser sign-in has not finished yet, so the wait goes on
  // instead of failing.
  primary.enqueue("POST", path, DevBackendReply::json(404, R"({"code":"NOT_FOUND"})"));
  // The wait gets its own handle to the shared result, so setting the value here later reaches it.
  SharedResult<void> cancel;
  Running<SessionRecord> wait(
      repo->awaitMobileAuthByState(QString(43, u'v'), QStringLiteral("S"), cancel));
  ASSERT_TRUE(network::testing::pumpUntil([&] { return primary.requestCount("POST", path) == 1; }));
  // Seeing the request is not enough: the reply must also be handled, so that the wait has entered
  // its pause before the clock moves.
  network::testing::drain();
  EXPECT_FALSE(wait.done());
  // Moves 400 ms into the pause without ending it, so the cancel arrives while no request is under
  // way.
  clock.advance(400ms);
  cancel.setValue();
  EXPECT_EQ(failureText(wait), "BrowserAuthCancelledException: ");
  // Far enough for a pause timer left running to fire; the count must still be 1 afterwards.
  clock.advance(2s);
  network::testing::drain();
  EXPECT_EQ(primary.requestCount("POST", path), 1);
  const Json body = bodiesOf(path).front();
  EXPECT_EQ(body["state"], "S");
  EXPECT_EQ(body["device"]["platform"], "WINDOWS");
}

TEST_F(SessionExchanges, TheWaitForABrowserSignInEndsAtItsDeadline) {
  const QByteArray path = "/v1/mobile-auth/exchange-by-state";
  // There has to be a queued reply for each poll of the wait. The test steps through about 125 s,
  // so 200 replies cover one poll every 0.625 s; a shorter pause between polls would need more.
  for (int i = 0; i < 200; ++i) {
    primary.enqueue("POST", path, DevBackendReply::json(404, R"({"code":"NOT_FOUND"})"));
  }
  // The replies come from a real loopback server whose thread a loaded
  // machine may hold back while virtual time moves on; a connect time-out
  // far beyond the wait keeps that from ending a poll early.
  network::HttpControlPlaneClientConfig patient = config();
  patient.connectTimeout = std::chrono::hours(1);
  // The fixture's repository already holds the earlier client, so the repository is rebuilt along
  // with the client to pick up the longer time-out.
  backend = std::make_shared<network::HttpControlPlaneClient>(patient);
  repo = std::make_unique<SessionRepository>(backend, vault, &clock,
                                             &tunnel::NativeReconnectAuthority::instance());
  const UtcInstant start = clock.nowUtc();
  Running<SessionRecord> wait(
      repo->awaitMobileAuthByState(QString(43, u'v'), QStringLiteral("S"), std::nullopt));
  // Virtual time moves in small steps and never while a poll waits for its
  // reply head: a loaded machine may hold the server's thread back for longer
  // than many steps take, and the poll's own reply time-out would then end
  // the wait early.
  const auto stepUntil = [&](std::chrono::milliseconds elapsed) {
    while (!wait.done() && clock.nowUtc() - start < elapsed) {
      // A failed ASSERT inside a lambda leaves only the lambda, not the test. Equal counters mean
      // that no request is still waiting for its reply head.
      ASSERT_TRUE(network::testing::pumpUntil(
          [] { return network::requestsSeenSent() == network::replyHeadsSeen(); }));
      // Lets the reply be processed and the next pause begin at the current virtual time before
      // the clock moves on by another step.
      network::testing::drain();
      clock.advance(100ms);
    }
  };
  // Still pending just short of the deadline: the wait polls on.
  stepUntil(119s);
  network::testing::drain();
  EXPECT_FALSE(wait.done());
  // Shows that the wait was really polling during those 119 s and not just sitting on a single
  // request.
  EXPECT_GT(primary.requestCount("POST", path), 10);
  // A poll that answers at the deadline or later is the last.
  stepUntil(125s);
  // The poll sent last may still be on its way back.
  ASSERT_TRUE(network::testing::pumpUntil([&] { return wait.done(); }));
  EXPECT_EQ(failureText(wait), "BrowserAuthTimeoutException: ");
  const qsizetype polls = primary.requestCount("POST", path);
  // The count is taken after the wait has ended, so a poll sent during these 5 s would come from a
  // timer that outlived it.
  clock.advance(5s);
  network::testing::drain();
  EXPECT_EQ(primary.requestCount("POST", path), polls);
}

TEST_F(SessionExchanges, RevokeWithNothingStoredMakesNoCall) {
  // No sign-in comes first, so the vault is empty: revoke succeeds quietly, even when asked to
  // cover all devices.
  Running<void> revoke(repo->revoke(true));
  EXPECT_EQ(failureText(revoke), "<none>");
  EXPECT_TRUE(primary.requests().isEmpty());
}

const QByteArray kTrialRequest = "/v1/client/trial/email/request";
const QString kTrialKey = QString::fromLatin1(kEmailTrialPendingKey);

TEST_F(SessionExchanges, ASecondRequestForTheSameAddressKeepsTheVerifierAndKey) {
  primary.enqueue("POST", kTrialRequest, DevBackendReply::json(200, R"({"sent":true})"));
  Running<void> first(repo->requestTrialEmail(QStringLiteral(" A@B.com ")));
  EXPECT_EQ(failureText(first), "<none>");
  const Json stored = Json::parse(vault->values[kTrialKey].toStdString());
  EXPECT_EQ(stored["confirmed"], true);
  EXPECT_EQ(stored["emailDigest"], computeCodeChallenge(QStringLiteral("a@b.com")).toStdString());

  // Moves time on so that a renewed expiry can be told apart from the first one.
  clock.advance(60s);
  primary.enqueue("POST", kTrialRequest, DevBackendReply::json(200, R"({"sent":true})"));
  Running<void> second(repo->requestTrialEmail(QStringLiteral("a@b.com")));
  EXPECT_EQ(failureText(second), "<none>");
  const Json again = Json::parse(vault->values[kTrialKey].toStdString());
  // The digests match although the two spellings differ, so the pending trial is reused: verifier
  // and idempotency key stay and only its expiry moves.
  EXPECT_EQ(again["verifier"], stored["verifier"]);
  EXPECT_EQ(again["idempotencyKey"], stored["idempotencyKey"]);
  EXPECT_NE(again["expiresAt"], stored["expiresAt"]);
  const auto bodies = bodiesOf(kTrialRequest);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["email"], " A@B.com ");
  EXPECT_EQ(bodies[1]["code_challenge"],
            computeCodeChallenge(QString::fromStdString(stored["verifier"].get<std::string>()))
                .toStdString());
  Running<std::optional<UtcInstant>> expiry(repo->pendingEmailTrialExpiresAt());
  // The 900 s run from the latest request: the second was made 60 s after the first, so the trial
  // now ends 960 s after the first.
  EXPECT_EQ(expiry.get(), clock.nowUtc() + 900s);
}

TEST_F(SessionExchanges, ARefusedFirstRequestLeavesNoPendingTrial) {
  primary.enqueue("POST", kTrialRequest, DevBackendReply::json(409, R"({"message":"trial_used"})"));
  Running<void> request(repo->requestTrialEmail(QStringLiteral("a@b.com")));
  EXPECT_EQ(failureText(request), "ClientTrialUnavailableException: trial_used");
  // No pending trial existed before this request, so the refusal must leave the entry absent, not
  // merely unconfirmed.
  EXPECT_EQ(vault->values.count(kTrialKey), 0u);
}

TEST_F(SessionExchanges, UnusablePendingTrialsAreDeletedWhenRead) {
  Running<network::ClientDeviceInfo> device(repo->buildDeviceInfo(std::nullopt));
  // A pending trial is bound to the local device id, so the real id is fetched first; otherwise
  // every record below would be rejected for its device.
  const QString deviceId = *device.get().deviceId;
  const auto record = [&](const QString& id, std::chrono::seconds ahead) {
    Json j = {{"deviceId", id.toStdString()},
              {"emailDigest", std::string(43, 'd')},
              {"verifier", std::string(43, 'v')},
              {"idempotencyKey", std::string(43, 'i')},
              {"expiresAt", storedInstantText(clock.nowUtc() + ahead).toStdString()},
              {"confirmed", true}};
    return QString::fromStdString(j.dump());
  };
  // 900 s ahead is the longest expiry accepted, equal to the lifetime given to a fresh request.
  vault->values[kTrialKey] = record(deviceId, 900s);
  Running<std::optional<UtcInstant>> valid(repo->pendingEmailTrialExpiresAt());
  EXPECT_TRUE(valid.get());

  // One second more than a fresh request could give, so the record is treated as unusable. Reading
  // it returns no expiry and also removes the entry.
  vault->values[kTrialKey] = record(deviceId, 901s);
  Running<std::optional<UtcInstant>> ahead(repo->pendingEmailTrialExpiresAt());
  EXPECT_FALSE(ahead.get());
  EXPECT_EQ(vault->values.count(kTrialKey), 0u);

  // The expiry of 600 s is within range, so the device id is the only difference from a usable
  // record. Activation then reports a missing trial, deletes the entry and sends no request.
  vault->values[kTrialKey] = record(QStringLiteral("another-device"), 600s);
  Running<SessionRecord> activation(repo->activateEmailTrial(QString(43, u't')));
  EXPECT_EQ(failureText(activation), "EmailTrialPendingMissingException: ");
  EXPECT_EQ(vault->values.count(kTrialKey), 0u);
  EXPECT_TRUE(primary.requests().isEmpty());
}

// The development backend's own replies, served in-process so the requests
// can be read back.
class SessionWithDevBackend : public SessionExchanges {
 protected:
  void SetUp() override {
    SessionExchanges::SetUp();
    defaults = client::testing::serveDevBackendDefaults(primary, clock, '\x01');
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // handler in place.
    ASSERT_TRUE(defaults);
  }
  // Held as a member so that it lives on after SetUp and can answer requests throughout the test.
  std::unique_ptr<dev_backend::DefaultBackend> defaults;
};

TEST_F(SessionWithDevBackend, SignsInRefreshesPairsAndSignsOutEverywhere) {
  // Passing false queues no reply, so the tokens are the backend's own and can only be compared
  // with each other, not with fixed texts.
  const SessionRecord first = signIn(false);
  EXPECT_EQ(first.clientDeviceId().isEmpty(), false);

  Running<ClientAuthSession> refresh(repo->refresh());
  const ClientAuthSession rotated = refresh.get();
  EXPECT_NE(rotated.refreshToken, first.refreshToken());
  EXPECT_EQ(repo->currentSession()->refreshToken(), rotated.refreshToken);
  // The old pair no longer works.
  Running<ClientAuthSession> old(backend->refresh({}, std::nullopt, first.refreshToken()));
  // Calls the client directly, past the repository, which would send the current token. The first
  // 21 characters are the type name alone, so the message stays open.
  EXPECT_EQ(failureText(old).substr(0, 21), "ControlPlaneException");

  Running<DeviceAuthorization> start(repo->createDeviceAuthorization());
  const DeviceAuthorization authorization = start.get();
  // The selector from the start reply identifies the pairing, and this backend reports it as
  // authorized on the first poll.
  Running<DeviceAuthorizationPoll> poll(repo->pollDeviceAuthorization(authorization.selector));
  EXPECT_TRUE(poll.get().authorized);

  Running<void> revoke(repo->revoke(true));
  EXPECT_EQ(failureText(revoke), "<none>");
  const auto logout = bodiesOf("/v1/client/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // Comparing the whole text also rules out any extra field in the logout body.
  EXPECT_EQ(logout.front().dump(), R"({"all_devices":true})");
  // The local device id may stay in the vault after sign-out, since it identifies the installation
  // and not the session. Any other entry left behind fails the test and is named in the output.
  for (const auto& [key, value] : vault->values) {
    EXPECT_EQ(key, QString::fromLatin1(secure_storage::kLocalDeviceIdKey)) << key.toStdString();
  }
}

}  // namespace
}  // namespace qm::client::session
