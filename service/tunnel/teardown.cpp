// Taking the tunnel down: on request, before a failover, and at service stop.
#include "service/tunnel/coordinator.hpp"
#include "service/tunnel/flow_support.hpp"

namespace qm::tunnel {
namespace {

using ReadLock = std::shared_lock<lockorder::OrderedSharedMutex>;
using WriteLock = std::unique_lock<lockorder::OrderedSharedMutex>;

constexpr std::string_view kDisconnectFailed = "disconnect_failed";

}  // namespace

SnapshotResult Coordinator::Disconnect(const Context& caller) {
  // A disconnect may queue behind a recovery that holds the lifecycle lock
  // far longer than the caller's deadline: the teardown gets the caller's
  // whole time budget from the moment it holds the lock.
  std::optional<Duration> budget;
  if (auto deadline = caller.deadline()) {
    // A deadline that has already passed gives a budget of zero, not a negative one. With 10 s
    // left here and a 30 s wait for the lock, the teardown still gets 10 s.
    budget = std::max(Duration::zero(), *deadline - caller.clock().now());
  }
  auto lifecycle = lockLifecycle();
  const Context ctx = budget ? Context::withTimeout(Context::detached(caller), *budget) : caller;
  // A failure here returns before the recovery is reset or the tunnel is touched.
  if (auto st = clearPauseLocked(ctx); !st) return {GetSnapshot(), st.error()};
  syncRecoveryHooks();
  recovery_->Reset();
  recordLogf("disconnect requested");
  logEvent(LogLevel::Info, events::DisconnectRequested);
  auto result = disconnectWithIntentLocked(ctx, true, std::nullopt);
  // Cancelled only when the context was made here; without a deadline ctx is the caller's own.
  if (budget) ctx.cancel();
  return result;
}

// Unlike Disconnect, this hands ctx on as it came, so time spent waiting for the lock counts
// against its deadline.
SnapshotResult Coordinator::PrepareForFailover(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  syncRecoveryHooks();
  recovery_->Reset();
  return disconnectLockedFlow(ctx);
}

SnapshotResult Coordinator::disconnectLockedFlow(const Context& ctx, bool explicitTeardown) {
  return disconnectWithIntentLocked(ctx, explicitTeardown, std::nullopt);
}

// Shared teardown, run with lifecycle_ held. It stops the engine, then settles the firewall rules,
// then stores the record, and picks the final phase from the errors gathered on the way. A given
// next is stored in place of the plain idle record.
SnapshotResult Coordinator::disconnectWithIntentLocked(const Context& ctx, bool explicitTeardown,
                                                       std::optional<PersistedState> next) {
  lockorder::assertHeld(&lifecycle_, "teardown");
  Snapshot before;
  PersistedState storedBefore;
  {
    ReadLock lk(mu_);
    before = snapshot_;
    storedBefore = persisted_;
  }
  const bool enabled = storedBefore.KillSwitchEnabled;
  const bool hasNext = next.has_value();
  // Moves the record out of next, so it may be called once per teardown; each path below does so
  // at most once. The idle record keeps the kill-switch settings but drops the rest of the stored
  // one.
  auto nextRecord = [&]() {
    if (next) return std::move(*next);
    PersistedState idle;
    idle.DesiredState = std::string(kDesiredIdle);
    idle.KillSwitchEnabled = storedBefore.KillSwitchEnabled;
    idle.KillSwitchMode = storedBefore.KillSwitchMode;
    idle.UpdatedAtMs = nowMs();
    return idle;
  };

  // There is no tunnel to stop, yet an explicit request still clears rules that are armed or in an
  // unknown state, and stores the new record.
  if (!CanDisconnect(before.Phase)) {
    if (!explicitTeardown) return {before, Error()};
    if (before.KillSwitchArmed || before.ProtectionReasonCode == "wfp_state_unknown") {
      if (auto st = removeKillSwitch(ctx); !st) return {GetSnapshot(), st.error()};
    }
    auto st = persist(ctx, nextRecord());
    return {GetSnapshot(), st ? Error() : st.error()};
  }

  if (auto [s, err] = transition(TunnelPhase::disconnecting); err) return {GetSnapshot(), err};

  // Kept instead of returned, because the rules and the record must still be settled after a
  // failed hook.
  Error hookErr;
  if (hooks_.disconnectHook) {
    outsideCall("disconnect hook");
    if (auto st = hooks_.disconnectHook(ctx); !st) {
      hookErr = st.error();
      recordLogf("engine disconnect failed: {}", hookErr);
    }
  }

  // An explicit teardown removes the rules unless the hook failed and a next record was given. Any
  // other teardown keeps them after a hook failure, or when the switch is enabled or armed. For
  // example, enabled false with armed true keeps them.
  bool removeRules = false;
  bool preserved = false;
  if (explicitTeardown) {
    if (hasNext && hookErr) {
      recordLogf("firewall rules preserved because engine disconnect failed");
    } else {
      removeRules = true;
    }
  } else if (hookErr) {
    recordLogf("firewall rules preserved because engine disconnect failed");
  } else if (enabled || before.KillSwitchArmed) {
    preserved = true;
    recordLogf("firewall rules preserved for non-explicit teardown");
  } else {
    removeRules = true;
  }
  Error removeErr;
  if (removeRules) {
    if (auto st = removeKillSwitch(ctx); !st) removeErr = st.error();
  }

  Error stepErr = join({hookErr, removeErr});
  Error storeErr;
  // After a failed step the new record is not persisted, and the one in memory goes back to the
  // copy read at the start.
  if (stepErr) {
    WriteLock lk(mu_);
    persisted_ = storedBefore;
  } else if (auto st = persist(ctx, nextRecord()); !st) {
    storeErr = st.error();
  }
  if (Error failure = join({stepErr, storeErr})) {
    auto [s, refused] = transition(TunnelPhase::error, [&](Snapshot& n) {
      n.LastErrorCode = std::string(kDisconnectFailed);
      n.LastErrorMessage = failure.text();
    });
    if (refused) return {GetSnapshot(), join({failure, refused})};
    return {s, failure};
  }

  // The reset below wipes the whole snapshot, so the readiness, which is computed once at start,
  // has to be carried across.
  const RuntimeReadiness readiness = before.Readiness;
  auto [s, err] = transition(TunnelPhase::idle, [&](Snapshot& n) {
    n = Snapshot{};
    n.Readiness = readiness;
    n.Phase = TunnelPhase::idle;
    n.KillSwitchCapability = std::string(kKillSwitchCapabilityDesktop);
  });
  if (err) return {GetSnapshot(), err};
  logEvent(LogLevel::Info, events::TunnelDisconnected,
           {flow::flag("kill_switch_preserved", preserved)});
  return {s, Error()};
}

Status Coordinator::Shutdown(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  closed_ = true;
  if (pauseTimer_) {
    pauseTimer_->stop();
    pauseTimer_.reset();
  }
  Snapshot snap;
  PersistedState stored;
  {
    ReadLock lk(mu_);
    snap = snapshot_;
    stored = persisted_;
  }
  // A running pause ends the shutdown here, with the engine hook not called and the stored record
  // and rules left alone.
  if (stored.PauseUntilEpochMs) return {};
  // With a mode stored, only the engine is stopped; the rules and the record stay as they are.
  if (!stored.KillSwitchMode.empty()) {
    if (!hooks_.disconnectHook) return {};
    outsideCall("disconnect hook");
    return hooks_.disconnectHook(ctx);
  }
  // The last disconnect already failed while the intent was still connected, so the shutdown
  // reports an error and does not try again.
  if (snap.Phase == TunnelPhase::error && snap.LastErrorCode == kDisconnectFailed &&
      stored.DesiredState == kDesiredConnected) {
    recordLogf("shutdown cleanup skipped after previous disconnect failure");
    return fail(errorf("{}: shutdown skipped cleanup after previous disconnect failure",
                       kDisconnectFailed));
  }
  if (auto [s, err] = disconnectLockedFlow(ctx); err) {
    recordLogf("shutdown cleanup skipped because disconnect failed: {}", err);
    return fail(err);
  }
  // Read again, because the teardown above may have replaced the record.
  bool enabled = false;
  {
    ReadLock lk(mu_);
    enabled = persisted_.KillSwitchEnabled;
  }
  Error removeErr;
  if (enabled) {
    recordLogf("firewall rules preserved on shutdown (kill-switch persistently enabled)");
  } else if (auto st = removeKillSwitch(ctx); !st) {
    removeErr = st.error();
  }
  // The mode is not copied, since a non-empty one has already returned above.
  PersistedState record;
  record.DesiredState = std::string(kDesiredIdle);
  record.KillSwitchEnabled = enabled;
  record.UpdatedAtMs = nowMs();
  Error storeErr;
  if (auto st = persist(ctx, std::move(record)); !st) storeErr = st.error();
  if (Error joined = join({removeErr, storeErr})) return fail(joined);
  return {};
}

}  // namespace qm::tunnel
