// The in-process AmneziaWG tunnel host: for one tunnel at a time it creates
// the Wintun adapter, runs the userspace device on it behind the
// configuration gate, applies the UAPI configuration before the device reads
// its first packet, brings the device up, sets up the adapter's network,
// watches the device until it closes, tears it all down on request, reports
// the device's telemetry, and writes device status lines to the start-up
// trace. The lines never hold a key or the value of a header (h1-h4) or
// special-packet (i1-i5) parameter.
//
// Lock order: the AWG adapter's lock, then this host's lock; the network
// monitor's own locks are taken only by its tasks and are never held while
// this host's lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error/error.hpp"
#include "common/sync/event.hpp"
#include "service/engine/awg_adapter.hpp"
#include "service/netguard/awg_network.hpp"

namespace qm::platform {
class AwgDevice;
class TunDevice;
class Wintun;
struct AwgDeviceLogger;
}  // namespace qm::platform

namespace qm::netguard {

// Makes the device over the (gated) adapter, the bind and the device
// logger; the tunnel name names its UAPI socket.
using awgDeviceFactory = std::function<Result<std::shared_ptr<platform::AwgDevice>>(
    std::shared_ptr<platform::TunDevice>, std::shared_ptr<platform::UdpBind>,
    const platform::AwgDeviceLogger&, std::string_view tunnelName)>;

struct awgTunnelHostOptions {
  // Waits, deadlines and the device times; the system clock when absent.
  std::shared_ptr<Clock> clock;
  std::shared_ptr<platform::Wintun> wintun;
  awgDeviceFactory newDevice;
  // The device's UDP bind; absent: the stand-in bind.
  std::function<std::shared_ptr<platform::UdpBind>()> newBind;
  awgNetworkSystem network;
  std::chrono::milliseconds startTimeout{30000};
  std::chrono::milliseconds stopTimeout{15000};
  // The start-up trace; absent: lines are dropped.
  awgLineLogger logger;
};

// Makes the device over the gate: waits until the device's reading task is
// inside its first Read, applies the UAPI text, calls the activation
// function, and only then lets reads and adapter events through. Every
// failure closes the device (and with it the adapter).
Result<std::shared_ptr<platform::AwgDevice>> newConfiguredDevice(
    const awgDeviceFactory& newDevice, std::shared_ptr<platform::TunDevice> tun,
    std::shared_ptr<platform::UdpBind> bind, const platform::AwgDeviceLogger& logger,
    std::string_view tunnelName, std::string_view uapi,
    const std::function<Status(platform::AwgDevice&)>& activate);

class windowsAWGTunnelController final : public engine::AWGController,
                                         public engine::AWGTelemetryProvider {
 public:
  explicit windowsAWGTunnelController(awgTunnelHostOptions options);
  // Takes a running tunnel down and joins every task of the host.
  ~windowsAWGTunnelController() override;
  windowsAWGTunnelController(const windowsAWGTunnelController&) = delete;
  windowsAWGTunnelController& operator=(const windowsAWGTunnelController&) = delete;

  bool Running() override;
  qm::Status Start(const Context& ctx, std::string_view tunnelName, std::string_view serviceName,
                   std::string_view configPath) override;
  // Always succeeds; a cancelled or timed-out wait is only traced.
  qm::Status Stop(const Context& ctx, std::string_view tunnelName,
                  std::string_view serviceName) override;
  Result<desktopruntime::AWGTelemetry> Telemetry() override;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void resetLocked();
  void spawn(std::function<void()> fn);
  void joinFinishedTasks();
  void log(std::string_view line) const;
  std::int64_t nowMs() const;
  void superviseRuntime(std::shared_ptr<platform::AwgDevice> dev, std::uint64_t generation,
                        Event stopped);
  void completeRuntimeExit(const std::shared_ptr<platform::AwgDevice>& dev,
                           std::uint64_t generation, const Event& stopped);
  void logDeviceStatusSnapshots(std::shared_ptr<platform::AwgDevice> dev, Event stopped,
                                std::string tunnelName, std::shared_ptr<const AwgQuickConfig> cfg,
                                std::shared_ptr<platform::NativeTun> nativeTun,
                                std::shared_ptr<platform::UdpBind> bind, SteadyTimePoint start);
  void logDeviceStatus(platform::AwgDevice* dev, std::string_view tunnelName,
                       std::string_view label) const;

  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<platform::Wintun> wintun_;
  const awgDeviceFactory newDevice_;
  const std::function<std::shared_ptr<platform::UdpBind>()> newBind_;
  const awgNetworkSystem network_;
  const std::chrono::milliseconds startTimeout_;
  const std::chrono::milliseconds stopTimeout_;
  const awgLineLogger logger_;

  std::mutex mu_;
  // Guarded by mu_.
  bool running_ = false;
  bool stopping_ = false;
  std::shared_ptr<platform::AwgDevice> dev_;
  std::int64_t deviceStartedAtMs_ = 0;
  std::uint64_t deviceGeneration_ = 0;
  std::shared_ptr<platform::NativeTun> nativeTun_;
  std::shared_ptr<platform::UdpBind> bind_;
  awgChangeRegistrations routeChanges_;
  std::optional<Event> stoppedCh_;

  std::mutex tasksMu_;
  std::vector<Task> tasks_;  // guarded by tasksMu_
};

// The production host: the Wintun, IP Helper and device stand-ins of this
// machine over the simulation directory, a 30 s start and a 15 s stop
// timeout, and the given start-up trace (absent: lines are dropped).
std::shared_ptr<engine::AWGController> newAWGController(const std::filesystem::path& simDir,
                                                        awgLineLogger startupTrace);

}  // namespace qm::netguard
