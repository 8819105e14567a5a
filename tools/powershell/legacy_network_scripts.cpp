// The service's legacy Xray network scripts, carried out on the simulated
// network model: the configure script (lease file first, then the tunnel
// address and metric, the endpoint route over the physical adapter, the
// split routes into the tunnel and its DNS servers) and the clean-up that
// undoes exactly what a lease file records.
#include "tools/powershell/stand_in.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/platform/ip_helper.hpp"
#include "tools/powershell/script_values.hpp"

namespace qm::tools::powershell {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using platform::NetworkAdapter;
using platform::NetworkRoute;
using platform::NetworkState;
using platform::SimulatedNetwork;

// Values that the configure and clean-up scripts both carry. readCommon fills them by position, so
// the members must stay in the order of its initialisers.
struct Common {
  // Found among the adapters without regard to case by configure, but compared exactly with the
  // lease by the clean-up.
  std::string alias;
  // Bare address without a prefix length: configure compares it with interfaceAddress results and
  // appends the length itself.
  std::string tunnelIPv4;
  fs::path leasePath;
};

// Each value must be followed by exactly the statement that comes next in
// the service's script; anything else means a value broke out of its
// literal.
Common readCommon(std::string_view script, std::string_view afterIPv4) {
  // Only the text after the IPv4 value differs between the two scripts, so the caller passes it
  // in; the other two delimiters are shared.
  return {literalAfter(script, "$tunnelAlias = ", "; $tunnelIPv4 = "),
          literalAfter(script, "$tunnelIPv4 = ", afterIPv4),
          literalAfter(script, "$quellmarkLeasePath = ", "; function Read-QuellmarkLease { ")};
}

// The first IPv4 address of the adapter, without its prefix length, as
// route.exe shows the interface of a route.
std::string interfaceAddress(const NetworkAdapter& a) {
  for (const std::string& addr : a.addresses) {
    auto slash = addr.find('/');
    std::string ip = addr.substr(0, slash);
    auto parsed = net::Address::parse(ip);
    if (parsed && parsed->is4()) return ip;
  }
  // An empty result means no IPv4 address. Configure keeps such a default route as a candidate,
  // but refuses it later because no adapter can be matched to it.
  return "";
}

bool hasAddress(const NetworkAdapter& a, const std::string& ip) {
  return std::any_of(a.addresses.begin(), a.addresses.end(),
                     [&](const std::string& x) { return x.substr(0, x.find('/')) == ip; });
}

// The result points into s.adapters, so it holds only until that vector is resized; null means
// that no adapter has the index.
NetworkAdapter* byIndex(NetworkState& s, std::uint32_t index) {
  for (NetworkAdapter& a : s.adapters) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

const NetworkAdapter* byAlias(const NetworkState& s, const std::string& alias) {
  // Get-NetAdapter's name comparison ("-eq") ignores case.
  for (const NetworkAdapter& a : s.adapters) {
    if (text::equalFold(a.friendlyName, alias)) return &a;
  }
  return nullptr;
}

bool fileExists(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the path counts as a lease that is
  // already there.
  return ::lstat(p.c_str(), &st) == 0;
}

// Save-QuellmarkLease: the directory must exist and no lease may; written
// through a temporary file moved onto the path.
void saveLease(const fs::path& path, const ordered_json& lease) {
  std::error_code ec;
  if (!fs::is_directory(path.parent_path(), ec)) throw ScriptThrow("QUELLMARK_LEASE_DIR_MISSING");
  if (fileExists(path)) throw ScriptThrow("QUELLMARK_LEASE_ALREADY_ACTIVE");
  // The temporary file sits beside the lease, which keeps the rename within one directory, and
  // carries the process id: with pid 42 the suffix is ".tmp.42".
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << lease.dump();
    if (!out) {
      fs::remove(tmp, ec);
      throw ScriptThrow("write lease " + tmp.native() + " failed");
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw ScriptThrow("move lease onto " + path.native() + " failed");
  }
}

// Runs change inside one SimulatedNetwork edit. A ScriptThrow is turned into a failed Status so
// that it does not unwind through net.edit, and is thrown again afterwards with the same text.
// Other exceptions, such as those of the JSON library, are not caught here.
void edit(const fs::path& simDir, const std::function<void(NetworkState&)>& change) {
  SimulatedNetwork net(simDir);
  std::string thrown;
  auto st = net.edit([&](NetworkState& s) -> Status {
    try {
      change(s);
    } catch (const ScriptThrow& e) {
      thrown = e.what();
      return fail(thrown);
    }
    return {};
  });
  // The script's own message goes first; the Status check after it covers failures of net.edit
  // itself.
  if (!thrown.empty()) throw ScriptThrow(thrown);
  if (!st) throw ScriptThrow(st.error().text());
}

// A route matches only when all four recorded fields agree. A missing or mistyped field throws a
// JSON exception, which runLegacyCleanup reports as an invalid lease.
bool sameRoute(const NetworkRoute& r, const ordered_json& lease) {
  return r.prefix == lease.at("prefix").get<std::string>() &&
         r.ifIndex == lease.at("ifIndex").get<std::uint32_t>() &&
         r.nextHop == lease.at("nextHop").get<std::string>() &&
         r.metric == lease.at("metric").get<std::uint32_t>();
}

}  // namespace

// Reads every value from the script before touching the network, so a script that does not parse
// changes nothing. Failures leave as exceptions; the only return value is 0.
int runLegacyConfigure(std::string_view script, const fs::path& simDir) {
  const Common c = readCommon(script, "; $tunnelGatewayIPv4 = ");
  const std::string gateway = literalAfter(script, "$tunnelGatewayIPv4 = ", "; $tunnelIPv4Mask = ");
  const std::string endpointPrefix =
      literalAfter(script, "$xrayEndpointPrefix = ", "; $tunnelDnsServers = @(");
  const std::vector<std::string> dns =
      listAfter(script, "$tunnelDnsServers = @(", "; $leaseSessionId = ");
  const std::string sessionId = literalAfter(script, "$leaseSessionId = ", "; $splitPrefixes = @(");
  const std::vector<std::string> split =
      listAfter(script, "$splitPrefixes = @(", "; $adapterDeadline = ");
  // The lease holds one endpoint route and these two, and the clean-up accepts a lease only with
  // exactly three routes.
  if (split.size() != 2) throw ParserError("two split prefixes were expected");

  // 1. Wait for netsh to list the adapter, for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // The state is read afresh on each pass so that an adapter added meanwhile is seen; a failed
    // read ends the wait at once.
    auto state = SimulatedNetwork(simDir).state();
    if (!state) throw ScriptThrow(state.error().text());
    if (byAlias(*state, c.alias) != nullptr) break;
    // Tested after the lookup, so the adapter is looked for at least once and once more after the
    // last sleep.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw ScriptThrow("Xray TUN adapter not found: " + c.alias);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  edit(simDir, [&](NetworkState& s) {
    // 2.
    const NetworkAdapter* tunnel = byAlias(s, c.alias);
    // The wait looked at an earlier reading of the state, so the adapter may have gone by the time
    // this edit runs.
    if (tunnel == nullptr) throw ScriptThrow("QUELLMARK_LEASE_TUNNEL_UNAVAILABLE");
    const std::uint32_t tunnelIndex = tunnel->index;
    const std::string tunnelGuid = tunnel->adapterName;
    // 3. The default routes that do not lead through the tunnel, by metric.
    std::vector<std::pair<NetworkRoute, std::string>> defaults;
    for (const NetworkRoute& r : s.routes) {
      if (r.prefix != "0.0.0.0/0") continue;
      const NetworkAdapter* a = byIndex(s, r.ifIndex);
      const std::string iface = a ? interfaceAddress(*a) : "";
      // Drops default routes whose interface address is the tunnel's, because the endpoint route
      // must not lead back into the tunnel.
      if (iface == c.tunnelIPv4) continue;
      defaults.emplace_back(r, iface);
    }
    // A stable sort keeps table order among equal metrics, so the choice below is predictable.
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const auto& a, const auto& b) { return a.first.metric < b.first.metric; });
    const std::pair<NetworkRoute, std::string>* chosen = nullptr;
    for (const auto& d : defaults) {
      if (d.first.nextHop != "0.0.0.0") {
        chosen = &d;
        break;
      }
    }
    // With on-link routes alone, the one with the lowest metric is used.
    if (chosen == nullptr && !defaults.empty()) chosen = &defaults.front();
    if (chosen == nullptr) {
      throw ScriptThrow("No non-Xray IPv4 default route is available before Xray route install");
    }
    // 4-5.
    std::vector<std::uint32_t> owners;
    for (const NetworkAdapter& a : s.adapters) {
      // The underlay is found by the route's interface address, not its index. Excluding the
      // tunnel here also stops a default route through it that the address test above let pass.
      if (a.index != tunnelIndex && !chosen->second.empty() && hasAddress(a, chosen->second)) {
        owners.push_back(a.index);
      }
    }
    // No owner and several owners are both refused, since either way the physical adapter cannot
    // be named for certain.
    if (owners.size() != 1) throw ScriptThrow("QUELLMARK_UNDERLAY_INTERFACE_AMBIGUOUS");
    const NetworkAdapter* underlay = byIndex(s, owners[0]);
    if (underlay == nullptr || underlay->adapterName == tunnelGuid) {
      throw ScriptThrow("QUELLMARK_UNDERLAY_INTERFACE_UNAVAILABLE");
    }
    const std::uint32_t underlayIndex = underlay->index;
    const std::string underlayGuid = underlay->adapterName;
    // 7.
    if (endpointPrefix.empty()) {
      throw ScriptThrow(
          "Xray TUN route configuration requires an IPv4 selected endpoint/bootstrap IP for loop "
          "prevention before installing split default routes");
    }
    // The same normalised text goes into the lease and the route table; sameRoute compares it
    // literally at clean-up.
    const std::string nextHop = chosen->first.nextHop.empty() ? "0.0.0.0" : chosen->first.nextHop;
    for (const std::string& prefix : {endpointPrefix, split[0], split[1]}) {
      for (const NetworkRoute& r : s.routes) {
        // The prefix alone decides, whatever the interface, next hop or metric. A route that was
        // there before is therefore never recorded as this run's own.
        if (r.prefix == prefix) throw ScriptThrow("QUELLMARK_LEASE_ROUTE_CONFLICT");
      }
    }
    ordered_json lease;
    lease["version"] = 1;
    lease["sessionId"] = sessionId;
    lease["alias"] = c.alias;
    lease["tunnelGuid"] = tunnelGuid;
    lease["tunnelIfIndex"] = tunnelIndex;
    lease["underlayGuid"] = underlayGuid;
    lease["underlayIfIndex"] = underlayIndex;
    lease["tunnelIPv4"] = c.tunnelIPv4;
    lease["dns"] = dns;
    // The metric of 1 must equal the one in the routes pushed below, or the clean-up would report
    // them as changed. The underlay flag tells it which adapter has to be present for the removal.
    auto route = [](const std::string& prefix, std::uint32_t index, const std::string& hop,
                    bool under) {
      ordered_json r;
      r["prefix"] = prefix;
      r["ifIndex"] = index;
      r["nextHop"] = hop;
      r["metric"] = 1;
      r["underlay"] = under;
      return r;
    };
    lease["routes"] = ordered_json::array({route(endpointPrefix, underlayIndex, nextHop, true),
                                           route(split[0], tunnelIndex, gateway, false),
                                           route(split[1], tunnelIndex, gateway, false)});
    // Saved before s is changed: if saving throws, the state is still as it was, and once routes
    // exist there is a record to undo them by.
    saveLease(c.leasePath, lease);
    // Looked up again for a writable pointer. It cannot be null, as the index came from this
    // adapter list, which has not changed since.
    NetworkAdapter* tun = byIndex(s, tunnelIndex);
    // netsh "set address static" replaces the interface's IPv4 addresses.
    std::erase_if(tun->addresses,
                  [](const std::string& a) { return a.find(':') == std::string::npos; });
    tun->addresses.push_back(c.tunnelIPv4 + "/24");
    tun->metric = 1;
    s.routes.push_back({endpointPrefix, underlayIndex, nextHop, 1});
    // 8.
    s.routes.push_back({split[0], tunnelIndex, gateway, 1});
    s.routes.push_back({split[1], tunnelIndex, gateway, 1});
    // 9.
    if (!dns.empty()) tun->dnsServers = dns;
  });
  return 0;
}

int runLegacyCleanup(std::string_view script, const fs::path& simDir) {
  const Common c = readCommon(script, "; function Invoke-NativeCommand { ");
  // An empty expected session skips the session check below, so a lease of any session is then
  // accepted.
  const std::string expectedSession =
      literalAfter(script, "$expectedSessionId = ", "; $lease = Read-QuellmarkLease; ");
  auto text = readSimFile(c.leasePath);
  // Without lease text there is nothing to undo, and the clean-up succeeds.
  if (text) {
    // With exceptions turned off, malformed text yields a discarded value, which is tested next.
    ordered_json lease = ordered_json::parse(*text, nullptr, false);
    if (lease.is_discarded() || !lease.is_object()) {
      throw ScriptThrow("Invalid JSON primitive: " + c.leasePath.native());
    }
    // Covers the edit as well, so a missing or mistyped lease field met anywhere inside becomes
    // QUELLMARK_LEASE_INVALID; a ScriptThrow passes through unchanged.
    try {
      const ordered_json& routes = lease.at("routes");
      if (lease.value("version", 0) != 1 || lease.value("alias", std::string()) != c.alias ||
          !routes.is_array() || routes.size() != 3) {
        throw ScriptThrow("QUELLMARK_LEASE_INVALID");
      }
      if (!expectedSession.empty() && lease.value("sessionId", std::string()) != expectedSession) {
        throw ScriptThrow("QUELLMARK_LEASE_SESSION_CHANGED");
      }
      edit(simDir, [&](NetworkState& s) {
        const auto tunnelIndex = lease.at("tunnelIfIndex").get<std::uint32_t>();
        const auto underlayIndex = lease.at("underlayIfIndex").get<std::uint32_t>();
        const NetworkAdapter* tunnel = byIndex(s, tunnelIndex);
        // An index can be given to another adapter later, so the recorded GUID must still match. A
        // missing adapter is accepted at this point.
        if (tunnel && tunnel->adapterName != lease.at("tunnelGuid").get<std::string>()) {
          throw ScriptThrow("QUELLMARK_LEASE_TUNNEL_IDENTITY_CHANGED");
        }
        const NetworkAdapter* underlay = byIndex(s, underlayIndex);
        if (underlay && underlay->adapterName != lease.at("underlayGuid").get<std::string>()) {
          throw ScriptThrow("QUELLMARK_LEASE_UNDERLAY_IDENTITY_CHANGED");
        }
        const bool tunnelPresent = tunnel != nullptr;
        const bool underlayPresent = underlay != nullptr;
        for (const ordered_json& r : routes) {
          // No exact match means the route is already gone, which is fine; one is removed below;
          // more than one is refused.
          const auto exact = std::count_if(s.routes.begin(), s.routes.end(),
                                           [&](const NetworkRoute& x) { return sameRoute(x, r); });
          if (exact > 1) throw ScriptThrow("QUELLMARK_LEASE_ROUTE_AMBIGUOUS");
          // Finds a route that differs from the record only in its metric, for example 35 where
          // the lease says 1. It was changed after configure, so it is not removed.
          for (const NetworkRoute& x : s.routes) {
            if (x.prefix == r.at("prefix").get<std::string>() &&
                x.ifIndex == r.at("ifIndex").get<std::uint32_t>() &&
                x.nextHop == r.at("nextHop").get<std::string>() &&
                x.metric != r.at("metric").get<std::uint32_t>()) {
              throw ScriptThrow("QUELLMARK_LEASE_ROUTE_CHANGED");
            }
          }
          if (exact == 1) {
            // A recorded route that is still in the table while its adapter is missing is refused
            // rather than erased.
            const bool owner = r.at("underlay").get<bool>() ? underlayPresent : tunnelPresent;
            if (!owner) throw ScriptThrow("QUELLMARK_LEASE_ROUTE_UNOWNED");
            std::erase_if(s.routes, [&](const NetworkRoute& x) { return sameRoute(x, r); });
          }
        }
        if (NetworkAdapter* tun = byIndex(s, tunnelIndex)) {
          const std::vector<std::string> have = sortedUnique(tun->dnsServers);
          const std::vector<std::string> recorded =
              sortedUnique(lease.at("dns").get<std::vector<std::string>>());
          // Order and duplicates do not matter, as both lists are sorted and made unique. An empty
          // current list passes, so servers already cleared do not block a repeated clean-up.
          if (!have.empty() && have != recorded) throw ScriptThrow("QUELLMARK_LEASE_DNS_CHANGED");
          tun->dnsServers.clear();
          // The address to remove comes from the lease, not from the script's own value.
          const std::string ip = lease.at("tunnelIPv4").get<std::string>();
          std::erase_if(tun->addresses,
                        [&](const std::string& a) { return a.substr(0, a.find('/')) == ip; });
        }
      });
    } catch (const nlohmann::json::exception& e) {
      throw ScriptThrow(std::string("QUELLMARK_LEASE_INVALID: ") + e.what());
    }
    std::error_code ec;
    // The lease goes last, after the edit has succeeded, so a failed clean-up keeps its record for
    // another try. A file that has vanished meanwhile also counts as a failure.
    if (!fs::remove(c.leasePath, ec) || ec) {
      throw ScriptThrow("Cannot remove item " + c.leasePath.native());
    }
  }
  // Clear-DnsClientCache: nothing cached here.
  return 0;
}

}  // namespace qm::tools::powershell
