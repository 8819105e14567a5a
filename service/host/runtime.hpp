// The service runtime: the one object that holds the tunnel service
// together. It locates what is installed and the state directories, works
// out what this machine can run, loads the trusted signing keys, assembles
// the components, brings them up in a fixed order (Start), takes them down
// (Stop), and watches the running engine every 2 s.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/host/engine_checks.hpp"
#include "service/host/logging.hpp"
#include "service/host/runtime_components.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "service/runtime/runtime_bundle.hpp"
#include "service/tunnel/private_profile_checks.hpp"
#include "service/tunnel/snapshot.hpp"

namespace qm::tunnel {
struct CoordinatorHooks;
class EngineAdapter;
}  // namespace qm::tunnel

namespace qm::host {

struct RuntimeHookGate;

inline constexpr std::string_view kTunnelInterfaceName = "quellmark0";

// What the installed service can run; the coordinator publishes the same record.
using RuntimeReadiness = tunnel::RuntimeReadiness;

// The record in its JSON form: members in order, empty lists left out.
nlohmann::ordered_json readinessJson(const RuntimeReadiness& r);

// Key identity -> 32-byte Ed25519 public key.
using TrustedSigningKeys = runtimeauth::KeySet;

// The trusted key set of the built-in key and the extra keys of
// QUELLMARK_RUNTIME_SIGNING_KEYS; any bad entry empties the whole set.
TrustedSigningKeys loadTrustedSigningKeys(std::string_view builtinKeyID,
                                          std::string_view builtinPublicKey,
                                          std::string_view extraKeysJSON);

runtimeInstallPaths detectRuntimeInstallPaths();
// The same for a given executable path (or the failure to read it).
runtimeInstallPaths detectRuntimeInstallPaths(const Result<std::filesystem::path>& executable);

RuntimeReadiness detectRuntimeReadiness(std::string_view signingSecret,
                                        const runtimeInstallPaths& paths);
// The same with an explicit receipt digest for the Rezev-UDO core check.
RuntimeReadiness detectRuntimeReadiness(std::string_view signingSecret,
                                        const runtimeInstallPaths& paths,
                                        std::string_view receiptDigest);

// Readiness after the key set is known: strict signing follows the key set,
// and an empty one adds "runtime signing public keys are not configured".
void applyTrustedKeysToReadiness(RuntimeReadiness& readiness, const TrustedSigningKeys& keys);

struct RuntimeParts {
  std::shared_ptr<TunnelCoordinator> coordinator;
  std::shared_ptr<PipeServer> pipeServer;
  std::shared_ptr<NetworkReconcileManager> networkManager;
  // Removal of stale owned NRPT rules, and clean-up of a left-over legacy
  // Xray network configuration.
  std::function<qm::Status(const Context&)> reconcileStaleNRPTRules;
  std::function<qm::Status(const Context&)> cleanupLegacyXrayNetwork;
  // Ends the engines an earlier run of the service started and left running
  // (found in the service's own record of them), and waits until the tunnel
  // interface they held is gone.
  std::function<qm::Status(const Context&)> endEarlierRunEngines;
  // The connect hooks' disconnect hook.
  std::function<qm::Status(const Context&)> disconnectHook;
  // Where Start writes its notes for the operator (standard error by default).
  std::shared_ptr<ByteWriter> standardError;
  // The private profile checks' resolver (the system's when absent) and the
  // engine router: the health loop watches it and its telemetry proves a
  // private profile's traffic (absent until the engines run behind one).
  std::shared_ptr<tunnel::HostResolver> resolver;
  std::shared_ptr<tunnel::EngineRouter> engineRouter;
  // The AmneziaWG adapter over the in-process tunnel host, with its
  // private-profile DNS configurator; the engine router serves "amneziawg"
  // with it.
  std::shared_ptr<tunnel::EngineAdapter> awgAdapter;
  // Called once start-up is done with the persisted state (resumed it, or
  // cleaned up after a failed resumption); until then the pipe holds its
  // state-changing calls, so the clean-up cannot undo a connect that
  // arrived meanwhile.
  std::function<void()> startupSettled;
  // The state folder the service refused at start and why; empty when usable.
  std::string stateFolder;
  std::string stateFolderError;
};

class serviceRuntime {
 public:
  serviceRuntime(RuntimeParts parts, runtimeInstallPaths paths, RuntimeReadiness readiness,
                 std::string signingSecret, TrustedSigningKeys keys);
  ~serviceRuntime();
  serviceRuntime(const serviceRuntime&) = delete;
  serviceRuntime& operator=(const serviceRuntime&) = delete;

  qm::Status Start(const Context& runCtx);
  qm::Status Stop(const Context& ctx);

  // The connect hooks' preflight: whether a runtime bundle may be used on
  // this machine (authenticity, signature, execution lane, engine checks);
  // a private profile is decided by its own checks alone.
  qm::Status preflightRuntimeBundle(desktopruntime::runtimeBundleEnvelope* envelope);
  qm::Status verifyRuntimeBundleSignature(
      const desktopruntime::runtimeBundleEnvelope& envelope) const;

  // The connect attempt: the bundle checked again and mapped, the network
  // watch stopped, and the engine started or switched through the router.
  qm::Status connectAttempt(const Context& ctx, desktopruntime::runtimeBundleEnvelope& envelope);
  // The proof that the new tunnel carries traffic; a failed proof after a
  // live core swap is followed by one full rebuild and one more proof.
  qm::Status connectedProof(const Context& ctx, desktopruntime::runtimeBundleEnvelope& envelope);
  qm::Status connectedProofOnce(const Context& ctx,
                                desktopruntime::runtimeBundleEnvelope& envelope);
  // Stops the engine and retries a start-up network recovery still pending.
  qm::Status disconnectAttempt(const Context& ctx);

  // The hooks the coordinator calls into this runtime. They hold no pointer
  // to it that could outlive it: once the runtime is gone they refuse.
  tunnel::CoordinatorHooks connectHooks();

  // The connect proof of a native AmneziaWG tunnel (or a private WireGuard
  // profile): polls the engine router's telemetry for up to 40 s until it
  // shows a fresh handshake of the running device. Without a router: the
  // transient "native AWG handshake proof is unavailable".
  Result<desktopruntime::AWGTelemetry> waitForAWGHandshake(
      const Context& ctx, const desktopruntime::RuntimeConfig& config);

  void startEngineHealthMonitor(const Context& runCtx);
  qm::Status checkEngineHealthOnce(const Context& ctx);

  const runtimeInstallPaths& installedPaths() const { return installedPaths_; }
  const RuntimeReadiness& readiness() const { return readiness_; }
  const std::string& signingSecret() const { return signingSecret_; }
  const TrustedSigningKeys& trustedSigningKeys() const { return trustedSigningKeys_; }
  const tunnel::PrivateProfileChecks& privateProfileChecks() const { return privateChecks_; }
  NetworkReconcileManager& networkManager() { return *parts_.networkManager; }

  // Set when start-up could not bring the owned network state back to a
  // clean state; the connect hooks read it and the disconnect hook renews
  // or clears it. Guarded, since the hooks run on other tasks.
  Error startupNetworkRecoveryErr() const;
  void setStartupNetworkRecoveryErr(Error err);

 private:
  RuntimeParts parts_;
  runtimeInstallPaths installedPaths_;
  RuntimeReadiness readiness_;
  std::string signingSecret_;
  TrustedSigningKeys trustedSigningKeys_;
  tunnel::PrivateProfileChecks privateChecks_;
  Logger log_;

  mutable std::mutex recoveryMu_;
  Error startupNetworkRecoveryErr_;

  Context monitorStop_;  // cancelled when the runtime goes away
  std::thread monitor_;

  std::shared_ptr<RuntimeHookGate> hookGate_;
};

// Assembles the runtime of this process: install paths, signing material
// from the environment, readiness, and the components.
std::unique_ptr<serviceRuntime> newServiceRuntime();

}  // namespace qm::host
