#pragma once
// The service control manager's answer about one service, read from the
// simulated manager's records (docs/platform.md): a service is registered
// when <sim>/services/<name>/registration.json exists; its status.json holds
// the state number (1 stopped ... 4 running), the process id, its creation
// time and its start, and a service whose process is gone, or whose id now
// names another process, reads as stopped. A process whose record in /proc
// cannot be read although its id names one reads as running.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qm::host::platform {

inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceRunning = 4;

struct ServiceStatusRecord {
  std::uint32_t state = kServiceStopped;
  pid_t processId = 0;
};

// The simulation directory: QUELLMARK_SIM_DIR, else
// $PROGRAMDATA/Quellmark/simulation with /var/lib for an unset PROGRAMDATA.
std::filesystem::path SimulationDirectory();

class ServiceStatusReader {
 public:
  explicit ServiceStatusReader(std::filesystem::path simulationDirectory)
      : root_(std::move(simulationDirectory)) {}

  // Whether the service is registered (the open of the service succeeds).
  bool IsRegistered(std::string_view name) const;
  // Its status; nullopt when not registered or unreadable.
  std::optional<ServiceStatusRecord> Query(std::string_view name) const;
  // The absolute program of its registered command line; nullopt when not
  // registered, unreadable, or when the registration could have been written
  // by someone other than root or this user (the program is then run).
  std::optional<std::filesystem::path> Program(std::string_view name) const;

 private:
  std::filesystem::path root_;
};

}  // namespace qm::host::platform
