// The components the service runs with until the coordinator, the pipe
// server and the network protection are built: an idle tunnel that persists
// nothing, a pipe server that listens nowhere, and a network manager that
// only counts what it is told. Without engines there is no engine router.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "service/host/runtime_components.hpp"

namespace qm::host {

class IdleCoordinator final : public TunnelCoordinator {
 public:
  qm::Status LoadPersistedState(const Context&) override { return {}; }
  qm::Status ResumePersistedState(const Context&) override { return {}; }
  CoordinatorSnapshot GetSnapshot() override { return CoordinatorSnapshot{"idle", "", "", 0}; }
  std::pair<CoordinatorSnapshot, Error> Disconnect(const Context&) override {
    return {GetSnapshot(), Error()};
  }
  qm::Status ClearPersistedSessionPreservingKillSwitch(const Context&) override { return {}; }
  qm::Status Shutdown(const Context&) override { return {}; }
  std::pair<CoordinatorSnapshot, Error> HandleTransientFailure(const Context&, std::string_view,
                                                               std::string_view) override {
    return {GetSnapshot(),
            Error("no_active_session: reconnect requested without a stored runtime bundle")};
  }
  void updateFilteringStatus(const CoordinatorSnapshot&, std::optional<bool>,
                             std::optional<std::int64_t>) override {}
  void updateAWGTelemetry(const CoordinatorSnapshot&, const EngineStatus&) override {}
};

class InertPipeServer final : public PipeServer {
 public:
  qm::Status Start(const Context&) override { return {}; }
  qm::Status Close() override { return {}; }
};

class RecordingNetworkManager final : public NetworkReconcileManager {
 public:
  qm::Status OnTunnelConnected(const Context&, const desktopruntime::RuntimeConfig&) override {
    connected_.fetch_add(1);
    return {};
  }
  void OnTunnelDisconnect() override { stops_.fetch_add(1); }
  qm::Status resumeWatcher() override {
    resumes_.fetch_add(1);
    return {};
  }
  void OnPowerResume() override {
    std::lock_guard lock(mu_);
    events_.emplace_back("power_resume");
  }
  void setRunContext(const Context&) override {}
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int stops() const { return stops_.load(); }
  int connects() const { return connected_.load(); }
  int resumes() const { return resumes_.load(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> stops_{0};
  std::atomic<int> connected_{0};
  std::atomic<int> resumes_{0};
};

}  // namespace qm::host
