// The engine's own phase, as texts: distinct from the tunnel's phase.
#pragma once

#include <string_view>

namespace qm::engine {

struct Phase {
  // The adapter was built and has never run a session.
  static constexpr std::string_view Idle = "idle";
  // A session is up; the engine's process or device is live.
  static constexpr std::string_view Running = "running";
  // The last session ended without a failure, or a stop found nothing to stop.
  static constexpr std::string_view Stopped = "stopped";
  // The last session ended with a failure, or a running session reports a
  // broken network ownership.
  static constexpr std::string_view Error = "error";

  static constexpr bool isValid(std::string_view p) {
    return p == Idle || p == Running || p == Stopped || p == Error;
  }
};

}  // namespace qm::engine
