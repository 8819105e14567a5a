/*
 * Registers, starts, stops and removes the Windows service, and runs its life cycle once Windows
 * has launched it. The commands open a connection to the service manager, act on the service and,
 * for start and stop, poll until it reports the wanted state. Run takes the other side: it hands
 * the runtime to a handler that reports states back and turns control requests into runtime calls.
 * The runtime is started before Running is reported, and its run context is cancelled before it is
 * stopped.
 */
#include "service/host/service_host.hpp"

#include "common/text/text.hpp"
#include "service/host/protected_files.hpp"
#include "service/platform/paths.hpp"

namespace qm::host {

using platform::ServiceState;
using platform::ServiceStatus;

platform::ServiceConfig serviceRegistration(std::string_view executablePath) {
  platform::ServiceConfig c;
  c.displayName = std::string(kServiceDisplayName);
  c.description = std::string(kServiceDescription);
  c.serviceType = platform::kServiceWin32OwnProcess;
  c.startType = platform::kServiceAutoStart;
  c.delayedAutoStart = true;
  c.errorControl = platform::kServiceErrorNormal;
  // The quotes keep a path with spaces in one piece: C:\Program Files\a.exe is registered as
  // "C:\Program Files\a.exe" run. Without them Windows could take C:\Program as the executable.
  c.binaryPathName = fmt::format("\"{}\" run", executablePath);
  c.serviceStartName = "LocalSystem";
  return c;
}

windowsServiceHost::windowsServiceHost(platform::ServiceManager& manager)
    : windowsServiceHost(manager, [] { return platform::executablePath(); }) {}

// The manager is held by reference and must outlive the host. The path source is called only in
// Install, so a failure to find the executable cannot affect the other commands.
windowsServiceHost::windowsServiceHost(
    platform::ServiceManager& manager,
    std::function<Result<std::filesystem::path>()> executablePath)
    : manager_(manager), executablePath_(std::move(executablePath)) {}

// A restricted service SID also limits the process's write access to objects that grant that
// access to the SID. The tool's trimmed output goes into the error text beside the error itself.
qm::Status configureServiceSID(platform::ServiceManager& manager, std::string_view serviceName) {
  auto r = manager.runControlTool({"sidtype", std::string(serviceName), "restricted"});
  if (!r.error) return {};
  return fail(wrapf(r.error, "configure restricted service SID: {}: {}", r.error,
                    text::trimSpace(r.output)));
}

qm::Status configureServiceRecovery(platform::ServiceHandle& service) {
  using platform::RecoveryAction;
  using platform::RecoveryActionType;
  using namespace std::chrono_literals;
  // The failure count resets after 86400 s (one day) without a failure. Until then Windows repeats
  // the last action, so a fourth failure also waits 30 s.
  std::vector<RecoveryAction> actions = {{RecoveryActionType::Restart, 5s},
                                         {RecoveryActionType::Restart, 15s},
                                         {RecoveryActionType::Restart, 30s}};
  if (auto s = service.setRecoveryActions(actions, std::chrono::seconds(86400)); !s) {
    return fail(wrapf(s.error(), "configure service recovery actions: {}", s.error()));
  }
  // Without this flag Windows restarts the service only when the process dies without reporting
  // that it stopped. With it, the nonzero exit codes from execute count as failures too.
  if (auto s = service.setFailureActionsOnNonCrashFailures(true); !s) {
    return fail(
        wrapf(s.error(), "configure service recovery for non-crash failures: {}", s.error()));
  }
  return {};
}

qm::Status windowsServiceHost::Install(const Context&) {
  auto conn = manager_.connect();
  if (!conn) return fail(conn.error());
  auto exe = executablePath_();
  if (!exe) return fail(exe.error());
  auto service = (*conn)->createService(kServiceName, serviceRegistration(exe->native()));
  if (!service) return fail(service.error());
  // A failure below leaves the new registration in place; Install never
  // removes what it created and never starts the service.
  if (auto s = configureServiceSID(manager_, kServiceName); !s) return s;
  return configureServiceRecovery(**service);
}

qm::Status windowsServiceHost::Run(const Context&, serviceRuntime& runtime) {
  // The handler lives in this frame, so either call below must be finished with it before
  // returning.
  windowsServiceHandler handler(runtime);
  if (platform::getEnv("QUELLMARK_SERVICE_DEBUG") == "1") {
    return platform::runServiceInConsole(kServiceName, handler);
  }
  return manager_.runService(kServiceName, handler);
}

qm::Status windowsServiceHost::Start(const Context& ctx) {
  auto conn = manager_.connect();
  if (!conn) return fail(conn.error());
  auto service = (*conn)->openService(kServiceName);
  if (!service) return fail(service.error());
  auto status = (*service)->query();
  if (!status) return fail(status.error());
  if (status->state == ServiceState::Running) return {};
  if (status->state != ServiceState::StartPending) {
    // A service that is still stopping cannot be started, so its end is awaited first. Each wait
    // has its own timeout, so Start can take about twice kServiceStateTimeout.
    if (status->state == ServiceState::StopPending) {
      auto stopped =
          waitForServiceState(ctx, **service, ServiceState::Stopped, kServiceStateTimeout);
      if (!stopped) return fail(stopped.error());
    }
    if (auto started = (*service)->start({}); !started) {
      // Another caller may have started the service since the first query. The refusal is then
      // harmless and the wait below decides; otherwise the original error is returned, not that of
      // the second query.
      auto again = (*service)->query();
      if (!again ||
          (again->state != ServiceState::Running && again->state != ServiceState::StartPending)) {
        return started;
      }
    }
  }
  auto running = waitForServiceState(ctx, **service, ServiceState::Running, kServiceStateTimeout);
  if (!running) return fail(running.error());
  return {};
}

qm::Status windowsServiceHost::Stop(const Context& ctx) {
  auto conn = manager_.connect();
  if (!conn) return fail(conn.error());
  auto service = (*conn)->openService(kServiceName);
  if (!service) return fail(service.error());
  return stopWindowsServiceIfNeeded(ctx, **service, kServiceStateTimeout);
}

qm::Status windowsServiceHost::Uninstall(const Context& ctx) {
  auto conn = manager_.connect();
  if (!conn) return fail(conn.error());
  auto service = (*conn)->openService(kServiceName);
  if (!service) return fail(service.error());
  // Windows only marks a running service for deletion, so it must stop first. If it does not, the
  // registration stays.
  if (auto s = stopWindowsServiceIfNeeded(ctx, **service, kServiceStateTimeout); !s) return s;
  return (*service)->deleteService();
}

qm::Status stopWindowsServiceIfNeeded(const Context& ctx, platform::ServiceHandle& service,
                                      Duration timeout) {
  auto status = service.query();
  if (!status) return fail(status.error());
  if (status->state == ServiceState::Stopped) return {};
  if (status->state != ServiceState::StopPending) {
    if (auto sent = service.control(platform::ServiceControl::Stop); !sent) {
      // The service may have stopped, or begun to, between the query and the request. Only a
      // service in some other state makes the refused request an error.
      auto again = service.query();
      if (!again) return fail(sent.error());
      if (again->state == ServiceState::Stopped) return {};
      if (again->state != ServiceState::StopPending) return fail(sent.error());
    }
  }
  auto stopped = waitForServiceState(ctx, service, ServiceState::Stopped, timeout);
  if (!stopped) return fail(stopped.error());
  return {};
}

Result<ServiceStatus> waitForServiceState(const Context& ctx, platform::ServiceHandle& service,
                                          ServiceState wanted, Duration timeout) {
  const TimePoint deadline = ctx.clock().now() + timeout;
  for (;;) {
    // The state is read before the deadline and the context are looked at, so a service already in
    // the wanted state succeeds even with a zero timeout or a cancelled context.
    auto status = service.query();
    if (!status) return status;
    if (status->state == wanted) return status;
    if (ctx.clock().now() > deadline) {
      return fail(errorf("service {} did not reach state {} within {}", kServiceName,
                         static_cast<std::uint32_t>(wanted), text::formatDuration(timeout)));
    }
    // Cancelling the context ends the wait here.
    if (auto slept = sleep(ctx, kServiceStatePollInterval); !slept) return fail(slept.error());
  }
}

platform::ServiceExit windowsServiceHandler::execute(
    const std::vector<std::string>&, platform::BlockingQueue<platform::ControlRequest>& requests,
    const std::function<void(const ServiceStatus&)>& report) {
  auto status = [](ServiceState state, std::uint32_t accepted) {
    ServiceStatus s;
    s.state = state;
    s.acceptedControls = accepted;
    return s;
  };
  // No controls are accepted while starting, so a stop request cannot arrive before the runtime is
  // up.
  report(status(ServiceState::StartPending, 0));
  Context runCtx = Context::withCancel(base_);
  if (!runtime_.Start(runCtx)) {
    runCtx.cancel();
    return {false, 1};
  }
  report(status(ServiceState::Running, kRunningAcceptedControls));
  while (auto request = requests.pop()) {
    switch (request->control) {
      case platform::ServiceControl::Stop:
      case platform::ServiceControl::Shutdown: {
        report(status(ServiceState::StopPending, 0));
        runCtx.cancel();
        // Stop gets a fresh context because runCtx is already cancelled and would cut the shutdown
        // short.
        bool stopped = static_cast<bool>(runtime_.Stop(Context::background()));
        return {false, stopped ? 0u : 2u};
      }
      case platform::ServiceControl::Interrogate:
        report(request->currentStatus);
        break;
      case platform::ServiceControl::PowerEvent:
        // Resume from a critical suspension, from suspension, or automatic resume.
        if (request->eventType == 6 || request->eventType == 7 || request->eventType == 18) {
          runtime_.networkManager().OnPowerResume();
        }
        break;
    }
  }
  // Reached when the queue yields no more requests without a stop having come. A failed shutdown
  // gives 3 here and 2 after a stop request, which tells the two apart.
  runCtx.cancel();
  bool stopped = static_cast<bool>(runtime_.Stop(Context::background()));
  return {false, stopped ? 0u : 3u};
}

}  // namespace qm::host
