#pragma once
// A secure storage held in memory, for tests: every operation completes on a
// later turn of the event loop, as the real store does, records itself, and
// can be told to fail.

#include <QString>
#include <QStringList>

#include <map>
#include <optional>

#include "client/secure_storage/secure_storage.hpp"

namespace qm::client::secure_storage {

class InMemorySecureStorage final : public SecureStorage {
 public:
  enum class Operation { read, write, remove };

  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<void> write(QString key, QString value) override;
  QCoro::Task<void> remove(QString key) override;

  // The `skip`+1-th following call of `op` (on `key` when given) fails.
  void failOnce(Operation op, std::optional<QString> key = std::nullopt, int skip = 0);

  std::map<QString, QString> values;
  // "read <key>", "write <key>", "delete <key>" in call order.
  QStringList calls;

 private:
  struct Failure {
    Operation op;
    std::optional<QString> key;
    int skip;
  };
  void maybeFail(Operation op, const QString& key);
  std::vector<Failure> failures_;
};

}  // namespace qm::client::secure_storage
