// The network side of the AmneziaWG tunnel host: for the tunnel's Wintun
// adapter it sets, per family, the IP interface row, the addresses, routes,
// DNS servers and search domains of the parsed quick-config; binds the
// device's UDP sockets to the best default route outside the tunnel (or
// drops the family's packets when only the tunnel could carry them); keeps
// that binding and the adapter MTU current through a default-route monitor
// with a 150 ms debounce; and removes it all again on teardown, flushing the
// DNS resolver cache.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/net/net.hpp"
#include "service/netguard/awg_quick_config.hpp"

namespace qm::platform {
class IpHelper;
class NativeTun;
class UdpBind;
class SocketInterfaceBinder;
}  // namespace qm::platform

namespace qm::netguard {

inline constexpr std::uint16_t kAWGFamilyIPv4 = 2;
inline constexpr std::uint16_t kAWGFamilyIPv6 = 23;

// "ipv4", "ipv6" or "unknown".
std::string awgFamilyLabel(std::uint16_t family);

// Whether the peers claim the family's default route: the masked /0, or both
// halves (/1) of the family's space.
bool hasAWGDefaultRoute(std::uint16_t family, const std::vector<AwgQuickPeer>& peers);

// The servers of the family, in order (an IPv4-mapped address counts as IPv4).
std::vector<net::Address> filterAWGDNSForFamily(std::uint16_t family,
                                                const std::vector<net::Address>& servers);

struct awgRouteEntry {
  net::Prefix destination;  // masked
  net::Address nextHop;     // the family's unspecified address
  std::uint32_t metric = 0;
};
// Sorted by metric, next hop, destination address and mask; equal entries once.
std::vector<awgRouteEntry> deduplicateAWGRoutes(std::vector<awgRouteEntry> routes);

// A metric in a log line: "none" for the largest value, else decimal.
inline constexpr std::uint64_t kAWGNoMetric = std::numeric_limits<std::uint64_t>::max();
std::string formatAWGBindMetric(std::uint64_t metric);

// The adapter MTU for a physical MTU: 80 below it, never under the family's
// minimum (576 for IPv4, 1280 for IPv6).
std::uint32_t awgMinimumMTU(std::uint16_t family);
std::uint32_t awgAdapterMTUFor(std::uint16_t family, std::uint32_t physicalMTU);

// One family's notification debounce: a burst of notifications runs one pass
// 150 ms after its last notification; a burst longer than 2 s runs one pass
// on its first notification after those 2 s. Passes never overlap.
class awgRouteBurst {
 public:
  awgRouteBurst(std::shared_ptr<Clock> clock, std::function<void()> pass);
  ~awgRouteBurst();
  awgRouteBurst(const awgRouteBurst&) = delete;
  awgRouteBurst& operator=(const awgRouteBurst&) = delete;

  // A default-route change (routes with another prefix length are ignored).
  void routeChanged(int destinationPrefixLength);
  // An interface change; only a parameter change (type 0) counts.
  void interfaceChanged(int notificationType);
  // Later notifications and a late timer do nothing.
  void stop();

 private:
  void bump();

  std::shared_ptr<Clock> clock_;
  std::function<void()> pass_;
  std::mutex mu_;
  bool stopped_ = false;
  std::optional<SteadyTimePoint> firstBurst_;
  Timer timer_;
  std::uint64_t armed_ = 0;  // the generation of the armed timer
};

// The host's line logger (the start-up trace); empty silences the lines.
using awgLineLogger = std::function<void(std::string_view)>;

// What the network set-up works through: the IP Helper, the clock of the
// monitor's debounce, and the DNS resolver cache flush (empty: the default,
// flushWindowsDNSResolverCache over the IP Helper).
struct awgNetworkSystem {
  std::shared_ptr<platform::IpHelper> ipHelper;
  std::shared_ptr<Clock> clock;
  std::function<Status()> flushDNSResolverCache;
};

// Something the host unregisters when the tunnel goes down.
class awgChangeRegistration {
 public:
  virtual ~awgChangeRegistration() = default;
  virtual Status Unregister() = 0;
};

// A registration that runs a function once when unregistered (none: does
// nothing and succeeds).
class awgFunctionChangeCallback final : public awgChangeRegistration {
 public:
  explicit awgFunctionChangeCallback(std::function<Status()> fn) : fn_(std::move(fn)) {}
  Status Unregister() override;

 private:
  std::mutex mu_;
  std::function<Status()> fn_;
};

using awgChangeRegistrations = std::vector<std::shared_ptr<awgChangeRegistration>>;

// The result of selectAWGDefaultRoute.
struct awgDefaultRouteSelection {
  std::uint64_t interfaceLUID = 0;
  std::uint32_t interfaceIndex = 0;
  std::uint64_t metric = kAWGNoMetric;
  std::string alias;
  std::string description;
  bool blackhole = false;
};

// Called by the tunnel host. The configuration, TUN device and bind may be
// none (see each operation); the monitor keeps them for its passes.
Status configureAWGNetwork(const awgNetworkSystem& sys,
                           std::shared_ptr<const AwgQuickConfig> config,
                           std::shared_ptr<platform::NativeTun> tun,
                           std::shared_ptr<platform::UdpBind> bind, const awgLineLogger& logger);
// The registrations in the order to unregister them: IPv4's burst stop,
// route and interface notifications, then IPv6's.
Result<awgChangeRegistrations> startAWGRouteMonitor(const awgNetworkSystem& sys,
                                                    std::shared_ptr<const AwgQuickConfig> config,
                                                    std::shared_ptr<platform::NativeTun> tun,
                                                    std::shared_ptr<platform::UdpBind> bind,
                                                    const awgLineLogger& logger);
Status maybeRebindAWGDefaultRoutes(const awgNetworkSystem& sys,
                                   std::shared_ptr<const AwgQuickConfig> config,
                                   std::shared_ptr<platform::NativeTun> tun,
                                   std::shared_ptr<platform::UdpBind> bind,
                                   const awgLineLogger& logger);
// Never fails: failures are ignored, a failed cache flush is logged.
void cleanupAWGNetwork(const awgNetworkSystem& sys, const std::shared_ptr<platform::NativeTun>& tun,
                       const awgLineLogger& logger);

// The steps, exposed for the tests.
Status configureAWGInterfaceFamily(platform::IpHelper& ip, std::uint16_t family,
                                   const AwgQuickConfig& config, platform::NativeTun& tun);
void cleanupAWGAddressesOnDisconnectedInterfaces(platform::IpHelper& ip, std::uint16_t family,
                                                 const std::vector<net::Prefix>& addresses);
Result<awgDefaultRouteSelection> selectAWGDefaultRoute(platform::IpHelper& ip, std::uint16_t family,
                                                       const AwgQuickConfig& config,
                                                       const platform::NativeTun& tun);
Status bindAWGSocketsToDefaultRoute(platform::IpHelper& ip, std::uint16_t family,
                                    platform::SocketInterfaceBinder& binder,
                                    const AwgQuickConfig& config, const platform::NativeTun& tun,
                                    const awgLineLogger& logger);
Status bindAWGSocketRouteIfChanged(platform::IpHelper& ip, std::uint16_t family,
                                   platform::SocketInterfaceBinder& binder,
                                   const AwgQuickConfig& config, const platform::NativeTun& tun,
                                   std::uint64_t& lastLUID, std::uint32_t& lastIndex,
                                   const awgLineLogger& logger);
Result<awgChangeRegistrations> monitorAWGDefaultRoutes(
    const awgNetworkSystem& sys, std::uint16_t family,
    std::shared_ptr<platform::SocketInterfaceBinder> binder,
    std::shared_ptr<const AwgQuickConfig> config, bool automaticMTU,
    std::shared_ptr<platform::NativeTun> tun, const awgLineLogger& logger);
// DnsFlushResolverCache of the DNS client.
Status flushWindowsDNSResolverCache(platform::IpHelper& ip);

}  // namespace qm::netguard
