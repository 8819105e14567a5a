#pragma once
// The per-user encrypted store of string values by key that the secure vault
// is built on. Every operation is asynchronous and may fail.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "client/core/client_error.hpp"

namespace qm::client::secure_storage {

class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The stored value, or none when the key is absent.
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<void> write(QString key, QString value) = 0;
  // Deleting an absent key succeeds.
  virtual QCoro::Task<void> remove(QString key) = 0;
};

// A failure of the store (no store for this user, access refused, ...).
class SecureStorageException : public ClientException {
 public:
  using ClientException::ClientException;
  QString typeName() const override { return QStringLiteral("SecureStorageException"); }
};

}  // namespace qm::client::secure_storage
