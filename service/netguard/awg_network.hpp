// The pieces of the AmneziaWG adapter's network set-up that stand on their
// own: which routes a configuration claims, the DNS servers of a family, the
// de-duplicated route entries, the MTU the default-route monitor copies from
// the physical interface, and the monitor's 150 ms notification debounce.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/net/net.hpp"
#include "service/netguard/awg_quick_config.hpp"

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

}  // namespace qm::netguard
