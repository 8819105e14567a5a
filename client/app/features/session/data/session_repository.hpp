#pragma once
// The one reader and writer of the signed-in session and its caches in the
// secure vault.
//
// Every repository over the same vault object shares one credential owner
// (found in a process-wide registry that drops it with the vault): the
// storage chain on which every write runs one at a time, the credential
// `generation` (moves whenever the stored credentials change or pending work
// is cancelled), the `principalGeneration` (moves when pending work is
// cancelled as a whole: a new sign-in, a sign-out, a new session intent) and
// the current session. Work that captured a counter re-checks it after every
// wait and fails with SessionOperationCancelled once it has moved, so a
// write queued for one account can never land after another account took
// over.
//
// Stored forms: "session_record_v1" (see SessionRecord) with the older
// layout mirrored beside it (the vault's session entry, "qm_session_id",
// "qm_client_device_id"), "qm_auth_method", and the session-bound caches
// "qm_account_snapshot" and "qm_subscription_snapshot", each an envelope
// {"cache_session_id", "snapshot", "fetched_at"}.

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <QCoro/QCoroTask>

#include "client/app/core/product/product_contract.hpp"
#include "client/app/features/session/domain/device_identity.hpp"
#include "client/app/features/session/domain/session_record.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client {
class Scheduler;
}
namespace qm::client::network {
class ControlPlaneClient;
struct ClientAuthSession;
struct ClientDeviceInfo;
}  // namespace qm::client::network

namespace qm::client::secure_storage {
class SecureVault;
}
namespace qm::client::tunnel {
class NativeReconnectAuthority;
}

namespace qm::client::session {

// The keys every sign-out deletes, in order (17 keys).
const QStringList& sessionBoundKeys();

// Trimmed; none when empty or holding a character at or below U+0020 or U+007F.
std::optional<QString> normalizeStoredSessionValue(const std::optional<QString>& value);

// The repositories' shared state for one vault object.
struct SessionCredentialOwner;

// Reads the host's device metadata; a failure means "nothing known".
using DeviceMetadataReader = std::function<QCoro::Task<tunnel_api::DeviceMetadata>()>;

// The vault key of the pending e-mail trial.
inline constexpr char kEmailTrialPendingKey[] = "qm_email_trial_pending_v1";

class SessionRepository {
 public:
  SessionRepository(std::shared_ptr<network::ControlPlaneClient> backend,
                    std::shared_ptr<secure_storage::SecureVault> vault, Scheduler* clock,
                    tunnel::NativeReconnectAuthority* authority,
                    DeviceMetadataReader metadataReader = {},
                    std::optional<product_truth::CompiledClientProductContract> contract = {});
  ~SessionRepository();
  SessionRepository(const SessionRepository&) = delete;
  SessionRepository& operator=(const SessionRepository&) = delete;

  std::uint64_t generation() const;
  std::uint64_t principalGeneration() const;
  std::optional<SessionRecord> currentSession() const;

  // SessionOperationCancelled unless `generation` still is `g`.
  void assertCurrent(std::uint64_t g) const;

  // The task's outcome, checked against `g` afterwards; a move of the
  // generation turns a failure into SessionOperationCancelled as well.
  template <typename T>
  QCoro::Task<T> guarded(std::uint64_t g, QCoro::Task<T> task);

  // Runs `action` (a callable giving a QCoro::Task) on the storage chain
  // while `generation` (or `principalGeneration`) still is the given value,
  // tested before and after the action.
  template <typename Action>
  std::invoke_result_t<Action&> runSessionBoundStorage(std::uint64_t g, Action action);
  template <typename Action>
  std::invoke_result_t<Action&> runPrincipalBoundStorage(std::uint64_t p, Action action);

  // Writes `value` under `key` on the storage chain while principal `p` is
  // still signed in with session `sessionId` (SessionCacheWriter).
  QCoro::Task<void> writeSessionCache(std::uint64_t p, std::optional<QString> sessionId,
                                      QString key, QString value);

  // The stored session: the record when the native reconnect authority
  // accepts it, else the older layout when complete and accepted, else none.
  // Unreadable or refused sessions sign the person out; vault failures reach
  // the caller. Never writes the record.
  QCoro::Task<std::optional<SessionRecord>> restore();

  // The method under "qm_auth_method".
  QCoro::Task<StoredAuthMethod> readAuthMethod();

  // Stores a backend session reply captured under generation `g`. A refresh
  // (method unknown) of the current session's own ids is a rotation: it keeps
  // the catalogue and moves only the credential generation.
  QCoro::Task<SessionRecord> persistSession(network::ClientAuthSession reply, std::uint64_t g,
                                            StoredAuthMethod method);

  // Fetches the account data with `accessToken` and writes both
  // session-bound caches, or neither.
  QCoro::Task<void> persistClientMe(QString accessToken, QString clientDeviceId, QString sessionId);

  // Cancels pending work and deletes every session-bound vault entry.
  QCoro::Task<void> logout();
  // Attempts every step; raises the first failure after all of them.
  QCoro::Task<void> clearStoredSession();
  QCoro::Task<void> retireNativeReconnectAuthority();

  void cancelPendingOperations();
  void cancelCredentialOperations();
  void attachPresentation();
  void detachPresentation();

  // True when the access token runs out within 300 s of now.
  bool refreshNeeded(const SessionRecord& record) const;
  // True when the refresh token has run out by now.
  bool refreshExpired(const SessionRecord& record) const;

  // --- The device description ---
  // The sign-in description: the given device id (trimmed, when not empty)
  // or the vault's local one, "WINDOWS", the cleaned names, the OS version,
  // the build version, the locale and the continuity proof.
  QCoro::Task<network::ClientDeviceInfo> buildDeviceInfo(std::optional<QString> deviceId);
  QCoro::Task<ClientDeviceProfile> resolveDeviceProfile(QString platform);

  // --- Credentials with the backend ---
  // Single flight: concurrent callers share one attempt. The recovery proof
  // is prepared on the storage chain first; an attempt whose outcome is
  // unknown (or that the backend wants proven) is repeated at once with the
  // verifier. Gives the reply once stored.
  QCoro::Task<network::ClientAuthSession> refresh();
  // Stores a reply `refresh` produced, under the generation its attempt
  // started at; any other reply fails SessionOperationCancelled.
  QCoro::Task<SessionRecord> persistRefreshedSession(network::ClientAuthSession reply);

  QCoro::Task<SessionRecord> activate(QString activationCode, std::optional<QString> deviceId,
                                      std::optional<QString> replaceDeviceId);
  QCoro::Task<SessionRecord> exchangeMobileAuth(QString code, QString codeVerifier);
  // Polls the exchange by state every 800 ms for up to 120 s until the
  // browser sign-in finished elsewhere; `cancel` completing ends the wait
  // with BrowserAuthCancelledException.
  QCoro::Task<SessionRecord> awaitMobileAuthByState(QString codeVerifier, QString state,
                                                    std::optional<SharedResult<void>> cancel);
  QCoro::Task<SessionRecord> awaitMobileAuthByState(QString codeVerifier, QString state);
  QCoro::Task<SessionRecord> testLogin(QString deviceId, QString externalRef, QString fixtureTag);
  QCoro::Task<DeviceAuthorization> createDeviceAuthorization();
  QCoro::Task<DeviceAuthorizationPoll> pollDeviceAuthorization(QString selector);
  // Signs out locally and, when a session was stored, at the backend; both
  // run to the end, then the first failure is raised.
  QCoro::Task<void> revoke(bool allDevices);

  // --- The pending e-mail trial (one at a time, in call order) ---
  QCoro::Task<void> requestTrialEmail(QString email);
  QCoro::Task<std::optional<UtcInstant>> pendingEmailTrialExpiresAt();
  QCoro::Task<SessionRecord> activateEmailTrial(QString token);

  // The state behind a repository, shared with its running operations.
  struct Impl;

 private:
  static SerialQueue& storageChain(SessionCredentialOwner& owner);
  template <typename T>
  static QCoro::Task<T> guardedTask(std::shared_ptr<SessionCredentialOwner> owner, std::uint64_t g,
                                    QCoro::Task<T> task);
  static void assertGeneration(const SessionCredentialOwner& owner, std::uint64_t g);
  static void assertPrincipal(const SessionCredentialOwner& owner, std::uint64_t p);

  // The one body of the two storage-bound runners: `check` is tested with
  // `expected` before and after the action.
  using CounterCheck = void (*)(const SessionCredentialOwner&, std::uint64_t);
  template <typename Action>
  std::invoke_result_t<Action&> runBoundStorage(CounterCheck check, std::uint64_t expected,
                                                Action action);
  // The job it queues. The owner and the action are parameters: the queued
  // closure may be gone before the action's wait ends.
  template <typename Action>
  static std::invoke_result_t<Action&> boundStorageJob(
      std::shared_ptr<SessionCredentialOwner> owner, CounterCheck check, std::uint64_t expected,
      Action action);

  std::shared_ptr<Impl> impl_;
  std::shared_ptr<SessionCredentialOwner> owner_;
};

template <typename T>
QCoro::Task<T> SessionRepository::guarded(std::uint64_t g, QCoro::Task<T> task) {
  return guardedTask(owner_, g, std::move(task));
}

template <typename T>
QCoro::Task<T> SessionRepository::guardedTask(std::shared_ptr<SessionCredentialOwner> owner,
                                              std::uint64_t g, QCoro::Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    try {
      co_await task;
    } catch (...) {
      assertGeneration(*owner, g);
      throw;
    }
    assertGeneration(*owner, g);
  } else {
    std::optional<T> value;
    try {
      value.emplace(co_await task);
    } catch (...) {
      assertGeneration(*owner, g);
      throw;
    }
    assertGeneration(*owner, g);
    co_return std::move(*value);
  }
}

template <typename Action>
std::invoke_result_t<Action&> SessionRepository::runSessionBoundStorage(std::uint64_t g,
                                                                        Action action) {
  return runBoundStorage(&assertGeneration, g, std::move(action));
}

template <typename Action>
std::invoke_result_t<Action&> SessionRepository::runPrincipalBoundStorage(std::uint64_t p,
                                                                          Action action) {
  return runBoundStorage(&assertPrincipal, p, std::move(action));
}

template <typename Action>
std::invoke_result_t<Action&> SessionRepository::runBoundStorage(CounterCheck check,
                                                                 std::uint64_t expected,
                                                                 Action action) {
  auto owner = owner_;
  auto job = [owner, check, expected, action = std::move(action)] {
    return boundStorageJob(owner, check, expected, action);
  };
  return storageChain(*owner).run(std::move(job));
}

template <typename Action>
std::invoke_result_t<Action&> SessionRepository::boundStorageJob(
    std::shared_ptr<SessionCredentialOwner> owner, CounterCheck check, std::uint64_t expected,
    Action action) {
  using T = typename std::invoke_result_t<Action&>::value_type;
  check(*owner, expected);
  if constexpr (std::is_void_v<T>) {
    co_await action();
    check(*owner, expected);
  } else {
    T value = co_await action();
    check(*owner, expected);
    co_return value;
  }
}

// Writes the session-bound cache entry of one fetch. Made before the fetch,
// it notes the principal signed in then; its write runs on the session
// repository's storage chain and only while that principal is still signed
// in with the entry's session, so a reply that arrives after a sign-out or
// another account's sign-in fails SessionOperationCancelled and writes
// nothing. Without a session repository (tools and tests that keep no
// session) the write goes straight to the vault.
class SessionCacheWriter {
 public:
  SessionCacheWriter(std::shared_ptr<SessionRepository> sessions,
                     std::shared_ptr<secure_storage::SecureVault> vault, QString sessionId);

  QCoro::Task<void> write(QString key, QString value) const;

 private:
  std::shared_ptr<SessionRepository> sessions_;
  std::shared_ptr<secure_storage::SecureVault> vault_;
  std::uint64_t principal_ = 0;
  std::optional<QString> sessionId_;
};

// One repository over the backend client, the vault, the clock and the
// native reconnect authority; rebuilt when any of them changes, over the same
// shared owner. A disposed instance gives up the presentation.
extern const Provider<std::shared_ptr<SessionRepository>> sessionRepositoryProvider;

}  // namespace qm::client::session
