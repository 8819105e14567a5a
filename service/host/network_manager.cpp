/*
 * Forwards each call unchanged to the network protection's manager and hands any Status back as it
 * came, adding no state or locking of its own.
 */
#include "service/host/network_manager.hpp"

#include "service/netguard/network_reconcile.hpp"

namespace qm::host {

// Shares ownership of the manager, which must not be null: the methods below call through it
// without a check.
ReconcileNetworkManager::ReconcileNetworkManager(
    std::shared_ptr<netguard::networkReconcileManager> manager)
    : manager_(std::move(manager)) {}

qm::Status ReconcileNetworkManager::OnTunnelConnected(const Context& ctx,
                                                      const desktopruntime::RuntimeConfig& cfg) {
  return manager_->OnTunnelConnected(ctx, cfg);
}

void ReconcileNetworkManager::OnTunnelDisconnect() {
  manager_->OnTunnelDisconnect();
}

qm::Status ReconcileNetworkManager::resumeWatcher() {
  return manager_->resumeWatcher();
}

void ReconcileNetworkManager::OnPowerResume() {
  manager_->OnPowerResume();
}

void ReconcileNetworkManager::setRunContext(const Context& runCtx) {
  manager_->setRunContext(runCtx);
}

}  // namespace qm::host
