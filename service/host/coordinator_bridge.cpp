#include "service/host/coordinator_bridge.hpp"

#include <fmt/format.h>

#include "service/host/diagnostics.hpp"

namespace qm::host {

qm::Error unwiredFlowError(std::string_view code, std::string_view what) {
  return qm::Error(fmt::format("{}: {}", code, what));
}

namespace {

CoordinatorSnapshot runtimeView(const tunnel::Snapshot& s) {
  return CoordinatorSnapshot{std::string(tunnel::phaseName(s.Phase)), s.Protocol, s.KillSwitchMode,
                             s.ConnectedSinceMs.value_or(0)};
}

}  // namespace

// ---- the runtime's view ----------------------------------------------------------------

RuntimeCoordinatorAdapter::RuntimeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> c)
    : coordinator_(std::move(c)) {}

qm::Status RuntimeCoordinatorAdapter::LoadPersistedState(const Context& ctx) {
  return coordinator_->LoadPersistedState(ctx);
}

qm::Status RuntimeCoordinatorAdapter::ResumePersistedState(const Context& ctx) {
  return coordinator_->ResumePersistedState(ctx);
}

CoordinatorSnapshot RuntimeCoordinatorAdapter::GetSnapshot() {
  tunnel::Snapshot s = coordinator_->GetSnapshot();
  std::lock_guard lock(monitorMu_);
  monitor_ = s;
  return runtimeView(s);
}

std::pair<CoordinatorSnapshot, Error> RuntimeCoordinatorAdapter::Disconnect(const Context&) {
  return {GetSnapshot(), unwiredFlowError("disconnect_failed",
                                          "windows disconnect path is not wired to a real engine")};
}

qm::Status RuntimeCoordinatorAdapter::ClearPersistedSessionPreservingKillSwitch(
    const Context& ctx) {
  return coordinator_->ClearPersistedSessionPreservingKillSwitch(ctx);
}

qm::Status RuntimeCoordinatorAdapter::Shutdown(const Context&) {
  // Nothing can be running: this build starts no tunnel.
  return {};
}

std::pair<CoordinatorSnapshot, Error> RuntimeCoordinatorAdapter::HandleTransientFailure(
    const Context&, std::string_view, std::string_view) {
  return {GetSnapshot(), unwiredFlowError("no_active_session",
                                          "reconnect requested without a stored runtime bundle")};
}

std::optional<tunnel::Snapshot> RuntimeCoordinatorAdapter::monitorFor(
    const CoordinatorSnapshot& before) {
  std::lock_guard lock(monitorMu_);
  if (!monitor_ || runtimeView(*monitor_).Phase != before.Phase ||
      monitor_->ConnectedSinceMs.value_or(0) != before.ConnectedSinceMs) {
    return std::nullopt;
  }
  return monitor_;
}

void RuntimeCoordinatorAdapter::updateFilteringStatus(
    const CoordinatorSnapshot& before, bool filteringDegraded,
    std::optional<std::uint64_t> shieldBlockedResponses) {
  auto monitor = monitorFor(before);
  if (!monitor) return;
  std::optional<std::int64_t> count;
  if (shieldBlockedResponses) count = static_cast<std::int64_t>(*shieldBlockedResponses);
  coordinator_->updateFilteringStatus(*monitor, filteringDegraded, count);
}

void RuntimeCoordinatorAdapter::updateAWGTelemetry(const CoordinatorSnapshot& before,
                                                   const EngineStatus& status) {
  auto monitor = monitorFor(before);
  if (!monitor) return;
  tunnel::EngineStatus s;
  s.Phase = status.Phase;
  s.Running = status.Running;
  s.ExitCode = status.ExitCode;
  s.LastError = status.LastError;
  s.FilteringDegraded = status.FilteringDegraded;
  if (status.ShieldBlockedResponses) {
    s.ShieldBlockedResponses = static_cast<std::int64_t>(*status.ShieldBlockedResponses);
  }
  coordinator_->updateAWGTelemetry(*monitor, s);
}

// ---- the pipe's view -------------------------------------------------------------------

PipeCoordinatorAdapter::PipeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> c)
    : coordinator_(std::move(c)) {}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Connect(const Context&, const std::string&,
                                                                const std::optional<std::string>&) {
  return {
      coordinator_->GetSnapshot(),
      unwiredFlowError("host_start_failed", "windows connect path is not wired to a real engine")};
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Reconnect(const Context&) {
  return {
      coordinator_->GetSnapshot(),
      unwiredFlowError("host_start_failed", "windows connect path is not wired to a real engine")};
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Disconnect(const Context&) {
  return {coordinator_->GetSnapshot(),
          unwiredFlowError("disconnect_failed",
                           "windows disconnect path is not wired to a real engine")};
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::PrepareForFailover(const Context& ctx) {
  return Disconnect(ctx);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::SetKillSwitch(const Context& ctx,
                                                                      bool enabled) {
  return coordinator_->SetKillSwitch(ctx, enabled);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Pause(const Context&, std::int64_t,
                                                              const std::string&,
                                                              const std::string&) {
  return {coordinator_->GetSnapshot(),
          unwiredFlowError("pause_failed", "windows pause path is not wired to a real engine")};
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::ResumePause(const Context&) {
  tunnel::Snapshot s = coordinator_->GetSnapshot();
  // Without an active pause there is nothing to resume, which is no failure.
  if (!s.PauseUntilEpochMs) return {s, Error()};
  return {s, unwiredFlowError("pause_resume_failed",
                              "windows connect path is not wired to a real engine")};
}

qm::Status PipeCoordinatorAdapter::ClearPersistedSession(const Context& ctx) {
  return coordinator_->ClearPersistedSession(ctx);
}

tunnel::Snapshot PipeCoordinatorAdapter::GetSnapshot() {
  return coordinator_->GetSnapshot();
}

tunnel::RuntimeReadiness PipeCoordinatorAdapter::GetReadiness() {
  return coordinator_->GetReadiness();
}

tunnel::PermissionState PipeCoordinatorAdapter::GetPermissionState() {
  return coordinator_->GetPermissionState();
}

std::function<void()> PipeCoordinatorAdapter::AddSnapshotListener(
    std::function<void(tunnel::Snapshot)> listener) {
  return coordinator_->AddSnapshotListener(std::move(listener));
}

Result<std::string> PipeCoordinatorAdapter::ExportUserDiagnostics() {
  return encodeUserDiagnostics(buildUserDiagnosticsPayload(coordinator_->GetSnapshot()));
}

}  // namespace qm::host
