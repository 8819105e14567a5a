/*
 * Drives the news feed, the notice inbox and the controller that refreshes them through a provider
 * container, without any UI. Answers are queued on a fake client, which hands them out in the
 * order of the requests and logs each call as text with the token it used. A manual answer stays
 * open until the test completes it, which is how a session change, a refresh or a second call is
 * placed in the middle of a request. Time moves only when a test advances the virtual scheduler.
 */
#include "client/app/features/notifications/application/news_feeds.hpp"

#include <gtest/gtest.h>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::notifications {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::testing::FakeAnswer;
using session::SessionState;

// One fixed time for all items, so that two notices built from the same arguments compare equal,
// as the rollback check in the mark-read test needs.
const UtcMicros kMarch1{std::chrono::seconds{1'772'359'200}};

// The session id comes first and the token second. Both are strings, so swapped arguments would
// still compile.
SessionState signedIn(QString sessionId, QString token) {
  SessionState s;
  s.status = session::SessionStatus::authenticated;
  s.accessToken = std::move(token);
  s.sessionId = std::move(sessionId);
  return s;
}

NewsArticleSummary article(const char* id) {
  return NewsArticleSummary{QString::fromLatin1(id),
                            QString::fromLatin1(id),
                            QStringLiteral("Title ") + QString::fromLatin1(id),
                            QString(),
                            kMarch1,
                            std::nullopt};
}

// Without a cursor the page is the last one.
NewsPage newsPage(QList<NewsArticleSummary> items, std::optional<QString> cursor = std::nullopt) {
  return NewsPage{std::move(items), std::move(cursor)};
}

// The notice has no readAt and so is unread, archived or not; tests that need a read one set
// readAt themselves.
InboxNotice notice(const char* id, bool archived = false) {
  InboxNotice n;
  n.id = QString::fromLatin1(id);
  n.category = n.priority = QStringLiteral("info");
  n.title = QStringLiteral("Notice ") + n.id;
  n.createdAt = kMarch1;
  if (archived) n.archivedAt = kMarch1;
  return n;
}

// The unread count is given separately and not derived from the items, since archived notices do
// not count: n1, an archived n2 and n3 go with a count of 2.
InboxPage inboxPage(QList<InboxNotice> items, int unread) {
  InboxPage p;
  p.items = std::move(items);
  p.unreadCount = unread;
  return p;
}

// Keeps order and repeats, so comparing the result also checks sorting and duplicate removal.
QStringList ids(const NewsFeedState& s) {
  QStringList out;
  for (const auto& a : s.items) out << a.id;
  return out;
}

struct NewsFeedsTest : ::testing::Test {
  // Answers for the first load are best queued before the first read of a feed, not necessarily
  // before this call: start() waits for the session alone.
  void start(SessionState session = signedIn(QStringLiteral("s1"), QStringLiteral("t1"))) {
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(std::move(session)),
        network::controlPlaneClientProvider.overrideWithValue(client),
        clockProvider.overrideWithValue(&scheduler),
        settings::appLifecycleProvider.overrideWithValue(lifecycle),
        l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")),
    });
    runTask(container->future(session::sessionControllerProvider));
  }
  void TearDown() override {
    if (container) container->dispose();
  }
  // Changes the session in the running container and lets the queued events run, so that what
  // depends on it has reacted before the next line of the test.
  void setSession(SessionState s) {
    container->setState(session::sessionControllerProvider, AsyncValue<SessionState>::data(s));
    drainEvents();
  }
  // The feed's value now, once its first load ended.
  NewsFeedState news() {
    runTask(container->future(newsFeedProvider));
    const AsyncValue<NewsFeedState> v = container->read(newsFeedProvider);
    return v.value();
  }
  // Waits for the load to end before reading. Use inboxNow() where a request is still open and the
  // state in between matters.
  InboxFeedState inbox() {
    runTask(container->future(notificationInboxProvider));
    const AsyncValue<InboxFeedState> v = container->read(notificationInboxProvider);
    return v.value();
  }
  // Reads without waiting. The value is kept in held so that the returned reference outlives the
  // call; the next inboxNow() overwrites it, so do not hold on to the reference.
  const InboxFeedState& inboxNow() {
    held = container->read(notificationInboxProvider);
    return held.value();
  }
  std::shared_ptr<NewsFeedNotifier> newsNotifier() {
    return container->read(newsFeedNotifierProvider);
  }
  std::shared_ptr<NotificationInboxNotifier> inboxNotifier() {
    return container->read(notificationInboxNotifierProvider);
  }
  // Goes through hidden first, so that resumed is a real change of state each time.
  void resume() {
    lifecycle->setState(platform::AppLifecycleState::hidden);
    lifecycle->setState(platform::AppLifecycleState::resumed);
    drainEvents();
  }
  // Counts logged calls by prefix: news: matches any token, while inbox:t2 matches only those sent
  // with t2.
  qsizetype calls(const QString& prefix) const {
    qsizetype n = 0;
    for (const QString& c : client->newsCalls) n += c.startsWith(prefix) ? 1 : 0;
    return n;
  }

  // Declared before the container, which is given its address, so that it is destroyed later.
  VirtualScheduler scheduler;
  std::shared_ptr<platform::AppLifecycle> lifecycle = std::make_shared<platform::AppLifecycle>();
  std::shared_ptr<network::testing::FakeControlPlaneClient> client =
      std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  std::unique_ptr<ProviderContainer> container;
  AsyncValue<InboxFeedState> held;
};

TEST_F(NewsFeedsTest, RepositoryFollowsTheSessionIdNotTheToken) {
  start();
  client->newsAnswers.push(FakeAnswer<NewsPage>::value(newsPage({article("a")}, "c1")));
  auto repository = container->read(newsInboxRepositoryProvider);
  ASSERT_TRUE(repository);
  runTask(repository->news(std::nullopt, QStringLiteral("ru")));
  // A refreshed token of the same session keeps the repository and is used.
  setSession(signedIn(QStringLiteral("s1"), QStringLiteral("t2")));
  // Pointer equality: the same object, not an equal one, because the session id is still s1.
  EXPECT_EQ(container->read(newsInboxRepositoryProvider), repository);
  runTask(repository->inbox());
  // A news call logs token, cursor and language, with a dash for no cursor. The inbox call carries
  // t2 although the repository was made under t1, so the token is looked up at each call.
  EXPECT_EQ(client->newsCalls, QStringList({"news:t1:-:ru", "inbox:t2"}));
  // After sign-out the kept repository is cancelled and sends nothing.
  setSession(SessionState::signedOut());
  EXPECT_EQ(container->read(newsInboxRepositoryProvider), nullptr);
  EXPECT_THROW(runTask(repository->markRead(QStringLiteral("n1"))),
               session::SessionOperationCancelled);
  EXPECT_THROW(runTask(repository->article(QStringLiteral("a"), QStringLiteral("en"))),
               session::SessionOperationCancelled);
  // Still the two calls from before the sign-out: both cancelled operations stopped ahead of the
  // client.
  EXPECT_EQ(client->newsCalls.size(), 2);
}

// The request goes out under s1 and is answered under s2. The caller gets a cancellation and not
// the page, so one session's notices cannot turn up in the next.
TEST_F(NewsFeedsTest, ResultArrivingAfterASessionChangeIsDropped) {
  start();
  SharedResult<InboxPage> late;
  client->inboxAnswers.push(FakeAnswer<InboxPage>::manual(late));
  auto repository = container->read(newsInboxRepositoryProvider);
  // Starts the request now and leaves it waiting on the manual answer, so the session can change
  // underneath it.
  auto call = SharedResult<InboxPage>::fromTask(repository->inbox());
  setSession(signedIn(QStringLiteral("s2"), QStringLiteral("u1")));
  late.setValue(inboxPage({notice("n1")}, 1));
  EXPECT_THROW(runTask(call.get()), session::SessionOperationCancelled);
}

TEST_F(NewsFeedsTest, RefreshesShareOneRequestAndLoadMorePagesUntilTheCursorRepeats) {
  // The page repeats a on purpose: a, a, b must come out as a, b.
  client->newsAnswers.push(FakeAnswer<NewsPage>::value(
      newsPage({article("a"), article("a"), article("b")}, QStringLiteral("c1"))));
  start();
  EXPECT_EQ(ids(news()), QStringList({"a", "b"}));
  EXPECT_EQ(client->newsCalls, QStringList({"news:t1:-:en"}));

  SharedResult<NewsPage> answer;
  client->newsAnswers.push(FakeAnswer<NewsPage>::manual(answer));
  auto first = SharedResult<void>::fromTask(newsNotifier()->refresh());
  // Called while the first refresh is still waiting, so it joins that request; only one answer has
  // been queued.
  auto second = SharedResult<void>::fromTask(newsNotifier()->refresh());
  // No load-more while a refresh runs.
  runTask(newsNotifier()->loadMore());
  answer.setValue(newsPage({article("b"), article("c")}, QStringLiteral("c1")));
  runTask(first.get());
  runTask(second.get());
  // One call for the first load and one for the two refreshes together; the ignored load-more
  // added none.
  EXPECT_EQ(calls("news:"), 2);
  EXPECT_EQ(ids(news()), QStringList({"b", "c"}));  // replaced, not merged

  SharedResult<NewsPage> more;
  client->newsAnswers.push(FakeAnswer<NewsPage>::manual(more));
  auto load = SharedResult<void>::fromTask(newsNotifier()->loadMore());
  drainEvents();
  EXPECT_TRUE(news().isLoadingMore);
  // Overlaps the list on c and repeats the cursor it was asked with. The list b, c plus the page
  // c, d gives b, c, d, and the repeated c1 ends the paging, which would otherwise ask for the
  // same page forever.
  more.setValue(newsPage({article("c"), article("d")}, QStringLiteral("c1")));
  runTask(load.get());
  const NewsFeedState s = news();
  EXPECT_EQ(ids(s), QStringList({"b", "c", "d"}));
  EXPECT_FALSE(s.isLoadingMore);
  EXPECT_FALSE(s.hasMore());  // the same cursor came back
  EXPECT_EQ(client->newsCalls.last(), "news:t1:c1:en");
}

TEST_F(NewsFeedsTest, RefreshDuringLoadMoreDropsThatPage) {
  client->newsAnswers.push(
      FakeAnswer<NewsPage>::value(newsPage({article("a")}, QStringLiteral("c1"))));
  start();
  news();
  SharedResult<NewsPage> more;
  // Queued in the order of the calls below: the open answer goes to the load-more, the page with x
  // to the refresh.
  client->newsAnswers.push(FakeAnswer<NewsPage>::manual(more));
  client->newsAnswers.push(
      FakeAnswer<NewsPage>::value(newsPage({article("x")}, QStringLiteral("c9"))));
  auto load = SharedResult<void>::fromTask(newsNotifier()->loadMore());
  runTask(newsNotifier()->refresh());
  // Arrives after the refresh has replaced the list. Neither b nor the cursor c2 may get in, since
  // that page continues a list that is gone.
  more.setValue(newsPage({article("b")}, QStringLiteral("c2")));
  runTask(load.get());
  const NewsFeedState s = news();
  EXPECT_EQ(ids(s), QStringList({"x"}));
  EXPECT_EQ(s.nextCursor, QStringLiteral("c9"));
  EXPECT_FALSE(s.isLoadingMore);
}

TEST_F(NewsFeedsTest, MarkReadIsOptimisticAndRestoresOnFailure) {
  // Three unread notices but a count of 2, because n2 is archived.
  client->inboxAnswers.push(
      FakeAnswer<InboxPage>::value(inboxPage({notice("n1"), notice("n2", true), notice("n3")}, 2)));
  start();
  inbox();
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 2);

  // An archived notice: read, but the count stays.
  InboxNotice n2 = notice("n2", true);
  n2.readAt = kMarch1;
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::value(n2));
  runTask(inboxNotifier()->markRead(QStringLiteral("n2")));
  EXPECT_FALSE(inboxNow().items[1].isUnread());
  EXPECT_EQ(inboxNow().unreadCount, 2);

  // A failing mark shows read at once, then puts notice and count back.
  SharedResult<InboxNotice> refused;
  // Left open so that the state between the tap and the server's reply can be checked.
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::manual(refused));
  auto mark = SharedResult<void>::fromTask(inboxNotifier()->markRead(QStringLiteral("n1")));
  drainEvents();
  EXPECT_FALSE(inboxNow().items[0].isUnread());
  // Down from 2 to 1 before any reply; the refusal below brings it back to 2.
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 1);
  refused.setException(std::make_exception_ptr(StateError(QStringLiteral("backend down"))));
  EXPECT_THROW(runTask(mark.get()), StateError);
  // Compares the whole notice, so readAt must be empty again and nothing else may have changed.
  EXPECT_EQ(inboxNow().items[0], notice("n1"));
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 2);

  // Two quick marks of one notice send one request.
  InboxNotice n3 = notice("n3");
  n3.readAt = kMarch1;
  SharedResult<InboxNotice> confirm;
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::manual(confirm));
  auto a = SharedResult<void>::fromTask(inboxNotifier()->markRead(QStringLiteral("n3")));
  // The first mark is still waiting for its reply, so this one must not send a second request or
  // lower the count again: 2 - 1 stays 1.
  auto b = SharedResult<void>::fromTask(inboxNotifier()->markRead(QStringLiteral("n3")));
  confirm.setValue(n3);
  runTask(a.get());
  runTask(b.get());
  EXPECT_EQ(calls("read:t1:n3"), 1);
  EXPECT_EQ(inboxNow().unreadCount, 1);
}

TEST_F(NewsFeedsTest, MarkReadWaitsForTheFirstPageAndRefreshWaitsForMarks) {
  SharedResult<InboxPage> firstPage;
  client->inboxAnswers.push(FakeAnswer<InboxPage>::manual(firstPage));
  start();
  // This read starts the first load, which stays open until firstPage is set.
  container->read(notificationInboxProvider);
  auto mark = SharedResult<void>::fromTask(inboxNotifier()->markRead(QStringLiteral("n1")));
  drainEvents();
  // There is no notice to mark before the page arrives, so the mark waits and sends nothing.
  EXPECT_EQ(calls("read:"), 0);
  SharedResult<InboxNotice> confirm;
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::manual(confirm));
  firstPage.setValue(inboxPage({notice("n1")}, 1));
  drainEvents();
  EXPECT_EQ(calls("read:"), 1);
  // The count is already 0 although the server has not confirmed the mark.
  EXPECT_EQ(inboxNow().unreadCount, 0);
  // The refresh asks only once the mark is done, so it cannot undo it.
  client->inboxAnswers.push(FakeAnswer<InboxPage>::value(inboxPage({}, 0)));
  auto refresh = SharedResult<void>::fromTask(inboxNotifier()->refresh());
  drainEvents();
  // Still only the first load. An inbox page fetched now might show n1 as unread and overwrite the
  // mark.
  EXPECT_EQ(calls("inbox:"), 1);
  InboxNotice read = notice("n1");
  read.readAt = kMarch1;
  confirm.setValue(read);
  runTask(mark.get());
  runTask(refresh.get());
  EXPECT_EQ(calls("inbox:"), 2);
}

TEST_F(NewsFeedsTest, SignedOutFeedsAreEmptyAndASessionChangeRebuildsThem) {
  client->inboxAnswers.push(FakeAnswer<InboxPage>::value(inboxPage({notice("n1")}, 1)));
  start();
  inbox();
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 1);
  // Keeps the count in use across the session change, without a call for its current value.
  auto listening = container->listen(
      inboxUnreadCountProvider, [](const int*, const int&) {}, false);
  setSession(SessionState::signedOut());
  EXPECT_TRUE(inbox().items.isEmpty());
  EXPECT_TRUE(news().items.isEmpty());
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 0);
  // The single call is the one from before the sign-out; reading both feeds while signed out sends
  // nothing.
  EXPECT_EQ(client->newsCalls, QStringList({"inbox:t1"}));
  listening.close();
}

TEST_F(NewsFeedsTest, RefreshControllerRefreshesOnResumeOnceAMinuteAndAfterATokenRefresh) {
  start();
  // Both first loads are done before the controller exists, so each feed starts the test with one
  // call and the counts below go on from there.
  news();
  inbox();
  auto controller = container->read(newsInboxRefreshControllerProvider);
  ASSERT_TRUE(controller);
  auto keep = container->listen(
      newsInboxRefreshControllerProvider,
      [](const std::shared_ptr<NewsInboxRefreshController>*,
         const std::shared_ptr<NewsInboxRefreshController>&) {},
      false);
  // The controller does not refresh at start; the first resume does.
  resume();
  EXPECT_EQ(calls("news:"), 2);
  EXPECT_EQ(calls("inbox:"), 2);
  scheduler.advance(std::chrono::seconds{30});
  resume();
  // Only 30 seconds after the last refresh, so this resume is ignored. Another 30 make exactly 60,
  // which is enough.
  EXPECT_EQ(calls("news:"), 2);
  scheduler.advance(std::chrono::seconds{30});
  // This one fails on the inbox: the token refresh runs it again at once.
  client->inboxAnswers.push(
      FakeAnswer<InboxPage>::fail(StateError(QStringLiteral("token expired"))));
  // Called directly so that the test can wait for it. It does not throw when the inbox fails; the
  // failure is reported by lastFailed().
  runTask(controller->onResume());
  EXPECT_EQ(calls("news:"), 3);
  EXPECT_TRUE(controller->lastFailed());
  // The clock has not moved since the failed refresh, so the one-minute limit does not hold back
  // this retry.
  setSession(signedIn(QStringLiteral("s1"), QStringLiteral("t2")));
  EXPECT_EQ(container->read(newsInboxRefreshControllerProvider), controller);
  EXPECT_EQ(calls("inbox:t2"), 1);
  EXPECT_FALSE(controller->lastFailed());
  keep.close();
}

}  // namespace
}  // namespace qm::client::notifications
