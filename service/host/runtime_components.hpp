// What the service runtime needs of the components that it assembles and
// drives: the tunnel coordinator, the pipe server and the network reconcile
// manager. The engine router is the coordinator side's own
// (tunnel::EngineRouter), and its status record crosses to the coordinator
// unchanged. The runtime reaches each of them only
// through these interfaces; runtime_stand_ins.hpp has the simple ones the
// service runs with until the real components are wired in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/tunnel/engine_status.hpp"

namespace desktopruntime {
struct RuntimeConfig;
}

namespace qm::host {

// The members of the coordinator's tunnel snapshot that the runtime reads.
struct CoordinatorSnapshot {
  std::string Phase;  // "idle", "connected", "degraded", ...
  std::string Protocol;
  std::string KillSwitchMode;  // empty: the snapshot carries no kill-switch mode
  std::int64_t ConnectedSinceMs = 0;
};

// The engine status record of the engine router, as the coordinator takes it.
using EngineStatus = tunnel::EngineStatus;

class TunnelCoordinator {
 public:
  virtual ~TunnelCoordinator() = default;
  virtual qm::Status LoadPersistedState(const Context& ctx) = 0;
  virtual qm::Status ResumePersistedState(const Context& ctx) = 0;
  virtual CoordinatorSnapshot GetSnapshot() = 0;
  virtual std::pair<CoordinatorSnapshot, Error> Disconnect(const Context& ctx) = 0;
  virtual qm::Status ClearPersistedSessionPreservingKillSwitch(const Context& ctx) = 0;
  virtual qm::Status Shutdown(const Context& ctx) = 0;
  virtual std::pair<CoordinatorSnapshot, Error> HandleTransientFailure(
      const Context& ctx, std::string_view code, std::string_view message) = 0;
  virtual void updateFilteringStatus(const CoordinatorSnapshot& before,
                                     std::optional<bool> filteringDegraded,
                                     std::optional<std::int64_t> shieldBlockedResponses) = 0;
  virtual void updateAWGTelemetry(const CoordinatorSnapshot& before,
                                  const EngineStatus& status) = 0;
};

class PipeServer {
 public:
  virtual ~PipeServer() = default;
  virtual qm::Status Start(const Context& ctx) = 0;
  virtual qm::Status Close() = 0;
};

class NetworkReconcileManager {
 public:
  virtual ~NetworkReconcileManager() = default;
  // The post-connect check of the tunnel's address, DNS and routes; on
  // success the network is watched until OnTunnelDisconnect.
  virtual qm::Status OnTunnelConnected(const Context& ctx,
                                       const desktopruntime::RuntimeConfig& cfg) = 0;
  // Stop watching the network; safe at any time.
  virtual void OnTunnelDisconnect() = 0;
  // Watch again with the last session's expectation (after an engine
  // switch was rolled back to the previous engine).
  virtual qm::Status resumeWatcher() = 0;
  // The machine resumed from sleep.
  virtual void OnPowerResume() = 0;
  // The service's run context, given at start: escalations and watcher
  // sessions end with it.
  virtual void setRunContext(const Context& runCtx) = 0;
};

}  // namespace qm::host
