/*
 * Pages a feed whose state lives in a provider. buildFeed has to run first: it stores the ref and
 * the repository the other calls need, opens a new session generation and returns the first page
 * as the provider's value. refreshFeed then replaces the list with a new first page, while
 * loadMoreFeed appends the page behind the stored cursor. Both fetch through the subclass's
 * fetchPage, check isCurrent after the await and write through publish. The pending slots hold the
 * work that later callers join, and a serial keeps an old task from emptying a newer task's slot.
 */
#pragma once
// The in-memory feeds of the signed-in session (news and notices) share one
// base: every request belongs to the session generation it started in, and
// a result that arrives for a session or request that is no longer current
// is dropped. One refresh and one load-more are in flight at a time; callers
// share them. A refresh that starts during a load-more wins.

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/features/notifications/application/news_inbox_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::notifications {

template <typename T>
struct FeedState {
  QList<T> items;
  // Unset and empty both mean that no further page exists.
  std::optional<QString> nextCursor;
  bool isLoadingMore = false;
  int unreadCount = 0;

  bool hasMore() const { return nextCursor && !nextCursor->isEmpty(); }
  // Keeps nextCursor, always.
  FeedState copyWith(std::optional<QList<T>> newItems, std::optional<bool> loadingMore,
                     std::optional<int> count) const {
    FeedState s = *this;
    if (newItems) s.items = std::move(*newItems);
    if (loadingMore) s.isLoadingMore = *loadingMore;
    if (count) s.unreadCount = *count;
    return s;
  }
};

// The first item of each id, in order.
template <typename T>
QList<T> deduplicated(const QList<T>& items) {
  QList<T> out;
  QSet<QString> seen;
  // Ids a, b, a give a, b: the earlier copy wins and keeps its place.
  for (const T& item : items) {
    if (seen.contains(item.id)) continue;
    seen.insert(item.id);
    out.append(item);
  }
  return out;
}

// Instances must be owned by a shared_ptr, since refresh() calls shared_from_this. T needs a
// string id for deduplicated.
template <typename T>
class SessionFeedNotifier : public std::enable_shared_from_this<SessionFeedNotifier<T>> {
 public:
  using State = FeedState<T>;

  // Keeps just the address, so the provider must outlive the notifier.
  explicit SessionFeedNotifier(const AsyncProvider<State>& provider) : provider_(&provider) {}
  virtual ~SessionFeedNotifier() = default;

  std::uint64_t sessionGeneration() const { return sessionGeneration_; }
  std::uint64_t requestGeneration() const { return requestGeneration_; }
  const std::shared_ptr<NewsInboxRepository>& repository() const { return repository_; }

  // The feed's value now.
  AsyncValue<State> value() const { return ref_->container().read(*provider_); }

  QCoro::Task<void> refresh() { return refreshFeed(this->shared_from_this()); }

 protected:
  virtual QCoro::Task<State> fetchPage(std::shared_ptr<NewsInboxRepository> repository,
                                       std::optional<QString> cursor) = 0;

  // The body of the feed's provider, once the subclass watched what it needs.
  static QCoro::Task<State> buildFeed(std::shared_ptr<SessionFeedNotifier> self, Ref ref,
                                      std::shared_ptr<NewsInboxRepository> repository) {
    self->ref_ = ref;
    self->repository_ = repository;
    // The new numbers make fetches of the previous build fail their checks. The slots are emptied
    // without completing their results; the tasks that filled them still do that when their fetch
    // ends.
    const std::uint64_t generation = ++self->sessionGeneration_;
    ++self->requestGeneration_;
    self->pendingRefresh_.reset();
    self->pendingLoadMore_.reset();
    std::weak_ptr<SessionFeedNotifier> weak = self;
    // Disposal ends the generation this build opened. If build 3 is disposed after build 4 has
    // started, the numbers differ and build 4 stays current. The weak pointer keeps the callback
    // from holding the notifier alive.
    ref.onDispose([weak, generation] {
      if (auto notifier = weak.lock(); notifier && notifier->sessionGeneration_ == generation) {
        ++notifier->sessionGeneration_;
      }
    });
    // The outcome is set through this local handle, because a rebuild during the fetch may put
    // another result in firstLoad_.
    SharedResult<void> firstLoad;
    self->firstLoad_ = firstLoad;
    if (!repository) {
      firstLoad.setValue();
      co_return State{};
    }
    try {
      const std::optional<QString> firstPage;
      State page = co_await self->fetchPage(repository, firstPage);
      page.items = deduplicated(page.items);
      page.isLoadingMore = false;
      // Set before the provider has received the page, so it says that the fetch ended, not that
      // the feed shows it.
      firstLoad.setValue();
      co_return page;
    } catch (...) {
      firstLoad.setException(std::current_exception());
      throw;
    }
  }

  bool isCurrent(std::uint64_t generation,
                 const std::shared_ptr<NewsInboxRepository>& repository) const {
    // ref_ is tested before it is used. The repository must also be the very object the container
    // now provides, so a swapped repository makes the request stale even within one generation.
    if (!ref_ || !ref_->mounted() || generation != sessionGeneration_ || !repository) return false;
    return ref_->container().read(newsInboxRepositoryProvider) == repository;
  }

  void publish(State state) {
    ref_->container().setState(*provider_, AsyncValue<State>::data(std::move(state)));
  }

  // The first load, while it runs: done once the feed shows its outcome.
  std::optional<SharedResult<void>> runningFirstLoad() const {
    if (!firstLoad_ || firstLoad_->isCompleted() || !ref_) return std::nullopt;
    // Waits on the provider's own future instead of firstLoad_, which completes slightly before
    // the value is in place.
    return SharedResult<void>::fromTask(firstValue(&ref_->container(), provider_));
  }

  static QCoro::Task<void> firstValue(ProviderContainer* container,
                                      const AsyncProvider<State>* provider) {
    co_await container->future(*provider);
  }

  // Every page load in flight: the first load, the refresh, the load-more.
  std::vector<SharedResult<void>> pendingPageWork() const {
    std::vector<SharedResult<void>> work;
    if (auto first = runningFirstLoad()) work.push_back(*first);
    if (pendingRefresh_) work.push_back(pendingRefresh_->result);
    if (pendingLoadMore_) work.push_back(pendingLoadMore_->result);
    return work;
  }

  // Takes self by value so the coroutine frame keeps the notifier alive across each await.
  static QCoro::Task<void> refreshFeed(std::shared_ptr<SessionFeedNotifier> self) {
    if (self->pendingRefresh_) {
      SharedResult<void> running = self->pendingRefresh_->result;
      co_await running.get();
      co_return;
    }
    const std::shared_ptr<NewsInboxRepository> repository = self->repository_;
    const std::uint64_t generation = self->sessionGeneration_;
    if (!repository || !self->isCurrent(generation, repository)) co_return;
    // The first load already brings a fresh first page, so the refresh joins it and sends no
    // second request.
    if (auto first = self->runningFirstLoad()) {
      co_await first->get();
      co_return;
    }
    // From here a load-more already in flight holds an older request number and its page is
    // dropped.
    const std::uint64_t request = ++self->requestGeneration_;
    const std::uint64_t serial = ++self->serial_;
    SharedResult<void> result;
    self->pendingRefresh_ = Pending{serial, result};
    std::exception_ptr error;
    try {
      const std::optional<QString> firstPage;
      State page = co_await self->fetchPage(repository, firstPage);
      if (self->isCurrent(generation, repository) && self->requestGeneration_ == request) {
        page.items = deduplicated(page.items);
        page.isLoadingMore = false;
        self->publish(std::move(page));
      }
    } catch (...) {
      // An error from an ended session is swallowed, and the callers then complete normally.
      if (self->isCurrent(generation, repository)) error = std::current_exception();
    }
    // The slot is freed before the result completes, so a resumed caller can start another
    // refresh. After a rebuild the slot may belong to a newer task, which the serial check leaves
    // alone.
    if (self->pendingRefresh_ && self->pendingRefresh_->serial == serial) {
      self->pendingRefresh_.reset();
    }
    if (error) {
      // Callers that joined get the error through the result; the one that started the refresh
      // gets it from the rethrow.
      result.setException(error);
      std::rethrow_exception(error);
    }
    result.setValue();
  }

  static QCoro::Task<void> loadMoreFeed(std::shared_ptr<SessionFeedNotifier> self) {
    if (self->pendingLoadMore_) {
      SharedResult<void> running = self->pendingLoadMore_->result;
      co_await running.get();
      co_return;
    }
    const std::shared_ptr<NewsInboxRepository> repository = self->repository_;
    const std::uint64_t generation = self->sessionGeneration_;
    // This local copy must stay in scope, because state points into it.
    const AsyncValue<State> current = self->value();
    const State* state = current.valueOrNull();
    if (state == nullptr || !state->hasMore() || !repository || self->pendingRefresh_ ||
        !self->isCurrent(generation, repository)) {
      co_return;
    }
    // Read but not increased: a load-more gives way to a refresh and never makes one stale.
    const std::uint64_t request = self->requestGeneration_;
    const QList<T> held = state->items;
    const QString cursor = *state->nextCursor;
    const std::uint64_t serial = ++self->serial_;
    SharedResult<void> result;
    self->pendingLoadMore_ = Pending{serial, result};
    self->publish(state->copyWith(std::nullopt, true, std::nullopt));
    std::exception_ptr error;
    try {
      State page = co_await self->fetchPage(repository, cursor);
      if (self->isCurrent(generation, repository) && self->requestGeneration_ == request) {
        // A new state starts with isLoadingMore false, so publishing it also ends the progress
        // mark.
        State next;
        // Held a, b and a page b, c give a, b, c. The held copy of b stays, as it comes first.
        next.items = deduplicated(held + page.items);
        // A server that hands the same cursor back would page forever.
        if (page.nextCursor && *page.nextCursor != cursor) next.nextCursor = page.nextCursor;
        next.unreadCount = page.unreadCount;
        self->publish(std::move(next));
      }
    } catch (...) {
      // Stricter than in refreshFeed: once a refresh has started, the failure of this page no
      // longer matters to the callers.
      if (self->isCurrent(generation, repository) && self->requestGeneration_ == request) {
        error = std::current_exception();
      }
    }
    // Reached with the mark still set when the page failed or was dropped. It is cleared on the
    // feed's present value, so items published in the meantime survive.
    if (self->isCurrent(generation, repository)) {
      const AsyncValue<State> now = self->value();
      if (const State* s = now.valueOrNull(); s != nullptr && s->isLoadingMore) {
        self->publish(s->copyWith(std::nullopt, false, std::nullopt));
      }
    }
    if (self->pendingLoadMore_ && self->pendingLoadMore_->serial == serial) {
      self->pendingLoadMore_.reset();
    }
    if (error) {
      result.setException(error);
      std::rethrow_exception(error);
    }
    result.setValue();
  }

  struct Pending {
    std::uint64_t serial;
    SharedResult<void> result;
  };

  const AsyncProvider<State>* provider_;
  std::optional<Ref> ref_;
  std::shared_ptr<NewsInboxRepository> repository_;
  std::uint64_t sessionGeneration_ = 0;
  std::uint64_t requestGeneration_ = 0;
  // Numbers the pending slots of refreshes and load-mores alike. It only identifies a slot's owner
  // and plays no part in deciding whether a page is current.
  std::uint64_t serial_ = 0;
  std::optional<Pending> pendingRefresh_;
  std::optional<Pending> pendingLoadMore_;
  std::optional<SharedResult<void>> firstLoad_;
};

}  // namespace qm::client::notifications
