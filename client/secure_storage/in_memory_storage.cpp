/*
 * Each operation records itself, yields one event-loop turn, then checks for an armed failure and
 * only then touches the values. A failing call is thus still listed in calls but leaves the stored
 * values as they were.
 */
#include "client/secure_storage/in_memory_storage.hpp"

#include <QCoro/QCoroTimer>
#include <QTimer>

namespace qm::client::secure_storage {
namespace {

// One turn of the event loop, so callers never see an answer inside their call.
QCoro::Task<void> nextTurn() {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(0);
  co_await timer;
}

}  // namespace

void InMemorySecureStorage::failOnce(Operation op, std::optional<QString> key, int skip) {
  failures_.push_back({op, std::move(key), skip});
}

// Only the first matching entry counts for a call. With skip 2, two matching calls lower it to 0
// and pass, and the third removes the entry and throws, so later calls succeed again unless
// another entry matches.
void InMemorySecureStorage::maybeFail(Operation op, const QString& key) {
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op || (it->key && *it->key != key)) continue;
    if (it->skip > 0) {
      --it->skip;
      return;
    }
    failures_.erase(it);
    throw SecureStorageException(QStringLiteral("store refused ") + key);
  }
}

QCoro::Task<std::optional<QString>> InMemorySecureStorage::read(QString key) {
  calls << QStringLiteral("read ") + key;
  co_await nextTurn();
  maybeFail(Operation::read, key);
  const auto it = values.find(key);
  if (it == values.end()) co_return std::nullopt;
  co_return QString(it->second);  // a copy; the stored value stays
}

QCoro::Task<void> InMemorySecureStorage::write(QString key, QString value) {
  calls << QStringLiteral("write ") + key;
  co_await nextTurn();
  maybeFail(Operation::write, key);
  values[key] = value;
}

QCoro::Task<void> InMemorySecureStorage::remove(QString key) {
  calls << QStringLiteral("delete ") + key;
  co_await nextTurn();
  maybeFail(Operation::remove, key);
  values.erase(key);
}

}  // namespace qm::client::secure_storage
