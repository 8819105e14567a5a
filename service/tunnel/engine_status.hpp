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
  // The engine's session configuration file.
  std::string ConfigPath;
  // The server endpoint the engine connects to (first bootstrap IP, else the
  // host); empty for private profiles.
  std::string BootstrapIP;
  std::optional<bool> FilteringDegraded;
  std::optional<std::int64_t> ShieldBlockedResponses;
  std::optional<desktopruntime::AWGTelemetry> AWGTelemetry;
  std::optional<desktopruntime::PrivateProxyTelemetry> PrivateProxyTelemetry;

  bool operator==(const EngineStatus&) const = default;
};

}  // namespace qm::tunnel
