// The road from a runtime bundle text to a proven, connected tunnel, and
// what a failed attempt leaves behind.
#include <chrono>

#include "common/text/text.hpp"
#include "service/runtime/runtime_handoff.hpp"
#include "service/tunnel/coordinator.hpp"
#include "service/tunnel/flow_support.hpp"

namespace qm::tunnel {

using desktopruntime::localSiteRulesBlock;
using desktopruntime::runtimeBundleEnvelope;
using flow::field;
using flow::flag;
using ReadLock = std::shared_lock<lockorder::OrderedSharedMutex>;
using WriteLock = std::unique_lock<lockorder::OrderedSharedMutex>;

namespace {

constexpr std::string_view kRuntimeBundleInvalid = "runtime_bundle_invalid";
constexpr std::string_view kHostStartFailed = "host_start_failed";

std::vector<std::string> normalizedPrefixes(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& p : in) {
    std::string t = text::trimSpace(p);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

std::vector<std::string> expectedRoutesForDiagnostics(const runtimeBundleEnvelope* env) {
  if (!env) return {};
  if (env->isPrivateProfile()) return normalizedPrefixes(env->privateConfig->Routing.AllowedIPs);
  if (text::equalsIgnoreCaseAscii(env->Protocol, "xray.reality")) {
    return {"0.0.0.0/1", "128.0.0.0/1"};
  }
  if (auto routes = normalizedPrefixes(env->Routing.allowed_ips); !routes.empty()) return routes;
  if (text::equalsIgnoreCaseAscii(env->Routing.mode, "full_tunnel")) {
    std::vector<std::string> routes{"0.0.0.0/0"};
    if (env->Routing.ipv6) routes.emplace_back("::/0");
    return routes;
  }
  return {};
}

// Everything one connect run decides before and while it walks the phases.
struct Coordinator::ConnectRun {
  std::string text;
  bool reconnect = false;
  runtimeBundleEnvelope env;
  desktopruntime::RuntimeConfig cfg;
  std::string mode;
  bool strictDNS = false;
  std::optional<KillSwitchProfile> profile;
  Snapshot previous;
  // The record in force before this run wrote anything.
  PersistedState persistedBefore;
  bool intentWritten = false;
  std::optional<Snapshot> switchSnapshot;
  bool killSwitchRequested = false;
  bool keepRules = false;

  LogFields bundleFields() const {
    return {field("protocol", env.Protocol), field("routing_mode", env.Routing.mode),
            field("server_id", env.Server.ServerID)};
  }
};

SnapshotResult Coordinator::Connect(const Context& ctx, const std::string& bundleJSON,
                                    std::optional<localSiteRulesBlock> siteRules) {
  auto lifecycle = lockLifecycle();
  recordLogf("connect requested");
  logEvent(LogLevel::Info, events::ConnectRequested);
  return connectLockedFlow(ctx, bundleJSON, false, std::move(siteRules));
}

SnapshotResult Coordinator::connectLockedFlow(const Context& ctx, const std::string& bundleJSON,
                                              bool reconnect,
                                              std::optional<localSiteRulesBlock> siteRules) {
  lockorder::assertHeld(&lifecycle_, "connect flow");
  // The service is stopping: nothing may start an engine after Shutdown.
  if (closed_) return {GetSnapshot(), Error("service_stopping")};
  const SteadyTimePoint started = clock_->steadyNow();
  ConnectRun run;
  run.text = bundleJSON;
  run.reconnect = reconnect;

  // An early failure: into resolving_runtime_bundle with the edit, then to
  // error when that move was allowed.
  auto early = [&](std::string_view code, const SnapshotMutation& edit, const std::string& ring,
                   LogFields fields, Error failure) -> SnapshotResult {
    recordLine(ring);
    logEvent(LogLevel::Error, events::ConnectFailed, std::move(fields));
    if (auto [s, refused] = transition(TunnelPhase::resolving_runtime_bundle, edit); !refused) {
      (void)transition(TunnelPhase::error, [&](Snapshot& n) {
        n.LastErrorCode = std::string(code);
        n.LastErrorMessage = failure.text();
      });
    }
    return {GetSnapshot(), std::move(failure)};
  };
  auto earlyFields = [&](std::string_view code, const Error& err, bool parsed, bool server) {
    LogFields f{field("error_code", std::string(code))};
    if (parsed) {
      f.push_back(field("protocol", run.env.Protocol));
      f.push_back(field("routing_mode", run.env.Routing.mode));
    }
    if (server) f.push_back(field("server_id", run.env.Server.ServerID));
    f.push_back(field("error", err.text()));
    f.push_back(flag("reconnect", reconnect));
    return f;
  };

  // 1. Parse.
  auto parsed = desktopruntime::parseRuntimeBundle(bundleJSON);
  if (!parsed) {
    Error err = parsed.error();
    return early(
        kRuntimeBundleInvalid,
        [](Snapshot& s) {
          s.Protocol.clear();
          s.ServerID.clear();
          s.SelectedProtocol.clear();
          s.ConnectedSinceMs.reset();
          s.LastHandshakeAtMs.reset();
          s.LastErrorCode.clear();
          s.LastErrorMessage.clear();
        },
        fmt::format("runtime bundle rejected: {}", err),
        earlyFields(kRuntimeBundleInvalid, err, false, false), err);
  }
  run.env = std::move(*parsed);
  runtimeBundleEnvelope& env = run.env;
  const SnapshotMutation bundleReset = [](Snapshot& s) {
    s.Protocol.clear();
    s.ServerID.clear();
    s.SelectedProtocol.clear();
    s.RoutingMode.clear();
    s.ConnectedSinceMs.reset();
    s.LastHandshakeAtMs.reset();
    s.BytesUp = 0;
    s.BytesDown = 0;
    s.LastErrorCode.clear();
    s.LastErrorMessage.clear();
  };

  // 2. Preflight.
  if (hooks_.runtimeBundlePreflight) {
    outsideCall("runtime bundle preflight hook");
    if (auto st = hooks_.runtimeBundlePreflight(env); !st) {
      Error err = st.error();
      return early(kRuntimeBundleInvalid, bundleReset,
                   fmt::format("runtime bundle preflight rejected: {}", err),
                   earlyFields(kRuntimeBundleInvalid, err, true, false), err);
    }
  }

  // 3, 4. Local site rules.
  if (siteRules) {
    if (env.isPrivateProfile()) {
      return {GetSnapshot(), Error("private_profile_managed_options_forbidden")};
    }
    env.localSiteRulesBlock = std::move(siteRules);
  }
  admitLocalSiteRules(env);

  // 5. A fresh connect starts a fresh recovery window.
  if (!reconnect) {
    syncRecoveryHooks();
    recovery_->Reset();
  }

  run.mode = env.localKillSwitchMode;
  // 6. Native lane.
  env.localNativeTUN = nativeTUNForBundle(env);
  if (env.localNativeTUN && env.Protocol == "xray.reality" && run.mode == "off" &&
      !env.isPrivateProfile()) {
    return {GetSnapshot(), Error("Windows native TUN requires kill switch enabled")};
  }

  // 7. Mapping.
  auto cfg =
      runtimeConfigFromBundle_
          ? runtimeConfigFromBundle_(env, clock_->now())
          : Result<desktopruntime::RuntimeConfig>(fail("runtime bundle mapping is not available"));
  if (!cfg) {
    Error err = cfg.error();
    return early(kRuntimeBundleInvalid, bundleReset,
                 fmt::format("runtime bundle rejected: {}", err),
                 earlyFields(kRuntimeBundleInvalid, err, true, false), err);
  }
  run.cfg = std::move(*cfg);

  auto compileProfile = [&]() -> Result<KillSwitchProfile> {
    if (!compileKillSwitchProfile_) return fail("kill-switch profile compiler is not available");
    outsideCall("kill-switch profile compiler");
    return compileKillSwitchProfile_(env, run.cfg.Routing.AppRules);
  };
  // 8. The profile must compile before anything changes.
  if (!run.mode.empty() && run.mode != "off") {
    auto profile = compileProfile();
    if (!profile) return {GetSnapshot(), profile.error()};
    run.profile = std::move(*profile);
  }

  // 9. Readiness.
  if (auto st = validateReadiness(env.Protocol); !st) {
    Error err = st.error();
    return early(
        kHostStartFailed,
        [&](Snapshot& s) {
          s.Protocol = env.Protocol;
          s.ServerID = env.Server.ServerID;
          s.SelectedProtocol = env.Protocol;
          s.LastErrorCode.clear();
          s.LastErrorMessage.clear();
        },
        fmt::format("connect blocked: {}", err), earlyFields(kHostStartFailed, err, true, true),
        err);
  }

  // 10. Without an engine path nothing can connect.
  if (!hooks_.connectAttempt) {
    Error err = errorf("{}: windows connect path is not wired to a real engine", kHostStartFailed);
    return early(
        kHostStartFailed,
        [&](Snapshot& s) {
          s.Protocol = env.Protocol;
          s.ServerID = env.Server.ServerID;
          s.SelectedProtocol = env.Protocol;
          s.RoutingMode = env.Routing.mode;
          s.ConnectedSinceMs.reset();
          s.LastHandshakeAtMs.reset();
          s.BytesUp = 0;
          s.BytesDown = 0;
          s.LastErrorCode.clear();
          s.LastErrorMessage.clear();
        },
        fmt::format("connect blocked: {}", err), earlyFields(kHostStartFailed, err, true, true),
        err);
  }

  if (env.isPrivateProfile()) {
    run.strictDNS = !env.DNS.servers.empty();
  } else {
    run.strictDNS =
        env.DNS.leak_guard.value_or(false) || env.Policy.LeakDefense.StrictDNS.value_or(false);
  }

  // 11. From here on every return records the engine switch, if any.
  run.previous = GetSnapshot();
  SnapshotResult result = connectAfterChecks(ctx, run);
  const desktopruntime::CoreSwitchMetric& metric = env.localSwitchMetric;
  if (!metric.Path.empty()) {
    desktopruntime::CoreSwitchMetric m = metric;
    m.DurationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - started)
            .count();
    m.Outcome = ctx.done() ? "cancelled" : (result.second ? "failed" : "success");
    env.localSwitchMetric = m;
    recordLogf("core_switch path={} reason={} outcome={} duration_ms={}", m.Path, m.Reason,
               m.Outcome, m.DurationMs);
  }
  return result;
}

SnapshotResult Coordinator::connectAfterChecks(const Context& ctx, ConnectRun& run) {
  runtimeBundleEnvelope& env = run.env;
  const std::string& mode = run.mode;
  const SnapshotMutation clearError = [](Snapshot& s) {
    s.LastErrorCode.clear();
    s.LastErrorMessage.clear();
  };

  // 12, 13. The intent a restart must honour.
  {
    ReadLock lk(mu_);
    run.persistedBefore = persisted_;
  }
  if (!mode.empty()) {
    PersistedState intent;
    if (mode != "off" || run.previous.KillSwitchArmed) {
      intent.DesiredState = std::string(kDesiredKillSwitchArmed);
    } else if (run.reconnect || isConnectedPhase(run.previous.Phase) ||
               run.persistedBefore.DesiredState == kDesiredConnected) {
      intent.DesiredState = std::string(kDesiredConnected);
    } else {
      intent.DesiredState = std::string(kDesiredIdle);
    }
    intent.RuntimeBundleJSON = run.text;
    intent.KillSwitchEnabled = mode != "off";
    intent.KillSwitchMode = mode;
    intent.UpdatedAtMs = nowMs();
    if (auto st = persist(ctx, std::move(intent)); !st) return {GetSnapshot(), st.error()};
    run.intentWritten = true;
  }

  // 14, 15. What is running now.
  TunnelPhase phase;
  {
    ReadLock lk(mu_);
    phase = snapshot_.Phase;
  }
  if (!run.reconnect) {
    if (isConnectedPhase(phase)) {
      recordLogf("connect requested while {}; delegating atomic engine switch to host",
                 phaseName(phase));
      startupTrace_->write(fmt::format("connect: requested while {}", phaseName(phase)));
      if (auto [s, err] = transition(TunnelPhase::reconnecting, clearError); err) {
        return {GetSnapshot(), err};
      }
      run.switchSnapshot = run.previous;
    } else if (phase == TunnelPhase::handshaking || phase == TunnelPhase::starting_host ||
               phase == TunnelPhase::reconnecting) {
      recordLogf("connect requested while {}; disconnecting in-progress tunnel before new connect",
                 phaseName(phase));
      if (auto [s, err] = disconnectLockedFlow(ctx); err) {
        return {GetSnapshot(), wrapf(err, "disconnect before connect: {}", err)};
      }
    }
  } else {
    logEvent(LogLevel::Info, events::ReconnectStarted, run.bundleFields());
    if (isConnectedPhase(phase) || phase == TunnelPhase::handshaking ||
        phase == TunnelPhase::starting_host) {
      if (auto [s, err] = transition(TunnelPhase::reconnecting, clearError); err) {
        return {GetSnapshot(), err};
      }
    }
  }

  // 16, 17, 18.
  const bool previousConnected = isConnectedPhase(run.previous.Phase);
  if (auto [s, err] = transition(TunnelPhase::resolving_runtime_bundle,
                                 [&](Snapshot& n) {
                                   n.Protocol = env.Protocol;
                                   n.ServerID = env.Server.ServerID;
                                   n.SelectedProtocol = env.Protocol;
                                   n.RoutingMode = env.Routing.mode;
                                   n.StrictDNSRequired = run.strictDNS;
                                   n.StrictDNSApplied = false;
                                   n.StrictDNSProofID.clear();
                                   n.LastErrorCode.clear();
                                   n.LastErrorMessage.clear();
                                   if (!previousConnected) {
                                     n.ConnectedSinceMs.reset();
                                     n.LastHandshakeAtMs.reset();
                                   }
                                 });
      err) {
    return {GetSnapshot(), err};
  }
  {
    LogFields f = run.bundleFields();
    f.push_back(flag("reconnect", run.reconnect));
    logEvent(LogLevel::Info, events::ConnectAttemptStarted, std::move(f));
  }
  if (auto [s, err] = transition(TunnelPhase::starting_host); err) return {GetSnapshot(), err};

  // 19. The kill-switch decisions.
  {
    ReadLock lk(mu_);
    const bool enabled = persisted_.KillSwitchEnabled;
    run.killSwitchRequested = env.Policy.KillSwitch || enabled;
    if (!mode.empty()) run.killSwitchRequested = mode != "off";
    const bool smartAWG =
        env.Execution &&
        desktopruntime::IsSmartAWGExecution(env.Protocol, env.Routing.mode, env.Execution->engine);
    run.keepRules =
        smartAWG || (run.previous.KillSwitchArmed && mode != "off") || (enabled && mode != "soft");
  }

  auto armFailureFields = [&](const Error& err, bool postTunnel) {
    LogFields f{field("error_code", std::string(kKillSwitchArmFailed))};
    for (auto& b : run.bundleFields()) f.push_back(std::move(b));
    if (postTunnel) f.push_back(flag("post_tunnel", true));
    f.push_back(field("error", err.text()));
    return f;
  };
  auto recordArmFailure = [&](const Error& err) {
    (void)transition(TunnelPhase::error, [&](Snapshot& n) {
      n.LastErrorCode = std::string(kKillSwitchArmFailed);
      n.LastErrorMessage = err.text();
    });
  };

  // 20.
  if (!run.killSwitchRequested && mode == "off") {
    if (auto st = removeKillSwitch(ctx); !st) return {GetSnapshot(), st.error()};
  }

  // 21. Arm.
  if (run.killSwitchRequested) {
    if (auto [s, err] = transition(TunnelPhase::arming_kill_switch); err) {
      return {GetSnapshot(), err};
    }
    logEvent(LogLevel::Info, events::KillSwitchApplying, run.bundleFields());
    if (!run.profile) {
      auto profile =
          compileKillSwitchProfile_
              ? (outsideCall("kill-switch profile compiler"),
                 compileKillSwitchProfile_(env, run.cfg.Routing.AppRules))
              : Result<KillSwitchProfile>(fail("kill-switch profile compiler is not available"));
      if (!profile) {
        Error err = profile.error();
        recordLogf("kill switch profile compilation failed: {}", err);
        LogFields f = armFailureFields(err, false);
        logEvent(LogLevel::Error, events::WFPApplyFailed, std::move(f));
        recordArmFailure(err);
        return {GetSnapshot(), err};
      }
      run.profile = std::move(*profile);
    }
    const KillSwitchProfile first =
        run.profile->hasInterfaceScopedRules() ? preTunnelProfile(*run.profile) : *run.profile;
    if (auto st = applyKillSwitch(ctx, first); !st) {
      Error err = st.error();
      recordLogf("kill switch apply failed: {}", err);
      logEvent(LogLevel::Error, events::WFPApplyFailed, armFailureFields(err, false));
      if (run.keepRules) {
        recordLogf(
            "firewall rules preserved after failed apply (kill-switch persistently enabled)");
        logEvent(LogLevel::Warn, events::KillSwitchReconcileFailedSafe,
                 {field("error_code", std::string(kKillSwitchArmFailed)),
                  field("server_id", env.Server.ServerID)});
      } else if (auto rm = removeKillSwitch(ctx); !rm) {
        recordLogf("firewall cleanup after failed kill switch apply failed: {}", rm.error());
      } else {
        clearDisarmedRecoveryIntent(ctx);
      }
      recordArmFailure(err);
      return {GetSnapshot(), killSwitchArmFailure(err)};
    }
    logEvent(LogLevel::Info, events::KillSwitchEnforced, run.bundleFields());
  }

  // 22, 23.
  if (auto [s, err] = transition(TunnelPhase::handshaking); err) return {GetSnapshot(), err};
  {
    LogFields f = run.bundleFields();
    f.push_back(flag("reconnect", run.reconnect));
    logEvent(LogLevel::Info, events::HandshakeStarted, std::move(f));
  }

  // 24. Start the engine.
  outsideCall("connect attempt hook");
  if (auto st = hooks_.connectAttempt(ctx, env, run.reconnect); !st) {
    return handleConnectAttemptError(ctx, st.error(), run);
  }
  // 25. Prove it.
  {
    Status proof =
        hooks_.connectedProof
            ? (outsideCall("connected proof hook"), hooks_.connectedProof(ctx, env))
            : Status(fail(reconnectError("handshake_timeout",
                                         "native connected proof is not available", true)));
    if (!proof) return handleConnectAttemptError(ctx, proof.error(), run);
  }

  // 26. The whole profile, now that the tunnel interface exists.
  if (run.killSwitchRequested && run.profile && run.profile->hasInterfaceScopedRules()) {
    if (auto st = applyKillSwitch(ctx, *run.profile); !st) {
      Error err = st.error();
      recordLogf("post-tunnel kill switch apply failed: {}", err);
      logEvent(LogLevel::Error, events::WFPApplyFailed, armFailureFields(err, true));
      if (hooks_.disconnectHook) {
        outsideCall("disconnect hook");
        if (auto stop = hooks_.disconnectHook(ctx); !stop) {
          recordLogf("engine cleanup after post-tunnel kill switch failure failed: {}",
                     stop.error());
        }
      }
      if (run.keepRules) {
        recordLogf(
            "firewall rules preserved after post-tunnel apply failure (kill-switch persistently "
            "enabled)");
        logEvent(LogLevel::Warn, events::KillSwitchReconcileFailedSafe,
                 {field("error_code", std::string(kKillSwitchArmFailed)),
                  field("server_id", env.Server.ServerID), flag("post_tunnel", true)});
      } else if (auto rm = removeKillSwitch(ctx); !rm) {
        recordLogf("firewall cleanup after post-tunnel kill switch failure failed: {}", rm.error());
      } else {
        clearDisarmedRecoveryIntent(ctx);
      }
      recordArmFailure(err);
      return {GetSnapshot(), killSwitchArmFailure(err)};
    }
  }

  // 27, 28.
  if (auto st = validateNativeProofBeforeConnected(env, run.killSwitchRequested); !st) {
    return handleConnectAttemptError(ctx, st.error(), run);
  }
  if (ctx.done()) return handleConnectAttemptError(ctx, ctx.err(), run);

  // 29. Connected.
  const std::int64_t connectedAt = nowMs();
  const bool awg = env.Protocol == "amneziawg" || env.Protocol == "wireguard";
  if (auto [s, err] = transition(TunnelPhase::connected,
                                 [&](Snapshot& n) {
                                   if (env.localCoreSwap) {
                                     // The same connection on a new core: its
                                     // start and its identity stay, so the
                                     // health loop's telemetry still applies.
                                     n.ConnectedSinceMs = run.previous.ConnectedSinceMs;
                                     n.ConnectedSinceStamp = run.previous.ConnectedSinceStamp;
                                     n.BytesUp = run.previous.BytesUp;
                                     n.BytesDown = run.previous.BytesDown;
                                   } else {
                                     stampConnectedSince(n, connectedAt);
                                   }
                                   activeRuntimeSessionID_ = env.SessionID;
                                   activeAWGDeviceStartedAtMs_ = 0;
                                   activeAWGDeviceGeneration_.clear();
                                   if (awg) {
                                     n.LastHandshakeAtMs.reset();
                                     n.BytesUp = 0;
                                     n.BytesDown = 0;
                                     if (const auto& t = env.localAWGTelemetry) {
                                       activeAWGDeviceStartedAtMs_ = t->DeviceStartedAtMs;
                                       activeAWGDeviceGeneration_ = t->DeviceGeneration;
                                       n.BytesUp = t->BytesUp;
                                       n.BytesDown = t->BytesDown;
                                       if (t->LastHandshakeAtMs > 0)
                                         n.LastHandshakeAtMs = t->LastHandshakeAtMs;
                                     }
                                   } else if (env.isPrivateProfile()) {
                                     n.LastHandshakeAtMs.reset();
                                     if (const auto& t = env.localPrivateProxy) {
                                       n.BytesUp = t->BytesUp;
                                       n.BytesDown = t->BytesDown;
                                     }
                                   } else {
                                     n.LastHandshakeAtMs = connectedAt;
                                   }
                                   n.StrictDNSRequired = run.strictDNS;
                                   n.StrictDNSApplied = run.strictDNS;
                                   n.StrictDNSProofID =
                                       run.strictDNS ? (env.isPrivateProfile()
                                                            ? "quellmark.private-profile.v1"
                                                            : "quellmark.dns-survivability.v1")
                                                     : "";
                                 });
      err) {
    return {GetSnapshot(), err};
  }

  // 30 - 34.
  syncRecoveryHooks();
  recovery_->noteSuccessfulConnect();
  {
    WriteLock lk(mu_);
    lastSuccessfulRuntimeBundleJSON_ = run.text;
  }
  {
    LogFields f = run.bundleFields();
    f.push_back(flag("kill_switch", run.killSwitchRequested));
    f.push_back(flag("reconnect", run.reconnect));
    logEvent(LogLevel::Info, events::TunnelEstablished, std::move(f));
  }
  PersistedState connected;
  connected.DesiredState =
      std::string(run.killSwitchRequested ? kDesiredKillSwitchArmed : kDesiredConnected);
  connected.RuntimeBundleJSON = run.text;
  if (env.localSiteRulesBlock) {
    connected.LocalSiteRules = localSiteRulesBlock{env.localSiteRulesBlock->raw, nullptr};
  }
  connected.KillSwitchEnabled = run.killSwitchRequested;
  connected.KillSwitchMode = mode;
  connected.UpdatedAtMs = connectedAt;
  if (auto st = persist(ctx, std::move(connected)); !st) {
    recordLogf("persist failed after connect: {}", st.error());
  }
  return {GetSnapshot(), Error()};
}

Status Coordinator::validateNativeProofBeforeConnected(const runtimeBundleEnvelope& env,
                                                       bool killSwitchRequested) const {
  if (env.isPrivateProfile() && !env.localPrivateProof) {
    return fail(
        reconnectError("handshake_timeout", "private profile native proof unavailable", true));
  }
  if (const auto& proof = env.nativeProof) {
    if (proof->dns_application_proof_required &&
        !desktopruntime::runtimeNativeDNSProofRequired(&env)) {
      return fail(reconnectError(
          "dns_mismatch", "native DNS proof requirement does not match runtime bundle", true));
    }
    if (proof->route_application_proof_required && expectedRoutesForDiagnostics(&env).empty()) {
      return fail(reconnectError("route_mismatch",
                                 "native route proof requirement has no expected routes", true));
    }
    if (proof->kill_switch_proof_required && !killSwitchRequested) {
      return fail(
          reconnectError(kKillSwitchArmFailed, "native kill-switch proof is not available", true));
    }
  }
  return {};
}

// ---- After a failed engine start or proof -------------------------------------------

SnapshotResult Coordinator::handleConnectAttemptError(const Context& ctx, const Error& failure,
                                                      const ConnectRun& run) {
  const std::string code = classifyRecoveryError(failure, kHostStartFailed);
  logEvent(LogLevel::Error, events::ConnectFailed,
           {field("error_code", code), field("error", failure.text()),
            flag("reconnect", run.reconnect)});

  if (run.switchSnapshot && as<EngineSwitchRollback>(failure)) {
    return restorePreviousTunnelAfterSwitchRollback(code, failure, run);
  }
  if (run.reconnect && anyTransient(failure)) {
    auto [s, err] = transition(TunnelPhase::reconnecting, [&](Snapshot& n) {
      n.LastErrorCode = code;
      n.LastErrorMessage = failure.text();
    });
    if (!err) return {GetSnapshot(), failure};
  }
  (void)ctx;
  bool armed = false;
  {
    ReadLock lk(mu_);
    armed = snapshot_.KillSwitchArmed;
  }
  if (!run.keepRules) {
    // The clean-up runs even when the caller's context has ended.
    Context cleanup = Context::withTimeout(Context::detached(ctx), flow::kCleanupTimeout);
    bool removed = true;
    if (armed) {
      if (auto st = removeKillSwitch(cleanup); !st) {
        removed = false;
        recordLogf("firewall cleanup after connect failure failed: {}", st.error());
      }
    }
    if (removed) clearDisarmedRecoveryIntent(cleanup);
  } else if (armed) {
    recordLogf("firewall rules preserved after connect failure (kill-switch persistently enabled)");
  }
  (void)transition(TunnelPhase::error, [&](Snapshot& n) {
    n.LastErrorCode = code;
    n.LastErrorMessage = failure.text();
    n.ConnectedSinceMs.reset();
    n.LastHandshakeAtMs.reset();
    n.BytesUp = 0;
    n.BytesDown = 0;
  });
  return {GetSnapshot(), failure};
}

void Coordinator::clearDisarmedRecoveryIntent(const Context& ctx) {
  PersistedState stored;
  bool applied = false;
  {
    ReadLock lk(mu_);
    stored = persisted_;
    applied = killSwitchApplied_;
  }
  if (applied || stored.KillSwitchMode.empty() || stored.DesiredState != kDesiredKillSwitchArmed) {
    return;
  }
  PersistedState idle;
  idle.DesiredState = std::string(kDesiredIdle);
  idle.RuntimeBundleJSON = stored.RuntimeBundleJSON;
  idle.LocalSiteRules = stored.LocalSiteRules;
  idle.KillSwitchEnabled = stored.KillSwitchEnabled;
  idle.KillSwitchMode = stored.KillSwitchMode;
  idle.UpdatedAtMs = nowMs();
  if (auto st = persist(ctx, std::move(idle)); !st) {
    recordLogf("failed to clear recovery intent after connect failure: {}", st.error());
  }
}

SnapshotResult Coordinator::restorePreviousTunnelAfterSwitchRollback(const std::string& code,
                                                                     const Error& switchErr,
                                                                     const ConnectRun& run) {
  const Snapshot& previous = *run.switchSnapshot;
  recordLogf("engine switch failed; previous tunnel restored: {}", switchErr);
  Context cleanup = Context::withTimeout(Context::background(clock_), flow::kCleanupTimeout);

  auto failRestore = [&](const Error& restoreErr, std::string_view what) -> SnapshotResult {
    Error joined = join({switchErr, restoreErr});
    recordLine(fmt::format("{}: {}", what, restoreErr));
    (void)transition(TunnelPhase::error, [&](Snapshot& n) {
      n.LastErrorCode = std::string(kKillSwitchArmFailed);
      n.LastErrorMessage = joined.text();
    });
    return {GetSnapshot(), joined};
  };
  if (previous.KillSwitchArmed) {
    if (auto st = restorePersistedKillSwitchProfile(cleanup); !st) {
      return failRestore(st.error(),
                         "previous kill switch profile restore after engine rollback failed");
    }
  } else if (run.killSwitchRequested) {
    if (auto st = removeKillSwitch(cleanup); !st) {
      return failRestore(st.error(), "target kill switch cleanup after engine rollback failed");
    }
  }

  Error err = switchErr;
  // The restored tunnel keeps what the person had set up for it, its local
  // site rules included; the failed target's intent must not outlive it.
  std::optional<PersistedState> restored;
  if (!previous.KillSwitchMode.empty()) {
    PersistedState s;
    s.DesiredState =
        std::string(previous.KillSwitchArmed ? kDesiredKillSwitchArmed : kDesiredConnected);
    {
      ReadLock lk(mu_);
      s.RuntimeBundleJSON = lastSuccessfulRuntimeBundleJSON_;
    }
    s.LocalSiteRules = run.persistedBefore.LocalSiteRules;
    s.KillSwitchEnabled = previous.KillSwitchEnabled;
    s.KillSwitchMode = previous.KillSwitchMode;
    s.UpdatedAtMs = nowMs();
    restored = std::move(s);
  } else if (run.intentWritten) {
    PersistedState s = run.persistedBefore;
    s.UpdatedAtMs = nowMs();
    restored = std::move(s);
  }
  if (restored) {
    if (auto st = persist(cleanup, std::move(*restored)); !st) err = join({switchErr, st.error()});
  }

  Publication pub;
  {
    WriteLock lk(mu_);
    Snapshot result = previous;
    if (!isConnectedPhase(result.Phase)) result.Phase = TunnelPhase::connected;
    result.LastErrorCode = code;
    result.LastErrorMessage = err.text();
    result.KillSwitchArmed = killSwitchApplied_;
    result.KillSwitchEnabled = persisted_.KillSwitchEnabled;
    snapshot_ = std::move(result);
    pub = publishLocked();
  }
  notify(pub);
  return {std::move(pub.snapshot), err};
}

}  // namespace qm::tunnel
