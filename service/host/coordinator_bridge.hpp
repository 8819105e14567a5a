// The tunnel coordinator as the service runtime and the pipe server reach
// it: the runtime reads a few members of its snapshots, the pipe the whole
// record.
#pragma once

#include <condition_variable>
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
  void updateFilteringStatus(const CoordinatorSnapshot& before, bool filteringDegraded,
                             std::optional<std::uint64_t> shieldBlockedResponses) override;
  void updateAWGTelemetry(const CoordinatorSnapshot& before, const EngineStatus& status) override;

 private:
  std::optional<tunnel::Snapshot> monitorFor(const CoordinatorSnapshot& before);

  std::shared_ptr<tunnel::Coordinator> coordinator_;
  std::mutex monitorMu_;
  std::optional<tunnel::Snapshot> monitor_;
};

// Holds the pipe's state-changing calls until start-up has finished with the
// persisted state: the pipe is served before resumption and its clean-up
// run, and a connect that arrived meanwhile must not be undone by that
// clean-up. Reads pass at once.
class StartupGate {
 public:
  void open();
  // Waits until the gate is open or the context ends (its error then).
  qm::Status wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

class PipeCoordinatorAdapter final : public PipeCoordinator {
 public:
  explicit PipeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> coordinator,
                                  std::shared_ptr<StartupGate> gate = nullptr);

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
  qm::Status gate(const Context& ctx);

  std::shared_ptr<tunnel::Coordinator> coordinator_;
  std::shared_ptr<StartupGate> gate_;
};

}  // namespace qm::host
