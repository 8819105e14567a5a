/*
 * Decides whether a telemetry reading shows a handshake of the running device, and polls until one
 * does. currentAWGHandshake checks one status against the config and a given time.
 * waitForAWGHandshake repeats that check after each refresh, inside a time window derived from the
 * caller's context, and the router overload only wraps an EngineRouter as the source of refresh
 * and status.
 */
#include "service/engine/awg_handshake.hpp"

#include "common/context/context.hpp"
#include "common/sync/event.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/engine_router.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::engine {

namespace {

constexpr auto kProofWindow = std::chrono::seconds(40);
constexpr auto kProofTick = std::chrono::milliseconds(250);

std::int64_t unixMs(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<desktopruntime::AWGTelemetry> currentAWGHandshake(
    TimePoint now, const tunnel::EngineStatus& status,
    const desktopruntime::RuntimeConfig& config) {
  if (!tunnel::validateEngineStatusForConfig(status, config)) return std::nullopt;
  const bool privateProfile = config.IsPrivateProfile();
  // Plain WireGuard is accepted only for a private profile, amneziawg for both kinds.
  if (config.Protocol != "amneziawg" && !(config.Protocol == "wireguard" && privateProfile)) {
    return std::nullopt;
  }
  if (!status.AWGTelemetry) return std::nullopt;
  const auto& t = *status.AWGTelemetry;
  // For a private profile a handshake time alone is not enough: bytes must have come down as well.
  if (privateProfile && t.BytesDown == 0) return std::nullopt;
  // The device's numbers come from outside: every bound is checked without
  // overflow.
  const std::int64_t nowMs = unixMs(now);
  // With slack 5000, now = 100000 against a reading at 96000 gives d = 4000 and passes; a reading
  // at 94000 gives 6000 and fails. A difference too large for 64 bits counts as out of range.
  const auto within = [](std::int64_t a, std::int64_t b, std::int64_t slack) {
    // a <= b + slack, without overflow.
    if (a <= b) return true;
    std::int64_t d = 0;
    if (__builtin_sub_overflow(a, b, &d)) return false;
    return d <= slack;
  };
  if (t.DeviceGeneration.empty() || t.DeviceStartedAtMs <= 0) return std::nullopt;
  if (t.ObservedAtMs < t.DeviceStartedAtMs) return std::nullopt;
  if (!within(nowMs, t.ObservedAtMs, 5000)) return std::nullopt;  // observed >= now - 5000
  if (!within(t.ObservedAtMs, nowMs, 1000)) return std::nullopt;  // observed <= now + 1000
  if (t.LastHandshakeAtMs <= 0) return std::nullopt;
  // Ties the handshake to this run of the device: one more than a second older than the start is
  // refused.
  if (!within(t.DeviceStartedAtMs, t.LastHandshakeAtMs, 1000)) return std::nullopt;
  if (!within(t.LastHandshakeAtMs, nowMs, 1000)) return std::nullopt;
  return t;
}

Result<desktopruntime::AWGTelemetry> waitForAWGHandshake(
    const Context& ctx, const std::optional<awgProofSource>& source,
    const desktopruntime::RuntimeConfig& config) {
  if (!source || !source->refresh || !source->status) {
    return fail(tunnel::reconnectError("handshake_timeout",
                                       "native AWG handshake proof is unavailable", true));
  }
  const Context window = Context::withTimeout(ctx, kProofWindow);
  const auto timeout = [] {
    return fail(
        tunnel::reconnectError("handshake_timeout", "native AWG handshake was not observed", true));
  };
  const Event never;
  for (;;) {
    if (ctx.done()) return fail(ctx.err());
    source->refresh(window);
    // Tested before the window, because a caller's context that ends also ends the window; the
    // caller then gets its own error and not the timeout.
    if (ctx.done()) return fail(ctx.err());
    if (window.done()) return timeout();
    if (auto t = currentAWGHandshake(ctx.clock().now(), source->status(), config)) return *t;
    // The event is never set: the wait ends with the tick, or with an error
    // when the window (or the caller's context inside it) ends.
    auto tick = never.waitFor(window, kProofTick);
    if (ctx.done()) return fail(ctx.err());
    if (!tick) return timeout();
  }
}

Result<desktopruntime::AWGTelemetry> waitForAWGHandshake(
    const Context& ctx, tunnel::EngineRouter* router, const desktopruntime::RuntimeConfig& config) {
  std::optional<awgProofSource> source;
  if (router) {
    // The lambdas hold the bare pointer, so the router must outlive this call.
    source = awgProofSource{[router](const Context& c) { router->RefreshAWGTelemetry(c); },
                            [router] { return router->Status(); }};
  }
  return waitForAWGHandshake(ctx, source, config);
}

}  // namespace qm::engine
