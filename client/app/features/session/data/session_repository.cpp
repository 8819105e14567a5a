#include "client/app/features/session/data/session_repository.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "client/app/bootstrap/diag_log.hpp"
#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/native_reconnect_authority_provider.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

namespace {

using Json = nlohmann::ordered_json;
using secure_storage::SecureVault;

constexpr char kSessionIdKey[] = "qm_session_id";
constexpr char kClientDeviceIdKey[] = "qm_client_device_id";
constexpr char kAccountSnapshotKey[] = "qm_account_snapshot";
constexpr char kSubscriptionSnapshotKey[] = "qm_subscription_snapshot";
constexpr char kCatalogSnapshotKey[] = "qm_vpn_catalog_snapshot";
constexpr char kCatalogEtagKey[] = "qm_vpn_catalog_etag";
constexpr char kCatalogFetchedAtKey[] = "qm_vpn_catalog_fetched_at";

QString key(const char* text) {
  return QString::fromLatin1(text);
}

// The keys a new sign-in drops beside the catalogue: what the previous
// principal chose, cached or left pending.
const QStringList& signInDroppedKeys() {
  static const QStringList keys = {
      QStringLiteral("qm_mobile_auth_pending_state"),
      QStringLiteral("qm_mobile_auth_pending_code_verifier"),
      key(kAccountSnapshotKey),
      key(kSubscriptionSnapshotKey),
      QStringLiteral("qm_selected_country_code"),
      QStringLiteral("qm_saved_locations_v1"),
      QStringLiteral("qm_selected_server_id"),
      QStringLiteral("qm_selected_transport_mode"),
      QStringLiteral("qm_selected_protocol"),
      QStringLiteral("qm_client_observability_queue"),
  };
  return keys;
}

// Both a missing value and a malformed one are a broken reply.
QString requiredSessionValue(const QString& value, const QString& label) {
  auto normalized = normalizeStoredSessionValue(value);
  if (!normalized) throw FormatException(QStringLiteral("Invalid ") + label);
  return *normalized;
}

QString redacted(const QString& value) {
  return network::redactedIdentifier(value);
}

std::string utf8(const QString& text) {
  return text.toStdString();
}

// {"cache_session_id", "snapshot", "fetched_at"} with the members of `reply`
// named in `members`, those it has, in that order.
QString cacheEnvelope(const QString& sessionId, const Json& reply,
                      std::initializer_list<const char*> members, UtcInstant fetchedAt) {
  Json snapshot = Json::object();
  for (const char* name : members) {
    const auto it = reply.find(name);
    if (it != reply.end()) snapshot[name] = *it;
  }
  Json envelope = Json::object();
  envelope["cache_session_id"] = utf8(sessionId);
  envelope["snapshot"] = std::move(snapshot);
  envelope["fetched_at"] = utf8(storedInstantText(fetchedAt));
  return QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::uint64_t nextRepositoryId() {
  static std::uint64_t last = 0;
  return ++last;
}

}  // namespace

struct SessionCredentialOwner {
  SerialQueue storage;
  std::uint64_t generation = 0;
  std::uint64_t principalGeneration = 0;
  std::optional<SessionRecord> currentSession;
  // The repository (by its id) the session controller uses.
  std::optional<std::uint64_t> presentationOwner;
  std::optional<SharedResult<network::ClientAuthSession>> refreshInFlight;
  std::optional<network::ClientAuthSession> refreshResult;
};

namespace {

// One owner per vault object for as long as the vault lives. Keyed by the
// vault's control block, so a new vault at a freed address starts afresh;
// entries of destroyed vaults go at the next look-up.
std::shared_ptr<SessionCredentialOwner> credentialOwnerFor(
    const std::shared_ptr<SecureVault>& vault) {
  static std::map<std::weak_ptr<SecureVault>, std::shared_ptr<SessionCredentialOwner>,
                  std::owner_less<>>
      owners;
  std::erase_if(owners, [](const auto& entry) { return entry.first.expired(); });
  auto& owner = owners[vault];
  if (!owner) owner = std::make_shared<SessionCredentialOwner>();
  return owner;
}

}  // namespace

const QStringList& sessionBoundKeys() {
  static const QStringList keys = {
      key(kSessionIdKey),
      key(kClientDeviceIdKey),
      QStringLiteral("qm_mobile_auth_pending_state"),
      QStringLiteral("qm_mobile_auth_pending_code_verifier"),
      key(kAuthMethodKey),
      key(kAccountSnapshotKey),
      key(kSubscriptionSnapshotKey),
      key(kCatalogSnapshotKey),
      key(kCatalogEtagKey),
      key(kCatalogFetchedAtKey),
      QStringLiteral("qm_selected_country_code"),
      QStringLiteral("qm_saved_locations_v1"),
      QStringLiteral("qm_selected_server_id"),
      QStringLiteral("qm_selected_transport_mode"),
      QStringLiteral("qm_selected_protocol"),
      QStringLiteral("qm_auto_connect_armed"),
      QStringLiteral("qm_client_observability_queue"),
  };
  return keys;
}

std::optional<QString> normalizeStoredSessionValue(const std::optional<QString>& value) {
  if (!value) return std::nullopt;
  const QString trimmed = value->trimmed();
  if (trimmed.isEmpty()) return std::nullopt;
  for (const QChar c : trimmed) {
    if (c.unicode() <= 0x20 || c.unicode() == 0x7F) return std::nullopt;
  }
  return trimmed;
}

struct SessionRepository::Impl : std::enable_shared_from_this<SessionRepository::Impl> {
  std::shared_ptr<network::ControlPlaneClient> backend;
  std::shared_ptr<SecureVault> vault;
  Scheduler* clock = nullptr;
  tunnel::NativeReconnectAuthority* authority = nullptr;
  std::shared_ptr<SessionCredentialOwner> owner;
  std::uint64_t id = nextRepositoryId();

  void assertCurrent(std::uint64_t g) const { assertGeneration(*owner, g); }

  void cancelCredentialOperations() {
    ++owner->generation;
    owner->refreshInFlight.reset();
    owner->refreshResult.reset();
  }

  void cancelPendingOperations() {
    owner->presentationOwner = id;
    ++owner->principalGeneration;
    cancelCredentialOperations();
  }

  QCoro::Task<bool> authorize(QString sessionId, bool keepBinding) {
    auto self = shared_from_this();
    co_return co_await self->authority->authorize(std::move(sessionId), keepBinding);
  }

  QCoro::Task<std::optional<SessionRecord>> acceptOrSignOut(SessionRecord record, std::uint64_t g) {
    auto self = shared_from_this();
    const bool accepted = co_await self->authorize(record.sessionId(), true);
    self->assertCurrent(g);
    if (accepted) {
      self->owner->currentSession = record;
      co_return record;
    }
    co_await self->logout();
    co_return std::nullopt;
  }

  QCoro::Task<std::optional<SessionRecord>> signOutQuietly(std::uint64_t g) {
    auto self = shared_from_this();
    self->assertCurrent(g);
    co_await self->logout();
    co_return std::nullopt;
  }

  QCoro::Task<std::optional<SessionRecord>> restore() {
    auto self = shared_from_this();
    auto owner = self->owner;
    auto vault = self->vault;
    const auto principal = owner->principalGeneration;
    // Writes queued before this read finish first; the read itself does not
    // hold up later writes.
    co_await owner->storage.run([]() -> QCoro::Task<void> { co_return; });
    assertPrincipal(*owner, principal);
    const auto g = owner->generation;

    const auto stored = co_await vault->read(key(kSessionRecordKey));
    self->assertCurrent(g);
    if (stored && *stored == QLatin1String(kSignedOutMarker)) {
      owner->currentSession.reset();
      co_return std::nullopt;
    }
    if (stored) {
      auto record = parseSessionRecordEnvelope(*stored);
      if (!record) co_return co_await self->signOutQuietly(g);
      co_return co_await self->acceptOrSignOut(std::move(*record), g);
    }

    const auto legacy = co_await vault->readSession();
    self->assertCurrent(g);
    if (!legacy) {
      owner->currentSession.reset();
      co_return std::nullopt;
    }
    const auto storedSessionId = co_await vault->read(key(kSessionIdKey));
    const auto storedDeviceId = co_await vault->read(key(kClientDeviceIdKey));
    const auto sessionId = normalizeStoredSessionValue(storedSessionId);
    const auto clientDeviceId = normalizeStoredSessionValue(storedDeviceId);
    const auto accessToken = normalizeStoredSessionValue(legacy->accessToken);
    const auto refreshToken = normalizeStoredSessionValue(legacy->refreshToken);
    self->assertCurrent(g);
    if (!sessionId || !clientDeviceId || !accessToken || !refreshToken) {
      co_return co_await self->signOutQuietly(g);
    }
    const auto accessExpiresAt = parseStoredInstant(legacy->accessExpiresAt);
    const auto refreshExpiresAt = parseStoredInstant(legacy->refreshExpiresAt);
    if (!accessExpiresAt || !refreshExpiresAt) co_return co_await self->signOutQuietly(g);
    SessionRecord record(SessionRecord::Fields{
        .accessToken = *accessToken,
        .refreshToken = *refreshToken,
        .accessExpiresAt = *accessExpiresAt,
        .refreshExpiresAt = *refreshExpiresAt,
        .sessionId = *sessionId,
        .clientDeviceId = *clientDeviceId,
        .scopes = network::clientScopesFromAccessToken(*accessToken),
    });
    co_return co_await self->acceptOrSignOut(std::move(record), g);
  }

  QCoro::Task<StoredAuthMethod> readAuthMethod() {
    auto self = shared_from_this();
    const auto text = co_await self->vault->read(key(kAuthMethodKey));
    co_return storedAuthMethodFromStorage(text);
  }

  // Steps that write: the session's keys, the mirror and the method.
  QCoro::Task<void> writeSession(SessionRecord record) {
    auto self = shared_from_this();
    auto vault = self->vault;
    co_await vault->write(key(kSessionRecordKey), encodeSessionRecordEnvelope(record));
    // Built apart: g++ 12 mishandles temporaries inside a co_await expression.
    secure_storage::SessionToStore entry{
        .accessToken = record.accessToken(),
        .refreshToken = record.refreshToken(),
        .accessExpiresAt = storedInstantText(record.accessExpiresAt()),
        .refreshExpiresAt = storedInstantText(record.refreshExpiresAt()),
    };
    co_await vault->storeSession(std::move(entry));
    co_await vault->write(key(kSessionIdKey), record.sessionId());
    co_await vault->write(key(kClientDeviceIdKey), record.clientDeviceId());
  }

  QCoro::Task<SessionRecord> persistSessionOnChain(network::ClientAuthSession reply,
                                                   std::uint64_t g, StoredAuthMethod method) {
    auto self = shared_from_this();
    auto owner = self->owner;
    auto vault = self->vault;
    const std::optional<SessionRecord> old = owner->currentSession;
    const bool refresh = method == StoredAuthMethod::unknown;
    const auto fromReply = SessionRecord::fromAuthSession(reply);
    if (refresh && sameSession(old, fromReply)) co_return *old;
    self->assertCurrent(g);

    const QString sessionId = requiredSessionValue(reply.sessionId, QStringLiteral("session id"));
    const QString clientDeviceId =
        requiredSessionValue(reply.clientDeviceId, QStringLiteral("client device id"));
    requiredSessionValue(reply.accessToken, QStringLiteral("access token"));
    requiredSessionValue(reply.refreshToken, QStringLiteral("refresh token"));
    StoredAuthMethod logged = method;
    if (refresh) logged = co_await self->readAuthMethod();
    const bool rotation =
        refresh && old && old->sessionId() == sessionId && old->clientDeviceId() == clientDeviceId;
    bootstrap::diagLog(QStringLiteral("sessionRepository.persistSession: sid=") +
                       redacted(sessionId) + QStringLiteral(" method=") + storageText(logged));
    const SessionRecord record(SessionRecord::Fields{
        .accessToken = fromReply.accessToken(),
        .refreshToken = fromReply.refreshToken(),
        .accessExpiresAt = fromReply.accessExpiresAt(),
        .refreshExpiresAt = fromReply.refreshExpiresAt(),
        .sessionId = sessionId,
        .clientDeviceId = clientDeviceId,
        .scopes = fromReply.scopes(),
    });

    std::exception_ptr failure;
    bool written = false;
    try {
      if (!rotation) {
        co_await vault->deleteKey(key(kCatalogSnapshotKey));
        co_await vault->deleteKey(key(kCatalogEtagKey));
      }
      co_await vault->deleteKey(key(kCatalogFetchedAtKey));
      if (!refresh) {
        for (const QString& dropped : signInDroppedKeys()) co_await vault->deleteKey(dropped);
      }
      co_await self->writeSession(record);
      if (!refresh) {
        co_await vault->write(key(kAuthMethodKey), storageText(method));
      } else if (logged == StoredAuthMethod::unknown) {
        co_await vault->deleteKey(key(kAuthMethodKey));
      }
      written = true;
      self->assertCurrent(g);
      const bool accepted = co_await self->authorize(sessionId, rotation);
      if (!accepted) throw SessionOperationCancelled();
      self->assertCurrent(g);
    } catch (...) {
      failure = std::current_exception();
    }

    if (!failure) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.persistSession: stored"));
      owner->currentSession = record;
      if (rotation) {
        self->cancelCredentialOperations();
      } else {
        self->cancelPendingOperations();
      }
      co_return record;
    }

    if (owner->generation == g) self->cancelPendingOperations();
    if (rotation && sameSession(owner->currentSession, old)) {
      bool accepted = false;
      try {
        accepted = co_await self->authorize(sessionId, true);
      } catch (...) {
      }
      if (accepted) {
        // The backend has rotated the tokens already: the old ones are of no
        // further use, so the new ones are kept even though storing failed.
        owner->currentSession = record;
        if (!written) {
          try {
            co_await self->writeSession(record);
          } catch (...) {
            bootstrap::diagLog(
                QStringLiteral(
                    "sessionRepository.persistSession: restore after failed rotation failed ") +
                errorTypeName(std::current_exception()));
          }
        }
      }
      try {
        std::rethrow_exception(failure);
      } catch (const SessionOperationCancelled&) {
        throw;
      } catch (...) {
        throw SessionVaultUnavailableException();
      }
    }
    owner->currentSession.reset();
    try {
      co_await self->clearStoredSession();
    } catch (...) {
      bootstrap::diagLog(
          QStringLiteral("sessionRepository.persistSession: cleanup after failed persist failed ") +
          errorTypeName(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }

  QCoro::Task<void> clearStoredSession() {
    auto self = shared_from_this();
    auto vault = self->vault;
    std::exception_ptr first;
    const auto remember = [&first] {
      if (!first) first = std::current_exception();
    };
    try {
      co_await self->authority->retire();
    } catch (...) {
      remember();
    }
    bool markerStands = false;
    try {
      co_await vault->write(key(kSessionRecordKey), QString::fromLatin1(kSignedOutMarker));
      markerStands = true;
    } catch (...) {
      remember();
    }
    try {
      co_await vault->clearSession();
    } catch (...) {
      remember();
    }
    for (const QString& bound : sessionBoundKeys()) {
      try {
        co_await vault->deleteKey(bound);
      } catch (...) {
        remember();
      }
    }
    // A partial clearing leaves the marker, which keeps surviving older
    // copies of the session from being restored.
    if (!first || !markerStands) {
      try {
        co_await vault->deleteKey(key(kSessionRecordKey));
      } catch (...) {
        remember();
      }
    }
    if (first) std::rethrow_exception(first);
  }

  QCoro::Task<void> logout() {
    auto self = shared_from_this();
    self->cancelPendingOperations();
    self->owner->currentSession.reset();
    auto retirement = SharedResult<void>::fromTask(self->authority->retire());
    auto job = [self, retirement]() -> QCoro::Task<void> {
      std::exception_ptr retireFailure;
      try {
        co_await retirement.get();
      } catch (...) {
        retireFailure = std::current_exception();
      }
      co_await self->clearStoredSession();
      if (retireFailure) std::rethrow_exception(retireFailure);
    };
    co_await self->owner->storage.run(std::move(job));
  }

  QCoro::Task<void> persistClientMe(QString accessToken, QString clientDeviceId,
                                    QString sessionId) {
    auto self = shared_from_this();
    auto owner = self->owner;
    const auto g = owner->generation;
    const auto restored = co_await self->restore();
    self->assertCurrent(g);
    if (!restored || restored->accessToken() != accessToken || restored->sessionId() != sessionId ||
        restored->clientDeviceId() != clientDeviceId) {
      throw SessionOperationCancelled();
    }
    const QString deviceId =
        requiredSessionValue(clientDeviceId, QStringLiteral("client device id"));
    std::optional<network::ClientMeSnapshot> me;
    try {
      auto backend = self->backend;
      auto fetch = backend->fetchMe(accessToken);
      me.emplace(co_await std::move(fetch));
    } catch (...) {
      // A reply that lost to a newer session counts as superseded.
      self->assertCurrent(g);
      throw;
    }
    self->assertCurrent(g);
    if (me->session) {
      const auto named = normalizeStoredSessionValue(me->session->clientDeviceId);
      if (named && *named != deviceId) throw SessionIdentityMismatchException();
    }
    const UtcInstant now = self->clock->nowUtc();
    const QString boundId = requiredSessionValue(sessionId, QStringLiteral("session id"));
    const Json empty = Json::object();
    const Json& reply = me->reply ? *me->reply : empty;
    QString account = cacheEnvelope(
        boundId, reply,
        {"account", "session", "devices", "device_inventory_source", "device_inventory"}, now);
    QString subscription = cacheEnvelope(
        boundId, reply, {"subscription", "runtime_access", "subscription_usage"}, now);
    auto job = [self, g, account = std::move(account), subscription = std::move(subscription)]() {
      return self->writeCaches(g, account, subscription);
    };
    co_await owner->storage.run(std::move(job));
  }

  QCoro::Task<void> writeCaches(std::uint64_t g, QString account, QString subscription) {
    auto self = shared_from_this();
    auto vault = self->vault;
    std::exception_ptr failure;
    try {
      self->assertCurrent(g);
      co_await vault->write(key(kAccountSnapshotKey), account);
      co_await vault->write(key(kSubscriptionSnapshotKey), subscription);
      self->assertCurrent(g);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) co_return;
    // One cache without the other would pair two fetches' data.
    try {
      co_await vault->deleteKey(key(kAccountSnapshotKey));
      co_await vault->deleteKey(key(kSubscriptionSnapshotKey));
    } catch (...) {
      bootstrap::diagLog(
          QStringLiteral("sessionRepository.persistClientMe: cache cleanup failed ") +
          errorTypeName(std::current_exception()));
    }
    std::rethrow_exception(failure);
  }
};

SerialQueue& SessionRepository::storageChain(SessionCredentialOwner& owner) {
  return owner.storage;
}

void SessionRepository::assertGeneration(const SessionCredentialOwner& owner, std::uint64_t g) {
  if (owner.generation != g) throw SessionOperationCancelled();
}

void SessionRepository::assertPrincipal(const SessionCredentialOwner& owner, std::uint64_t p) {
  if (owner.principalGeneration != p) throw SessionOperationCancelled();
}

SessionRepository::SessionRepository(std::shared_ptr<network::ControlPlaneClient> backend,
                                     std::shared_ptr<SecureVault> vault, Scheduler* clock,
                                     tunnel::NativeReconnectAuthority* authority)
    : impl_(std::make_shared<Impl>()), owner_(credentialOwnerFor(vault)) {
  impl_->backend = std::move(backend);
  impl_->vault = std::move(vault);
  impl_->clock = clock;
  impl_->authority = authority;
  impl_->owner = owner_;
  if (!owner_->presentationOwner) owner_->presentationOwner = impl_->id;
}

SessionRepository::~SessionRepository() = default;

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
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
  } else {
    // The running refresh may finish for the new owner.
    owner_->presentationOwner = impl_->id;
  }
}

void SessionRepository::detachPresentation() {
  if (owner_->presentationOwner != impl_->id) return;
  if (!owner_->refreshInFlight) {
    cancelPendingOperations();
    return;
  }
  auto after = [](std::shared_ptr<Impl> impl, SharedResult<network::ClientAuthSession> refresh,
                  std::uint64_t noted) -> QCoro::Task<void> {
    try {
      co_await refresh.get();
    } catch (...) {
    }
    if (impl->owner->presentationOwner == impl->id && impl->owner->generation == noted) {
      impl->cancelPendingOperations();
    }
  };
  after(impl_, *owner_->refreshInFlight, owner_->generation);
}

bool SessionRepository::refreshExpired(const SessionRecord& record, UtcInstant now) {
  return record.refreshExpiresAt() <= now;
}

const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider{
    "sessionRepositoryProvider", [](Ref ref) -> std::shared_ptr<SessionRepository> {
      auto repository = std::make_shared<SessionRepository>(
          ref.watch(network::controlPlaneClientProvider),
          ref.watch(secure_storage::secureVaultProvider), ref.watch(clockProvider),
          ref.watch(nativeReconnectAuthorityProvider));
      std::weak_ptr<SessionRepository> weak = repository;
      ref.onDispose([weak] {
        if (auto disposed = weak.lock()) disposed->detachPresentation();
      });
      return repository;
    }};

}  // namespace qm::client::session
