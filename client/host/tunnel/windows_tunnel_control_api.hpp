#pragma once
// WindowsTunnelControlApi: the client executable's implementation of the
// tunnel-control host API over its PipeBridge, with the snapshot delivery
// that pushes the latest tunnel snapshot to the client module.
//
// Threads: every operation, the constructor, the destructor and the reply
// tasks run on the UI thread. Pipe calls that wait run on detached worker
// threads that own shares of the bridge and of both delivery states, so the
// object may be destroyed while they run; their outcomes come back to the
// UI thread as tasks through the UI-task poster, and are dropped once the
// object is gone.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/host/host_api/tunnel_host_api.hpp"
#include "client/host/pipe/pipe_bridge.hpp"

namespace qm::host {

using host_api::ErrorOr;
using host_api::HostApiError;
using host_api::TunnelSnapshot;

// Queues a task for the UI thread, or drops it silently once the window is
// closing or gone.
using UiTaskPoster = std::function<void(std::function<void()> task)>;
// Runs a task on a new detached thread; throws the thread library's error
// when no thread can be started.
using WorkerStarter = std::function<void(std::function<void()> work)>;

class WindowsTunnelControlApi : public host_api::TunnelControlApi {
 public:
  using SnapshotResult = std::function<void(ErrorOr<TunnelSnapshot> reply)>;
  using TextResult = std::function<void(ErrorOr<std::string> reply)>;
  using BoolResult = std::function<void(ErrorOr<bool> reply)>;

  struct SnapshotDeliveryState {
    std::mutex mutex;
    std::optional<TunnelSnapshot> latestSnapshot;
    bool readInFlight = false;
    std::vector<SnapshotResult> waitingReplies;
    std::atomic<std::uint64_t> operationGeneration{0};
    std::atomic<std::uint64_t> pendingOperations{0};
    std::atomic<std::uint64_t> snapshotVersion{0};
    std::atomic<std::uint64_t> deliveredVersion{0};
  };

  struct EventDeliveryState {
    std::mutex mutex;
    std::unique_ptr<host_api::TunnelEventApi> eventSender;
    bool alive = true;  // UI thread only
  };

  explicit WindowsTunnelControlApi(UiTaskPoster poster, PipeBridgeOptions options = {},
                                   WorkerStarter starter = {});
  ~WindowsTunnelControlApi() override;
  WindowsTunnelControlApi(const WindowsTunnelControlApi&) = delete;
  WindowsTunnelControlApi& operator=(const WindowsTunnelControlApi&) = delete;

  void SetTunnelEventApi(std::unique_ptr<host_api::TunnelEventApi> sender);

  ErrorOr<host_api::TunnelPermissionState> GetPermissionState() override;
  ErrorOr<TunnelSnapshot> GetSnapshot() override;
  void GetPhysicalNetwork(std::function<void(ErrorOr<std::string> reply)> result) override;
  std::optional<HostApiError> RequestPermission() override;
  ErrorOr<host_api::TunnelInstallStatus> InstallStatus() override;
  void Connect(const std::string& runtime_bundle_json, VoidResult result) override;
  std::optional<HostApiError> Disconnect() override;
  ErrorOr<bool> PrepareForFailover() override;
  std::optional<HostApiError> ForgetResumableRuntimeProfile() override;
  std::optional<HostApiError> Reconnect() override;
  void Pause(std::int64_t duration_minutes, const std::string& reason_code,
             const std::string* host, VoidResult result) override;
  void Resume(VoidResult result) override;
  ErrorOr<std::string> GetOrCreateAwgClientPublicKey() override;
  std::optional<HostApiError> SetKillSwitchEnabled(bool enabled) override;
  ErrorOr<std::string> ExportDiagnostics() override;
  ErrorOr<host_api::AppleNetworkExtensionRepairResult> RepairAppleNetworkExtension() override;

  // The asynchronous forms the channel handlers call.
  void GetSnapshotAsync(SnapshotResult result);
  void ForgetResumableRuntimeProfileAsync(VoidResult result);
  void GetOrCreateAwgClientPublicKeyAsync(TextResult result);
  void SetKillSwitchEnabledAsync(bool enabled, VoidResult result);
  void ExportDiagnosticsAsync(TextResult result);
  // Sends at once and stores the transition snapshot like the slot, then
  // answers from a worker when the service has replied: true, or the
  // service's or the pipe's error.
  void PrepareForFailoverAsync(BoolResult result);
  void RunPauseResumeRequest(std::function<PipeResponse(PipeBridge&)> request,
                             VoidResult result);

  // Stores a snapshot as the latest without publishing it.
  void StoreLatestSnapshot(const TunnelSnapshot& snapshot);

  const std::shared_ptr<SnapshotDeliveryState>& snapshotDelivery() const {
    return snapshotDelivery_;
  }
  const std::shared_ptr<EventDeliveryState>& eventDelivery() const { return eventDelivery_; }
  PipeBridge& bridge() const { return *pipeBridge_; }

 private:
  void StartPlainCall(std::function<PipeResponse(PipeBridge&)> call,
                      std::function<void(const PipeResponse&)> answer);
  // The send's error, or none once the transition to `phase` is stored and
  // published.
  std::optional<HostApiError> SendAndStoreTransition(std::optional<PipeError> sendError,
                                                     host_api::TunnelPhase phase);

  std::shared_ptr<PipeBridge> pipeBridge_;
  UiTaskPoster uiTaskPoster_;
  std::shared_ptr<EventDeliveryState> eventDelivery_;
  std::shared_ptr<SnapshotDeliveryState> snapshotDelivery_;
  WorkerStarter startWorker_;
};

// Posts the latest snapshot to the client module when no bracketed operation
// is pending and this version was not handed over yet. Any thread.
void PublishLatestSnapshot(const std::shared_ptr<WindowsTunnelControlApi::EventDeliveryState>& events,
                           const std::shared_ptr<WindowsTunnelControlApi::SnapshotDeliveryState>& state,
                           const UiTaskPoster& poster);

// Binds the asynchronous handlers of getSnapshot, forgetResumableRuntimeProfile,
// getOrCreateAwgClientPublicKey, setKillSwitchEnabled, exportDiagnostics and
// prepareForFailover in place of the generated ones, or removes them when
// `api` is null.
void RegisterAsyncTunnelHandlers(host_api::BinaryMessenger* messenger,
                                 WindowsTunnelControlApi* api, const std::string& suffix);

}  // namespace qm::host
