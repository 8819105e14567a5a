/*
 * Connects the network reconcile logic to the state Windows reports. The controller runs a native
 * probe for an inventory, which it cuts down to one interface's snapshot for Verify or to a single
 * string for the watcher. Verify returns the first mismatch or nothing, and Repair passes only
 * routing-core configurations on to the Xray configurator. The watcher takes a baseline in Start,
 * then a ticker runs pollOnce on a shared PollState until the poll's context is cancelled. The
 * factory at the end uses one controller both to verify and to feed the watcher.
 */
#include "service/netguard/windows_network_controller.hpp"

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "service/engine/network_configurator.hpp"
#include "service/netguard/network_values.hpp"
#include "service/platform/ip_helper.hpp"

namespace qm::netguard {
namespace {

std::string listText(const std::vector<std::string>& values) {
  return "[" + text::joinStrings(values, " ") + "]";
}

bool runsOnRoutingCore(const desktopruntime::RuntimeConfig& cfg) {
  return desktopruntime::UsesRoutingCoreExecution(cfg.Protocol, cfg.Routing.Mode,
                                                  cfg.ExecutionLane);
}

// For a private profile the code is kept but the text is replaced, so the alias, the server lists
// and the probe's error text stay out of the result.
networkCheck mismatch(std::string_view code, std::string message,
                      const expectedNetworkState& expected) {
  if (expected.RuntimeConfig.IsPrivateProfile()) {
    message = "private profile network state does not match imported routes or DNS";
  }
  return networkConsistencyError{std::string(code), std::move(message)};
}

// What one poll keeps between ticks.
struct PollState {
  Context ctx;
  pollingNetworkWatcher::Fingerprint fingerprint;
  networkWatcher::EventCallback onEvent;
  std::mutex mu;  // ticks of one ticker never overlap; this only orders them
  // The last good fingerprint, first the baseline from Start; a failed probe leaves it as it is.
  std::string last;
  int failures = 0;
};

void pollOnce(PollState& s) {
  std::lock_guard lock(s.mu);
  // Tested again after the probe, so that a probe cut short by Stop is not counted as a failure.
  if (s.ctx.done()) return;
  auto fp = s.fingerprint(s.ctx);
  if (s.ctx.done()) return;
  // An empty fingerprint counts as a failed probe. A good one ends the run of failures even when
  // it equals the last one and so raises no event.
  if (fp && !fp->empty()) {
    s.failures = 0;
    if (*fp != s.last) {
      s.last = std::move(*fp);
      if (s.onEvent) s.onEvent(networkEvent{std::string(kInterfaceChanged)});
    }
    return;
  }
  // The count stops at 3: failed ticks one and two are silent, the third reports, and so does each
  // further one until a probe succeeds.
  if (s.failures < 3) ++s.failures;
  if (s.failures >= 3 && s.onEvent) s.onEvent(networkEvent{std::string(kProbeFailed)});
}

}  // namespace

windowsNetworkConsistencyController::windowsNetworkConsistencyController(
    NativeProbe nativeProbe, std::shared_ptr<engine::XrayNetworkConfigurator> xrayConfigurator)
    : nativeProbe_(std::move(nativeProbe)), xrayConfigurator_(std::move(xrayConfigurator)) {}

Result<windowsNetworkSnapshot> windowsNetworkConsistencyController::readSnapshot(
    const Context& ctx, std::string_view alias) const {
  // Calling an empty std::function would throw, so a missing probe becomes an ordinary error.
  if (!nativeProbe_) return fail("native network probe is not configured");
  auto inventory = nativeProbe_(ctx);
  if (!inventory) return fail(inventory.error());
  return inventory->snapshot(alias);
}

// Takes no alias: a change on another adapter alters the result too.
Result<std::string> windowsNetworkConsistencyController::snapshotFingerprint(
    const Context& ctx) const {
  if (!nativeProbe_) return fail("native network probe is not configured");
  auto inventory = nativeProbe_(ctx);
  if (!inventory) return fail(inventory.error());
  return inventory->fingerprint();
}

networkCheck windowsNetworkConsistencyController::Verify(const Context& ctx,
                                                         const expectedNetworkState& expected) {
  const std::string& alias = expected.InterfaceAlias;
  auto snap = readSnapshot(ctx, alias);
  if (!snap) return mismatch(kNetworkUnavailable, snap.error().text(), expected);
  if (!snap->InterfaceFound) {
    return mismatch(kNetworkUnavailable,
                    fmt::format("tunnel interface {} is not available", text::quote(alias)),
                    expected);
  }
  if (expected.RequireIPv4 && snap->IPv4Addresses.empty()) {
    return mismatch(kNetworkUnavailable,
                    fmt::format("tunnel interface {} has no IPv4 address", text::quote(alias)),
                    expected);
  }
  // An empty expected list means nothing is demanded, not that the interface must carry nothing;
  // the DNS and route checks below follow the same rule.
  if (!expected.IPv4Addresses.empty() &&
      !hasAllNetworkValues(snap->IPv4Addresses, expected.IPv4Addresses)) {
    return mismatch(kNetworkUnavailable,
                    fmt::format("tunnel interface {} has no usable configured IPv4 address",
                                text::quote(alias)),
                    expected);
  }
  // Stricter than the address and route checks: an extra DNS server is a mismatch, while extra
  // addresses or routes are accepted.
  if (!expected.DNSServers.empty() && !sameNetworkValues(snap->DNSServers, expected.DNSServers)) {
    return mismatch(kDNSMismatch,
                    fmt::format("DNS servers on {} do not match runtime bundle (observed={} "
                                "expected={})",
                                alias, listText(normalizeNetworkValues(snap->DNSServers)),
                                listText(expected.DNSServers)),
                    expected);
  }
  if (!expected.Routes.empty() && !hasAllNetworkValues(snap->Routes, expected.Routes)) {
    return mismatch(kRouteMismatch, fmt::format("routes on {} do not match runtime bundle", alias),
                    expected);
  }
  return std::nullopt;
}

networkCheck windowsNetworkConsistencyController::Repair(const Context& ctx,
                                                         const expectedNetworkState& expected) {
  const desktopruntime::RuntimeConfig& cfg = expected.RuntimeConfig;
  // Tested before the routing-core check, so a native TUN configuration never reaches the
  // configurator.
  if (cfg.WindowsNativeTUN) {
    // The Xray core owns its TUN adapter; only a new session can put it right.
    return networkConsistencyError{std::string(kRouteMismatch),
                                   "native Xray network drift requires tunnel reconnect"};
  }
  if (runsOnRoutingCore(cfg)) {
    if (!xrayConfigurator_) {
      return networkConsistencyError{
          std::string(kRouteMismatch),
          "repair xray route/DNS state: xray network configurator is not configured"};
    }
    // Success means only that the set-up was applied again; the result is not verified here.
    if (auto s = xrayConfigurator_->ConfigureXray(ctx, cfg, expected.InterfaceAlias); !s) {
      return networkConsistencyError{std::string(kRouteMismatch),
                                     fmt::format("repair xray route/DNS state: {}", s.error())};
    }
    return std::nullopt;
  }
  return networkConsistencyError{std::string(kRouteMismatch),
                                 "AWG route/DNS drift requires tunnel reconnect"};
}

pollingNetworkWatcher::pollingNetworkWatcher(Fingerprint fingerprint, Duration interval)
    : fingerprint_(std::move(fingerprint)), interval_(interval) {}

pollingNetworkWatcher::~pollingNetworkWatcher() {
  (void)Stop();
}

Status pollingNetworkWatcher::Start(const Context& ctx, EventCallback onEvent) {
  // Without a fingerprint function Start succeeds but nothing is polled and no event comes.
  if (!fingerprint_) return {};
  auto state = std::make_shared<PollState>();
  // A context of its own lets Stop end this poll without cancelling the caller's.
  state->ctx = Context::withCancel(ctx);
  state->fingerprint = fingerprint_;
  state->onEvent = std::move(onEvent);
  {
    // Stored before the baseline probe, so a Stop that comes meanwhile ends
    // this poll too.
    std::lock_guard lock(mu_);
    cancel_ = state->ctx;
  }
  // Runs without mu_ held, so a slow probe does not block Stop.
  auto baseline = fingerprint_(state->ctx);
  if (!baseline) {
    state->ctx.cancel();
    return fail(baseline.error());
  }
  if (baseline->empty()) {
    state->ctx.cancel();
    return fail("network watcher fingerprint probe returned empty state");
  }
  state->last = std::move(*baseline);
  // The tick owns the state through the shared pointer and does not touch the watcher, so a tick
  // still running when the watcher is destroyed keeps valid data.
  Ticker ticker = state->ctx.clock().newTicker(interval_, [state] { pollOnce(*state); });
  std::lock_guard lock(mu_);
  // A Stop during the baseline probe found no ticker of this poll to stop, so the new one must be
  // stopped here instead of stored.
  if (state->ctx.done()) {
    ticker.stop();
    return {};
  }
  ticker_ = std::move(ticker);
  return {};
}

Status pollingNetworkWatcher::Stop() {
  std::optional<Context> cancel;
  {
    std::lock_guard lock(mu_);
    // The swap leaves cancel_ empty, so a second Stop has nothing to cancel.
    cancel.swap(cancel_);
    ticker_.stop();
  }
  if (cancel) cancel->cancel();
  return {};
}

std::shared_ptr<pollingNetworkWatcher> newPollingNetworkWatcher(
    pollingNetworkWatcher::Fingerprint fingerprint) {
  return std::make_shared<pollingNetworkWatcher>(std::move(fingerprint), kNetworkWatchInterval);
}

std::shared_ptr<networkReconcileManager> newDefaultNetworkReconcileManager(
    std::shared_ptr<platform::IpHelper> ipHelper,
    std::shared_ptr<engine::XrayNetworkConfigurator> xrayConfigurator,
    transientFailureHandler coordinator, networkTraceSink trace, Context runContext) {
  // The probe dereferences ipHelper on each call, so it must not be null; the captured pointer
  // keeps it alive.
  auto controller = std::make_shared<windowsNetworkConsistencyController>(
      [ipHelper](const Context& ctx) { return readNativeWindowsNetworkInventory(ctx, *ipHelper); },
      std::move(xrayConfigurator));
  networkReconcileManager::Options options;
  options.runContext = std::move(runContext);
  options.coordinator = std::move(coordinator);
  options.controller = controller;
  options.watcher = newPollingNetworkWatcher(
      [controller](const Context& ctx) { return controller->snapshotFingerprint(ctx); });
  options.trace = std::move(trace);
  return newNetworkReconcileManager(std::move(options));
}

}  // namespace qm::netguard
