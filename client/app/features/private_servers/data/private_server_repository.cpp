/*
 * Runs each public call as a queued coroutine over a shared store. The public methods only capture
 * the store and their arguments; the Op functions read the record, change it and write it back
 * through readRecord and writeRecord, which choose between vault and memory. Decoding and encoding
 * check the stored form, and a failure in either stops an operation before the vault is written.
 * An operation that bypassed the queue could fall between another's read and write and lose a
 * change.
 */
#include "client/app/features/private_servers/data/private_server_repository.hpp"

#include <set>
#include <string>

#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::private_servers {

using Json = nlohmann::ordered_json;

// Held by shared_ptr and captured by each queued operation, so an operation under way does not
// depend on the repository object staying alive.
struct PrivateServerRepository::Store {
  std::shared_ptr<secure_storage::SecureVault> vault;
  // Without a vault the record lives here, unchecked.
  PrivateServerRecord memory;
};

namespace {

using Store = PrivateServerRepository::Store;

// Gives the first match, or -1 when there is none. Decoded records have unique ids; profiles
// handed to the in-memory constructor are not checked for that.
qsizetype indexOf(const QList<PrivateServerProfile>& profiles, const QString& id) {
  for (qsizetype i = 0; i < profiles.size(); ++i) {
    if (profiles[i].id == id) return i;
  }
  return -1;
}

// The store is taken by value, so the coroutine frame keeps it alive across the await.
QCoro::Task<PrivateServerRecord> readRecord(std::shared_ptr<Store> store) {
  if (!store->vault) {
    // A copy: the task's result moves from what it is given.
    PrivateServerRecord copy = store->memory;
    co_return copy;
  }
  std::optional<QString> text;
  try {
    text = co_await store->vault->read(QString::fromLatin1(kPrivateServerProfilesKey));
  } catch (const std::exception&) {
    throw PrivateServerStorageException();
  }
  // An absent key means nothing was saved yet and gives an empty record, unlike an unreadable
  // text, which throws.
  if (!text) co_return PrivateServerRecord{};
  co_return decodePrivateServerRecord(*text);
}

QCoro::Task<void> writeRecord(std::shared_ptr<Store> store, PrivateServerRecord record) {
  if (!store->vault) {
    store->memory = std::move(record);
    co_return;
  }
  // Encoded before the vault is touched and outside the try, so a record that is too large leaves
  // the stored one as it was and keeps its own exception type.
  const QString text = encodePrivateServerRecord(record);
  try {
    co_await store->vault->write(QString::fromLatin1(kPrivateServerProfilesKey), text);
  } catch (const std::exception&) {
    throw PrivateServerStorageException();
  }
}

QCoro::Task<QList<PrivateServerProfile>> listOp(std::shared_ptr<Store> store) {
  co_return (co_await readRecord(store)).profiles;
}

QCoro::Task<std::optional<PrivateServerProfile>> selectedOp(std::shared_ptr<Store> store) {
  const PrivateServerRecord record = co_await readRecord(store);
  if (!record.selectedProfileId) co_return std::nullopt;
  const qsizetype i = indexOf(record.profiles, *record.selectedProfileId);
  if (i < 0) co_return std::nullopt;
  co_return record.profiles[i];
}

QCoro::Task<void> selectOp(std::shared_ptr<Store> store, std::optional<QString> id) {
  PrivateServerRecord record = co_await readRecord(store);
  // Checked before writing: a selection without its profile would make decoding refuse the whole
  // record at the next read.
  if (id && indexOf(record.profiles, *id) < 0) throw PrivateServerStorageException();
  record.selectedProfileId = std::move(id);
  co_await writeRecord(store, std::move(record));
}

QCoro::Task<void> saveOp(std::shared_ptr<Store> store, PrivateServerProfile profile) {
  PrivateServerRecord record = co_await readRecord(store);
  const qsizetype i = indexOf(record.profiles, profile.id);
  if (i >= 0) {
    record.profiles[i] = std::move(profile);
  } else {
    // Only an append can hit the limit. With 30 profiles stored, saving one of them again still
    // works.
    if (record.profiles.size() >= kMaxPrivateServerProfiles) throw PrivateServerLimitException();
    record.profiles.append(std::move(profile));
  }
  co_await writeRecord(store, std::move(record));
}

QCoro::Task<void> renameOp(std::shared_ptr<Store> store, QString id, QString name) {
  PrivateServerRecord record = co_await readRecord(store);
  const qsizetype i = indexOf(record.profiles, id);
  if (i < 0) throw PrivateServerStorageException();
  // An invalid name throws here, before anything is written.
  record.profiles[i] = record.profiles[i].renamed(name);
  co_await writeRecord(store, std::move(record));
}

QCoro::Task<void> removeOp(std::shared_ptr<Store> store, QString id) {
  PrivateServerRecord record = co_await readRecord(store);
  record.profiles.removeIf([&id](const PrivateServerProfile& p) { return p.id == id; });
  // Has to go into the same write as the removal, since decoding refuses a selected id that has no
  // profile.
  if (record.selectedProfileId == id) record.selectedProfileId.reset();
  co_await writeRecord(store, std::move(record));
}

}  // namespace

PrivateServerStorageException::PrivateServerStorageException()
    : ClientException(QStringLiteral("Private server secure storage unavailable")) {}

QString PrivateServerStorageException::typeName() const {
  return QStringLiteral("PrivateServerStorageException");
}

PrivateServerLimitException::PrivateServerLimitException()
    : ClientException(QStringLiteral("Private server profile limit reached")) {}

QString PrivateServerLimitException::typeName() const {
  return QStringLiteral("PrivateServerLimitException");
}

// Any deviation throws instead of being skipped or repaired, because the next write would replace
// the text and lose whatever had been ignored.
PrivateServerRecord decodePrivateServerRecord(const QString& text) {
  // Characters first, so an oversized text is refused before it is encoded.
  if (text.size() > kMaxPrivateServerRecordSize) throw PrivateServerStorageException();
  const QByteArray utf8 = text.toUtf8();
  // The byte count can exceed the character count: 300000 Cyrillic letters pass the first check
  // but take 600000 bytes, above 524288.
  if (utf8.size() > kMaxPrivateServerRecordSize) throw PrivateServerStorageException();
  // With exceptions turned off, a syntax error comes back as a discarded value, tested on the next
  // line.
  const Json json = Json::parse(utf8.constData(), utf8.constData() + utf8.size(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) throw PrivateServerStorageException();
  for (const auto& [key, value] : json.items()) {
    (void)value;
    // The encoder writes only these three keys, so an unknown one would vanish at the next save.
    if (key != "schema" && key != "profiles" && key != "selected_profile_id") {
      throw PrivateServerStorageException();
    }
  }
  // Presence is tested before each lookup, because operator[] on a const object must not be given
  // a missing key. The integer test refuses 1.0, which would compare equal to 1.
  if (!json.contains("schema") || !json["schema"].is_number_integer() || json["schema"] != 1 ||
      !json.contains("profiles") || !json["profiles"].is_array()) {
    throw PrivateServerStorageException();
  }
  PrivateServerRecord record;
  // An absent key and an explicit null both mean that nothing is selected.
  if (json.contains("selected_profile_id") && !json["selected_profile_id"].is_null()) {
    if (!json["selected_profile_id"].is_string()) throw PrivateServerStorageException();
    record.selectedProfileId =
        QString::fromStdString(json["selected_profile_id"].get<std::string>());
  }
  if (json["profiles"].size() > static_cast<std::size_t>(kMaxPrivateServerProfiles)) {
    throw PrivateServerStorageException();
  }
  std::set<QString> ids;
  for (const Json& entry : json["profiles"]) {
    if (!entry.is_object()) throw PrivateServerStorageException();
    try {
      record.profiles.append(PrivateServerProfile::fromJson(entry));
    } catch (const std::exception&) {
      throw PrivateServerStorageException();
    }
    ids.insert(record.profiles.back().id);
  }
  // The set drops repeats: three profiles of which two share an id leave two ids, and 2 != 3
  // refuses the record.
  if (ids.size() != static_cast<std::size_t>(record.profiles.size())) {
    throw PrivateServerStorageException();
  }
  if (record.selectedProfileId && ids.count(*record.selectedProfileId) == 0) {
    throw PrivateServerStorageException();
  }
  return record;
}

QString encodePrivateServerRecord(const PrivateServerRecord& record) {
  Json json = Json::object();
  json["schema"] = 1;
  json["profiles"] = Json::array();
  for (const PrivateServerProfile& profile : record.profiles) {
    json["profiles"].push_back(profile.toJson());
  }
  json["selected_profile_id"] =
      record.selectedProfileId ? Json(record.selectedProfileId->toStdString()) : Json(nullptr);
  const std::string text = json.dump();
  // Counts UTF-8 bytes against the same limit as the decoder, so a text accepted here is not
  // refused for its size when read back.
  if (text.size() > static_cast<std::size_t>(kMaxPrivateServerRecordSize)) {
    throw PrivateServerLimitException();
  }
  return QString::fromStdString(text);
}

PrivateServerRepository::PrivateServerRepository(std::shared_ptr<secure_storage::SecureVault> vault)
    : store_(std::make_shared<Store>(Store{std::move(vault), {}})) {}

// The null vault is what sends reads and writes to the in-memory record, which starts with nothing
// selected.
PrivateServerRepository::PrivateServerRepository(QList<PrivateServerProfile> profiles)
    : store_(std::make_shared<Store>(Store{nullptr, {std::move(profiles), std::nullopt}})) {}

QCoro::Task<QList<PrivateServerProfile>> PrivateServerRepository::list() {
  // The lambda copies store_ instead of capturing this, since it may have to wait its turn in the
  // queue.
  return queue_.run([store = store_] { return listOp(store); });
}

QCoro::Task<std::optional<PrivateServerProfile>> PrivateServerRepository::getSelected() {
  return queue_.run([store = store_] { return selectedOp(store); });
}

QCoro::Task<void> PrivateServerRepository::select(std::optional<QString> profileId) {
  return queue_.run([store = store_, profileId] { return selectOp(store, profileId); });
}

QCoro::Task<void> PrivateServerRepository::save(PrivateServerProfile profile) {
  return queue_.run([store = store_, profile] { return saveOp(store, profile); });
}

QCoro::Task<void> PrivateServerRepository::rename(QString profileId, QString name) {
  return queue_.run([store = store_, profileId, name] { return renameOp(store, profileId, name); });
}

QCoro::Task<void> PrivateServerRepository::remove(QString profileId) {
  return queue_.run([store = store_, profileId] { return removeOp(store, profileId); });
}

const Provider<std::shared_ptr<PrivateServerRepository>> privateServerRepositoryProvider{
    "privateServerRepositoryProvider", [](Ref ref) {
      return std::make_shared<PrivateServerRepository>(
          ref.watch(secure_storage::secureVaultProvider));
    }};

const AsyncProvider<std::optional<PrivateServerProfile>> selectedPrivateServerProvider{
    "selectedPrivateServerProvider",
    [](Ref ref) -> QCoro::Task<std::optional<PrivateServerProfile>> {
      const auto repository = ref.watch(privateServerRepositoryProvider);
      // The local pointer keeps the repository, and with it the queue, alive until the answer
      // arrives.
      co_return co_await repository->getSelected();
    }};

}  // namespace qm::client::private_servers
