// Kill-switch control: the set_kill_switch operation and the primitives
// through which every flow applies, removes and measures the rules.
#include <string>

#include "common/text/text.hpp"
#include "service/tunnel/coordinator.hpp"

namespace qm::tunnel {
namespace {

using desktopruntime::runtimeBundleEnvelope;

LogField killSwitchField(std::string name, std::string value) {
  return LogField{std::move(name), std::move(value)};
}

// Names the bundle in enforcement and failure records by three fields. The parse-failure record in
// killSwitchBundle goes without them, having no envelope to read.
LogFields bundleFields(const runtimeBundleEnvelope& env) {
  return {killSwitchField("protocol", env.Protocol),
          killSwitchField("routing_mode", env.Routing.mode),
          killSwitchField("server_id", env.Server.ServerID)};
}

// Picks the native lane for private profiles in nativeTUNForBundle, where no execution engine is
// consulted.
bool isXrayBased(const desktopruntime::RuntimeConfig& cfg) {
  return cfg.Protocol == "xray.reality" || cfg.Protocol == "wireguard" || cfg.IsSmartAWG();
}

}  // namespace

// Drops the parse error, for callers that have a fallback. Flows that must report the cause call
// parseRuntimeBundle directly.
std::optional<runtimeBundleEnvelope> Coordinator::parsedBundle(const std::string& text) const {
  auto env = desktopruntime::parseRuntimeBundle(text);
  if (!env) return std::nullopt;
  return std::move(*env);
}

// ---- Native lane --------------------------------------------------------------------

bool Coordinator::nativeTUNForBundle(const runtimeBundleEnvelope& envelope) const {
  // The order decides: a private profile goes by its own configuration, then a named engine
  // settles it, and only a bundle with neither takes the service default. With engine
  // "windows-xray-native" the answer is true even if windowsNativeTUN_ is false; with another
  // engine it is false even if the default is true.
  if (envelope.isPrivateProfile()) return isXrayBased(*envelope.privateConfig);
  if (envelope.Execution) return envelope.Execution->engine == "windows-xray-native";
  return windowsNativeTUN_;
}

bool Coordinator::activeRuntimeUsesNativeTUN() const {
  std::string bundle;
  {
    // The text is copied out so that parsing runs without the state lock.
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    bundle = persisted_.RuntimeBundleJSON;
  }
  auto env = parsedBundle(bundle);
  // A stored bundle that does not parse counts as the service default, not as an error.
  return env ? nativeTUNForBundle(*env) : windowsNativeTUN_;
}

// Fills block.rules from the raw block. A refusal leaves the block without rules and never fails
// the caller; the reason is recorded unless no parser is set.
void Coordinator::admitLocalSiteRules(runtimeBundleEnvelope& envelope) {
  if (!envelope.localSiteRulesBlock) return;
  auto& block = *envelope.localSiteRulesBlock;
  // Cleared first, so that an early return below cannot leave rules from an earlier admission.
  block.rules.reset();
  if (!parseLocalSiteRules_) return;
  auto rules = parseLocalSiteRules_(block.raw);
  if (!rules) {
    recordLogf("local site rules ignored: {}", rules.error().text());
    return;
  }
  // Checked after parsing, so a malformed block on an unsupported protocol is recorded with its
  // parse error.
  if (!envelope.usesRoutingCore()) {
    recordLogf("local site rules ignored: protocol_unsupported");
    return;
  }
  block.rules = std::make_shared<const desktopruntime::LocalSiteRules>(std::move(*rules));
}

// ---- Primitives -----------------------------------------------------------------------

void Coordinator::setKillSwitchApplied(bool applied) {
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  // Moves on even when the flag stays the same: the rules may still have been touched, and an
  // inspection under way must not report on the old ones.
  ++protectionGeneration_;
  if (killSwitchApplied_ == applied) return;
  killSwitchApplied_ = applied;
  snapshot_.KillSwitchArmed = applied;
  Publication pub = publishLocked();
  // The publication is built under the lock but delivered after it, because listeners must not run
  // while the state lock is held.
  lk.unlock();
  notify(pub);
}

void Coordinator::bumpProtectionGeneration() {
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  ++protectionGeneration_;
}

// Copies what the firewall reports into the snapshot, without publishing it. A firewall that
// cannot be inspected counts as success and changes nothing.
Status Coordinator::measureProtection(const Context& ctx) {
  auto* inspector = dynamic_cast<FirewallProtectionInspector*>(firewall_.get());
  if (!inspector) return {};
  std::uint64_t generation = 0;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    // Taken before the inspection and compared after it. If it reads 7 here and an apply then
    // bumps it to 8 and 9, the answer is dropped.
    generation = protectionGeneration_;
  }
  outsideCall("firewall inspection");
  // A firewall that does not answer must not hold up a snapshot reply.
  Context bounded = Context::withTimeout(ctx, kProtectionInspectionTimeout);
  auto inspection = inspector->InspectProtection(bounded);
  bounded.cancel();
  std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
  // The rules were applied or removed while this inspection ran: its answer
  // describes rules that are gone, and the newer flow has measured anew.
  if (protectionGeneration_ != generation) return {};
  // Reset before the error check, so a failed inspection shows an unknown count and reason instead
  // of old ones. The armed flag keeps its last value in that case.
  snapshot_.AppliedWFPFilterCount.reset();
  snapshot_.ProtectionReasonCode = "wfp_state_unknown";
  if (!inspection) return fail(inspection.error());
  // Completeness alone decides the armed state, not the count: 5 enabled filters in an incomplete
  // set give a count of 5, "wfp_inactive" and not armed.
  killSwitchApplied_ = inspection->complete;
  snapshot_.KillSwitchArmed = inspection->complete;
  snapshot_.AppliedWFPFilterCount = inspection->enabledFilters;
  snapshot_.ProtectionReasonCode = inspection->complete ? "wfp_active" : "wfp_inactive";
  return {};
}

// Sets the applied flag from what the firewall says is installed. When it cannot be asked, or the
// read fails, the flag keeps its previous value.
void Coordinator::rehydrateKillSwitchApplied(const Context& ctx) {
  auto* inspector = dynamic_cast<FirewallStateInspector*>(firewall_.get());
  if (!inspector) return;
  outsideCall("firewall state read");
  auto installed = inspector->Installed(ctx);
  if (!installed) {
    recordLogf("kill switch state inspection failed; applied state unknown: {}", installed.error());
    return;
  }
  setKillSwitchApplied(*installed);
}

Status Coordinator::applyKillSwitch(const Context& ctx, const KillSwitchProfile& profile) {
  outsideCall("firewall apply");
  // Bumped on both sides of the call: the first discards inspections that began before the apply,
  // the second those that began while it ran. The second comes before the result check, so a
  // failed apply discards them too.
  bumpProtectionGeneration();
  auto applied = firewall_->Apply(ctx, profile);
  bumpProtectionGeneration();
  if (!applied) return applied;
  // With an inspector, measureProtection has already set the applied flag, and an apply that
  // succeeded still fails here if the measured rules are incomplete. Without one, the firewall's
  // success is taken as proof.
  if (dynamic_cast<FirewallProtectionInspector*>(firewall_.get()) != nullptr) {
    if (auto st = measureProtection(ctx); !st) return st;
    if (!GetSnapshot().KillSwitchArmed) return fail("wfp_protection_incomplete");
    return {};
  }
  setKillSwitchApplied(true);
  return {};
}

Status Coordinator::removeKillSwitch(const Context& ctx) {
  outsideCall("firewall remove");
  bumpProtectionGeneration();
  auto removed = firewall_->Remove(ctx);
  bumpProtectionGeneration();
  if (auto st = std::move(removed); !st) {
    // After a failed removal the rules may or may not remain, so the firewall is asked instead of
    // assuming either. The removal error is still what the caller gets.
    rehydrateKillSwitchApplied(ctx);
    return st;
  }
  // Publishes the disarmed state first. The measurement after it may correct the flag, but its own
  // error does not turn a completed removal into a failure.
  setKillSwitchApplied(false);
  (void)measureProtection(ctx);
  return {};
}

// Rebuilds the profile from a stored bundle by parsing, mapping, compiling and applying it. Each
// failure is wrapped with its stage, and nothing reaches the firewall before the last one. The
// profile is applied whole, without the pre-tunnel reduction of armKillSwitchForBundle.
Status Coordinator::restorePersistedKillSwitchProfile(const Context& ctx) {
  std::string bundle;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    // The last bundle that worked is preferred; the persisted one serves only when that is empty
    // or blank.
    bundle = lastSuccessfulRuntimeBundleJSON_;
    if (text::trimSpace(bundle).empty()) bundle = persisted_.RuntimeBundleJSON;
  }
  if (text::trimSpace(bundle).empty()) {
    return fail("cannot restore previous kill-switch profile: persisted runtime bundle is empty");
  }
  auto env = desktopruntime::parseRuntimeBundle(bundle);
  if (!env) {
    return fail(wrapf(env.error(), "parse previous runtime bundle for kill-switch restore: {}",
                      env.error()));
  }
  // Set before mapping and compiling, since both are handed this envelope.
  env->localNativeTUN = nativeTUNForBundle(*env);
  if (!runtimeConfigFromBundle_) {
    Error cause("runtime bundle mapping is not available");
    return fail(
        wrapf(cause, "validate previous runtime bundle for kill-switch restore: {}", cause));
  }
  auto cfg = runtimeConfigFromBundle_(*env, clock_->now());
  if (!cfg) {
    return fail(wrapf(cfg.error(), "validate previous runtime bundle for kill-switch restore: {}",
                      cfg.error()));
  }
  if (!compileKillSwitchProfile_) {
    Error cause("kill-switch profile compiler is not available");
    return fail(wrapf(cause, "compile previous kill-switch profile: {}", cause));
  }
  auto profile = compileKillSwitchProfile_(*env, cfg->Routing.AppRules);
  if (!profile) {
    return fail(
        wrapf(profile.error(), "compile previous kill-switch profile: {}", profile.error()));
  }
  if (auto st = applyKillSwitch(ctx, *profile); !st) {
    return fail(wrapf(st.error(), "apply previous kill-switch profile: {}", st.error()));
  }
  logEvent(LogLevel::Info, events::KillSwitchEnforced, bundleFields(*env));
  return {};
}

// ---- set_kill_switch ----------------------------------------------------------------

// The preference is adopted only once the store has kept it (persist adopts the
// saved record), so a failed save leaves every later snapshot showing the
// setting that is really stored.
SnapshotResult Coordinator::commitKillSwitchSetting(const Context& ctx, bool enabled,
                                                    std::string_view desired, bool clearError) {
  PersistedState state;
  bool storePublishes = false;  // persist publishes when the shown preference changes
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    // The whole record is copied, so the save changes only the three fields set below and keeps
    // the rest.
    state = persisted_;
    storePublishes = snapshot_.KillSwitchEnabled != enabled;
  }
  state.DesiredState = std::string(desired);
  state.KillSwitchEnabled = enabled;
  state.UpdatedAtMs = nowMs();
  if (auto st = persist(ctx, std::move(state)); !st) {
    Publication pub;
    {
      std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
      // The rules may already have changed before the save failed, so the snapshot is brought in
      // line with them and returned together with the error.
      snapshot_.KillSwitchArmed = killSwitchApplied_;
      pub = publishLocked();
    }
    notify(pub);
    return {std::move(pub.snapshot), st.error()};
  }
  Publication pub;
  // Avoids a second publication. Switching from off to on has been published by persist, so this
  // starts false; saving "on" again starts true and is published here. A cleared error or a
  // differing armed flag also forces one.
  bool changed = !storePublishes;
  {
    std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
    if (clearError && !snapshot_.LastErrorCode.empty()) {
      snapshot_.LastErrorCode.clear();
      snapshot_.LastErrorMessage.clear();
      changed = true;
    }
    if (snapshot_.KillSwitchArmed != killSwitchApplied_) changed = true;
    snapshot_.KillSwitchArmed = killSwitchApplied_;
    if (changed) pub = publishLocked();
  }
  if (!changed) return {GetSnapshot(), Error()};
  notify(pub);
  return {std::move(pub.snapshot), Error()};
}

// What set_kill_switch reads of the stored state, once, under the state lock.
struct Coordinator::KillSwitchTarget {
  std::string bundle;
  // Stored apart from the bundle text; killSwitchBundle attaches it to the parsed envelope.
  std::optional<desktopruntime::localSiteRulesBlock> siteRules;
  TunnelPhase phase = TunnelPhase::idle;
  std::string protocol;
};

// Changes the rules first and commits the preference last, so a firewall failure returns before
// anything is saved. Enabling without a stored bundle skips the firewall, while disabling removes
// the rules even without one.
SnapshotResult Coordinator::SetKillSwitch(const Context& ctx, bool enabled) {
  // The lifecycle lock is held throughout; the stored bundle and phase are
  // read once, and a refused or failed change leaves the setting as it was.
  auto lifecycle = lockLifecycle();
  // Recorded before the checks, so the request shows in the log even when it is then refused.
  recordLogf("kill switch set to {}", text::formatBool(enabled));
  logEvent(LogLevel::Info, events::KillSwitchModeChanged, {LogField{"enabled", enabled}});

  KillSwitchTarget target;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    target.bundle = persisted_.RuntimeBundleJSON;
    target.siteRules = persisted_.LocalSiteRules;
    target.phase = snapshot_.Phase;
    target.protocol = snapshot_.Protocol;
  }
  const bool activeBundle = !target.bundle.empty();

  if (!enabled && isConnectedPhase(target.phase)) {
    if (auto st = checkKillSwitchDisableAllowed(target); !st) return {GetSnapshot(), st.error()};
  }
  if (enabled && !activeBundle) {
    recordLogf("kill switch preference saved without active runtime bundle; WFP rules unchanged");
    return commitKillSwitchSetting(ctx, true, kDesiredIdle, true);
  }
  if (enabled) {
    if (auto st = armKillSwitchForBundle(ctx, target); !st) return {GetSnapshot(), st.error()};
  } else if (auto stop = disarmKillSwitchNow(ctx)) {
    return std::move(*stop);
  }
  // Turning on records the armed state as desired. Turning off records connected if a bundle is
  // stored, else idle.
  return commitKillSwitchSetting(
      ctx, enabled,
      enabled ? kDesiredKillSwitchArmed : (activeBundle ? kDesiredConnected : kDesiredIdle), false);
}

// Must be called without the state lock, because activeRuntimeUsesNativeTUN takes it and a second
// hold by the same thread breaks the lock order.
Status Coordinator::checkKillSwitchDisableAllowed(const KillSwitchTarget& target) const {
  // The lanes that cannot run without the kill switch refuse to lose it
  // while connected.
  if (!target.bundle.empty()) {
    auto env = parsedBundle(target.bundle);
    if (env && env->Execution &&
        desktopruntime::IsSmartAWGExecution(env->Protocol, env->Routing.mode,
                                            env->Execution->engine)) {
      return fail("disconnect Smart AWG before disabling kill switch");
    }
  }
  // Uses the protocol shown in the snapshot, so this check still works when the stored bundle does
  // not parse and the lane falls back to the service default.
  if (activeRuntimeUsesNativeTUN() && target.protocol == "xray.reality") {
    return fail("disconnect native Xray TUN before disabling kill switch");
  }
  return {};
}

Result<runtimeBundleEnvelope> Coordinator::killSwitchBundle(const KillSwitchTarget& target) {
  // Yields the stored bundle as a connect would see it: preflight passed,
  // local site rules admitted, engine lane chosen.
  auto env = desktopruntime::parseRuntimeBundle(target.bundle);
  if (!env) {
    logEvent(LogLevel::Error, events::WFPApplyFailed,
             {killSwitchField("error_code", std::string(kKillSwitchArmFailed)),
              killSwitchField("error", env.error().text())});
    return fail(killSwitchArmFailure(env.error()));
  }
  if (hooks_.runtimeBundlePreflight) {
    outsideCall("runtime bundle preflight hook");
    // The hook's error is passed on as it is, not wrapped as an arm failure like the parse error
    // above.
    if (auto st = hooks_.runtimeBundlePreflight(*env); !st) return fail(st.error());
  }
  if (target.siteRules) {
    env->localSiteRulesBlock = target.siteRules;
    admitLocalSiteRules(*env);
  }
  env->localNativeTUN = nativeTUNForBundle(*env);
  return env;
}

Status Coordinator::armKillSwitchForBundle(const Context& ctx, const KillSwitchTarget& target) {
  // Applies the stored bundle's profile (its pre-tunnel part while no tunnel
  // is up). A failed apply keeps the rules when the kill switch is
  // persistently enabled and removes them otherwise.
  auto env = killSwitchBundle(target);
  if (!env) return fail(env.error());
  // A missing mapping becomes a failed result, so it takes the same error path as a mapping that
  // refuses the bundle. The compiler below is handled alike.
  auto cfg =
      runtimeConfigFromBundle_
          ? runtimeConfigFromBundle_(*env, clock_->now())
          : Result<desktopruntime::RuntimeConfig>(fail("runtime bundle mapping is not available"));
  if (!cfg) return fail(killSwitchArmFailure(cfg.error()));

  auto failureFields = [&](const Error& err) {
    LogFields f{killSwitchField("error_code", std::string(kKillSwitchArmFailed))};
    for (auto& b : bundleFields(*env)) f.push_back(std::move(b));
    f.push_back(killSwitchField("error", err.text()));
    return f;
  };
  auto profile =
      compileKillSwitchProfile_
          ? compileKillSwitchProfile_(*env, cfg->Routing.AppRules)
          : Result<KillSwitchProfile>(fail("kill-switch profile compiler is not available"));
  if (!profile) {
    logEvent(LogLevel::Error, events::WFPApplyFailed, failureFields(profile.error()));
    return fail(killSwitchArmFailure(profile.error()));
  }
  // Reduced only when both hold: a profile with interface-scoped rules is cut to its pre-tunnel
  // part while idle but applied whole while connected.
  if (profile->hasInterfaceScopedRules() && !isConnectedPhase(target.phase)) {
    *profile = preTunnelProfile(*profile);
  }
  if (auto st = applyKillSwitch(ctx, *profile); !st) {
    logEvent(LogLevel::Error, events::WFPApplyFailed, failureFields(st.error()));
    bool wasEnabled = false;
    {
      std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
      // This is still the setting from before the request, as the commit comes later. A first
      // enable reads false and its partial rules are removed; a repeated enable reads true and the
      // rules stay, so protection is not dropped by a failed refresh.
      wasEnabled = persisted_.KillSwitchEnabled;
    }
    if (wasEnabled) {
      recordLogf("firewall rules preserved after failed set (kill-switch persistently enabled)");
      logEvent(LogLevel::Warn, events::KillSwitchReconcileFailedSafe,
               {killSwitchField("error_code", std::string(kKillSwitchArmFailed)),
                killSwitchField("server_id", env->Server.ServerID)});
    } else if (auto rm = removeKillSwitch(ctx); !rm) {
      // A failed cleanup is only logged; the caller gets the apply error that led to it.
      recordLogf("firewall cleanup after failed kill switch set failed: {}", rm.error());
    }
    return fail(killSwitchArmFailure(st.error()));
  }
  logEvent(LogLevel::Info, events::KillSwitchEnforced, bundleFields(*env));
  return {};
}

// An empty result tells SetKillSwitch to go on and commit the setting; a value is the final reply.
std::optional<SnapshotResult> Coordinator::disarmKillSwitchNow(const Context& ctx) {
  // Removes the rules; a failed removal is published as the snapshot's
  // error and ends the operation.
  if (auto st = removeKillSwitch(ctx); !st) {
    recordLogf("kill switch remove failed: {}", st.error());
    logEvent(LogLevel::Error, events::WFPApplyFailed,
             {killSwitchField("error_code", std::string(kKillSwitchArmFailed)),
              killSwitchField("error", st.error().text())});
    Publication pub;
    {
      std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
      // Arming and disarming share this error code, so the message is what tells them apart.
      snapshot_.LastErrorCode = std::string(kKillSwitchArmFailed);
      snapshot_.LastErrorMessage = fmt::format("failed to disarm kill switch: {}", st.error());
      pub = publishLocked();
    }
    notify(pub);
    return SnapshotResult{std::move(pub.snapshot), killSwitchArmFailure(st.error())};
  }
  logEvent(LogLevel::Info, events::KillSwitchRemoved);
  logEvent(LogLevel::Info, events::WFPCleanupOK);
  return std::nullopt;
}

}  // namespace qm::tunnel
