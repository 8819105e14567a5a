/*
 * Checks the rules of the update call to action, then how the state provider follows the
 * controller. The second test works through a container: the controller publishes, and the
 * provider's value is read back after each step. Waiting for the provider's future comes first,
 * because that is what starts it listening.
 */
#include "client/app/features/settings/update_requirement_controller.hpp"

#include <gtest/gtest.h>

#include "client/core/testing/client_test.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;

// Takes only text that parses as a URI, since the result is dereferenced at once.
UpdateCta cta(UpdateCtaKind kind, UpdateInstallMode mode, const char* uri) {
  UpdateCta c;
  c.kind = kind;
  c.installMode = mode;
  c.uri = *Uri::parse(QString::fromLatin1(uri));
  return c;
}

TEST(UpdateRequirementControllerTest, ManagedInstallerAndSourceHost) {
  struct Case {
    UpdateCtaKind kind;
    UpdateInstallMode mode;
    bool managed;
  };
  // Kind and mode must both fit: the third row fails on its mode, the fourth on its kind.
  const Case cases[] = {
      {UpdateCtaKind::windowsInstaller, UpdateInstallMode::downloadAndInstall, true},
      {UpdateCtaKind::linuxInstaller, UpdateInstallMode::sparkleAppcast, true},
      {UpdateCtaKind::windowsInstaller, UpdateInstallMode::openExternal, false},
      {UpdateCtaKind::directDownload, UpdateInstallMode::downloadAndInstall, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cta(c.kind, c.mode, "https://x.test/a.msi").usesManagedInstaller(), c.managed);
  }
  const auto page = cta(UpdateCtaKind::directDownload, UpdateInstallMode::openExternal,
                        "https://DL.Example.TEST/");
  EXPECT_EQ(page.sourceHost(), QStringLiteral("dl.example.test"));
  // This URI has no host part, which gives none and not an empty string.
  EXPECT_EQ(cta(UpdateCtaKind::directDownload, UpdateInstallMode::openExternal, "about:blank")
                .sourceHost(),
            std::nullopt);
}

TEST(UpdateRequirementControllerTest, TheStateProviderFollowsWhatTheControllerPublishes) {
  ProviderContainer container;
  const auto controller = container.read(updateRequirementControllerProvider);
  EXPECT_EQ(runTask(container.future(updateRequirementStateProvider)), UpdateRequirementState{});

  const auto evaluated =
      runTask(controller->evaluateForeground(QStringLiteral("app_resumed"), true));
  EXPECT_EQ(evaluated.reason, QStringLiteral("app_resumed"));
  EXPECT_FALSE(evaluated.required || evaluated.available);
  const AsyncValue<UpdateRequirementState> shown = container.read(updateRequirementStateProvider);
  ASSERT_TRUE(shown.hasValue());
  EXPECT_EQ(shown.value(), evaluated);

  runTask(controller->ignoreAvailableUpdate());
  EXPECT_EQ(container.read(updateRequirementStateProvider).value().reason,
            QStringLiteral("dismiss_update"));

  // A required update stays required.
  controller->requireRuntimeUpdate();
  // Returns without publishing, so the state read next is still the one from
  // requireRuntimeUpdate().
  runTask(controller->ignoreAvailableUpdate());
  EXPECT_TRUE(container.read(updateRequirementStateProvider).value().required);
  container.dispose();
}

}  // namespace
}  // namespace qm::client::settings
