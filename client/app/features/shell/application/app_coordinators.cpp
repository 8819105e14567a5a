#include "client/app/features/shell/application/app_coordinators.hpp"

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::shell {

QCoro::Task<void> ConnectionCoordinator::refreshActiveRuntimeIfDue(QString) {
  co_return;
}

QCoro::Task<void> ConnectionCoordinator::connect(std::optional<QString>) {
  debugPrintThrottled(QStringLiteral("[CONNECT] connecting is not available in this build yet"));
  co_return;
}

QCoro::Task<void> ConnectionCoordinator::reconnect(std::optional<QString>) {
  debugPrintThrottled(QStringLiteral("[CONNECT] connecting is not available in this build yet"));
  co_return;
}

QCoro::Task<void> ConnectionCoordinator::disconnect() {
  co_return;
}

void validateNativeReleaseSmokeSelection(const EnvironmentReader& env) {
  const QString platform = QStringLiteral("windows");
  if (env(QStringLiteral("QUELLMARK_NATIVE_STABLE_SMOKE")) == platform &&
      env(QStringLiteral("QUELLMARK_NATIVE_AWG_SMOKE")) == platform) {
    throw StateError(QStringLiteral("conflicting_native_release_smoke_modes"));
  }
}

const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider{
    "connectionCoordinatorProvider", [](Ref) { return std::make_shared<ConnectionCoordinator>(); }};

const Provider<std::shared_ptr<ReleaseSelfCheckRunners>> releaseSelfCheckRunnersProvider{
    "releaseSelfCheckRunnersProvider",
    [](Ref) { return std::make_shared<ReleaseSelfCheckRunners>(); }};

}  // namespace qm::client::shell
