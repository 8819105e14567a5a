/*
 * Moves account snapshots between the backend, the vault and listeners. A refresh fetches the
 * reply, turns it into a snapshot and writes it as text that carries the session id; a cache read
 * decodes that text for the session asking. Listening starts a detached coroutine that does the
 * read first and the refresh second. That coroutine and the handle given to the listener share one
 * record, whose cancelled flag is checked after each await and before the closing callback.
 */
#include "client/app/features/account/data/account_repository.hpp"

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/features/account/data/client_referral_provider.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/core/async.hpp"
#include "client/core/errors.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::account {

namespace {

// One key serves all sessions, so a write replaces the entry of an earlier session. That is why
// the session id is part of the stored text and is needed again for decoding.
QString cacheKey() {
  return QString::fromLatin1(kAccountCacheKey);
}

using WatchRun = EntryListener<AccountCacheEntry>;

// The parameters are taken by value because the detached run outlives its caller. Once locked, the
// repository stays alive until the run ends; if it is already gone, the run stops without a
// callback, not even onDone.
QCoro::Task<void> runWatch(std::weak_ptr<AccountRepository> weak, std::shared_ptr<WatchRun> run,
                           QString accessToken, QString sessionId) {
  auto repository = weak.lock();
  if (!repository) co_return;
  std::optional<AccountSnapshot> cached;
  std::exception_ptr failure;
  try {
    auto read = repository->readCache(sessionId);
    cached = co_await std::move(read);
  } catch (...) {
    failure = std::current_exception();
  }
  if (run->cancelled) co_return;
  if (failure) {
    if (run->onError) run->onError(failure);
    // onError may itself cancel the listening, so the flag is read again before onDone.
    if (!run->cancelled && run->onDone) run->onDone();
    co_return;
  }
  // A cached commerce authority is never shown: only a fresh answer has one.
  if (cached && run->onValue) run->onValue({cached->withoutCommerceAuthority(), true});
  // The listener may have cancelled while handling the cached entry; stopping here also saves the
  // request.
  if (run->cancelled) co_return;
  try {
    auto refresh = repository->refresh(accessToken, sessionId);
    const AccountSnapshot fresh = co_await std::move(refresh);
    if (run->cancelled) co_return;
    if (run->onValue) run->onValue({fresh, false});
  } catch (...) {
    failure = std::current_exception();
  }
  if (run->cancelled) co_return;
  if (failure) {
    // With a cached entry already delivered, a failed refresh leaves the listener with that value
    // and goes to the log. Either way the run still closes with onDone.
    if (!cached) {
      if (run->onError) run->onError(failure);
    } else {
      repository->log()(QStringLiteral("[ACCOUNT] Fresh fetch failed, serving stale cache: ") +
                        errorTypeName(failure));
    }
  }
  if (!run->cancelled && run->onDone) run->onDone();
}

}  // namespace

EntryListening AccountRepository::startEntryRun(std::weak_ptr<AccountRepository> repository,
                                                QString accessToken, QString sessionId,
                                                EntryListener<AccountCacheEntry> listener) {
  auto run = std::make_shared<WatchRun>(std::move(listener));
  detach(runWatch(std::move(repository), run, std::move(accessToken), std::move(sessionId)));
  // Cancelling sets the flag and nothing more. A request already sent runs on, and refresh may
  // still write its answer to the cache.
  return EntryListening([run] { run->cancelled = true; });
}

AccountRepository::AccountRepository(std::shared_ptr<network::ControlPlaneClient> client,
                                     std::shared_ptr<secure_storage::SecureVault> vault, Log log,
                                     std::shared_ptr<session::SessionRepository> sessions)
    : client_(std::move(client)),
      vault_(std::move(vault)),
      log_(std::move(log)),
      sessions_(std::move(sessions)) {
  // Calling an empty std::function throws, so a default is set here and the log can be used
  // without a check.
  if (!log_) log_ = [](const QString& line) { bootstrap::diagLog(line); };
}

QCoro::Task<AccountSnapshot> AccountRepository::refresh(QString accessToken, QString sessionId) {
  // Keeps the repository alive across the awaits. The object must be owned by a shared_ptr, or
  // shared_from_this throws.
  auto self = shared_from_this();
  auto client = client_;
  // Bound to the account signed in before the request goes out.
  const session::SessionCacheWriter writer(self->sessions_, self->vault_, sessionId);
  auto fetch = client->fetchMe(accessToken);
  const network::ClientMeSnapshot me = co_await std::move(fetch);
  AccountSnapshot snapshot = AccountSnapshot::fromReply(me, true);
  auto write = writer.write(cacheKey(), encodeAccountCache(sessionId, snapshot));
  // The write is awaited before the snapshot is returned. In runWatch a failed write therefore
  // counts as a failed refresh, even though the reply had arrived.
  co_await std::move(write);
  co_return snapshot;
}

// Writes straight to the vault, without the signed-in check that refresh gets from its writer.
QCoro::Task<void> AccountRepository::writeCache(AccountSnapshot snapshot, QString sessionId) {
  const QString text = encodeAccountCache(sessionId, snapshot);
  auto vault = vault_;
  auto write = vault->write(cacheKey(), text);
  co_await std::move(write);
}

QCoro::Task<std::optional<AccountSnapshot>> AccountRepository::readCache(QString sessionId) {
  auto self = shared_from_this();
  auto vault = vault_;
  auto read = vault->read(cacheKey());
  const auto stored = co_await std::move(read);
  // The vault is read before the session id is examined, so a vault failure surfaces even for an
  // unusable id.
  if (!stored || stored->isEmpty()) co_return std::nullopt;
  // Without a usable session id the account cache is never read.
  const auto normalized = subscription::normalizeCacheSessionId(sessionId);
  if (!normalized) co_return std::nullopt;
  co_return decodeAccountCacheText(*stored, *normalized, self->log_);
}

AccountEntryStream AccountRepository::watch(QString accessToken, QString sessionId) {
  return AccountEntryStream(weak_from_this(), std::move(accessToken), std::move(sessionId));
}

const Provider<std::shared_ptr<AccountRepository>> accountRepositoryProvider{
    "accountRepositoryProvider", [](Ref ref) {
      return std::make_shared<AccountRepository>(ref.watch(network::controlPlaneClientProvider),
                                                 ref.read(secure_storage::secureVaultProvider),
                                                 ref.read(accountDiagLogProvider),
                                                 ref.read(session::sessionRepositoryProvider));
    }};

}  // namespace qm::client::account
