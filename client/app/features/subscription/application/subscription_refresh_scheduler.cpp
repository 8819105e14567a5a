/*
 * Decides whether a subscription check is answered from the cache or by the backend. A call joins
 * a matching run or starts a numbered one, which reads the cache entry, asks the repository if
 * that entry will not do, and falls back to it when the request fails. A run records its outcome
 * in the status and frees the in-flight slot as it ends. After each wait it checks that the
 * scheduler still exists before touching members.
 */
#include "client/app/features/subscription/application/subscription_refresh_scheduler.hpp"

#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/subscription/data/subscription_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"

namespace qm::client::subscription {

ControlPlaneSubscriptionRefreshScheduler::ControlPlaneSubscriptionRefreshScheduler(
    std::shared_ptr<SubscriptionRepository> repository, Scheduler& clock)
    : repository_(std::move(repository)), clock_(&clock) {}

SubscriptionRefreshStatus ControlPlaneSubscriptionRefreshScheduler::status() const {
  // The stored record is never marked itself; the mark is laid over a copy and goes away when the
  // slot is cleared.
  return inFlight_ ? status_.withInFlight(true) : status_;
}

QCoro::Task<SubscriptionRefreshResult> ControlPlaneSubscriptionRefreshScheduler::refreshIfDue(
    QString accessToken, QString sessionId, QString source, bool force, std::chrono::seconds ttl) {
  // All four values must match: a forced call does not join an unforced run but starts its own and
  // takes over the slot.
  if (inFlight_ && inFlight_->matches(accessToken, sessionId, ttl, force)) {
    // The joining caller's source is not recorded: the run reports its own.
    auto joined = inFlight_->pending;
    // Waits on a copy, because the finishing run clears the slot that held the original.
    co_return co_await joined.get();
  }
  const std::uint64_t run = ++lastRun_;
  // The run may finish inside this call, before the slot is filled. Its cleanup has then already
  // passed, so filling the slot afterwards would leave the status in flight and later callers
  // joined to an old result.
  auto pending = SharedResult<SubscriptionRefreshResult>::fromTask(
      refreshUncoalesced(accessToken, sessionId, std::move(source), force, ttl, run));
  // A run that settled at once has nothing left to share.
  if (!pending.isCompleted()) {
    inFlight_ = SubscriptionRefreshInFlight{accessToken, sessionId, ttl, force, pending, run};
  }
  co_return co_await pending.get();
}

QCoro::Task<SubscriptionRefreshResult> ControlPlaneSubscriptionRefreshScheduler::refreshUncoalesced(
    QString accessToken, QString sessionId, QString source, bool force, std::chrono::seconds ttl,
    std::uint64_t run) {
  // The scheduler may be destroyed while the run waits: the run then
  // touches neither the in-flight slot nor the status.
  const std::weak_ptr<const int> life = life_;
  // Frees the slot on every way out, exceptions included. The number check matters when run 2 has
  // replaced run 1: the end of run 1 must leave run 2's slot alone.
  struct Release {
    const std::weak_ptr<const int>& life;
    ControlPlaneSubscriptionRefreshScheduler* self;
    std::uint64_t run;
    ~Release() {
      if (!life.expired() && self->inFlight_ && self->inFlight_->run == run) {
        self->inFlight_.reset();
      }
    }
  } release{life, this, run};
  const auto closed = [] {
    return StateError(QStringLiteral("Subscription refresh scheduler is closed"));
  };
  // Local copies, so the run needs no member access across its waits, and the repository stays
  // alive until it ends.
  auto repository = repository_;
  Scheduler* clock = clock_;

  const auto entry = co_await repository->readCacheEntry(sessionId);
  if (life.expired()) throw closed();
  const UtcMicros now = clock->nowUtc();
  // Youth alone is not enough: with a budget of 900 seconds, an entry one minute old still goes to
  // the backend if its snapshot no longer grants access.
  if (!force && entry && !entry->isStale(now, ttl) && entry->snapshot.canUseCachedAccess(now)) {
    SubscriptionRefreshResult result{entry->snapshot, SubscriptionRefreshOutcome::cachedFresh,
                                     entry->fetchedAt};
    status_ = SubscriptionRefreshStatus::fromResult(now, result, source, ttl);
    co_return result;
  }

  std::optional<SubscriptionSnapshot> fresh;
  std::exception_ptr failure;
  try {
    fresh = co_await repository->refresh(accessToken, sessionId);
  } catch (...) {
    failure = std::current_exception();
  }
  if (life.expired()) throw closed();
  if (fresh) {
    // The clock is read again because the request took time; the failure paths keep the time from
    // before it.
    const UtcMicros checkedAt = clock->nowUtc();
    SubscriptionRefreshResult result{*fresh, SubscriptionRefreshOutcome::refreshed, checkedAt};
    status_ = SubscriptionRefreshStatus::fromResult(checkedAt, result, source, ttl);
    co_return result;
  }
  if (!entry) {
    status_ = SubscriptionRefreshStatus::failed(now, errorTypeName(failure), source, ttl);
    std::rethrow_exception(failure);
  }
  bootstrap::diagLog(
      QStringLiteral("[SUBSCRIPTION] Refresh-if-due failed, serving cached snapshot: ") +
      errorTypeName(failure));
  auto unverified = entry->snapshot.asUnverified(now);
  // Passes on the original fetch time, so the fallback does not pass for a newer answer.
  repository->publishUnverified(unverified, entry->fetchedAt, sessionId);
  SubscriptionRefreshResult result{std::move(unverified), SubscriptionRefreshOutcome::cachedStale,
                                   entry->fetchedAt};
  status_ = SubscriptionRefreshStatus::fromResult(now, result, source, ttl);
  co_return result;
}

const Provider<std::shared_ptr<SubscriptionRefreshScheduler>> subscriptionRefreshSchedulerProvider{
    "subscriptionRefreshSchedulerProvider",
    [](Ref ref) -> std::shared_ptr<SubscriptionRefreshScheduler> {
      // Read and not watched, so a change in either dependency does not replace the scheduler and
      // cut off its running refresh.
      Scheduler* clock = ref.read(clockProvider);
      return std::make_shared<ControlPlaneSubscriptionRefreshScheduler>(
          ref.read(subscriptionRepositoryProvider), clock ? *clock : Scheduler::system());
    }};

}  // namespace qm::client::subscription
