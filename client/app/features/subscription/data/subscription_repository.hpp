#pragma once
// The subscription record of the signed-in session: fetched from the
// backend's account reply, kept in the secure vault bound to the session
// that fetched it, and broadcast to every watcher of that session. Runs on
// the client's single UI thread.

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/cached_entry_stream.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneClient;
}
namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::client::session {
class SessionRepository;
}

namespace qm::client::subscription {

class SubscriptionRepository;

// The entries of one session, as `watch` gives them. Every listener gets a
// run of its own: the cached entry (unverified, stale) unless a broadcast
// came first, then the broadcasts of that session. An error reaches the
// listener only when nothing was cached; the stream then stays open. It
// ends when the repository is disposed.
using SubscriptionEntryStream = CachedEntryStream<SubscriptionRepository, SubscriptionCacheEntry>;

class SubscriptionRepository : public std::enable_shared_from_this<SubscriptionRepository> {
 public:
  using Broadcast = std::pair<QString, SubscriptionCacheEntry>;

  // With `sessions`, a refresh writes only while the account it was asked
  // for is still signed in (see session::SessionCacheWriter).
  SubscriptionRepository(std::shared_ptr<network::ControlPlaneClient> client,
                         std::shared_ptr<secure_storage::SecureVault> vault, Scheduler& clock,
                         std::shared_ptr<session::SessionRepository> sessions = {});
  virtual ~SubscriptionRepository() = default;

  // Fetches the account reply, writes the cache, then broadcasts the fresh
  // entry. Backend failures reach the caller and leave the cache alone; a
  // reply that arrives after a sign-out or another account's sign-in fails
  // SessionOperationCancelled, writes nothing and broadcasts nothing.
  virtual QCoro::Task<SubscriptionSnapshot> refresh(QString accessToken, QString sessionId);
  QCoro::Task<void> writeCache(SubscriptionSnapshot snapshot, UtcMicros fetchedAt,
                               QString sessionId);
  // None for a missing, unreadable, foreign or legacy entry; only a vault
  // failure is thrown.
  QCoro::Task<std::optional<SubscriptionCachedSnapshot>> readCacheEntry(
      std::optional<QString> sessionId);
  // readCacheEntry's snapshot, unverified at the current time.
  QCoro::Task<std::optional<SubscriptionSnapshot>> readCache(std::optional<QString> sessionId);
  SubscriptionEntryStream watch(QString accessToken, QString sessionId);
  QCoro::Task<void> clearCache();
  // Broadcasts a stale entry for the session unless disposed.
  void publishUnverified(SubscriptionSnapshot snapshot, std::optional<UtcMicros> fetchedAt,
                         QString sessionId);
  // Closes the broadcast channel: open watch streams end.
  void dispose();

  BroadcastStream<Broadcast>& broadcasts() { return broadcasts_; }
  Scheduler& clock() const { return *clock_; }

 private:
  friend SubscriptionEntryStream;
  static EntryListening startEntryRun(std::weak_ptr<SubscriptionRepository> repository,
                                      QString accessToken, QString sessionId,
                                      EntryListener<SubscriptionCacheEntry> listener);

  std::shared_ptr<network::ControlPlaneClient> client_;
  std::shared_ptr<secure_storage::SecureVault> vault_;
  Scheduler* clock_;
  std::shared_ptr<session::SessionRepository> sessions_;
  BroadcastStream<Broadcast> broadcasts_;
  bool disposed_ = false;
};

extern const Provider<std::shared_ptr<SubscriptionRepository>> subscriptionRepositoryProvider;

}  // namespace qm::client::subscription
