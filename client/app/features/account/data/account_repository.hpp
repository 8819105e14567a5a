#pragma once
// The account snapshot of the signed-in session: fetched from the backend's
// account reply, cached in the secure vault bound to that session, and
// watched as the cached entry (shown at once, without its commerce
// authority) followed by the fresh one. Single UI thread.

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "client/app/core/network/account_snapshot.hpp"
#include "client/core/cached_entry_stream.hpp"
#include "client/core/provider.hpp"

namespace qm::client::network {
class ControlPlaneClient;
}
namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::client::session {
class SessionRepository;
}

namespace qm::client::account {

class AccountRepository;

// What `watch` emits: isStale marks the cached snapshot shown before the
// fresh one arrives.
struct AccountCacheEntry {
  AccountSnapshot snapshot;
  bool isStale = false;

  bool operator==(const AccountCacheEntry&) const = default;
};

// A single run per listener: the cached entry when there is one, then the
// fresh one, then done. A failed refresh reaches the listener only when
// nothing was cached ("[ACCOUNT] Fresh fetch failed, serving stale cache: "
// otherwise); a vault failure ends the run with that error.
using AccountEntryStream = CachedEntryStream<AccountRepository, AccountCacheEntry>;

class AccountRepository : public std::enable_shared_from_this<AccountRepository> {
 public:
  using Log = std::function<void(const QString&)>;

  // `log` takes the "[ACCOUNT] " lines (the diagnostic log when empty).
  // With `sessions`, a refresh writes only while the account it was asked
  // for is still signed in (see session::SessionCacheWriter).
  AccountRepository(std::shared_ptr<network::ControlPlaneClient> client,
                    std::shared_ptr<secure_storage::SecureVault> vault, Log log = {},
                    std::shared_ptr<session::SessionRepository> sessions = {});
  virtual ~AccountRepository() = default;

  // Fetches the account reply, builds the snapshot with its commerce
  // authority and writes the cache; backend and write failures propagate. A
  // reply that arrives after a sign-out or another account's sign-in fails
  // SessionOperationCancelled and writes nothing.
  virtual QCoro::Task<AccountSnapshot> refresh(QString accessToken, QString sessionId);
  // ArgumentError("sessionId", "must be non-empty") for an unusable id.
  QCoro::Task<void> writeCache(AccountSnapshot snapshot, QString sessionId);
  // The session's cached snapshot as stored; none for a missing, unreadable,
  // foreign or legacy entry, or an unusable id. Only a vault failure throws.
  QCoro::Task<std::optional<AccountSnapshot>> readCache(QString sessionId);
  AccountEntryStream watch(QString accessToken, QString sessionId);

  const Log& log() const { return log_; }

 private:
  friend AccountEntryStream;
  static EntryListening startEntryRun(std::weak_ptr<AccountRepository> repository,
                                      QString accessToken, QString sessionId,
                                      EntryListener<AccountCacheEntry> listener);

  std::shared_ptr<network::ControlPlaneClient> client_;
  std::shared_ptr<secure_storage::SecureVault> vault_;
  Log log_;
  std::shared_ptr<session::SessionRepository> sessions_;
};

extern const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider;

}  // namespace qm::client::account
