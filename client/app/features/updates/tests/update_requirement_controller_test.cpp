#include "client/app/features/updates/application/update_requirement_controller.hpp"

#include <gtest/gtest.h>

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/core/clock_provider.hpp"
#include "client/core/scheduler.hpp"
#include "client/core/testing/client_test.hpp"
#include "client/secure_storage/memory_vault.hpp"

namespace qm::client::settings {
namespace {

using client::testing::runTask;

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
  EXPECT_EQ(cta(UpdateCtaKind::directDownload, UpdateInstallMode::openExternal, "about:blank")
                .sourceHost(),
            std::nullopt);
}

QCoro::Task<network::ClientUpdateManifestResponse> answerWith(
    std::shared_ptr<network::ClientUpdateManifestResponse> manifest) {
  co_return network::ClientUpdateManifestResponse(*manifest);
}

TEST(UpdateRequirementControllerTest, TheStateProviderFollowsWhatTheControllerPublishes) {
  VirtualScheduler clock;
  auto published = std::make_shared<network::ClientUpdateManifestResponse>();
  published->platform = QStringLiteral("windows");
  published->channel = QStringLiteral("stable");
  published->latestVersion = QStringLiteral("1.0.0");
  published->minSupportedVersion = QStringLiteral("1.0.0");
  published->rolloutPercent = 100;
  auto repository = std::make_shared<vpn::ClientUpdateManifestRepository>(
      [published](QString, QString) { return answerWith(published); },
      std::make_shared<secure_storage::testing::MemoryVault>(), clock, QStringLiteral("1.0.0"),
      [](const QString&) {});
  ProviderContainer container({
      vpn::clientUpdateManifestRepositoryProvider.overrideWithValue(repository),
      clockProvider.overrideWithValue(&clock),
      bootstrap::appEnvironmentProvider.overrideWithValue(bootstrap::AppEnvironment::fromValues(
          {.apiBaseUrl = QStringLiteral("https://api.quellmark.net/v1")})),
  });
  const auto controller = container.read(updateRequirementControllerProvider);
  const auto initial = runTask(container.future(updateRequirementStateProvider));
  EXPECT_FALSE(initial.required || initial.available);
  EXPECT_EQ(initial.reason, QStringLiteral("initial"));

  published->latestVersion = QStringLiteral("1.1.0");
  const auto evaluated =
      runTask(controller->evaluateForeground(QStringLiteral("app_resumed"), true));
  EXPECT_EQ(evaluated.reason, QStringLiteral("app_resumed"));
  EXPECT_TRUE(evaluated.available);
  const AsyncValue<UpdateRequirementState> shown = container.read(updateRequirementStateProvider);
  ASSERT_TRUE(shown.hasValue());
  EXPECT_EQ(shown.value(), evaluated);

  runTask(controller->ignoreAvailableUpdate());
  EXPECT_EQ(container.read(updateRequirementStateProvider).value().reason,
            QStringLiteral("dismiss_update"));

  // A required update stays required.
  controller->requireRuntimeUpdate();
  runTask(controller->ignoreAvailableUpdate());
  EXPECT_TRUE(container.read(updateRequirementStateProvider).value().required);
  container.dispose();
}

}  // namespace
}  // namespace qm::client::settings
