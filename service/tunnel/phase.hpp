// The tunnel's phase vocabulary and the fixed table of moves between phases.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tunnel {

enum class TunnelPhase {
  idle,
  permission_required,
  resolving_runtime_bundle,
  installing_profile,
  starting_host,
  arming_kill_switch,
  handshaking,
  connected,
  degraded,
  reconnecting,
  disconnecting,
  blocked,
  error,
};

inline constexpr std::array<TunnelPhase, 13> kAllTunnelPhases = {
    TunnelPhase::idle,
    TunnelPhase::permission_required,
    TunnelPhase::resolving_runtime_bundle,
    TunnelPhase::installing_profile,
    TunnelPhase::starting_host,
    TunnelPhase::arming_kill_switch,
    TunnelPhase::handshaking,
    TunnelPhase::connected,
    TunnelPhase::degraded,
    TunnelPhase::reconnecting,
    TunnelPhase::disconnecting,
    TunnelPhase::blocked,
    TunnelPhase::error,
};

// The wire name, which is the phase's own name ("idle", "connected", ...).
std::string_view phaseName(TunnelPhase p);
std::optional<TunnelPhase> parseTunnelPhase(std::string_view name);

// True when the table lets `from` move to `to`; a phase may always be set
// again to itself.
bool transitionAllowed(TunnelPhase from, TunnelPhase to);

// The phases from which a teardown may start (those allowed to move to
// disconnecting).
bool CanDisconnect(TunnelPhase p);

// connected, or degraded, which counts as connected wherever the service
// tests for it.
inline bool isConnectedPhase(TunnelPhase p) {
  return p == TunnelPhase::connected || p == TunnelPhase::degraded;
}

// What the person last asked for, as the state file stores it. Kept as text
// so a value this build does not know survives a load.
using DesiredConnectionState = std::string;
inline constexpr std::string_view kDesiredIdle = "idle";
inline constexpr std::string_view kDesiredConnected = "connected";
inline constexpr std::string_view kDesiredKillSwitchArmed = "kill_switch_armed";

}  // namespace qm::tunnel
