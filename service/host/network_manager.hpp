// The service's network reconcile manager behind the runtime's interface:
// the network protection's manager, escalating into the coordinator.
#pragma once

#include <memory>

#include "service/host/runtime_components.hpp"

namespace qm::netguard {
class networkReconcileManager;
}

namespace qm::host {

class ReconcileNetworkManager final : public NetworkReconcileManager {
 public:
  explicit ReconcileNetworkManager(std::shared_ptr<netguard::networkReconcileManager> manager);

  qm::Status OnTunnelConnected(const Context& ctx,
                               const desktopruntime::RuntimeConfig& cfg) override;
  void OnTunnelDisconnect() override;
  qm::Status resumeWatcher() override;
  void OnPowerResume() override;
  void setRunContext(const Context& runCtx) override;

 private:
  std::shared_ptr<netguard::networkReconcileManager> manager_;
};

}  // namespace qm::host
