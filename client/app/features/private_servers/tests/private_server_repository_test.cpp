#include "client/app/features/private_servers/private_server_repository.hpp"

#include <gtest/gtest.h>

#include "client/core/errors.hpp"
#include "client/core/testing/client_test.hpp"

namespace qm::client::private_servers {
namespace {

using client::testing::runTask;

PrivateServerProfile profile(const char* id) {
  PrivateServerProfile p;
  p.id = QString::fromLatin1(id);
  p.name = p.id;
  p.protocolWireName = QStringLiteral("wireguard");
  return p;
}

TEST(PrivateServerRepositoryTest, SelectAndDeleteRunInOrder) {
  PrivateServerRepository repository({profile("a"), profile("b")});
  // Queued behind each other: the read sees the select started before it.
  auto selected = SharedResult<void>::fromTask(repository.select(QStringLiteral("b")));
  auto read = SharedResult<std::optional<PrivateServerProfile>>::fromTask(repository.getSelected());
  auto removed = SharedResult<void>::fromTask(repository.remove(QStringLiteral("b")));
  auto after =
      SharedResult<std::optional<PrivateServerProfile>>::fromTask(repository.getSelected());
  runTask(removed.get());
  ASSERT_TRUE(runTask(read.get()).has_value());
  EXPECT_EQ(runTask(read.get())->id, QStringLiteral("b"));
  EXPECT_FALSE(runTask(after.get()).has_value());
  EXPECT_EQ(runTask(repository.list()).size(), 1);

  EXPECT_THROW(runTask(repository.select(QStringLiteral("missing"))), StateError);
  EXPECT_THROW(runTask(repository.remove(QStringLiteral("missing"))), StateError);
  // A failed job does not stop the next one.
  runTask(repository.select(QStringLiteral("a")));
  EXPECT_EQ(runTask(repository.getSelected())->id, QStringLiteral("a"));
  // None clears the selection.
  runTask(repository.select(std::nullopt));
  EXPECT_FALSE(runTask(repository.getSelected()).has_value());
}

TEST(PrivateServerRepositoryTest, SelectedProviderFollowsInvalidation) {
  auto repository =
      std::make_shared<PrivateServerRepository>(QList<PrivateServerProfile>{profile("a")});
  ProviderContainer container({privateServerRepositoryProvider.overrideWithValue(repository)});
  EXPECT_FALSE(runTask(container.future(selectedPrivateServerProvider)).has_value());
  runTask(repository->select(QStringLiteral("a")));
  container.invalidate(selectedPrivateServerProvider);
  EXPECT_EQ(runTask(container.future(selectedPrivateServerProvider))->id, QStringLiteral("a"));
  container.dispose();
}

}  // namespace
}  // namespace qm::client::private_servers
