// Reconnect with the stored bundle, and recovery after a transient failure
// reported from outside the coordinator.
#include "service/tunnel/coordinator.hpp"
#include "service/tunnel/flow_support.hpp"

namespace qm::tunnel {
namespace {

Error noActiveSession() {
  return Error("no_active_session: reconnect requested without a stored runtime bundle");
}

}  // namespace

// Holds the lifecycle lock to the end, so the phase read below cannot be changed by another flow
// that takes it.
SnapshotResult Coordinator::Reconnect(const Context& ctx) {
  auto lifecycle = lockLifecycle();
  // Once the service is stopping no connect can follow: a stored pause
  // stays for the next start.
  if (closed_) return {GetSnapshot(), Error("service_stopping")};
  // Cleared before the bundle is looked up, so the pause is gone even when the call then ends with
  // no_active_session.
  if (auto st = clearPauseLocked(ctx); !st) return {GetSnapshot(), st.error()};
  recordLogf("reconnect requested");
  logEvent(LogLevel::Info, events::ReconnectStarted);
  PersistedState stored;
  TunnelPhase phase;
  {
    // Bundle, site rules and phase are copied under one lock to belong together; it is released
    // before the connect.
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    stored = persisted_;
    phase = snapshot_.Phase;
  }
  if (stored.RuntimeBundleJSON.empty()) return {GetSnapshot(), noActiveSession()};
  syncRecoveryHooks();
  // An explicit request gets a full retry budget, whatever earlier recoveries have used.
  recovery_->Reset();
  // From these phases the connect runs as a first one; from any other phase, !fresh passes true,
  // as the retries below do.
  const bool fresh = phase == TunnelPhase::idle || phase == TunnelPhase::permission_required ||
                     phase == TunnelPhase::error || phase == TunnelPhase::blocked;
  return connectLockedFlow(ctx, stored.RuntimeBundleJSON, !fresh, stored.LocalSiteRules);
}

SnapshotResult Coordinator::HandleTransientFailure(const Context& ctx, std::string_view code,
                                                   std::string_view message) {
  auto lifecycle = lockLifecycle();
  // Tested after the lock is obtained, since the wait for it may have outlasted the context.
  if (ctx.done()) return {GetSnapshot(), ctx.err()};
  return handleTransientFailure(ctx, reconnectError(code, message, true), true);
}

SnapshotResult Coordinator::handleTransientFailure(const Context& ctx, Error failure,
                                                   bool enterReconnecting) {
  lockorder::assertHeld(&lifecycle_, "transient failure recovery");
  startupTrace_->write(fmt::format("recovery: transient failure: {}", failure));
  std::string bundle;
  std::optional<desktopruntime::localSiteRulesBlock> siteRules;
  {
    std::shared_lock<lockorder::OrderedSharedMutex> lk(mu_);
    bundle = persisted_.RuntimeBundleJSON;
    siteRules = persisted_.LocalSiteRules;
  }
  if (bundle.empty()) return {GetSnapshot(), noActiveSession()};
  // A typed failure keeps its own code; an untyped one becomes engine_crashed.
  const std::string code = classifyRecoveryError(failure, "engine_crashed");
  if (enterReconnecting) {
    auto [s, err] = transition(TunnelPhase::reconnecting, [&](Snapshot& n) {
      n.LastErrorCode = code;
      n.LastErrorMessage = failure.text();
    });
    // An error is tolerated if the phase did become reconnecting; otherwise recovery stops before
    // any attempt.
    if (err && s.Phase != TunnelPhase::reconnecting) return {GetSnapshot(), err};
  }
  // No Reset here, unlike Reconnect: repeated failures share one window until a connect has held
  // long enough.
  syncRecoveryHooks();
  auto st = recovery_->Retry(ctx, [&](const Context& attemptCtx) -> Status {
    auto [snapshot, err] = connectLockedFlow(attemptCtx, bundle, true, siteRules);
    if (err) return fail(err);
    return {};
  });
  if (st) return {GetSnapshot(), Error()};
  const Error& retryErr = st.error();
  // A cancelled or expired context is not a failed tunnel, so the phase is not moved to error.
  if (is(retryErr, contextCanceled()) || is(retryErr, contextDeadlineExceeded())) {
    return {GetSnapshot(), retryErr};
  }
  // The last attempt's typed code wins; without one, the code that started the recovery is kept.
  const std::string finalCode = classifyRecoveryError(retryErr, code);
  (void)transition(TunnelPhase::error, [&](Snapshot& n) {
    n.LastErrorCode = finalCode;
    n.LastErrorMessage = retryErr.text();
  });
  return {GetSnapshot(), retryErr};
}

}  // namespace qm::tunnel
