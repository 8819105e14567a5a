/*
 * Runs one qtkeychain job per operation and suspends the caller until the job's finished signal.
 * The job belongs to the coroutine, so its error and text can still be read after the wait. A
 * missing entry is an ordinary answer when reading or deleting; other errors become a
 * SecureStorageException whose text failureText builds.
 */
#include "client/secure_storage/keychain_storage.hpp"

#include <qt6keychain/keychain.h>
#include <QCoro/QCoroSignal>

namespace qm::client::secure_storage {
namespace {

// The keyring library is there but finds no secret service to talk to: no
// session bus, or no keyring daemon on it. For the person that is the same as
// having no secure storage at all.
bool serviceUnreachable(const QKeychain::Job& job) {
  // These cases arrive under the catch-all OtherError, so only the error text tells them apart;
  // the text of a more specific error is not searched.
  if (job.error() != QKeychain::OtherError) return false;
  const QString text = job.errorString();
  return text.contains(QLatin1String("D-Bus")) ||
         text.contains(QLatin1String("org.freedesktop.secrets"));
}

QString failureText(const QKeychain::Job& job, const QString& action, const QString& key) {
  // Both forms of a missing keyring share one message that names no key, because the cause is not
  // tied to the entry.
  if (job.error() == QKeychain::NoBackendAvailable || serviceUnreachable(job)) {
    return QStringLiteral("No secure storage is available for this user (") + job.errorString() +
           QStringLiteral("); values are never kept in plain text");
  }
  return QStringLiteral("Secure storage could not ") + action + QStringLiteral(" \"") + key +
         QStringLiteral("\": ") + job.errorString();
}

template <typename JobType>
std::unique_ptr<JobType> prepare(const QString& service, const QString& key) {
  auto job = std::make_unique<JobType>(service);
  // A job deletes itself after finishing by default, which would clash with the unique_ptr and
  // with reading its result after the wait.
  job->setAutoDelete(false);
  // Never let the library fall back to a plaintext file.
  job->setInsecureFallback(false);
  job->setKey(key);
  return job;
}

class KeychainStorage final : public SecureStorage {
 public:
  explicit KeychainStorage(QString service) : service_(std::move(service)) {}

  QCoro::Task<std::optional<QString>> read(QString key) override {
    auto job = prepare<QKeychain::ReadPasswordJob>(service_, key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
    if (job->error() != QKeychain::NoError) {
      throw SecureStorageException(failureText(*job, QStringLiteral("read"), key));
    }
    co_return job->textData();
  }

  QCoro::Task<void> write(QString key, QString value) override {
    auto job = prepare<QKeychain::WritePasswordJob>(service_, key);
    job->setTextData(value);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    if (job->error() != QKeychain::NoError) {
      throw SecureStorageException(failureText(*job, QStringLiteral("write"), key));
    }
  }

  QCoro::Task<void> remove(QString key) override {
    auto job = prepare<QKeychain::DeletePasswordJob>(service_, key);
    job->start();
    co_await qCoro(job.get(), &QKeychain::Job::finished);
    // Deleting a key that is not there counts as done, so a removal can be repeated.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
      throw SecureStorageException(failureText(*job, QStringLiteral("delete"), key));
    }
  }

 private:
  QString service_;
};

}  // namespace

std::unique_ptr<SecureStorage> makeKeychainStorage(QString service) {
  return std::make_unique<KeychainStorage>(std::move(service));
}

}  // namespace qm::client::secure_storage
