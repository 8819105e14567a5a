/*
 * Answers a subscription check from the cached snapshot, from a request already out for the same
 * session, or from a new account request, tried in that order. refreshIfDue chooses and fetch does
 * the asking, fills the cache and takes its own entry out of the in-flight map when it ends. The
 * cache holds one session at a time, so a reply for another session replaces it.
 */
#include "client/app/features/subscription/subscription_refresh_scheduler.hpp"

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"

namespace qm::client::subscription {

namespace {

SubscriptionSnapshot snapshotOf(const network::ClientMeSnapshot& me) {
  return SubscriptionSnapshot::fromClient(me.subscription, me.runtimeAccess, me.subscriptionUsage);
}

}  // namespace

ControlPlaneSubscriptionRefreshScheduler::ControlPlaneSubscriptionRefreshScheduler(
    std::shared_ptr<network::ControlPlaneClient> client, Scheduler& clock)
    : client_(std::move(client)), clock_(&clock) {}

QCoro::Task<SubscriptionRefreshResult> ControlPlaneSubscriptionRefreshScheduler::refreshIfDue(
    QString accessToken, QString sessionId, QString /*reason*/, bool force,
    std::chrono::seconds ttl) {
  const auto now = clock_->nowUtc();
  // With a ttl of 900 seconds, a snapshot 899 seconds old is answered again and one exactly 900
  // seconds old is fetched anew. `force` passes over the cache only: a forced call still joins a
  // request that is out.
  if (!force && cached_ && cached_->first == sessionId && now - cached_->second.first < ttl) {
    co_return SubscriptionRefreshResult{cached_->second.second};
  }
  auto it = inFlight_.find(sessionId);
  if (it == inFlight_.end()) {
    // A request that settled at once has already left the in-flight map.
    auto flight = SharedResult<SubscriptionRefreshResult>::fromTask(fetch(accessToken, sessionId));
    if (flight.isCompleted()) co_return co_await flight.get();
    it = inFlight_.emplace(sessionId, flight).first;
  }
  // Copied out of the map because the end of fetch erases the entry while callers are still
  // waiting on it.
  auto flight = it->second;
  co_return co_await flight.get();
}

QCoro::Task<SubscriptionRefreshResult> ControlPlaneSubscriptionRefreshScheduler::fetch(
    QString accessToken, QString sessionId) {
  // The scheduler may be destroyed while the account request is out: the
  // request then neither clears its in-flight entry nor fills the cache.
  const std::weak_ptr<const int> life = life_;
  // Runs on return and on a throw alike, so a failed request does not stay in the map to answer
  // later calls.
  struct Release {
    const std::weak_ptr<const int>& life;
    ControlPlaneSubscriptionRefreshScheduler* self;
    QString key;
    ~Release() {
      if (!life.expired()) self->inFlight_.erase(key);
    }
  } release{life, this, sessionId};
  const auto me = co_await client_->fetchMe(accessToken);
  // Must come before any member is used after the wait, since `this` may be gone by then.
  if (life.expired()) throw StateError(QStringLiteral("Subscription refresh scheduler is closed"));
  const auto snapshot = snapshotOf(me);
  // Stamped when the reply arrives, so the time spent waiting does not count towards its age. A
  // failed request leaves the earlier snapshot in place.
  cached_ = {sessionId, {clock_->nowUtc(), snapshot}};
  co_return SubscriptionRefreshResult{snapshot};
}

const Provider<std::shared_ptr<SubscriptionRefreshScheduler>> subscriptionRefreshSchedulerProvider{
    "subscriptionRefreshSchedulerProvider",
    [](Ref ref) -> std::shared_ptr<SubscriptionRefreshScheduler> {
      Scheduler* clock = ref.read(clockProvider);
      return std::make_shared<ControlPlaneSubscriptionRefreshScheduler>(
          ref.read(network::controlPlaneClientProvider), clock ? *clock : Scheduler::system());
    }};

}  // namespace qm::client::subscription
