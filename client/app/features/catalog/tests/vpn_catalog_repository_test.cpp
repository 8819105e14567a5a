// The catalogue repository's session guard: a recent location is recorded
// only while the signed-in session is the one the connect began with.

#include <gtest/gtest.h>

#include "client/app/features/catalog/vpn_catalog_repository.hpp"
#include "client/app/features/session/testing/fake_session.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/testing/completed_result.hpp"

namespace qm::client::catalog {
namespace {

const Provider<std::shared_ptr<ControlPlaneVpnCatalogRepository>> repositoryUnderTest{
    "repositoryUnderTest",
    [](Ref ref) { return std::make_shared<ControlPlaneVpnCatalogRepository>(ref, nullptr); }};

QString outcomeOf(QCoro::Task<void> task) {
  auto result = SharedResult<void>::fromTask(std::move(task));
  const std::exception_ptr error = qm::client::testing::completedError(result);
  if (!result.isCompleted()) return QStringLiteral("pending");
  return error ? errorTypeName(error) : QStringLiteral("ok");
}

TEST(VpnCatalogRepositoryTest, SessionGuardCancelsOnceTheSessionChanged) {
  VirtualScheduler clock;
  ProviderContainer container({
      clockProvider.overrideWithValue(&clock),
      session::sessionControllerProvider.overrideWithValue(
          session::testing::signedIn(QStringLiteral("access-1"), QStringLiteral("session-1"))),
  });
  auto pending = container.future(session::sessionControllerProvider);
  clock.flush();
  auto repository = container.read(repositoryUnderTest);
  const auto guard = repository->captureSessionGuard();
  EXPECT_NO_THROW(guard());
  EXPECT_EQ(outcomeOf(repository->recordConnectedLocation(QStringLiteral("de-1"), guard)), "ok");

  // A refreshed token of the same session keeps the guard open.
  container.setState(session::sessionControllerProvider,
                     AsyncValue<session::SessionState>::data(session::testing::signedIn(
                         QStringLiteral("access-2"), QStringLiteral("session-1"))));
  EXPECT_NO_THROW(guard());

  for (const auto& next :
       {session::testing::signedIn(QStringLiteral("access-3"), QStringLiteral("session-2")),
        session::SessionState{}}) {
    container.setState(session::sessionControllerProvider,
                       AsyncValue<session::SessionState>::data(next));
    EXPECT_THROW(guard(), VpnCatalogOperationCancelled);
    EXPECT_EQ(outcomeOf(repository->recordConnectedLocation(QStringLiteral("de-1"), guard)),
              "VpnCatalogOperationCancelled");
  }
  EXPECT_TRUE(repository->recentLocations().isEmpty());
  container.dispose();
}

}  // namespace
}  // namespace qm::client::catalog
