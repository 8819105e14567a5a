// The exchanges with the backend and the refresh: the device description a
// sign-in sends, the refresh with its recovery proof, the sign-ins by code,
// by browser and for tests, the device authorization and the revoke.

#include <QCryptographicHash>

#include <nlohmann/json.hpp>

#include "client/app/core/network/control_plane_client.hpp"
#include "client/app/core/network/control_plane_exception.hpp"
#include "client/app/core/network/session_records.hpp"
#include "client/app/core/observability/diag_log.hpp"
#include "client/app/core/product/customer_connect_failure.hpp"
#include "client/app/features/session/browser_auth/browser_auth_errors.hpp"
#include "client/app/features/session/browser_auth/pkce.hpp"
#include "client/app/features/session/data/session_repository.hpp"
#include "client/app/features/session/data/session_repository_impl.hpp"
#include "client/core/errors.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/uncaught.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {

using namespace repository_detail;

// The recovery proof that goes with the next refresh call, and its verifier.
struct PreparedRefreshRecovery {
  // Its codeVerifier is set only when the intent was already in the vault; for a fresh intent the
  // first call carries the challenge alone.
  network::ClientRefreshRecovery request;
  QString verifier;

  // Works on a copy, so request still tells whether the first call carried the verifier.
  network::ClientRefreshRecovery provenRequest() const {
    auto proven = request;
    proven.codeVerifier = verifier;
    return proven;
  }
};

namespace {

constexpr auto kMobileAuthPollInterval = std::chrono::milliseconds{800};
constexpr auto kMobileAuthDeadline = std::chrono::seconds{120};
// How many refresh replies are remembered with their generation for persistRefreshedSession.
constexpr std::size_t kRefreshOriginsKept = 8;

QString sha256Hex(const QString& text) {
  return QString::fromLatin1(
      QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

bool isValidRecoveryIntent(const Json& intent, const SessionRecord& record,
                           const QString& tokenHash) {
  if (!intent.is_object()) return false;
  const auto version = intent.find("version");
  if (version == intent.end() || !version->is_number() || version->get<double>() != 1.0) {
    return false;
  }
  const auto verifier = stringMember(intent, "verifier");
  return stringMember(intent, "sessionId") == record.sessionId() &&
         stringMember(intent, "clientDeviceId") == record.clientDeviceId() &&
         stringMember(intent, "refreshTokenSha256") == tokenHash && verifier &&
         isVerifier(*verifier);
}

// Whether the backend may have consumed the refresh token, or asks for the
// proof: the cases the verifier is sent again for at once.
bool wantsProvenAttempt(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const network::RefreshOutcomeUnknownException&) {
    return true;
  } catch (const network::ControlPlaneException& e) {
    // The status alone is not enough: a 409 with another error code is an ordinary failure.
    return e.statusCode() == 409 &&
           e.apiErrorCode() == std::optional<QString>(QStringLiteral("REFRESH_RECOVERY_REQUIRED"));
  } catch (...) {
    return false;
  }
}

}  // namespace

QCoro::Task<ClientDeviceProfile> SessionRepository::Impl::resolveDeviceProfile(QString platform) {
  auto self = shared_from_this();
  tunnel_api::DeviceMetadata metadata;
  if (self->metadataReader) {
    try {
      metadata = co_await self->metadataReader();
    } catch (...) {
      // A device that cannot describe itself still signs in, as "Windows PC".
      metadata = {};
    }
  }
  auto continuity = deriveDeviceContinuity(self->contract, platform, metadata.hardwareIdentity);
  co_return resolveClientDeviceProfileForPlatform(std::move(continuity), metadata, platform);
}

QCoro::Task<network::ClientDeviceInfo> SessionRepository::Impl::buildDeviceInfo() {
  return buildDeviceInfo(std::nullopt);
}

QCoro::Task<network::ClientDeviceInfo> SessionRepository::Impl::buildDeviceInfo(
    std::optional<QString> deviceId) {
  auto self = shared_from_this();
  QString id;
  // A blank id counts as none and falls back to the vault's own, so the description does not go
  // out with an empty id.
  if (deviceId && !deviceId->trimmed().isEmpty()) {
    id = deviceId->trimmed();
  } else {
    id = co_await self->vault->getOrCreateDeviceId();
  }
  const QString platform = QString::fromLatin1(kDevicePlatform);
  const ClientDeviceProfile profile = co_await self->resolveDeviceProfile(platform);
  network::ClientDeviceInfo info;
  info.deviceId = id;
  info.platform = platform;
  info.deviceName = profile.deviceName;
  info.model = profile.model;
  // Sign-ins fall back to the runtime's version; refreshFor sends the profile's value as it is,
  // even when unset.
  info.osVersion = profile.osVersion ? *profile.osVersion : runtimeOsVersion();
  info.appVersion = applicationVersion();
  info.locale = runtimeLocaleName();
  info.continuity = profile.continuity;
  co_return info;
}

QCoro::Task<SessionRecord> SessionRepository::Impl::store(network::ClientAuthSession reply,
                                                          std::uint64_t g,
                                                          StoredAuthMethod method) {
  auto self = shared_from_this();
  // The write is queued on the owner's storage chain together with the generation the exchange
  // began in, not the one current when the job gets its turn.
  auto job = [self, reply = std::move(reply), g, method]() {
    return self->persistSessionOnChain(reply, g, method);
  };
  co_return co_await self->owner->storage.run(std::move(job));
}

// Callers that arrive while a refresh is running share its result, so the same refresh token is
// not sent twice side by side.
QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refresh() {
  auto self = shared_from_this();
  auto owner = self->owner;
  if (owner->refreshInFlight) co_return co_await owner->refreshInFlight->get();
  const auto g = owner->generation;
  // Numbers this attempt, so that a late failure can tell whether the slot still belongs to it.
  const auto flight = ++owner->refreshFlight;
  auto result = SharedResult<network::ClientAuthSession>::fromTask(self->refreshWrapped(g, flight));
  // An attempt that already ended (stored or failed) has nothing to share.
  if (!result.isCompleted()) owner->refreshInFlight = result;
  co_return co_await result.get();
}

QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refreshWrapped(
    std::uint64_t g, std::uint64_t flight) {
  auto self = shared_from_this();
  auto owner = self->owner;
  std::exception_ptr failure;
  try {
    co_return co_await self->refreshFor(g);
  } catch (...) {
    failure = std::current_exception();
  }
  // If flight 3 fails after flight 4 has begun, the numbers differ and flight 4 stays shared.
  // Success leaves the slot alone here; persistRefreshedSession clears it when the reply turns out
  // to be the current session already.
  if (owner->refreshFlight == flight) owner->refreshInFlight.reset();
  std::rethrow_exception(failure);
}

QCoro::Task<PreparedRefreshRecovery> SessionRepository::Impl::prepareRecovery(SessionRecord record,
                                                                              std::uint64_t g) {
  auto self = shared_from_this();
  // The record is read, extended and written back within one storage job, so no other job on that
  // chain can change it in between.
  auto job = [self, record, g] { return prepareRecoveryOnStorage(self, record, g); };
  co_return co_await self->owner->storage.run(std::move(job));
}

// Finds or creates the recovery intent inside the stored session record. The generation is checked
// again after the waits, because a sign-out or a new sign-in may have happened during any of them.
QCoro::Task<PreparedRefreshRecovery> SessionRepository::Impl::prepareRecoveryOnStorage(
    std::shared_ptr<Impl> self, SessionRecord record, std::uint64_t g) {
  auto vault = self->vault;
  self->assertCurrent(g);
  const auto stored = co_await vault->read(key(kSessionRecordKey));
  self->assertCurrent(g);
  QString text;
  // Without a combined record the session may still lie under the separate keys. Both tokens and
  // both ids must match the given record; then an envelope is built from it, and the write below
  // stores it with the intent.
  if (!stored) {
    const auto legacy = co_await vault->readSession();
    const auto storedSessionId = co_await vault->read(key(kSessionIdKey));
    const auto storedDeviceId = co_await vault->read(key(kClientDeviceIdKey));
    const auto sessionId = normalizeStoredSessionValue(storedSessionId);
    const auto deviceId = normalizeStoredSessionValue(storedDeviceId);
    self->assertCurrent(g);
    if (!legacy || normalizeStoredSessionValue(legacy->refreshToken) != record.refreshToken() ||
        normalizeStoredSessionValue(legacy->accessToken) != record.accessToken() ||
        sessionId != record.sessionId() || deviceId != record.clientDeviceId()) {
      throw SessionOperationCancelled();
    }
    text = encodeSessionRecordEnvelope(record);
  } else {
    // A different session in the vault means this refresh is outdated; going on would attach the
    // intent to the wrong record.
    if (!sameSession(parseSessionRecordEnvelope(*stored), record)) {
      throw SessionOperationCancelled();
    }
    text = *stored;
  }
  Json object = Json::parse(text.toStdString(), nullptr, false);
  if (!object.is_object()) throw SessionOperationCancelled();
  const QString tokenHash = sha256Hex(record.refreshToken());

  PreparedRefreshRecovery prepared;
  const auto existing = object.find("refreshRecovery");
  if (existing != object.end()) {
    // A damaged or foreign intent ends the session instead of being replaced: an earlier call may
    // have used the token with a verifier that is now lost.
    if (!isValidRecoveryIntent(*existing, record, tokenHash)) {
      throw product_truth::SessionExpiredException(
          QStringLiteral("Invalid refresh recovery intent"));
    }
    prepared.verifier = *stringMember(*existing, "verifier");
    // An intent found in the vault means an earlier attempt may have reached the backend, so the
    // verifier goes along with the first call.
    prepared.request.codeVerifier = prepared.verifier;
  } else {
    prepared.verifier = generatePkceVerifier();
    Json intent = Json::object();
    intent["version"] = 1;
    intent["verifier"] = utf8(prepared.verifier);
    intent["refreshTokenSha256"] = utf8(tokenHash);
    intent["sessionId"] = utf8(record.sessionId());
    intent["clientDeviceId"] = utf8(record.clientDeviceId());
    object["refreshRecovery"] = std::move(intent);
    bool written = false;
    try {
      // Must be stored before the backend is called. If the process ends after the token was
      // consumed, the next refresh finds the verifier here and can prove that it made the earlier
      // call.
      co_await vault->write(key(kSessionRecordKey), storedJson(object));
      written = true;
    } catch (...) {
    }
    self->assertCurrent(g);
    if (!written) throw SessionVaultUnavailableException();
  }
  prepared.request.challenge = computeCodeChallenge(prepared.verifier);
  prepared.request.sessionId = record.sessionId();
  prepared.request.clientDeviceId = record.clientDeviceId();
  co_return prepared;
}

// One refresh from start to end: restore the record, prepare the proof, call the backend, call
// once more with the verifier if the outcome asks for it, check the binding and persist the reply.
QCoro::Task<network::ClientAuthSession> SessionRepository::Impl::refreshFor(std::uint64_t g) {
  auto self = shared_from_this();
  auto owner = self->owner;
  const auto record = co_await self->restore();
  self->assertCurrent(g);
  if (!record) throw product_truth::SessionExpiredException(QStringLiteral("No stored session"));
  const auto profile = co_await self->resolveDeviceProfile(QString::fromLatin1(kDevicePlatform));
  self->assertCurrent(g);
  const PreparedRefreshRecovery prepared = co_await self->prepareRecovery(*record, g);
  self->assertCurrent(g);
  network::ClientRefreshInfo info;
  info.appVersion = applicationVersion();
  info.osVersion = profile.osVersion;
  info.deviceName = profile.deviceName;
  info.model = profile.model;
  info.continuity = profile.continuity;

  auto backend = self->backend;
  std::optional<network::ClientAuthSession> reply;
  std::exception_ptr failure;
  try {
    auto attempt = backend->refresh(info, prepared.request, record->refreshToken());
    // Awaited without guardedTask, so the generation is checked by hand on both ways out, before a
    // second call and before the reply is used.
    reply.emplace(co_await std::move(attempt));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    self->assertCurrent(g);
    // There is at most one repeat. With a fresh intent, a 409 REFRESH_RECOVERY_REQUIRED leads to a
    // second call with the same challenge and refresh token plus the verifier; if the verifier was
    // already sent, the failure is final.
    if (prepared.request.codeVerifier || !wantsProvenAttempt(failure)) {
      std::rethrow_exception(failure);
    }
    auto proven = backend->refresh(info, prepared.provenRequest(), record->refreshToken());
    reply.emplace(co_await SessionRepository::guardedTask(owner, g, std::move(proven)));
  }
  self->assertCurrent(g);
  // A refresh may renew the tokens but not move to another session or device; such a reply is
  // dropped before anything is stored.
  if (reply->sessionId != record->sessionId() ||
      reply->clientDeviceId != record->clientDeviceId()) {
    throw product_truth::SessionExpiredException(QStringLiteral("Refresh session binding changed"));
  }
  // Remembers which generation the reply belongs to, as persistRefreshedSession is handed only the
  // reply. The ninth entry pushes out the oldest.
  owner->refreshOrigins.emplace_back(*reply, g);
  if (owner->refreshOrigins.size() > kRefreshOriginsKept) {
    owner->refreshOrigins.erase(owner->refreshOrigins.begin());
  }
  // Set before persisting, because persistRefreshedSession compares against it to decide whether
  // the shared refresh is finished.
  owner->refreshResult = *reply;
  co_await self->persistRefreshedSession(*reply);
  co_return std::move(*reply);
}

QCoro::Task<SessionRecord> SessionRepository::Impl::persistRefreshedSession(
    network::ClientAuthSession reply) {
  auto self = shared_from_this();
  auto owner = self->owner;
  // Already the current session: nothing is written again, and the shared refresh is cleared only
  // if this reply is the one it produced.
  if (sameSession(owner->currentSession, SessionRecord::fromAuthSession(reply))) {
    if (owner->refreshResult == reply) {
      owner->refreshInFlight.reset();
      owner->refreshResult.reset();
    }
    // A copy: the task's promise moves from a non-const lvalue it is handed,
    // which would empty the remembered session.
    co_return SessionRecord(*owner->currentSession);
  }
  std::optional<std::uint64_t> origin;
  for (const auto& [candidate, generation] : owner->refreshOrigins) {
    // No break, so if equal replies are remembered, the latest generation wins.
    if (candidate == reply) origin = generation;
  }
  // A reply that is not among the remembered ones has no known generation, so it is refused rather
  // than stored under the current one.
  if (!origin) throw SessionOperationCancelled();
  co_return co_await self->store(std::move(reply), *origin, StoredAuthMethod::unknown);
}

QCoro::Task<SessionRecord> SessionRepository::Impl::activate(
    QString code, std::optional<QString> deviceId, std::optional<QString> replaceDeviceId) {
  auto self = shared_from_this();
  // Captured before the device description is built, so a session change during that wait stops
  // the activation before the code is sent.
  const auto g = self->owner->generation;
  auto info = co_await self->buildDeviceInfo(deviceId);
  self->assertCurrent(g);
  auto call = self->backend->activate(code, info, replaceDeviceId);
  auto reply = co_await SessionRepository::guardedTask(self->owner, g, std::move(call));
  co_return co_await self->store(std::move(reply), g, StoredAuthMethod::activationCode);
}

// Polls until the browser sign-in identified by state yields a session. It ends with the stored
// session, or with an exception on cancel, on timeout, when the generation changes or when a poll
// fails.
QCoro::Task<SessionRecord> SessionRepository::Impl::awaitMobileAuthByState(
    QString verifier, QString state, std::optional<SharedResult<void>> cancel) {
  auto self = shared_from_this();
  auto owner = self->owner;
  // Shared by the loop and the watcher: the flag covers a cancel that comes during a request, the
  // wait one that comes during the pause between polls.
  struct CancelState {
    bool cancelled = false;
    std::optional<SharedResult<bool>> wait;
  };
  auto cancelState = std::make_shared<CancelState>();
  if (cancel) {
    // Takes its inputs as parameters, not captures: parameters are copied into the coroutine's
    // frame, while captures would die with the lambda object at the end of this block. The weak
    // pointer keeps a signal that never fires from holding the state after polling has ended.
    auto watch = [](SharedResult<void> signal,
                    std::weak_ptr<CancelState> weak) -> QCoro::Task<void> {
      try {
        co_await signal.get();
      } catch (...) {
        // A failed signal cancels as well.
      }
      if (auto state = weak.lock()) {
        // The flag is set before the wait is completed, so the cancel is recorded whether or not a
        // pause is running.
        state->cancelled = true;
        if (state->wait) state->wait->setValue(true);
      }
    };
    detach(watch(*cancel, cancelState));
  }
  const auto g = owner->generation;
  // Counted from before the device description is built. It is tested only after a poll came back
  // empty, so at least one poll is made and a session that arrives late is still taken.
  const UtcInstant deadline = self->clock->nowUtc() + kMobileAuthDeadline;
  const auto info = co_await self->buildDeviceInfo();
  while (owner->generation == g) {
    if (cancelState->cancelled) throw BrowserAuthCancelledException();
    bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: poll"));
    auto call = self->backend->exchangeMobileAuthByState(verifier, info, state);
    const auto reply = co_await SessionRepository::guardedTask(owner, g, std::move(call));
    // Checked again after the request: a cancel during it wins even over a reply that holds a
    // session, which is then not stored.
    if (cancelState->cancelled) throw BrowserAuthCancelledException();
    if (reply) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: response sid=") +
                         redacted(reply->sessionId));
      co_return co_await self->store(*reply, g, StoredAuthMethod::browserAuth);
    }
    if (self->clock->nowUtc() >= deadline) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: timeout"));
      throw BrowserAuthTimeoutException();
    }
    SharedResult<bool> wait;
    // Published before the timer starts, and with no co_await since the last check of the flag, so
    // a cancel finds either the flag still to be read or this wait to complete.
    cancelState->wait = wait;
    // The timer completes the wait with false, which means poll again; the watcher completes it
    // with true, which means stop.
    auto timer = self->clock->singleShot(kMobileAuthPollInterval,
                                         [wait]() mutable { wait.setValue(false); });
    const bool signalled = co_await wait.get();
    timer.cancel();
    // A later cancel must not complete a wait that is already over; until the next pause the flag
    // alone carries it.
    cancelState->wait.reset();
    if (signalled) {
      bootstrap::diagLog(QStringLiteral("sessionRepository.awaitMobileAuthByState: cancelled"));
      throw BrowserAuthCancelledException();
    }
  }
  // The loop ends by itself only when the generation has changed, so the sign-in belongs to a
  // session state that is gone.
  throw SessionOperationCancelled();
}

// Signs out here and at the backend side by side. Both are started before either is awaited, so a
// slow or failing backend does not hold up the local sign-out.
QCoro::Task<void> SessionRepository::Impl::revoke(bool allDevices) {
  auto self = shared_from_this();
  const auto g = self->owner->generation;
  // Copied before logout() starts, because the remote call needs the access token of the session
  // being ended. With no session in memory or in the vault, only the local sign-out runs.
  std::optional<SessionRecord> session = self->owner->currentSession;
  if (!session) session = co_await self->restore();
  self->assertCurrent(g);
  auto local = SharedResult<void>::fromTask(self->logout());
  std::optional<SharedResult<void>> remote;
  if (session) {
    remote =
        SharedResult<void>::fromTask(self->backend->revoke(session->accessToken(), allDevices));
  }
  std::exception_ptr first;
  try {
    co_await local.get();
  } catch (...) {
    first = std::current_exception();
  }
  if (remote) {
    try {
      co_await remote->get();
    } catch (...) {
      // Both results are awaited before anything is thrown, and the local failure takes precedence
      // over the remote one.
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

QCoro::Task<SessionRecord> SessionRepository::exchangeMobileAuth(QString code,
                                                                 QString codeVerifier) {
  // From the first suspension on only this copy is used, not the repository's members, so the rest
  // does not depend on the repository object still existing. testLogin and
  // createDeviceAuthorization follow the same pattern.
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo();
  impl->assertCurrent(g);
  bootstrap::diagLog(QStringLiteral("sessionRepository.exchangeMobileAuth: device=") +
                     info.platform.value_or(QString()) + QLatin1Char('/') +
                     info.deviceName.value_or(QString()));
  auto call = impl->backend->exchangeMobileAuth(std::move(code), std::move(codeVerifier), info);
  auto reply = co_await guardedTask(impl->owner, g, std::move(call));
  // Only the redacted session id is logged; the code, the verifier and the tokens stay out of the
  // log.
  bootstrap::diagLog(QStringLiteral("sessionRepository.exchangeMobileAuth: response sid=") +
                     redacted(reply.sessionId));
  co_return co_await impl->store(std::move(reply), g, StoredAuthMethod::browserAuth);
}

QCoro::Task<SessionRecord> SessionRepository::testLogin(QString deviceId, QString externalRef,
                                                        QString fixtureTag) {
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo();
  impl->assertCurrent(g);
  // The given deviceId travels beside the usual description, which keeps the vault's own id. The
  // session is then stored like one from an activation code.
  auto call = impl->backend->testLogin(info, std::move(deviceId), std::move(externalRef),
                                       std::move(fixtureTag));
  auto reply = co_await guardedTask(impl->owner, g, std::move(call));
  co_return co_await impl->store(std::move(reply), g, StoredAuthMethod::activationCode);
}

QCoro::Task<DeviceAuthorization> SessionRepository::createDeviceAuthorization() {
  auto impl = impl_;
  const auto g = owner_->generation;
  auto info = co_await impl->buildDeviceInfo();
  impl->assertCurrent(g);
  // Only opens the authorization; no session is stored here.
  auto call = impl->backend->createDeviceAuthorization(info.deviceId.value_or(QString()),
                                                       info.platform.value_or(QString()));
  co_return co_await guardedTask(impl->owner, g, std::move(call));
}

QCoro::Task<DeviceAuthorizationPoll> SessionRepository::pollDeviceAuthorization(QString selector) {
  // Not a coroutine: the generation is read and the backend called at the moment of the call. It
  // makes one poll, and repeating it is up to the caller.
  return guardedTask(owner_, owner_->generation,
                     impl_->backend->pollDeviceAuthorization(std::move(selector)));
}

}  // namespace qm::client::session
