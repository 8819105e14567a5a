/*
 * Checks that the first real connection is recorded in the vault and turns on both VPN permission
 * flags. One repository goes through the steps in order: nothing stored, a failed write, then a
 * successful one.
 */
#include "client/app/features/session/client_onboarding_state.hpp"

#include <gtest/gtest.h>

#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/in_memory_storage.hpp"
#include "client/secure_storage/platform_secure_vault.hpp"

namespace qm::client::session {
namespace {

using client::testing::runTask;

TEST(ClientOnboardingStateTest, FirstRealConnectIsStoredAndMarksThePermission) {
  auto storage = std::make_shared<secure_storage::InMemorySecureStorage>();
  auto vault = std::make_shared<secure_storage::PlatformSecureVault>(storage);
  ClientOnboardingStateRepository repository(vault);
  EXPECT_FALSE(runTask(repository.isFirstRealConnectCompleted()));
  // A failed write reaches the caller and grants nothing.
  storage->failOnce(secure_storage::InMemorySecureStorage::Operation::write);
  EXPECT_ANY_THROW(runTask(repository.markFirstRealConnectCompleted()));
  EXPECT_FALSE(repository.vpnPermissionGranted());
  // The failure was armed for one write, so the same call now succeeds.
  runTask(repository.markFirstRealConnectCompleted());
  EXPECT_TRUE(runTask(repository.isFirstRealConnectCompleted()));
  EXPECT_TRUE(repository.vpnPermissionPrimerAcknowledged());
  EXPECT_TRUE(repository.vpnPermissionGranted());
  // Reads past the repository to fix the key and the text that are stored.
  EXPECT_EQ(runTask(vault->read(QStringLiteral("qm_first_real_connect_completed"))),
            QStringLiteral("true"));
}

}  // namespace
}  // namespace qm::client::session
