// The tunnel coordinator as the service runtime and the pipe server reach
// it: the runtime reads a few members of its snapshots, the pipe the whole
// record.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/host/pipe_server.hpp"
#include "service/host/runtime_components.hpp"
#include "service/tunnel/coordinator.hpp"

namespace qm::host {

class RuntimeCoordinatorAdapter final : public TunnelCoordinator {
 public:
  explicit RuntimeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> coordinator);

  qm::Status LoadPersistedState(const Context& ctx) override;
  qm::Status ResumePersistedState(const Context& ctx) override;
  CoordinatorSnapshot GetSnapshot() override;
  std::pair<CoordinatorSnapshot, Error> Disconnect(const Context& ctx) override;
  qm::Status ClearPersistedSessionPreservingKillSwitch(const Context& ctx) override;
  qm::Status Shutdown(const Context& ctx) override;
  std::pair<CoordinatorSnapshot, Error> HandleTransientFailure(const Context& ctx,
                                                               std::string_view code,
                                                               std::string_view message) override;
  // The health loop passes back the snapshot it read through GetSnapshot;
  // the coordinator is given the full record that snapshot came from.
  void updateFilteringStatus(const CoordinatorSnapshot& before,
                             std::optional<bool> filteringDegraded,
                             std::optional<std::int64_t> shieldBlockedResponses) override;
  void updateAWGTelemetry(const CoordinatorSnapshot& before, const EngineStatus& status) override;

 private:
  std::optional<tunnel::Snapshot> monitorFor(const CoordinatorSnapshot& before);

  std::shared_ptr<tunnel::Coordinator> coordinator_;
  std::mutex monitorMu_;
  std::optional<tunnel::Snapshot> monitor_;
};

class PipeCoordinatorAdapter final : public PipeCoordinator {
 public:
  explicit PipeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> coordinator);

  SnapshotResult Connect(const Context& ctx, const std::string& runtimeBundleJSON,
                         const std::optional<std::string>& localSiteRules) override;
  SnapshotResult Reconnect(const Context& ctx) override;
  SnapshotResult Disconnect(const Context& ctx) override;
  SnapshotResult PrepareForFailover(const Context& ctx) override;
  SnapshotResult SetKillSwitch(const Context& ctx, bool enabled) override;
  SnapshotResult Pause(const Context& ctx, std::int64_t durationMinutes,
                       const std::string& reasonCode, const std::string& host) override;
  SnapshotResult ResumePause(const Context& ctx) override;
  qm::Status ClearPersistedSession(const Context& ctx) override;
  tunnel::Snapshot GetSnapshot() override;
  tunnel::RuntimeReadiness GetReadiness() override;
  tunnel::PermissionState GetPermissionState() override;
  std::function<void()> AddSnapshotListener(
      std::function<void(tunnel::Snapshot)> listener) override;
  Result<std::string> ExportUserDiagnostics() override;

 private:
  std::shared_ptr<tunnel::Coordinator> coordinator_;
};

}  // namespace qm::host
