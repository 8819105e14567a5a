/*
 * Fetches the VPN server catalogue, caches it in the vault, and stores the user's server selection
 * and saved locations there. A fetch goes from the session check through a cache read and a
 * conditional backend request to a cache write, and callers with the same key share one run. Vault
 * work is queued on one chain and checked before and after against a session counter. Starting a
 * fetch, clearing the cache or disposing raises an operation number, which makes an older fetch
 * end as cancelled at its next check. Tasks hold the shared Impl, so they may outlive the
 * repository object.
 */
#include "client/app/features/catalog/data/vpn_catalog_repository.hpp"

#include <QDebug>

#include <cstdint>
#include <exception>
#include <utility>

#include "client/app/core/network/catalog_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/catalog/data/vpn_catalog_cache.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/async.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::catalog {

using product_truth::SessionExpiredException;
using vpn::VpnProtocolPreference;
using vpn::VpnTransportMode;

namespace {

// Counted in QChar units after trimming: 256 units pass, 257 are rejected.
constexpr qsizetype kMaxSelectionValueLength = 256;

// Which counter of the session repository a storage entry is bound to.
enum class StorageBinding { credential, principal };

// The identity a fetch runs for; two fetches with equal keys share one
// request. Both generations are none without a session repository.
struct FetchKey {
  // Part of the key, so a new token starts a fetch of its own even when both generations stand
  // still.
  QString accessToken;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> principal;
  bool operator==(const FetchKey&) const = default;
};

// What a fetch knows from the vault before it asks the backend. Both fields stay empty when the
// cache is invalidated, which leads to a request without a tag.
struct CachedForFetch {
  std::optional<VpnCatalogSnapshot> snapshot;
  std::optional<QString> etag;
};

// What the age check needs. A missing fetchedAt counts as stale, whatever the snapshot holds.
struct CachedForFreshness {
  std::optional<VpnCatalogSnapshot> snapshot;
  std::optional<UtcMicros> fetchedAt;
};

void catalogDebug(const QString& line) {
  qDebug().noquote() << line;
}

QString repositoryKey(const char* name) {
  return QString::fromLatin1(name);
}

QString catalogBoolText(bool value) {
  return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Gives -1 when there is no snapshot, so the log tells a missing cache from a cached catalogue
// with 0 servers.
QString serverCountText(const std::optional<VpnCatalogSnapshot>& snapshot) {
  return QString::number(snapshot ? snapshot->servers.size() : qsizetype{-1});
}

// Tests the dynamic type of a stored exception by throwing it again and seeing which handler takes
// it; classes derived from E match too. The pointer must not be null, since rethrowing a null
// exception_ptr is undefined.
template <typename E>
bool catalogErrorIs(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const E&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Both the catalogue's own cancellation and the session repository's count, because storage work
// and restore() run through the session repository.
bool isCancellation(const std::exception_ptr& error) {
  return catalogErrorIs<VpnCatalogOperationCancelled>(error) ||
         catalogErrorIs<session::SessionOperationCancelled>(error);
}

}  // namespace

// Trimming comes first, so a line break at either end is removed and only an inner one rejects the
// value: " de-1\n" gives "de-1", while "a\nb" gives none. Blank text also gives none, so callers
// never see an empty string.
std::optional<QString> normalizeVpnSelectionValue(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  QString trimmed = value->trimmed();
  if (trimmed.isEmpty() || trimmed.size() > kMaxSelectionValueLength) return std::nullopt;
  if (trimmed.contains(QLatin1Char('\r')) || trimmed.contains(QLatin1Char('\n'))) {
    return std::nullopt;
  }
  return trimmed;
}

// State shared between the repository and its running coroutines. Coroutines take it as a
// shared_ptr by value, so it lives until the last of them ends.
struct VpnCatalogRepository::Impl {
  // The cache initialiser reads the members vault and clock, not the moved-from parameters.
  // Members are initialised in declaration order, so both must stay declared before cache. A null
  // scheduler falls back to the system one.
  Impl(std::shared_ptr<network::ControlPlaneClient> backendClient,
       std::shared_ptr<secure_storage::SecureVault> secureVault, Scheduler* scheduler,
       std::shared_ptr<session::SessionRepository> sessionRepository)
      : backend(std::move(backendClient)),
        vault(std::move(secureVault)),
        clock(scheduler ? scheduler : &Scheduler::system()),
        sessions(std::move(sessionRepository)),
        cache(vault, [c = clock] { return c->nowUtc(); }) {}

  std::shared_ptr<network::ControlPlaneClient> backend;
  std::shared_ptr<secure_storage::SecureVault> vault;
  Scheduler* clock;
  std::shared_ptr<session::SessionRepository> sessions;
  // Owns the cacheInvalidated flag as well.
  VpnCatalogCache cache;

  // Runs the vault jobs of this repository one after another, so a sequence of several reads and
  // writes is not interleaved with another one queued here.
  SerialQueue storageChain;
  // Empty when no fetch can be joined: before the first one, after one ended, and after
  // clearCatalogCache or dispose.
  std::optional<SharedResult<VpnCatalogSnapshot>> inFlightFetch;
  // The operation number of inFlightFetch, so that its end clears only itself.
  std::uint64_t inFlightFetchNumber = 0;
  // Kept after its fetch ended.
  std::optional<FetchKey> inFlightKey;
  // Number of the newest operation. A fetch keeps the value it started with, and a difference at a
  // later check means it was superseded.
  std::uint64_t operationGeneration = 0;
  bool disposed = false;
  // Set by dispose: the backend request under way makes no further attempt,
  // so no retry delay of it outlives this repository.
  StopSignal stop;

  // None without a session repository; checkCurrent then skips the comparison.
  std::optional<std::uint64_t> credentialGeneration() const {
    return sessions ? std::optional<std::uint64_t>(sessions->generation()) : std::nullopt;
  }
  std::optional<std::uint64_t> principalGeneration() const {
    return sessions ? std::optional<std::uint64_t>(sessions->principalGeneration()) : std::nullopt;
  }
  FetchKey keyFor(QString accessToken) const {
    return FetchKey{std::move(accessToken), credentialGeneration(), principalGeneration()};
  }
  // The key outlives its fetch, so a matching key alone proves nothing. The isCompleted test
  // covers the time between the end of a fetch and the moment forgetWhenEnded clears the slot.
  bool fetchRunningFor(const FetchKey& k) const {
    return inFlightKey == k && inFlightFetch && !inFlightFetch->isCompleted();
  }

  // Throws the cancellation when the repository is disposed, when a newer operation has begun, or
  // when the credential generation has moved from `g`. Callers that are not part of a numbered
  // fetch leave `operation` out and are then not cancelled by a newer one.
  void checkCurrent(std::optional<std::uint64_t> g,
                    std::optional<std::uint64_t> operation = std::nullopt) const {
    if (disposed) throw VpnCatalogOperationCancelled();
    if (operation && *operation != operationGeneration) throw VpnCatalogOperationCancelled();
    if (sessions && std::optional<std::uint64_t>(sessions->generation()) != g) {
      throw VpnCatalogOperationCancelled();
    }
  }
  // Looser than checkCurrent: a move of the credential generation alone, or a newer fetch, does
  // not end the work.
  void checkPrincipal(std::optional<std::uint64_t> p) const {
    if (disposed) throw VpnCatalogOperationCancelled();
    if (sessions && std::optional<std::uint64_t>(sessions->principalGeneration()) != p) {
      throw VpnCatalogOperationCancelled();
    }
  }
};

namespace {

using Impl = VpnCatalogRepository::Impl;
using ImplPtr = std::shared_ptr<Impl>;

// A factory and not a task, so that the vault work begins when its turn in the queue comes and
// after the first scope check.
template <typename T>
using StorageAction = std::function<QCoro::Task<T>()>;

void checkScope(const Impl& impl, StorageBinding binding, std::optional<std::uint64_t> g,
                std::optional<std::uint64_t> p) {
  if (binding == StorageBinding::credential) {
    impl.checkCurrent(g);
  } else {
    impl.checkPrincipal(p);
  }
}

// The check after the action discards a result read while the session changed. It cannot undo a
// write, so writers that need this clean up themselves, as writeObservation does. Parameters are
// taken by value because the coroutine may outlive its caller's arguments.
template <typename T>
QCoro::Task<T> guardedStorageAction(ImplPtr impl, StorageBinding binding,
                                    std::optional<std::uint64_t> g, std::optional<std::uint64_t> p,
                                    StorageAction<T> action) {
  checkScope(*impl, binding, g, p);
  if constexpr (std::is_void_v<T>) {
    co_await action();
    checkScope(*impl, binding, g, p);
  } else {
    T value = co_await action();
    checkScope(*impl, binding, g, p);
    co_return value;
  }
}

// The storage scope: the action runs after this repository's earlier vault
// work and, with a session repository, on its storage chain bound to the
// credential generation `g` or to the principal generation noted now; the
// scope's check runs before and after it.
template <typename T>
QCoro::Task<T> withStorage(ImplPtr impl, StorageBinding binding, std::optional<std::uint64_t> g,
                           StorageAction<T> action) {
  // Noted at the call and not when the job gets its turn: a job still queued when the principal
  // changes then fails its first check and leaves the new principal's data alone.
  const auto p = impl->principalGeneration();
  auto job = [impl, binding, g, p, action = std::move(action)]() -> QCoro::Task<T> {
    auto run = [impl, binding, g, p, action] {
      return guardedStorageAction<T>(impl, binding, g, p, action);
    };
    // Without a session repository the local queue is the only ordering there is.
    if (!impl->sessions) return run();
    if (binding == StorageBinding::credential) {
      // The fallback 0 is not reached by the callers here: they take `g` from
      // credentialGeneration, which has a value whenever sessions is set.
      return impl->sessions->runSessionBoundStorage(g.value_or(0), std::move(run));
    }
    return impl->sessions->runPrincipalBoundStorage(p.value_or(0), std::move(run));
  };
  return impl->storageChain.run(std::move(job));
}

// Passes no credential generation, since the principal binding does not look at it.
template <typename T>
QCoro::Task<T> withPrincipalStorage(ImplPtr impl, StorageAction<T> action) {
  return withStorage<T>(std::move(impl), StorageBinding::principal, std::nullopt,
                        std::move(action));
}

// A step of a fetch: its outcome, unless the fetch has been superseded
// meanwhile, which wins over the step's own failure.
template <typename T>
QCoro::Task<T> checkedStep(ImplPtr impl, std::optional<std::uint64_t> g, std::uint64_t n,
                           QCoro::Task<T> step) {
  // A separate branch because a void step has no value to hold.
  if constexpr (std::is_void_v<T>) {
    try {
      co_await step;
    } catch (...) {
      // If the fetch was superseded, this throws the cancellation in place of the step's own
      // error; otherwise the error goes on unchanged. fetchForSession depends on the difference,
      // as it may retry a cancellation.
      impl->checkCurrent(g, n);
      throw;
    }
    impl->checkCurrent(g, n);
  } else {
    // An optional lets the value outlive the try block without requiring T to be default
    // constructible.
    std::optional<T> value;
    try {
      value.emplace(co_await step);
    } catch (...) {
      impl->checkCurrent(g, n);
      throw;
    }
    impl->checkCurrent(g, n);
    co_return std::move(*value);
  }
}

// The stored session must still carry `accessToken`.
QCoro::Task<void> checkAccess(ImplPtr impl, QString accessToken, std::optional<std::uint64_t> g) {
  // Checked on both sides of restore(), because the session can change while the coroutine is
  // suspended there.
  impl->checkCurrent(g);
  // Without a session repository there is no stored session to compare with, so the token is used
  // as given.
  if (!impl->sessions) co_return;
  const auto restored = co_await impl->sessions->restore();
  impl->checkCurrent(g);
  if (!restored || restored->accessToken() != accessToken) {
    throw SessionExpiredException(QStringLiteral("No matching catalog session"));
  }
}

// Returns a check bound to the principal of this moment, which callers can run after each of their
// own awaits. It throws at once when the repository is already disposed.
std::function<void()> sessionGuard(const ImplPtr& impl) {
  const auto p = impl->principalGeneration();
  impl->checkPrincipal(p);
  // The guard holds a weak pointer, so a caller that keeps it does not prolong the life of Impl;
  // once Impl is gone the guard throws the cancellation.
  std::weak_ptr<Impl> weak = impl;
  return [weak, p] {
    const auto alive = weak.lock();
    if (!alive) throw VpnCatalogOperationCancelled();
    alive->checkPrincipal(p);
  };
}

// Writes the cache of a fetch started at `startedAt`; a failed write or
// check leaves no cache behind.
// The body of persistObservation inside its storage scope.
QCoro::Task<void> writeObservation(ImplPtr impl, VpnCatalogSnapshot snapshot,
                                   std::optional<QString> etag, std::uint64_t n,
                                   std::optional<std::uint64_t> g, UtcMicros startedAt) {
  // Carries the error out of the handler, because co_await is not allowed inside a catch block and
  // the cleanup has to await.
  std::exception_ptr failure;
  try {
    impl->checkCurrent(g, n);
    // Stamped with the start of the fetch and not its end, so time spent on the network counts
    // towards the age of the entry.
    co_await impl->cache.writeCache(snapshot, etag, startedAt);
    impl->checkCurrent(g, n);
    // Cleared only after the write and the check behind it have succeeded. Clearing it earlier
    // would let a half-written or superseded entry pass as valid.
    impl->cache.cacheInvalidated = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // A superseded fetch may already have written its catalogue, so the entry is removed before the
  // failure is raised.
  co_await impl->cache.deleteCatalogCache(QStringLiteral("cancelled or failed catalog write"));
  std::rethrow_exception(failure);
}

// Runs inside the storage scope. The operation number is checked again here because the job may
// have waited in the queue while a newer fetch began.
QCoro::Task<CachedForFetch> readForFetch(ImplPtr impl, std::optional<std::uint64_t> g,
                                         std::uint64_t n) {
  impl->checkCurrent(g, n);
  CachedForFetch out;
  if (impl->cache.cacheInvalidated) co_return out;
  out.snapshot = co_await impl->cache.readCache();
  // The flag is tested again because it can be set while the read above is suspended. The tag is
  // then left out, so the backend is asked for a whole catalogue.
  if (!impl->cache.cacheInvalidated) out.etag = co_await impl->cache.readStoredEtag();
  co_return out;
}

QCoro::Task<void> deleteStoredEtag(ImplPtr impl, std::optional<std::uint64_t> g, std::uint64_t n) {
  impl->checkCurrent(g, n);
  co_await impl->vault->deleteKey(repositoryKey(kVpnCatalogEtagKey));
}

// Takes no operation number; fetchWhenStale checks after the read whether a newer operation has
// made it worthless.
QCoro::Task<CachedForFreshness> readForFreshness(ImplPtr impl) {
  CachedForFreshness out;
  out.snapshot = co_await impl->cache.readCache();
  out.fetchedAt = co_await impl->cache.readFetchedAt();
  co_return out;
}

QCoro::Task<void> persistObservation(ImplPtr impl, VpnCatalogSnapshot snapshot,
                                     std::optional<QString> etag, std::uint64_t n,
                                     std::optional<std::uint64_t> g, UtcMicros startedAt) {
  // Captures copies, because the job may wait in the queue after the caller's own variables are
  // gone.
  StorageAction<void> write = [impl, snapshot, etag, n, g, startedAt]() -> QCoro::Task<void> {
    return writeObservation(impl, snapshot, etag, n, g, startedAt);
  };
  auto scoped = withStorage<void>(impl, StorageBinding::credential, g, std::move(write));
  co_await scoped;
}

// One complete fetch under operation number `n`. Each await goes through checkedStep, so a newer
// operation, a moved credential generation or dispose ends it at the next step, before its result
// reaches the callers.
QCoro::Task<VpnCatalogSnapshot> runFetch(ImplPtr impl, QString accessToken, std::uint64_t n,
                                         std::optional<std::uint64_t> g, UtcMicros startedAt) {
  // Each step's task is made in its own statement: no temporaries with
  // destructors live across the awaits.
  auto access = checkAccess(impl, accessToken, g);
  co_await checkedStep<void>(impl, g, n, std::move(access));

  StorageAction<CachedForFetch> read = [impl, g, n] { return readForFetch(impl, g, n); };
  auto readScoped =
      withStorage<CachedForFetch>(impl, StorageBinding::credential, g, std::move(read));
  const CachedForFetch cached =
      co_await checkedStep<CachedForFetch>(impl, g, n, std::move(readScoped));
  // A snapshot can be present and still not usable, so both are tested. This decides below whether
  // a 304 can be answered from the cache.
  const bool usable = cached.snapshot && cached.snapshot->isUsable();
  catalogDebug(QStringLiteral("[VPN-CATALOG] fetch start cachedServers=") +
               serverCountText(cached.snapshot) + QStringLiteral(" hasEtag=") +
               catalogBoolText(cached.etag.has_value()));

  // Kept apart from cached.etag because the retry below clears it.
  std::optional<QString> sentEtag = cached.etag;
  auto request = impl->backend->fetchVpnCatalog(accessToken, sentEtag, impl->stop);
  auto response =
      co_await checkedStep<network::ClientCatalogResponse>(impl, g, n, std::move(request));

  if (response.statusCode() == 304 && !usable && sentEtag) {
    // The backend confirmed a tag whose catalogue is gone: drop the tag and
    // ask for the whole catalogue.
    StorageAction<void> drop = [impl, g, n] { return deleteStoredEtag(impl, g, n); };
    auto dropScoped = withStorage<void>(impl, StorageBinding::credential, g, std::move(drop));
    co_await checkedStep<void>(impl, g, n, std::move(dropScoped));
    // The repeated request carries no tag. Should the backend answer 304 again, the branch below
    // raises the FormatException, so a fetch makes at most two calls to fetchVpnCatalog.
    sentEtag.reset();
    auto again = impl->backend->fetchVpnCatalog(accessToken, std::nullopt, impl->stop);
    response = co_await checkedStep<network::ClientCatalogResponse>(impl, g, n, std::move(again));
  }

  if (response.statusCode() == 304) {
    catalogDebug(QStringLiteral("[VPN-CATALOG] fetch 304 hasUsableCachedServers=") +
                 catalogBoolText(usable) + QStringLiteral(" cachedServers=") +
                 serverCountText(cached.snapshot));
    if (!usable)
      throw FormatException(QStringLiteral("304 response without usable cached catalog"));
    // A 304 may come without a tag; the one that was sent is still valid then and is kept for the
    // next request.
    const std::optional<QString> etag = response.etag() ? response.etag() : sentEtag;
    // The unchanged catalogue is written again to store the new start time. Otherwise the entry
    // would stay stale and each later fetchIfStale would go to the backend.
    auto persist = persistObservation(impl, *cached.snapshot, etag, n, g, startedAt);
    co_await checkedStep<void>(impl, g, n, std::move(persist));
    co_return VpnCatalogSnapshot(*cached.snapshot);
  }

  // Any status other than 304 arrives here, and fromClient turns the response into a snapshot.
  VpnCatalogSnapshot snapshot = VpnCatalogSnapshot::fromClient(response);
  catalogDebug(QStringLiteral("[VPN-CATALOG] fetch 200 serverCount=") +
               QString::number(snapshot.servers.size()));
  // Stores the tag of this response even when it is none, so an older tag is not paired with the
  // new catalogue.
  auto persist = persistObservation(impl, snapshot, response.etag(), n, g, startedAt);
  co_await checkedStep<void>(impl, g, n, std::move(persist));
  co_return snapshot;
}

// Clears the in-flight slot once the fetch has ended, well or badly. The weak pointer keeps this
// detached task from holding Impl by itself.
QCoro::Task<void> forgetWhenEnded(std::weak_ptr<Impl> weak, SharedResult<VpnCatalogSnapshot> result,
                                  std::uint64_t n) {
  try {
    co_await result.get();
  } catch (...) {
    // The callers of the fetch receive its failure.
  }
  const auto impl = weak.lock();
  // The slot may belong to a newer fetch by now: when fetch 4 ends after fetch 5 was stored, the
  // number is 5 and the slot stays.
  if (impl && impl->inFlightFetch && impl->inFlightFetchNumber == n) impl->inFlightFetch.reset();
}

// Joins a running fetch with the same key, or starts a new one that supersedes whatever was
// running.
QCoro::Task<VpnCatalogSnapshot> singleFlightFetch(ImplPtr impl, QString accessToken) {
  const auto g = impl->credentialGeneration();
  impl->checkCurrent(g);
  const FetchKey k{accessToken, g, impl->principalGeneration()};
  if (impl->fetchRunningFor(k)) co_return co_await impl->inFlightFetch->get();
  // A different key does not always mean a different user. With a session repository, a new token
  // under the same principal keeps the cache; without one the principal is unknown, so a changed
  // token is enough to invalidate it.
  if (impl->inFlightKey && *impl->inFlightKey != k) {
    // A catalogue cached for another principal is neither shown nor revalidated.
    if (!impl->sessions || impl->inFlightKey->principal != k.principal) {
      impl->cache.cacheInvalidated = true;
    }
  }
  impl->inFlightKey = k;
  // From here on an older fetch fails its next checkCurrent, and callers waiting for it receive
  // the cancellation.
  const std::uint64_t n = ++impl->operationGeneration;
  const UtcMicros startedAt = impl->clock->nowUtc();
  auto result =
      SharedResult<VpnCatalogSnapshot>::fromTask(runFetch(impl, accessToken, n, g, startedAt));
  // Slot and number are set together and before forgetWhenEnded is started, because that task
  // compares the number before it clears the slot.
  impl->inFlightFetch = result;
  impl->inFlightFetchNumber = n;
  detach(forgetWhenEnded(impl, result, n));
  co_return co_await result.get();
}

// Returns the cached catalogue while it is usable and younger than `ttl`, otherwise fetches. The
// state is examined again after the awaits, since another caller may have started a fetch in
// between.
QCoro::Task<VpnCatalogSnapshot> fetchWhenStale(ImplPtr impl, QString accessToken,
                                               std::chrono::seconds ttl) {
  const FetchKey k = impl->keyFor(accessToken);
  // Noted before the first await, so that the check after the cache read notices any operation
  // begun since.
  const std::uint64_t n = impl->operationGeneration;
  if (impl->fetchRunningFor(k)) co_return co_await impl->inFlightFetch->get();
  // The cached copy is out of the question here, so its age is not read. singleFlightFetch does
  // the session check on its own.
  if (impl->cache.cacheInvalidated || (impl->inFlightKey && *impl->inFlightKey != k)) {
    auto fetching = singleFlightFetch(impl, accessToken);
    co_return co_await fetching;
  }
  auto access = checkAccess(impl, accessToken, k.generation);
  co_await access;
  StorageAction<CachedForFreshness> read = [impl] { return readForFreshness(impl); };
  auto readScoped = withStorage<CachedForFreshness>(impl, StorageBinding::credential, k.generation,
                                                    std::move(read));
  const CachedForFreshness cached = co_await readScoped;
  // A fetch for the same key began during the reads; its result is newer than what was read, so it
  // is joined.
  if (impl->fetchRunningFor(k)) co_return co_await impl->inFlightFetch->get();
  // The latest fetch was for another token or session, so this call's reading no longer applies.
  if (impl->inFlightKey && *impl->inFlightKey != k) throw VpnCatalogOperationCancelled();
  // A fetch that started and ended meanwhile also supersedes this read.
  impl->checkCurrent(k.generation, n);

  const bool usable = cached.snapshot && cached.snapshot->isUsable();
  bool stale = true;
  if (cached.fetchedAt) {
    const auto age = impl->clock->nowUtc() - *cached.fetchedAt;
    // A negative age means the clock was set back, and the entry's age is then unknown. With a ttl
    // of 900 s, 899 s is fresh, while 900 s and -1 s are stale; a ttl of 0 always fetches.
    stale = age < std::chrono::microseconds::zero() || age >= ttl;
  }
  catalogDebug(QStringLiteral("[VPN-CATALOG] fetchIfStale cachedServers=") +
               serverCountText(cached.snapshot) + QStringLiteral(" hasUsableCachedServers=") +
               catalogBoolText(usable) + QStringLiteral(" stale=") + catalogBoolText(stale) +
               QStringLiteral(" ttl=") +
               QString::number(std::chrono::duration_cast<std::chrono::minutes>(ttl).count()) +
               QStringLiteral("m"));
  if (usable && !stale) co_return VpnCatalogSnapshot(*cached.snapshot);
  auto fetching = singleFlightFetch(impl, accessToken);
  co_return co_await fetching;
}

// Makes at most two attempts with the token of the stored session. The second follows a
// cancellation under an unchanged principal, or an expired session whose token has since been
// replaced.
QCoro::Task<VpnCatalogSnapshot> fetchForSession(ImplPtr impl, std::chrono::seconds ttl) {
  if (!impl->sessions) {
    throw StateError(QStringLiteral("A managed catalog requires its session owner"));
  }
  // Taken once, outside the loop, so both attempts are tied to the principal that was current at
  // the call.
  const auto guard = sessionGuard(impl);
  for (int attempt = 0;; ++attempt) {
    // Declared outside the try block: the failure path compares this token with the one stored
    // afterwards.
    std::optional<QString> accessToken;
    std::exception_ptr error;
    try {
      guard();
      const auto restored = co_await impl->sessions->restore();
      guard();
      if (!restored) throw SessionExpiredException(QStringLiteral("No catalog session"));
      accessToken = restored->accessToken();
      auto fetching = fetchWhenStale(impl, *accessToken, ttl);
      auto snapshot = co_await fetching;
      guard();
      co_return snapshot;
    } catch (...) {
      error = std::current_exception();
    }
    const bool lastAttempt = attempt > 0;
    if (isCancellation(error)) {
      // A moved principal ends everything.
      guard();
      // The principal is unchanged, so the cancellation came from something like a moved
      // credential generation or a newer fetch, and one more attempt can succeed.
      if (lastAttempt) std::rethrow_exception(error);
      continue;
    }
    // Any other failure (the backend's among them) is passed on unchanged.
    if (!catalogErrorIs<SessionExpiredException>(error)) std::rethrow_exception(error);
    guard();
    // Without a token there was no session at all, so a new token could not be recognised.
    if (lastAttempt || !accessToken) std::rethrow_exception(error);
    // Retried only when the token was refreshed meanwhile.
    const auto restored = co_await impl->sessions->restore();
    guard();
    // The same token would meet the same refusal, so the original error is passed on. A different
    // one lets the loop run its second attempt.
    if (!restored || restored->accessToken() == *accessToken) std::rethrow_exception(error);
  }
}

// --- Selection --------------------------------------------------------------

QCoro::Task<void> writeOrDelete(ImplPtr impl, const char* name, std::optional<QString> value) {
  // An absent value is stored as a missing key and not as empty text, so a later read gives none.
  if (value) {
    co_await impl->vault->write(repositoryKey(name), *value);
  } else {
    co_await impl->vault->deleteKey(repositoryKey(name));
  }
}

// The mode is written before the flag. With the reverse order, a failure in between would leave an
// old "stable" marked as migrated, and restoreSelectionSteps would take it for a deliberate
// choice.
QCoro::Task<void> persistPreferenceSteps(ImplPtr impl, VpnProtocolPreference preference) {
  co_await impl->vault->write(repositoryKey(kSelectedTransportModeKey),
                              vpn::storageName(preference));
  co_await impl->vault->write(repositoryKey(kProtocolPreferenceMigratedKey), QStringLiteral("1"));
  co_await impl->vault->deleteKey(repositoryKey(kLegacySelectedProtocolKey));
}

// Reads the selection and repairs the vault on the way: it migrates the old protocol setting, and
// rewrites or deletes values that are not in normal form. A restore can therefore write, and can
// fail on a write.
QCoro::Task<VpnSelection> restoreSelectionSteps(ImplPtr impl) {
  const auto storedMode = co_await impl->vault->read(repositoryKey(kSelectedTransportModeKey));
  const auto legacy = co_await impl->vault->read(repositoryKey(kLegacySelectedProtocolKey));
  const auto migratedFlag =
      co_await impl->vault->read(repositoryKey(kProtocolPreferenceMigratedKey));
  const bool migrated = migratedFlag == QStringLiteral("1");

  auto preference = vpn::vpnProtocolPreferenceFromStorage(storedMode);
  if (!migrated) {
    // Before the migration a stored stable meant "whatever works", which is
    // now automatic; only an explicit fast choice survives.
    const bool fast = preference == VpnProtocolPreference::fast ||
                      (!preference && legacy == QStringLiteral("amneziawg"));
    // Before migration, a stored "stable" becomes automatic, and a stored fast mode stays fast.
    // The legacy key is consulted only when the stored mode is missing or not recognised.
    preference = fast ? VpnProtocolPreference::fast : VpnProtocolPreference::automatic;
  }
  const VpnProtocolPreference resolved = preference.value_or(VpnProtocolPreference::automatic);
  // Nothing is written when the mode already has its final form and no legacy key is left. On an
  // empty vault the missing mode differs from the automatic one, so that is stored.
  if (storedMode != vpn::storageName(resolved) || legacy) {
    co_await impl->vault->write(repositoryKey(kSelectedTransportModeKey),
                                vpn::storageName(resolved));
    co_await impl->vault->deleteKey(repositoryKey(kLegacySelectedProtocolKey));
  }
  // The flag comes last. If an earlier write fails, the next restore migrates again, and a mode
  // already rewritten to automatic or fast gives the same result.
  if (!migrated) {
    co_await impl->vault->write(repositoryKey(kProtocolPreferenceMigratedKey), QStringLiteral("1"));
  }

  const auto storedCountry = co_await impl->vault->read(repositoryKey(kSelectedCountryCodeKey));
  const auto storedServer = co_await impl->vault->read(repositoryKey(kSelectedServerIdKey));
  const auto country =
      storedCountry ? normalizeVpnCountryCode(*storedCountry) : std::optional<QString>();
  // A server is kept only together with a valid country; with an unusable country both keys are
  // deleted below.
  const auto server = country ? normalizeVpnSelectionValue(storedServer) : std::nullopt;
  if (country != storedCountry) co_await writeOrDelete(impl, kSelectedCountryCodeKey, country);
  if (server != storedServer) co_await writeOrDelete(impl, kSelectedServerIdKey, server);
  co_return VpnSelection{country, server, resolved};
}

// Writes country, server and protocol setting. Without a valid country the server is dropped too,
// and both keys are deleted.
QCoro::Task<void> persistSelectionSteps(ImplPtr impl, std::optional<QString> countryCode,
                                        std::optional<QString> serverId,
                                        VpnSelectionPreference preference) {
  const auto country = countryCode ? normalizeVpnCountryCode(*countryCode) : std::nullopt;
  const auto server = country ? normalizeVpnSelectionValue(serverId) : std::nullopt;
  co_await writeOrDelete(impl, kSelectedServerIdKey, server);
  co_await writeOrDelete(impl, kSelectedCountryCodeKey, country);
  VpnProtocolPreference stored;
  // An explicit protocol preference wins over a transport mode, and with neither the stored
  // preference is kept.
  if (preference.protocolPreference) {
    stored = *preference.protocolPreference;
  } else if (preference.transportMode) {
    stored = *preference.transportMode == VpnTransportMode::fast ? VpnProtocolPreference::fast
                                                                 : VpnProtocolPreference::stable;
  } else {
    // Only the preference of this result is used. Going through the restore and not a plain read
    // means that an unmigrated setting is converted before it is stored again.
    stored = (co_await restoreSelectionSteps(impl)).protocolPreference;
  }
  co_await persistPreferenceSteps(impl, stored);
}

// Every key is tried even when an earlier delete fails, so that a country
// left behind is not paired with another country's server; the first
// failure is raised at the end.
QCoro::Task<void> clearSelectionSteps(ImplPtr impl) {
  std::exception_ptr first;
  // The migration flag is not in this list and stays. The next restore finds no mode and settles
  // on automatic.
  for (const char* name : {kSelectedCountryCodeKey, kSelectedServerIdKey, kSelectedTransportModeKey,
                           kLegacySelectedProtocolKey}) {
    try {
      co_await impl->vault->deleteKey(repositoryKey(name));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Runs a writer of the selection; when it fails, the four selection keys are
// deleted (a failure of that is dropped) before the first failure is passed
// on, so no half-written selection remains.
template <typename T>
QCoro::Task<T> clearingSelectionOnFailure(ImplPtr impl, QCoro::Task<T> writer) {
  // Held outside the handler because the cleanup awaits, which a catch block does not allow.
  std::exception_ptr failure;
  // std::optional<void> cannot exist, so a void writer uses a bool in its place.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await writer;
      value.emplace(true);
    } else {
      value.emplace(co_await writer);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await clearSelectionSteps(impl);
    } catch (...) {
      // The first failure is the one the caller needs.
    }
    std::rethrow_exception(failure);
  }
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Changes the country and keeps the protocol preference. The server survives only when the country
// stays the same: choosing DE while DE is stored keeps it, choosing FR clears it.
QCoro::Task<VpnSelection> persistCountrySteps(ImplPtr impl, QString countryCode) {
  const VpnSelection current = co_await restoreSelectionSteps(impl);
  const auto country = normalizeVpnCountryCode(countryCode);
  const auto server =
      country && country == current.countryCode ? current.serverId : std::optional<QString>();
  // Passed explicitly, so persistSelectionSteps does not have to run the restore a second time.
  const VpnSelectionPreference preference{.protocolPreference = current.protocolPreference};
  co_await persistSelectionSteps(impl, country, server, preference);
  co_return VpnSelection{country, server, current.protocolPreference};
}

// --- Saved locations ----------------------------------------------------------

QCoro::Task<VpnSavedLocations> readSavedLocations(ImplPtr impl) {
  const auto stored = co_await impl->vault->read(repositoryKey(kSavedLocationsKey));
  // A missing key is the normal state before anything was saved and gives an empty set, not an
  // error.
  if (!stored) co_return VpnSavedLocations{};
  co_return VpnSavedLocations::decode(*stored);
}

QCoro::Task<VpnSavedLocations> clearSavedLocationsSteps(ImplPtr impl) {
  co_await impl->vault->deleteKey(repositoryKey(kSavedLocationsKey));
  co_return VpnSavedLocations{};
}

QCoro::Task<VpnSavedLocations> setFavoriteSteps(ImplPtr impl, QString country, bool favorite) {
  // Adding needs the country in the cached catalogue, and fails when nothing is cached. Removing
  // skips this, so a favourite can be taken out after its country has left the catalogue.
  if (favorite) {
    const auto cached = co_await impl->cache.readCache();
    if (!cached || !cached->locationForCountryCode(country)) {
      throw FormatException(QStringLiteral("Favorite country not in current catalog"));
    }
  }
  const VpnSavedLocations next =
      (co_await readSavedLocations(impl)).withFavorite(country, favorite);
  co_await impl->vault->write(repositoryKey(kSavedLocationsKey), next.encode());
  co_return next;
}

// Adds the country of a connected server to the saved locations. It finishes without an error or a
// write when no catalogue is cached or the id has no single match.
QCoro::Task<void> recordConnectedSteps(ImplPtr impl, QString serverId,
                                       std::function<void()> guard) {
  if (guard) guard();
  const auto cached = co_await impl->cache.readCache();
  if (!cached) co_return;
  // Points into `cached`, which lives in the coroutine frame and so stays valid across the await
  // below.
  const VpnCatalogServer* match = nullptr;
  int matches = 0;
  for (const auto& server : cached->servers) {
    if (server.id() != serverId) continue;
    ++matches;
    match = &server;
  }
  // With 0 matches the country is unknown, and with 2 or more the id does not settle which country
  // is meant.
  if (matches != 1) co_return;
  const VpnSavedLocations next =
      (co_await readSavedLocations(impl)).withConnectedCountry(match->countryCode());
  // The guard runs a second time because the session may have changed during the reads; a throw
  // here leaves the saved locations unwritten.
  if (guard) guard();
  co_await impl->vault->write(repositoryKey(kSavedLocationsKey), next.encode());
}

}  // namespace

VpnCatalogRepository::VpnCatalogRepository(std::shared_ptr<network::ControlPlaneClient> backend,
                                           std::shared_ptr<secure_storage::SecureVault> vault,
                                           Scheduler* clock,
                                           std::shared_ptr<session::SessionRepository> sessions)
    : impl_(std::make_shared<Impl>(std::move(backend), std::move(vault), clock,
                                   std::move(sessions))) {}

// Does not cancel running work; dispose does that, and the provider below calls it.
VpnCatalogRepository::~VpnCatalogRepository() = default;

QCoro::Task<VpnCatalogSnapshot> VpnCatalogRepository::fetchForCurrentSession(
    std::chrono::seconds ttl) {
  return fetchForSession(impl_, ttl);
}

QCoro::Task<VpnCatalogSnapshot> VpnCatalogRepository::fetchIfStale(QString accessToken,
                                                                   std::chrono::seconds ttl) {
  return fetchWhenStale(impl_, std::move(accessToken), ttl);
}

// Ignores the age of the cache; a running fetch with the same key is still joined.
QCoro::Task<VpnCatalogSnapshot> VpnCatalogRepository::fetch(QString accessToken) {
  return singleFlightFetch(impl_, std::move(accessToken));
}

QCoro::Task<std::optional<VpnCatalogSnapshot>> VpnCatalogRepository::readCache() {
  // The lambda captures the shared Impl and not `this`, so the queued job does not depend on the
  // repository object. The other storage methods do the same.
  auto impl = impl_;
  return withPrincipalStorage<std::optional<VpnCatalogSnapshot>>(
      impl, [impl] { return impl->cache.readCache(); });
}

std::function<void()> VpnCatalogRepository::captureSessionGuard() {
  return sessionGuard(impl_);
}

QCoro::Task<void> VpnCatalogRepository::clearCatalogCache() {
  auto impl = impl_;
  // This and the next two steps happen at the call itself, before the deletion gets its turn: a
  // running fetch is superseded, the cache is no longer used for fetching, and the next fetch
  // starts anew and does not join the old one.
  ++impl->operationGeneration;
  impl->cache.cacheInvalidated = true;
  impl->inFlightFetch.reset();
  return withPrincipalStorage<void>(impl, [impl] {
    return impl->cache.deleteCatalogCache(QStringLiteral("manual connection-state repair"));
  });
}

void VpnCatalogRepository::dispose() {
  // The flag is set before the stop signal, so work that resumes during the signal already fails
  // its check. Nothing resets it, so later fetches and vault work end with the cancellation.
  impl_->disposed = true;
  ++impl_->operationGeneration;
  impl_->inFlightFetch.reset();
  impl_->inFlightKey.reset();
  // Last: a request ended by the stop resumes its fetch in here, and the
  // fetch finds itself superseded.
  impl_->stop.set();
}

QCoro::Task<VpnSelection> VpnCatalogRepository::restoreSelection() {
  auto impl = impl_;
  return withPrincipalStorage<VpnSelection>(impl, [impl] { return restoreSelectionSteps(impl); });
}

// The empty preference means that the stored protocol setting is kept.
QCoro::Task<void> VpnCatalogRepository::persistSelection(std::optional<QString> countryCode,
                                                         std::optional<QString> serverId) {
  return persistSelection(std::move(countryCode), std::move(serverId), VpnSelectionPreference());
}

QCoro::Task<void> VpnCatalogRepository::persistSelection(std::optional<QString> countryCode,
                                                         std::optional<QString> serverId,
                                                         VpnSelectionPreference preference) {
  auto impl = impl_;
  // Check, writes and cleanup after a failure form a single job in the queue, so no other vault
  // job of this repository sees the selection half written.
  return withPrincipalStorage<void>(impl, [impl, countryCode, serverId, preference] {
    return clearingSelectionOnFailure<void>(
        impl, persistSelectionSteps(impl, countryCode, serverId, preference));
  });
}

QCoro::Task<VpnSelection> VpnCatalogRepository::persistCountrySelection(QString countryCode) {
  auto impl = impl_;
  return withPrincipalStorage<VpnSelection>(impl, [impl, countryCode] {
    return clearingSelectionOnFailure<VpnSelection>(impl, persistCountrySteps(impl, countryCode));
  });
}

QCoro::Task<void> VpnCatalogRepository::persistConnectionLocation(
    std::optional<QString> countryCode, std::optional<QString> serverId) {
  auto impl = impl_;
  // Unlike persistSelection, this does not delete the selection keys when a write fails; the error
  // is just passed on.
  return withPrincipalStorage<void>(impl, [impl, countryCode, serverId] {
    return persistSelectionSteps(impl, countryCode, serverId, {});
  });
}

// Leaves country and server untouched, and also marks the protocol setting as migrated, so a
// chosen stable is not turned into automatic by the next restore.
QCoro::Task<void> VpnCatalogRepository::persistProtocolPreference(
    VpnProtocolPreference preference) {
  auto impl = impl_;
  return withPrincipalStorage<void>(
      impl, [impl, preference] { return persistPreferenceSteps(impl, preference); });
}

QCoro::Task<VpnSavedLocations> VpnCatalogRepository::restoreSavedLocations() {
  auto impl = impl_;
  return withPrincipalStorage<VpnSavedLocations>(impl, [impl] { return readSavedLocations(impl); });
}

QCoro::Task<VpnSavedLocations> VpnCatalogRepository::clearSavedLocations() {
  auto impl = impl_;
  return withPrincipalStorage<VpnSavedLocations>(impl,
                                                 [impl] { return clearSavedLocationsSteps(impl); });
}

QCoro::Task<VpnSavedLocations> VpnCatalogRepository::setFavoriteCountry(QString countryCode,
                                                                        bool favorite) {
  // This method is itself a coroutine, so an invalid code is reported through the returned task
  // and not thrown at the call.
  auto impl = impl_;
  // A code that is not two letters fails before the vault is touched.
  const QString country = VpnSavedLocations::countryKey(countryCode);
  StorageAction<VpnSavedLocations> set = [impl, country, favorite] {
    return setFavoriteSteps(impl, country, favorite);
  };
  auto scoped = withPrincipalStorage<VpnSavedLocations>(impl, std::move(set));
  co_return co_await scoped;
}

// `guard` is optional; a function from captureSessionGuard fits here and ties the record to the
// principal at the time of the capture.
QCoro::Task<void> VpnCatalogRepository::recordConnectedLocation(QString serverId,
                                                                std::function<void()> guard) {
  auto impl = impl_;
  return withPrincipalStorage<void>(
      impl, [impl, serverId, guard] { return recordConnectedSteps(impl, serverId, guard); });
}

const Provider<std::shared_ptr<VpnCatalogRepository>> vpnCatalogRepositoryProvider{
    "vpnCatalogRepositoryProvider", [](Ref ref) -> std::shared_ptr<VpnCatalogRepository> {
      auto repository = std::make_shared<VpnCatalogRepository>(
          ref.watch(network::controlPlaneClientProvider),
          ref.watch(secure_storage::secureVaultProvider), ref.watch(clockProvider),
          ref.watch(session::sessionRepositoryProvider));
      // The dispose callback holds a weak pointer, so it does not keep the repository alive by
      // itself; if the repository is already gone there is nothing left to dispose.
      std::weak_ptr<VpnCatalogRepository> weak = repository;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->dispose();
      });
      return repository;
    }};

}  // namespace qm::client::catalog
