/*
 * Changes to the trust policy and the auto-connect flag run here as jobs on queue_, each holding a
 * shared pointer to the controller. A policy change reads the published policy through
 * currentPolicy, builds an altered copy and hands it to save, which writes to the repository first
 * and then sets networkTrustPolicyProvider. Since a job reads the policy only once its turn has
 * come, two changes made in quick succession both survive. The Android permission calls go
 * straight to the tunnel host bridge without the queue.
 */
#include "client/app/features/preferences/application/network_trust_controller.hpp"

#include "client/app/core/platform/client_platform.hpp"
#include "client/app/core/tunnel/tunnel_host_bridge.hpp"
#include "client/app/features/preferences/application/network_trust_settings.hpp"
#include "client/app/features/preferences/data/settings_repository.hpp"
#include "client/core/errors.hpp"

namespace qm::client::settings {

using tunnel::NetworkIdentity;
using tunnel::NetworkTrustPolicy;
using tunnel::PhysicalNetworkSnapshot;
using tunnel::PhysicalNetworkType;

namespace {

// The trusted networks other than `identity`'s.
QList<NetworkIdentity> trustedWithout(const NetworkTrustPolicy& policy,
                                      const NetworkIdentity& identity) {
  QList<NetworkIdentity> trusted;
  // Matching is by sameNetwork and drops each entry that matches, while the rest keep their order:
  // [A, B, C] without B gives [A, C].
  for (const NetworkIdentity& entry : policy.trusted()) {
    if (!entry.sameNetwork(identity)) trusted.push_back(entry);
  }
  return trusted;
}

}  // namespace

QCoro::Task<NetworkTrustPolicy> NetworkTrustController::currentPolicy() {
  const auto self = shared_from_this();
  // The value as last published; the provider's first result only while it
  // is still loading.
  const AsyncValue<NetworkTrustPolicy> shown = ref_.read(networkTrustPolicyProvider);
  // The caller gets a copy of its own, because `shown` ends with this coroutine.
  if (const NetworkTrustPolicy* policy = shown.valueOrNull()) co_return NetworkTrustPolicy(*policy);
  co_return co_await ref_.container().future(networkTrustPolicyProvider);
}

QCoro::Task<void> NetworkTrustController::save(NetworkTrustPolicy policy) {
  const auto self = shared_from_this();
  // If the write throws, the coroutine ends here and the published policy stays as it was.
  co_await ref_.read(settingsRepositoryProvider)->setNetworkTrustPolicy(policy);
  // A controller made again meanwhile (another repository) owns the value now.
  if (alive()) {
    ref_.container().setState(networkTrustPolicyProvider,
                              AsyncValue<NetworkTrustPolicy>::data(std::move(policy)));
  }
}

QCoro::Task<void> NetworkTrustController::updateStep(std::shared_ptr<NetworkTrustController> self,
                                                     Transform transform) {
  // The controller arrives as a parameter, so the coroutine frame keeps it alive across both
  // awaits. Within the queue no other queued change can come between this read and the save.
  const NetworkTrustPolicy policy = co_await self->currentPolicy();
  co_await self->save(transform(policy));
}

QCoro::Task<void> NetworkTrustController::update(Transform transform) {
  auto self = shared_from_this();
  // Named before the await:
  // g++ 12 destroys twice an object built inside a co_await expression (see
  // .ci/check-coroutine-shapes).
  auto job = [self, transform = std::move(transform)] { return updateStep(self, transform); };
  co_await queue_.run(std::move(job));
}

QCoro::Task<void> NetworkTrustController::trustStep(std::shared_ptr<NetworkTrustController> self) {
  const PhysicalNetworkSnapshot current = co_await self->refreshCurrentNetwork();
  // Both tests come before the policy is read, so a refused network leaves the list untouched; the
  // second also guards the dereference below.
  if (!current.canTrust() || !current.identity) {
    throw StateError(QStringLiteral("network_identity_unavailable"));
  }
  const NetworkIdentity identity = *current.identity;
  const NetworkTrustPolicy policy = co_await self->currentPolicy();
  // With [A, B, C] trusted and a current identity B2 of the same network as B, the saved list is
  // [A, C, B2].
  QList<NetworkIdentity> trusted = trustedWithout(policy, identity);
  trusted.push_back(identity);
  NetworkTrustPolicy next = policy.copyWith(std::nullopt, std::move(trusted));
  co_await self->save(std::move(next));
}

QCoro::Task<void> NetworkTrustController::trustCurrentNetwork() {
  auto self = shared_from_this();
  auto job = [self] { return trustStep(self); };
  co_await queue_.run(std::move(job));
}

QCoro::Task<void> NetworkTrustController::untrustCurrentNetwork() {
  auto self = shared_from_this();
  const PhysicalNetworkSnapshot current = co_await refreshCurrentNetwork();
  // Unlike trustStep this does not ask for canTrust(): an identity is enough to remove an entry.
  if (!current.identity) throw StateError(QStringLiteral("network_identity_unavailable"));
  co_await untrust(*current.identity);
}

QCoro::Task<void> NetworkTrustController::untrust(NetworkIdentity identity) {
  auto self = shared_from_this();
  // The identity is captured by value because the transform runs later, when the queue reaches it,
  // and on the list as it is then. An identity that is not in the list still leads to a save.
  Transform transform = [identity](const NetworkTrustPolicy& policy) {
    return policy.copyWith(std::nullopt, trustedWithout(policy, identity));
  };
  co_await update(std::move(transform));
}

QCoro::Task<void> NetworkTrustController::setAutoConnectOn(std::set<PhysicalNetworkType> types) {
  auto self = shared_from_this();
  // The whole set is checked before anything is queued. An empty set passes; a policy without
  // types turns networkAutoConnectSamplingEnabledProvider false.
  for (const PhysicalNetworkType type : types) {
    if (type != PhysicalNetworkType::wifi && type != PhysicalNetworkType::mobile &&
        type != PhysicalNetworkType::ethernet) {
      throw ArgumentError(QStringLiteral("types"), QStringLiteral("network_transport_unsupported"));
    }
  }
  Transform transform = [types = std::move(types)](const NetworkTrustPolicy& policy) {
    return policy.copyWith(types);
  };
  co_await update(std::move(transform));
}

QCoro::Task<void> NetworkTrustController::autoConnectStep(
    std::shared_ptr<NetworkTrustController> self, bool enabled) {
  co_await self->ref_.read(settingsRepositoryProvider)->setAutoConnect(enabled);
  if (!self->alive()) co_return;
  // The policy is published again as it is, and the stored flag read afresh,
  // so that the sampling switch is worked out anew.
  const NetworkTrustPolicy policy = co_await self->currentPolicy();
  // Checked again because the controller may have been replaced during the second await as well.
  if (!self->alive()) co_return;
  self->ref_.container().setState(networkTrustPolicyProvider,
                                  AsyncValue<NetworkTrustPolicy>::data(policy));
  self->ref_.container().invalidate(networkAutoConnectEnabledProvider);
}

QCoro::Task<void> NetworkTrustController::setAutoConnectEnabled(bool enabled) {
  auto self = shared_from_this();
  // Sharing the queue with the policy changes keeps the policy that autoConnectStep publishes
  // again from overwriting a newer one saved by another job.
  auto job = [self, enabled] { return autoConnectStep(self, enabled); };
  co_await queue_.run(std::move(job));
}

QCoro::Task<PhysicalNetworkSnapshot> NetworkTrustController::refreshCurrentNetwork() {
  auto self = shared_from_this();
  const PhysicalNetworkReader reader = ref_.read(physicalNetworkReaderProvider);
  const PhysicalNetworkSnapshot snapshot = co_await reader();
  // The snapshot just read goes to the caller alone; the stream provider takes its own sample when
  // it is made again.
  if (alive()) ref_.container().invalidate(physicalNetworkProvider);
  co_return snapshot;
}

bool NetworkTrustController::androidPermissionPathOpen() const {
  if (!ref_.read(networkTrustAppResumedProvider)) return false;
  // The platform name is compared trimmed and in lower case, so " Android" counts as "android".
  if (ref_.read(platform::clientPlatformProvider).trimmed().toLower() != u"android") return false;
  return std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
             ref_.read(tunnel::tunnelHostBridgeProvider)) != nullptr;
}

QCoro::Task<tunnel_api::WifiIdentityPermissionResult>
NetworkTrustController::requestWifiIdentityPermission() {
  auto self = shared_from_this();
  if (!androidPermissionPathOpen()) co_return tunnel_api::WifiIdentityPermissionResult::denied;
  // androidPermissionPathOpen has just seen this cast succeed and no await lies between, so the
  // pointer is used without another null test.
  const auto bridge = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
      ref_.read(tunnel::tunnelHostBridgeProvider));
  const auto result = co_await bridge->requestWifiIdentityPermission();
  // The network is read again whatever the answer was, and the caller gets the result only after
  // that read.
  if (alive()) co_await refreshCurrentNetwork();
  co_return result;
}

QCoro::Task<bool> NetworkTrustController::openAppPermissionSettings() {
  auto self = shared_from_this();
  if (!androidPermissionPathOpen()) co_return false;
  const auto bridge = std::dynamic_pointer_cast<tunnel::ChannelTunnelHostBridge>(
      ref_.read(tunnel::tunnelHostBridgeProvider));
  co_return co_await bridge->openAppPermissionSettings();
}

const Provider<std::shared_ptr<NetworkTrustController>> networkTrustControllerProvider{
    "networkTrustControllerProvider", [](Ref ref) {
      // The watched value is not used here: watching makes a new controller when the repository
      // changes, while operations read the repository through ref_ when they run.
      ref.watch(settingsRepositoryProvider);
      return std::make_shared<NetworkTrustController>(ref);
    }};

}  // namespace qm::client::settings
