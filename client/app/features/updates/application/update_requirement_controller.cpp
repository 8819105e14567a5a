/*
 * Builds the update controller and exposes its state as an asynchronous provider. The first
 * provider gathers the environment, repository, clock and platform into the controller. The second
 * listens to the states the controller publishes and then awaits its initial evaluation as the
 * first value. Listening has to start first, or a state published during that evaluation would be
 * missed.
 */
#include "client/app/features/updates/application/update_requirement_controller.hpp"

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"
#include "client/app/features/updates/application/client_update_requirement_controller.hpp"
#include "client/app/features/updates/data/client_update_manifest_repository.hpp"
#include "client/core/clock_provider.hpp"

namespace qm::client::settings {

const Provider<std::shared_ptr<UpdateRequirementController>> updateRequirementControllerProvider{
    "updateRequirementControllerProvider",
    [](Ref ref) -> std::shared_ptr<UpdateRequirementController> {
      // Declared outside the try block so that the controller can still be built, with empty
      // strings, when reading the environment throws.
      QString webBaseUrl;
      QString distributionChannel;
      try {
        const auto& environment = ref.watch(bootstrap::appEnvironmentProvider);
        // Read before the web address, so a failure there does not lose the channel.
        distributionChannel = environment.channel();
        webBaseUrl = environment.effectiveWebBaseUrl();
      } catch (const std::exception&) {
        // No environment or no web address: every artifact is untrusted and
        // the download page has no address; start-up refuses such a build,
        // so only a partial container (a test's) gets here.
      }
      auto controller = std::make_shared<vpn::ClientUpdateRequirementController>(
          vpn::ClientUpdateRequirementController::Dependencies{
              .repository = ref.watch(vpn::clientUpdateManifestRepositoryProvider),
              .clock = ref.watch(clockProvider),
              .platform = ref.watch(platform::clientPlatformProvider),
              .webBaseUrl = webBaseUrl,
              .distributionChannel = distributionChannel,
          });
      // The dispose callback holds only a weak pointer, so it neither keeps the controller alive
      // nor touches one already destroyed.
      std::weak_ptr<vpn::ClientUpdateRequirementController> weak = controller;
      ref.onDispose([weak] {
        if (auto c = weak.lock()) c->dispose();
      });
      return controller;
    }};

const AsyncProvider<UpdateRequirementState> updateRequirementStateProvider{
    "updateRequirementStateProvider", [](Ref ref) -> QCoro::Task<UpdateRequirementState> {
      const auto controller = ref.watch(updateRequirementControllerProvider);
      auto subscription = controller->published().listen([ref](const UpdateRequirementState& s) {
        // A state may still arrive once this provider is gone, and must not be written then.
        if (!ref.mounted()) return;
        ref.container().setState(updateRequirementStateProvider,
                                 AsyncValue<UpdateRequirementState>::data(s));
      });
      ref.onDispose([subscription]() mutable { subscription.cancel(); });
      co_return co_await controller->initialState();
    }};

}  // namespace qm::client::settings
