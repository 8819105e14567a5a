/*
 * Loads the news feed and the notification inbox, marks notices as read, and refreshes both feeds
 * on app resume or after an access token change. The feed providers build their state through
 * long-lived notifiers, which fetch pages from a shared repository. Marks are shown at once and
 * rolled back on failure; a session generation keeps late replies from touching a newer session.
 * The refresh controller allows one run at a time, and other triggers join that run. Coroutines
 * hold their owner by shared_ptr because it could otherwise be destroyed while they are suspended.
 */
#include "client/app/features/notifications/application/news_feeds.hpp"

#include "client/app/core/platform/app_lifecycle.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/session/domain/session_state.hpp"
#include "client/app/l10n/app_locale.hpp"
#include "client/core/clock_provider.hpp"

namespace qm::client::notifications {

namespace {

// Waits for each, ignoring failures.
QCoro::Task<void> settle(std::vector<SharedResult<void>> work) {
  // The work is already running, so awaiting one after the other takes no longer than the slowest.
  // The vector is taken by value and lives in the coroutine frame across suspensions.
  for (const SharedResult<void>& w : work) {
    try {
      co_await w.get();
    } catch (...) {
    }
  }
}

}  // namespace

// ---- news ----

NewsFeedNotifier::NewsFeedNotifier() : SessionFeedNotifier(newsFeedProvider) {}

// Watching both providers means that a new repository or language rebuilds the feed. locale_ has
// to be set before buildFeed, because fetchPage reads it.
QCoro::Task<NewsFeedState> NewsFeedNotifier::build(std::shared_ptr<NewsFeedNotifier> self,
                                                   Ref ref) {
  auto repository = ref.watch(newsInboxRepositoryProvider);
  self->locale_ = ref.watch(l10n::appLocaleProvider);
  co_return co_await buildFeed(self, ref, repository);
}

QCoro::Task<void> NewsFeedNotifier::loadMore() {
  return loadMoreFeed(shared_from_this());
}

QCoro::Task<NewsFeedState> NewsFeedNotifier::fetchPage(
    std::shared_ptr<NewsInboxRepository> repository, std::optional<QString> cursor) {
  // Copied before suspending, so a rebuild that changes locale_ meanwhile does not affect this
  // request.
  const QString locale = locale_;
  NewsPage page = co_await repository->news(std::move(cursor), locale);
  NewsFeedState state;
  state.items = std::move(page.items);
  state.nextCursor = std::move(page.nextCursor);
  co_return state;
}

// ---- inbox ----

NotificationInboxNotifier::NotificationInboxNotifier()
    : SessionFeedNotifier(notificationInboxProvider) {}

// Marks from before the rebuild are forgotten here, but their coroutines go on. The serial check
// in markReadRun stops them from erasing newer entries.
QCoro::Task<InboxFeedState> NotificationInboxNotifier::build(
    std::shared_ptr<NotificationInboxNotifier> self, Ref ref) {
  self->pendingMarks_.clear();
  auto repository = ref.watch(newsInboxRepositoryProvider);
  co_return co_await buildFeed(self, ref, repository);
}

// The cursor is ignored, since the inbox is requested without one.
QCoro::Task<InboxFeedState> NotificationInboxNotifier::fetchPage(
    std::shared_ptr<NewsInboxRepository> repository, std::optional<QString>) {
  InboxPage page = co_await repository->inbox();
  InboxFeedState state;
  state.items = std::move(page.items);
  state.nextCursor = std::move(page.nextCursor);
  state.unreadCount = page.unreadCount;
  co_return state;
}

QCoro::Task<void> NotificationInboxNotifier::refresh() {
  return refreshAfterMarks(std::static_pointer_cast<NotificationInboxNotifier>(shared_from_this()));
}

// Lets marks in flight finish first, so the fetched page does not race with them and bring a
// notice back as unread. Their failures do not prevent the refresh.
QCoro::Task<void> NotificationInboxNotifier::refreshAfterMarks(
    std::shared_ptr<NotificationInboxNotifier> self) {
  const std::uint64_t generation = self->sessionGeneration_;
  std::vector<SharedResult<void>> marks;
  // The results are copied out because pendingMarks_ can change while this coroutine is suspended.
  for (const auto& [id, pending] : self->pendingMarks_) marks.push_back(pending.result);
  co_await settle(std::move(marks));
  // The wait may have outlasted the provider or the session; in either case there is nothing left
  // to refresh.
  if (!self->ref_ || !self->ref_->mounted() || self->sessionGeneration_ != generation) co_return;
  co_await refreshFeed(self);
}

QCoro::Task<void> NotificationInboxNotifier::markRead(QString noticeId) {
  return markReadRun(std::static_pointer_cast<NotificationInboxNotifier>(shared_from_this()),
                     std::move(noticeId));
}

// Registers the mark, runs its steps and reports the outcome both to the caller and to whoever
// waits on the shared result. Page work, the earlier mark and the new entry are all handled before
// the first suspension, so a later call or refresh already sees this mark.
QCoro::Task<void> NotificationInboxNotifier::markReadRun(
    std::shared_ptr<NotificationInboxNotifier> self, QString noticeId) {
  const std::shared_ptr<NewsInboxRepository> repository = self->repository_;
  if (!repository) co_return;
  const std::uint64_t generation = self->sessionGeneration_;
  std::vector<SharedResult<void>> pageWork = self->pendingPageWork();
  std::optional<SharedResult<void>> earlier;
  if (auto it = self->pendingMarks_.find(noticeId); it != self->pendingMarks_.end()) {
    earlier = it->second.result;
  }
  // The serial tells apart marks for the same notice. If mark 1 is running when mark 2 replaces
  // its entry, mark 1 finds serial 2 on finishing and leaves the entry in place.
  const std::uint64_t serial = ++self->serial_;
  SharedResult<void> result;
  self->pendingMarks_.insert_or_assign(noticeId, Pending{serial, result});
  // The error is held back so that the cleanup below runs on success and failure alike.
  std::exception_ptr error;
  try {
    co_await markReadSteps(self, noticeId, generation, repository, std::move(pageWork),
                           std::move(earlier));
  } catch (...) {
    error = std::current_exception();
  }
  // The entry is removed before the result completes, so waiters that wake up no longer find this
  // mark as pending.
  if (auto it = self->pendingMarks_.find(noticeId);
      it != self->pendingMarks_.end() && it->second.serial == serial) {
    self->pendingMarks_.erase(it);
  }
  if (error) {
    result.setException(error);
    std::rethrow_exception(error);
  }
  result.setValue();
}

QCoro::Task<void> NotificationInboxNotifier::markReadSteps(
    std::shared_ptr<NotificationInboxNotifier> self, QString noticeId, std::uint64_t generation,
    std::shared_ptr<NewsInboxRepository> repository, std::vector<SharedResult<void>> pageWork,
    std::optional<SharedResult<void>> earlier) {
  // An earlier mark of the same notice must settle first, but its failure does not matter: this
  // one then makes its own attempt.
  if (earlier) {
    try {
      co_await earlier->get();
    } catch (...) {
    }
  }
  // Waits for page loads that were under way, so the change below is applied to their outcome and
  // not overwritten by it. A failure here ends the mark before an item has changed.
  for (const SharedResult<void>& work : pageWork) co_await work.get();
  if (!self->isCurrent(generation, repository)) co_return;
  const AsyncValue<InboxFeedState> current = self->value();
  const InboxFeedState* state = current.valueOrNull();
  if (state == nullptr) co_return;
  qsizetype index = -1;
  for (qsizetype i = 0; i < state->items.size(); ++i) {
    if (state->items[i].id == noticeId) {
      index = i;
      break;
    }
  }
  // A missing or already read notice needs no request. A second tap therefore ends here once the
  // first mark has succeeded.
  if (index < 0 || !state->items[index].isUnread()) co_return;
  const InboxNotice before = state->items[index];
  // Remembers how much the counter really drops so that a rollback can return the same amount.
  // Archived notices do not lower it, and a count of 0 stays 0.
  const int decrement = !before.archivedAt && state->unreadCount > 0 ? 1 : 0;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
      self->ref_->read(clockProvider)->now());
  // Works on a copy of the list; the change becomes visible through publish.
  QList<InboxNotice> marked = state->items;
  for (InboxNotice& n : marked) {
    if (n.id == noticeId) n.readAt = UtcMicros(now.time_since_epoch());
  }
  self->publish(state->copyWith(marked, std::nullopt, state->unreadCount - decrement));
  try {
    const InboxNotice confirmed = co_await repository->markRead(noticeId);
    if (!self->isCurrent(generation, repository)) co_return;
    // The state is read again because other marks may have changed it during the request. The
    // confirmed notice goes into the current list; the counter was already lowered above.
    const AsyncValue<InboxFeedState> after = self->value();
    if (const InboxFeedState* s = after.valueOrNull()) {
      QList<InboxNotice> items = s->items;
      for (InboxNotice& n : items) {
        if (n.id == noticeId) n = confirmed;
      }
      self->publish(s->copyWith(items, std::nullopt, std::nullopt));
    }
  } catch (...) {
    // If the session or repository has changed, the error is dropped along with the rollback,
    // since the state it concerned is gone.
    if (!self->isCurrent(generation, repository)) co_return;
    const AsyncValue<InboxFeedState> after = self->value();
    if (const InboxFeedState* s = after.valueOrNull()) {
      QList<InboxNotice> items = s->items;
      for (InboxNotice& n : items) {
        if (n.id == noticeId) {
          n = before;
          break;
        }
      }
      // Adds to the current count instead of restoring the old one. With 3 unread, this mark makes
      // 2 and another makes 1; if this one fails, the result is 2 and the other mark stays
      // counted.
      self->publish(s->copyWith(items, std::nullopt, s->unreadCount + decrement));
    }
    throw;
  }
}

// ---- refresh controller ----

NewsInboxRefreshController::NewsInboxRefreshController(
    Action refresh, Scheduler* scheduler, std::shared_ptr<platform::AppLifecycle> lifecycle,
    std::chrono::milliseconds minimumInterval)
    : refresh_(std::move(refresh)),
      scheduler_(scheduler),
      lifecycle_(std::move(lifecycle)),
      minimumInterval_(minimumInterval) {}

// Repeated calls do nothing. The controller must already be owned by a shared_ptr, since the
// observer holds it weakly so as not to keep it alive.
void NewsInboxRefreshController::start() {
  if (started_ || disposed_) return;
  started_ = true;
  if (!lifecycle_) return;
  std::weak_ptr<NewsInboxRefreshController> weak = weak_from_this();
  lifecycleRegistration_ = lifecycle_->observe([weak](platform::AppLifecycleState state) {
    if (state != platform::AppLifecycleState::resumed) return;
    if (auto self = weak.lock()) SharedResult<void>::fromTask(self->onResume());
  });
}

QCoro::Task<void> NewsInboxRefreshController::startRefresh() {
  auto self = shared_from_this();
  SharedResult<void> run = SharedResult<void>::fromTask(runRefresh(self));
  // A run that finished without suspending has already cleared inFlight_. Storing it now would
  // leave a finished run there for good, and later triggers would join it instead of refreshing.
  if (!run.isCompleted()) self->inFlight_ = run;
  co_await run.get();
}

// Joins a run in progress; otherwise starts one unless the last began less than minimumInterval_
// ago. The interval is measured from the start of a run, and failed runs count too.
QCoro::Task<void> NewsInboxRefreshController::onResume() {
  auto self = shared_from_this();
  if (self->disposed_) co_return;
  if (self->inFlight_) {
    // Copied because runRefresh resets inFlight_ while this coroutine waits.
    SharedResult<void> running = *self->inFlight_;
    co_await running.get();
    co_return;
  }
  if (self->lastStartedAt_ &&
      self->scheduler_->now() - *self->lastStartedAt_ < self->minimumInterval_) {
    co_return;
  }
  co_await self->startRefresh();
}

// A new token matters when a refresh failed or may still fail. During a run it sets a flag that
// permits a retry; when idle it starts a run only if the last one failed, without regard to the
// minimum interval.
QCoro::Task<void> NewsInboxRefreshController::onAccessTokenRefreshed() {
  auto self = shared_from_this();
  if (self->disposed_) co_return;
  if (self->inFlight_) {
    self->tokenRefreshedDuringRun_ = true;
    SharedResult<void> running = *self->inFlight_;
    co_await running.get();
    co_return;
  }
  if (!self->lastFailed_) co_return;
  co_await self->startRefresh();
}

// Failures are recorded in lastFailed_ and not thrown, so callers that join a run see it complete
// normally in both cases.
QCoro::Task<void> NewsInboxRefreshController::runRefresh(
    std::shared_ptr<NewsInboxRefreshController> self) {
  self->lastStartedAt_ = self->scheduler_->now();
  self->lastFailed_ = false;
  self->tokenRefreshedDuringRun_ = false;
  for (;;) {
    bool failed = false;
    try {
      co_await self->refresh_();
    } catch (...) {
      failed = true;
    }
    if (!failed) {
      self->lastFailed_ = false;
      break;
    }
    if (self->disposed_) break;
    // The failed attempt may have used the old token, so it is repeated. Clearing the flag first
    // means that a further retry needs another token change, which keeps the loop from spinning on
    // a lasting error.
    if (self->tokenRefreshedDuringRun_) {
      self->tokenRefreshedDuringRun_ = false;
      self->lastStartedAt_ = self->scheduler_->now();
      continue;
    }
    self->lastFailed_ = true;
    break;
  }
  self->inFlight_.reset();
}

// Does not cancel a run in progress: its current attempt finishes, and disposed_ then prevents a
// retry.
void NewsInboxRefreshController::dispose() {
  disposed_ = true;
  lifecycleRegistration_.reset();
}

// ---- providers ----

const Provider<std::shared_ptr<NewsFeedNotifier>> newsFeedNotifierProvider{
    "newsFeedNotifierProvider", [](Ref) { return std::make_shared<NewsFeedNotifier>(); }};

const AsyncProvider<NewsFeedState> newsFeedProvider{
    "newsFeedProvider", [](Ref ref) -> QCoro::Task<NewsFeedState> {
      auto self = ref.read(newsFeedNotifierProvider);
      return NewsFeedNotifier::build(std::move(self), std::move(ref));
    }};

const Provider<std::shared_ptr<NotificationInboxNotifier>> notificationInboxNotifierProvider{
    "notificationInboxNotifierProvider",
    [](Ref) { return std::make_shared<NotificationInboxNotifier>(); }};

const AsyncProvider<InboxFeedState> notificationInboxProvider{
    "notificationInboxProvider", [](Ref ref) -> QCoro::Task<InboxFeedState> {
      // Read rather than watched: the same notifier serves each rebuild, and its serial counter
      // carries on.
      auto self = ref.read(notificationInboxNotifierProvider);
      return NotificationInboxNotifier::build(std::move(self), std::move(ref));
    }};

// Reports 0 as long as the inbox has no value, for example during the first load.
const Provider<int> inboxUnreadCountProvider{"inboxUnreadCountProvider", [](Ref ref) {
                                               const AsyncValue<InboxFeedState> inbox =
                                                   ref.watch(notificationInboxProvider);
                                               const InboxFeedState* s = inbox.valueOrNull();
                                               return s == nullptr ? 0 : s->unreadCount;
                                             }};

namespace {

// The id and locale are taken by value because the coroutine outlives the provider callback that
// passes them.
QCoro::Task<std::optional<NewsArticle>> fetchArticle(
    std::shared_ptr<NewsInboxRepository> repository, QString id, QString locale) {
  if (!repository) co_return std::nullopt;
  NewsArticle article = co_await repository->article(std::move(id), std::move(locale));
  co_return article;
}

// Both feeds together: done when both are, failed when either failed.
QCoro::Task<void> refreshBoth(ProviderContainer* container) {
  // Reading a feed that does not exist yet starts its first load.
  container->read(newsFeedProvider);
  container->read(notificationInboxProvider);
  // Both refreshes are started before either is awaited, so they overlap. Both are then awaited
  // even if news fails, and when both fail the news error is the one rethrown.
  auto news = SharedResult<void>::fromTask(container->read(newsFeedNotifierProvider)->refresh());
  auto inbox =
      SharedResult<void>::fromTask(container->read(notificationInboxNotifierProvider)->refresh());
  std::exception_ptr error;
  try {
    co_await news.get();
  } catch (...) {
    error = std::current_exception();
  }
  try {
    co_await inbox.get();
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace

const AsyncProviderFamily<std::optional<NewsArticle>, QString> newsArticleProvider{
    "newsArticleProvider", [](Ref ref, const QString& id) {
      const QString locale = ref.watch(l10n::appLocaleProvider);
      auto repository = ref.watch(newsInboxRepositoryProvider);
      return fetchArticle(std::move(repository), id, locale);
    }};

const Provider<std::shared_ptr<NewsInboxRefreshController>> newsInboxRefreshControllerProvider{
    "newsInboxRefreshControllerProvider",
    [](Ref ref) -> std::shared_ptr<NewsInboxRefreshController> {
      // Without a repository there is nothing to refresh, so users of this provider must expect a
      // null controller.
      if (!ref.watch(newsInboxRepositoryProvider)) return nullptr;
      // The refresh callback keeps this raw pointer, so the container has to outlive the
      // refreshes.
      ProviderContainer* container = &ref.container();
      auto controller = std::make_shared<NewsInboxRefreshController>(
          [container] { return refreshBoth(container); }, ref.read(clockProvider),
          ref.read(settings::appLifecycleProvider));
      std::weak_ptr<NewsInboxRefreshController> weak = controller;
      auto subscription = std::make_shared<ProviderSubscription>(container->listen(
          session::sessionControllerProvider,
          [weak](const AsyncValue<session::SessionState>* previous,
                 const AsyncValue<session::SessionState>& next) {
            const session::SessionState* p = previous ? previous->valueOrNull() : nullptr;
            const session::SessionState* n = next.valueOrNull();
            // Reacts solely to a token replaced within one session. Signing in, signing out or
            // switching to another session id returns here.
            if (p == nullptr || n == nullptr || !p->isAuthenticated() || !n->isAuthenticated() ||
                p->sessionId != n->sessionId || p->accessToken == n->accessToken) {
              return;
            }
            if (auto c = weak.lock()) SharedResult<void>::fromTask(c->onAccessTokenRefreshed());
          }));
      // The callback holds the controller and the subscription until disposal. Closing the
      // subscription first means no token event arrives at a disposed controller.
      ref.onDispose([controller, subscription] {
        subscription->close();
        controller->dispose();
      });
      controller->start();
      return controller;
    }};

}  // namespace qm::client::notifications
