// The coordinator's side of the persisted desired state: adopting changes,
// loading the state file at start and resuming what it asks for.
#include <algorithm>
#include <chrono>

#include "service/tunnel/coordinator.hpp"

namespace qm::tunnel {

Status Coordinator::persist(const Context& ctx, PersistedState state) {
  lockorder::assertHeld(&lifecycle_, "persist");
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    // Pause counters survive every rewrite that does not set them.
    if (state.PauseCounts.empty()) state.PauseCounts = persisted_.PauseCounts;
  }
  if (store_) {
    outsideCall("state store save");
    if (auto st = store_->Save(ctx, state); !st) return st;
  }
  Publication pub;
  bool changed = false;
  {
    std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
    changed = snapshot_.KillSwitchEnabled != state.KillSwitchEnabled;
    persisted_ = std::move(state);
    snapshot_.KillSwitchEnabled = persisted_.KillSwitchEnabled;
    snapshot_.KillSwitchMode = persisted_.KillSwitchMode;
    snapshot_.KillSwitchCapability = std::string(kKillSwitchCapabilityDesktop);
    if (changed) pub = publishLocked();
  }
  if (changed) notify(pub);
  return {};
}

Status Coordinator::LoadPersistedState(const Context& ctx) {
  rehydrateKillSwitchApplied(ctx);
  PersistedState loaded;
  if (store_) {
    outsideCall("state store load");
    auto result = store_->Load(ctx);
    if (!result) return fail(result.error());
    loaded = std::move(*result);
  }
  Publication pub;
  bool changed = false;
  {
    std::unique_lock<lockorder::OrderedSharedMutex> lk(mu_);
    changed = snapshot_.KillSwitchEnabled != loaded.KillSwitchEnabled;
    persisted_ = std::move(loaded);
    lastSuccessfulRuntimeBundleJSON_ = persisted_.RuntimeBundleJSON;
    snapshot_.KillSwitchEnabled = persisted_.KillSwitchEnabled;
    snapshot_.KillSwitchMode = persisted_.KillSwitchMode;
    snapshot_.PauseUntilEpochMs = persisted_.PauseUntilEpochMs;
    snapshot_.KillSwitchCapability = std::string(kKillSwitchCapabilityDesktop);
    if (changed) pub = publishLocked();
  }
  if (changed) notify(pub);
  return {};
}

Status Coordinator::ResumePersistedState(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  PersistedState state;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    state = persisted_;
  }
  if (state.PauseUntilEpochMs) {
    if (*state.PauseUntilEpochMs > nowMs()) {
      // The tunnel stays down while the pause lasts; the timer resumes it.
      schedulePauseResumeLocked(*state.PauseUntilEpochMs);
      return {};
    }
    state.PauseUntilEpochMs.reset();
    if (auto st = persist(ctx, state); !st) return st;
  }
  if (state.DesiredState != kDesiredConnected && state.DesiredState != kDesiredKillSwitchArmed) {
    return {};
  }
  if (state.RuntimeBundleJSON.empty()) {
    return fail("no_active_session: persisted desired state has no runtime bundle");
  }
  auto [snapshot, err] =
      connectLockedFlow(ctx, state.RuntimeBundleJSON, false, state.LocalSiteRules);
  if (!err) return {};
  if (anyTransient(err)) {
    auto [recovered, recoveryErr] = handleTransientFailure(ctx, err, false);
    if (recoveryErr) return fail(recoveryErr);
    return {};
  }
  return fail(err);
}

Status Coordinator::clearPersistedSessionLocked(const Context& ctx, bool preserveKillSwitch) {
  PersistedState state;
  if (preserveKillSwitch) {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    state.KillSwitchEnabled = persisted_.KillSwitchEnabled;
    state.KillSwitchMode = persisted_.KillSwitchMode;
  }
  state.DesiredState = std::string(kDesiredIdle);
  state.UpdatedAtMs = nowMs();
  return persist(ctx, std::move(state));
}

Status Coordinator::ClearPersistedSession(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  if (pauseTimer_) {
    pauseTimer_->stop();
    pauseTimer_.reset();
  }
  return clearPersistedSessionLocked(ctx, false);
}

Status Coordinator::ClearPersistedSessionPreservingKillSwitch(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  return clearPersistedSessionLocked(ctx, true);
}

// ---- The pause-resume timer --------------------------------------------------------

void Coordinator::schedulePauseResumeLocked(std::int64_t deadlineMs) {
  if (pauseTimer_) pauseTimer_->stop();
  pauseTimer_.reset();
  if (closed_) return;
  // The stored deadline may lie anywhere in the 64-bit range. No pause
  // lasts longer than an hour, so a longer wait is cut to one: the callback
  // finds the deadline still ahead and waits again, and the wait never
  // overflows the clock's arithmetic.
  constexpr std::int64_t kLongestWaitMs = 60 * 60 * 1000;
  std::int64_t delayMs = 0;
  if (__builtin_sub_overflow(deadlineMs, nowMs(), &delayMs)) {
    delayMs = deadlineMs > 0 ? kLongestWaitMs : 0;
  }
  delayMs = std::clamp<std::int64_t>(delayMs, 0, kLongestWaitMs);
  std::weak_ptr<Coordinator> weak = weak_from_this();
  pauseTimer_ = clock_->afterFunc(std::chrono::milliseconds(delayMs), [weak, deadlineMs] {
    if (auto self = weak.lock()) self->pauseTimerFired(deadlineMs);
  });
}

void Coordinator::pauseTimerFired(std::int64_t deadlineMs) {
  Context ctx = Context::withTimeout(Context::background(clock_), std::chrono::seconds(120));
  auto lifecycle = lockLifecycle();
  std::optional<std::int64_t> persistedDeadline;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    persistedDeadline = persisted_.PauseUntilEpochMs;
  }
  // A timer armed earlier may fire after its pause was ended or replaced,
  // or after Shutdown stopped it while this callback waited for the lock.
  if (closed_ || persistedDeadline != deadlineMs) return;
  if (nowMs() < deadlineMs) {
    schedulePauseResumeLocked(deadlineMs);
  } else {
    (void)resumePauseLocked(ctx);
  }
  lifecycle.unlock();
  ctx.cancel();
}

}  // namespace qm::tunnel
