/*
 * Decides whether the tunnel interface matches the configuration after a connect, and keeps
 * deciding it while the tunnel is up. A connect builds the expectation, brings the interface to
 * it, requires it to hold for a stable window and only then opens a watcher session. Events in
 * that session re-arm one debounce timer, whose callback verifies and repairs again and hands a
 * lasting failure to the coordinator. Session state is shared under mu_, and the slow checks work
 * on copies taken under it. A session must be ended, its context cancelled, before the next one
 * writes its state, because escalation relies on that order.
 */
#include "service/netguard/network_reconcile.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "service/compiler/awg_compiler.hpp"
#include "service/netguard/network_values.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::netguard {
namespace {

constexpr std::string_view kTunnelAlias = "quellmark0";
constexpr std::string_view kTunnelIPv4 = "10.0.0.2";
constexpr Duration kDefaultPoll = std::chrono::milliseconds(200);

// A zero or negative poll becomes 200 ms, so an unset interval cannot turn the polling loops into
// a busy spin.
Duration pollOf(Duration d) {
  return d <= Duration::zero() ? kDefaultPoll : d;
}

// The failure of a wait that its context ended.
networkConsistencyError waitEnded(const Context& ctx) {
  return {std::string(kNetworkUnavailable), ctx.err().text()};
}

// Waits for the smaller of the poll and the time left.
networkCheck pause(const Context& ctx, SteadyTimePoint deadline, Duration poll) {
  // The time left can already be negative here, because the clock moves on after the caller's
  // deadline test, so it is clamped to zero. With a 200 ms poll and 50 ms left the wait is 50 ms,
  // which puts the last probe at the deadline and not past it.
  Duration left = deadline - ctx.clock().steadyNow();
  Duration wait = std::min(pollOf(poll), std::max(left, Duration::zero()));
  if (!sleep(ctx, wait)) return waitEnded(ctx);
  return std::nullopt;
}

}  // namespace

Error networkConsistencyFailure(const networkConsistencyError& err) {
  return Error(err.text()).withCode(err.Code);
}

Result<expectedNetworkState> defaultNetworkConsistencyController::BuildExpected(
    const desktopruntime::RuntimeConfig& cfg) {
  expectedNetworkState out;
  std::vector<std::string> dns = cfg.DNS.Servers;
  std::vector<std::string> routes = {"0.0.0.0/1", "128.0.0.0/1"};
  if (cfg.IsPrivateProfile()) routes = cfg.AllowedIPsOrDefault();
  if (desktopruntime::UsesRoutingCoreExecution(cfg.Protocol, cfg.Routing.Mode, cfg.ExecutionLane)) {
    out.RequireIPv4 = true;
    out.IPv4Addresses = {std::string(kTunnelIPv4)};
  }
  out.InterfaceAlias = kTunnelAlias;
  // This case replaces the alias, DNS, routes and addresses chosen above. RequireIPv4 is
  // recomputed too: a profile with only IPv6 addresses leaves the IPv4 list empty, and no IPv4
  // address is then demanded.
  if (text::equalFold(cfg.Protocol, "amneziawg") && !cfg.IsSmartAWG()) {
    out.InterfaceAlias = compiler::OfficialAWGTunnelName(cfg.Server.ServerID);
    dns = cfg.AWG ? cfg.AWG->DNS : std::vector<std::string>{};
    routes = cfg.AllowedIPsOrDefault();
    out.IPv4Addresses =
        runtimeIPv4Addresses(cfg.AWG ? cfg.AWG->Addresses : std::vector<std::string>{});
    out.RequireIPv4 = !out.IPv4Addresses.empty();
  }
  out.DNSServers = normalizeNetworkValues(dns);
  out.Routes = normalizeNetworkRoutes(routes);
  out.Protocol = cfg.Protocol;
  out.RuntimeConfig = cfg;
  return out;
}

// Members are initialised in declaration order, so the default timer factory takes the clock from
// options.runContext before runCtx_ moves that context away. The factory keeps this clock even if
// setRunContext later installs another context.
networkReconcileManager::networkReconcileManager(Options options)
    : coordinator_(std::move(options.coordinator)),
      watcher_(std::move(options.watcher)),
      controller_(std::move(options.controller)),
      timing_(options.timing),
      timerFactory_(
          options.timerFactory
              ? std::move(options.timerFactory)
              : networkTimerFactory(
                    [clock = options.runContext.clockPtr()](Duration d, std::function<void()> fn) {
                      return std::make_shared<realNetworkTimer>(clock->afterFunc(d, std::move(fn)));
                    })),
      trace_(std::move(options.trace)),
      runCtx_(std::move(options.runContext)) {}

// The manager has to be owned by a shared_ptr: its callbacks hold weak_from_this(), which is empty
// for an object created any other way, and their events would be dropped silently.
std::shared_ptr<networkReconcileManager> newNetworkReconcileManager(
    networkReconcileManager::Options options) {
  return std::make_shared<networkReconcileManager>(std::move(options));
}

void networkReconcileManager::setRunContext(const Context& runCtx) {
  std::lock_guard lock(mu_);
  runCtx_ = runCtx;
}

void networkReconcileManager::trace(const std::string& line) const {
  if (trace_) trace_(line);
}

Status networkReconcileManager::OnTunnelConnected(const Context& ctx,
                                                  const desktopruntime::RuntimeConfig& cfg) {
  if (!controller_) return {};
  auto expected = controller_->BuildExpected(cfg);
  if (!expected) {
    return fail(tunnel::reconnectError("host_start_failed", expected.error().text(), true));
  }
  // With a native TUN the first phase only waits for the interface to become right and repairs
  // nothing; the other path repairs on the first mismatch. The stable window after it may repair
  // in both cases.
  networkCheck err = cfg.WindowsNativeTUN ? waitForNativeInitialConvergence(ctx, *expected)
                                          : verifyRepairVerify(ctx, *expected);
  if (!err) err = waitForStableWindow(ctx, *expected);
  if (!err) err = startWatcherSession(*expected);
  if (err) return fail(tunnel::reconnectError(err->Code, err->Message, true));
  return {};
}

// Polls Verify until it passes, the context ends or repairSettle has run out. With the default
// 2500 ms and 200 ms, and checks that take no time, probes fall at 0, 200, ... 2400 and 2500 ms,
// 14 in all. A zero repairSettle gives a single probe.
networkCheck networkReconcileManager::waitForNativeInitialConvergence(
    const Context& ctx, const expectedNetworkState& expected) {
  Clock& clock = ctx.clock();
  const SteadyTimePoint start = clock.steadyNow();
  const SteadyTimePoint deadline = addSaturating(start, timing_.repairSettle);
  int probes = 0;
  std::string lastCode;
  networkCheck result;
  for (;;) {
    if (ctx.done()) {
      result = waitEnded(ctx);
      break;
    }
    ++probes;
    networkCheck verified = controller_->Verify(ctx, expected);
    // A check that was cut short says nothing reliable about the interface, so once the context is
    // done its result is dropped, even a success, and the ended wait is reported.
    if (ctx.done()) {
      result = waitEnded(ctx);
      break;
    }
    if (!verified) {
      result = std::nullopt;
      break;
    }
    // Kept after a later success, so the trace can show ready=true together with the mismatch that
    // was waited for last.
    lastCode = verified->Code;
    if (clock.steadyNow() >= deadline) {
      result = verified;
      break;
    }
    if (networkCheck ended = pause(ctx, deadline, timing_.repairPoll)) {
      result = ended;
      break;
    }
  }
  if (probes >= 2) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.steadyNow() - start);
    trace(
        fmt::format("network: native_initial_convergence probes={} elapsed_ms={} ready={} "
                    "last_code={}",
                    probes, elapsed.count(), text::formatBool(!result), lastCode));
  }
  return result;
}

networkCheck networkReconcileManager::verifyRepairVerify(const Context& ctx,
                                                         const expectedNetworkState& expected) {
  networkCheck verified = controller_->Verify(ctx, expected);
  if (!verified) return std::nullopt;
  if (networkCheck repaired = controller_->Repair(ctx, expected)) {
    // The code stays that of the mismatch, since it names what is wrong with the interface; the
    // repair's own failure only extends the message.
    return networkConsistencyError{
        verified->Code, fmt::format("{}; repair failed: {}", verified->Message, repaired->Message)};
  }
  return waitForRepairSettle(ctx, expected);
}

// Runs after a first repair and repeats verify, repair, pause until the state is good or the time
// is up. A repair that fails ends the loop at once, without using up the remaining time.
networkCheck networkReconcileManager::waitForRepairSettle(const Context& ctx,
                                                          const expectedNetworkState& expected) {
  if (timing_.repairSettle <= Duration::zero()) return controller_->Verify(ctx, expected);
  const SteadyTimePoint deadline = addSaturating(ctx.clock().steadyNow(), timing_.repairSettle);
  for (;;) {
    networkCheck verified = controller_->Verify(ctx, expected);
    // The deadline is tested after Verify, so at least one check runs and the last one gives the
    // verdict.
    if (!verified || ctx.clock().steadyNow() >= deadline) return verified;
    if (networkCheck repaired = controller_->Repair(ctx, expected)) {
      return networkConsistencyError{
          verified->Code,
          fmt::format("{}; repair retry failed: {}", verified->Message, repaired->Message)};
    }
    if (networkCheck ended = pause(ctx, deadline, timing_.repairPoll)) return ended;
  }
}

// The deadline is fixed at the start, so a mismatch that gets repaired inside the window does not
// restart it. Success needs a good check at or after the deadline: with 1200 ms and 200 ms, and
// checks that take no time, that is the seventh.
networkCheck networkReconcileManager::waitForStableWindow(const Context& ctx,
                                                          const expectedNetworkState& expected) {
  if (timing_.stableWindow <= Duration::zero()) return std::nullopt;
  const SteadyTimePoint deadline = addSaturating(ctx.clock().steadyNow(), timing_.stableWindow);
  for (;;) {
    if (networkCheck err = verifyRepairVerify(ctx, expected)) return err;
    if (ctx.clock().steadyNow() >= deadline) return std::nullopt;
    if (networkCheck ended = pause(ctx, deadline, timing_.stablePoll)) return ended;
  }
}

networkCheck networkReconcileManager::startWatcherSession(const expectedNetworkState& expected) {
  OnTunnelDisconnect();
  Context session;
  {
    std::lock_guard lock(mu_);
    // Not derived from the caller's context, which ends with its connect;
    // the run context ends it when the service stops.
    session = Context::withCancel(runCtx_);
    // Both hold the same session context. OnTunnelDisconnect empties cancel_ but leaves ctx_,
    // which is how resumeWatcher knows that expected_ was once filled.
    ctx_ = session;
    cancel_ = session;
    expected_ = expected;
    escalated_ = false;
    started_ = true;
  }
  // Without a watcher the session still counts as started, so OnPowerResume keeps working.
  if (!watcher_) return std::nullopt;
  std::weak_ptr<networkReconcileManager> weak = weak_from_this();
  // The state is set before Start, so an event raised while the watcher is starting is not
  // discarded by handleEvent. The weak pointer keeps the callback from owning the manager that
  // owns the watcher.
  auto started = watcher_->Start(session, [weak](const networkEvent& event) {
    if (auto self = weak.lock()) self->handleEvent(event);
  });
  if (!started) {
    OnTunnelDisconnect();
    return networkConsistencyError{std::string(kNetworkUnavailable),
                                   fmt::format("start network watcher: {}", started.error())};
  }
  return std::nullopt;
}

void networkReconcileManager::OnTunnelDisconnect() {
  std::shared_ptr<networkTimer> timer;
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    // Timer and context are taken out under the lock and used after it. A timer callback that has
    // already fired then finds started_ false and returns.
    timer = std::move(reconcileTimer_);
    reconcileTimer_.reset();
    cancel.swap(cancel_);
    started_ = false;
    escalated_ = false;
  }
  // None of these waits for a running reconcile: the recovery that an
  // escalation started runs on that reconcile's task and comes back here
  // through the connect hooks.
  if (timer) timer->Stop();
  if (cancel) cancel->cancel();
  if (watcher_) (void)watcher_->Stop();
}

Status networkReconcileManager::resumeWatcher() {
  expectedNetworkState expected;
  {
    std::lock_guard lock(mu_);
    if (!ctx_) {
      return fail(networkConsistencyFailure(
          {std::string(kNetworkUnavailable), "previous network watcher session is unavailable"}));
    }
    expected = expected_;
  }
  // Nothing is verified here; only the watch is reopened, and a session that is still running is
  // ended first.
  if (networkCheck err = startWatcherSession(expected)) {
    return fail(networkConsistencyFailure(*err));
  }
  return {};
}

void networkReconcileManager::OnPowerResume() {
  handleEvent(networkEvent{std::string(kPowerResume)});
}

void networkReconcileManager::handleEvent(const networkEvent& event) {
  const Duration delay =
      event.Kind == kPowerResume ? timing_.resumeDebounce : timing_.networkDebounce;
  std::weak_ptr<networkReconcileManager> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (!started_ || escalated_ || !ctx_ || ctx_->done()) return;
  // Each event restarts the wait with its own delay. Network changes at 0, 1000 and 2000 ms lead
  // to one reconcile at 3500 ms with the default 1500 ms debounce.
  if (reconcileTimer_) reconcileTimer_->Stop();
  const std::uint64_t id = ++timerID_;
  reconcileTimer_ = timerFactory_(delay, [weak, id] {
    if (auto self = weak.lock()) self->runScheduledReconcile(id);
  });
}

void networkReconcileManager::runScheduledReconcile(std::uint64_t timerID) {
  Context session;
  expectedNetworkState expected;
  {
    std::lock_guard lock(mu_);
    // Checked again because the session may have ended, or escalated, between arming the timer and
    // this call.
    if (!started_ || escalated_ || !ctx_ || ctx_->done()) return;
    expected = expected_;
    session = *ctx_;
    // A newer event may have armed another timer meanwhile; that one stays.
    if (timerID == timerID_) reconcileTimer_.reset();
  }
  if (expected.RuntimeConfig.IsSmartAWG()) {
    // The Smart AWG core keeps its UDP endpoint bound to the old network;
    // only a reconnect binds it again.
    escalate(session, networkConsistencyError{std::string(kNetworkUnavailable),
                                              "awg_endpoint_rebind_required"});
    return;
  }
  if (!controller_) return;
  escalate(session, verifyRepairVerify(session, expected));
}

void networkReconcileManager::escalate(const Context& session, const networkCheck& err) {
  // A check that failed because its session was ended is no network failure and must not cause a
  // reconnect.
  if (!err || session.done()) return;
  trace(fmt::format("network: escalate code={} message={}", err->Code, err->Message));
  Context recovery;
  {
    std::lock_guard lock(mu_);
    // A session ends (its context cancelled) before the next one sets its
    // state, so a done context here means the flag is another session's.
    if (escalated_ || session.done()) return;
    // Set before the coordinator is called, so that events arriving during the recovery arm no
    // further reconcile. The next session or disconnect clears it.
    escalated_ = true;
    // The recovery reconnects, and its connect ends this watcher session
    // first; it runs under the run context so that it outlives the session
    // and still ends when the service stops.
    recovery = runCtx_;
  }
  // Called without mu_, since the recovery comes back through OnTunnelDisconnect, which locks it;
  // holding it here would deadlock.
  if (coordinator_) coordinator_(recovery, err->Code, err->Message);
}

}  // namespace qm::netguard
