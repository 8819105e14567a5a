#pragma once
// The person's own server profiles as connection coordination uses them,
// until the private-servers subsystem fills it: kept in memory, every
// operation run one at a time on the repository's serial queue.

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "client/app/features/private_servers/private_server_profile.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"

namespace qm::client::private_servers {

class PrivateServerRepository {
 public:
  explicit PrivateServerRepository(QList<PrivateServerProfile> profiles = {});

  QCoro::Task<QList<PrivateServerProfile>> list();
  QCoro::Task<std::optional<PrivateServerProfile>> getSelected();
  // An unknown id fails with StateError; none clears the selection (a
  // managed location replaces a private server).
  QCoro::Task<void> select(std::optional<QString> profileId);
  // Deleting the selected profile clears the selection; an unknown id fails
  // with StateError.
  QCoro::Task<void> remove(QString profileId);

 private:
  SerialQueue queue_;
  QList<PrivateServerProfile> profiles_;
  std::optional<QString> selectedId_;
};

extern const Provider<std::shared_ptr<PrivateServerRepository>> privateServerRepositoryProvider;
// The selected profile; the coordinator invalidates it after select and delete.
extern const AsyncProvider<std::optional<PrivateServerProfile>> selectedPrivateServerProvider;

}  // namespace qm::client::private_servers
