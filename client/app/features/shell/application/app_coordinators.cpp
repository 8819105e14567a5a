#include "client/app/features/shell/application/app_coordinators.hpp"

#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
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

namespace {

// The shell's calls reach the one connection coordinator of the container.
class VpnConnectionCoordinatorAdapter final : public ConnectionCoordinator {
 public:
  explicit VpnConnectionCoordinatorAdapter(std::shared_ptr<vpn::VpnConnectionCoordinator> c)
      : coordinator_(std::move(c)) {}

  QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason) override {
    co_await coordinator_->refreshActiveRuntimeIfDue(std::move(reason));
  }
  QCoro::Task<void> connect(std::optional<QString> transportMode) override {
    vpn::VpnConnectOptions options;
    options.transportModeOverride = transportModeOf(transportMode);
    co_await coordinator_->connect(std::move(options));
  }
  QCoro::Task<void> reconnect(std::optional<QString> transportMode) override {
    const auto mode = transportModeOf(transportMode);
    co_await coordinator_->reconnect(std::nullopt, mode);
  }
  QCoro::Task<void> disconnect() override { co_await coordinator_->disconnect(); }

 private:
  // "stable" or "fast"; anything else is refused.
  static std::optional<vpn::VpnTransportMode> transportModeOf(const std::optional<QString>& text) {
    if (!text) return std::nullopt;
    for (auto mode : {vpn::VpnTransportMode::stable, vpn::VpnTransportMode::fast}) {
      if (*text == vpn::wireName(mode)) return mode;
    }
    throw ArgumentError(QStringLiteral("transportMode"), QStringLiteral("Unknown transport mode"),
                        *text);
  }

  std::shared_ptr<vpn::VpnConnectionCoordinator> coordinator_;
};

}  // namespace

const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider{
    "connectionCoordinatorProvider", [](Ref ref) -> std::shared_ptr<ConnectionCoordinator> {
      return std::make_shared<VpnConnectionCoordinatorAdapter>(
          ref.read(vpn::vpnConnectionCoordinatorProvider));
    }};

const Provider<std::shared_ptr<AutoConnectCoordinator>> autoConnectCoordinatorProvider{
    "autoConnectCoordinatorProvider",
    [](Ref) { return std::make_shared<AutoConnectCoordinator>(); }};

const Provider<std::shared_ptr<QuickConnectIntentCoordinator>>
    quickConnectIntentCoordinatorProvider{
        "quickConnectIntentCoordinatorProvider",
        [](Ref) { return std::make_shared<QuickConnectIntentCoordinator>(); }};

const Provider<std::shared_ptr<ReleaseSelfCheckRunners>> releaseSelfCheckRunnersProvider{
    "releaseSelfCheckRunnersProvider",
    [](Ref) { return std::make_shared<ReleaseSelfCheckRunners>(); }};

}  // namespace qm::client::shell
