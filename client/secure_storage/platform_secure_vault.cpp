/*
 * Keeps session credentials, the local device id and plain string values in a SecureStorage.
 * Session reads, stores and clears are built as jobs and passed to one serial queue, so they do
 * not interleave, while plain reads, writes and deletions go straight to the store. The device id
 * is resolved once for concurrent callers, through a cached result that a write or deletion of its
 * key also changes. Coroutines that use the store copy its pointer before waiting, and those that
 * touch members after a wait check the shared alive flag first.
 */
#include "client/secure_storage/platform_secure_vault.hpp"

#include <QUuid>

#include "client/core/errors.hpp"
#include "client/core/unicode_text.hpp"
#include "client/secure_storage/secure_storage.hpp"

namespace qm::client::secure_storage {

// Deletion runs in this order and stops at the first failure, so if the third key fails both
// tokens are already gone and readSession finds no session. The device id is not in the list and
// outlives a sign-out.
const QStringList& sessionKeySet() {
  static const QStringList keys = {
      QString::fromLatin1(kRefreshTokenKey),
      QString::fromLatin1(kAccessTokenKey),
      QString::fromLatin1(kAccessExpiresAtKey),
      QString::fromLatin1(kRefreshExpiresAtKey),
      QStringLiteral("qm_mobile_auth_pending_state"),
      QStringLiteral("qm_mobile_auth_pending_code_verifier"),
      QStringLiteral("qm_email_trial_pending_v1"),
      QStringLiteral("quellmark.vpn.last_runtime_bundle"),
  };
  return keys;
}

namespace {

// The jobs of the session lock. The storage and the session are parameters:
// the queued closure may be gone before a job's waits end.

QCoro::Task<std::optional<SessionData>> readSessionFrom(std::shared_ptr<SecureStorage> storage) {
  auto refresh = co_await storage->read(QString::fromLatin1(kRefreshTokenKey));
  auto access = co_await storage->read(QString::fromLatin1(kAccessTokenKey));
  auto refreshExpires = co_await storage->read(QString::fromLatin1(kRefreshExpiresAtKey));
  auto accessExpires = co_await storage->read(QString::fromLatin1(kAccessExpiresAtKey));
  // Only presence counts here: a stored empty string still passes, while one absent key means no
  // session.
  if (!refresh || !access || !refreshExpires || !accessExpires) co_return std::nullopt;
  // The order follows SessionData, refresh before access; SessionToStore has the pairs the other
  // way round.
  co_return SessionData{*refresh, *access, *refreshExpires, *accessExpires};
}

QCoro::Task<void> storeSessionIn(std::shared_ptr<SecureStorage> storage, SessionToStore session) {
  // The error is carried out of the handler because co_await is not allowed inside a catch block,
  // and the clean-up has to wait.
  std::exception_ptr failure;
  try {
    co_await storage->write(QString::fromLatin1(kRefreshTokenKey), session.refreshToken);
    co_await storage->write(QString::fromLatin1(kAccessTokenKey), session.accessToken);
    co_await storage->write(QString::fromLatin1(kRefreshExpiresAtKey), session.refreshExpiresAt);
    co_await storage->write(QString::fromLatin1(kAccessExpiresAtKey), session.accessExpiresAt);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // Half a session must not survive: a later read would pair old and new
  // credentials.
  try {
    for (const QString& key : sessionKeySet()) co_await storage->remove(key);
  } catch (...) {
  }
  // The caller gets the error of the failed write; an error from the clean-up is swallowed above.
  std::rethrow_exception(failure);
}

QCoro::Task<void> clearSessionIn(std::shared_ptr<SecureStorage> storage) {
  for (const QString& key : sessionKeySet()) co_await storage->remove(key);
}

}  // namespace

PlatformSecureVault::PlatformSecureVault(std::shared_ptr<SecureStorage> storage)
    : storage_(std::move(storage)) {}

// Coroutines still waiting hold their own copy of this flag's pointer, so they can read it after
// the members are gone.
PlatformSecureVault::~PlatformSecureVault() {
  *alive_ = false;
}

QCoro::Task<std::optional<QString>> PlatformSecureVault::read(QString key) {
  auto storage = storage_;
  co_return co_await storage->read(std::move(key));
}

QCoro::Task<void> PlatformSecureVault::write(QString key, QString value) {
  auto storage = storage_;
  auto alive = alive_;
  co_await storage->write(key, value);
  // Reached only when the store took the value, so a failed write leaves the cached id as it was.
  if (*alive && key == QLatin1String(kLocalDeviceIdKey)) {
    auto cached = std::make_shared<SharedResult<QString>>();
    cached->setValue(value);
    deviceId_ = std::move(cached);
  }
}

QCoro::Task<void> PlatformSecureVault::deleteKey(QString key) {
  auto storage = storage_;
  auto alive = alive_;
  co_await storage->remove(key);
  if (*alive && key == QLatin1String(kLocalDeviceIdKey)) deviceId_.reset();
}

QCoro::Task<std::optional<SessionData>> PlatformSecureVault::readSession() {
  auto storage = storage_;
  // The job is built in a statement of its own: g++ 12 mishandles
  // temporaries inside a co_await expression.
  auto job = [storage] { return readSessionFrom(storage); };
  co_return co_await sessionLock_.run(std::move(job));
}

QCoro::Task<void> PlatformSecureVault::storeSession(SessionToStore session) {
  auto storage = storage_;
  // The session is captured by value because the job may start only after earlier jobs have
  // finished.
  auto job = [storage, session] { return storeSessionIn(storage, session); };
  co_await sessionLock_.run(std::move(job));
}

QCoro::Task<void> PlatformSecureVault::clearSession() {
  auto storage = storage_;
  auto job = [storage] { return clearSessionIn(storage); };
  co_await sessionLock_.run(std::move(job));
}

// Returns the stored id trimmed without writing it back: "  dev-1 " yields "dev-1" and the store
// keeps its spaces. An absent or blank id is replaced by a new lower-case UUID.
QCoro::Task<QString> PlatformSecureVault::resolveDeviceId() {
  auto storage = storage_;
  auto alive = alive_;
  auto stored = co_await storage->read(QString::fromLatin1(kLocalDeviceIdKey));
  // The vault may have been destroyed while the store answered; storing the
  // fresh id goes through its members.
  if (!*alive) throw StateError(QStringLiteral("Secure vault is closed"));
  if (stored) {
    const QString trimmed = trimUnicode(*stored);
    if (!trimmed.isEmpty()) co_return trimmed;
  }
  const QString fresh = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
  // This write also sets deviceId_ to a completed result, before the resolution itself has
  // finished.
  co_await write(QString::fromLatin1(kLocalDeviceIdKey), fresh);
  co_return fresh;
}

QCoro::Task<QString> PlatformSecureVault::getOrCreateDeviceId() {
  if (deviceId_) {
    // The local copy keeps the result alive if a write or deletion replaces deviceId_ during the
    // wait.
    auto cached = deviceId_;
    co_return co_await cached->get();
  }
  auto mine =
      std::make_shared<SharedResult<QString>>(SharedResult<QString>::fromTask(resolveDeviceId()));
  // A resolution that already stored its id has set a completed cache; the
  // shared resolution stands in for it otherwise.
  if (!deviceId_) deviceId_ = mine;
  auto alive = alive_;
  try {
    co_return co_await mine->get();
  } catch (...) {
    // A failed resolution is dropped so that the next call tries again, but only if the cache
    // still holds it; a write of the key may have put a newer id there.
    if (*alive && deviceId_ == mine) deviceId_.reset();
    throw;
  }
}

const Provider<std::shared_ptr<SecureVault>> secureVaultProvider{
    "secureVaultProvider", [](Ref) -> std::shared_ptr<SecureVault> {
      throw UnimplementedError(QStringLiteral(
          "secureVaultProvider must be overridden with a platform-specific implementation"));
    }};

}  // namespace qm::client::secure_storage
