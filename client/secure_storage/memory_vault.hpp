#pragma once
// A vault that answers at once, for tests on virtual time (the platform
// vault's storage answers on the event loop, which virtual time does not run).
// Failure switches let a test make one chosen operation on one key fail, once
// or every time, the way a locked or missing keyring fails.

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/secure_storage/secure_storage.hpp"

namespace qm::client::secure_storage::testing {

enum class VaultOp { read, write, deleteKey };

class MemoryVault final : public SecureVault {
 public:
  std::map<QString, QString> values;

  // The next `op` on `key` throws SecureStorageException; later ones succeed.
  void failOnce(VaultOp op, const QString& key) { once_.insert({op, key}); }
  // Every `op` on `key` throws until clearFailures().
  void failAlways(VaultOp op, const QString& key) { always_.insert({op, key}); }
  void clearFailures() {
    once_.clear();
    always_.clear();
  }

  QCoro::Task<std::optional<QString>> read(QString key) override {
    failIfArmed(VaultOp::read, key);
    const auto it = values.find(key);
    co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    failIfArmed(VaultOp::write, key);
    values[key] = value;
    co_return;
  }
  QCoro::Task<void> deleteKey(QString key) override {
    failIfArmed(VaultOp::deleteKey, key);
    values.erase(key);
    co_return;
  }
  QCoro::Task<std::optional<SessionData>> readSession() override { co_return std::nullopt; }
  QCoro::Task<void> storeSession(SessionToStore) override { co_return; }
  QCoro::Task<void> clearSession() override { co_return; }
  QCoro::Task<QString> getOrCreateDeviceId() override { co_return QStringLiteral("device-1"); }

 private:
  void failIfArmed(VaultOp op, const QString& key) {
    const std::pair<VaultOp, QString> entry{op, key};
    if (once_.erase(entry) > 0 || always_.count(entry) > 0) {
      throw SecureStorageException(QStringLiteral("memory vault: injected failure on ") + key);
    }
  }

  std::set<std::pair<VaultOp, QString>> once_;
  std::set<std::pair<VaultOp, QString>> always_;
};

}  // namespace qm::client::secure_storage::testing
