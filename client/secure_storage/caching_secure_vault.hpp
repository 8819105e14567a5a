#pragma once
// The process's vault with a memory in front: every value read or written
// through it is kept, so a repeated read of a key answers without a round
// trip to the keyring, which costs tens of milliseconds on a busy desktop.
//
// A write of the value the vault is known to hold, or a deletion of a key it
// is known to lack, changes nothing and is not sent again.
//
// The memory holds only what the vault itself holds. It takes a value after
// the vault confirmed it (a read's answer, a completed write or deletion); a
// failed write or deletion forgets the key, so the next read asks the vault
// what it really has. A read that raced a change of its key is passed on but
// not kept. Clearing the session forgets everything. This stays true only
// while every reader and writer of the keys in this process goes through the
// one instance, which the start-up installs as the process's vault.

#include <memory>

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::secure_storage {

class CachingSecureVault final : public SecureVault {
 public:
  explicit CachingSecureVault(std::shared_ptr<SecureVault> inner);

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> deleteKey(QString key) override;
  QCoro::Task<std::optional<SessionData>> readSession() override;
  QCoro::Task<void> storeSession(SessionToStore session) override;
  QCoro::Task<void> clearSession() override;
  QCoro::Task<QString> getOrCreateDeviceId() override;

 private:
  struct Memory;

  std::shared_ptr<SecureVault> inner_;
  // Shared with the calls under way, which may outlive the vault.
  std::shared_ptr<Memory> memory_;
};

}  // namespace qm::client::secure_storage
