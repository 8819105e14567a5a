#pragma once
// A vault that answers at once, for tests on virtual time (the platform
// vault's storage answers on the event loop, which virtual time does not run).

#include <QString>

#include <map>
#include <optional>

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::secure_storage::testing {

class MemoryVault final : public SecureVault {
 public:
  std::map<QString, QString> values;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    const auto it = values.find(key);
    co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
  }
  QCoro::Task<void> write(QString key, QString value) override {
    values[key] = value;
    co_return;
  }
  QCoro::Task<void> deleteKey(QString key) override {
    values.erase(key);
    co_return;
  }
  QCoro::Task<std::optional<SessionData>> readSession() override { co_return std::nullopt; }
  QCoro::Task<void> storeSession(SessionToStore) override { co_return; }
  QCoro::Task<void> clearSession() override { co_return; }
  QCoro::Task<QString> getOrCreateDeviceId() override { co_return QStringLiteral("device-1"); }
};

}  // namespace qm::client::secure_storage::testing
