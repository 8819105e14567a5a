/*
 * Drives the sheet models against real feed providers with a fake control-plane client, a
 * recording launcher and a virtual clock. A test queues the client's answers, calls start() to
 * build the container, creates a model and then drains events so that the feed results reach it.
 * Answers made with manual() stay open until the test sets them, which lets it look at the model
 * in the middle of a request. The date table needs none of this and is tested without the fixture.
 */
#include "client/app/features/notifications/presentation/news_sheet_model.hpp"

#include <gtest/gtest.h>

#include <QVariantMap>

#include "client/app/core/network/testing/fake_control_plane_client.hpp"
#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/core/platform/url_launcher.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::notifications {
namespace {

using client::testing::drainEvents;
using client::testing::runTask;
using network::testing::FakeAnswer;

// Noon UTC: the same calendar day in every time zone a test machine uses.
UtcMicros noon(int year, unsigned month, unsigned day) {
  // Built from calendar parts in UTC; noon(2026, 3, 1) is 12:00 on 1 March 2026.
  return UtcMicros(std::chrono::sys_days(std::chrono::year(year) / month / day) +
                   std::chrono::hours(12));
}

// Records the links in order and reports success without opening anything, so tests can check both
// which links were opened and when.
class RecordingLauncher final : public platform::UrlLauncher {
 public:
  bool launch(const QUrl& url) override {
    opened << url.toString();
    return true;
  }
  QStringList opened;
};

InboxNotice notice(const char* id, bool unread, std::optional<QString> link) {
  InboxNotice n;
  n.id = QString::fromLatin1(id);
  n.category = n.priority = QStringLiteral("info");
  n.title = QStringLiteral("Notice ") + n.id;
  n.createdAt = noon(2026, 3, 1);
  // The read time is what tells the two kinds apart: an unread notice has none, a read one has the
  // day after its creation.
  if (!unread) n.readAt = noon(2026, 3, 2);
  n.targetUrl = std::move(link);
  return n;
}

// The title is derived from the id, so "a1" becomes "Article a1". The fixed date shows as "May 9"
// or "9 мая", and with no cover given coverUrl() comes back empty.
NewsArticleSummary summary(const char* id, QString excerpt) {
  return NewsArticleSummary{QString::fromLatin1(id),
                            QString::fromLatin1(id),
                            QStringLiteral("Article ") + QString::fromLatin1(id),
                            std::move(excerpt),
                            noon(2026, 5, 9),
                            std::nullopt};
}

struct NewsSheetModelTest : ::testing::Test {
  // Called by the tests themselves, not by SetUp, so they can queue answers first. The session is
  // overridden as authenticated with a token and an id, and is awaited here before a model reads
  // the feeds.
  void start() {
    session::SessionState s;
    s.status = session::SessionStatus::authenticated;
    s.accessToken = QStringLiteral("t1");
    s.sessionId = QStringLiteral("s1");
    container = std::make_unique<ProviderContainer>(std::vector<ProviderOverride>{
        session::sessionControllerProvider.overrideWithValue(s),
        network::controlPlaneClientProvider.overrideWithValue(client),
        clockProvider.overrideWithValue(&scheduler),
        settings::appLifecycleProvider.overrideWithValue(
            std::make_shared<platform::AppLifecycle>()),
        l10n::appLocaleProvider.overrideWithValue(QStringLiteral("en")),
        platform::urlLauncherProvider.overrideWithValue(launcher),
    });
    runTask(container->future(session::sessionControllerProvider));
  }
  void TearDown() override {
    // The models go first because their destructors close subscriptions in the container. Draining
    // then lets leftover tasks finish while the container still exists, and dispose comes last.
    model.reset();
    articleModel.reset();
    drainEvents();
    if (container) container->dispose();
  }
  QVariantMap noticeRow(int i) { return model->notices().at(i).toMap(); }

  // Declared before the container, which is given its address: members are destroyed in reverse
  // order, so the clock outlives the container, and the models below are gone before it.
  VirtualScheduler scheduler;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  std::shared_ptr<network::testing::FakeControlPlaneClient> client =
      std::make_shared<network::testing::FakeControlPlaneClient>(nullptr);
  std::unique_ptr<ProviderContainer> container;
  std::unique_ptr<NewsSheetModel> model;
  std::unique_ptr<ArticleSheetModel> articleModel;
};

TEST(NewsDateTest, MonthNamesInBothLanguages) {
  // January and December reach both ends of the month tables, index 0 and 11, where an offset by
  // one would read outside them.
  const struct {
    UtcMicros when;
    const char* english;
    const char* russian;
  } cases[] = {
      {noon(2026, 1, 5), "January 5", "5 января"},
      {noon(2026, 3, 1), "March 1", "1 марта"},
      {noon(2026, 5, 9), "May 9", "9 мая"},
      {noon(2025, 12, 31), "December 31", "31 декабря"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNewsDate(c.when, false), QString::fromUtf8(c.english));
    EXPECT_EQ(formatNewsDate(c.when, true), QString::fromUtf8(c.russian));
  }
}

TEST_F(NewsSheetModelTest, NoticesThenArticlesAndProgressUntilBothFeedsLoaded) {
  // The news answer stays open until setValue below, while the inbox answer is ready at once. That
  // holds the model in the state where one feed has loaded and the other has not.
  SharedResult<NewsPage> news;
  client->newsAnswers.push(FakeAnswer<NewsPage>::manual(news));
  InboxPage inbox;
  inbox.items = {notice("n1", true, std::nullopt), notice("n2", false, std::nullopt)};
  inbox.unreadCount = 1;
  client->inboxAnswers.push(FakeAnswer<InboxPage>::value(inbox));
  start();
  model = std::make_unique<NewsSheetModel>(container.get(), false);
  drainEvents();
  // The inbox is there, the news still on its first load.
  EXPECT_TRUE(model->loading());
  news.setValue(NewsPage{{summary("a1", QStringLiteral("Short"))}, QStringLiteral("c2")});
  drainEvents();
  EXPECT_FALSE(model->loading());
  ASSERT_EQ(model->notices().size(), 2);
  EXPECT_EQ(noticeRow(0).value("id"), "n1");
  EXPECT_TRUE(noticeRow(0).value("unread").toBool());
  EXPECT_FALSE(noticeRow(1).value("unread").toBool());
  EXPECT_EQ(noticeRow(0).value("date"), "March 1");
  ASSERT_EQ(model->articles().size(), 1);
  EXPECT_EQ(model->articles().at(0).toMap().value("excerpt"), "Short");
  // The page came with the cursor "c2", and a cursor that is not empty means more can be loaded.
  EXPECT_TRUE(model->hasMore());
}

TEST_F(NewsSheetModelTest, FailedFeedsShowNothingAndNoProgress) {
  client->newsAnswers.push(FakeAnswer<NewsPage>::fail(StateError(QStringLiteral("down"))));
  client->inboxAnswers.push(FakeAnswer<InboxPage>::fail(StateError(QStringLiteral("down"))));
  start();
  model = std::make_unique<NewsSheetModel>(container.get(), true);
  drainEvents();
  // A failed feed has no value but is no longer loading either, so the progress ends and the lists
  // stay empty.
  EXPECT_FALSE(model->loading());
  EXPECT_TRUE(model->notices().isEmpty());
  EXPECT_TRUE(model->articles().isEmpty());
}

TEST_F(NewsSheetModelTest, OpeningANoticeMarksItAtOnceAndOpensOnlyApprovedLinks) {
  const QString approved = QStringLiteral("https://quellmark.net/news/1");
  InboxPage inbox;
  // One case each: unread with an approved link, already read with a link that is not approved,
  // and unread with an approved link whose marking will fail.
  inbox.items = {notice("n1", true, approved),
                 notice("n2", false, QStringLiteral("https://elsewhere.example/x")),
                 notice("n3", true, approved)};
  inbox.unreadCount = 2;
  client->inboxAnswers.push(FakeAnswer<InboxPage>::value(inbox));
  start();
  model = std::make_unique<NewsSheetModel>(container.get(), false);
  drainEvents();

  // Left open so that openNotice stops inside markRead. The checks that follow see the notice
  // already shown as read, with its link not yet opened.
  SharedResult<InboxNotice> confirm;
  client->markReadAnswers.push(FakeAnswer<InboxNotice>::manual(confirm));
  auto open = SharedResult<void>::fromTask(model->openNotice(QStringLiteral("n1")));
  drainEvents();
  EXPECT_FALSE(noticeRow(0).value("unread").toBool());  // the dot goes at once
  EXPECT_TRUE(launcher->opened.isEmpty());
  // The answer lets markRead return, and only then does openNotice go on to the launcher.
  confirm.setValue(notice("n1", false, approved));
  runTask(open.get());
  EXPECT_EQ(launcher->opened, QStringList{approved});

  // A read notice whose link the allow-list rejects: nothing at all.
  runTask(model->openNotice(QStringLiteral("n2")));
  EXPECT_EQ(launcher->opened.size(), 1);
  // The single call is the one for n1. Opening n2 sent none, because a notice that is already read
  // skips markRead.
  EXPECT_EQ(client->newsCalls.filter(QStringLiteral("read:")).size(), 1);

  // A failed mark leaves the notice unread and still opens its link.
  client->markReadAnswers.push(
      FakeAnswer<InboxNotice>::fail(StateError(QStringLiteral("backend down"))));
  runTask(model->openNotice(QStringLiteral("n3")));
  // The notice is unread again after the failure, yet the count of opened links goes from 1 to 2.
  EXPECT_TRUE(noticeRow(2).value("unread").toBool());
  EXPECT_EQ(launcher->opened.size(), 2);
}

TEST_F(NewsSheetModelTest, ArticleTextFallsBackToTheExcerpt) {
  // No news or inbox answers are queued, since the article model listens to the article's provider
  // and not to the feeds.
  start();
  const struct {
    std::optional<QString> content;  // none: the article fails to load
    const char* shown;
  } cases[] = {
      {QStringLiteral("Full text"), "Full text"},
      {QString(), "The excerpt"},
      {std::nullopt, "The excerpt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids run a1, a2, a3, so each case has an article provider of its own and uses the answer
    // queued for it, not the result of the case before.
    const QByteArray id = "a" + QByteArray::number(++n);
    const NewsArticleSummary s = summary(id.constData(), QStringLiteral("The excerpt"));
    if (c.content) {
      client->articleAnswers.push(FakeAnswer<NewsArticle>::value(NewsArticle{s, *c.content}));
    } else {
      client->articleAnswers.push(
          FakeAnswer<NewsArticle>::fail(StateError(QStringLiteral("down"))));
    }
    // Created after the answer is queued, because constructing the model starts listening to the
    // article. The assignment also destroys the previous case's model.
    articleModel = std::make_unique<ArticleSheetModel>(container.get(), s, true);
    drainEvents();
    // False after a failure too: the excerpt is then the final text, not a placeholder during
    // loading.
    EXPECT_FALSE(articleModel->loading());
    EXPECT_EQ(articleModel->text(), QString::fromUtf8(c.shown));
    EXPECT_EQ(articleModel->date(), QString::fromUtf8("9 мая"));
    EXPECT_EQ(articleModel->coverUrl(), QString());
  }
}

}  // namespace
}  // namespace qm::client::notifications
