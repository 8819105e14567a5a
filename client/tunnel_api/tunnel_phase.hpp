#pragma once
// The tunnel's phase, shared by the host-API records and the client module's
// own tunnel snapshot: enum index i is the wire index i.

#include <cstdint>

namespace qm::tunnel_api {

enum class TunnelPhase : std::int32_t {
  idle,
  permissionRequired,
  resolvingRuntimeBundle,
  installingProfile,
  startingHost,
  armingKillSwitch,
  handshaking,
  connected,
  degraded,
  reconnecting,
  disconnecting,
  blocked,
  error,
};
inline constexpr std::int64_t kTunnelPhaseCount = 13;

}  // namespace qm::tunnel_api
