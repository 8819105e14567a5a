// The reconcile manager's view of the machine: the consistency controller
// that reads what the tunnel interface carries through the native inventory,
// compares it with the expectation and repairs what the service itself set
// up, and the watcher that notices network changes by comparing fingerprints
// of the whole inventory every 2 s.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock/clock.hpp"
#include "service/netguard/network_inventory.hpp"
#include "service/netguard/network_reconcile.hpp"

namespace qm::engine {
class XrayNetworkConfigurator;
}

namespace qm::platform {
class IpHelper;
}

namespace qm::netguard {

class powerShellRunner;

class windowsNetworkConsistencyController final : public defaultNetworkConsistencyController {
 public:
  using NativeProbe = std::function<Result<nativeWindowsNetworkInventory>(const Context&)>;

  // xrayConfigurator re-applies the legacy tun2socks network set-up.
  windowsNetworkConsistencyController(
      NativeProbe nativeProbe, std::shared_ptr<engine::XrayNetworkConfigurator> xrayConfigurator);

  // The first failing check, in order: snapshot unreadable, interface not
  // found, no IPv4 address, a configured IPv4 address missing ->
  // "network_unavailable"; DNS set differs -> "dns_mismatch"; a route missing
  // -> "route_mismatch". A private profile gets one generic message.
  networkCheck Verify(const Context& ctx, const expectedNetworkState& expected) override;
  // Only the legacy tun2socks set-up is the service's to repair; native TUN
  // and AmneziaWG drift fails with "route_mismatch".
  networkCheck Repair(const Context& ctx, const expectedNetworkState& expected) override;

  Result<windowsNetworkSnapshot> readSnapshot(const Context& ctx, std::string_view alias) const;
  // The watcher's probe.
  Result<std::string> snapshotFingerprint(const Context& ctx) const;

 private:
  NativeProbe nativeProbe_;
  std::shared_ptr<engine::XrayNetworkConfigurator> xrayConfigurator_;
};

// Polls a fingerprint of the network and reports "interface_changed" when
// it changes, and "probe_failed" from the third failed probe in a row on.
class pollingNetworkWatcher final : public networkWatcher {
 public:
  using Fingerprint = std::function<Result<std::string>(const Context&)>;

  pollingNetworkWatcher(Fingerprint fingerprint, Duration interval);
  ~pollingNetworkWatcher() override;

  // Takes the baseline fingerprint under ctx, then polls on ctx's clock
  // until ctx ends or Stop. Fails when the baseline cannot be taken, or with
  // "network watcher fingerprint probe returned empty state".
  Status Start(const Context& ctx, EventCallback onEvent) override;
  // Ends the poll; never waits for a running probe.
  Status Stop() override;

 private:
  Fingerprint fingerprint_;
  Duration interval_;
  std::mutex mu_;  // over cancel_ and ticker_
  std::optional<Context> cancel_;
  Ticker ticker_;
};

inline constexpr Duration kNetworkWatchInterval = std::chrono::seconds(2);

std::shared_ptr<pollingNetworkWatcher> newPollingNetworkWatcher(
    pollingNetworkWatcher::Fingerprint fingerprint);

// The service's manager: the Windows controller over the IP Helper and the
// legacy Xray configurator, a watcher polling every 2 s, and the timing of
// networkReconcileTiming.
std::shared_ptr<networkReconcileManager> newDefaultNetworkReconcileManager(
    std::shared_ptr<platform::IpHelper> ipHelper,
    std::shared_ptr<engine::XrayNetworkConfigurator> xrayConfigurator,
    transientFailureHandler coordinator, networkTraceSink trace, Context runContext);

}  // namespace qm::netguard
