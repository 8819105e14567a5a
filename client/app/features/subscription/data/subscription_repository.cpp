/*
 * Fetches, caches and broadcasts the subscription record, and runs one watch per listener.
 * startEntryRun first subscribes the listener to the broadcasts, then starts runWatch, which
 * offers the cached entry and calls refresh. refresh fetches, writes the vault and broadcasts, and
 * that broadcast is how the fresh entry gets to the watchers of its session. A run's state is
 * shared by the coroutine, the broadcast handlers and the returned handle, so its flags decide
 * what may still be delivered.
 */
#include "client/app/features/subscription/data/subscription_repository.hpp"

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::subscription {

namespace {

// The key holds no session id, so all sessions share one vault entry. The id is encoded with the
// snapshot instead, and readCacheEntry hands the wanted id to the decoder.
constexpr char kSubscriptionCacheKey[] = "qm_subscription_snapshot";

QString cacheKey() {
  return QString::fromLatin1(kSubscriptionCacheKey);
}

bool isSessionCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const session::SessionOperationCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

// One listener's run of a watch stream.
struct WatchRun : EntryListener<SubscriptionCacheEntry> {
  explicit WatchRun(EntryListener<SubscriptionCacheEntry> listener)
      : EntryListener<SubscriptionCacheEntry>(std::move(listener)) {}

  BroadcastStream<SubscriptionRepository::Broadcast>::Subscription broadcast;
  bool closed = false;
  // A broadcast entry already reached the listener: the cached one would be
  // older news.
  bool delivered = false;

  bool active() const { return !cancelled && !closed; }
};

// Holds the repository weakly until it starts, then strongly inside the try block, so it stays
// alive across both awaits. A vault failure in the read skips refresh and lands in the same catch
// as a failed fetch.
QCoro::Task<void> runWatch(std::weak_ptr<SubscriptionRepository> weak,
                           std::shared_ptr<WatchRun> run, QString accessToken, QString sessionId) {
  bool hadCache = false;
  // A cached record that allows no connection would only read as a failed
  // check while the fresh read runs (an unverified record never admits):
  // it is shown once that read has failed, never before.
  std::optional<SubscriptionCacheEntry> heldBack;
  const auto deliver = [&run](const SubscriptionCacheEntry& cached) {
    if (!run->delivered && run->active() && run->onValue) run->onValue(cached);
  };
  try {
    auto repository = weak.lock();
    if (!repository) co_return;
    const auto entry = co_await repository->readCacheEntry(sessionId);
    if (run->cancelled) co_return;
    if (entry) {
      hadCache = true;
      SubscriptionCacheEntry cached{entry->snapshot.asUnverified(repository->clock().nowUtc()),
                                    true, entry->fetchedAt};
      if (cached.snapshot.canConnect.value_or(false)) {
        deliver(cached);
      } else {
        heldBack = std::move(cached);
      }
    }
    // The fresh snapshot arrives through the broadcast.
    co_await repository->refresh(accessToken, sessionId);
  } catch (...) {
    if (run->cancelled) co_return;
    const auto error = std::current_exception();
    // A read the next sign-in (or a sign-out) took over did not fail: the
    // next session's own read decides, and until then the listener keeps
    // showing that the plan is being checked.
    const bool takenOver = isSessionCancellation(error);
    // An error is reported only when there was no cached record; a held-back one is shown in its
    // place. For example, a cached canConnect of false followed by a failed fetch gives that
    // entry, not the error.
    if (!hadCache && run->active() && run->onError && !takenOver) run->onError(error);
    if (heldBack && !takenOver) deliver(*heldBack);
    bootstrap::diagLog(QStringLiteral("[SUBSCRIPTION] Fresh fetch failed: ") +
                       errorTypeName(error));
  }
}

}  // namespace

EntryListening SubscriptionRepository::startEntryRun(
    std::weak_ptr<SubscriptionRepository> weak, QString accessToken, QString sessionId,
    EntryListener<SubscriptionCacheEntry> listener) {
  auto run = std::make_shared<WatchRun>(std::move(listener));
  auto repository = weak.lock();
  if (!repository) {
    run->closed = true;
    if (run->onDone) run->onDone();
    return {};
  }
  // Subscribing comes before the fetch starts, so its broadcast cannot be missed. The channel
  // carries the entries of all sessions, hence the id check.
  run->broadcast = repository->broadcasts().listen(
      [run, id = sessionId](const SubscriptionRepository::Broadcast& pair) {
        if (!run->active() || pair.first != id) return;
        // An entry for this session counts even if it is a stale one from publishUnverified, and
        // from here on the cached record is withheld.
        run->delivered = true;
        if (run->onValue) run->onValue(pair.second);
      },
      [run] {
        if (!run->active()) return;
        run->closed = true;
        if (run->onDone) run->onDone();
      });
  // The done handler may already have run inside listen, and then there is nothing to fetch for.
  if (run->closed) return {};
  detach(runWatch(weak, run, std::move(accessToken), std::move(sessionId)));
  // Cancelling silences this listener but does not abort a refresh under way, which can still
  // write the cache and broadcast to other watchers.
  return EntryListening([run] {
    run->cancelled = true;
    run->broadcast.cancel();
  });
}

SubscriptionRepository::SubscriptionRepository(std::shared_ptr<network::ControlPlaneClient> client,
                                               std::shared_ptr<secure_storage::SecureVault> vault,
                                               Scheduler& clock,
                                               std::shared_ptr<session::SessionRepository> sessions)
    : client_(std::move(client)),
      vault_(std::move(vault)),
      clock_(&clock),
      sessions_(std::move(sessions)) {}

QCoro::Task<SubscriptionSnapshot> SubscriptionRepository::refresh(QString accessToken,
                                                                  QString sessionId) {
  // self keeps the repository alive while the coroutine is suspended; shared_from_this needs it to
  // be owned by a shared_ptr.
  auto self = shared_from_this();
  auto client = client_;
  // Bound to the account signed in before the request goes out.
  const session::SessionCacheWriter writer(self->sessions_, self->vault_, sessionId);
  const auto me = co_await client->fetchMe(accessToken);
  auto snapshot =
      SubscriptionSnapshot::fromClient(me.subscription, me.runtimeAccess, me.subscriptionUsage);
  // Written before the broadcast: a listener of the fresh entry finds it
  // in the vault already.
  co_await writer.write(cacheKey(),
                        encodeSubscriptionCache(self->clock_->nowUtc(), sessionId, snapshot));
  // dispose may have run during the awaits; the cache is written by then, and only the broadcast
  // is skipped.
  if (!self->disposed_) {
    self->broadcasts_.add(
        {sessionId, SubscriptionCacheEntry{snapshot, false, self->clock_->nowUtc()}});
  }
  co_return snapshot;
}

QCoro::Task<void> SubscriptionRepository::writeCache(SubscriptionSnapshot snapshot,
                                                     UtcMicros fetchedAt, QString sessionId) {
  const QString text = encodeSubscriptionCache(fetchedAt, sessionId, snapshot);
  auto vault = vault_;
  co_await vault->write(cacheKey(), text);
}

QCoro::Task<std::optional<SubscriptionCachedSnapshot>> SubscriptionRepository::readCacheEntry(
    std::optional<QString> sessionId) {
  // With these members copied, nothing after the await uses this, so the read can outlive the
  // repository. The clock is a plain pointer and must still exist by then.
  auto vault = vault_;
  Scheduler* clock = clock_;
  const auto stored = co_await vault->read(cacheKey());
  if (!stored || stored->isEmpty()) co_return std::nullopt;
  const auto normalized = normalizeCacheSessionId(sessionId);
  // An id that was given but does not normalize ends here; passed on as none, it would look to the
  // decoder like a read for no particular session.
  if (sessionId && !normalized) co_return std::nullopt;
  co_return decodeSubscriptionCacheText(*stored, normalized, clock->nowUtc());
}

QCoro::Task<std::optional<SubscriptionSnapshot>> SubscriptionRepository::readCache(
    std::optional<QString> sessionId) {
  auto self = shared_from_this();
  const auto entry = co_await self->readCacheEntry(std::move(sessionId));
  if (!entry) co_return std::nullopt;
  co_return entry->snapshot.asUnverified(self->clock_->nowUtc());
}

SubscriptionEntryStream SubscriptionRepository::watch(QString accessToken, QString sessionId) {
  return SubscriptionEntryStream(weak_from_this(), std::move(accessToken), std::move(sessionId));
}

QCoro::Task<void> SubscriptionRepository::clearCache() {
  auto vault = vault_;
  co_await vault->deleteKey(cacheKey());
}

// The snapshot goes out as given: only the entry is marked stale, and making the snapshot itself
// unverified is left to the caller.
void SubscriptionRepository::publishUnverified(SubscriptionSnapshot snapshot,
                                               std::optional<UtcMicros> fetchedAt,
                                               QString sessionId) {
  if (disposed_) return;
  broadcasts_.add(
      {std::move(sessionId), SubscriptionCacheEntry{std::move(snapshot), true, fetchedAt}});
}

void SubscriptionRepository::dispose() {
  disposed_ = true;
  broadcasts_.close();
}

const Provider<std::shared_ptr<SubscriptionRepository>> subscriptionRepositoryProvider{
    "subscriptionRepositoryProvider", [](Ref ref) {
      Scheduler* clock = ref.read(clockProvider);
      auto repository = std::make_shared<SubscriptionRepository>(
          ref.read(network::controlPlaneClientProvider),
          ref.read(secure_storage::secureVaultProvider), clock ? *clock : Scheduler::system(),
          ref.read(session::sessionRepositoryProvider));
      // The weak pointer keeps this callback from extending the repository's life. Others still
      // holding the repository find it disposed as well.
      ref.onDispose([weak = std::weak_ptr<SubscriptionRepository>(repository)] {
        if (auto r = weak.lock()) r->dispose();
      });
      return repository;
    }};

}  // namespace qm::client::subscription
