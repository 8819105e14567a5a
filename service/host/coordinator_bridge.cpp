/*
 * Wraps the tunnel coordinator in two adapters, one for the service runtime and one for the pipe.
 * The runtime's adapter narrows each snapshot to four members but remembers the last full one it
 * read, so that a health update made from the narrow form can be matched back to its full record.
 * The pipe's adapter hands results through whole, but its state-changing calls first wait at the
 * StartupGate. Until open() is called on that gate, such a call ends only when its context does.
 */
#include "service/host/coordinator_bridge.hpp"

#include "service/host/diagnostics.hpp"

namespace qm::host {

namespace {

// An unset ConnectedSinceMs becomes 0, so the narrow view cannot tell "not connected" from a time
// of 0; monitorFor applies the same mapping when it compares.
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

// The only place that stores monitor_: snapshots returned by Disconnect or HandleTransientFailure
// are not remembered, so updates based on those may find no match. The coordinator is read before
// the lock is taken, which keeps monitorMu_ from being held across its call.
CoordinatorSnapshot RuntimeCoordinatorAdapter::GetSnapshot() {
  tunnel::Snapshot s = coordinator_->GetSnapshot();
  std::lock_guard lock(monitorMu_);
  monitor_ = s;
  return runtimeView(s);
}

// The snapshot is returned beside the error, so the caller sees the resulting state even when the
// call failed.
std::pair<CoordinatorSnapshot, Error> RuntimeCoordinatorAdapter::Disconnect(const Context& ctx) {
  auto [snapshot, err] = coordinator_->Disconnect(ctx);
  return {runtimeView(snapshot), err};
}

qm::Status RuntimeCoordinatorAdapter::ClearPersistedSessionPreservingKillSwitch(
    const Context& ctx) {
  return coordinator_->ClearPersistedSessionPreservingKillSwitch(ctx);
}

qm::Status RuntimeCoordinatorAdapter::Shutdown(const Context& ctx) {
  return coordinator_->Shutdown(ctx);
}

std::pair<CoordinatorSnapshot, Error> RuntimeCoordinatorAdapter::HandleTransientFailure(
    const Context& ctx, std::string_view code, std::string_view message) {
  auto [snapshot, err] = coordinator_->HandleTransientFailure(ctx, code, message);
  return {runtimeView(snapshot), err};
}

// Finds the full record behind a narrow snapshot, matching on phase and connection time; protocol
// and kill switch mode are not compared. If `before` says connected since 5000 but the stored
// record says 9000, the result is empty and the caller drops its update. A copy is returned, so
// the coordinator can be called after the lock is released.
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
  // A missing count stays missing rather than turning into 0, so "not known" and "none blocked"
  // remain distinct.
  std::optional<std::int64_t> count;
  if (shieldBlockedResponses) count = static_cast<std::int64_t>(*shieldBlockedResponses);
  coordinator_->updateFilteringStatus(*monitor, filteringDegraded, count);
}

// The two EngineStatus types share a name but live in different namespaces, so the members are
// carried across one by one; a member added to both must be added here too.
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

void StartupGate::open() {
  {
    // The flag changes under the mutex so that a waiter which has just tested it, but is not yet
    // asleep, cannot miss the notification.
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Wakes all waiters, since several pipe calls may be queued; nothing here closes the gate again,
  // so later calls pass straight through.
  cv_.notify_all();
}

qm::Status StartupGate::wait(const Context& ctx) {
  std::unique_lock lock(mu_);
  // The stop token lets the end of the context wake the waiter even though nobody notifies the
  // condition variable.
  cv_.wait(lock, ctx.stopToken(), [&] { return open_; });
  // The flag is tested before the context, so a call whose context ended just as the gate opened
  // still goes through.
  if (open_) return {};
  return fail(ctx.err());
}

PipeCoordinatorAdapter::PipeCoordinatorAdapter(std::shared_ptr<tunnel::Coordinator> c,
                                               std::shared_ptr<StartupGate> gate)
    : coordinator_(std::move(c)), gate_(std::move(gate)) {}

// An adapter built without a gate lets its calls through at once.
qm::Status PipeCoordinatorAdapter::gate(const Context& ctx) {
  return gate_ ? gate_->wait(ctx) : qm::Status{};
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Connect(
    const Context& ctx, const std::string& runtimeBundleJSON,
    const std::optional<std::string>& localSiteRules) {
  // If the wait fails, the coordinator's Connect is not called: the caller gets the current
  // snapshot with the context's error. The other gated calls that return a snapshot do the same.
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  std::optional<desktopruntime::localSiteRulesBlock> block;
  // Rules that are present but empty still make a block; only an absent value passes none on.
  if (localSiteRules) block = desktopruntime::localSiteRulesBlock{*localSiteRules, nullptr};
  return coordinator_->Connect(ctx, runtimeBundleJSON, std::move(block));
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Reconnect(const Context& ctx) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->Reconnect(ctx);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Disconnect(const Context& ctx) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->Disconnect(ctx);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::PrepareForFailover(const Context& ctx) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->PrepareForFailover(ctx);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::SetKillSwitch(const Context& ctx,
                                                                      bool enabled) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->SetKillSwitch(ctx, enabled);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::Pause(const Context& ctx,
                                                              std::int64_t durationMinutes,
                                                              const std::string& reasonCode,
                                                              const std::string& host) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->Pause(ctx, durationMinutes, reasonCode, host);
}

PipeCoordinator::SnapshotResult PipeCoordinatorAdapter::ResumePause(const Context& ctx) {
  if (auto gated = gate(ctx); !gated) return {coordinator_->GetSnapshot(), gated.error()};
  return coordinator_->ResumePause(ctx);
}

qm::Status PipeCoordinatorAdapter::ClearPersistedSession(const Context& ctx) {
  if (auto gated = gate(ctx); !gated) return gated;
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

// Not gated, so diagnostics can be exported while start-up is still holding back connects.
Result<std::string> PipeCoordinatorAdapter::ExportUserDiagnostics() {
  return encodeUserDiagnostics(buildUserDiagnosticsPayload(coordinator_->GetSnapshot()));
}

}  // namespace qm::host
