/*
 * Turns the platform label and the app environment into the optional contract.
 */
#include "client/app/core/product/product_contract_provider.hpp"

#include "client/app/core/platform/app_environment.hpp"
#include "client/app/core/platform/client_platform.hpp"

namespace qm::client::product_truth {

const Provider<std::optional<CompiledClientProductContract>> compiledClientProductContractProvider{
    "compiledClientProductContractProvider",
    [](Ref ref) -> std::optional<CompiledClientProductContract> {
      try {
        // Both reads stay inside the try, since an environment that can't be built throws here;
        // moved outside, that error would reach whoever reads the contract.
        const QString platform = ref.watch(platform::clientPlatformProvider);
        const auto& environment = ref.watch(bootstrap::appEnvironmentProvider);
        return compiledClientProductContractForRuntime(environment.channel(), platform);
      } catch (...) {
        // A build whose labels make no contract offers nothing.
        return std::nullopt;
      }
    }};

}  // namespace qm::client::product_truth
