// The program's feature wiring: the browser sign-in broker brings the e-mail
// trial controller up with itself and hands it every e-mail trial link.

#include <gtest/gtest.h>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/deep_link_source.hpp"
#include "client/app/core/platform/testing/fake_platform_ports.hpp"
#include "client/app/features/onboarding/application/tests/trial_pairing_fixture.hpp"
#include "client/app/features/session/browser_auth/browser_auth_broker.hpp"
#include "client/app/features/shell/application/app_coordinators.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::shell {
namespace {

using namespace std::chrono_literals;

// Starts from the program's own coordination overrides and appends the test's values for the
// environment, the vault and the link source. The caller keeps its pointer to the same link
// source, so a link it delivers later reaches the broker built from these overrides.
std::vector<ProviderOverride> wiredOverrides(
    std::shared_ptr<platform::testing::FakeDeepLinkSource> links) {
  bootstrap::AppEnvironmentValues values;
  values.apiBaseUrl = QStringLiteral("http://127.0.0.1:18480/v1");
  values.flavor = QStringLiteral("dev");
  values.channel = QStringLiteral("direct");
  std::vector<ProviderOverride> overrides = connectionCoordinationOverrides();
  overrides.push_back(bootstrap::appEnvironmentProvider.overrideWithValue(
      bootstrap::AppEnvironment::fromValues(values)));
  overrides.push_back(secure_storage::secureVaultProvider.overrideWithValue(
      std::make_shared<secure_storage::testing::MemoryVault>()));
  overrides.push_back(platform::deepLinkSourceProvider.overrideWithValue(
      std::static_pointer_cast<platform::DeepLinkSource>(links)));
  return overrides;
}

TEST(EmailTrialLinkWiring, TheBrokerHandsTrialLinksToTheController) {
  auto links = std::make_shared<platform::testing::FakeDeepLinkSource>();
  onboarding::testing::TrialPairingFixture f(wiredOverrides(links));
  // Ten minutes ahead of the fixture's clock, and set before the broker is read so that it is in
  // place when the controller comes up.
  f.trial->marker = f.clock.nowUtc() + 600s;
  // The value is not used; the read is what builds the broker.
  f.container->read(session::browserAuthBrokerProvider);
  // Asked before the test calls emailTrial(), which could create the controller itself and hide a
  // broker that did not.
  EXPECT_TRUE(f.container->isCreated(onboarding::emailTrialControllerProvider));
  f.clock.flush();
  links->deliver(
      QUrl(QStringLiteral("quellmark://email-trial?token=") + onboarding::testing::kTrialToken));
  f.clock.flush();
  // The whole list is compared, so a token handed over twice fails as well as one that never
  // arrives.
  EXPECT_EQ(f.sessions->trialTokens, std::vector<QString>{onboarding::testing::kTrialToken});
  EXPECT_EQ(f.emailTrial()->state(), onboarding::EmailTrialState::success());
}

TEST(EmailTrialLinkWiring, ALinkReachesTheControllerOfTheMoment) {
  auto links = std::make_shared<platform::testing::FakeDeepLinkSource>();
  onboarding::testing::TrialPairingFixture f(wiredOverrides(links));
  f.trial->marker = f.clock.nowUtc() + 600s;
  f.container->read(session::browserAuthBrokerProvider);
  f.clock.flush();
  // The controller is made anew (its container rebuilt it); the sheet still
  // holds the old one, which no longer acts.
  auto retired = f.emailTrial();
  // Invalidating drops the old controller, and the next emailTrial() call gets the new one. The
  // broker is not read again, so it must find the new controller by itself.
  f.container->invalidate(onboarding::emailTrialControllerProvider);
  auto current = f.emailTrial();
  f.clock.flush();
  // Without two distinct controllers the rest would prove nothing, so the test stops here.
  ASSERT_NE(retired, current);
  links->deliver(
      QUrl(QStringLiteral("quellmark://email-trial?token=") + onboarding::testing::kTrialToken));
  f.clock.flush();
  // One token in the list shows that the link was used once, and the state below is read from the
  // new controller.
  EXPECT_EQ(f.sessions->trialTokens, std::vector<QString>{onboarding::testing::kTrialToken});
  EXPECT_EQ(current->state(), onboarding::EmailTrialState::success());
}

}  // namespace
}  // namespace qm::client::shell
