#pragma once
// The news feed (paged, in the UI language) and the notice inbox (first
// page, unread count, optimistic read marks) of the signed-in session, the
// articles opened in full, and the controller that refreshes both feeds
// when the application comes back to the foreground. All in memory.

#include <QCoro/QCoroTask>
#include <QString>
#include <map>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "client/app/features/notifications/application/session_feed_notifier.hpp"
#include "client/core/provider.hpp"
#include "client/core/scheduler.hpp"

namespace qm::client::platform {
class AppLifecycle;
}

namespace qm::client::notifications {

using NewsFeedState = FeedState<NewsArticleSummary>;
using InboxFeedState = FeedState<InboxNotice>;

class NewsFeedNotifier final : public SessionFeedNotifier<NewsArticleSummary> {
 public:
  NewsFeedNotifier();
  static QCoro::Task<NewsFeedState> build(std::shared_ptr<NewsFeedNotifier> self, Ref ref);
  // The next page, appended; does nothing without one or during a refresh.
  QCoro::Task<void> loadMore();
  const QString& locale() const { return locale_; }

 protected:
  QCoro::Task<NewsFeedState> fetchPage(std::shared_ptr<NewsInboxRepository> repository,
                                       std::optional<QString> cursor) override;

 private:
  QString locale_;
};

class NotificationInboxNotifier final : public SessionFeedNotifier<InboxNotice> {
 public:
  NotificationInboxNotifier();
  static QCoro::Task<InboxFeedState> build(std::shared_ptr<NotificationInboxNotifier> self,
                                           Ref ref);
  // Waits for the read marks on their way first, so a refresh never shows
  // a notice unread again that is being marked.
  QCoro::Task<void> refresh();
  // Shows the notice read at once and tells the backend; a failure puts the
  // notice and the count back and reaches the caller. Marks of one notice
  // run one after another, after the page loads in flight.
  QCoro::Task<void> markRead(QString noticeId);

 protected:
  QCoro::Task<InboxFeedState> fetchPage(std::shared_ptr<NewsInboxRepository> repository,
                                        std::optional<QString> cursor) override;

 private:
  static QCoro::Task<void> refreshAfterMarks(std::shared_ptr<NotificationInboxNotifier> self);
  static QCoro::Task<void> markReadRun(std::shared_ptr<NotificationInboxNotifier> self,
                                       QString noticeId);
  static QCoro::Task<void> markReadSteps(std::shared_ptr<NotificationInboxNotifier> self,
                                         QString noticeId, std::uint64_t generation,
                                         std::shared_ptr<NewsInboxRepository> repository,
                                         std::vector<SharedResult<void>> pageWork,
                                         std::optional<SharedResult<void>> earlier);

  std::map<QString, Pending> pendingMarks_;
};

// Refreshes both feeds on resume at most once a minute, and once more after
// a token refresh when the last refresh failed (or one ran into it).
class NewsInboxRefreshController : public std::enable_shared_from_this<NewsInboxRefreshController> {
 public:
  using Action = std::function<QCoro::Task<void>()>;
  NewsInboxRefreshController(Action refresh, Scheduler* scheduler,
                             std::shared_ptr<platform::AppLifecycle> lifecycle,
                             std::chrono::milliseconds minimumInterval = std::chrono::seconds{60});

  void start();
  QCoro::Task<void> onResume();
  QCoro::Task<void> onAccessTokenRefreshed();
  void dispose();

  bool disposed() const { return disposed_; }
  bool lastFailed() const { return lastFailed_; }

 private:
  static QCoro::Task<void> runRefresh(std::shared_ptr<NewsInboxRefreshController> self);
  QCoro::Task<void> startRefresh();

  Action refresh_;
  Scheduler* scheduler_;
  std::shared_ptr<platform::AppLifecycle> lifecycle_;
  std::chrono::milliseconds minimumInterval_;
  std::shared_ptr<void> lifecycleRegistration_;
  bool started_ = false;
  bool disposed_ = false;
  bool lastFailed_ = false;
  bool tokenRefreshedDuringRun_ = false;
  std::optional<Scheduler::TimePoint> lastStartedAt_;
  std::optional<SharedResult<void>> inFlight_;
};

extern const Provider<std::shared_ptr<NewsFeedNotifier>> newsFeedNotifierProvider;
extern const AsyncProvider<NewsFeedState> newsFeedProvider;
extern const Provider<std::shared_ptr<NotificationInboxNotifier>> notificationInboxNotifierProvider;
extern const AsyncProvider<InboxFeedState> notificationInboxProvider;
// The inbox's unread count while it is loaded, else 0.
extern const Provider<int> inboxUnreadCountProvider;
// One article in full per id; none without a session.
extern const AsyncProviderFamily<std::optional<NewsArticle>, QString> newsArticleProvider;
// Null while there is no repository.
extern const Provider<std::shared_ptr<NewsInboxRefreshController>>
    newsInboxRefreshControllerProvider;

}  // namespace qm::client::notifications
