#include "client/app/features/settings/update_requirement_controller.hpp"

namespace qm::client::settings {

bool isClientUpdateEnforcedPlatform(const QString& platform) {
  const QString p = platform.trimmed().toLower();
  return p == QLatin1String("android") || p == QLatin1String("macos") ||
         p == QLatin1String("windows") || p == QLatin1String("linux");
}

QCoro::Task<void> StandInUpdateRequirementController::evaluateForeground(QString /*reason*/) {
  co_return;
}

QCoro::Task<UpdateRequirementState> StandInUpdateRequirementController::evaluateNow(
    QString /*reason*/, bool /*requireFreshPositive*/) {
  co_return state_;
}

const Provider<std::shared_ptr<UpdateRequirementController>> updateRequirementControllerProvider{
    "updateRequirementControllerProvider", [](Ref) -> std::shared_ptr<UpdateRequirementController> {
      return std::make_shared<StandInUpdateRequirementController>();
    }};

}  // namespace qm::client::settings
