/*
 * Tests how the browser sign-in broker stores a pending sign-in, finishes it from a callback link
 * and cleans up when a step fails. The state is kept twice, in a file and in the vault, while the
 * verifier is kept in the vault alone, so many tests break one copy and check which pair can still
 * be read. The Broker fixture wires a real broker to a memory vault, a fake launcher, fake links
 * and a virtual clock; a test calls start(), disturbs something, then reads back or waits. The
 * last test covers the link source on its own.
 */
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"
#include "client/tunnel_api/messenger.hpp"
#include "client/tunnel_api/method_channel.hpp"

namespace qm::client::session {
namespace {

using namespace std::chrono_literals;
using client::testing::runTask;
using secure_storage::testing::MemoryVault;

const QString kStateKey = QString::fromLatin1(kPendingStateKey);
const QString kVerifierKey = QString::fromLatin1(kPendingVerifierKey);
// Seeded straight into the vault by tests that write a pending state themselves instead of calling
// start().
const QString kVerifier = QString(43, QLatin1Char('v'));

// A broker with its surroundings in reach. The options hold the address of the clock and lambdas
// that capture this, so the object must stay where it was built.
struct Broker {
  VirtualScheduler clock;
  QTemporaryDir home;
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  std::shared_ptr<platform::testing::FakeUrlLauncher> launcher =
      std::make_shared<platform::testing::FakeUrlLauncher>();
  std::shared_ptr<platform::testing::FakeDeepLinkSource> links =
      std::make_shared<platform::testing::FakeDeepLinkSource>();
  QStringList logs;
  QList<QUrl> emailTrialLinks;
  bool failDesktopWrites = false;
  // Declared last so that it is destroyed first, while the clock, vault, launcher and logs its
  // options refer to still exist.
  std::unique_ptr<BrowserAuthBroker> broker;

  explicit Broker(QString webBase = QStringLiteral("https://quellmark.example/app"),
                  bool realFileWrites = false) {
    BrowserAuthBrokerOptions o;
    o.vault = vault;
    o.webBaseUrl = std::move(webBase);
    o.isProd = true;
    o.clock = &clock;
    o.openUrl = [this](const QUrl& url) { return launcher->launch(url); };
    o.onEmailTrialLink = [this](QUrl link) -> QCoro::Task<bool> {
      emailTrialLinks.append(link);
      co_return true;
    };
    o.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(links);
    o.pendingFilePath = path();
    o.log = [this](const QString& line) { logs.append(line); };
    // With realFileWrites the option keeps its default and the broker's own file writing is under
    // test. Otherwise this writer takes its place and can be told to fail through
    // failDesktopWrites.
    if (!realFileWrites)
      o.writeFile = [this](const QString& path, const QByteArray& bytes) {
        if (failDesktopWrites) throw StateError(QStringLiteral("disk full"));
        // The temporary home starts without the .quellmark folder, and QFile does not create
        // missing folders.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        // Whatever the umask: a file others may write is refused on reading.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
      };
    broker = std::make_unique<BrowserAuthBroker>(std::move(o));
  }

  QString path() const {
    return home.filePath(QStringLiteral(".quellmark/browser_auth_pending.json"));
  }
  bool fileExists() const { return QFile::exists(path()); }
  QString fileText() const {
    QFile file(path());
    // A missing file reads as an empty string, so a text comparison alone does not prove that the
    // file exists; fileExists() does.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // The stored form of a pending state: the state and its creation time, without the verifier.
  // Tests choose createdAt to make an entry of a given age.
  static QString envelope(const QString& state, UtcInstant createdAt) {
    return QStringLiteral(R"({"state":"%1","createdAt":"%2"})")
        .arg(state, storedInstantText(createdAt));
  }
  // Puts text at the pending path without going through the broker, as if an earlier run had left
  // it there.
  void writeFile(const QString& text) {
    QDir().mkpath(QFileInfo(path()).path());
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }
  std::optional<BrowserAuthPendingState> read() { return runTask(broker->readPendingState()); }
};

TEST(BrowserAuthBrokerTest, StartStoresThePendingSignInAndOpensTheSignInPage) {
  Broker b;
  const auto pending = runTask(b.broker->start());
  ASSERT_EQ(b.launcher->launched.size(), 1);
  const QUrl opened = b.launcher->launched.front();
  // The base address has a path of its own, /app, which must survive when mobile-auth is appended.
  EXPECT_EQ(opened.toString(QUrl::RemoveQuery),
            QStringLiteral("https://quellmark.example/app/mobile-auth"));
  const QUrlQuery query(opened);
  // The page receives only the challenge computed from the verifier; the verifier itself stays
  // with the client until the code is exchanged.
  EXPECT_EQ(query.queryItemValue(QStringLiteral("code_challenge")),
            computeCodeChallenge(pending.codeVerifier));
  EXPECT_EQ(query.queryItemValue(QStringLiteral("state")), pending.state);
  EXPECT_EQ(query.queryItemValue(QStringLiteral("platform")), QStringLiteral("WINDOWS"));
  EXPECT_EQ(b.vault->values[kVerifierKey], pending.codeVerifier);
  // File and vault hold the same text, so either copy can stand in for the other; the next check
  // keeps the verifier out of the file.
  EXPECT_EQ(b.fileText(), b.vault->values[kStateKey]);
  EXPECT_FALSE(b.fileText().contains(pending.codeVerifier));
  EXPECT_EQ(b.read(), pending);
  // Nothing a log line carries gives the sign-in away.
  for (const QString& line : b.logs) {
    // The question mark catches a logged address that still has its query, where the state and the
    // challenge travel.
    EXPECT_FALSE(line.contains(pending.state) || line.contains(pending.codeVerifier) ||
                 line.contains(QLatin1Char('?')))
        << line.toStdString();
  }
}

// The fixture's default writer sets the permissions itself, so this test builds its own options
// and leaves writeFile unset. The modes checked below then come from the broker.
TEST(BrowserAuthBrokerTest, ThePendingFileIsTheOwnersAlone) {
  QTemporaryDir home;
  const QString path = home.filePath(QStringLiteral(".quellmark/browser_auth_pending.json"));
  auto links = std::make_shared<platform::testing::FakeDeepLinkSource>();
  BrowserAuthBrokerOptions o;
  o.vault = std::make_shared<MemoryVault>();
  o.webBaseUrl = QStringLiteral("https://quellmark.example");
  o.openUrl = [](const QUrl&) { return true; };
  o.linkSource = std::make_shared<AppLinksBrowserAuthLinkSource>(links);
  o.pendingFilePath = path;
  o.log = [](const QString&) {};
  BrowserAuthBroker broker(std::move(o));
  runTask(broker.start());
  // Owner bits only: the user bits mirror them for the running user.
  EXPECT_EQ(QFile::permissions(path) & 0x7077, QFile::ReadOwner | QFile::WriteOwner);
  // The mask 0x7077 keeps the owner, group and other digits and drops the user digit. The file
  // must give 0x6000, read and write, and the folder 0x7000, because a folder also needs the
  // execute bit to be entered.
  EXPECT_EQ(QFile::permissions(QFileInfo(path).path()) & 0x7077,
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TEST(BrowserAuthBrokerTest, ABrowserThatDoesNotOpenClearsThePendingSignIn) {
  // A launcher that answers false and one set to throw must look the same to the caller: one
  // exception type, and nothing left in the file or the vault.
  for (const bool throws : {false, true}) {
    Broker b;
    b.launcher->answer = false;
    b.launcher->throws = throws;
    EXPECT_THROW(runTask(b.broker->start()), BrowserAuthLaunchException);
    EXPECT_FALSE(b.fileExists());
    EXPECT_EQ(b.vault->values.count(kStateKey) + b.vault->values.count(kVerifierKey), 0u);
  }
  // A clean-up that fails after the failed launch says so in its own line.
  Broker stuck;
  stuck.launcher->answer = false;
  // Only the removal of the state fails, and only once. The caller must still get the launch
  // error, not the clean-up error that followed it.
  stuck.vault->failOnce(secure_storage::testing::VaultOp::deleteKey, kStateKey);
  EXPECT_THROW(runTask(stuck.broker->start()), BrowserAuthLaunchException);
  QStringList cleanups;
  for (const QString& line : stuck.logs) {
    if (line.contains(QStringLiteral("cleanup ignored"))) cleanups << line;
  }
  // Asserted rather than expected, because the next check indexes the first entry.
  ASSERT_EQ(cleanups.size(), 1);
  EXPECT_TRUE(cleanups[0].startsWith(QStringLiteral("browserAuth.start: launch cleanup ignored ")))
      << cleanups[0].toStdString();
  // An http base is refused before anything is stored or opened, which the empty list of vault
  // operations shows.
  Broker refused(QStringLiteral("http://quellmark.example"));
  EXPECT_THROW(runTask(refused.broker->start()), BrowserAuthLaunchException);
  EXPECT_TRUE(refused.vault->operations.empty());
  EXPECT_TRUE(refused.launcher->launched.isEmpty());
}

TEST(BrowserAuthBrokerTest, PendingStatesExpireSixHundredSecondsOldOrSixtyAhead) {
  struct Case {
    std::chrono::seconds age;  // negative: ahead of the clock
    bool valid;
  };
  // Both limits are tested from each side: 600 s old is still valid and 601 s is not, while 59 s
  // ahead is accepted as clock difference and 61 s is not.
  for (const Case c : {Case{601s, false}, Case{600s, true}, Case{-59s, true}, Case{-61s, false}}) {
    for (const bool inFile : {true, false}) {
      Broker b;
      // Subtracting a negative age moves the time forward: -59s gives a creation time 59 s after
      // the clock's now.
      const QString text = Broker::envelope(QStringLiteral("S"), b.clock.nowUtc() - c.age);
      // The verifier is present in every case, so the age alone decides the result.
      b.vault->values[kVerifierKey] = kVerifier;
      if (inFile) {
        b.writeFile(text);
      } else {
        b.vault->values[kStateKey] = text;
      }
      EXPECT_EQ(b.read().has_value(), c.valid) << c.age.count() << (inFile ? " file" : " vault");
      // A rejected entry is also removed from the place it was found in, and a valid one stays
      // there after the read.
      EXPECT_EQ(inFile ? b.fileExists() : b.vault->values.count(kStateKey) == 1, c.valid);
    }
  }
}

TEST(BrowserAuthBrokerTest, UnusableStoredFormsAreRemovedAndGiveNoPendingState) {
  Broker bare;  // an older vault value: the bare state, no time
  bare.vault->values[kStateKey] = QStringLiteral("S");
  bare.vault->values[kVerifierKey] = kVerifier;
  EXPECT_FALSE(bare.read());
  // The verifier goes together with the unusable state, so it cannot be paired with a later one.
  EXPECT_TRUE(bare.vault->values.empty());

  Broker orphan;  // a file whose verifier is not in the vault
  orphan.writeFile(Broker::envelope(QStringLiteral("S"), orphan.clock.nowUtc()));
  EXPECT_FALSE(orphan.read());
  EXPECT_FALSE(orphan.fileExists());

  Broker malformed;
  malformed.writeFile(QStringLiteral("{not json S"));
  EXPECT_FALSE(malformed.read());
  EXPECT_FALSE(malformed.fileExists());
  // The log may report the failure but must not quote the file, since a damaged file can still
  // contain a state.
  EXPECT_FALSE(malformed.logs.join(u'\n').contains(QStringLiteral("not json")));
}

TEST(BrowserAuthBrokerTest, AFailedFileWriteRemovesThePreviousSignInsFile) {
  Broker b;
  const auto first = runTask(b.broker->start());
  b.failDesktopWrites = true;
  // The start succeeds although the file cannot be written, because the vault takes the state as
  // well.
  const auto second = runTask(b.broker->start());
  // If the first sign-in's file stayed, it would name the first state beside the second verifier
  // in the vault.
  EXPECT_FALSE(b.fileExists());
  // The vault alone now holds the sign-in, with its own verifier.
  EXPECT_EQ(b.read(), second);
  EXPECT_NE(first.state, second.state);
  EXPECT_TRUE(b.logs.contains(
      QStringLiteral("browserAuth.pending: desktop write failed StateError: disk full")));

  // File writes are still failing here, so with the vault write failing too the state has no place
  // left. The start must throw before opening the browser, and the launch count stays at the two
  // earlier starts.
  b.vault->failOnce(secure_storage::testing::VaultOp::write, kStateKey);
  EXPECT_THROW(runTask(b.broker->start()), StateError);
  EXPECT_EQ(b.launcher->launched.size(), 2);
}

TEST(BrowserAuthBrokerTest, AFailedVaultWriteLeavesNoEarlierVerifierForTheNewFile) {
  // The file write works in both rounds, so the start goes through even though one of the two
  // vault writes fails.
  for (const QString& failingKey : {kStateKey, kVerifierKey}) {
    Broker b;
    runTask(b.broker->start());
    b.vault->failOnce(secure_storage::testing::VaultOp::write, failingKey);
    const auto second = runTask(b.broker->start());
    // The file names this sign-in's state; the vault's verifier, if any were
    // left, would be the earlier sign-in's: no pair is better than that one.
    const auto read = b.read();
    // Reading nothing is accepted. What must not happen is a pair that joins the new state with
    // the first start's verifier, because the exchange would then fail.
    EXPECT_TRUE(!read || read->codeVerifier == second.codeVerifier) << failingKey.toStdString();
  }
}

// The pending file's folder sits in the home folder, where a link or a pipe
// may have been left: neither is followed, written through or waited on.
TEST(BrowserAuthBrokerTest, ThePendingFileIsNeitherFollowedThroughALinkNorWaitedOnAsAPipe) {
  Broker b(QStringLiteral("https://quellmark.example/app"), /*realFileWrites=*/true);
  const auto pending = runTask(b.broker->start());
  QTemporaryDir elsewhere;
  const QString planted = elsewhere.filePath(QStringLiteral("planted.json"));
  {
    QFile file(planted);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The planted entry is well formed, recent and owner-only, so if it is refused, neither its
    // age nor its permissions can be the reason.
    file.write(Broker::envelope(QStringLiteral("plantedState"), b.clock.nowUtc()).toUtf8());
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  }
  const QByteArray plantedBytes = [&] {
    QFile file(planted);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }();

  // A link at the file's place is not read as the sign-in in progress.
  ASSERT_TRUE(QFile::remove(b.path()));
  ASSERT_TRUE(QFile::link(planted, b.path()));
  // The answer comes from the vault's copy of the state; reading through the link would give
  // plantedState instead.
  EXPECT_EQ(b.read(), pending);
  // Nor is its target written by the next start.
  const auto next = runTask(b.broker->start());
  QFile target(planted);
  ASSERT_TRUE(target.open(QIODevice::ReadOnly));
  EXPECT_EQ(target.readAll(), plantedBytes);
  EXPECT_EQ(b.read(), next);

  // A pipe at the file's place holds neither a read nor a start.
  QFile::remove(b.path());
  // Opening a pipe normally blocks until the other end is opened. No other process opens this one,
  // so a plain open in read() or start() would hang the test.
  ASSERT_EQ(::mkfifo(QFile::encodeName(b.path()).constData(), 0600), 0);
  EXPECT_EQ(b.read(), next);
  const auto third = runTask(b.broker->start());
  EXPECT_EQ(b.read(), third);

  // A folder that is a link elsewhere receives no file.
  const QString folder = QFileInfo(b.path()).path();
  // The real folder has to go first, because a link cannot be created where something already
  // exists.
  ASSERT_TRUE(QDir(folder).removeRecursively());
  ASSERT_TRUE(QFile::link(elsewhere.path(), folder));
  const auto fourth = runTask(b.broker->start());
  // Looks in the link's target directly, since that is where a write through the linked folder
  // would land.
  EXPECT_FALSE(QFile::exists(elsewhere.filePath(QStringLiteral("browser_auth_pending.json"))));
  EXPECT_EQ(b.read(), fourth);
}

TEST(BrowserAuthBrokerTest, TheWaitResolvesTheMatchingCallbackAndFailsOtherwise) {
  Broker b;
  auto pending = runTask(b.broker->start());
  const auto callback = [&](const QString& state) {
    return QUrl(QStringLiteral("quellmark://auth/callback?code=C0DE&state=") + state);
  };

  // The wait is started here and left running, so the links delivered next arrive while it is
  // pending.
  auto wait = SharedResult<BrowserAuthExchangePayload>::fromTask(b.broker->awaitExchangePayload());
  // An email trial link comes through the same source but belongs to its own handler, so it must
  // not complete the wait.
  b.links->deliver(QUrl(QStringLiteral("quellmark://email-trial?token=") + QString(43, u'k')));
  EXPECT_FALSE(wait.isCompleted());
  b.links->deliver(callback(pending.state));
  ASSERT_TRUE(wait.isCompleted());
  EXPECT_EQ(runTask(wait.get()),
            (BrowserAuthExchangePayload{QStringLiteral("C0DE"), pending.codeVerifier}));
  // A matched callback uses up the pending sign-in, so the same state cannot be completed twice.
  EXPECT_FALSE(b.read());
  // The email trial handler is a coroutine that may still be queued, so pending events run before
  // its links are counted.
  client::testing::drainEvents();
  EXPECT_EQ(b.emailTrialLinks.size(), 1);
  EXPECT_TRUE(
      b.logs.contains(QStringLiteral("browserAuth.cache: observed quellmark://auth/callback")));

  // Another state fails the wait and keeps the pending sign-in.
  pending = runTask(b.broker->start());
  auto mismatch =
      SharedResult<BrowserAuthExchangePayload>::fromTask(b.broker->awaitExchangePayload());
  b.links->deliver(callback(QStringLiteral("OTHER")));
  EXPECT_THROW(runTask(mismatch.get()), BrowserAuthStateMismatchException);
  EXPECT_EQ(b.read(), pending);

  // A stale cached link is ignored; then 120 s pass.
  auto timeout =
      SharedResult<BrowserAuthExchangePayload>::fromTask(b.broker->awaitExchangePayload());
  // Stops one second short to pin the limit: still waiting at 119 s, timed out at exactly 120 s of
  // virtual time.
  b.clock.advance(119s);
  EXPECT_FALSE(timeout.isCompleted());
  b.clock.advance(1s);
  EXPECT_THROW(runTask(timeout.get()), BrowserAuthTimeoutException);

  // Completing this shared result is the caller's way to end a wait early; it gives a cancelled
  // error, distinct from the timeout.
  SharedResult<void> cancel;
  auto cancelled =
      SharedResult<BrowserAuthExchangePayload>::fromTask(b.broker->awaitExchangePayload(cancel));
  cancel.setValue();
  EXPECT_THROW(runTask(cancelled.get()), BrowserAuthCancelledException);
  EXPECT_EQ(b.links->stream.listenerCount(), 1u);  // only the broker's own listener is left

  for (const QString& line : b.logs) {
    EXPECT_FALSE(line.contains(QStringLiteral("C0DE")) || line.contains(pending.state) ||
                 line.contains(pending.codeVerifier))
        << line.toStdString();
  }
}

TEST(BrowserAuthBrokerTest, ACallbackReceivedBeforeTheWaitIsTakenFromTheCache) {
  Broker b;
  const auto pending = runTask(b.broker->start());
  // Nobody is waiting when the link arrives, so the broker's own listener has to keep it.
  b.links->deliver(QUrl(QStringLiteral("quellmark://auth/callback?code=X&state=") + pending.state));
  const auto payload = runTask(b.broker->tryReadInitialExchangePayload());
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->codeVerifier, pending.codeVerifier);
  EXPECT_FALSE(b.read());
  // The cached callback works once: the first read removed the pending state, and a second read
  // gives nothing.
  EXPECT_FALSE(runTask(b.broker->tryReadInitialExchangePayload()));
}

TEST(BrowserAuthLinkSourceTest, TheDeepLinkEventsChannelFeedsLinksUntilDisposed) {
  tunnel_api::LocalBinaryMessenger messenger;
  auto plugin = std::make_shared<platform::testing::FakeDeepLinkSource>();
  AppLinksBrowserAuthLinkSource source(plugin, &messenger);
  // Constructing the source with a messenger makes it the active owner of the channel, a role that
  // dispose() gives up below.
  EXPECT_EQ(AppLinksBrowserAuthLinkSource::activeChannelOwner(), &source);
  QList<QUrl> seen;
  source.links().listen([&](const QUrl& link) { seen.append(link); });
  tunnel_api::MethodChannel channel(messenger, QStringLiteral("quellmark/deep_link_events"));
  // Surrounding spaces are trimmed before the link is parsed, and the blank message after it is
  // dropped, so only two links come from the channel.
  runTask(channel.invokeMethod("onDeepLink", tunnel_api::EncodableValue("  quellmark://first ")));
  runTask(channel.invokeMethod("onDeepLink", tunnel_api::EncodableValue("   ")));
  runTask(channel.invokeMethod("onDeepLink", tunnel_api::EncodableValue("quellmark://second")));
  // Links from the plugin join the same stream as those from the channel, so one listener sees all
  // three in order.
  plugin->deliver(QUrl(QStringLiteral("quellmark://third")));
  EXPECT_EQ(seen, (QList<QUrl>{QUrl(QStringLiteral("quellmark://first")),
                               QUrl(QStringLiteral("quellmark://second")),
                               QUrl(QStringLiteral("quellmark://third"))}));
  EXPECT_EQ(source.getInitialLink(), QUrl(QStringLiteral("quellmark://first")));
  // The plugin's third link reached the listener but is not reported here; the latest link is
  // still the channel's second.
  EXPECT_EQ(source.getLatestLink(), QUrl(QStringLiteral("quellmark://second")));
  source.dispose();
  EXPECT_EQ(AppLinksBrowserAuthLinkSource::activeChannelOwner(), nullptr);
  // The handler must be gone after dispose(), or a later message would call into a source that has
  // ended.
  EXPECT_FALSE(messenger.hasHandler(QStringLiteral("quellmark/deep_link_events")));
}

}  // namespace
}  // namespace qm::client::session
