#pragma once
// The person's own server profiles and which of them is selected, kept as
// one JSON record in the secure vault (profiles hold private keys, so they
// never go to a plain file). The repository is that record's only writer:
// every operation reads the record, changes it in memory and writes it back,
// one operation at a time on the repository's queue, so two saves, or a save
// and a delete, started back to back never lose each other's change. A
// record that cannot be read is reported, never repaired or overwritten.

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "client/app/features/private_servers/domain/private_server_profile.hpp"
#include "client/core/async.hpp"
#include "client/core/client_error.hpp"
#include "client/core/provider.hpp"

namespace qm::client::secure_storage {
class SecureVault;
}

namespace qm::client::private_servers {

inline constexpr char kPrivateServerProfilesKey[] = "private_server_profiles_v1";
inline constexpr qsizetype kMaxPrivateServerProfiles = 30;
inline constexpr qsizetype kMaxPrivateServerRecordSize = 524288;

// The record cannot be read, is invalid, or the vault failed.
class PrivateServerStorageException : public ClientException {
 public:
  PrivateServerStorageException();
  QString typeName() const override;
};

// A write would exceed 30 profiles or 512 KiB.
class PrivateServerLimitException : public ClientException {
 public:
  PrivateServerLimitException();
  QString typeName() const override;
};

struct PrivateServerRecord {
  QList<PrivateServerProfile> profiles;
  std::optional<QString> selectedProfileId;
};

// The stored text's reader: throws PrivateServerStorageException for any
// violation, a profile that fails today's checks included.
PrivateServerRecord decodePrivateServerRecord(const QString& text);
// {"schema":1,"profiles":[...],"selected_profile_id":...} as compact JSON;
// throws PrivateServerLimitException above 512 KiB of UTF-8.
QString encodePrivateServerRecord(const PrivateServerRecord& record);

class PrivateServerRepository {
 public:
  explicit PrivateServerRepository(std::shared_ptr<secure_storage::SecureVault> vault);
  // Holds these profiles in memory instead of the vault, as they are: for
  // the tests of callers that only select, read and delete.
  explicit PrivateServerRepository(QList<PrivateServerProfile> profiles = {});

  QCoro::Task<QList<PrivateServerProfile>> list();
  QCoro::Task<std::optional<PrivateServerProfile>> getSelected();
  // None clears the selection; an id that names no stored profile fails with
  // PrivateServerStorageException.
  QCoro::Task<void> select(std::optional<QString> profileId);
  // Replaces the profile with the same id in place, else appends it; a 31st
  // profile fails with PrivateServerLimitException. The selection is kept.
  QCoro::Task<void> save(PrivateServerProfile profile);
  // An unknown id fails with PrivateServerStorageException, an invalid name
  // with PrivateServerImportException (invalidField).
  QCoro::Task<void> rename(QString profileId, QString name);
  // Removes every profile with that id and clears the selection when it was
  // that id; an unknown id rewrites the record unchanged.
  QCoro::Task<void> remove(QString profileId);

  struct Store;

 private:
  std::shared_ptr<Store> store_;
  SerialQueue queue_;
};

extern const Provider<std::shared_ptr<PrivateServerRepository>> privateServerRepositoryProvider;
// The selected profile. It does not follow writes: whoever changes the
// selection or deletes a profile invalidates it.
extern const AsyncProvider<std::optional<PrivateServerProfile>> selectedPrivateServerProvider;

}  // namespace qm::client::private_servers
