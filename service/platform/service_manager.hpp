// The service control manager as the service host uses it: registrations
// with their configuration and recovery settings, status queries, start and
// control requests, the control dispatcher that runs a service's handler,
// and the service control tool.
//
// makeFileServiceManager is the stand-in of this machine: it keeps every
// registration and status in files under a simulation directory (so they
// outlive the process, as registrations do on Windows), validates what it is
// given as the manager would, and fails with the manager's error numbers.
// docs/platform.md describes its files.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Accepted-controls bits.
namespace accept {
inline constexpr std::uint32_t kStop = 0x1;
inline constexpr std::uint32_t kShutdown = 0x4;
inline constexpr std::uint32_t kPowerEvent = 0x40;
}  // namespace accept

enum class ServiceControl : std::uint32_t {
  Stop = 1,
  Interrogate = 4,
  Shutdown = 5,
  PowerEvent = 13,
};

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  std::uint32_t acceptedControls = 0;
  std::uint32_t win32ExitCode = 0;
  std::uint32_t serviceSpecificExitCode = 0;
  std::uint32_t checkpoint = 0;
  std::uint32_t waitHint = 0;

  bool operator==(const ServiceStatus&) const = default;
};

inline constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

struct ServiceConfig {
  std::string displayName;
  std::string description;
  std::uint32_t serviceType = kServiceWin32OwnProcess;
  std::uint32_t startType = kServiceDemandStart;
  bool delayedAutoStart = false;
  std::uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPathName;
  std::string serviceStartName;  // account
  std::string password;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  std::string sidType = "unrestricted";  // "none", "unrestricted" or "restricted"

  bool operator==(const ServiceConfig&) const = default;
};

enum class RecoveryActionType : std::uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };

struct RecoveryAction {
  RecoveryActionType type = RecoveryActionType::None;
  std::chrono::milliseconds delay{0};

  bool operator==(const RecoveryAction&) const = default;
};

struct RecoverySettings {
  std::vector<RecoveryAction> actions;
  std::chrono::seconds resetPeriod{0};
  bool failureActionsOnNonCrashFailures = false;

  bool operator==(const RecoverySettings&) const = default;
};

// One open service. Closing happens in the destructor.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual Result<ServiceStatus> query() = 0;
  virtual Status start(const std::vector<std::string>& args) = 0;
  // Sends a control and returns the service's latest status.
  virtual Result<ServiceStatus> control(ServiceControl control) = 0;
  virtual Status setRecoveryActions(const std::vector<RecoveryAction>& actions,
                                    std::chrono::seconds resetPeriod) = 0;
  virtual Status setFailureActionsOnNonCrashFailures(bool on) = 0;
  virtual Result<ServiceConfig> config() = 0;
  virtual Result<RecoverySettings> recovery() = 0;
  virtual Status deleteService() = 0;
};

// A connection to the manager. Closing happens in the destructor.
class ServiceManagerConnection {
 public:
  virtual ~ServiceManagerConnection() = default;
  virtual Result<std::unique_ptr<ServiceHandle>> createService(std::string_view name,
                                                               const ServiceConfig& config) = 0;
  virtual Result<std::unique_ptr<ServiceHandle>> openService(std::string_view name) = 0;
};

// A control request as the handler receives it.
struct ControlRequest {
  ServiceControl control = ServiceControl::Interrogate;
  std::uint32_t eventType = 0;  // power events: the event type
  ServiceStatus currentStatus;  // the last status the service reported
};

// A first-in first-out queue that producers may close; pop blocks until an
// item arrives or the queue is closed and empty (then it returns nothing).
template <class T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

struct ServiceExit {
  bool serviceSpecific = false;
  std::uint32_t exitCode = 0;
};

// What a service runs: it reads control requests until it decides to stop,
// reports every status change through `report`, and returns its exit code.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual ServiceExit execute(const std::vector<std::string>& args,
                              BlockingQueue<ControlRequest>& requests,
                              const std::function<void(const ServiceStatus&)>& report) = 0;
};

// The outcome of the service control tool: its error (none on success) and
// its standard output and standard error together.
struct ControlToolResult {
  Error error;
  std::string output;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<ServiceManagerConnection>> connect() = 0;
  // Connects this process to the manager as the service `name` and runs the
  // handler until it returns. Fails with Windows error 1063 when the process
  // was not started by the manager as that service.
  virtual Status runService(std::string_view name, ServiceHandler& handler) = 0;
  // Runs the service control tool with the arguments.
  virtual ControlToolResult runControlTool(const std::vector<std::string>& args) = 0;
};

// The file-backed stand-in over `simulationDirectory`.
std::unique_ptr<ServiceManager> makeFileServiceManager(std::filesystem::path simulationDirectory);

// Runs the handler in this process without the manager (the console debug
// run): SIGINT and SIGTERM each become a stop request carrying the last
// reported status. A non-zero exit code becomes the Windows error of that
// number.
Status runServiceInConsole(std::string_view name, ServiceHandler& handler);

}  // namespace qm::platform
