/*
 * Gives callers one object through which the signed-in session is read, stored, refreshed and
 * dropped. Repositories built over the same vault find the same credential owner, so the counters,
 * the current session, the storage chain and the running refresh are common to them, while each
 * keeps its own Impl. Most methods hand straight over to that Impl; session replies and cache
 * values are instead queued on the owner's storage chain. A caller notes a counter before it waits
 * and passes it back with the result, and a counter that has moved ends the work with
 * SessionOperationCancelled. Presentation passes between repositories by attaching and detaching,
 * and both treat a running refresh with care.
 */
#include "client/app/features/session/data/session_repository.hpp"

#include <map>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/product/product_contract_provider.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/data/device_metadata_reader.hpp"
#include "client/app/features/session/data/native_reconnect_authority_provider.hpp"
#include "client/app/features/session/data/session_repository_impl.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

// The repository's face: its construction over the shared credential owner,
// the counters and presentation it keeps, the cache writer and the
// provider. The jobs themselves live in session_storage.cpp,
// session_exchanges.cpp and session_email_trial.cpp.

namespace qm::client::session {

using secure_storage::SecureVault;

// Counts from 1 and never repeats an id within the process, so ids can tell repositories over one
// owner apart when presentationOwner is compared.
std::uint64_t repository_detail::nextRepositoryId() {
  static std::uint64_t last = 0;
  return ++last;
}

namespace {

constexpr auto kRefreshMargin = std::chrono::seconds{300};

// One owner per vault object for as long as the vault lives. Keyed by the
// vault's control block, so a new vault at a freed address starts afresh;
// entries of destroyed vaults go at the next look-up.
std::shared_ptr<SessionCredentialOwner> credentialOwnerFor(
    const std::shared_ptr<SecureVault>& vault) {
  static std::map<std::weak_ptr<SecureVault>, std::shared_ptr<SessionCredentialOwner>,
                  std::owner_less<>>
      owners;
  // An empty weak_ptr counts as expired too, so an entry made for a null vault goes at the next
  // look-up and repositories without a vault do not share an owner.
  std::erase_if(owners, [](const auto& entry) { return entry.first.expired(); });
  // Look-up goes by control block because of std::owner_less, so copies of one shared_ptr reach
  // the same entry. A missing entry is created holding null and filled on the next line.
  auto& owner = owners[vault];
  if (!owner) owner = std::make_shared<SessionCredentialOwner>();
  return owner;
}

}  // namespace

// The header only forward-declares SessionCredentialOwner, so its templates cannot reach members
// of it. This accessor and the two assert functions below do that for them from here, where the
// type is complete.
SerialQueue& SessionRepository::storageChain(SessionCredentialOwner& owner) {
  return owner.storage;
}

// Tests for equality, not order: work that noted 4 is cancelled as soon as the counter reads 5,
// whatever moved it.
void SessionRepository::assertGeneration(const SessionCredentialOwner& owner, std::uint64_t g) {
  if (owner.generation != g) throw SessionOperationCancelled();
}

void SessionRepository::assertPrincipal(const SessionCredentialOwner& owner, std::uint64_t p) {
  if (owner.principalGeneration != p) throw SessionOperationCancelled();
}

// The owner is looked up in the initialiser list because the body moves `vault` away. `clock` and
// `authority` are kept as plain pointers and used without a null check, so both must be valid for
// as long as this repository or an operation sharing its Impl may use them.
SessionRepository::SessionRepository(
    std::shared_ptr<network::ControlPlaneClient> backend, std::shared_ptr<SecureVault> vault,
    Scheduler* clock, tunnel::NativeReconnectAuthority* authority,
    DeviceMetadataReader metadataReader,
    std::optional<product_truth::CompiledClientProductContract> contract)
    : impl_(std::make_shared<Impl>()), owner_(credentialOwnerFor(vault)) {
  impl_->backend = std::move(backend);
  impl_->vault = std::move(vault);
  impl_->clock = clock;
  impl_->authority = authority;
  impl_->metadataReader = std::move(metadataReader);
  impl_->contract = std::move(contract);
  impl_->owner = owner_;
  // The first repository over an owner takes the presentation. A later one leaves it where it is
  // until attachPresentation is called.
  if (!owner_->presentationOwner) owner_->presentationOwner = impl_->id;
}

// Does not itself give up the presentation; detachPresentation has to be called before the last
// reference goes, as the provider's dispose hook does.
SessionRepository::~SessionRepository() = default;

namespace {

// Takes its arguments by value so that they live in the coroutine's own frame, since the queued
// closure may be gone before the vault write ends.
QCoro::Task<void> writeCacheOfSession(std::shared_ptr<SessionCredentialOwner> owner,
                                      std::shared_ptr<SecureVault> vault,
                                      std::optional<QString> sessionId, QString key,
                                      QString value) {
  // Read when the job gets its turn on the chain, not when it was queued, so a session replaced in
  // the meantime is noticed. The reference is not used after the wait below, during which the
  // session may change. A missing `sessionId` matches nothing and cancels the write.
  const auto& current = owner->currentSession;
  if (!sessionId || !current || current->sessionId() != *sessionId) {
    throw SessionOperationCancelled();
  }
  co_await vault->write(key, value);
}

}  // namespace

// Two tests guard the write: the chain runner compares the principal before and after it, and the
// job compares the session id just before it. The id test catches an entry that belongs to another
// session even when the principal counter still matches.
QCoro::Task<void> SessionRepository::writeSessionCache(std::uint64_t p,
                                                       std::optional<QString> sessionId,
                                                       QString key, QString value) {
  auto write = [owner = owner_, vault = impl_->vault, sessionId = std::move(sessionId),
                key = std::move(key), value = std::move(value)] {
    return writeCacheOfSession(owner, vault, sessionId, key, value);
  };
  return runPrincipalBoundStorage(p, std::move(write));
}

SessionCacheWriter::SessionCacheWriter(std::shared_ptr<SessionRepository> sessions,
                                       std::shared_ptr<SecureVault> vault, QString sessionId)
    : sessions_(std::move(sessions)),
      vault_(std::move(vault)),
      principal_(sessions_ ? sessions_->principalGeneration() : 0),
      sessionId_(normalizeStoredSessionValue(sessionId)) {}

QCoro::Task<void> SessionCacheWriter::write(QString key, QString value) const {
  // An id that normalised to none is still passed on, so with a repository each such write ends as
  // cancelled. Without one the id plays no part.
  if (sessions_) return sessions_->writeSessionCache(principal_, sessionId_, key, value);
  return vault_->write(std::move(key), std::move(value));
}

std::uint64_t SessionRepository::generation() const {
  return owner_->generation;
}

std::uint64_t SessionRepository::principalGeneration() const {
  return owner_->principalGeneration;
}

std::optional<SessionRecord> SessionRepository::currentSession() const {
  return owner_->currentSession;
}

void SessionRepository::assertCurrent(std::uint64_t g) const {
  assertGeneration(*owner_, g);
}

QCoro::Task<std::optional<SessionRecord>> SessionRepository::restore() {
  return impl_->restore();
}

QCoro::Task<StoredAuthMethod> SessionRepository::readAuthMethod() {
  return impl_->readAuthMethod();
}

// Queued directly, not through runSessionBoundStorage: that would test `g` again after the action
// and refuse a job that itself moves the generation. `g` goes to the Impl instead. The job holds
// the Impl, so the state outlives a repository destroyed while the job is still waiting.
QCoro::Task<SessionRecord> SessionRepository::persistSession(network::ClientAuthSession reply,
                                                             std::uint64_t g,
                                                             StoredAuthMethod method) {
  auto impl = impl_;
  auto job = [impl, reply = std::move(reply), g, method]() {
    return impl->persistSessionOnChain(reply, g, method);
  };
  return owner_->storage.run(std::move(job));
}

QCoro::Task<void> SessionRepository::persistClientMe(QString accessToken, QString clientDeviceId,
                                                     QString sessionId) {
  return impl_->persistClientMe(std::move(accessToken), std::move(clientDeviceId),
                                std::move(sessionId));
}

QCoro::Task<void> SessionRepository::logout() {
  return impl_->logout();
}

QCoro::Task<void> SessionRepository::clearStoredSession() {
  return impl_->clearStoredSession();
}

QCoro::Task<void> SessionRepository::retireNativeReconnectAuthority() {
  return impl_->authority->retire();
}

void SessionRepository::cancelPendingOperations() {
  impl_->cancelPendingOperations();
}

void SessionRepository::cancelCredentialOperations() {
  impl_->cancelCredentialOperations();
}

void SessionRepository::attachPresentation() {
  if (owner_->presentationOwner == impl_->id) return;
  // Cancelling during a refresh would move the generation and make its reply unusable, so in that
  // case only the ownership changes hands.
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
  } else {
    // The running refresh may finish for the new owner.
    owner_->presentationOwner = impl_->id;
  }
}

void SessionRepository::detachPresentation() {
  // A repository that has already lost the presentation must not cancel the work of the one that
  // took it over.
  if (owner_->presentationOwner != impl_->id) return;
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
    return;
  }
  // Captures nothing and takes all it needs as parameters: those are kept in the coroutine's
  // frame, while the lambda object ends with this method. The Impl passed in keeps the state alive
  // even if the repository is destroyed first.
  auto after = [](std::shared_ptr<Impl> impl, SharedResult<network::ClientAuthSession> refresh,
                  std::uint64_t noted) -> QCoro::Task<void> {
    try {
      co_await refresh.get();
    } catch (...) {
    }
    // Both may have changed during the wait. With 7 noted, a counter now at 8 means the
    // credentials have moved on and nothing is cancelled; still at 7, the pending work is
    // cancelled, unless another repository has attached meanwhile.
    if (impl->owner->presentationOwner == impl->id && impl->owner->generation == noted) {
      impl->cancelPendingOperations();
    }
  };
  // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
  // handle, so disposal need not wait for the refresh.
  after(impl_, *owner_->refreshInFlight, owner_->generation);
}

bool SessionRepository::refreshNeeded(const SessionRecord& record) const {
  // The limit is inclusive: at 12:00:00 a token ending at 12:05:00 needs a refresh and one ending
  // at 12:05:01 does not. A token that has already run out qualifies as well.
  return record.accessExpiresAt() <= impl_->clock->nowUtc() + kRefreshMargin;
}

bool SessionRepository::refreshExpired(const SessionRecord& record) const {
  // No margin here, and a token ending exactly now counts as expired.
  return record.refreshExpiresAt() <= impl_->clock->nowUtc();
}

QCoro::Task<network::ClientDeviceInfo> SessionRepository::buildDeviceInfo(
    std::optional<QString> deviceId) {
  return impl_->buildDeviceInfo(std::move(deviceId));
}

QCoro::Task<ClientDeviceProfile> SessionRepository::resolveDeviceProfile(QString platform) {
  return impl_->resolveDeviceProfile(std::move(platform));
}

QCoro::Task<network::ClientAuthSession> SessionRepository::refresh() {
  return impl_->refresh();
}

QCoro::Task<SessionRecord> SessionRepository::persistRefreshedSession(
    network::ClientAuthSession reply) {
  return impl_->persistRefreshedSession(std::move(reply));
}

QCoro::Task<SessionRecord> SessionRepository::activate(QString activationCode,
                                                       std::optional<QString> deviceId,
                                                       std::optional<QString> replaceDeviceId) {
  return impl_->activate(std::move(activationCode), std::move(deviceId),
                         std::move(replaceDeviceId));
}

QCoro::Task<SessionRecord> SessionRepository::awaitMobileAuthByState(QString codeVerifier,
                                                                     QString state) {
  return impl_->awaitMobileAuthByState(std::move(codeVerifier), std::move(state), std::nullopt);
}

QCoro::Task<SessionRecord> SessionRepository::awaitMobileAuthByState(
    QString codeVerifier, QString state, std::optional<SharedResult<void>> cancel) {
  return impl_->awaitMobileAuthByState(std::move(codeVerifier), std::move(state),
                                       std::move(cancel));
}

QCoro::Task<void> SessionRepository::revoke(bool allDevices) {
  return impl_->revoke(allDevices);
}

// The body runs when the provider is read, so it may use deviceMetadataReaderProvider although
// that is defined further down.
const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider{
    "sessionRepositoryProvider", [](Ref ref) -> std::shared_ptr<SessionRepository> {
      auto repository = std::make_shared<SessionRepository>(
          ref.watch(network::controlPlaneClientProvider),
          ref.watch(secure_storage::secureVaultProvider), ref.watch(clockProvider),
          ref.watch(nativeReconnectAuthorityProvider), ref.watch(deviceMetadataReaderProvider),
          ref.watch(product_truth::compiledClientProductContractProvider));
      // The dispose hook holds the repository weakly, so that the hook does not keep it alive; if
      // it is already gone there is nothing left to detach.
      std::weak_ptr<SessionRepository> weak = repository;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->detachPresentation();
      });
      return repository;
    }};

}  // namespace qm::client::session

namespace qm::client::session {

const Provider<DeviceMetadataReader> deviceMetadataReaderProvider{
    "deviceMetadataReaderProvider", [](Ref) -> DeviceMetadataReader {
      // Completes at once with a default-constructed DeviceMetadata, so by default a caller gets
      // an empty description and not a failure.
      return []() -> QCoro::Task<tunnel_api::DeviceMetadata> {
        co_return tunnel_api::DeviceMetadata{};
      };
    }};

}  // namespace qm::client::session
