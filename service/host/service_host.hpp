// The service host: registration (install, uninstall), start and stop
// through the service manager, and the control loop that runs the runtime
// under the manager or in the console debug run.
#pragma once

#include <functional>
#include <string_view>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/host/runtime.hpp"
#include "service/platform/service_manager.hpp"

namespace qm::host {

inline constexpr std::string_view kServiceDisplayName = "Quellmark Tunnel Service";
inline constexpr std::string_view kServiceDescription =
    "Manages VPN tunnel connections for Quellmark VPN.";
inline constexpr Duration kServiceStateTimeout = std::chrono::seconds(30);
inline constexpr Duration kServiceStatePollInterval = std::chrono::milliseconds(250);
// Running, accepting stop, shutdown and power events.
inline constexpr std::uint32_t kRunningAcceptedControls =
    platform::accept::kStop | platform::accept::kShutdown | platform::accept::kPowerEvent;

class serviceHost {
 public:
  virtual ~serviceHost() = default;
  virtual qm::Status Install(const Context& ctx) = 0;
  virtual qm::Status Run(const Context& ctx, serviceRuntime& runtime) = 0;
  virtual qm::Status Start(const Context& ctx) = 0;
  virtual qm::Status Stop(const Context& ctx) = 0;
  virtual qm::Status Uninstall(const Context& ctx) = 0;
};

// The registration values of the service for an executable path.
platform::ServiceConfig serviceRegistration(std::string_view executablePath);

class windowsServiceHost final : public serviceHost {
 public:
  explicit windowsServiceHost(platform::ServiceManager& manager);
  // The executable path source is replaceable for tests.
  windowsServiceHost(platform::ServiceManager& manager,
                     std::function<Result<std::filesystem::path>()> executablePath);

  qm::Status Install(const Context& ctx) override;
  qm::Status Run(const Context& ctx, serviceRuntime& runtime) override;
  qm::Status Start(const Context& ctx) override;
  qm::Status Stop(const Context& ctx) override;
  qm::Status Uninstall(const Context& ctx) override;

 private:
  platform::ServiceManager& manager_;
  std::function<Result<std::filesystem::path>()> executablePath_;
};

// The control loop of the service.
class windowsServiceHandler final : public platform::ServiceHandler {
 public:
  // The run context derives from `base` (the background context by default).
  explicit windowsServiceHandler(serviceRuntime& runtime, Context base = Context::background())
      : runtime_(runtime), base_(std::move(base)) {}
  platform::ServiceExit execute(
      const std::vector<std::string>& args,
      platform::BlockingQueue<platform::ControlRequest>& requests,
      const std::function<void(const platform::ServiceStatus&)>& report) override;

 private:
  serviceRuntime& runtime_;
  Context base_;
};

// Polls the service every 250 ms (on the context's clock) until it is in the
// wanted state; at least one query is made.
Result<platform::ServiceStatus> waitForServiceState(const Context& ctx,
                                                    platform::ServiceHandle& service,
                                                    platform::ServiceState wanted,
                                                    Duration timeout);
qm::Status stopWindowsServiceIfNeeded(const Context& ctx, platform::ServiceHandle& service,
                                      Duration timeout);
qm::Status configureServiceSID(platform::ServiceManager& manager, std::string_view serviceName);
qm::Status configureServiceRecovery(platform::ServiceHandle& service);

}  // namespace qm::host
