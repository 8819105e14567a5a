// The news sheet and the article sheet through the product's modal
// presenter, offscreen, over scripted feeds: the list, an article opened
// from it, the empty sheet, and a notice tapped read. The pictures of
// docs/screenshots/news/ are written when QM_SCREENSHOT_DIR names that folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/modal_presenter.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/notifications/presentation/news_sheet.hpp"
#include "client/app/features/notifications/presentation/news_sheet_model.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/app/l10n/localization_object.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/testing/qml_harness.hpp"

namespace qm::client::notifications {
namespace {

using network::testing::FakeAnswer;
using qm::client::testing::click;
using qm::client::testing::findShownItem;
using qm::client::testing::keepScreenshot;
using qm::client::testing::QmlHarness;

// QM_NEWS_VIEW_DIR has to be a string literal set by the build, because the path is made by
// joining adjacent literals inside QStringLiteral.
const QUrl kHost = QUrl::fromLocalFile(QStringLiteral(QM_NEWS_VIEW_DIR "/ModalContextHost.qml"));

// Counts back from the real system clock, not from the fixture's VirtualScheduler, in whole blocks
// of 24 hours: daysAgo(3) is 72 hours before now. The cast is needed because the system clock's
// own tick can be finer than a microsecond and would not convert by itself.
UtcMicros daysAgo(int days) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) -
         std::chrono::hours(24 * days);
}

// Titles and bodies are decoded as UTF-8 because the Russian texts pass through here; ids are
// plain ASCII, so Latin-1 is enough.
InboxNotice notice(const char* id, const char* title, const char* body, bool unread, int age) {
  InboxNotice n;
  n.id = QString::fromLatin1(id);
  n.category = n.priority = QStringLiteral("info");
  n.title = QString::fromUtf8(title);
  n.body = QString::fromUtf8(body);
  n.createdAt = daysAgo(age);
  // Read or unread is carried by readAt alone: an unread notice leaves it empty, a read one gets
  // the current time whatever its age.
  if (!unread) n.readAt = daysAgo(0);
  return n;
}

NewsArticleSummary article(const char* id, const char* title, const char* excerpt, int age) {
  return NewsArticleSummary{QString::fromLatin1(id),
                            QString::fromLatin1(id),
                            QString::fromUtf8(title),
                            QString::fromUtf8(excerpt),
                            daysAgo(age),
                            std::nullopt};
}

// A test queues answers on the client first, then calls start() and load(), and only then opens
// the sheet. The client and the presenter live as long as the fixture, while the container and the
// localization object are replaced for each language.
class NewsSheetsView : public ::testing::Test {
 protected:
  // Queues exactly one inbox page and one news page, so it has to run once for each container that
  // will load the feeds. Ages differ from row to row, and n2 has an empty body, so the list also
  // shows a notice with a title alone.
  void scriptFeeds(bool russian) {
    InboxPage inbox;
    inbox.items = {notice("n1", russian ? "Проверьте устройства" : "Check your devices",
                          russian ? "Какие устройства используют ваш план — на странице аккаунта."
                                  : "See which devices use your plan on the account page.",
                          true, 0),
                   notice("n2", russian ? "Оплата получена" : "Payment received", "", false, 3),
                   notice("n3", russian ? "Новые локации" : "New locations",
                          russian ? "Ещё два города в списке." : "Two more cities joined the list.",
                          false, 9)};
    // Set by hand, so it must agree with the notices above: n1 is the one unread item, which makes
    // the count 1.
    inbox.unreadCount = 1;
    client->inboxAnswers.push(FakeAnswer<InboxPage>::value(inbox));
    NewsPage news;
    news.items = {article("a1", russian ? "Быстрое подключение" : "Faster connects",
                          russian ? "Подключение теперь занимает меньше времени."
                                  : "Connecting takes less time than before.",
                          1),
                  article("a2", russian ? "Добро пожаловать" : "Welcome",
                          russian ? "Что есть в приложении." : "What the app offers.", 12)};
    // A cursor means that another page exists; the list test looks for the news.more item on the
    // strength of it.
    news.nextCursor = QStringLiteral("after-2");
    client->newsAnswers.push(FakeAnswer<NewsPage>::value(news));
  }

  // Builds a container signed in with token t1 and waits until the session is there, so that the
  // feeds find it when the sheet first reads them. The same t1 shows up later in the recorded
  // calls, such as read:t1:n1.
  void start(const QString& language) {
    session::SessionState s;
    s.status = session::SessionStatus::authenticated;
    s.accessToken = QStringLiteral("t1");
    s.sessionId = QStringLiteral("s1");
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(s),
        network::controlPlaneClientProvider.overrideWithValue(
            std::static_pointer_cast<network::ControlPlaneClient>(client)),
        clockProvider.overrideWithValue(&clock),
        settings::appLifecycleProvider.overrideWithValue(
            std::make_shared<platform::AppLifecycle>()),
        l10n::appLocaleProvider.overrideWithValue(language),
        platform::modalPresenterProvider.overrideWithValue(
            std::static_pointer_cast<platform::ModalPresenter>(presenter)),
    });
    client::testing::runTask(container->future(session::sessionControllerProvider));
  }

  // Returns the item that the sheet is opened from, or null when the QML did not load or no frame
  // came; callers assert on it and print the harness errors. The localization object is set before
  // the load because the bindings look it up by name, and the fixture keeps it alive since a
  // context property does not own its object.
  QQuickItem* load(QmlHarness& h, const QString& language) {
    l10n_ = std::make_unique<l10n::LocalizationObject>(language);
    h.engine().rootContext()->setContextProperty(QStringLiteral("appLocalizations"), l10n_.get());
    if (!h.load(kHost) || !h.awaitFrame()) return nullptr;
    return findShownItem(h.root(), QStringLiteral("context"));
  }
  // Polls for up to 100 times 10 ms, then waits another 400 ms whether or not the item was found,
  // and looks it up again. An item that shows briefly and goes away therefore counts as not shown,
  // and a screenshot taken next is of a settled scene.
  bool awaitShown(QmlHarness& h, const QString& name) {
    for (int i = 0; i < 100 && !findShownItem(h.scene(), name); ++i) QTest::qWait(10);
    QTest::qWait(400);
    return findShownItem(h.scene(), name) != nullptr && h.awaitFrame();
  }
  void keep(QmlHarness& h, const QString& name) { keepScreenshot(h.grab(), name); }
  // The item is looked up at the moment of the click, so callers first wait until it is shown.
  void clickItem(QmlHarness& h, const QString& name) { click(h, findShownItem(h.scene(), name)); }
  // Lets pending events run before the container goes. The container is null here when the test's
  // loop has already disposed and reset it.
  void TearDown() override {
    QTest::qWait(50);
    if (container) container->dispose();
  }

  // No test here advances this clock; the waits run on real time through QTest::qWait. It is
  // declared before the container, which holds a pointer to it, so that it is destroyed after the
  // container.
  VirtualScheduler clock;
  std::shared_ptr<network::testing::FakeControlPlaneClient> client =
      std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  std::shared_ptr<platform::QmlModalPresenter> presenter =
      std::make_shared<platform::QmlModalPresenter>();
  std::unique_ptr<ProviderContainer> container;
  std::unique_ptr<l10n::LocalizationObject> l10n_;
};

// Each language gets its own container, harness and sheet, so nothing on screen carries over from
// the first round to the second.
TEST_F(NewsSheetsView, ListThenArticleInBothLanguages) {
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru")}) {
    SCOPED_TRACE(language.toStdString());
    // The client is shared by both rounds; without this its log would still hold the calls of the
    // previous language.
    client->newsCalls.clear();
    scriptFeeds(language == u"ru");
    start(language);
    QmlHarness h(QSize(520, 820));
    QQuickItem* context = load(h, language);
    ASSERT_NE(context, nullptr) << h.errors().toStdString();
    // The task ends when the sheet closes, so it is kept as a shared result and not waited for
    // here: the test has to drive the open sheet in the meantime.
    auto shown = SharedResult<void>::fromTask(showNewsSheet(*container, context));
    ASSERT_TRUE(awaitShown(h, QStringLiteral("news.article.a2")));
    EXPECT_NE(findShownItem(h.scene(), QStringLiteral("news.notice.n1")), nullptr);
    EXPECT_NE(findShownItem(h.scene(), QStringLiteral("news.more")), nullptr);
    keep(h, QStringLiteral("list_") + language);

    client->articleAnswers.push(FakeAnswer<NewsArticle>::value(NewsArticle{
        article("a1", "", "", 1), language == u"ru"
                                      ? QStringLiteral("Теперь клиент сначала пробует лучший "
                                                       "маршрут, и подключение занимает около "
                                                       "секунды.")
                                      : QStringLiteral("The client now tries the best route first, "
                                                       "so most connects finish in about a "
                                                       "second.")}));
    // The article's answer is queued before this click, because the click is what sends the
    // request for it.
    clickItem(h, QStringLiteral("news.article.a1"));
    ASSERT_TRUE(awaitShown(h, QStringLiteral("news.article.text")));
    keep(h, QStringLiteral("article_") + language);
    // A recorded article call reads token, article id, language: article:t1:a1:en in the first
    // round and article:t1:a1:ru in the second.
    EXPECT_TRUE(client->newsCalls.contains(QStringLiteral("article:t1:a1:") + language));
    // One Escape for each open sheet, the article first and the list under it second. The pause
    // lets the first one close before the next key arrives.
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    QTest::qWait(300);
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    for (int i = 0; i < 100 && !shown.isCompleted(); ++i) QTest::qWait(10);
    EXPECT_TRUE(shown.isCompleted());
    // Disposed inside the loop, before the next start() puts a new container in its place; the
    // reset also tells TearDown that nothing is left to dispose.
    container->dispose();
    container.reset();
  }
}

// Both requests fail, yet the sheet opens and shows its empty line. Each round queues its own pair
// of failures, as each container loads the feeds anew.
TEST_F(NewsSheetsView, FailedFeedsShowTheEmptyLine) {
  for (const QString& language : {QStringLiteral("en"), QStringLiteral("ru")}) {
    SCOPED_TRACE(language.toStdString());
    client->newsAnswers.push(FakeAnswer<NewsPage>::fail(StateError(QStringLiteral("down"))));
    client->inboxAnswers.push(FakeAnswer<InboxPage>::fail(StateError(QStringLiteral("down"))));
    start(language);
    QmlHarness h(QSize(520, 820));
    QQuickItem* context = load(h, language);
    ASSERT_NE(context, nullptr) << h.errors().toStdString();
    auto shown = SharedResult<void>::fromTask(showNewsSheet(*container, context));
    ASSERT_TRUE(awaitShown(h, QStringLiteral("news.empty")));
    keep(h, QStringLiteral("empty_") + language);
    QTest::keyClick(&h.window(), Qt::Key_Escape);
    for (int i = 0; i < 100 && !shown.isCompleted(); ++i) QTest::qWait(10);
    container->dispose();
    container.reset();
  }
}

TEST_F(NewsSheetsView, TappingAnUnreadNoticeMarksItReadOnce) {
  scriptFeeds(false);
  start(QStringLiteral("en"));
  QmlHarness h(QSize(520, 820));
  QQuickItem* context = load(h, QStringLiteral("en"));
  ASSERT_NE(context, nullptr) << h.errors().toStdString();
  auto shown = SharedResult<void>::fromTask(showNewsSheet(*container, context));
  ASSERT_TRUE(awaitShown(h, QStringLiteral("news.notice.n1")));
  // The server's copy of the notice after the mark: same id, with readAt set.
  InboxNotice read = notice("n1", "Check your devices", "", false, 0);
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::value(read));
  clickItem(h, QStringLiteral("news.notice.n1"));
  QTest::qWait(100);
  // Exactly one request for n1, carrying the session's token; filter() matches the text anywhere
  // in a recorded call.
  EXPECT_EQ(client->newsCalls.filter(QStringLiteral("read:t1:n1")).size(), 1);
  // The scripted count was 1 and n1 was the unread notice, so 1 - 1 leaves 0.
  EXPECT_EQ(container->read(inboxUnreadCountProvider), 0);
  // The sheet stays open.
  EXPECT_NE(findShownItem(h.scene(), QStringLiteral("news.sheet")), nullptr);
  QTest::keyClick(&h.window(), Qt::Key_Escape);
  // Gives the sheet's task up to a second to end while the harness, a local of this test, still
  // exists.
  for (int i = 0; i < 100 && !shown.isCompleted(); ++i) QTest::qWait(10);
}

}  // namespace
}  // namespace qm::client::notifications
