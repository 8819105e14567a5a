// The stored session and its caches: restoring, writing and clearing the
// signed-in session in the vault, and the session-bound account and
// subscription caches.

#include <nlohmann/json.hpp>

#include "client/app/core/network/account_records.hpp"
#include "client/app/core/network/account_snapshot.hpp"
#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/network/subscription_snapshot.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/tunnel/native_reconnect_authority.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/data/session_repository_impl.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

using namespace repository_detail;

namespace {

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
      // A trial asked for before this sign-in is no longer the client's to
      // redeem: a link a web page opens must not sign the new session out.
      key(kEmailTrialPendingKey),
  };
  return keys;
}

// Both a missing value and a malformed one are a broken reply.
QString requiredSessionValue(const QString& value, const QString& label) {
  auto normalized = normalizeStoredSessionValue(value);
  if (!normalized) throw FormatException(QStringLiteral("Invalid ") + label);
  return *normalized;
}

// {"cache_session_id", "snapshot", "fetched_at"}.
QString cacheEnvelope(const QString& sessionId, Json snapshot, UtcInstant fetchedAt) {
  Json envelope = Json::object();
  envelope["cache_session_id"] = utf8(sessionId);
  envelope["snapshot"] = std::move(snapshot);
  envelope["fetched_at"] = utf8(storedInstantText(fetchedAt));
  return QString::fromStdString(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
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

QCoro::Task<bool> SessionRepository::Impl::authorize(QString sessionId, bool keepBinding) {
  auto self = shared_from_this();
  co_return co_await self->authority->authorize(std::move(sessionId), keepBinding);
}

QCoro::Task<std::optional<SessionRecord>> SessionRepository::Impl::acceptOrSignOut(
    SessionRecord record, std::uint64_t g) {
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

QCoro::Task<std::optional<SessionRecord>> SessionRepository::Impl::signOutQuietly(std::uint64_t g) {
  auto self = shared_from_this();
  self->assertCurrent(g);
  co_await self->logout();
  co_return std::nullopt;
}

QCoro::Task<std::optional<SessionRecord>> SessionRepository::Impl::restore() {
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

QCoro::Task<StoredAuthMethod> SessionRepository::Impl::readAuthMethod() {
  auto self = shared_from_this();
  const auto text = co_await self->vault->read(key(kAuthMethodKey));
  co_return storedAuthMethodFromStorage(text);
}

// Steps that write: the session's keys, the mirror and the method.
QCoro::Task<void> SessionRepository::Impl::writeSession(SessionRecord record) {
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

// What a session reply becomes once it is to be written: the record, the
// session it replaces, and whether it is a refresh or even a rotation of the
// current session's own ids.
struct SessionRepository::Impl::SessionWrite {
  std::optional<SessionRecord> old;
  bool refresh = false;
  bool rotation = false;
  StoredAuthMethod method = StoredAuthMethod::unknown;
  StoredAuthMethod logged = StoredAuthMethod::unknown;
  QString sessionId;
  SessionRecord record;
};

// How the write went: its failure, if any, and whether the session's own
// keys were written before it.
struct SessionRepository::Impl::SessionWriteOutcome {
  std::exception_ptr failure;
  bool written = false;
};

// Stores a reply on the storage chain. A refresh that brings the current
// session back gives it as it is; any other reply is planned, written and
// made current. A failed write keeps a rotation the backend already made when
// the authority still accepts it, else drops the session, and then raises.
QCoro::Task<SessionRecord> SessionRepository::Impl::persistSessionOnChain(
    network::ClientAuthSession reply, std::uint64_t g, StoredAuthMethod method) {
  auto self = shared_from_this();
  auto owner = self->owner;
  const std::optional<SessionRecord> old = owner->currentSession;
  const bool refresh = method == StoredAuthMethod::unknown;
  const auto fromReply = SessionRecord::fromAuthSession(reply);
  if (refresh && sameSession(old, fromReply)) co_return SessionRecord(*old);
  self->assertCurrent(g);

  const SessionWrite plan =
      co_await self->planSessionWrite(std::move(reply), fromReply, old, method);
  const SessionWriteOutcome outcome = co_await self->writeSessionKeys(plan, g);
  if (!outcome.failure) co_return self->commitSessionWrite(plan);

  if (owner->generation == g) self->cancelPendingOperations();
  if (plan.rotation && sameSession(owner->currentSession, plan.old)) {
    co_await self->keepRotatedSession(plan, outcome.written);
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const SessionOperationCancelled&) {
      throw;
    } catch (...) {
      throw SessionVaultUnavailableException();
    }
  }
  co_await self->dropFailedSession();
  std::rethrow_exception(outcome.failure);
}

// The plan of a reply to write: its ids checked, the method to log (a refresh
// keeps the stored one), the rotation decided and the record built.
QCoro::Task<SessionRepository::Impl::SessionWrite> SessionRepository::Impl::planSessionWrite(
    network::ClientAuthSession reply, SessionRecord fromReply, std::optional<SessionRecord> old,
    StoredAuthMethod method) {
  auto self = shared_from_this();
  const bool refresh = method == StoredAuthMethod::unknown;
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
  SessionWrite plan{
      .old = std::move(old),
      .refresh = refresh,
      .rotation = rotation,
      .method = method,
      .logged = logged,
      .sessionId = sessionId,
      .record = SessionRecord(SessionRecord::Fields{
          .accessToken = fromReply.accessToken(),
          .refreshToken = fromReply.refreshToken(),
          .accessExpiresAt = fromReply.accessExpiresAt(),
          .refreshExpiresAt = fromReply.refreshExpiresAt(),
          .sessionId = sessionId,
          .clientDeviceId = clientDeviceId,
          .scopes = fromReply.scopes(),
      }),
  };
  co_return plan;
}

// The vault holds the planned session (the catalogue kept only by a
// rotation, what the previous principal left dropped by a new sign-in) and
// the native reconnect authority accepted it; or the failure that stopped it.
QCoro::Task<SessionRepository::Impl::SessionWriteOutcome> SessionRepository::Impl::writeSessionKeys(
    SessionWrite plan, std::uint64_t g) {
  auto self = shared_from_this();
  auto vault = self->vault;
  SessionWriteOutcome outcome;
  try {
    if (!plan.rotation) {
      co_await vault->deleteKey(key(kCatalogSnapshotKey));
      co_await vault->deleteKey(key(kCatalogEtagKey));
    }
    co_await vault->deleteKey(key(kCatalogFetchedAtKey));
    if (!plan.refresh) {
      for (const QString& dropped : signInDroppedKeys()) co_await vault->deleteKey(dropped);
    }
    co_await self->writeSession(plan.record);
    if (!plan.refresh) {
      co_await vault->write(key(kAuthMethodKey), storageText(plan.method));
    } else if (plan.logged == StoredAuthMethod::unknown) {
      co_await vault->deleteKey(key(kAuthMethodKey));
    }
    outcome.written = true;
    self->assertCurrent(g);
    const bool accepted = co_await self->authorize(plan.sessionId, plan.rotation);
    if (!accepted) throw SessionOperationCancelled();
    self->assertCurrent(g);
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}

// The written session is the current one; a rotation moves only the
// credential generation, any other session cancels all pending work.
SessionRecord SessionRepository::Impl::commitSessionWrite(const SessionWrite& plan) {
  bootstrap::diagLog(QStringLiteral("sessionRepository.persistSession: stored"));
  owner->currentSession = plan.record;
  if (plan.rotation) {
    cancelCredentialOperations();
  } else {
    cancelPendingOperations();
  }
  return plan.record;
}

// After a failed rotation: the rotated tokens are current (and written, when
// they were not yet) if the authority still accepts them.
QCoro::Task<void> SessionRepository::Impl::keepRotatedSession(SessionWrite plan, bool written) {
  auto self = shared_from_this();
  bool accepted = false;
  try {
    accepted = co_await self->authorize(plan.sessionId, true);
  } catch (...) {
  }
  if (!accepted) co_return;
  // The backend has rotated the tokens already: the old ones are of no
  // further use, so the new ones are kept even though storing failed.
  self->owner->currentSession = plan.record;
  if (written) co_return;
  try {
    co_await self->writeSession(plan.record);
  } catch (...) {
    bootstrap::diagLog(
        QStringLiteral("sessionRepository.persistSession: restore after failed rotation failed ") +
        errorTypeName(std::current_exception()));
  }
}

// After any other failed write: no session is current and the stored one is
// cleared as far as the vault lets it be; a failure to clear is only logged.
QCoro::Task<void> SessionRepository::Impl::dropFailedSession() {
  auto self = shared_from_this();
  self->owner->currentSession.reset();
  try {
    co_await self->clearStoredSession();
  } catch (...) {
    bootstrap::diagLog(
        QStringLiteral("sessionRepository.persistSession: cleanup after failed persist failed ") +
        errorTypeName(std::current_exception()));
  }
}

QCoro::Task<void> SessionRepository::Impl::clearStoredSession() {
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

QCoro::Task<void> SessionRepository::Impl::logout() {
  auto self = shared_from_this();
  self->cancelPendingOperations();
  self->owner->currentSession.reset();
  auto retirement = SharedResult<void>::fromTask(self->authority->retire());
  auto job = [self, retirement] { return clearAfterRetirement(self, retirement); };
  co_await self->owner->storage.run(std::move(job));
}

// The logout's storage step: waits for the retirement, clears the stored
// session either way, then raises the retirement's failure.
QCoro::Task<void> SessionRepository::Impl::clearAfterRetirement(std::shared_ptr<Impl> self,
                                                                SharedResult<void> retirement) {
  std::exception_ptr retireFailure;
  try {
    co_await retirement.get();
  } catch (...) {
    retireFailure = std::current_exception();
  }
  co_await self->clearStoredSession();
  if (retireFailure) std::rethrow_exception(retireFailure);
}

QCoro::Task<void> SessionRepository::Impl::persistClientMe(QString accessToken,
                                                           QString clientDeviceId,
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
  const QString deviceId = requiredSessionValue(clientDeviceId, QStringLiteral("client device id"));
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
  // Built without the commerce authority: only the account repository's
  // own fetch stores one.
  QString account =
      cacheEnvelope(boundId, account::AccountSnapshot::fromReply(*me, false).toJson(), now);
  QString subscription =
      cacheEnvelope(boundId,
                    subscription::SubscriptionSnapshot::fromClient(
                        me->subscription, me->runtimeAccess, me->subscriptionUsage)
                        .toJson(),
                    now);
  auto job = [self, g, account = std::move(account), subscription = std::move(subscription)]() {
    return self->writeCaches(g, account, subscription);
  };
  co_await owner->storage.run(std::move(job));
}

QCoro::Task<void> SessionRepository::Impl::writeCaches(std::uint64_t g, QString account,
                                                       QString subscription) {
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
    bootstrap::diagLog(QStringLiteral("sessionRepository.persistClientMe: cache cleanup failed ") +
                       errorTypeName(std::current_exception()));
  }
  std::rethrow_exception(failure);
}

}  // namespace qm::client::session
