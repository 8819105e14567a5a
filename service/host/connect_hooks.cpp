// The connect hooks of the service runtime: the preflight that decides
// whether a runtime bundle may be used here at all, the connect attempt that
// starts or switches the engine, the connected proof and the disconnect hook.
#include <fmt/format.h>

#include "common/text/text.hpp"
#include "service/engine/awg_handshake.hpp"
#include "service/host/engine_checks.hpp"
#include "service/host/runtime.hpp"
#include "service/host/startup_trace.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/tunnel/engine_router.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::host {

// A blank signing secret switches this check off. With a secret set, one filled signature member
// is enough to go to VerifySignature, so a half-filled signature is judged there; only a wholly
// blank one is reported as missing.
qm::Status serviceRuntime::verifyRuntimeBundleSignature(
    const desktopruntime::runtimeBundleEnvelope& envelope) const {
  if (text::isBlank(signingSecret_)) return {};
  if (!text::isBlank(envelope.Signature.alg) || !text::isBlank(envelope.Signature.value)) {
    return envelope.VerifySignature(signingSecret_);
  }
  return fail("runtime bundle signature is required when strict signing is enabled");
}

// The first failing check ends the preflight. Besides judging the envelope it fills in
// localCoreArtifactPath and localNativeTUN, which is why it takes a mutable pointer; a private
// profile returns before either is set.
qm::Status serviceRuntime::preflightRuntimeBundle(desktopruntime::runtimeBundleEnvelope* envelope) {
  if (!envelope) return fail("runtime bundle is required");
  if (startupNetworkRecoveryErr()) return fail("windows_network_lease_reconciliation_required");
  // A private profile carries no service signature: its own checks decide.
  if (envelope->isPrivateProfile()) return privateChecks_.preflightPrivateProfile(*envelope);
  if (auto s = envelope->authenticityDocument
                   ? runtimeauth::Verify(*envelope->authenticityDocument, trustedSigningKeys_)
                   : runtimeauth::Verify(envelope->authenticityJSON, trustedSigningKeys_);
      !s) {
    return s;
  }
  if (auto s = verifyRuntimeBundleSignature(*envelope); !s) return s;
  if (!envelope->validExecution()) return fail("runtime_execution_invalid");
  // Without an Execution block the engine name is empty, so localNativeTUN below comes out false.
  const std::string engine = envelope->Execution ? envelope->Execution->engine : std::string();
  if (envelope->Execution &&
      desktopruntime::IsSmartAWGExecution(envelope->Protocol, envelope->Routing.mode, engine)) {
    // The core file is verified before its path is recorded, so a failed check leaves
    // localCoreArtifactPath as it was.
    if (!readiness_.XrayAvailable) return fail("awg_smart_core_unavailable");
    if (auto s = verifyDesktopAWGCore(installedPaths_.XrayBinaryPath); !s) return s;
    envelope->localCoreArtifactPath = installedPaths_.XrayBinaryPath;
  }
  envelope->localNativeTUN = engine == "windows-xray-native";
  if (envelope->localNativeTUN && !installedPaths_.NativeTUN) return fail("native_tun_unavailable");
  if (envelope->Protocol == "xray.reality") {
    // A recorded NativeTUNError stops every "xray.reality" bundle that gets here, native engine or
    // not; the version check is for the native engine alone.
    if (!text::isBlank(installedPaths_.NativeTUNError)) return fail(installedPaths_.NativeTUNError);
    if (envelope->localNativeTUN) return verifyNativeXrayVersion(installedPaths_.XrayBinaryPath);
  }
  return {};
}

Result<desktopruntime::AWGTelemetry> serviceRuntime::waitForAWGHandshake(
    const Context& ctx, const desktopruntime::RuntimeConfig& config) {
  return engine::waitForAWGHandshake(ctx, parts_.engineRouter.get(), config);
}

}  // namespace qm::host

namespace qm::host {
namespace {

constexpr Duration kFailedSwitchDisconnectTimeout = std::chrono::seconds(30);
// Bounds only the network step of the proof; the handshake wait and the private profile proof run
// under the caller's context.
constexpr Duration kNetworkProofTimeout = std::chrono::seconds(8);

Error bundleInvalid(const Error& err) {
  return tunnel::reconnectError("runtime_bundle_invalid", err.text(), false);
}

// Maps the envelope afresh on each call, at the time of the context's clock, so the attempt, the
// proof and the rebuild each work from their own config.
Result<desktopruntime::RuntimeConfig> configFromBundle(
    const Context& ctx, const desktopruntime::runtimeBundleEnvelope& envelope) {
  return desktopruntime::runtimeConfigFromBundle(envelope, ctx.clock().now());
}

// "host_start_failed: <err>", the cause kept attached.
Error hostStartFailed(const Error& err) {
  return wrapf(err, "host_start_failed: {}", err);
}

}  // namespace

// Success means only that the router connected: the network watch is still off, and
// connectedProofOnce brings it up. On failure the engine is disconnected, unless the router rolled
// back to the previous engine and its network watch could be resumed.
qm::Status serviceRuntime::connectAttempt(const Context& ctx,
                                          desktopruntime::runtimeBundleEnvelope& envelope) {
  if (auto s = preflightRuntimeBundle(&envelope); !s) return fail(bundleInvalid(s.error()));
  auto cfg = configFromBundle(ctx, envelope);
  if (!cfg) return fail(bundleInvalid(cfg.error()));
  // The watch stays off while the engine changes under it.
  parts_.networkManager->OnTunnelDisconnect();
  tunnel::EngineRouter* router = parts_.engineRouter.get();
  if (!router) return fail(hostStartFailed(Error("no engine router is configured")));
  auto connected = router->Connect(ctx, *cfg);
  // Copied before the result is looked at, so a failed switch leaves its metric in the envelope
  // too.
  envelope.localSwitchMetric = router->LastSwitch();
  if (connected) {
    // connectedProof reads this flag to decide whether a failed proof earns a full rebuild.
    envelope.localCoreSwap = envelope.localSwitchMetric.Path == "core_only" &&
                             envelope.localSwitchMetric.Outcome == "success";
    return {};
  }
  Error err = connected.error();
  if (as<tunnel::EngineSwitchRollback>(err)) {
    // The previous engine runs again: watch its network again and keep it.
    auto resumed = parts_.networkManager->resumeWatcher();
    // The connect still fails, although the old engine keeps running; returning here skips the
    // disconnect below.
    if (resumed) return fail(hostStartFailed(err));
    // An engine whose network is not watched is not kept: both errors are attached as causes and
    // control falls through to the disconnect.
    err = Error(fmt::format("{}; restore network watcher: {}", err, resumed.error()))
              .withCauses({err, resumed.error()});
  }
  // A deadline of its own: the caller's may already have run out.
  const Context stopCtx =
      Context::withTimeout(Context::detached(ctx), kFailedSwitchDisconnectTimeout);
  if (auto stopped = router->Disconnect(stopCtx); !stopped) {
    err = join({err, wrapf(stopped.error(), "disconnect after failed engine switch: {}",
                           stopped.error())});
  }
  return fail(hostStartFailed(err));
}

// Runs one proof, or two when the engine came up by a live core swap and the first proof failed.
// connectAttempt must have run on the same envelope, since it sets localCoreSwap.
qm::Status serviceRuntime::connectedProof(const Context& ctx,
                                          desktopruntime::runtimeBundleEnvelope& envelope) {
  const SteadyTimePoint start = ctx.clock().steadyNow();
  // Logs from its destructor, so each return path is timed, and the elapsed time includes a
  // rebuild and second proof if they happen.
  struct TraceOnReturn {
    const Context& ctx;
    SteadyTimePoint start;
    ~TraceOnReturn() {
      writeServiceStartupLog(
          "connect: proof returned elapsed_ms={}",
          std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().steadyNow() - start)
              .count());
    }
  } traceOnReturn{ctx, start};

  auto proven = connectedProofOnce(ctx, envelope);
  if (proven || !envelope.localCoreSwap || ctx.done()) return proven;

  // The live swap did not prove itself: one full rebuild, then one more proof.
  envelope.localCoreSwap = false;
  // Written before the rebuild is tried, so these values stay in the envelope even if it fails.
  // The router's own metric for the second connect is not copied over them.
  envelope.localSwitchMetric.Path = "full_fallback";
  envelope.localSwitchMetric.Reason = "core_proof_failed";
  tunnel::EngineRouter* router = parts_.engineRouter.get();
  if (!router) return proven;
  // A failed stop ends the fallback, so no new engine is started over one that may still be
  // running.
  if (auto stopped = router->Disconnect(ctx); !stopped) {
    return fail(join({proven.error(), stopped.error()}));
  }
  auto cfg = configFromBundle(ctx, envelope);
  if (!cfg) return fail(cfg.error());
  if (auto connected = router->Connect(ctx, *cfg); !connected) return connected;
  return connectedProofOnce(ctx, envelope);
}

// Proves the network, then the handshake, then the private profile. Only a network failure
// disconnects the engine here; after a later failure it is left running for connectedProof or its
// caller to deal with.
qm::Status serviceRuntime::connectedProofOnce(const Context& ctx,
                                              desktopruntime::runtimeBundleEnvelope& envelope) {
  auto cfg = configFromBundle(ctx, envelope);
  if (!cfg) return fail(bundleInvalid(cfg.error()));

  // A second proof may find the watch of the first still on, so it is turned off before the
  // network is brought up again.
  parts_.networkManager->OnTunnelDisconnect();
  {
    const Context networkCtx = Context::withTimeout(ctx, kNetworkProofTimeout);
    if (auto network = parts_.networkManager->OnTunnelConnected(networkCtx, *cfg); !network) {
      Error err = network.error();
      if (parts_.engineRouter) {
        // Uses the caller's context because networkCtx may be the very thing that ran out, after 8
        // seconds.
        if (auto stopped = parts_.engineRouter->Disconnect(ctx); !stopped) {
          err = join({err, wrapf(stopped.error(), "disconnect after network reconcile failure: {}",
                                 stopped.error())});
        }
      }
      return fail(err);
    }
  }
  // Other protocols, such as "xray.reality", skip the handshake and leave localAWGTelemetry
  // untouched.
  if (cfg->Protocol == "amneziawg" || cfg->Protocol == "wireguard") {
    auto handshake = waitForAWGHandshake(ctx, *cfg);
    if (!handshake) return fail(handshake.error());
    envelope.localAWGTelemetry = *handshake;
  }
  return privateChecks_.provePrivateProfile(ctx, envelope, *cfg);
}

// The engine's stop error is held back while the recovery runs, so a failed stop does not prevent
// the clean-up; both errors are then returned joined.
qm::Status serviceRuntime::disconnectAttempt(const Context& ctx) {
  parts_.networkManager->OnTunnelDisconnect();
  // A default status is success, so having no router counts as stopped.
  qm::Status stopped;
  if (parts_.engineRouter) stopped = parts_.engineRouter->Disconnect(ctx);
  if (!startupNetworkRecoveryErr()) return stopped;

  // Start-up left owned network state behind: try again to remove it; both
  // succeeding lets connects through the preflight again.
  Error recovery;
  {
    // Both clean-ups run even if the first one fails, and the joined error carries what either
    // reported.
    auto nrpt = parts_.reconcileStaleNRPTRules(ctx);
    auto legacy = parts_.cleanupLegacyXrayNetwork(ctx);
    recovery = join({nrpt ? Error() : nrpt.error(), legacy ? Error() : legacy.error()});
  }
  // Stored on failure as well, so preflightRuntimeBundle keeps refusing connects until a later
  // disconnect clears it.
  setStartupNetworkRecoveryErr(recovery);
  Error err = join({stopped ? Error() : stopped.error(), recovery});
  if (err) return fail(err);
  return {};
}

}  // namespace qm::host
