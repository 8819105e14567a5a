// The records the coordinator publishes: the tunnel snapshot, the runtime
// readiness fixed at start and the permission state, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/tunnel/phase.hpp"

namespace qm::tunnel {

inline constexpr std::string_view kKillSwitchCapabilityDesktop = "desktop";

// What the installed service can run; computed once at start.
struct RuntimeReadiness {
  std::vector<std::string> Capabilities;
  bool XrayAvailable = false;
  bool AWGAvailable = false;
  bool WintunPresent = false;
  bool StrictSigningOn = false;
  std::vector<std::string> MissingBinaries;
  std::vector<std::string> UnsupportedReasons;

  bool operator==(const RuntimeReadiness&) const = default;
};

struct PermissionState {
  bool Granted = false;
  bool CanRequest = false;
  bool StrictModeAvailable = false;

  bool operator==(const PermissionState&) const = default;
};

// One record of tunnel state. Optional members are values that may be
// missing (not zero or false).
struct Snapshot {
  std::optional<std::int64_t> PauseUntilEpochMs;
  std::string ProtectionReasonCode;
  std::optional<std::int64_t> ShieldBlockedResponses;
  std::string ShieldCounterReasonCode;
  std::optional<std::int64_t> AppliedWFPFilterCount;
  std::optional<bool> FilteringDegraded;
  TunnelPhase Phase = TunnelPhase::idle;
  std::string Protocol;
  std::string ServerID;
  std::string SelectedProtocol;
  std::string RoutingMode;
  // Set only through Coordinator::stampConnectedSince (or copied from an
  // earlier snapshot), which also gives the value a new identity.
  std::optional<std::int64_t> ConnectedSinceMs;
  std::optional<std::int64_t> RuntimeStartedAtMs;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::optional<std::int64_t> LastHandshakeAtMs;
  bool KillSwitchArmed = false;
  bool KillSwitchEnabled = false;
  std::string KillSwitchMode;
  std::string KillSwitchCapability;
  std::optional<bool> StrictDNSRequired;
  std::optional<bool> StrictDNSApplied;
  std::string StrictDNSProofID;
  std::string LastErrorCode;
  std::string LastErrorMessage;
  RuntimeReadiness Readiness;

  // Identity of the stored ConnectedSinceMs value; never written to JSON.
  // Two snapshots describe the same connection only when both carry the
  // same stamp, even if the times are equal.
  std::uint64_t ConnectedSinceStamp = 0;

  bool operator==(const Snapshot&) const = default;
};

// JSON forms with the members in their fixed order; absent values and empty
// optional strings and lists are left out.
nlohmann::ordered_json readinessToJson(const RuntimeReadiness& r);
nlohmann::ordered_json permissionToJson(const PermissionState& p);
nlohmann::ordered_json snapshotToJson(const Snapshot& s);

}  // namespace qm::tunnel
