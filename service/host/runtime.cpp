#include "service/host/runtime.hpp"

#include <sys/stat.h>
#include <shared_mutex>

#include "common/text/text.hpp"
#include "common/time/time.hpp"
#include "qm/build_settings.hpp"
#include "service/compiler/signed_transport.hpp"
#include "service/contracts/data_protector.hpp"
#include "service/engine/awg_adapter.hpp"
#include "service/engine/awg_device_key.hpp"
#include "service/engine/process_launcher.hpp"
#include "service/engine/xray_supervisor.hpp"
#include "service/host/coordinator_bridge.hpp"
#include "service/host/coordinator_log.hpp"
#include "service/host/diagnostics.hpp"
#include "service/host/engine_record.hpp"
#include "service/host/network_manager.hpp"
#include "service/host/pipe_server.hpp"
#include "service/host/protected_files.hpp"
#include "service/host/runtime_stand_ins.hpp"
#include "service/host/service_paths.hpp"
#include "service/host/startup_trace.hpp"
#include "service/netguard/awg_tunnel_host.hpp"
#include "service/netguard/firewall_controller.hpp"
#include "service/netguard/kill_switch_profile.hpp"
#include "service/netguard/network_inventory.hpp"
#include "service/netguard/network_reconcile.hpp"
#include "service/netguard/nrpt_lease.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/netguard/windows_network_controller.hpp"
#include "service/netguard/xray_network.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/pipe_listener.hpp"
#include "service/platform/registry.hpp"
#include "service/runtime/local_site_rules.hpp"
#include "service/runtime/runtime_auth.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/runtime/runtime_mapping.hpp"
#include "service/tunnel/coordinator.hpp"
#include "service/tunnel/engine_router.hpp"
#include "service/tunnel/persisted_state.hpp"

namespace qm::host {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

ordered_json readinessJson(const RuntimeReadiness& r) {
  ordered_json j = ordered_json::object();
  if (!r.Capabilities.empty()) j["capabilities"] = r.Capabilities;
  j["xray_available"] = r.XrayAvailable;
  j["awg_available"] = r.AWGAvailable;
  j["wintun_present"] = r.WintunPresent;
  j["strict_signing"] = r.StrictSigningOn;
  if (!r.MissingBinaries.empty()) j["missing_binaries"] = r.MissingBinaries;
  if (!r.UnsupportedReasons.empty()) j["unsupported_reasons"] = r.UnsupportedReasons;
  return j;
}

TrustedSigningKeys loadTrustedSigningKeys(std::string_view builtinKeyID,
                                          std::string_view builtinPublicKey,
                                          std::string_view extraKeysJSON) {
  return runtimeauth::TrustedKeys(builtinKeyID, builtinPublicKey, extraKeysJSON);
}

runtimeInstallPaths detectRuntimeInstallPaths() {
  return detectRuntimeInstallPaths(platform::executablePath());
}

runtimeInstallPaths detectRuntimeInstallPaths(const Result<fs::path>& executable) {
  runtimeInstallPaths p;
  fs::path serviceDir = executable ? executable->parent_path() : fs::path(".");
  if (serviceDir.empty()) serviceDir = ".";
  fs::path stateDir = serviceStateDirectory();
  fs::path workDir = stateDir / "runtime";

  // The state folder is checked before anything is made inside it: a folder
  // (or a link) another user placed there first is refused, never used.
  if (auto est = EstablishProtectedDirectory(stateDir); !est) {
    writeServiceStartupLog("runtime state dir protection failed: {}: {}", stateDir.native(),
                           est.error());
    p.RuntimeWorkDirError = est.error().text();
    p.RuntimeWorkDirFolder = stateDir.native();
  } else if (auto s = serviceFileSecurity().createDirectories(workDir); !s) {
    writeServiceStartupLog("runtime work dir unavailable: {}: {}", workDir.native(), s.error());
    p.RuntimeWorkDirError = s.error().text();
    p.RuntimeWorkDirFolder = workDir.native();
  } else if (auto st = protectDirectoryFunc(stateDir); !st) {
    writeServiceStartupLog("runtime state dir protection failed: {}: {}", stateDir.native(),
                           st.error());
    p.RuntimeWorkDirError = st.error().text();
    p.RuntimeWorkDirFolder = stateDir.native();
  } else if (auto wt = protectDirectoryFunc(workDir); !wt) {
    writeServiceStartupLog("runtime work dir protection failed: {}: {}", workDir.native(),
                           wt.error());
    p.RuntimeWorkDirError = wt.error().text();
    p.RuntimeWorkDirFolder = workDir.native();
  } else {
    const fs::path simDir = platform::simulationDirectory(stateDir);
    // The simulated system stores stand for parts of the machine no local
    // user can write: a simulation folder that is already there must pass
    // the same test as the state folder before any store is made in it. A
    // missing one is made by the first store that needs it, with the same
    // checks, so a fresh start leaves no trace.
    std::error_code ec;
    const bool present = fs::symlink_status(simDir, ec).type() != fs::file_type::not_found;
    if (auto sim = present ? EstablishProtectedDirectory(simDir) : Status{}; !sim) {
      writeServiceStartupLog("simulation dir protection failed: {}: {}", simDir.native(),
                             sim.error());
      p.RuntimeWorkDirError = fmt::format("simulation folder {}: {}", simDir.native(), sim.error());
      p.RuntimeWorkDirFolder = simDir.native();
    }
  }

  p.ServiceDir = serviceDir.native();
  p.XrayBinaryPath = (serviceDir / "xray.exe").native();
  p.Tun2SocksBinaryPath = (serviceDir / "tun2socks.exe").native();
  p.WintunDLLPath = (serviceDir / "wintun.dll").native();
  p.XrayConfigPath = (workDir / "xray-session.json").native();
  p.AWGConfigPath = (workDir / "awg-session.conf").native();
  p.RuntimeArchitecture = currentRuntimeArchitecture();
  return p;
}

namespace {

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

RuntimeReadiness detectRuntimeReadiness(std::string_view signingSecret,
                                        const runtimeInstallPaths& paths) {
  return detectRuntimeReadiness(signingSecret, paths, build::kXrayCoreReceiptSha256);
}

RuntimeReadiness detectRuntimeReadiness(std::string_view signingSecret,
                                        const runtimeInstallPaths& paths,
                                        std::string_view receiptDigest) {
  RuntimeReadiness r;
  bool strict = !text::isBlank(signingSecret);
  if (!paths.RuntimeWorkDirError.empty()) {
    r.MissingBinaries = {"runtime work dir: " + paths.RuntimeWorkDirError};
    r.StrictSigningOn = strict;
    return r;
  }
  bool xray = fileExists(paths.XrayBinaryPath);
  if (!xray) r.MissingBinaries.push_back("xray.exe");
  if (!text::isBlank(paths.Tun2SocksBinaryPath) && !fileExists(paths.Tun2SocksBinaryPath)) {
    r.MissingBinaries.push_back("tun2socks.exe");
    xray = false;
  }
  bool wintun = fileExists(paths.WintunDLLPath);
  if (!wintun) {
    r.MissingBinaries.push_back("wintun.dll");
    xray = false;
  }
  const auto& arch = paths.RuntimeArchitecture;
  std::string reason =
      unsupportedRuntimeArchitectureReason(arch.ProcessOS, arch.ProcessArch, arch.NativeMachine);
  if (!reason.empty()) {
    r.MissingBinaries.push_back("runtime architecture: " + reason);
    r.UnsupportedReasons.push_back(reason);
    xray = wintun = false;
  }
  for (const auto& binary : unsupportedRuntimeBinaryArchitectureReasons(paths)) {
    r.MissingBinaries.push_back("runtime binary: " + binary);
    r.UnsupportedReasons.push_back(binary);
    xray = wintun = false;
  }
  if (xray && verifyDesktopAWGCoreReceipt(paths.XrayBinaryPath, receiptDigest)) {
    r.Capabilities = {"awg_smart_core_v1"};
  }
  r.XrayAvailable = xray;
  r.AWGAvailable = wintun;
  r.WintunPresent = wintun;
  r.StrictSigningOn = strict;
  return r;
}

void applyTrustedKeysToReadiness(RuntimeReadiness& readiness, const TrustedSigningKeys& keys) {
  readiness.StrictSigningOn = !keys.empty();
  if (keys.empty()) {
    readiness.UnsupportedReasons.push_back("runtime signing public keys are not configured");
  }
}

// ---- the runtime ----------------------------------------------------------------------

namespace {

tunnel::PrivateProfileChecks makePrivateProfileChecks(const runtimeInstallPaths& paths,
                                                      const RuntimeReadiness& readiness,
                                                      const RuntimeParts& parts) {
  tunnel::PrivateProfileCheckDeps deps;
  deps.install = {paths.NativeTUN, paths.NativeTUNError, readiness.XrayAvailable,
                  paths.XrayBinaryPath};
  // Through the replaceable checks, looked up at each call.
  deps.verifyNativeXrayVersion = [](const std::string& path) {
    return verifyNativeXrayVersionFunc(path);
  };
  deps.verifyDesktopAWGCore = [](const std::string& path) {
    return verifyDesktopAWGCoreFunc(path);
  };
  deps.resolver = parts.resolver ? parts.resolver : tunnel::systemHostResolver();
  deps.telemetry = tunnel::routerTelemetrySource(parts.engineRouter);
  return tunnel::PrivateProfileChecks(std::move(deps));
}

}  // namespace

serviceRuntime::serviceRuntime(RuntimeParts parts, runtimeInstallPaths paths,
                               RuntimeReadiness readiness, std::string signingSecret,
                               TrustedSigningKeys keys)
    : parts_(std::move(parts)),
      installedPaths_(std::move(paths)),
      readiness_(std::move(readiness)),
      signingSecret_(std::move(signingSecret)),
      trustedSigningKeys_(std::move(keys)),
      privateChecks_(makePrivateProfileChecks(installedPaths_, readiness_, parts_)),
      log_(Component("service")) {
  if (!parts_.standardError) parts_.standardError = std::make_shared<FdWriter>(2);
  auto ok = [](const Context&) { return qm::Status{}; };
  if (!parts_.reconcileStaleNRPTRules) parts_.reconcileStaleNRPTRules = ok;
  if (!parts_.cleanupLegacyXrayNetwork) parts_.cleanupLegacyXrayNetwork = ok;
  if (!parts_.disconnectHook) {
    parts_.disconnectHook = [this](const Context& ctx) { return disconnectAttempt(ctx); };
  }
}

// The one way from the coordinator's hooks into the runtime. The runtime
// closes it on destruction, after any hook that is running has returned.
struct RuntimeHookGate {
  std::shared_mutex mu;
  serviceRuntime* runtime = nullptr;
};

tunnel::CoordinatorHooks serviceRuntime::connectHooks() {
  if (!hookGate_) {
    hookGate_ = std::make_shared<RuntimeHookGate>();
    hookGate_->runtime = this;
  }
  tunnel::CoordinatorHooks hooks;
  hooks.runtimeBundlePreflight = [gate = hookGate_](desktopruntime::runtimeBundleEnvelope& env) {
    std::shared_lock lock(gate->mu);
    if (!gate->runtime) return qm::Status(fail("service_stopping"));
    return gate->runtime->preflightRuntimeBundle(&env);
  };
  hooks.connectAttempt = [gate = hookGate_](const Context& ctx,
                                            desktopruntime::runtimeBundleEnvelope& env, bool) {
    std::shared_lock lock(gate->mu);
    if (!gate->runtime) return qm::Status(fail("service_stopping"));
    return gate->runtime->connectAttempt(ctx, env);
  };
  hooks.connectedProof = [gate = hookGate_](const Context& ctx,
                                            desktopruntime::runtimeBundleEnvelope& env) {
    std::shared_lock lock(gate->mu);
    if (!gate->runtime) return qm::Status(fail("service_stopping"));
    return gate->runtime->connectedProof(ctx, env);
  };
  hooks.disconnectHook = [gate = hookGate_](const Context& ctx) {
    std::shared_lock lock(gate->mu);
    if (!gate->runtime) return qm::Status(fail("service_stopping"));
    return gate->runtime->disconnectAttempt(ctx);
  };
  return hooks;
}

serviceRuntime::~serviceRuntime() {
  if (hookGate_) {
    std::unique_lock lock(hookGate_->mu);
    hookGate_->runtime = nullptr;
  }
  monitorStop_.cancel();
  if (monitor_.joinable()) monitor_.join();
}

Error serviceRuntime::startupNetworkRecoveryErr() const {
  std::lock_guard lock(recoveryMu_);
  return startupNetworkRecoveryErr_;
}

void serviceRuntime::setStartupNetworkRecoveryErr(Error err) {
  std::lock_guard lock(recoveryMu_);
  startupNetworkRecoveryErr_ = std::move(err);
}

namespace {

using namespace std::chrono_literals;

// Each of the four start-up steps that run scripts or engines (the NRPT
// reconcile, the legacy clean-up, and after a failed resume the disconnect
// hook and the disconnect) gets this deadline of its own, together well
// inside the service manager's 30 s start wait: a hung interpreter ends in a
// logged failure, the recovery stays pending and is retried at the next
// disconnect, and the service still reaches Running and can be stopped.
constexpr Duration kStartupStepDeadline = 6s;

}  // namespace

qm::Status serviceRuntime::Start(const Context& runCtx) {
  writeServiceStartupLog("start: begin");
  configureServiceLogOutputs(std::make_shared<ServiceStartupLogWriter>());
  // Escalated network recoveries and watcher sessions end with the service.
  parts_.networkManager->setRunContext(runCtx);

  Error nrptErr;
  if (auto s = parts_.reconcileStaleNRPTRules(Context::withTimeout(runCtx, kStartupStepDeadline));
      !s) {
    writeServiceStartupLog("start: native NRPT recovery requires attention");
    nrptErr = s.error();
  }

  log_.Info(events::ServiceStarting);
  if (!parts_.stateFolderError.empty()) {
    // The service runs on without its state folder; say which and why.
    log_.Warn(events::ServiceDegraded,
              {{"folder", parts_.stateFolder}, {"error", parts_.stateFolderError}});
  }

  writeServiceStartupLog("start: load persisted state");
  if (auto s = parts_.coordinator->LoadPersistedState(runCtx); !s) {
    writeServiceStartupLog("start: load persisted state failed: {}", s.error());
    log_.Warn(events::ServiceDegraded, {{"error", s.error().text()}});
  } else {
    writeServiceStartupLog("start: load persisted state ok");
  }

  // Before anything touches the network or resumes: an engine an earlier
  // run left would keep the tunnel interface, and every connect would wait
  // for it in vain. The kill switch's filters stay as they are meanwhile.
  if (parts_.endEarlierRunEngines) {
    if (auto s = parts_.endEarlierRunEngines(Context::withTimeout(runCtx, kStartupStepDeadline));
        !s) {
      writeServiceStartupLog("start: end engines of an earlier run failed: {}", s.error());
      log_.Warn(events::ServiceDegraded, {{"error", s.error().text()}});
    }
  }

  Error legacyErr;
  if (auto s = parts_.cleanupLegacyXrayNetwork(Context::withTimeout(runCtx, kStartupStepDeadline));
      !s) {
    legacyErr = s.error();
  }

  Error recoveryErr = join({nrptErr, legacyErr});
  setStartupNetworkRecoveryErr(recoveryErr);
  if (recoveryErr) {
    writeServiceStartupLog("start: owned network recovery remains pending");
    log_.Warn(events::ServiceDegraded, {{"network_recovery", "pending"}});
  }

  writeServiceStartupLog("start: pipe server start");
  if (auto s = parts_.pipeServer->Start(runCtx); !s) {
    writeServiceStartupLog("start: pipe server start failed: {}", s.error());
    log_.Fatal(events::ServiceFatal, {{"error", s.error().text()}});
    if (parts_.startupSettled) parts_.startupSettled();
    return s;
  }
  writeServiceStartupLog("start: pipe server start ok");

  writeServiceStartupLog("start: resume persisted state");
  Error resumeErr = startupNetworkRecoveryErr();
  if (!resumeErr) {
    if (auto s = parts_.coordinator->ResumePersistedState(runCtx); !s) resumeErr = s.error();
  }
  if (resumeErr) {
    writeServiceStartupLog("start: resume persisted state failed: {}", resumeErr);
    log_.Warn(events::ServiceDegraded, {{"error", resumeErr.text()}});
    (void)parts_.standardError->write(
        fmt::format("resume persisted state failed: {}\n", resumeErr));
    (void)parts_.disconnectHook(Context::withTimeout(runCtx, kStartupStepDeadline));
    (void)parts_.coordinator->ClearPersistedSessionPreservingKillSwitch(runCtx);
    if (parts_.coordinator->GetSnapshot().KillSwitchMode.empty()) {
      auto [snapshot, err] =
          parts_.coordinator->Disconnect(Context::withTimeout(runCtx, kStartupStepDeadline));
      if (err) {
        writeServiceStartupLog("start: post-resume disconnect cleanup failed: {}", err);
        (void)parts_.standardError->write(
            fmt::format("post-resume disconnect cleanup failed: {}\n", err));
      }
    }
  }

  if (parts_.startupSettled) parts_.startupSettled();
  writeServiceStartupLog("start: ready");
  log_.Info(events::ServiceReady, {{"xray_available", readiness_.XrayAvailable},
                                   {"awg_available", readiness_.AWGAvailable},
                                   {"wintun_present", readiness_.WintunPresent},
                                   {"strict_signing", readiness_.StrictSigningOn}});
  startEngineHealthMonitor(runCtx);
  return {};
}

qm::Status serviceRuntime::Stop(const Context& ctx) {
  writeServiceStartupLog("stop: begin");
  log_.Info(events::ServiceStopping);
  parts_.networkManager->OnTunnelDisconnect();
  auto closed = parts_.pipeServer->Close();
  auto shut = parts_.coordinator->Shutdown(ctx);
  if (!shut && !parts_.stateFolderError.empty()) {
    // Without its state folder the service could keep nothing, which start-up
    // already announced; the stop itself went as asked.
    log_.Warn(events::ServiceDegraded,
              {{"folder", parts_.stateFolder}, {"error", shut.error().text()}});
    shut = {};
  }
  Error joined = join({closed ? Error() : closed.error(), shut ? Error() : shut.error()});
  if (joined) return fail(joined);
  return {};
}

void serviceRuntime::startEngineHealthMonitor(const Context& runCtx) {
  if (monitor_.joinable()) return;
  // The loop ends with the run, or when this runtime goes away.
  monitorStop_ = Context::withCancel(runCtx);
  monitor_ = std::thread([this, runCtx, stop = monitorStop_] {
    // The passes fall due every 2 s from now. The loop thread sleeps on the
    // clock until the next one itself, so an idle service wakes once per
    // pass and no timer thread wakes with it. Due times that pass while a
    // check runs are dropped, except one, which runs as soon as it returns.
    constexpr Duration kPeriod = std::chrono::seconds(2);
    Clock& clock = runCtx.clock();
    SteadyTimePoint due = addSaturating(clock.steadyNow(), kPeriod);
    for (;;) {
      const Duration left = due - clock.steadyNow();
      if (left > Duration::zero() && !clock.sleep(stop, left)) break;
      if (stop.done()) break;
      const SteadyTimePoint now = clock.steadyNow();
      if (due <= now) due = addSaturating(due, ((now - due) / kPeriod + 1) * kPeriod);
      if (auto s = checkEngineHealthOnce(runCtx); !s) {
        writeServiceStartupLog("engine health check failed: {}", s.error());
      }
    }
  });
}

qm::Status serviceRuntime::checkEngineHealthOnce(const Context& ctx) {
  // Without an engine router no engine runs, and there is nothing to watch.
  if (!parts_.engineRouter) return {};
  CoordinatorSnapshot before = parts_.coordinator->GetSnapshot();
  if (before.Phase != "connected" && before.Phase != "degraded") return {};
  parts_.engineRouter->CheckDNSFiltering(ctx);
  parts_.engineRouter->RefreshAWGTelemetry(ctx);
  const EngineStatus status = parts_.engineRouter->Status();
  parts_.coordinator->updateFilteringStatus(before, status.FilteringDegraded,
                                            status.ShieldBlockedResponses);
  parts_.coordinator->updateAWGTelemetry(before, status);
  if (status.Phase == "error" || !status.Running) {
    std::string message = text::trimSpace(status.LastError);
    if (message.empty()) {
      message = fmt::format("engine health check failed: phase={} running={} exit_code={}",
                            status.Phase, text::formatBool(status.Running), status.ExitCode);
    }
    auto [snapshot, err] =
        parts_.coordinator->HandleTransientFailure(ctx, "engine_crashed", message);
    if (err) return fail(err);
  }
  return {};
}

namespace {

// The machine's signing material: the operator's HMAC secret and the trusted
// Ed25519 keys (the built-in one and any the environment adds).
struct SigningMaterial {
  std::string secret;
  TrustedSigningKeys keys;
};

// Yields the signing material as the environment gives it; nothing is checked here.
SigningMaterial readSigningMaterial() {
  SigningMaterial m;
  m.secret = text::trimSpace(platform::getEnv("RUNTIME_SIGNING_SECRET"));
  m.keys = loadTrustedSigningKeys(build::kSigningKeyId, build::kSigningPublicKey,
                                  platform::getEnv("QUELLMARK_RUNTIME_SIGNING_KEYS"));
  return m;
}

// Yields what this machine can run, with strict signing as the trusted keys set it.
RuntimeReadiness detectMachineReadiness(const runtimeInstallPaths& paths,
                                        const SigningMaterial& signing) {
  RuntimeReadiness readiness = detectRuntimeReadiness(signing.secret, paths);
  applyTrustedKeysToReadiness(readiness, signing.keys);
  return readiness;
}

// Yields the persisted state store; bundles in it are sealed with the
// machine-scope protector.
std::shared_ptr<tunnel::JSONPolicyStore> makeStateStore(const fs::path& stateFile,
                                                        const fs::path& simDir) {
  // The store reads and writes through the protected-file layer, and tells
  // the service log and the start-up trace what it had to drop.
  return std::make_shared<tunnel::JSONPolicyStore>(
      stateFile, tunnel::readProtectedFile, std::make_shared<contracts::AtomicWriter>(),
      std::make_shared<contracts::MachineKeyDataProtector>(simDir / "dpapi-machine.key"),
      std::make_shared<StateStoreLogger>(std::make_shared<CoordinatorLogger>(Default())));
}

// Yields the AmneziaWG adapter: the in-process tunnel host, whose lines go to
// the start-up trace, and the NRPT-owning configurator that holds a private
// profile's DNS.
std::shared_ptr<engine::AWGAdapter> makeAWGAdapter(const runtimeInstallPaths& paths,
                                                   const fs::path& simDir) {
  engine::AWGAdapterOptions awg;
  awg.ConfigPath = paths.AWGConfigPath;
  awg.Controller = netguard::newAWGController(
      simDir, [](std::string_view line) { appendServiceStartupLine(line); });
  awg.PrivateDNSConfigurator =
      netguard::newNativeXrayNetworkConfigurator(platform::makeSimulatedIpHelper(simDir));
  return std::make_shared<engine::AWGAdapter>(std::move(awg));
}

// Yields the Xray supervisor for the Xray and WireGuard protocols and Smart AWG.
std::shared_ptr<engine::XraySupervisor> makeXraySupervisor(
    const runtimeInstallPaths& paths, const fs::path& workDir,
    const std::shared_ptr<platform::IpHelper>& ipHelper,
    const std::shared_ptr<EngineProcessRecord>& engineRecord) {
  engine::XraySupervisorOptions xray;
  xray.BinaryPath = paths.XrayBinaryPath;
  xray.ConfigPath = paths.XrayConfigPath;
  xray.AssetDirectory = workDir.native();
  xray.Tun2SocksBinaryPath = paths.Tun2SocksBinaryPath;
  // Every engine is noted in the service's record as it starts, so that a
  // later run can tell it from any other process.
  xray.Launcher = std::make_shared<engine::ExecProcessLauncher>(
      paths.XrayBinaryPath, workDir.native(), [engineRecord](pid_t pid, std::string_view path) {
        if (auto s = engineRecord->noteStarted(pid, path); !s) {
          writeServiceStartupLog("engine record: {}", s.error());
        }
      });
  xray.Logger = [](std::string_view line) { appendServiceStartupLine(line); };
  xray.NetworkConfigurator = netguard::newPowerShellXrayNetworkConfigurator(
      std::make_shared<netguard::execPowerShellRunner>(
          [](std::string_view line) { writeServiceStartupLog("{}", line); }),
      ipHelper);
  xray.NativeNetworkConfigurator = netguard::newNativeXrayNetworkConfigurator(ipHelper);
  xray.TunnelInterfaceName = std::string(kTunnelInterfaceName);
  xray.NativeTUN = compiler::NativeTUNOptions{
      std::string(kTunnelInterfaceName), {"10.0.0.2/24"}, {"0.0.0.0/1", "128.0.0.0/1"}};
  xray.VerifyAWGCore = [](std::string_view path) {
    return verifyDesktopAWGCore(fs::path(std::string(path)));
  };
  return std::make_shared<engine::XraySupervisor>(std::move(xray));
}

// The coordinator is made after the engine router, which asks it whether the
// kill switch is armed before a live core swap: the router holds this slot,
// filled once the coordinator exists.
using CoordinatorSlot = std::shared_ptr<std::weak_ptr<tunnel::Coordinator>>;

// Yields the engine router over the Xray supervisor and, where there is one,
// the AmneziaWG adapter.
std::shared_ptr<tunnel::EngineRouter> makeEngineRouter(
    const runtimeInstallPaths& paths, const fs::path& workDir, const fs::path& simDir,
    const std::shared_ptr<tunnel::EngineAdapter>& awgAdapter, CoordinatorSlot swapCoordinator,
    const std::shared_ptr<EngineProcessRecord>& engineRecord) {
  auto ipHelper = platform::makeSimulatedIpHelper(simDir);
  auto supervisor = makeXraySupervisor(paths, workDir, ipHelper, engineRecord);
  std::map<std::string, std::shared_ptr<tunnel::EngineAdapter>> adapters{
      {"xray.reality", supervisor}, {"wireguard", supervisor}};
  if (awgAdapter) adapters.emplace("amneziawg", awgAdapter);
  return std::make_shared<tunnel::EngineRouter>(
      std::move(adapters),
      [swapCoordinator = std::move(swapCoordinator)] {
        auto c = swapCoordinator->lock();
        return c && c->GetSnapshot().KillSwitchArmed;
      },
      [ipHelper](const Context& ctx, std::string_view name) {
        return netguard::waitForXrayTunnelInterfaceAbsent(ctx, *ipHelper, name);
      });
}

// Sets the start-up clean-up of owned network state: NRPT rules a watchdog
// left behind, and a legacy Xray network lease left by a crash. Both run
// their scripts through the PowerShell runner, which notes each run in the
// start-up trace.
void installStartupCleanup(RuntimeParts& parts, const fs::path& simDir) {
  auto runner = std::make_shared<netguard::execPowerShellRunner>(
      [](std::string_view line) { writeServiceStartupLog("{}", line); });
  auto registry = platform::makeSimulatedRegistry(simDir);
  parts.reconcileStaleNRPTRules = [registry, runner](const Context& ctx) {
    return netguard::reconcileNativeNRPT(ctx, *registry, *runner);
  };
  auto legacy = netguard::newPowerShellXrayNetworkConfigurator(
      runner, platform::makeSimulatedIpHelper(simDir));
  parts.cleanupLegacyXrayNetwork = [legacy](const Context& ctx) {
    return legacy->CleanupXray(ctx, desktopruntime::RuntimeConfig{}, kTunnelInterfaceName);
  };
}

// Sets the start-up end of engines an earlier run left running: each one
// the record names is ended, and then the tunnel interface it held must go
// before anything connects over a new one.
void installEngineRecovery(RuntimeParts& parts, std::shared_ptr<EngineProcessRecord> record,
                           const fs::path& simDir) {
  auto ipHelper = platform::makeSimulatedIpHelper(simDir);
  parts.endEarlierRunEngines = [record = std::move(record),
                                ipHelper](const Context& ctx) -> qm::Status {
    return endEarlierRunEngines(
        ctx, *record,
        [](const RecordedEngine& e) {
          writeServiceStartupLog("start: ended engine {} ({}) of an earlier run", e.pid, e.path);
        },
        [&ipHelper](const Context& waitCtx) {
          return netguard::waitForXrayTunnelInterfaceAbsent(waitCtx, *ipHelper,
                                                            kTunnelInterfaceName);
        });
  };
}

// Yields the coordinator with the readiness and the permission flags, its
// kill switch bound to this installation's Xray core.
std::shared_ptr<tunnel::Coordinator> makeCoordinator(
    std::shared_ptr<tunnel::JSONPolicyStore> store, const TrustedSigningKeys& keys,
    std::shared_ptr<netguard::serviceOwnedFirewallController> firewall,
    const RuntimeReadiness& readiness, const runtimeInstallPaths& paths) {
  tunnel::PermissionState permission{!keys.empty(), false, !keys.empty()};
  auto coordinator =
      tunnel::NewCoordinator(std::move(store), permission, std::move(firewall), readiness);
  coordinator->setKillSwitchProfileCompiler(
      netguard::killSwitchProfileCompiler(paths.XrayBinaryPath));
  coordinator->setWindowsNativeTUN(false);
  coordinator->setLogger(std::make_shared<CoordinatorLogger>(Default()));
  coordinator->setStartupTrace(std::make_shared<CoordinatorStartupTrace>());
  coordinator->setDiagnosticsRing(std::make_shared<diagnosticsRingBuffer>());
  coordinator->setRuntimeConfigMapper(
      [](const desktopruntime::runtimeBundleEnvelope& env, TimePoint now) {
        return desktopruntime::runtimeConfigFromBundle(env, now);
      });
  coordinator->setLocalSiteRulesParser(
      [](std::string_view raw) { return desktopruntime::ParseLocalSiteRules(raw); });
  return coordinator;
}

// Yields the pipe server over the coordinator, holding its state-changing
// calls until start-up settles (the `startupSettled` it sets opens them).
std::shared_ptr<NamedPipeServer> makePipeServer(
    const std::shared_ptr<tunnel::Coordinator>& coordinator, const fs::path& stateDir,
    const fs::path& simDir, RuntimeParts& parts) {
  auto gate = std::make_shared<StartupGate>();
  parts.startupSettled = [gate] { gate->open(); };
  PipeServerOptions pipeOptions;
  pipeOptions.physicalNetwork = [](const Context& ctx) {
    return netguard::physicalNetworkJson(netguard::readDefaultPhysicalNetwork(ctx));
  };
  // The device key store: the key file beside state.db, sealed with the
  // same machine-scope protector as the persisted bundles.
  std::shared_ptr<engine::awgDeviceKeyStore> deviceKeys =
      engine::newAwgDeviceKeyStore(stateDir, simDir / "dpapi-machine.key");
  pipeOptions.awgClientPublicKey = [deviceKeys](const Context&) {
    return deviceKeys->GetOrCreatePublicKey();
  };
  return std::make_shared<NamedPipeServer>(
      std::string(platform::kTunnelPipeName),
      std::make_shared<PipeCoordinatorAdapter>(coordinator, gate), std::move(pipeOptions));
}

// Yields the network reconcile manager: the tunnel's address, DNS and routes
// checked after each connect and watched while it is up; what cannot be kept
// escalates into the coordinator's recovery.
std::shared_ptr<ReconcileNetworkManager> makeNetworkManager(
    const std::shared_ptr<tunnel::Coordinator>& coordinator, const fs::path& simDir) {
  auto ipHelper = platform::makeSimulatedIpHelper(simDir);
  auto runner = std::make_shared<netguard::execPowerShellRunner>(
      [](std::string_view line) { writeServiceStartupLog("{}", line); });
  std::weak_ptr<tunnel::Coordinator> weakCoordinator = coordinator;
  auto manager = netguard::newDefaultNetworkReconcileManager(
      ipHelper, netguard::newPowerShellXrayNetworkConfigurator(runner, ipHelper),
      [weakCoordinator](const Context& ctx, std::string_view code, std::string_view message) {
        if (auto c = weakCoordinator.lock()) (void)c->HandleTransientFailure(ctx, code, message);
      },
      [](std::string_view line) { writeServiceStartupLog("{}", line); }, Context::background());
  return std::make_shared<ReconcileNetworkManager>(std::move(manager));
}

}  // namespace

// The service's assembly, in its order: installed files and the protected
// folders, signing material, readiness, then the components (state store,
// AmneziaWG adapter, Xray supervisor and engine router, firewall, start-up
// clean-up, coordinator, pipe server, network manager) and last the connect
// hooks.
std::unique_ptr<serviceRuntime> newServiceRuntime() {
  runtimeInstallPaths paths = detectRuntimeInstallPaths();
  SigningMaterial signing = readSigningMaterial();
  RuntimeReadiness readiness = detectMachineReadiness(paths, signing);

  // The bundle mapping checks signed transport blocks with the engine
  // configuration compiler's own rules; without them it refuses every block.
  desktopruntime::setSignedTransportValidator(&qm::compiler::ValidateSignedTransport);

  RuntimeParts parts;
  parts.stateFolder = paths.RuntimeWorkDirFolder;
  parts.stateFolderError = paths.RuntimeWorkDirError;

  const fs::path stateFile = defaultStateFilePath();
  const fs::path stateDir = stateFile.parent_path();
  const fs::path simDir = platform::simulationDirectory(stateDir);
  auto store = makeStateStore(stateFile, simDir);
  parts.awgAdapter = makeAWGAdapter(paths, simDir);
  auto swapCoordinator = std::make_shared<std::weak_ptr<tunnel::Coordinator>>();
  auto engineRecord =
      std::make_shared<EngineProcessRecord>(stateDir / "runtime" / kEngineRecordFileName);
  parts.engineRouter = makeEngineRouter(paths, stateDir / "runtime", simDir, parts.awgAdapter,
                                        swapCoordinator, engineRecord);
  installEngineRecovery(parts, engineRecord, simDir);
  // The firewall controller over the WFP backend reaches the coordinator only
  // together with the profile compiler bound to this installation's Xray
  // core, so the kill switch is either real or refused; the coordinator's
  // no-op controller is never used by the service.
  auto firewall = netguard::newPlatformFirewallController(simDir);
  installStartupCleanup(parts, simDir);

  auto coordinator = makeCoordinator(store, signing.keys, firewall, readiness, paths);
  *swapCoordinator = coordinator;
  parts.coordinator = std::make_shared<RuntimeCoordinatorAdapter>(coordinator);
  parts.pipeServer = makePipeServer(coordinator, stateDir, simDir, parts);
  parts.networkManager = makeNetworkManager(coordinator, simDir);

  auto runtime =
      std::make_unique<serviceRuntime>(std::move(parts), std::move(paths), std::move(readiness),
                                       std::move(signing.secret), std::move(signing.keys));
  // The connect hooks: preflight, connect attempt, connected proof and
  // disconnect hook.
  coordinator->installHooks(runtime->connectHooks());
  return runtime;
}

}  // namespace qm::host
