/*
 * Sets up a tunnel adapter for an AWG config through the Windows IP Helper and keeps the tunnel's
 * UDP sockets on the physical interface that has the best default route. configureAWGNetwork binds
 * the sockets first, then sets interface options, addresses, routes and DNS for IPv4 and after
 * that for IPv6. startAWGRouteMonitor then follows route and interface changes, which
 * awgRouteBurst gathers into single passes that rebind the sockets and adjust the MTU. The
 * registrations it returns end the monitoring when unregistered, and cleanupAWGNetwork clears what
 * was set on the adapter.
 */
#include "service/netguard/awg_network.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "common/text/text.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/platform/system_error.hpp"
#include "service/platform/udp_bind.hpp"
#include "service/platform/wintun.hpp"

namespace qm::netguard {

namespace {

// A pass runs once changes have been quiet for this long.
constexpr auto kBurstDebounce = std::chrono::milliseconds(150);
// Changes that keep coming would put off the quiet period for ever, so after this long a pass runs
// anyway.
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

// Spreads the prefix length over the bytes from the front. For an IPv4 /20 the loop takes 8, 8, 4
// and 0 bits, which gives 255, 255, 240, 0.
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

// Orders routes by metric, then next hop, then destination and mask. Two routes with equal keys
// are duplicates, so a new field that tells routes apart must be added here as well.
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
      // At length 1 only the top bit is left, so all-zero bytes mean the lower half and anything
      // else the upper half.
      const bool zero = std::all_of(bytes.begin(), bytes.end(), [](auto b) { return b == 0; });
      if (ip.bits() == 0) whole = true;
      if (ip.bits() == 1 && zero) lower = true;
      if (ip.bits() == 1 && !zero) upper = true;
    }
  }
  return whole || (lower && upper);
}

// Keeps the given order and passes mapped addresses on unchanged under IPv4. An unknown family
// gets an empty list.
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

// Sorting puts equal keys side by side, so comparing with the last kept route is enough. The
// result is in key order, not in the order given.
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

// kAWGNoMetric marks a selection that found no route, so the log shows a word instead of a huge
// number.
std::string formatAWGBindMetric(std::uint64_t metric) {
  if (metric == kAWGNoMetric) return "none";
  return fmt::format("{}", metric);
}

// The smallest MTU the tunnel adapter may get. IPv6 requires links to carry at least 1280 bytes;
// an unknown family has no floor.
std::uint32_t awgMinimumMTU(std::uint16_t family) {
  if (family == kAWGFamilyIPv4) return 576;
  if (family == kAWGFamilyIPv6) return 1280;
  return 0;
}

// Leaves 80 bytes of the physical MTU free, but never goes below the family's floor: 1500 gives
// 1420, while 1300 would give 1220 and becomes 1280 for IPv6. The test against 80 comes first
// because the unsigned subtraction would wrap for smaller values.
std::uint32_t awgAdapterMTUFor(std::uint16_t family, std::uint32_t physicalMTU) {
  const std::uint32_t minimum = awgMinimumMTU(family);
  if (physicalMTU > 80 && physicalMTU - 80 >= minimum) return physicalMTU - 80;
  return minimum;
}

awgRouteBurst::awgRouteBurst(std::shared_ptr<Clock> clock, std::function<void()> pass)
    : clock_(std::move(clock)), pass_(std::move(pass)) {}

// The timer's callback uses this object, so the destructor has to wait for one that is under way.
// It waits after stop() has released mu_, so a callback blocked on the lock can go on, see
// stopped_ and return.
awgRouteBurst::~awgRouteBurst() {
  stop();
  (void)timer_.stopAndWait();
}

// Only default routes decide where the sockets are bound, so changes to longer prefixes are
// ignored.
void awgRouteBurst::routeChanged(int destinationPrefixLength) {
  if (destinationPrefixLength == 0) bump();
}

void awgRouteBurst::interfaceChanged(int notificationType) {
  if (notificationType == 0) bump();
}

// Passes run with mu_ held, so this waits for one in progress, and no pass starts after it
// returns.
void awgRouteBurst::stop() {
  std::lock_guard g(mu_);
  stopped_ = true;
  timer_.stop();
}

// Starts or extends a burst. Changes at 0, 100 and 200 ms restart the timer each time and lead to
// one pass at about 350 ms. If they go on every 100 ms, the one at 2100 ms is past the limit and
// runs the pass itself.
void awgRouteBurst::bump() {
  std::lock_guard g(mu_);
  if (stopped_) return;
  timer_.stop();
  const std::uint64_t generation = ++armed_;
  // The callback needs mu_, which is still held here, so it can't run before firstBurst_ is set
  // below.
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
    // The timer just armed is no longer needed. Raising armed_ also disarms a callback that has
    // already fired and is waiting for the lock, which would otherwise run a second pass.
    firstBurst_.reset();
    timer_.stop();
    ++armed_;
    pass_();
  }
}

// Takes the function out under the lock and calls it outside, so it runs at most once even with
// concurrent callers, and a slow or re-entrant function doesn't hold mu_. Later calls succeed
// without doing anything.
Status awgFunctionChangeCallback::Unregister() {
  std::function<Status()> fn;
  {
    std::lock_guard g(mu_);
    fn = std::move(fn_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    fn_ = nullptr;
  }
  if (!fn) return {};
  return fn();
}

namespace {

constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;

void logLine(const awgLineLogger& logger, const std::string& line) {
  if (logger) logger(line);
}

// "<prefix>: <cause>", with the cause kept for matching.
Error wrapWith(const Error& cause, std::string_view prefix) {
  return wrap(cause, fmt::format("{}: {}", prefix, cause.text()));
}

const char* familyName(std::uint16_t family) {
  return family == kAWGFamilyIPv4 ? "IPv4" : "IPv6";
}

// Used as the next hop of the tunnel's routes: an all-zero next hop makes a route on-link, as the
// adapter has no gateway.
net::Address unspecifiedOf(std::uint16_t family) {
  return family == kAWGFamilyIPv4 ? net::Address::fromV4({0, 0, 0, 0}) : net::Address::fromV6({});
}

Status requireIpHelper(const awgNetworkSystem& sys) {
  if (!sys.ipHelper) return fail(Error("awg network requires an IP Helper"));
  return {};
}

// Deletes the adapter's addresses of the family, then adds each wanted one.
Status replaceAddresses(platform::IpHelper& ip, std::uint64_t luid, std::uint16_t family,
                        const std::vector<net::Prefix>& wanted) {
  auto present = ip.GetUnicastIpAddressTable(family);
  if (!present) return fail(present.error());
  for (const auto& row : *present) {
    // The table covers all adapters, and rows of the others must not be touched.
    if (row.luid != luid) continue;
    if (auto st = ip.DeleteUnicastIpAddressEntry(row); !st) return st;
  }
  for (const auto& p : wanted) {
    const net::Address a = p.addr().unmap();
    const int bits = p.addr().is4In6() ? std::max(0, p.bits() - 96) : p.bits();
    platform::UnicastAddressRow row{luid, 0, a, static_cast<std::uint8_t>(bits)};
    if (auto st = ip.CreateUnicastIpAddressEntry(row); !st) return st;
  }
  return {};
}

// Deletes the adapter's routes of the family, then adds each entry.
Status replaceRoutes(platform::IpHelper& ip, std::uint64_t luid, std::uint16_t family,
                     const std::vector<awgRouteEntry>& routes) {
  auto present = ip.GetIpForwardTable2(family);
  if (!present) return fail(present.error());
  for (const auto& row : *present) {
    if (row.luid != luid) continue;
    // The first failure ends the replacement without restoring what was already deleted. An empty
    // list of routes makes this function a plain removal, which is how the clean-up uses it.
    if (auto st = ip.DeleteIpForwardEntry2(row); !st) return st;
  }
  for (const auto& r : routes) {
    platform::IpForwardRow row{luid, 0, r.destination, r.nextHop, r.metric};
    if (auto st = ip.CreateIpForwardEntry2(row); !st) return st;
  }
  return {};
}

Status bindFamily(std::uint16_t family, platform::SocketInterfaceBinder& binder,
                  const awgDefaultRouteSelection& sel) {
  if (family == kAWGFamilyIPv4)
    return binder.BindSocketToInterface4(sel.interfaceIndex, sel.blackhole);
  if (family == kAWGFamilyIPv6)
    return binder.BindSocketToInterface6(sel.interfaceIndex, sel.blackhole);
  return {};
}

// The alias and description come from the system and may contain spaces, so they are quoted to
// keep the line's fields apart.
std::string bindLine(std::string_view verb, std::uint16_t family,
                     const awgDefaultRouteSelection& sel) {
  return fmt::format(
      "awg network: {} {} socket interface_index={} blackhole={} metric={} alias={} "
      "description={}",
      verb, awgFamilyLabel(family), sel.interfaceIndex, sel.blackhole ? "true" : "false",
      formatAWGBindMetric(sel.metric), text::quote(sel.alias), text::quote(sel.description));
}

std::size_t allowedIPCount(const AwgQuickConfig& config) {
  std::size_t n = 0;
  for (const auto& p : config.peers) n += p.allowedIPs.size();
  return n;
}

// A notification registration seen as a change registration.
std::shared_ptr<awgChangeRegistration> registrationOf(
    std::unique_ptr<platform::MibChangeNotification> n) {
  // std::function needs a callable that can be copied, which a lambda holding a unique_ptr can't
  // be, so ownership moves to a shared_ptr first.
  std::shared_ptr<platform::MibChangeNotification> shared = std::move(n);
  return std::make_shared<awgFunctionChangeCallback>([shared] { return shared->Cancel(); });
}

// Goes front to back and ignores errors, so one failed entry doesn't keep the rest registered.
void unregisterAll(const awgChangeRegistrations& regs) {
  for (const auto& r : regs) {
    if (r) (void)r->Unregister();
  }
}

}  // namespace

Status flushWindowsDNSResolverCache(platform::IpHelper& ip) {
  return ip.DnsFlushResolverCache();
}

// Applies one family's share of the config to the adapter, in the order interface options,
// addresses, routes, DNS. It returns at the first error it can't recover from and leaves the
// earlier steps in place.
Status configureAWGInterfaceFamily(platform::IpHelper& ip, std::uint16_t family,
                                   const AwgQuickConfig& config, platform::NativeTun& tun) {
  const std::uint64_t luid = tun.LUID();
  bool hasV4 = false, hasV6 = false;
  std::vector<net::Prefix> addresses;
  for (const auto& a : config.addresses) {
    const bool v4 = isV4(a.addr());
    (v4 ? hasV4 : hasV6) = true;
    if (v4 == (family == kAWGFamilyIPv4)) addresses.push_back(a);
  }
  const bool hasFamily = family == kAWGFamilyIPv4 ? hasV4 : hasV6;

  std::vector<awgRouteEntry> routes;
  for (const auto& peer : config.peers) {
    for (const auto& allowed : peer.allowedIPs) {
      const bool v4 = isV4(allowed.addr());
      // Allowed IPs of a family in which the adapter has no address are dropped: with only an IPv4
      // address, ::/0 produces no IPv6 route.
      if (v4 != (family == kAWGFamilyIPv4) || !hasFamily) continue;
      const net::Address addr = v4 ? allowed.addr().unmap() : allowed.addr();
      const int bits = allowed.addr().is4In6() ? std::max(0, allowed.bits() - 96) : allowed.bits();
      auto masked = addr.prefix(bits);
      if (!masked) continue;
      routes.push_back({*masked, unspecifiedOf(family), 0});
    }
  }

  auto row = ip.GetIpInterfaceEntry(family, luid);
  if (!row) return fail(row.error());
  // An MTU of 0 means automatic: the system's value stays for now, and the route monitor later
  // derives one from the physical interface. The device is told the same value as the interface so
  // that the two agree.
  if (config.mtu > 0) {
    row->nlMtu = config.mtu;
    tun.ForceMTU(static_cast<int>(config.mtu));
  }
  // Windows compares the sum of route and interface metric. The routes are added with metric 0, so
  // a fixed interface metric of 0 gives the tunnel the lowest possible sum against the physical
  // default route.
  if (!config.tableOff && hasFamily && hasAWGDefaultRoute(family, config.peers)) {
    row->useAutomaticMetric = false;
    row->metric = 0;
  }
  if (family == kAWGFamilyIPv6) row->routerDiscoveryBehavior = 0;
  // Turns duplicate address detection off, so the new addresses are usable without waiting for
  // probes.
  row->dadTransmits = 0;
  if (auto st = ip.SetIpInterfaceEntry(*row); !st) return st;

  if (auto st = replaceAddresses(ip, luid, family, addresses); !st) {
    // Another adapter may still hold the address, for example one left from an earlier connection.
    // Only this error leads to the clean-up and a single retry; others are returned as they are.
    if (platform::systemErrorCode(st.error()) != platform::winerr::kObjectAlreadyExists) return st;
    cleanupAWGAddressesOnDisconnectedInterfaces(ip, family, addresses);
    if (auto again = replaceAddresses(ip, luid, family, addresses); !again) return again;
  }

  routes = deduplicateAWGRoutes(std::move(routes));
  // With the table off, the adapter's existing routes are left alone too, since replacing them
  // would begin with deleting them.
  if (!config.tableOff) {
    if (auto st = replaceRoutes(ip, luid, family, routes); !st) return st;
  }

  // The servers are split by family, while the search domains are set for both. A family without
  // servers still gets the call, with an empty list.
  platform::InterfaceDnsSettings dns{filterAWGDNSForFamily(family, config.dnsServers),
                                     config.dnsSearch};
  return ip.SetInterfaceDnsSettings(luid, family, dns);
}

// Frees wanted addresses that adapters which aren't up still hold. It is best effort and reports
// nothing: if an address stays taken, the caller's retry returns the error.
void cleanupAWGAddressesOnDisconnectedInterfaces(platform::IpHelper& ip, std::uint16_t family,
                                                 const std::vector<net::Prefix>& addresses) {
  if (addresses.empty()) return;
  // The list may grow between the size query and the copy: ask a few times.
  std::uint32_t size = 15 * 1024;
  std::optional<platform::AdaptersAnswer> answer;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto a = ip.GetAdaptersAddresses(family, 0, size);
    if (!a) return;
    if (a->status == 0) {
      answer = std::move(*a);
      break;
    }
    // Only a buffer that was too small is worth another try, with the size the call asked for.
    // After three such answers the clean-up gives up.
    if (a->status != platform::winerr::kBufferOverflow) return;
    size = a->requiredSize;
  }
  if (!answer) return;
  for (const auto& adapter : answer->adapters) {
    // An adapter that is up may be using its address, so a conflict with it is left for the caller
    // to report.
    if (adapter.up) continue;
    for (const std::string& text : adapter.addresses) {
      auto held = net::Prefix::parse(text);
      if (!held) continue;
      const net::Address heldAddr = held->addr().unmap();
      for (const auto& want : addresses) {
        const net::Address wantAddr = want.addr().unmap();
        const int wantBits = want.addr().is4In6() ? std::max(0, want.bits() - 96) : want.bits();
        // Both address and prefix length must match, in unmapped form and without the zone, so
        // fe80::1%5 matches a wanted fe80::1 of the same length.
        if (heldAddr.withoutZone() != wantAddr.withoutZone() || held->bits() != wantBits) continue;
        (void)ip.DeleteUnicastIpAddressEntry(
            {adapter.luid, adapter.index, heldAddr, static_cast<std::uint8_t>(held->bits())});
        // The held address is gone now, and a duplicate in the wanted list must not delete it
        // again.
        break;
      }
    }
  }
}

// Picks the default route with the lowest sum of route and interface metric among the interfaces
// that are up: 0 + 25 wins over 10 + 20. Finding none is not an error; the selection then keeps
// interface index 0.
Result<awgDefaultRouteSelection> selectAWGDefaultRoute(platform::IpHelper& ip, std::uint16_t family,
                                                       const AwgQuickConfig& config,
                                                       const platform::NativeTun& tun) {
  auto table = ip.GetIpForwardTable2(family);
  if (!table) return fail(table.error());
  awgDefaultRouteSelection sel;
  for (const auto& route : *table) {
    // The tunnel's own default route must not be chosen, or the encrypted packets would be sent
    // back into the tunnel.
    if (route.destination.bits() != 0 || route.luid == tun.LUID()) continue;
    auto entry = ip.GetIfEntry2(route.luid);
    // An interface may vanish between the table read and this lookup, so a failed lookup skips the
    // route instead of failing the selection.
    if (!entry || entry->operStatus != platform::kIfOperStatusUp) continue;
    auto row = ip.GetIpInterfaceEntry(family, route.luid);
    if (!row) continue;
    // Widened before adding, so that two large 32-bit metrics can't wrap and look like a good
    // route.
    const std::uint64_t candidate = std::uint64_t{route.metric} + std::uint64_t{row->metric};
    // On equal sums the route listed first stays selected.
    if (candidate < sel.metric) {
      sel.metric = candidate;
      sel.interfaceLUID = route.luid;
      sel.interfaceIndex = route.index;
      sel.alias = entry->alias;
      sel.description = entry->description;
    }
  }
  // No physical default route is left while the tunnel claims all traffic. An unbound socket would
  // now follow the route table into the tunnel, so the binder is told to blackhole it.
  sel.blackhole = sel.interfaceIndex == 0 && hasAWGDefaultRoute(family, config.peers);
  return sel;
}

// Selects and binds without comparing with an earlier choice, for set-up and explicit rebinds. The
// monitor uses bindAWGSocketRouteIfChanged, which skips the bind while the choice is the same.
Status bindAWGSocketsToDefaultRoute(platform::IpHelper& ip, std::uint16_t family,
                                    platform::SocketInterfaceBinder& binder,
                                    const AwgQuickConfig& config, const platform::NativeTun& tun,
                                    const awgLineLogger& logger) {
  auto sel = selectAWGDefaultRoute(ip, family, config, tun);
  if (!sel) return fail(sel.error());
  logLine(logger, bindLine("binding", family, *sel));
  return bindFamily(family, binder, *sel);
}

Status bindAWGSocketRouteIfChanged(platform::IpHelper& ip, std::uint16_t family,
                                   platform::SocketInterfaceBinder& binder,
                                   const AwgQuickConfig& config, const platform::NativeTun& tun,
                                   std::uint64_t& lastLUID, std::uint32_t& lastIndex,
                                   const awgLineLogger& logger) {
  auto sel = selectAWGDefaultRoute(ip, family, config, tun);
  if (!sel) return fail(sel.error());
  if (sel->interfaceLUID == lastLUID && sel->interfaceIndex == lastIndex) return {};
  lastLUID = sel->interfaceLUID;
  lastIndex = sel->interfaceIndex;
  logLine(logger, bindLine("rebinding", family, *sel));
  return bindFamily(family, binder, *sel);
}

// Checks its inputs, binds the sockets, then configures both families. An error carries the step
// and family in its text, and nothing is rolled back here: what was already set stays until
// cleanupAWGNetwork runs.
Status configureAWGNetwork(const awgNetworkSystem& sys,
                           std::shared_ptr<const AwgQuickConfig> config,
                           std::shared_ptr<platform::NativeTun> tun,
                           std::shared_ptr<platform::UdpBind> bind, const awgLineLogger& logger) {
  if (!config) return fail(Error("awg network config requires a parsed config"));
  if (!tun) return fail(Error("awg network config requires a native TUN device"));
  if (auto st = requireIpHelper(sys); !st) return st;
  platform::IpHelper& ip = *sys.ipHelper;
  logLine(logger, fmt::format("awg network: configure begin luid={} addresses={} routes={} dns={}",
                              tun->LUID(), config->addresses.size(), allowedIPCount(*config),
                              config->dnsServers.size()));
  // The sockets get their physical interface before the tunnel's routes exist, so their traffic
  // doesn't shift when the default route does. A null bind also gives a null pointer here and
  // takes the else branch.
  if (auto* binder = dynamic_cast<platform::SocketInterfaceBinder*>(bind.get())) {
    for (std::uint16_t family : {kAWGFamilyIPv4, kAWGFamilyIPv6}) {
      if (auto st = bindAWGSocketsToDefaultRoute(ip, family, *binder, *config, *tun, logger); !st) {
        return fail(wrapWith(
            st.error(), fmt::format("bind AWG {} socket to default route", familyName(family))));
      }
    }
  } else {
    logLine(logger,
            "awg network: bind does not support socket interface binding; relying on route table");
  }
  for (std::uint16_t family : {kAWGFamilyIPv4, kAWGFamilyIPv6}) {
    if (auto st = configureAWGInterfaceFamily(ip, family, *config, *tun); !st) {
      return fail(
          wrapWith(st.error(), fmt::format("configure AWG {} interface", familyName(family))));
    }
  }
  logLine(logger, fmt::format("awg network: configure complete luid={}", tun->LUID()));
  return {};
}

// Runs one pass at once, then one after each burst of changes. The caller gets three
// registrations, and all of them must be unregistered to end the monitor and release what it
// holds.
Result<awgChangeRegistrations> monitorAWGDefaultRoutes(
    const awgNetworkSystem& sys, std::uint16_t family,
    std::shared_ptr<platform::SocketInterfaceBinder> binder,
    std::shared_ptr<const AwgQuickConfig> config, bool automaticMTU,
    std::shared_ptr<platform::NativeTun> tun, const awgLineLogger& logger) {
  if (auto st = requireIpHelper(sys); !st) return fail(st.error());
  if (!binder || !config || !tun)
    return fail(Error("awg route monitor requires a bind, config and TUN"));
  struct MonitorState {
    std::uint64_t lastLUID = 0;
    // A selection without a route has LUID 0 and index 0. Starting from an index that differs from
    // it makes the first pass bind in that case too, and so pass on the blackhole flag.
    std::uint32_t lastIndex = kNoIndex;
    std::uint32_t lastMTU = 0;
  };
  // The pass is copied into the burst, so its state is shared by pointer; held by value, each copy
  // would have its own memory of the last interface and MTU.
  auto state = std::make_shared<MonitorState>();
  auto ip = sys.ipHelper;
  // A pass; the burst lock keeps passes of one family apart, so the state
  // needs no guard of its own.
  auto pass = [family, state, ip, binder, config, automaticMTU, tun, logger]() -> Status {
    if (auto st = bindAWGSocketRouteIfChanged(*ip, family, *binder, *config, *tun, state->lastLUID,
                                              state->lastIndex, logger);
        !st) {
      return st;
    }
    std::uint32_t mtu = 0;
    // With an MTU fixed by the config, or with no physical route, mtu stays 0 and the update below
    // is skipped.
    if (automaticMTU && state->lastLUID != 0) {
      auto entry = ip->GetIfEntry2(state->lastLUID);
      if (!entry) return fail(entry.error());
      mtu = entry->mtu;
    }
    if (mtu != 0 && mtu != state->lastMTU) {
      auto row = ip->GetIpInterfaceEntry(family, tun->LUID());
      if (!row) return fail(row.error());
      row->nlMtu = awgAdapterMTUFor(family, mtu);
      if (auto st = ip->SetIpInterfaceEntry(*row); !st) return st;
      tun->ForceMTU(static_cast<int>(row->nlMtu));
      // Recorded only after the interface accepted the new value, so a failed update is tried
      // again on the next pass. The physical MTU is stored, not the derived one, because that is
      // what the next pass compares.
      state->lastMTU = mtu;
    }
    return {};
  };
  // The first pass runs before the burst exists, so nothing can overlap with it, and its error
  // reaches the caller. Errors of later passes are dropped.
  if (auto st = pass(); !st) return fail(st.error());

  auto clock = sys.clock ? sys.clock : systemClock();
  auto burst = std::make_shared<awgRouteBurst>(clock, [pass] { (void)pass(); });
  auto stopBurst = std::make_shared<awgFunctionChangeCallback>([burst]() -> Status {
    burst->stop();
    return {};
  });
  // Both families are watched, so an IPv6 change also wakes the IPv4 monitor. Its pass then finds
  // the same interface and MTU and changes nothing.
  auto routes =
      ip->NotifyRouteChange2(platform::kAfUnspec, [burst](const platform::IpForwardRow& row, int) {
        burst->routeChanged(row.destination.bits());
      });
  if (!routes) {
    (void)stopBurst->Unregister();
    return fail(routes.error());
  }
  auto routeReg = registrationOf(std::move(*routes));
  auto interfaces = ip->NotifyIpInterfaceChange(
      platform::kAfUnspec,
      [burst](const platform::IpInterfaceRow&, int type) { burst->interfaceChanged(type); });
  // The route notification is already live, so it is undone here; the caller gets only the error
  // and couldn't do it.
  if (!interfaces) {
    (void)stopBurst->Unregister();
    (void)routeReg->Unregister();
    return fail(interfaces.error());
  }
  // The burst's stop comes first, so that unregistering in list order ends the passes before the
  // notifications are cancelled.
  return awgChangeRegistrations{stopBurst, routeReg, registrationOf(std::move(*interfaces))};
}

Result<awgChangeRegistrations> startAWGRouteMonitor(const awgNetworkSystem& sys,
                                                    std::shared_ptr<const AwgQuickConfig> config,
                                                    std::shared_ptr<platform::NativeTun> tun,
                                                    std::shared_ptr<platform::UdpBind> bind,
                                                    const awgLineLogger& logger) {
  auto binder = std::dynamic_pointer_cast<platform::SocketInterfaceBinder>(bind);
  // Without a bind that can choose an interface there is nothing to follow, so the result is an
  // empty list and not an error.
  if (!config || !tun || !binder) return awgChangeRegistrations{};
  const bool automaticMTU = config->mtu == 0;
  auto v4 = monitorAWGDefaultRoutes(sys, kAWGFamilyIPv4, binder, config, automaticMTU, tun, logger);
  if (!v4) return fail(wrapWith(v4.error(), "monitor AWG IPv4 default routes"));
  auto v6 = monitorAWGDefaultRoutes(sys, kAWGFamilyIPv6, binder, config, automaticMTU, tun, logger);
  if (!v6) {
    // The IPv4 monitor is already running and must end here, because its registrations would be
    // lost with the error.
    unregisterAll(*v4);
    return fail(wrapWith(v6.error(), "monitor AWG IPv6 default routes"));
  }
  awgChangeRegistrations all = std::move(*v4);
  all.insert(all.end(), v6->begin(), v6->end());
  return all;
}

// Binds both families again whether or not the route changed. A missing config, device or capable
// bind counts as success with nothing to do.
Status maybeRebindAWGDefaultRoutes(const awgNetworkSystem& sys,
                                   std::shared_ptr<const AwgQuickConfig> config,
                                   std::shared_ptr<platform::NativeTun> tun,
                                   std::shared_ptr<platform::UdpBind> bind,
                                   const awgLineLogger& logger) {
  auto* binder = dynamic_cast<platform::SocketInterfaceBinder*>(bind.get());
  if (!config || !tun || !binder) return {};
  if (auto st = requireIpHelper(sys); !st) return st;
  for (std::uint16_t family : {kAWGFamilyIPv4, kAWGFamilyIPv6}) {
    if (auto st =
            bindAWGSocketsToDefaultRoute(*sys.ipHelper, family, *binder, *config, *tun, logger);
        !st) {
      return fail(wrapWith(
          st.error(), fmt::format("rebind AWG {} socket to default route", familyName(family))));
    }
  }
  return {};
}

// Removes routes, addresses and DNS settings from the adapter for both families, ignoring errors
// so that one failure doesn't keep the rest from being cleared. Without a device it still flushes
// the resolver cache, which may hold answers from the tunnel's DNS servers.
void cleanupAWGNetwork(const awgNetworkSystem& sys, const std::shared_ptr<platform::NativeTun>& tun,
                       const awgLineLogger& logger) {
  if (tun && sys.ipHelper) {
    platform::IpHelper& ip = *sys.ipHelper;
    const std::uint64_t luid = tun->LUID();
    logLine(logger, fmt::format("awg network: cleanup begin luid={}", luid));
    for (std::uint16_t family : {kAWGFamilyIPv4, kAWGFamilyIPv6}) {
      (void)replaceRoutes(ip, luid, family, {});
      (void)replaceAddresses(ip, luid, family, {});
      (void)ip.SetInterfaceDnsSettings(luid, family, {});
    }
  }
  Status flushed;
  // A flush function supplied by the caller takes precedence over the IP Helper. With neither, the
  // status stays at its default success and no warning is logged.
  if (sys.flushDNSResolverCache) {
    flushed = sys.flushDNSResolverCache();
  } else if (sys.ipHelper) {
    flushed = flushWindowsDNSResolverCache(*sys.ipHelper);
  }
  if (!flushed) {
    logLine(logger, fmt::format("awg network: dns resolver cache flush warning: {}",
                                flushed.error().text()));
  }
  if (tun) logLine(logger, fmt::format("awg network: cleanup complete luid={}", tun->LUID()));
}

}  // namespace qm::netguard
