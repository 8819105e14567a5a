// The session controller on virtual time: the real session repository and
// browser sign-in broker over an in-memory vault, a scripted backend and a
// scripted host bridge.

#include "client/app/features/session/application/session_controller.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/core/tunnel/testing/fake_tunnel_host_bridge.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/core/testing/message_capture.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using network::ClientAuthSession;
using network::ClientMeSnapshot;
using network::ControlPlaneException;
using secure_storage::testing::MemoryVault;
using tunnel::testing::FakeAnswer;
using Json = nlohmann::ordered_json;

// The tests look up the session record under this key directly in the vault's map.
const QString kRecordKey = QString::fromLatin1(kSessionRecordKey);
const QString kVerifier = QString(43, QLatin1Char('v'));

using LogCapture = client::testing::MessageCapture;

// Virtual time whose wall clock a test may shift without firing timers.
class ShiftedClock final : public Scheduler {
 public:
  // The shift is added here alone. Timers and monotonic() read the inner scheduler, so a shifted
  // wall clock neither fires nor delays them.
  TimePoint now() const override { return inner.now() + shift; }
  std::chrono::microseconds monotonic() const override { return inner.monotonic(); }
  TimerHandle singleShot(std::chrono::milliseconds delay, std::function<void()> cb) override {
    return inner.singleShot(delay, std::move(cb));
  }
  void advance(std::chrono::milliseconds by) { inner.advance(by); }
  VirtualScheduler inner;
  // May be negative: -1h sets the wall clock back by an hour.
  std::chrono::microseconds shift{0};
};

// A vault whose session reads can be held, and which reports every
// operation before it runs.
class GatedVault final : public secure_storage::SecureVault {
 public:
  explicit GatedVault(std::shared_ptr<MemoryVault> inner) : inner_(std::move(inner)) {}
  // While this is empty, reads pass straight through. A test fills it with emplace() before the
  // client starts and lets the read go on with setValue().
  std::optional<SharedResult<void>> holdReads;
  // Called with the operation's name and, for writes and deletes, its key, as in "delete:"
  // followed by the key.
  std::function<void(const QString& op)> onOp;

  QCoro::Task<std::optional<QString>> read(QString key) override {
    // Holds back reads of the session record and lets other keys through, so that a test can stop
    // the restore without stopping the rest of the vault.
    if (holdReads && key == kRecordKey) co_await holdReads->get();
    co_return co_await inner_->read(key);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    note(QStringLiteral("write:") + key);
    co_await inner_->write(key, value);
  }
  QCoro::Task<void> deleteKey(QString key) override {
    note(QStringLiteral("delete:") + key);
    co_await inner_->deleteKey(key);
  }
  QCoro::Task<std::optional<secure_storage::SessionData>> readSession() override {
    return inner_->readSession();
  }
  QCoro::Task<void> storeSession(secure_storage::SessionToStore s) override {
    return inner_->storeSession(std::move(s));
  }
  QCoro::Task<void> clearSession() override {
    note(QStringLiteral("clearSession"));
    return inner_->clearSession();
  }
  QCoro::Task<QString> getOrCreateDeviceId() override { return inner_->getOrCreateDeviceId(); }

 private:
  void note(const QString& op) {
    if (onOp) onOp(op);
  }
  std::shared_ptr<MemoryVault> inner_;
};

// The client device id is the one part that varies: hydration compares it with the id of the
// session, and a different one ends the session.
ClientMeSnapshot meReply(const char* clientDeviceId) {
  Json reply = Json::parse(R"({"account": {"user_id": "u-1"}, "subscription": {"status": "active"},
                               "runtime_access": {"admitted": true}, "devices": []})");
  reply["session"] = {{"client_device_id", clientDeviceId}};
  return ClientMeSnapshot::fromJson(reply);
}

// The default body carries neither a code nor a message, so the client has to judge such an error
// by its status.
ControlPlaneException backendError(int status, const char* body = "{}") {
  return ControlPlaneException(status, QString::fromUtf8(body));
}

// What survives a restart of the client: time, the vault, the home folder,
// the backend and the host.
struct World {
  // Declared first because the fake backend and bridge are built with its address. Members are
  // destroyed in reverse order, so the clock also outlives them.
  ShiftedClock clock;
  std::shared_ptr<MemoryVault> memory = std::make_shared<MemoryVault>();
  // Wraps the same memory, so a test can inspect memory->values even while the gate holds a read.
  std::shared_ptr<GatedVault> vault = std::make_shared<GatedVault>(memory);
  QTemporaryDir home;
  std::shared_ptr<network::testing::FakeControlPlaneClient> backend =
      std::make_shared<network::testing::FakeControlPlaneClient>(&clock);
  std::shared_ptr<tunnel::testing::FakeTunnelHostBridge> bridge =
      std::make_shared<tunnel::testing::FakeTunnelHostBridge>(&clock);
  std::shared_ptr<platform::testing::FakeUrlLauncher> launcher =
      std::make_shared<platform::testing::FakeUrlLauncher>();

  // Hydration asks the backend for this snapshot. The id equals the default in reply(), so
  // sessions hydrate without a mismatch unless a test changes one of the two.
  World() { backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::value(meReply("cd-1"))); }

  // The expiry counts from the moment this is called, not from when the backend hands the reply
  // out. A reply made at 0 s with 200 s to live and delivered at 100 s has 100 s left.
  ClientAuthSession reply(QString access, std::chrono::seconds expiresIn,
                          std::optional<QString> clientDevice = QStringLiteral("cd-1")) {
    return ClientAuthSession{.accessToken = std::move(access),
                             .refreshToken = QStringLiteral("refresh-") + QString::number(++n),
                             .accessExpiresAt = clock.nowUtc() + expiresIn,
                             .refreshExpiresAt = clock.nowUtc() + 720h,
                             .sessionId = QStringLiteral("session-1"),
                             .clientDeviceId = clientDevice.value_or(QString()),
                             .scopes = QStringList{QStringLiteral("vpn:session")}};
  }
  // Numbers the refresh tokens, so that each reply carries a different one.
  int n = 0;
};

// One run of the client over a world.
struct Client {
  // A reference, so the world must outlive the client. A second Client over the same World plays a
  // restart.
  World& world;
  // Belongs to one run and not to the world: a link delivered to an earlier client is not seen by
  // the next.
  std::shared_ptr<platform::testing::FakeDeepLinkSource> links =
      std::make_shared<platform::testing::FakeDeepLinkSource>();
  std::shared_ptr<SessionRepository> repo;
  std::shared_ptr<BrowserAuthBroker> broker;
  std::unique_ptr<ProviderContainer> container;

  // The initial link is the one that started the client. It is set as both the first and the
  // latest link.
  explicit Client(World& w, std::optional<QUrl> initialLink = std::nullopt) : world(w) {
    links->initial = initialLink;
    links->latest = initialLink;
    // The reconnect authority is one instance for the whole process, shared with the repository
    // that storeSession builds.
    repo = std::make_shared<SessionRepository>(w.backend, w.vault, &w.clock,
                                               &tunnel::NativeReconnectAuthority::instance());
    BrowserAuthBrokerOptions o;
    o.vault = w.vault;
    o.webBaseUrl = QStringLiteral("https://quellmark.example");
    o.clock = &w.clock;
    // Captures the launcher's shared pointer by value, so the callback does not depend on the
    // lifetime of this constructor's argument.
    o.openUrl = [launcher = w.launcher](const QUrl& url) { return launcher->launch(url); };
    o.onEmailTrialLink = [](QUrl) -> QCoro::Task<bool> { co_return true; };
    o.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(links);
    // Lies in the world's temporary folder, so it outlasts this client and is removed with the
    // world.
    o.pendingFilePath = w.home.filePath(QStringLiteral(".quellmark/browser_auth_pending.json"));
    o.log = [](const QString&) {};
    broker = std::make_shared<BrowserAuthBroker>(std::move(o));
    // The overrides replace the clock, repository, broker and host bridge. The controller itself
    // is the real one.
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        clockProvider.overrideWithValue(&w.clock),
        sessionRepositoryProvider.overrideWithValue(repo),
        browserAuthBrokerProvider.overrideWithValue(broker),
        tunnel::tunnelHostBridgeProvider.overrideWithValue(
            std::static_pointer_cast<tunnel::TunnelHostBridge>(w.bridge))});
  }
  // Ends the controller while the repository, the broker and the world still exist. One test
  // disposes the container itself first, so a second call has to do no harm.
  ~Client() { container->dispose(); }

  std::shared_ptr<SessionController> controller() {
    return container->read(sessionControllerNotifierProvider);
  }
  // Tests also call this and drop the result, to have the controller built and its restore under
  // way before they go on.
  AsyncValue<SessionState> value() { return container->read(sessionControllerProvider); }
  // For use once a value has been published; a test that expects loading asks value() instead.
  SessionState state() { return value().value(); }
  void advance(std::chrono::milliseconds by) { world.clock.advance(by); }
};

// Runs a task beside the test, which can then move the clock and ask whether the task has ended.
// The shared result keeps the outcome, so get() may be called more than once.
template <typename T>
struct Started {
  explicit Started(QCoro::Task<T> task) : result(SharedResult<T>::fromTask(std::move(task))) {}
  // True after a failure as well as after a value, so a test still has to look at the outcome.
  bool done() const { return result.isCompleted(); }
  T get() { return client::testing::runTask(result.get()); }
  QString failure() {
    try {
      get();
    } catch (...) {
      return errorText(std::current_exception());
    }
    return QStringLiteral("<none>");
  }
  SharedResult<T> result;
};

// Writes a session as an earlier run would have left it, through a repository of its own. Call it
// before building the Client, whose start-up restore is what reads it.
void storeSession(World& w, ClientAuthSession reply) {
  SessionRepository repo(w.backend, w.vault, &w.clock,
                         &tunnel::NativeReconnectAuthority::instance());
  client::testing::runTask(
      repo.persistSession(std::move(reply), repo.generation(), StoredAuthMethod::activationCode));
}

// Counts calls that reached the backend, failed ones included.
int refreshes(const World& w) {
  return static_cast<int>(w.backend->authCalls.count(QStringLiteral("refresh")));
}

// --- Start-up restore and the refresh timer ---

TEST(SessionControllerStartup, AnExpiryInsideTheMarginIsRefreshedBeforeTheFirstValue) {
  LogCapture log;
  World w;
  // The margin is 300 s, so a token with 200 s left is already due.
  storeSession(w, w.reply(QStringLiteral("access-1"), 200s));
  w.backend->refreshAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
  Client c(w);
  // Waits for the first published value, which must be the refreshed one: access-1 may not show up
  // before it.
  const SessionState s = client::testing::runTask(c.container->future(sessionControllerProvider));
  EXPECT_EQ(s.accessToken, QStringLiteral("access-2"));
  EXPECT_EQ(refreshes(w), 1);
  EXPECT_TRUE(LogCapture::has(QStringLiteral("SessionController.build: refresh needed")));
}

TEST(SessionControllerStartup, AValidSessionIsPublishedAtOnceAndRefreshedAtTheMargin) {
  LogCapture log;
  World w;
  // With a margin of 300 s, a token that lasts 400 s is due for refresh at 100 s, hence the checks
  // at 99 s and one second later. The two replies are handed out in the order they are pushed.
  storeSession(w, w.reply(QStringLiteral("access-1"), 400s));
  w.backend->refreshAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 200s)));
  w.backend->refreshAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-3"), 3600s)));
  Client c(w);
  c.value();
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-1"));
  EXPECT_TRUE(
      LogCapture::has(QStringLiteral("SessionController.build: session valid → authenticated")));
  EXPECT_TRUE(LogCapture::has(QStringLiteral("_hydrateSessionCaches: persistClientMe OK")));
  c.advance(99s);
  EXPECT_EQ(refreshes(w), 0);
  c.advance(1s);
  EXPECT_EQ(refreshes(w), 1);
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-2"));
  // The new token is already inside the margin: asked again after 30 s, not at once.
  c.advance(29s);
  EXPECT_EQ(refreshes(w), 1);
  c.advance(1s);
  EXPECT_EQ(refreshes(w), 2);
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-3"));
}

TEST(SessionControllerStartup, AStoredSessionNotReadInThreeSecondsIsSignedOutAndKept) {
  LogCapture log;
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  // Set before the client exists, because the restore reads the record as soon as the controller
  // is built.
  w.vault->holdReads.emplace();
  Client c(w);
  EXPECT_TRUE(c.value().isLoading());
  // Stops one millisecond short of the limit, so the pair of checks fixes it at exactly 3000 ms.
  c.advance(2999ms);
  EXPECT_TRUE(c.value().isLoading());
  c.advance(1ms);
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  EXPECT_TRUE(
      LogCapture::has(QStringLiteral("SessionController.build: startup restore timed out")));
  // The timeout changes what is published and not what is stored, so a later start can still
  // restore this session.
  EXPECT_TRUE(w.memory->values.contains(kRecordKey));
  // Lets the held read finish while the client and its vault still exist.
  w.vault->holdReads->setValue();
}

TEST(SessionControllerStartup, ARefreshWaitingForTheRestoreEndsWhenTheControllerIsDisposed) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  w.vault->holdReads.emplace();
  Client c(w);
  auto controller = c.controller();
  EXPECT_TRUE(c.value().isLoading());
  // The refresh needs the restored session, so it waits for the held read and has not reached the
  // backend.
  Started<SessionState> refreshed(controller->refresh());
  EXPECT_FALSE(refreshed.done());
  // Disposed directly and not by the destructor, so that the test can still look at the waiting
  // call afterwards.
  c.container->dispose();
  ASSERT_TRUE(refreshed.done());
  EXPECT_EQ(refreshed.failure().left(25), QStringLiteral("SessionOperationCancelled"));
  w.vault->holdReads->setValue();
}

TEST(SessionControllerStartup, AnEmptyVaultIsSignedOut) {
  LogCapture log;
  World w;
  Client c(w);
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  EXPECT_TRUE(
      LogCapture::has(QStringLiteral("SessionController.build: no stored session → signedOut")));
}

// Every sign-in and refresh stores only a record with a client device id; a
// stored record without one (written by an older build or changed outside
// the client) still restores, and hydration fails closed.
TEST(SessionControllerStartup, AStoredRecordWithoutAClientDeviceIdEndsExpired) {
  LogCapture log;
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  QString& stored = w.memory->values[kRecordKey];
  // If the record were written in another form, the replacement below would change nothing and the
  // test would check an ordinary restore. This stops it first.
  ASSERT_TRUE(stored.contains(QStringLiteral("\"clientDeviceId\":\"cd-1\"")));
  stored.replace(QStringLiteral("\"clientDeviceId\":\"cd-1\""),
                 QStringLiteral("\"clientDeviceId\":\" \""));
  // The id is now a single space, which has to count as absent just as an empty one would.
  Client c(w);
  EXPECT_EQ(c.state().status, SessionStatus::expired);
  EXPECT_TRUE(LogCapture::has(QStringLiteral("_hydrateSessionCaches: missing client device id")));
  EXPECT_FALSE(w.memory->values.contains(QStringLiteral("qm_access_token")));
  // A record may remain under this key, but it must no longer hold the old token.
  EXPECT_FALSE(w.memory->values.contains(kRecordKey) &&
               w.memory->values[kRecordKey].contains(QStringLiteral("access-1")));
  EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 1);
}

// --- Refresh failures ---

TEST(SessionControllerRefresh, RecoverableFailuresKeepTheStateAndRetry) {
  struct Case {
    const char* name;
    std::exception_ptr error;
  };
  // Exception pointers let errors of different types share one table. The 409 is told apart by its
  // code: this one asks for recovery, while a replay code ends the session.
  const std::vector<Case> cases = {
      {"socket", std::make_exception_ptr(SocketException(QStringLiteral("reset")))},
      {"503", std::make_exception_ptr(backendError(503))},
      {"409 recovery",
       std::make_exception_ptr(backendError(409, R"({"code":"REFRESH_RECOVERY_REQUIRED"})"))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
    Client c(w);
    auto controller = c.controller();
    c.value();
    // A default and not a single answer, so each attempt fails however many the controller makes.
    w.backend->refreshAnswers.setDefault(FakeAnswer<ClientAuthSession>::error(tc.error));
    Started<SessionState> failed(controller->refresh());
    ASSERT_TRUE(failed.done());
    EXPECT_NE(failed.failure(), QStringLiteral("<none>"));
    EXPECT_EQ(c.state().accessToken, QStringLiteral("access-1"));
    // The number of attempts is measured here and not assumed; the checks below count from it.
    const int afterFailure = refreshes(w);

    // While the retry waits, a reader gets a refresh at once.
    w.backend->refreshAnswers.setDefault(
        FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
    // access-1 still has nearly an hour to run, so it is the failed refresh and not the expiry
    // that makes this call ask again.
    Started<std::optional<SessionState>> current(controller->currentOrRefreshingSession());
    ASSERT_TRUE(current.done());
    EXPECT_EQ(current.get()->accessToken, QStringLiteral("access-2"));
    EXPECT_EQ(refreshes(w), afterFailure + 1);
    // The retry timer went with the successful refresh's new timer.
    c.advance(30s);
    EXPECT_EQ(refreshes(w), afterFailure + 1);
  }
}

TEST(SessionControllerRefresh, ARetryFiresAfterThirtySeconds) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  // A 429 is recoverable too. One answer is enough, because the caller gets the failure at once
  // and the next attempt comes from the timer.
  w.backend->refreshAnswers.push(FakeAnswer<ClientAuthSession>::fail(backendError(429)));
  Started<SessionState> failed(controller->refresh());
  EXPECT_EQ(failed.failure(), QStringLiteral("ControlPlaneException: ControlPlaneException(429)"));
  w.backend->refreshAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
  // The retry is due 30 s after the failure: at 29 s the count is still the one failed call, and
  // one second later it is two.
  c.advance(29s);
  EXPECT_EQ(refreshes(w), 1);
  c.advance(1s);
  EXPECT_EQ(refreshes(w), 2);
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-2"));
}

TEST(SessionControllerRefresh, RejectedRefreshesEndExpiredWithStorageClearedAndTheTunnelDown) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  // A replay may be named in the message or in the code, and either must be recognised. A 401 or
  // 403 needs no body.
  const std::vector<Case> cases = {
      {"replay message", 409, R"({"message":"REFRESH_REPLAY_DETECTED"})"},
      {"replay code", 409, R"({"code":"REFRESH_REPLAY_DETECTED"})"},
      {"401", 401, "{}"},
      {"403", 403, "{}"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
    Client c(w);
    auto controller = c.controller();
    c.value();
    w.backend->refreshAnswers.push(
        FakeAnswer<ClientAuthSession>::fail(backendError(tc.status, tc.body)));
    Started<SessionState> refreshed(controller->refresh());
    ASSERT_TRUE(refreshed.done());
    // A rejected refresh is an outcome and not an error for the caller: the task returns the
    // expired state and does not throw.
    EXPECT_EQ(refreshed.get().status, SessionStatus::expired);
    EXPECT_EQ(c.state().status, SessionStatus::expired);
    // The record may be gone or may be left as a marker that says signedOut; a usable session may
    // not remain.
    EXPECT_FALSE(w.memory->values.contains(kRecordKey) &&
                 !w.memory->values[kRecordKey].contains(QStringLiteral("signedOut")));
    EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 1);
    EXPECT_EQ(w.bridge->count(QStringLiteral("forgetResumableRuntimeProfile")), 1);
  }
}

// A 400 is neither retried nor taken as the end of the session: the caller gets the error, and the
// token, the record and the tunnel stay as they were.
TEST(SessionControllerRefresh, ABadRequestOnlyPropagates) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  w.backend->refreshAnswers.push(FakeAnswer<ClientAuthSession>::fail(backendError(400)));
  Started<SessionState> failed(controller->refresh());
  EXPECT_EQ(failed.failure(), QStringLiteral("ControlPlaneException: ControlPlaneException(400)"));
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-1"));
  // Twice the 30 s retry delay, so a retry that had been scheduled would have shown in the count.
  c.advance(60s);
  EXPECT_EQ(refreshes(w), 1);
  EXPECT_TRUE(w.memory->values.contains(kRecordKey));
  EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 0);
}

TEST(SessionControllerRefresh, ARecentRefreshIsReusedForLessThanFiveSeconds) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  w.backend->refreshAnswers.setDefault(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
  // The restored session does not count as a recent refresh, so this first call does reach the
  // backend.
  Started<SessionState> first(controller->refreshIfNotRecentlyRefreshed());
  ASSERT_TRUE(first.done());
  EXPECT_EQ(refreshes(w), 1);
  // At 4900 ms the earlier result is reused. With the next 100 ms its age is exactly 5000 ms,
  // which is no longer recent.
  c.advance(4900ms);
  Started<SessionState> recent(controller->refreshIfNotRecentlyRefreshed());
  EXPECT_EQ(recent.get().accessToken, QStringLiteral("access-2"));
  EXPECT_EQ(refreshes(w), 1);
  c.advance(100ms);
  Started<SessionState> stale(controller->refreshIfNotRecentlyRefreshed());
  ASSERT_TRUE(stale.done());
  EXPECT_EQ(refreshes(w), 2);
  // A clock moved back puts the last refresh in the future: refresh.
  w.clock.shift = -1h;
  // The last refresh now lies an hour ahead, so its age is about -3600 s. That is less than five
  // seconds, and a plain comparison would wrongly reuse it.
  Started<SessionState> future(controller->refreshIfNotRecentlyRefreshed());
  ASSERT_TRUE(future.done());
  EXPECT_EQ(refreshes(w), 3);
}

// --- Sign-out ---

TEST(SessionControllerSignOut, LogoutPublishesSignedOutFirstAndJoinsASecondCaller) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  // Keeps the status at the first reported vault operation and ignores later ones. It shows that
  // readers see signedOut before anything is removed from storage.
  std::optional<SessionStatus> statusAtFirstDelete;
  w.vault->onOp = [&](const QString&) {
    if (!statusAtFirstDelete) statusAtFirstDelete = c.state().status;
  };
  SharedResult<void> hostAnswer;
  // The host does not answer until the test completes hostAnswer, so the sign-out stays open long
  // enough for other callers to join it.
  w.bridge->disconnectAnswers.push(FakeAnswer<void>::manual(hostAnswer));
  Started<void> first(controller->logout());
  // No time has passed yet, so publishing does not wait for the host.
  EXPECT_EQ(statusAtFirstDelete, SessionStatus::signedOut);
  Started<void> second(controller->logout());
  // Joins the logout already running, even though it asks for more: no revoke:all reaches the
  // backend, as checked below.
  Started<void> everywhere(controller->revoke(true));
  EXPECT_FALSE(first.done());
  // The sign-out does not wait for the host without limit: it ends within these 4 s although the
  // disconnect was never answered.
  c.advance(4s);
  ASSERT_TRUE(first.done() && second.done() && everywhere.done());
  first.get();
  EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 1);
  EXPECT_EQ(w.bridge->count(QStringLiteral("forgetResumableRuntimeProfile")), 1);
  EXPECT_FALSE(w.backend->authCalls.contains(QStringLiteral("revoke:all")));
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  hostAnswer.setValue();
}

TEST(SessionControllerSignOut, RevokeEverywhereRevokesAtTheBackend) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  w.backend->revokeAnswers.setDefault(FakeAnswer<void>::value({}));
  Started<void> revoked(controller->revoke(true));
  c.advance(1s);
  ASSERT_TRUE(revoked.done());
  revoked.get();
  // Compares the whole list, so a further call to the backend would fail here too.
  EXPECT_EQ(w.backend->authCalls, QStringList{QStringLiteral("revoke:all")});
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
}

// Drops the refresh's result, so that a rejected refresh fits the same void signature as the other
// ways to sign out. It takes the task by value and so owns it while waiting.
QCoro::Task<void> refreshedAway(QCoro::Task<SessionState> refresh) {
  co_await std::move(refresh);
}

// The tunnel step of every sign-out sends one disconnect, logged once with
// why it was sent.
TEST(SessionControllerSignOut, EachSignOutLogsItsOneDisconnectWithItsCause) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<void>(SessionController&)> signOut;
    const char* cause;
  };
  // The cause depends on who ended the session: the person, the person for all devices, or the
  // backend by rejecting a refresh.
  const std::vector<Case> cases = {
      {"logout", [](SessionController& s) { return s.logout(); }, "the person signed out"},
      {"revoke", [](SessionController& s) { return s.revoke(false); }, "the person signed out"},
      {"revoke everywhere", [](SessionController& s) { return s.revoke(true); },
       "the person signed out on all devices"},
      {"refresh rejected", [](SessionController& s) { return refreshedAway(s.refresh()); },
       "the session ended"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    World w;
    storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
    // Both answers are set for each row. The 401 is consumed by the row that refreshes, and the
    // revoke default serves rows that ask the backend to revoke.
    w.backend->revokeAnswers.setDefault(FakeAnswer<void>::value({}));
    w.backend->refreshAnswers.push(FakeAnswer<ClientAuthSession>::fail(backendError(401)));
    Client c(w);
    auto controller = c.controller();
    c.value();
    Started<void> signedOut(tc.signOut(*controller));
    c.advance(5s);
    ASSERT_TRUE(signedOut.done());
    EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 1);
    // Joins the matching lines before comparing, so a second disconnect line would make the text
    // differ.
    EXPECT_EQ(
        LogCapture::lines().filter(QStringLiteral("Disconnect requested")).join('\n').toStdString(),
        std::string("[CONNECT] Disconnect requested (") + tc.cause + ')');
  }
}

TEST(SessionControllerSignOut, AnActivationDuringATeardownWaitsForIt) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  SharedResult<void> hostAnswer;
  // The unanswered disconnect keeps the teardown open while the activation is requested.
  w.bridge->disconnectAnswers.push(FakeAnswer<void>::manual(hostAnswer));
  Started<void> logout(controller->logout());
  w.backend->activateAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
  Started<SessionState> activated(controller->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")));
  // The activation shows as loading at once, but its request must not go out yet. Otherwise the
  // teardown could clear the session that the activation had just stored.
  EXPECT_TRUE(c.value().isLoading());
  EXPECT_FALSE(w.backend->authCalls.contains(QStringLiteral("activate")));
  // The teardown ends when the hung disconnect's 2 s limit passes.
  c.advance(1999ms);
  EXPECT_FALSE(activated.done());
  c.advance(1ms);
  ASSERT_TRUE(activated.done());
  EXPECT_EQ(activated.get().accessToken, QStringLiteral("access-2"));
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-2"));
  logout.get();
  hostAnswer.setValue();
}

TEST(SessionControllerSignOut, ARefreshDuringOrAfterTheTeardownLeavesSignedOut) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  auto controller = c.controller();
  c.value();
  // Collects each published status, because a brief expired in between would not show in the final
  // state.
  std::vector<SessionStatus> published;
  auto subscription = c.container->listen(
      sessionControllerProvider,
      [&](const AsyncValue<SessionState>*, const AsyncValue<SessionState>& next) {
        // Loading and error values without a state are skipped.
        if (const auto* s = next.valueOrNull()) published.push_back(s->status);
      });
  // A refresh that got through would be rejected and publish expired, so the checks below would
  // notice it.
  w.backend->refreshAnswers.setDefault(FakeAnswer<ClientAuthSession>::fail(backendError(401)));
  SharedResult<void> hostAnswer;
  w.bridge->disconnectAnswers.push(FakeAnswer<void>::manual(hostAnswer));
  Started<void> logout(controller->logout());
  Started<SessionState> during(controller->refresh());
  c.advance(2s);
  ASSERT_TRUE(logout.done() && during.done());
  logout.get();
  // Runs after the teardown has finished, when no session is left to refresh. It returns signedOut
  // and does not throw.
  Started<SessionState> after(controller->refreshIfNotRecentlyRefreshed());
  c.advance(2s);
  ASSERT_TRUE(after.done());
  EXPECT_EQ(during.get().status, SessionStatus::signedOut);
  EXPECT_EQ(after.get().status, SessionStatus::signedOut);
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  EXPECT_EQ(std::count(published.begin(), published.end(), SessionStatus::expired), 0);
  EXPECT_EQ(refreshes(w), 0);
  // The listener writes to the local vector by reference, so it is closed before the vector goes
  // away.
  subscription.close();
  hostAnswer.setValue();
}

// --- Code activation ---

TEST(SessionControllerActivate, ATrialTokenIsRedeemedOnlyWithAPendingTrialAndNoReplacement) {
  const QString token = QString(43, QLatin1Char('t'));
  struct Case {
    const char* name;
    bool pendingTrial;
    std::optional<QString> replace;
    QStringList calls;
  };
  // With a pending trial, the token is first redeemed for an activation code, and that code is
  // then activated. Without one, or when a device is to be replaced, the token goes straight to
  // activate. The lists also fix the order of the calls.
  const std::vector<Case> cases = {
      {"no pending trial", false, std::nullopt, {QStringLiteral("activate")}},
      {"pending trial",
       true,
       std::nullopt,
       {QStringLiteral("activateEmailTrial"), QStringLiteral("activate")}},
      {"replacing a device", true, QStringLiteral("old-device"), {QStringLiteral("activate")}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    World w;
    if (tc.pendingTrial) {
      // Written straight into the vault before the client starts, as a confirmed trial with 600 s
      // left.
      Json pending = {{"deviceId", "device-1"},
                      {"emailDigest", "d"},
                      {"verifier", kVerifier.toStdString()},
                      {"idempotencyKey", "idem-1"},
                      {"expiresAt", storedInstantText(w.clock.nowUtc() + 600s).toStdString()},
                      {"confirmed", true}};
      w.memory->values[QString::fromLatin1(kEmailTrialPendingKey)] =
          QString::fromStdString(pending.dump());
    }
    // Queued for each row, though just the row that redeems the token takes it. The call list
    // shows which did.
    w.backend->activateEmailTrialAnswers.push(
        FakeAnswer<QString>::value(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")));
    w.backend->activateAnswers.push(
        FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-1"), 3600s)));
    Client c(w);
    c.value();
    Started<SessionState> activated(c.controller()->activate(token, tc.replace));
    ASSERT_TRUE(activated.done());
    EXPECT_TRUE(activated.get().isAuthenticated());
    EXPECT_EQ(w.backend->authCalls, tc.calls);
  }
}

TEST(SessionControllerActivate, AnIdentityMismatchWhileHydratingEndsExpired) {
  LogCapture log;
  World w;
  // The session reply says cd-1, so a snapshot for cd-other belongs to another device.
  w.backend->meAnswers.setDefault(FakeAnswer<ClientMeSnapshot>::value(meReply("cd-other")));
  w.backend->activateAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-1"), 3600s)));
  Client c(w);
  c.value();
  Started<SessionState> activated(
      c.controller()->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")));
  ASSERT_TRUE(activated.done());
  // The backend accepted the code, yet the caller gets an expired state and not an error. The
  // stored token is removed and the tunnel taken down as well.
  EXPECT_EQ(activated.get().status, SessionStatus::expired);
  EXPECT_EQ(c.state().status, SessionStatus::expired);
  EXPECT_TRUE(
      LogCapture::has(QStringLiteral("_hydrateSessionCaches: fail-closed session mismatch: ")));
  EXPECT_FALSE(w.memory->values.contains(QStringLiteral("qm_access_token")));
  EXPECT_EQ(w.bridge->count(QStringLiteral("disconnect")), 1);
}

// A sign-in token with 200 s left is inside the 300 s margin. Unlike a short token that came from
// a refresh, which waits 30 s, it is refreshed without delay.
TEST(SessionControllerActivate, AShortTokenFromASignInIsRefreshedAtOnce) {
  World w;
  w.backend->activateAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-1"), 200s)));
  w.backend->refreshAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-2"), 3600s)));
  Client c(w);
  c.value();
  Started<SessionState> activated(
      c.controller()->activate(QStringLiteral("QM-AAAA-BBBB-CCCC-DDDD")));
  ASSERT_TRUE(activated.done());
  // The activation returns with access-1 before the refresh starts: that is a timer with no delay,
  // which runs when the clock is next advanced, even by 0 ms.
  EXPECT_EQ(refreshes(w), 0);
  c.advance(0ms);
  EXPECT_EQ(refreshes(w), 1);
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-2"));
}

// --- Browser sign-in ---

QString launchedState(const World& w) {
  // Takes the state from the last address that was opened. There must be one, so call this after
  // the sign-in has launched the browser.
  return QUrlQuery(w.launcher->launched.constLast()).queryItemValue(QStringLiteral("state"));
}

// Appends the state as it stands. A state that differs from the launched one makes the callback
// fail.
QUrl callbackLink(const QString& state) {
  return QUrl(QStringLiteral("quellmark://auth/callback?code=code-1&state=") + state);
}

// Counts the questions put to the backend, including those answered with "not yet".
int polls(const World& w) {
  return static_cast<int>(w.backend->authCalls.count(QStringLiteral("exchangeMobileAuthByState")));
}

TEST(SessionControllerBrowser, PollingWinsWithoutACallback) {
  LogCapture log;
  World w;
  Client c(w);
  c.value();
  // An empty answer means that the person has not finished in the browser, so polling goes on. The
  // second answer ends it.
  w.backend->exchangeByStateAnswers.push(
      FakeAnswer<std::optional<ClientAuthSession>>::value(std::nullopt));
  w.backend->exchangeByStateAnswers.push(FakeAnswer<std::optional<ClientAuthSession>>::value(
      w.reply(QStringLiteral("access-1"), 3600s)));
  auto controller = c.controller();
  Started<SessionState> first(controller->signInWithBrowser());
  // Joins the sign-in already running: one browser page is opened, and both callers get the same
  // session.
  Started<SessionState> second(controller->signInWithBrowser());
  EXPECT_EQ(w.launcher->launched.size(), 1);
  c.advance(1s);
  ASSERT_TRUE(first.done() && second.done());
  EXPECT_EQ(first.get().accessToken, QStringLiteral("access-1"));
  EXPECT_EQ(second.get().accessToken, QStringLiteral("access-1"));
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-1"));
  EXPECT_TRUE(LogCapture::has(QStringLiteral("signInWithBrowser: desktop state polling resolved")));
  EXPECT_TRUE(LogCapture::has(QStringLiteral("signInWithBrowser: desktop auth race resolved")));
  // A finished sign-in leaves nothing pending that a later start could resume.
  EXPECT_FALSE(client::testing::runTask(c.broker->readPendingState()).has_value());
}

TEST(SessionControllerBrowser, AnEarlierCallbackWinsAndPollingStops) {
  World w;
  Client c(w);
  c.value();
  // Polling never succeeds here, so the session can come from the callback alone.
  w.backend->exchangeByStateAnswers.setDefault(
      FakeAnswer<std::optional<ClientAuthSession>>::value(std::nullopt));
  w.backend->exchangeAnswers.push(
      FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-1"), 3600s)));
  Started<SessionState> signIn(c.controller()->signInWithBrowser());
  c.advance(2s);
  // Carries the state of the address that was opened, which is what lets the broker match the link
  // to this sign-in.
  c.links->deliver(callbackLink(launchedState(w)));
  c.advance(1ms);
  ASSERT_TRUE(signIn.done());
  EXPECT_EQ(signIn.get().accessToken, QStringLiteral("access-1"));
  // Measured at the win and compared 10 s later, since the number of polls up to then does not
  // matter.
  const int pollsAtWin = polls(w);
  c.advance(10s);
  EXPECT_EQ(polls(w), pollsAtWin);
  EXPECT_FALSE(client::testing::runTask(c.broker->readPendingState()).has_value());
}

TEST(SessionControllerBrowser, BothRoutesFailingGiveTheFirstFailureAndKeepThePending) {
  World w;
  Client c(w);
  c.value();
  w.backend->exchangeByStateAnswers.setDefault(
      FakeAnswer<std::optional<ClientAuthSession>>::fail(backendError(400)));
  Started<SessionState> signIn(c.controller()->signInWithBrowser());
  c.advance(1s);
  // The 400 ends the polling route, but the callback may still arrive, so the caller goes on
  // waiting.
  EXPECT_FALSE(signIn.done());
  // A link with a foreign state ends the second route too. The error reported is still the first
  // one, from polling.
  c.links->deliver(callbackLink(QStringLiteral("another-state")));
  c.advance(1ms);
  ASSERT_TRUE(signIn.done());
  EXPECT_EQ(signIn.failure(), QStringLiteral("ControlPlaneException: ControlPlaneException(400)"));
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  // Unlike a success, this double failure leaves the pending sign-in in place.
  EXPECT_TRUE(client::testing::runTask(c.broker->readPendingState()).has_value());
}

TEST(SessionControllerBrowser, AFailedSignInLeavesSignedOutFromExpiredLoadingOrSignedOut) {
  enum class From { expired, loading, signedOut };
  for (const From from : {From::expired, From::loading, From::signedOut}) {
    SCOPED_TRACE(static_cast<int>(from));
    World w;
    // From signedOut the vault stays empty; the other two starting points have a stored session.
    if (from != From::signedOut) storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
    if (from == From::loading) w.vault->holdReads.emplace();
    Client c(w);
    c.value();
    if (from == From::expired) {
      // Publishes expired directly, which leaves the stored session in the vault for the failed
      // sign-in to clear.
      c.container->setState(sessionControllerProvider,
                            AsyncValue<SessionState>::data(SessionState::expired()));
    }
    // The browser cannot be opened, so the sign-in fails at once, with no time advanced.
    w.launcher->answer = false;
    Started<SessionState> signIn(c.controller()->signInWithBrowser());
    ASSERT_TRUE(signIn.done());
    EXPECT_EQ(signIn.failure().left(26), QStringLiteral("BrowserAuthLaunchException"));
    EXPECT_EQ(c.state().status, SessionStatus::signedOut);
    // From expired, the stored session is cleared; while loading it stays.
    if (from != From::signedOut) {
      EXPECT_EQ(w.memory->values.contains(QStringLiteral("qm_access_token")),
                from == From::loading);
    }
    if (from == From::loading) {
      // The held restore, superseded, settles on the sign-in's outcome.
      w.vault->holdReads->setValue();
      EXPECT_EQ(c.state().status, SessionStatus::signedOut);
    }
  }
}

TEST(SessionControllerBrowser, ASignOutEndsARunningSignInAtOnce) {
  World w;
  Client c(w);
  c.value();
  // Keeps the polling running without a result, so nothing but the sign-out can end the sign-in.
  w.backend->exchangeByStateAnswers.setDefault(
      FakeAnswer<std::optional<ClientAuthSession>>::value(std::nullopt));
  auto controller = c.controller();
  Started<SessionState> signIn(controller->signInWithBrowser());
  c.advance(1s);
  ASSERT_FALSE(signIn.done());
  const int pollsBefore = polls(w);
  // The clock does not move between this call and the check, so the cancellation cannot have come
  // from a timer.
  Started<void> logout(controller->logout());
  // Neither the callback wait nor the polling holds the caller any longer.
  ASSERT_TRUE(signIn.done());
  EXPECT_EQ(signIn.failure().left(25), QStringLiteral("SessionOperationCancelled"));
  c.advance(10s);
  EXPECT_EQ(polls(w), pollsBefore);
  ASSERT_TRUE(logout.done());
  logout.get();
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
}

TEST(SessionControllerBrowser, ARestartWithinTheLifetimeResumesByLinkOrPolling) {
  for (const bool byLink : {true, false}) {
    SCOPED_TRACE(byLink ? "link" : "polling");
    World w;
    QString state;
    {
      // The client ends while the browser is open: the pending sign-in stays.
      Client first(w);
      // Starts through the broker alone, so no controller is waiting when this client ends. The
      // state is kept to build the link for the next run.
      state = client::testing::runTask(first.broker->start()).state;
    }
    // 300 s is still within the lifetime; the next test shows that 601 s is not.
    w.clock.advance(300s);
    // Both routes could answer in both rows, so the access token tells which one was used. With a
    // link present, the link wins over polling.
    w.backend->exchangeByStateAnswers.setDefault(
        FakeAnswer<std::optional<ClientAuthSession>>::value(
            w.reply(QStringLiteral("access-poll"), 3600s)));
    w.backend->exchangeAnswers.push(
        FakeAnswer<ClientAuthSession>::value(w.reply(QStringLiteral("access-link"), 3600s)));
    // The link is given as the one that started this client, as when the browser opens the client
    // after a restart.
    Client second(w, byLink ? std::optional<QUrl>(callbackLink(state)) : std::nullopt);
    second.value();
    Started<std::optional<SessionState>> resumed(second.controller()->resumePendingBrowserSignIn());
    second.advance(1s);
    ASSERT_TRUE(resumed.done());
    EXPECT_EQ(resumed.get()->accessToken,
              byLink ? QStringLiteral("access-link") : QStringLiteral("access-poll"));
    EXPECT_EQ(second.state().accessToken, resumed.get()->accessToken);
  }
}

TEST(SessionControllerBrowser, ARestartAfterTheLifetimeResumesNothing) {
  World w;
  {
    Client first(w);
    client::testing::runTask(first.broker->start());
  }
  // The pending sign-in has run out, so the resumption ends with an empty result, asks the backend
  // nothing and is not an error.
  w.clock.advance(601s);
  Client second(w);
  second.value();
  const int before = polls(w);
  Started<std::optional<SessionState>> resumed(second.controller()->resumePendingBrowserSignIn());
  ASSERT_TRUE(resumed.done());
  EXPECT_FALSE(resumed.get().has_value());
  EXPECT_EQ(polls(w), before);
  EXPECT_EQ(second.state().status, SessionStatus::signedOut);
}

TEST(SessionControllerBrowser, AResumptionWhileSignedInOnlyClears) {
  World w;
  storeSession(w, w.reply(QStringLiteral("access-1"), 3600s));
  Client c(w);
  c.value();
  // A poll would never be answered, so the resumption can end here just because it does not poll.
  w.backend->exchangeByStateAnswers.setDefault(
      FakeAnswer<std::optional<ClientAuthSession>>::hang());
  // A pending sign-in left by an earlier run.
  client::testing::runTask(c.broker->start());
  Started<std::optional<SessionState>> resumed(c.controller()->resumePendingBrowserSignIn());
  ASSERT_TRUE(resumed.done());
  EXPECT_FALSE(resumed.get().has_value());
  EXPECT_EQ(polls(w), 0);
  // The leftover is removed, so a later start does not take it up, and the current session stays
  // untouched.
  EXPECT_FALSE(client::testing::runTask(c.broker->readPendingState()).has_value());
  EXPECT_EQ(c.state().accessToken, QStringLiteral("access-1"));
}

TEST(SessionControllerBrowser, AResumptionTimeoutClearsThePendingAndPublishesTheFailure) {
  World w;
  Client c(w);
  c.value();
  client::testing::runTask(c.broker->start());
  w.backend->exchangeByStateAnswers.setDefault(
      FakeAnswer<std::optional<ClientAuthSession>>::value(std::nullopt));
  Started<std::optional<SessionState>> resumed(c.controller()->resumePendingBrowserSignIn());
  // Goes past the resumption's own time limit, long before the pending sign-in itself would run
  // out: 300 s after its start one can still be resumed.
  c.advance(121s);
  ASSERT_TRUE(resumed.done());
  EXPECT_EQ(resumed.failure().left(27), QStringLiteral("BrowserAuthTimeoutException"));
  EXPECT_EQ(c.state().status, SessionStatus::signedOut);
  // A resumption at start-up has no button press to answer to, so the failure is also put in the
  // state, where a reader can find it.
  EXPECT_TRUE(c.state().browserSignInError != nullptr);
  EXPECT_FALSE(client::testing::runTask(c.broker->readPendingState()).has_value());
}

}  // namespace
}  // namespace qm::client::session
