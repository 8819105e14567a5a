// The engine status record as the engine router reports it to the engine
// health loop and, through it, to the coordinator's telemetry updates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/runtime/attempt_records.hpp"

namespace qm::tunnel {

struct EngineStatus {
  std::string Phase;  // "idle", "running", "stopped", "error"
  std::string Protocol;
  std::string SessionID;
  std::string ServerID;
  std::string LastError;
  int ExitCode = 0;
  bool Running = false;
  std::optional<bool> FilteringDegraded;
  std::optional<std::int64_t> ShieldBlockedResponses;
  std::optional<desktopruntime::AWGTelemetry> AWGTelemetry;
  std::optional<desktopruntime::PrivateProxyTelemetry> PrivateProxyTelemetry;

  bool operator==(const EngineStatus&) const = default;
};

}  // namespace qm::tunnel
