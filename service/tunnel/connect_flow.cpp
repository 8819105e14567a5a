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

// Shared by three refusals: a text that does not parse, a bundle the preflight hook turns down,
// and a bundle that does not map to a runtime config.
constexpr std::string_view kRuntimeBundleInvalid = "runtime_bundle_invalid";
// Also the fallback that handleConnectAttemptError hands to classifyRecoveryError.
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

// The first case that matches decides. An empty result means that no route is expected, and
// validateNativeProofBeforeConnected turns it into a refusal when the native side demands a route
// proof.
std::vector<std::string> expectedRoutesForDiagnostics(const runtimeBundleEnvelope* env) {
  if (!env) return {};
  // A private profile answers from its own configuration even when that list is empty; it does not
  // fall through to the bundle's routing section. privateConfig must be set whenever
  // isPrivateProfile() is true.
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
  // The bundle text exactly as received. It is what gets persisted and remembered as the last good
  // bundle, not a form rebuilt from env.
  std::string text;
  bool reconnect = false;
  // Default-constructed until readConnectBundle fills it; admitConnectOptions then adds the local
  // options, and the hooks are given this same object.
  runtimeBundleEnvelope env;
  desktopruntime::RuntimeConfig cfg;
  // Has three meanings: empty names no mode and leaves the choice to the policy and the persisted
  // record, "off" asks for the rules to be removed, and any other value arms the kill switch.
  std::string mode;
  bool strictDNS = false;
  // Set early by mapConnectBundle when a mode is named, otherwise by compileConnectProtection if
  // the run turns out to arm. Whenever killSwitchRequested is true at the arming stage, it holds a
  // value.
  std::optional<KillSwitchProfile> profile;
  // Taken once the checks have passed and before the first phase change, so it still shows the old
  // tunnel after the live snapshot has moved on.
  Snapshot previous;
  // The record in force before this run wrote anything.
  PersistedState persistedBefore;
  // Tells the rollback whether the persisted record was replaced by this run and must be put back.
  bool intentWritten = false;
  // Set when a fresh connect finds a connected tunnel. Without it a failed run cannot take the
  // rollback path.
  std::optional<Snapshot> switchSnapshot;
  bool killSwitchRequested = false;
  // True when a failed run must leave the firewall rules standing; settled in
  // compileConnectProtection and read by both failure paths.
  bool keepRules = false;

  LogFields bundleFields() const {
    return {field("protocol", env.Protocol), field("routing_mode", env.Routing.mode),
            field("server_id", env.Server.ServerID)};
  }
};

namespace {

// What a bundle that did not parse leaves in the snapshot: nothing of the
// bundle it replaced.
void connectResetUnparsed(Snapshot& s) {
  s.Protocol.clear();
  s.ServerID.clear();
  s.SelectedProtocol.clear();
  s.ConnectedSinceMs.reset();
  s.LastHandshakeAtMs.reset();
  s.LastErrorCode.clear();
  s.LastErrorMessage.clear();
}

// What a parsed but refused bundle leaves in the snapshot.
void connectResetBundle(Snapshot& s) {
  // The kill-switch fields are left alone, because a bundle refused by the checks has not touched
  // the firewall.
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
}

// Has the shape of a snapshot edit, so it can be passed to transition directly.
void connectClearError(Snapshot& s) {
  s.LastErrorCode.clear();
  s.LastErrorMessage.clear();
}

// Takes the bundle fields by value so they can be moved into the list. The post_tunnel field
// appears only when it is true; a failure before the tunnel leaves it out.
LogFields connectArmFailureFields(LogFields bundle, const Error& err, bool postTunnel) {
  LogFields f{field("error_code", std::string(kKillSwitchArmFailed))};
  for (auto& b : bundle) f.push_back(std::move(b));
  if (postTunnel) f.push_back(flag("post_tunnel", true));
  f.push_back(field("error", err.text()));
  return f;
}

}  // namespace

SnapshotResult Coordinator::Connect(const Context& ctx, const std::string& bundleJSON,
                                    std::optional<localSiteRulesBlock> siteRules) {
  // Held until the function returns, which is what connectLockedFlow asserts. A second connect
  // waits here, so its request is logged only once the earlier run has ended.
  auto lifecycle = lockLifecycle();
  recordLogf("connect requested");
  logEvent(LogLevel::Info, events::ConnectRequested);
  return connectLockedFlow(ctx, bundleJSON, false, std::move(siteRules));
}

// ---- The checks: nothing outside the snapshot changes until they pass -----

SnapshotResult Coordinator::connectLockedFlow(const Context& ctx, const std::string& bundleJSON,
                                              bool reconnect,
                                              std::optional<localSiteRulesBlock> siteRules) {
  // The caller holds the lifecycle lock for the whole run, engine start and
  // proofs included.
  lockorder::assertHeld(&lifecycle_, "connect flow");
  // The service is stopping: nothing may start an engine after Shutdown.
  if (closed_) return {GetSnapshot(), Error("service_stopping")};
  // Read before parsing, so the recorded duration of an engine switch includes the checks.
  const SteadyTimePoint started = clock_->steadyNow();
  ConnectRun run;
  run.text = bundleJSON;
  run.reconnect = reconnect;

  // Each check returns nothing to go on, or a result that ends the run. The order matters:
  // admission needs the parsed bundle, mapping needs the mode that admission settles, and
  // readiness reads the finished env.
  if (auto stop = readConnectBundle(run)) return std::move(*stop);
  if (auto stop = admitConnectOptions(run, std::move(siteRules))) return std::move(*stop);
  if (auto stop = mapConnectBundle(run)) return std::move(*stop);
  if (auto stop = checkConnectReadiness(run)) return std::move(*stop);

  // From here on every return records the engine switch, if any.
  run.previous = GetSnapshot();
  // Kept in a variable instead of being returned at once, so that the one metric call below sees
  // the outcome whichever stage ended the run.
  SnapshotResult result = connectAfterChecks(ctx, run);
  recordCoreSwitchMetric(ctx, run, started, result);
  return result;
}

// Logs the refusal, then walks the snapshot through resolving_runtime_bundle, where edit is
// applied, and on to error with the code. The parsed and server flags say which bundle fields may
// go into the log entry.
SnapshotResult Coordinator::rejectConnect(const ConnectRun& run, std::string_view code,
                                          const SnapshotMutation& edit, const std::string& ring,
                                          Error failure, bool parsed, bool server) {
  recordLine(ring);
  LogFields f{field("error_code", std::string(code))};
  if (parsed) {
    f.push_back(field("protocol", run.env.Protocol));
    f.push_back(field("routing_mode", run.env.Routing.mode));
  }
  if (server) f.push_back(field("server_id", run.env.Server.ServerID));
  f.push_back(field("error", failure.text()));
  f.push_back(flag("reconnect", run.reconnect));
  logEvent(LogLevel::Error, events::ConnectFailed, std::move(f));
  // If this first transition is refused, the snapshot keeps its phase and gets no error code; the
  // caller still receives the failure in the result.
  if (auto [s, refused] = transition(TunnelPhase::resolving_runtime_bundle, edit); !refused) {
    (void)transition(TunnelPhase::error, [&](Snapshot& n) {
      n.LastErrorCode = std::string(code);
      n.LastErrorMessage = failure.text();
    });
  }
  return {GetSnapshot(), std::move(failure)};
}

Coordinator::ConnectStop Coordinator::readConnectBundle(ConnectRun& run) {
  // Yields the parsed bundle in run.env, passed by the preflight hook.
  auto parsed = desktopruntime::parseRuntimeBundle(run.text);
  if (!parsed) {
    Error err = parsed.error();
    // Both flags are false because run.env is still empty at this point and has no protocol or
    // server to log.
    return rejectConnect(run, kRuntimeBundleInvalid, connectResetUnparsed,
                         fmt::format("runtime bundle rejected: {}", err), err, false, false);
  }
  // Stored before the hook runs, since both the hook and a rejection after it read run.env.
  run.env = std::move(*parsed);
  // The hook is optional; without one a parsed bundle passes as it is.
  if (hooks_.runtimeBundlePreflight) {
    outsideCall("runtime bundle preflight hook");
    if (auto st = hooks_.runtimeBundlePreflight(run.env); !st) {
      Error err = st.error();
      return rejectConnect(run, kRuntimeBundleInvalid, connectResetBundle,
                           fmt::format("runtime bundle preflight rejected: {}", err), err, true,
                           false);
    }
  }
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::admitConnectOptions(
    ConnectRun& run, std::optional<localSiteRulesBlock> siteRules) {
  // Yields the bundle with its local site rules and engine lane, and a fresh
  // recovery window for a fresh connect.
  runtimeBundleEnvelope& env = run.env;
  if (siteRules) {
    if (env.isPrivateProfile()) {
      // Returned directly and not through rejectConnect, so the snapshot and a tunnel that may be
      // running stay as they were.
      return SnapshotResult{GetSnapshot(), Error("private_profile_managed_options_forbidden")};
    }
    // Rules given by the caller replace those already in env; when none are given, env keeps its
    // own, and admitLocalSiteRules looks at the result in both cases.
    env.localSiteRulesBlock = std::move(siteRules);
  }
  admitLocalSiteRules(env);

  // A reconnect leaves the recovery window as it stands, so repeated attempts do not renew it.
  if (!run.reconnect) {
    syncRecoveryHooks();
    recovery_->Reset();
  }

  run.mode = env.localKillSwitchMode;
  // Has to be settled before the test below and before mapping, which receives the whole env.
  env.localNativeTUN = nativeTUNForBundle(env);
  if (env.localNativeTUN && env.Protocol == "xray.reality" && run.mode == "off" &&
      !env.isPrivateProfile()) {
    return SnapshotResult{GetSnapshot(), Error("Windows native TUN requires kill switch enabled")};
  }
  return std::nullopt;
}

// Used by mapConnectBundle for a named mode and by compileConnectProtection otherwise. It reads
// run.cfg, so the bundle must have been mapped first.
Result<KillSwitchProfile> Coordinator::compileConnectProfile(const ConnectRun& run) {
  if (!compileKillSwitchProfile_) return fail("kill-switch profile compiler is not available");
  outsideCall("kill-switch profile compiler");
  return compileKillSwitchProfile_(run.env, run.cfg.Routing.AppRules);
}

Coordinator::ConnectStop Coordinator::mapConnectBundle(ConnectRun& run) {
  // Yields the runtime config and, when a kill-switch mode is set, its
  // profile: a profile that does not compile refuses the run before anything
  // changes.
  auto cfg =
      runtimeConfigFromBundle_
          ? runtimeConfigFromBundle_(run.env, clock_->now())
          : Result<desktopruntime::RuntimeConfig>(fail("runtime bundle mapping is not available"));
  if (!cfg) {
    Error err = cfg.error();
    return rejectConnect(run, kRuntimeBundleInvalid, connectResetBundle,
                         fmt::format("runtime bundle rejected: {}", err), err, true, false);
  }
  // Must be stored before the profile is compiled, because the compiler is given the application
  // rules from run.cfg.
  run.cfg = std::move(*cfg);

  // With an empty mode it is not yet known whether the run will arm; compileConnectProtection
  // decides that later and compiles the profile then.
  if (!run.mode.empty() && run.mode != "off") {
    auto profile = compileConnectProfile(run);
    // The snapshot is not edited here, so a running tunnel still shows as it was.
    if (!profile) return SnapshotResult{GetSnapshot(), profile.error()};
    run.profile = std::move(*profile);
  }
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::checkConnectReadiness(ConnectRun& run) {
  // Refuses a run the service cannot carry out (protocol not ready, no
  // engine path) and settles whether strict DNS is required.
  const runtimeBundleEnvelope& env = run.env;
  if (auto st = validateReadiness(env.Protocol); !st) {
    Error err = st.error();
    return rejectConnect(
        run, kHostStartFailed,
        [&](Snapshot& s) {
          s.Protocol = env.Protocol;
          s.ServerID = env.Server.ServerID;
          s.SelectedProtocol = env.Protocol;
          connectClearError(s);
        },
        fmt::format("connect blocked: {}", err), err, true, true);
  }

  // Has to be tested here, since startConnectEngine calls the hook without looking whether it is
  // set.
  if (!hooks_.connectAttempt) {
    Error err = errorf("{}: windows connect path is not wired to a real engine", kHostStartFailed);
    return rejectConnect(
        run, kHostStartFailed,
        [&](Snapshot& s) {
          // The reset comes first because it clears the same fields that the next lines fill in;
          // the other way round the snapshot would lose the names of the refused bundle.
          connectResetBundle(s);
          s.Protocol = env.Protocol;
          s.ServerID = env.Server.ServerID;
          s.SelectedProtocol = env.Protocol;
          s.RoutingMode = env.Routing.mode;
        },
        fmt::format("connect blocked: {}", err), err, true, true);
  }

  if (env.isPrivateProfile()) {
    // For a private profile, naming at least one DNS server is what makes strict DNS required; an
    // empty list means it is not.
    run.strictDNS = !env.DNS.servers.empty();
  } else {
    // Either setting is enough, and an unset one counts as false: leak_guard unset with StrictDNS
    // true gives true, both unset gives false.
    run.strictDNS =
        env.DNS.leak_guard.value_or(false) || env.Policy.LeakDefense.StrictDNS.value_or(false);
  }
  return std::nullopt;
}

void Coordinator::recordCoreSwitchMetric(const Context& ctx, ConnectRun& run,
                                         SteadyTimePoint started, const SnapshotResult& result) {
  // Records how an engine switch ended and how long it took; a run that
  // switched nothing records nothing.
  if (run.env.localSwitchMetric.Path.empty()) return;
  desktopruntime::CoreSwitchMetric m = run.env.localSwitchMetric;
  // Measured on the steady clock, so a change of the system time during the run does not distort
  // it.
  m.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steadyNow() - started).count();
  // The context is tested first, so a run that failed because it was cancelled is counted as
  // cancelled and not as failed.
  m.Outcome = ctx.done() ? "cancelled" : (result.second ? "failed" : "success");
  run.env.localSwitchMetric = m;
  recordLogf("core_switch path={} reason={} outcome={} duration_ms={}", m.Path, m.Reason, m.Outcome,
             m.DurationMs);
}

// ---- After the checks: prepare, compile, arm, start, prove, commit --------

SnapshotResult Coordinator::connectAfterChecks(const Context& ctx, ConnectRun& run) {
  // Locks: the lifecycle lock is held from the first stage to the last; a
  // stage takes the state lock only for its own short reads and writes, and
  // never across an outside call (hooks, firewall, store).
  // Cancellation: the context reaches every outside call; the flow itself
  // looks at it once, after the proofs, so a cancelled run never reaches
  // connected and is cleaned up like any failed engine attempt.
  // A stage that yields a result ends the run with it.
  if (auto stop = prepareConnect(ctx, run)) return std::move(*stop);
  // The profile is compiled before the firewall is touched, and the firewall is set before the
  // engine starts, so a profile or rule that fails stops the run with no new engine running.
  if (auto stop = compileConnectProtection(run)) return std::move(*stop);
  if (auto stop = armConnectProtection(ctx, run)) return std::move(*stop);
  if (auto stop = startConnectEngine(ctx, run)) return std::move(*stop);
  if (auto stop = proveConnection(ctx, run)) return std::move(*stop);
  if (ctx.done()) return handleConnectAttemptError(ctx, ctx.err(), run);
  return commitConnection(ctx, run);
}

Coordinator::ConnectStop Coordinator::prepareConnect(const Context& ctx, ConnectRun& run) {
  // Yields the run in starting_host, with the intent a restart must honour
  // written and any tunnel in progress out of the way.
  if (auto stop = writeConnectIntent(ctx, run)) return stop;
  // Comes after the intent is written, so persistedBefore holds the record from before any
  // disconnect made here.
  if (auto stop = settleRunningTunnel(ctx, run)) return stop;

  // Taken from run.previous and not from the live phase, which settleRunningTunnel may just have
  // moved to reconnecting.
  const bool previousConnected = isConnectedPhase(run.previous.Phase);
  const runtimeBundleEnvelope& env = run.env;
  if (auto [s, err] = transition(TunnelPhase::resolving_runtime_bundle,
                                 [&](Snapshot& n) {
                                   n.Protocol = env.Protocol;
                                   n.ServerID = env.Server.ServerID;
                                   n.SelectedProtocol = env.Protocol;
                                   n.RoutingMode = env.Routing.mode;
                                   n.StrictDNSRequired = run.strictDNS;
                                   // Strict DNS counts as not applied from here on, until
                                   // fillConnectedSnapshot sets it together with the proof id.
                                   n.StrictDNSApplied = false;
                                   n.StrictDNSProofID.clear();
                                   connectClearError(n);
                                   // When a connected tunnel is being switched, its start and
                                   // handshake times stay visible until the new tunnel commits or
                                   // the attempt fails.
                                   if (!previousConnected) {
                                     n.ConnectedSinceMs.reset();
                                     n.LastHandshakeAtMs.reset();
                                   }
                                 });
      err) {
    return SnapshotResult{GetSnapshot(), err};
  }
  LogFields f = run.bundleFields();
  f.push_back(flag("reconnect", run.reconnect));
  logEvent(LogLevel::Info, events::ConnectAttemptStarted, std::move(f));
  if (auto [s, err] = transition(TunnelPhase::starting_host); err) {
    return SnapshotResult{GetSnapshot(), err};
  }
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::writeConnectIntent(const Context& ctx, ConnectRun& run) {
  // Remembers the record in force and, when the run names a kill-switch
  // mode, persists what a restart must bring back.
  {
    ReadLock lk(mu_);
    // Copied even when no intent gets written, because the rollback also takes the old local site
    // rules from it.
    run.persistedBefore = persisted_;
  }
  const std::string& mode = run.mode;
  // A run that names no mode leaves the persisted record alone until commitConnection.
  if (mode.empty()) return std::nullopt;
  PersistedState intent;
  // Mode "off" on an armed tunnel still writes the armed state, because the rules stand until
  // armConnectProtection removes them. A restart in between finds a record that matches the
  // firewall.
  if (mode != "off" || run.previous.KillSwitchArmed) {
    intent.DesiredState = std::string(kDesiredKillSwitchArmed);
  } else if (run.reconnect || isConnectedPhase(run.previous.Phase) ||
             run.persistedBefore.DesiredState == kDesiredConnected) {
    // The connection was already wanted: this is a reconnect, a tunnel was up, or the old record
    // asked for one.
    intent.DesiredState = std::string(kDesiredConnected);
  } else {
    // A first connect with mode "off" stays idle in the record; commitConnection writes the
    // connected state once the proofs have passed.
    intent.DesiredState = std::string(kDesiredIdle);
  }
  intent.RuntimeBundleJSON = run.text;
  intent.KillSwitchEnabled = mode != "off";
  intent.KillSwitchMode = mode;
  intent.UpdatedAtMs = nowMs();
  // A failed write ends the run here, while nothing has been started or armed; after the connect
  // the same failure is merely logged.
  if (auto st = persist(ctx, std::move(intent)); !st) {
    return SnapshotResult{GetSnapshot(), st.error()};
  }
  run.intentWritten = true;
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::settleRunningTunnel(const Context& ctx, ConnectRun& run) {
  // A connected tunnel is handed to the host as an engine switch; one still
  // starting is disconnected first; a reconnect moves to reconnecting.
  TunnelPhase phase;
  {
    ReadLock lk(mu_);
    // Read from the live snapshot, as the choice below depends on the phase at this moment.
    phase = snapshot_.Phase;
  }
  if (run.reconnect) {
    logEvent(LogLevel::Info, events::ReconnectStarted, run.bundleFields());
    // From other phases, such as error, no transition is made here; prepareConnect moves the run
    // on by itself.
    if (isConnectedPhase(phase) || phase == TunnelPhase::handshaking ||
        phase == TunnelPhase::starting_host) {
      if (auto [s, err] = transition(TunnelPhase::reconnecting, connectClearError); err) {
        return SnapshotResult{GetSnapshot(), err};
      }
    }
    return std::nullopt;
  }
  if (isConnectedPhase(phase)) {
    recordLogf("connect requested while {}; delegating atomic engine switch to host",
               phaseName(phase));
    startupTrace_->write(fmt::format("connect: requested while {}", phaseName(phase)));
    if (auto [s, err] = transition(TunnelPhase::reconnecting, connectClearError); err) {
      return SnapshotResult{GetSnapshot(), err};
    }
    // run.previous was taken before the transition above, so it describes the old tunnel and not
    // the reconnecting phase.
    run.switchSnapshot = run.previous;
  } else if (phase == TunnelPhase::handshaking || phase == TunnelPhase::starting_host ||
             phase == TunnelPhase::reconnecting) {
    recordLogf("connect requested while {}; disconnecting in-progress tunnel before new connect",
               phaseName(phase));
    // Runs under the lifecycle lock this run already holds. If the disconnect fails the connect
    // ends too, so a new engine is not started beside the old one.
    if (auto [s, err] = disconnectLockedFlow(ctx); err) {
      return SnapshotResult{GetSnapshot(), wrapf(err, "disconnect before connect: {}", err)};
    }
  }
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::compileConnectProtection(ConnectRun& run) {
  // Settles whether the run arms the kill switch and keeps the rules on
  // failure; a run that arms yields arming_kill_switch with its profile.
  {
    ReadLock lk(mu_);
    // When the run names a mode, persisted_ may already be the intent it has just written, so this
    // can reflect the new mode and not the earlier setting.
    const bool enabled = persisted_.KillSwitchEnabled;
    const std::string& mode = run.mode;
    run.killSwitchRequested = run.env.Policy.KillSwitch || enabled;
    // A named mode overrides both other sources: a policy that asks for the kill switch with mode
    // "off" gives false, and one that does not with mode "soft" gives true.
    if (!mode.empty()) run.killSwitchRequested = mode != "off";
    const bool smartAWG =
        run.env.Execution && desktopruntime::IsSmartAWGExecution(
                                 run.env.Protocol, run.env.Routing.mode, run.env.Execution->engine);
    // Any one of three reasons keeps the rules. With smartAWG false and mode "soft", rules armed
    // before the run are kept, while a run that starts unarmed gives false, as the last term
    // excludes "soft".
    run.keepRules =
        smartAWG || (run.previous.KillSwitchArmed && mode != "off") || (enabled && mode != "soft");
  }
  if (!run.killSwitchRequested) return std::nullopt;

  if (auto [s, err] = transition(TunnelPhase::arming_kill_switch); err) {
    return SnapshotResult{GetSnapshot(), err};
  }
  logEvent(LogLevel::Info, events::KillSwitchApplying, run.bundleFields());
  // Already compiled when the run names a mode. What follows serves an empty mode, where the
  // policy or the persisted record asked for the kill switch.
  if (run.profile) return std::nullopt;
  auto profile = compileConnectProfile(run);
  if (!profile) {
    Error err = profile.error();
    recordLogf("kill switch profile compilation failed: {}", err);
    logEvent(LogLevel::Error, events::WFPApplyFailed,
             connectArmFailureFields(run.bundleFields(), err, false));
    // None of this run's rules has been applied yet, so there is nothing of its own to take back;
    // the snapshot just moves to error.
    enterArmFailure(err);
    return SnapshotResult{GetSnapshot(), err};
  }
  run.profile = std::move(*profile);
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::armConnectProtection(const Context& ctx, ConnectRun& run) {
  // Yields the firewall as the run asks before any engine starts: the rules
  // gone when the kill switch is off, the pre-tunnel profile when it arms.
  if (!run.killSwitchRequested) {
    // With an empty mode and no kill switch requested, the firewall is left as it is; only an
    // explicit "off" removes rules.
    if (run.mode == "off") {
      if (auto st = removeKillSwitch(ctx); !st) return SnapshotResult{GetSnapshot(), st.error()};
    }
    return std::nullopt;
  }
  // Rules bound to the tunnel interface cannot hold before that interface exists, so a profile
  // that has them is applied in two steps: a reduced form here and the whole of it in
  // proveConnection. A profile without them is complete now.
  const KillSwitchProfile first =
      run.profile->hasInterfaceScopedRules() ? preTunnelProfile(*run.profile) : *run.profile;
  if (auto st = applyKillSwitch(ctx, first); !st) return failArming(ctx, run, st.error(), false);
  logEvent(LogLevel::Info, events::KillSwitchEnforced, run.bundleFields());
  return std::nullopt;
}

// Shared by compile and apply failures. A refused transition is ignored, since the caller returns
// the error in any case.
void Coordinator::enterArmFailure(const Error& err) {
  (void)transition(TunnelPhase::error, [&](Snapshot& n) {
    n.LastErrorCode = std::string(kKillSwitchArmFailed);
    n.LastErrorMessage = err.text();
  });
}

SnapshotResult Coordinator::failArming(const Context& ctx, const ConnectRun& run, const Error& err,
                                       bool postTunnel) {
  // The rules a failed apply leaves: kept when the kill switch is
  // persistently enabled, otherwise removed. After the tunnel came up
  // (postTunnel) its engine is stopped first.
  if (postTunnel) {
    recordLogf("post-tunnel kill switch apply failed: {}", err);
  } else {
    recordLogf("kill switch apply failed: {}", err);
  }
  logEvent(LogLevel::Error, events::WFPApplyFailed,
           connectArmFailureFields(run.bundleFields(), err, postTunnel));
  if (postTunnel && hooks_.disconnectHook) {
    outsideCall("disconnect hook");
    // A failed stop is logged and the firewall handling below still runs.
    if (auto stop = hooks_.disconnectHook(ctx); !stop) {
      recordLogf("engine cleanup after post-tunnel kill switch failure failed: {}", stop.error());
    }
  }
  if (run.keepRules) {
    if (postTunnel) {
      recordLogf(
          "firewall rules preserved after post-tunnel apply failure (kill-switch persistently "
          "enabled)");
    } else {
      recordLogf("firewall rules preserved after failed apply (kill-switch persistently enabled)");
    }
    LogFields f{field("error_code", std::string(kKillSwitchArmFailed)),
                field("server_id", run.env.Server.ServerID)};
    if (postTunnel) f.push_back(flag("post_tunnel", true));
    logEvent(LogLevel::Warn, events::KillSwitchReconcileFailedSafe, std::move(f));
  } else if (auto rm = removeKillSwitch(ctx); !rm) {
    if (postTunnel) {
      recordLogf("firewall cleanup after post-tunnel kill switch failure failed: {}", rm.error());
    } else {
      recordLogf("firewall cleanup after failed kill switch apply failed: {}", rm.error());
    }
  } else {
    // Reached only after the rules were removed. When the removal fails, the record keeps its
    // armed state, in step with rules that may still be there.
    clearDisarmedRecoveryIntent(ctx);
  }
  enterArmFailure(err);
  // The snapshot carries the plain error text, while the caller gets the error as
  // killSwitchArmFailure builds it.
  return {GetSnapshot(), killSwitchArmFailure(err)};
}

Coordinator::ConnectStop Coordinator::startConnectEngine(const Context& ctx, ConnectRun& run) {
  // Yields handshaking with the engine started by the connect hook.
  if (auto [s, err] = transition(TunnelPhase::handshaking); err) {
    return SnapshotResult{GetSnapshot(), err};
  }
  LogFields f = run.bundleFields();
  f.push_back(flag("reconnect", run.reconnect));
  logEvent(LogLevel::Info, events::HandshakeStarted, std::move(f));

  outsideCall("connect attempt hook");
  if (auto st = hooks_.connectAttempt(ctx, run.env, run.reconnect); !st) {
    return handleConnectAttemptError(ctx, st.error(), run);
  }
  return std::nullopt;
}

Coordinator::ConnectStop Coordinator::proveConnection(const Context& ctx, ConnectRun& run) {
  // Yields a tunnel that passed the connected proof, carries the whole
  // kill-switch profile now that its interface exists, and meets the native
  // proof requirements.
  Status proof = hooks_.connectedProof
                     ? (outsideCall("connected proof hook"), hooks_.connectedProof(ctx, run.env))
                     : Status(fail(reconnectError(
                           "handshake_timeout", "native connected proof is not available", true)));
  // A missing proof hook takes this path too: without a proof a run does not reach connected.
  if (!proof) return handleConnectAttemptError(ctx, proof.error(), run);

  if (run.killSwitchRequested && run.profile && run.profile->hasInterfaceScopedRules()) {
    // Applies the whole profile, interface rules included. It waits for the connected proof
    // because the interface is there by then.
    if (auto st = applyKillSwitch(ctx, *run.profile); !st) {
      return failArming(ctx, run, st.error(), true);
    }
  }

  // The last gate before the commit. It compares what the native side says it must prove with what
  // the bundle and this run provide.
  if (auto st = validateNativeProofBeforeConnected(run.env, run.killSwitchRequested); !st) {
    return handleConnectAttemptError(ctx, st.error(), run);
  }
  return std::nullopt;
}

void Coordinator::fillConnectedSnapshot(Snapshot& n, const ConnectRun& run,
                                        std::int64_t connectedAt) {
  // Runs inside the connected transition, under the state lock.
  const runtimeBundleEnvelope& env = run.env;
  // The protocol branches below still run after this one, so for amneziawg and wireguard the kept
  // byte counts are replaced by the device's telemetry, or by zero when there is none.
  if (env.localCoreSwap) {
    // The same connection on a new core: its start and its identity stay,
    // so the health loop's telemetry still applies.
    n.ConnectedSinceMs = run.previous.ConnectedSinceMs;
    n.ConnectedSinceStamp = run.previous.ConnectedSinceStamp;
    n.BytesUp = run.previous.BytesUp;
    n.BytesDown = run.previous.BytesDown;
  } else {
    stampConnectedSince(n, connectedAt);
  }
  // These fields change under the same lock as the snapshot, so the session id and the connected
  // phase become visible together.
  activeRuntimeSessionID_ = env.SessionID;
  // Cleared first, so values from an earlier device do not survive when the new tunnel has another
  // protocol or brings no telemetry.
  activeAWGDeviceStartedAtMs_ = 0;
  activeAWGDeviceGeneration_.clear();
  if (env.Protocol == "amneziawg" || env.Protocol == "wireguard") {
    n.LastHandshakeAtMs.reset();
    n.BytesUp = 0;
    n.BytesDown = 0;
    if (const auto& t = env.localAWGTelemetry) {
      activeAWGDeviceStartedAtMs_ = t->DeviceStartedAtMs;
      activeAWGDeviceGeneration_ = t->DeviceGeneration;
      n.BytesUp = t->BytesUp;
      n.BytesDown = t->BytesDown;
      // A value of zero or less is taken as no handshake yet, and the field stays unset instead of
      // showing a time in 1970.
      if (t->LastHandshakeAtMs > 0) n.LastHandshakeAtMs = t->LastHandshakeAtMs;
    }
  } else if (env.isPrivateProfile()) {
    n.LastHandshakeAtMs.reset();
    if (const auto& t = env.localPrivateProxy) {
      n.BytesUp = t->BytesUp;
      n.BytesDown = t->BytesDown;
    }
  } else {
    // Other protocols supply no handshake time here, so the moment of connecting stands for it.
    n.LastHandshakeAtMs = connectedAt;
  }
  n.StrictDNSRequired = run.strictDNS;
  n.StrictDNSApplied = run.strictDNS;
  n.StrictDNSProofID = run.strictDNS ? (env.isPrivateProfile() ? "quellmark.private-profile.v1"
                                                               : "quellmark.dns-survivability.v1")
                                     : "";
}

SnapshotResult Coordinator::commitConnection(const Context& ctx, const ConnectRun& run) {
  // Publishes connected and records this bundle as the last good one, in
  // memory and in the persisted state (a failed write is logged, not fatal).
  const std::int64_t connectedAt = nowMs();
  // connectedAt was read before the transition, so the snapshot edit and the persisted record
  // below work from the same instant.
  if (auto [s, err] = transition(TunnelPhase::connected,
                                 [&](Snapshot& n) { fillConnectedSnapshot(n, run, connectedAt); });
      err) {
    return {GetSnapshot(), err};
  }

  syncRecoveryHooks();
  // Comes after the transition, so a refused one is not counted as a successful connect.
  recovery_->noteSuccessfulConnect();
  {
    WriteLock lk(mu_);
    // A later engine switch that rolls back writes this text into the persisted record again, so
    // it must change only once the tunnel is connected.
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
  if (run.env.localSiteRulesBlock) {
    // Only the raw rules are persisted; the second member is left null.
    connected.LocalSiteRules = localSiteRulesBlock{run.env.localSiteRulesBlock->raw, nullptr};
  }
  // Records what the run really did: with an empty mode, a kill switch that came from the policy
  // is stored as enabled here.
  connected.KillSwitchEnabled = run.killSwitchRequested;
  connected.KillSwitchMode = run.mode;
  connected.UpdatedAtMs = connectedAt;
  if (auto st = persist(ctx, std::move(connected)); !st) {
    recordLogf("persist failed after connect: {}", st.error());
  }
  return {GetSnapshot(), Error()};
}

// Checks requirements against each other and changes nothing. A bundle without a native proof
// passes, apart from the private profile rule that comes first.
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
    // An xray.reality bundle always has its two expected routes. Another bundle with no usable
    // allowed_ips and a mode other than full_tunnel has none, so a route proof could not be
    // judged.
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

  // Both conditions are needed: a snapshot to return to, and an error type that says the host
  // brought the old engine back. Any other failure of a switch goes through the normal clean-up.
  if (run.switchSnapshot && as<EngineSwitchRollback>(failure)) {
    return restorePreviousTunnelAfterSwitchRollback(code, failure, run);
  }
  // A transient failure during a reconnect keeps the phase at reconnecting and leaves the rules
  // and the record alone, so another attempt can follow. If the transition is refused, the full
  // clean-up below runs.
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
    // Starts as true so that a run with nothing armed still clears an armed intent it wrote
    // earlier; only a failed removal prevents that.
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

// Turns a record that still asks for an armed kill switch into an idle one after a failed run, so
// a restart does not bring back protection that is no longer in place.
void Coordinator::clearDisarmedRecoveryIntent(const Context& ctx) {
  PersistedState stored;
  bool applied = false;
  {
    ReadLock lk(mu_);
    stored = persisted_;
    applied = killSwitchApplied_;
  }
  // The record stays as it is while rules are still applied, when it names no mode, or when it
  // does not ask for the armed state.
  if (applied || stored.KillSwitchMode.empty() || stored.DesiredState != kDesiredKillSwitchArmed) {
    return;
  }
  PersistedState idle;
  idle.DesiredState = std::string(kDesiredIdle);
  idle.RuntimeBundleJSON = stored.RuntimeBundleJSON;
  idle.LocalSiteRules = stored.LocalSiteRules;
  // The person's kill-switch setting is carried over; only the desired state and the time change.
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
  // The caller must have checked that switchSnapshot is set.
  const Snapshot& previous = *run.switchSnapshot;
  recordLogf("engine switch failed; previous tunnel restored: {}", switchErr);
  // Built on a background context, so a cancelled connect does not stop the restore; the timeout
  // bounds it instead.
  Context cleanup = Context::withTimeout(Context::background(clock_), flow::kCleanupTimeout);

  // Ends the rollback when the firewall cannot be brought back to its earlier state. The switch
  // error and the restore error are joined so that neither is lost.
  auto failRestore = [&](const Error& restoreErr, std::string_view what) -> SnapshotResult {
    Error joined = join({switchErr, restoreErr});
    recordLine(fmt::format("{}: {}", what, restoreErr));
    (void)transition(TunnelPhase::error, [&](Snapshot& n) {
      n.LastErrorCode = std::string(kKillSwitchArmFailed);
      n.LastErrorMessage = joined.text();
    });
    return {GetSnapshot(), joined};
  };
  // There are three cases: the old tunnel was armed and gets its profile back, only the failed
  // target armed and its rules go, or neither did and the firewall is not touched.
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
  // A snapshot that names a mode yields a rebuilt record. Otherwise the old record is put back if
  // this run replaced it, and if it did not, nothing is written.
  if (!previous.KillSwitchMode.empty()) {
    PersistedState s;
    s.DesiredState =
        std::string(previous.KillSwitchArmed ? kDesiredKillSwitchArmed : kDesiredConnected);
    {
      ReadLock lk(mu_);
      // Still the old tunnel's bundle, because commitConnection did not run for the failed target.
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
    // A failed write does not undo the restored tunnel; it is joined to the error that the
    // snapshot and the caller receive.
    if (auto st = persist(cleanup, std::move(*restored)); !st) err = join({switchErr, st.error()});
  }

  Publication pub;
  {
    WriteLock lk(mu_);
    Snapshot result = previous;
    // The phase that allowed the switch was read after this snapshot was taken, so the copy may
    // hold an earlier one.
    if (!isConnectedPhase(result.Phase)) result.Phase = TunnelPhase::connected;
    result.LastErrorCode = code;
    result.LastErrorMessage = err.text();
    // Both kill-switch fields come from the live state and not from the old snapshot, since the
    // steps above may have changed the firewall and the record.
    result.KillSwitchArmed = killSwitchApplied_;
    result.KillSwitchEnabled = persisted_.KillSwitchEnabled;
    // The whole snapshot is replaced under the lock instead of through transition, and published
    // before the lock is released, so no other change can slip in between.
    snapshot_ = std::move(result);
    pub = publishLocked();
  }
  // Called after the lock is released, working from the publication taken under it.
  notify(pub);
  // The result carries an error although a tunnel is up: the caller learns that the switch failed,
  // and the snapshot shows the old connection.
  return {std::move(pub.snapshot), err};
}

}  // namespace qm::tunnel
