#pragma once
// The client module's one persistent store: session credentials, the local
// device id and every setting and cache, as strings under string keys, over
// the per-user secure storage.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {

class SecureStorage;

struct SessionData {
  QString refreshToken;
  QString accessToken;
  QString refreshExpiresAt;
  QString accessExpiresAt;
  bool operator==(const SessionData&) const = default;
};

struct SessionToStore {
  QString accessToken;
  QString refreshToken;
  QString accessExpiresAt;
  QString refreshExpiresAt;
};

inline constexpr char kRefreshTokenKey[] = "qm_refresh_token";
inline constexpr char kAccessTokenKey[] = "qm_access_token";
inline constexpr char kRefreshExpiresAtKey[] = "qm_refresh_expires_at";
inline constexpr char kAccessExpiresAtKey[] = "qm_access_expires_at";
inline constexpr char kLocalDeviceIdKey[] = "qm_local_device_id";

// The keys clearSession deletes, in its order.
const QStringList& sessionKeySet();

class SecureVault {
 public:
  virtual ~SecureVault() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  virtual QCoro::Task<void> deleteKey(QString key) = 0;
  virtual QCoro::Task<std::optional<SessionData>> readSession() = 0;
  virtual QCoro::Task<void> storeSession(SessionToStore session) = 0;
  virtual QCoro::Task<void> clearSession() = 0;
  virtual QCoro::Task<QString> getOrCreateDeviceId() = 0;
};

class PlatformSecureVault final : public SecureVault {
 public:
  explicit PlatformSecureVault(std::shared_ptr<SecureStorage> storage);
  ~PlatformSecureVault() override;

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> deleteKey(QString key) override;
  QCoro::Task<std::optional<SessionData>> readSession() override;
  QCoro::Task<void> storeSession(SessionToStore session) override;
  QCoro::Task<void> clearSession() override;
  QCoro::Task<QString> getOrCreateDeviceId() override;

 private:
  QCoro::Task<void> deleteSessionKeys();
  QCoro::Task<QString> resolveDeviceId();

  std::shared_ptr<SecureStorage> storage_;
  SerialQueue sessionLock_;
  // The device-id cache: one resolution that concurrent callers share.
  std::shared_ptr<SharedResult<QString>> deviceId_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The vault of the process; start-up overrides it with the platform's vault.
extern const Provider<std::shared_ptr<SecureVault>> secureVaultProvider;

}  // namespace qm::client::secure_storage
