#include "client/app/features/settings/update_requirement_controller.hpp"

#include "client/core/unicode_text.hpp"

namespace qm::client::settings {

bool UpdateCta::usesManagedInstaller() const {
  const bool managedMode = installMode == UpdateInstallMode::downloadAndInstall ||
                           installMode == UpdateInstallMode::sparkleAppcast;
  const bool installer = kind == UpdateCtaKind::windowsInstaller ||
                         kind == UpdateCtaKind::macosInstaller ||
                         kind == UpdateCtaKind::linuxInstaller;
  return managedMode && installer;
}

std::optional<QString> UpdateCta::sourceHost() const {
  const QString host = trimUnicode(uri.host).toLower();
  if (host.isEmpty()) return std::nullopt;
  return host;
}

bool UpdateCta::operator==(const UpdateCta& other) const {
  return kind == other.kind && uri.toString() == other.uri.toString() && label == other.label &&
         description == other.description && installMode == other.installMode &&
         sha256 == other.sha256 && expectedPublisher == other.expectedPublisher;
}

bool isClientUpdateEnforcedPlatform(const QString& platform) {
  // For example, " Windows " becomes "windows" and matches.
  const QString p = platform.trimmed().toLower();
  return p == QLatin1String("android") || p == QLatin1String("macos") ||
         p == QLatin1String("windows") || p == QLatin1String("linux");
}

QCoro::Task<UpdateRequirementState> StandInUpdateRequirementController::evaluateForeground(
    QString reason, bool /*forceRefresh*/) {
  state_.reason = std::move(reason);
  // The member is updated before this, so a listener that calls state() sees what it was just
  // given.
  publish(state_);
  co_return state_;
}

QCoro::Task<UpdateRequirementState> StandInUpdateRequirementController::evaluateNow(
    QString /*reason*/, bool /*requireFreshPositive*/) {
  // Gives the state as it stands: the reason is not kept, and listeners hear nothing.
  co_return state_;
}

QCoro::Task<void> StandInUpdateRequirementController::ignoreAvailableUpdate() {
  // A required update cannot be hidden.
  if (state_.required) co_return;
  state_.available = false;
  state_.reason = QStringLiteral("dismiss_update");
  publish(state_);
}

void StandInUpdateRequirementController::requireRuntimeUpdate() {
  state_.required = true;
  publish(state_);
}

const Provider<std::shared_ptr<UpdateRequirementController>> updateRequirementControllerProvider{
    "updateRequirementControllerProvider", [](Ref) -> std::shared_ptr<UpdateRequirementController> {
      return std::make_shared<StandInUpdateRequirementController>();
    }};

const AsyncProvider<UpdateRequirementState> updateRequirementStateProvider{
    "updateRequirementStateProvider", [](Ref ref) -> QCoro::Task<UpdateRequirementState> {
      const auto controller = ref.watch(updateRequirementControllerProvider);
      // Listening starts before the current state is returned, with no suspension in between, so
      // no published state is missed.
      auto subscription = controller->published().listen([ref](const UpdateRequirementState& s) {
        // A state arriving after the provider is gone is dropped.
        if (!ref.mounted()) return;
        ref.container().setState(updateRequirementStateProvider,
                                 AsyncValue<UpdateRequirementState>::data(s));
      });
      // The controller belongs to another provider and can outlive this one, so the subscription
      // has to end here.
      ref.onDispose([subscription]() mutable { subscription.cancel(); });
      co_return controller->state();
    }};

}  // namespace qm::client::settings
