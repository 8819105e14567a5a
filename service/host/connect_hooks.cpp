// The connect hooks of the service runtime that this build has: the
// preflight that decides whether a runtime bundle may be used here at all.
#include "common/text/text.hpp"
#include "service/engine/awg_handshake.hpp"
#include "service/host/engine_checks.hpp"
#include "service/host/runtime.hpp"
#include "service/runtime/runtime_config.hpp"

namespace qm::host {

qm::Status serviceRuntime::verifyRuntimeBundleSignature(
    const desktopruntime::runtimeBundleEnvelope& envelope) const {
  if (text::isBlank(signingSecret_)) return {};
  if (!text::isBlank(envelope.Signature.alg) || !text::isBlank(envelope.Signature.value)) {
    return envelope.VerifySignature(signingSecret_);
  }
  return fail("runtime bundle signature is required when strict signing is enabled");
}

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
  const std::string engine = envelope->Execution ? envelope->Execution->engine : std::string();
  if (envelope->Execution &&
      desktopruntime::IsSmartAWGExecution(envelope->Protocol, envelope->Routing.mode, engine)) {
    if (!readiness_.XrayAvailable) return fail("awg_smart_core_unavailable");
    if (auto s = verifyDesktopAWGCore(installedPaths_.XrayBinaryPath); !s) return s;
    envelope->localCoreArtifactPath = installedPaths_.XrayBinaryPath;
  }
  envelope->localNativeTUN = engine == "windows-xray-native";
  if (envelope->localNativeTUN && !installedPaths_.NativeTUN) return fail("native_tun_unavailable");
  if (envelope->Protocol == "xray.reality") {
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
