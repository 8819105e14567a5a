// The proof that a native AmneziaWG tunnel reached its server: a fresh
// telemetry reading of the running device that shows a handshake of that
// very device.
#pragma once

#include <functional>
#include <optional>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"
#include "service/runtime/attempt_records.hpp"
#include "service/tunnel/engine_status.hpp"

namespace qm {
class Context;
}
namespace desktopruntime {
struct RuntimeConfig;
}
namespace qm::tunnel {
class EngineRouter;
}

namespace qm::engine {

// The status's telemetry when it proves the handshake at `now`, else none.
std::optional<desktopruntime::AWGTelemetry> currentAWGHandshake(
    TimePoint now, const tunnel::EngineStatus& status, const desktopruntime::RuntimeConfig& config);

// What the proof reads: a refresh of the engine's telemetry and its status.
struct awgProofSource {
  std::function<void(const Context&)> refresh;
  std::function<tunnel::EngineStatus()> status;
};

// Polls every 250 ms for up to 40 s (on the context's clock). A caller
// context that ends first gives its own error; otherwise the transient
// handshake_timeout reconnect error. Without a source: the transient
// "native AWG handshake proof is unavailable".
Result<desktopruntime::AWGTelemetry> waitForAWGHandshake(
    const Context& ctx, const std::optional<awgProofSource>& source,
    const desktopruntime::RuntimeConfig& config);
// The same over the engine router (none: unavailable).
Result<desktopruntime::AWGTelemetry> waitForAWGHandshake(
    const Context& ctx, tunnel::EngineRouter* router, const desktopruntime::RuntimeConfig& config);

}  // namespace qm::engine
