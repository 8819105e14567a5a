#pragma once
// The person's network trust policy and the changes to it: one at a time on
// the controller's own queue, each reading what the previous one saved, and
// each published as the policy provider's value only after it was stored.

#include <memory>
#include <set>

#include <QCoro/QCoroTask>

#include "client/app/core/tunnel/physical_network_snapshot.hpp"
#include "client/core/async.hpp"
#include "client/core/provider.hpp"
#include "client/tunnel_api/other_apis.hpp"

namespace qm::client::settings {

// Made with make_shared by its provider: a running operation holds the
// controller itself.
class NetworkTrustController : public std::enable_shared_from_this<NetworkTrustController> {
 public:
  explicit NetworkTrustController(Ref ref) : ref_(std::move(ref)) {}

  // Trusts the network the machine is on now: any entry for the same network
  // is replaced by the current identity at the end of the list. Fails with
  // StateError "network_identity_unavailable" when it cannot be recognised
  // reliably.
  QCoro::Task<void> trustCurrentNetwork();
  // Reads the current network outside the queue; only the removal is queued.
  QCoro::Task<void> untrustCurrentNetwork();
  QCoro::Task<void> untrust(tunnel::NetworkIdentity identity);
  // Fails with ArgumentError "network_transport_unsupported" before anything
  // is queued when a type other than Wi-Fi, mobile or Ethernet is given.
  QCoro::Task<void> setAutoConnectOn(std::set<tunnel::PhysicalNetworkType> types);
  QCoro::Task<void> setAutoConnectEnabled(bool enabled);
  // A fresh read of the physical network; the stream restarts with a new
  // sample. Never fails.
  QCoro::Task<tunnel::PhysicalNetworkSnapshot> refreshCurrentNetwork();
  // Android only: anywhere else denied (and false) at once, without the host.
  QCoro::Task<tunnel_api::WifiIdentityPermissionResult> requestWifiIdentityPermission();
  QCoro::Task<bool> openAppPermissionSettings();

  // True while a queued change runs or waits.
  bool busy() const { return queue_.busy(); }

 private:
  using Transform = std::function<tunnel::NetworkTrustPolicy(const tunnel::NetworkTrustPolicy&)>;
  static QCoro::Task<void> trustStep(std::shared_ptr<NetworkTrustController> self);
  static QCoro::Task<void> updateStep(std::shared_ptr<NetworkTrustController> self,
                                      Transform transform);
  static QCoro::Task<void> autoConnectStep(std::shared_ptr<NetworkTrustController> self,
                                           bool enabled);
  QCoro::Task<void> update(Transform transform);
  QCoro::Task<tunnel::NetworkTrustPolicy> currentPolicy();
  // Stores the policy and, while this controller is current, publishes it.
  QCoro::Task<void> save(tunnel::NetworkTrustPolicy policy);
  bool alive() const { return ref_.mounted(); }
  bool androidPermissionPathOpen() const;

  Ref ref_;
  SerialQueue queue_;
};

// The controller of networkTrustPolicyProvider, made again when the settings
// repository changes.
extern const Provider<std::shared_ptr<NetworkTrustController>> networkTrustControllerProvider;

}  // namespace qm::client::settings
