#pragma once
// A vault that answers at once, for tests on virtual time (the platform
// vault's storage answers on the event loop, which virtual time does not run).
// Failure switches let a test make one chosen operation on one key fail, once
// or every time, the way a locked or missing keyring fails. The session entry
// behaves as the platform vault's: the same four keys, read, written and
// deleted one by one in the same orders, each through the switches, and
// every operation on a key is recorded in `operations`. A write can also be
// held at a gate, to cut a writer between two of its writes.

#include <QString>

#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "client/core/async.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"
#include "client/secure_storage/secure_storage.hpp"

namespace qm::client::secure_storage::testing {

enum class VaultOp { read, write, deleteKey };

class MemoryVault final : public SecureVault {
 public:
  std::map<QString, QString> values;
  // Every operation asked for, in order, including failed ones.
  std::vector<std::pair<VaultOp, QString>> operations;

  // The keys of `operations` of kind `op`, in order.
  std::vector<QString> keysOf(VaultOp op) const {
    std::vector<QString> keys;
    for (const auto& [kind, key] : operations) {
      if (kind == op) keys.push_back(key);
    }
    return keys;
  }

  // The next `op` on `key` throws SecureStorageException; later ones succeed.
  void failOnce(VaultOp op, const QString& key) { once_.insert({op, key}); }
  // Every `op` on `key` throws until clearFailures().
  void failAlways(VaultOp op, const QString& key) { always_.insert({op, key}); }
  void clearFailures() {
    once_.clear();
    always_.clear();
  }
  // The next write of `key` waits until `gate` completes, then runs.
  void holdWriteOnce(const QString& key, SharedResult<void> gate) {
    holds_.insert_or_assign(key, std::move(gate));
  }

  QCoro::Task<std::optional<QString>> read(QString key) override { co_return readNow(key); }
  QCoro::Task<void> write(QString key, QString value) override {
    if (const auto held = holds_.find(key); held != holds_.end()) {
      const SharedResult<void> gate = held->second;
      holds_.erase(held);
      co_await gate.get();
    }
    writeNow(key, value);
  }
  QCoro::Task<void> deleteKey(QString key) override {
    deleteNow(key);
    co_return;
  }
  QCoro::Task<std::optional<SessionData>> readSession() override {
    auto refresh = readNow(QString::fromLatin1(kRefreshTokenKey));
    auto access = readNow(QString::fromLatin1(kAccessTokenKey));
    auto refreshExpires = readNow(QString::fromLatin1(kRefreshExpiresAtKey));
    auto accessExpires = readNow(QString::fromLatin1(kAccessExpiresAtKey));
    if (!refresh || !access || !refreshExpires || !accessExpires) co_return std::nullopt;
    co_return SessionData{*refresh, *access, *refreshExpires, *accessExpires};
  }
  QCoro::Task<void> storeSession(SessionToStore session) override {
    try {
      writeNow(QString::fromLatin1(kRefreshTokenKey), session.refreshToken);
      writeNow(QString::fromLatin1(kAccessTokenKey), session.accessToken);
      writeNow(QString::fromLatin1(kRefreshExpiresAtKey), session.refreshExpiresAt);
      writeNow(QString::fromLatin1(kAccessExpiresAtKey), session.accessExpiresAt);
    } catch (...) {
      try {
        for (const QString& key : sessionKeySet()) deleteNow(key);
      } catch (...) {
      }
      throw;
    }
    co_return;
  }
  QCoro::Task<void> clearSession() override {
    for (const QString& key : sessionKeySet()) deleteNow(key);
    co_return;
  }
  QCoro::Task<QString> getOrCreateDeviceId() override {
    const QString key = QString::fromLatin1(kLocalDeviceIdKey);
    if (auto stored = readNow(key); stored && !stored->trimmed().isEmpty()) {
      co_return stored->trimmed();
    }
    writeNow(key, QStringLiteral("device-1"));
    co_return QStringLiteral("device-1");
  }

 private:
  std::optional<QString> readNow(const QString& key) {
    failIfArmed(VaultOp::read, key);
    const auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  void writeNow(const QString& key, const QString& value) {
    failIfArmed(VaultOp::write, key);
    values[key] = value;
  }
  void deleteNow(const QString& key) {
    failIfArmed(VaultOp::deleteKey, key);
    values.erase(key);
  }
  void failIfArmed(VaultOp op, const QString& key) {
    operations.emplace_back(op, key);
    const std::pair<VaultOp, QString> entry{op, key};
    if (once_.erase(entry) > 0 || always_.count(entry) > 0) {
      throw SecureStorageException(QStringLiteral("memory vault: injected failure on ") + key);
    }
  }

  std::set<std::pair<VaultOp, QString>> once_;
  std::set<std::pair<VaultOp, QString>> always_;
  std::map<QString, SharedResult<void>> holds_;
};

}  // namespace qm::client::secure_storage::testing
