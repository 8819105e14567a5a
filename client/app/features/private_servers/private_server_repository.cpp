/*
 * Keeps the profiles and the selected id in memory and puts each operation on queue_, so a lookup
 * and the change that follows it are not interleaved with another operation. The selection is
 * stored as an id and resolved against the list when read. Two providers expose the repository and
 * its current selection.
 */
#include "client/app/features/private_servers/private_server_repository.hpp"

#include "client/core/errors.hpp"

namespace qm::client::private_servers {
namespace {

// Gives the first match, or -1, which callers must check before indexing.
qsizetype indexOf(const QList<PrivateServerProfile>& profiles, const QString& id) {
  for (qsizetype i = 0; i < profiles.size(); ++i) {
    if (profiles[i].id == id) return i;
  }
  return -1;
}

}  // namespace

PrivateServerRepository::PrivateServerRepository(QList<PrivateServerProfile> profiles)
    : profiles_(std::move(profiles)) {}

QCoro::Task<QList<PrivateServerProfile>> PrivateServerRepository::list() {
  // The queued closures hold a raw `this`, so the repository must outlive the operations waiting
  // on its queue.
  co_return co_await queue_.run([this]() -> QCoro::Task<QList<PrivateServerProfile>> {
    co_return QList<PrivateServerProfile>(profiles_);
  });
}

QCoro::Task<std::optional<PrivateServerProfile>> PrivateServerRepository::getSelected() {
  co_return co_await queue_.run([this]() -> QCoro::Task<std::optional<PrivateServerProfile>> {
    if (!selectedId_) co_return std::nullopt;
    const qsizetype i = indexOf(profiles_, *selectedId_);
    if (i < 0) co_return std::nullopt;
    co_return std::optional<PrivateServerProfile>(profiles_[i]);
  });
}

QCoro::Task<void> PrivateServerRepository::select(std::optional<QString> profileId) {
  co_await queue_.run([this, profileId]() -> QCoro::Task<void> {
    if (!profileId) {
      selectedId_.reset();
      co_return;
    }
    // Checked before the assignment, so a failed select leaves the earlier selection in place.
    if (indexOf(profiles_, *profileId) < 0) {
      throw StateError(QStringLiteral("Unknown private server profile"));
    }
    selectedId_ = profileId;
    co_return;
  });
}

QCoro::Task<void> PrivateServerRepository::remove(QString profileId) {
  co_await queue_.run([this, profileId]() -> QCoro::Task<void> {
    const qsizetype i = indexOf(profiles_, profileId);
    if (i < 0) throw StateError(QStringLiteral("Unknown private server profile"));
    profiles_.removeAt(i);
    // An empty selection never equals an id, so deleting another profile leaves the selection
    // alone.
    if (selectedId_ == profileId) selectedId_.reset();
    co_return;
  });
}

const Provider<std::shared_ptr<PrivateServerRepository>> privateServerRepositoryProvider{
    "privateServerRepositoryProvider",
    [](Ref) { return std::make_shared<PrivateServerRepository>(); }};

const AsyncProvider<std::optional<PrivateServerProfile>> selectedPrivateServerProvider{
    "selectedPrivateServerProvider",
    [](Ref ref) -> QCoro::Task<std::optional<PrivateServerProfile>> {
      // The local shared pointer keeps the repository alive while getSelected() waits for its
      // turn.
      const auto repository = ref.watch(privateServerRepositoryProvider);
      co_return co_await repository->getSelected();
    }};

}  // namespace qm::client::private_servers
