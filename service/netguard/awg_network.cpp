#include "service/netguard/awg_network.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

namespace qm::netguard {

namespace {

constexpr auto kBurstDebounce = std::chrono::milliseconds(150);
constexpr auto kBurstLimit = std::chrono::seconds(2);

bool isV4(const net::Address& a) {
  return a.is4() || a.is4In6();
}

// The address bytes in the family's own form.
std::vector<std::uint8_t> addressBytes(const net::Address& a) {
  if (isV4(a)) {
    auto b = a.as4();
    return {b.begin(), b.end()};
  }
  const auto& b = a.as16();
  return {b.begin(), b.end()};
}

std::vector<std::uint8_t> maskBytes(const net::Prefix& p) {
  const int len = isV4(p.addr()) ? 4 : 16;
  std::vector<std::uint8_t> m(static_cast<std::size_t>(len), 0);
  int bits = p.bits();
  for (auto& byte : m) {
    const int take = std::clamp(bits, 0, 8);
    byte = static_cast<std::uint8_t>(take == 0 ? 0 : (0xFF << (8 - take)) & 0xFF);
    bits -= take;
  }
  return m;
}

auto routeKey(const awgRouteEntry& r) {
  return std::make_tuple(r.metric, addressBytes(r.nextHop), addressBytes(r.destination.addr()),
                         maskBytes(r.destination));
}

}  // namespace

std::string awgFamilyLabel(std::uint16_t family) {
  if (family == kAWGFamilyIPv4) return "ipv4";
  if (family == kAWGFamilyIPv6) return "ipv6";
  return "unknown";
}

bool hasAWGDefaultRoute(std::uint16_t family, const std::vector<AwgQuickPeer>& peers) {
  if (family != kAWGFamilyIPv4 && family != kAWGFamilyIPv6) return false;
  const bool v4 = family == kAWGFamilyIPv4;
  bool whole = false, lower = false, upper = false;
  for (const auto& peer : peers) {
    for (const auto& ip : peer.allowedIPs) {
      const net::Address a = v4 ? ip.addr().unmap() : ip.addr();
      if (a.is4() != v4) continue;
      auto masked = a.prefix(ip.bits());
      if (!masked) continue;
      const auto bytes = addressBytes(masked->addr());
      const bool zero = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
      if (ip.bits() == 0) whole = true;
      if (ip.bits() == 1 && zero) lower = true;
      if (ip.bits() == 1 && !zero) upper = true;
    }
  }
  return whole || (lower && upper);
}

std::vector<net::Address> filterAWGDNSForFamily(std::uint16_t family,
                                                const std::vector<net::Address>& servers) {
  std::vector<net::Address> out;
  for (const auto& s : servers) {
    if ((family == kAWGFamilyIPv4 && isV4(s)) || (family == kAWGFamilyIPv6 && !isV4(s))) {
      out.push_back(s);
    }
  }
  return out;
}

std::vector<awgRouteEntry> deduplicateAWGRoutes(std::vector<awgRouteEntry> routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const auto& a, const auto& b) { return routeKey(a) < routeKey(b); });
  std::vector<awgRouteEntry> out;
  for (auto& r : routes) {
    if (!out.empty() && routeKey(out.back()) == routeKey(r)) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::string formatAWGBindMetric(std::uint64_t metric) {
  if (metric == kAWGNoMetric) return "none";
  return fmt::format("{}", metric);
}

std::uint32_t awgMinimumMTU(std::uint16_t family) {
  if (family == kAWGFamilyIPv4) return 576;
  if (family == kAWGFamilyIPv6) return 1280;
  return 0;
}

std::uint32_t awgAdapterMTUFor(std::uint16_t family, std::uint32_t physicalMTU) {
  const std::uint32_t minimum = awgMinimumMTU(family);
  if (physicalMTU > 80 && physicalMTU - 80 >= minimum) return physicalMTU - 80;
  return minimum;
}

awgRouteBurst::awgRouteBurst(std::shared_ptr<Clock> clock, std::function<void()> pass)
    : clock_(std::move(clock)), pass_(std::move(pass)) {}

awgRouteBurst::~awgRouteBurst() {
  stop();
  (void)timer_.stopAndWait();
}

void awgRouteBurst::routeChanged(int destinationPrefixLength) {
  if (destinationPrefixLength == 0) bump();
}

void awgRouteBurst::interfaceChanged(int notificationType) {
  if (notificationType == 0) bump();
}

void awgRouteBurst::stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  timer_.stop();
}

void awgRouteBurst::bump() {
  std::lock_guard g(mu_);
  if (stopped_) return;
  timer_.stop();
  const std::uint64_t generation = ++armed_;
  timer_ = clock_->afterFunc(kBurstDebounce, [this, generation] {
    std::lock_guard inner(mu_);
    // A timer replaced by a later bump may still fire once; only the latest
    // one runs a pass.
    if (stopped_ || generation != armed_) return;
    firstBurst_.reset();
    pass_();
  });
  const auto now = clock_->steadyNow();
  if (!firstBurst_) {
    firstBurst_ = now;
  } else if (now - *firstBurst_ > kBurstLimit) {
    firstBurst_.reset();
    timer_.stop();
    ++armed_;
    pass_();
  }
}

}  // namespace qm::netguard
