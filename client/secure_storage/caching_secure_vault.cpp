#include "client/secure_storage/caching_secure_vault.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <map>
#include <utility>
#include <vector>

namespace qm::client::secure_storage {
namespace {

// The session's four keys in the order of SessionData's fields.
const std::array<QString, 4>& sessionFields() {
  static const std::array<QString, 4> keys = {
      QString::fromLatin1(kRefreshTokenKey), QString::fromLatin1(kAccessTokenKey),
      QString::fromLatin1(kRefreshExpiresAtKey), QString::fromLatin1(kAccessExpiresAtKey)};
  return keys;
}

}  // namespace

struct CachingSecureVault::Memory {
  struct Entry {
    // Present once the vault told what it holds: a value, or absence.
    std::optional<std::optional<QString>> known;
    // Moves on at the start and the end of every change and at every
    // forgetting: a read that saw it move while it waited is not kept.
    std::uint64_t changes = 0;
    int changing = 0;
  };
  std::map<QString, Entry> entries;

  const std::optional<QString>* known(const QString& key) const {
    const auto it = entries.find(key);
    if (it == entries.end() || !it->second.known) return nullptr;
    return &*it->second.known;
  }

  // The vault holds `value` (none: the key is absent) and nothing changes it
  // now: writing it again would change nothing.
  bool holds(const QString& key, const std::optional<QString>& value) const {
    const auto it = entries.find(key);
    return it != entries.end() && it->second.known && *it->second.known == value &&
           it->second.changing == 0;
  }

  std::uint64_t mark(const QString& key) { return entries[key].changes; }

  // Keeps what a read found, unless the key changed or is changing.
  void settle(const QString& key, std::uint64_t mark, const std::optional<QString>& value) {
    Entry& e = entries[key];
    if (e.changes == mark && e.changing == 0) e.known = value;
  }

  std::uint64_t begin(const QString& key) {
    Entry& e = entries[key];
    ++e.changing;
    return ++e.changes;
  }

  // A confirmed change is kept only when it was the last one started and no
  // other is under way: otherwise the order the vault saw is unknown.
  void end(const QString& key, std::uint64_t ticket, bool confirmed,
           const std::optional<QString>& value) {
    Entry& e = entries[key];
    --e.changing;
    const bool last = e.changes == ticket;
    ++e.changes;
    if (confirmed && last && e.changing == 0) {
      e.known = value;
    } else {
      e.known.reset();
    }
  }

  void forget(const QString& key) {
    Entry& e = entries[key];
    e.known.reset();
    ++e.changes;
  }

  void forgetAll() {
    for (auto& [key, e] : entries) {
      e.known.reset();
      ++e.changes;
    }
  }
};

CachingSecureVault::CachingSecureVault(std::shared_ptr<SecureVault> inner)
    : inner_(std::move(inner)), memory_(std::make_shared<Memory>()) {}

QCoro::Task<std::optional<QString>> CachingSecureVault::read(QString key) {
  auto memory = memory_;
  auto inner = inner_;
  if (const auto* known = memory->known(key)) co_return std::optional<QString>(*known);
  const std::uint64_t mark = memory->mark(key);
  auto pending = inner->read(key);
  std::optional<QString> value = co_await std::move(pending);
  memory->settle(key, mark, value);
  co_return value;
}

QCoro::Task<void> CachingSecureVault::write(QString key, QString value) {
  auto memory = memory_;
  auto inner = inner_;
  if (memory->holds(key, value)) co_return;
  const std::uint64_t ticket = memory->begin(key);
  try {
    auto pending = inner->write(key, value);
    co_await std::move(pending);
  } catch (...) {
    memory->end(key, ticket, false, std::nullopt);
    throw;
  }
  memory->end(key, ticket, true, value);
}

QCoro::Task<void> CachingSecureVault::deleteKey(QString key) {
  auto memory = memory_;
  auto inner = inner_;
  if (memory->holds(key, std::nullopt)) co_return;
  const std::uint64_t ticket = memory->begin(key);
  try {
    auto pending = inner->deleteKey(key);
    co_await std::move(pending);
  } catch (...) {
    memory->end(key, ticket, false, std::nullopt);
    throw;
  }
  memory->end(key, ticket, true, std::nullopt);
}

QCoro::Task<std::optional<SessionData>> CachingSecureVault::readSession() {
  auto memory = memory_;
  auto inner = inner_;
  const auto& keys = sessionFields();
  std::array<const std::optional<QString>*, 4> known{};
  bool allKnown = true;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    known[i] = memory->known(keys[i]);
    const auto it = memory->entries.find(keys[i]);
    allKnown = allKnown && known[i] && it->second.changing == 0;
  }
  if (allKnown) {
    if (!*known[0] || !*known[1] || !*known[2] || !*known[3]) co_return std::nullopt;
    co_return SessionData{**known[0], **known[1], **known[2], **known[3]};
  }
  std::array<std::uint64_t, 4> marks{};
  for (std::size_t i = 0; i < keys.size(); ++i) marks[i] = memory->mark(keys[i]);
  auto pending = inner->readSession();
  std::optional<SessionData> session = co_await std::move(pending);
  // An absent session does not say which of the keys is missing.
  if (session) {
    memory->settle(keys[0], marks[0], session->refreshToken);
    memory->settle(keys[1], marks[1], session->accessToken);
    memory->settle(keys[2], marks[2], session->refreshExpiresAt);
    memory->settle(keys[3], marks[3], session->accessExpiresAt);
  }
  co_return session;
}

QCoro::Task<void> CachingSecureVault::storeSession(SessionToStore session) {
  auto memory = memory_;
  auto inner = inner_;
  const auto& keys = sessionFields();
  const std::array<QString, 4> values = {session.refreshToken, session.accessToken,
                                         session.refreshExpiresAt, session.accessExpiresAt};
  std::array<std::uint64_t, 4> tickets{};
  for (std::size_t i = 0; i < keys.size(); ++i) tickets[i] = memory->begin(keys[i]);
  std::exception_ptr failure;
  try {
    auto pending = inner->storeSession(session);
    co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    memory->end(keys[i], tickets[i], !failure, values[i]);
  }
  if (!failure) co_return;
  // A failed store removes the whole session key set, as far as it can.
  for (const QString& key : sessionKeySet()) memory->forget(key);
  std::rethrow_exception(failure);
}

QCoro::Task<void> CachingSecureVault::clearSession() {
  auto memory = memory_;
  auto inner = inner_;
  const QStringList& keys = sessionKeySet();
  std::vector<std::uint64_t> tickets;
  tickets.reserve(static_cast<std::size_t>(keys.size()));
  for (const QString& key : keys) tickets.push_back(memory->begin(key));
  std::exception_ptr failure;
  try {
    auto pending = inner->clearSession();
    co_await std::move(pending);
  } catch (...) {
    failure = std::current_exception();
  }
  for (qsizetype i = 0; i < keys.size(); ++i) {
    memory->end(keys[i], tickets[static_cast<std::size_t>(i)], false, std::nullopt);
  }
  // Nothing remembered outlives the session it was read under.
  memory->forgetAll();
  if (failure) std::rethrow_exception(failure);
}

QCoro::Task<QString> CachingSecureVault::getOrCreateDeviceId() {
  auto memory = memory_;
  auto inner = inner_;
  const QString key = QString::fromLatin1(kLocalDeviceIdKey);
  // The vault may store a fresh id under the key; whatever it did is read
  // afresh the next time.
  const std::uint64_t ticket = memory->begin(key);
  try {
    auto pending = inner->getOrCreateDeviceId();
    QString id = co_await std::move(pending);
    memory->end(key, ticket, false, std::nullopt);
    co_return id;
  } catch (...) {
    memory->end(key, ticket, false, std::nullopt);
    throw;
  }
}

}  // namespace qm::client::secure_storage
