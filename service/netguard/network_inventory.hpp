// Two readers of the machine's network state.
//
// The native inventory: every adapter (also those that are down) with its
// addresses, their detection states and its DNS servers, and every route of
// both families, read with two IP Helper queries. The consistency controller
// takes the tunnel interface's snapshot from it, the network watcher a digest
// of the whole.
//
// The physical network report: the one physical network the machine is
// attached to, as the Network List Manager sees it through a PowerShell
// script; the answer of the pipe method "get_physical_network".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::platform {
class IpHelper;
}

namespace qm::netguard {

class powershellOutputRunner;

// IP_DAD_STATE of an address that is in use.
inline constexpr std::uint32_t kDadStatePreferred = 4;

struct nativeWindowsNetworkAdapter {
  std::uint64_t LUID = 0;
  std::string Alias;
  std::uint32_t Index = 0;
  std::uint32_t IPv6Index = 0;
  std::uint32_t Status = 0;  // operational status, 1 = up
  std::uint32_t IPv4Metric = 0;
  std::uint32_t IPv6Metric = 0;
  // "address/on-link prefix length", normalised.
  std::vector<std::string> Addresses;
  // Detection state of each entry of Addresses.
  std::map<std::string, std::uint32_t> AddressStates;
  std::vector<std::string> DNSServers;
};

struct nativeWindowsNetworkRoute {
  std::uint64_t LUID = 0;
  std::string Prefix;
  std::string NextHop;
  std::uint32_t Metric = 0;
};

// What the tunnel interface carries.
struct windowsNetworkSnapshot {
  bool InterfaceFound = false;  // it exists and is up
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> DNSServers;
  std::vector<std::string> Routes;
};

struct nativeWindowsNetworkInventory {
  std::vector<nativeWindowsNetworkAdapter> Adapters;
  std::vector<nativeWindowsNetworkRoute> Routes;

  // The interface whose alias equals `alias` ignoring case: its preferred
  // IPv4 addresses, DNS servers and route prefixes while it is up. Fails
  // with "network adapter identity is ambiguous" when two adapters match,
  // and "native adapter address is invalid" for an address that does not
  // parse.
  Result<windowsNetworkSnapshot> snapshot(std::string_view alias) const;
  // SHA-256 (lower-case hex) of the sorted "adapter:" and "route:" lines,
  // each a compact JSON record: any change of an adapter, address, state,
  // DNS server, metric or route changes it.
  Result<std::string> fingerprint() const;
};

// The whole inventory, or "read native network adapters: %w",
// "read native network routes: %w", "native route has an unsupported
// address family", or the context's error.
Result<nativeWindowsNetworkInventory> readNativeWindowsNetworkInventory(
    const Context& ctx, platform::IpHelper& ipHelper);

// ---- physical network report --------------------------------------------------------------

struct physicalNetworkIdentity {
  std::string id;     // canonical profile GUID
  std::string label;  // the profile's name; left out when empty
};

struct physicalNetworkCapabilities {
  bool internetValidationSupported = false;
  bool captivePortalDetectionSupported = false;
  bool monitoringSupported = false;
  bool wifiIdentitySupported = false;
  bool backgroundAutoConnectSupported = false;
};

struct physicalNetworkSnapshot {
  std::string Platform = "windows";
  std::string Type = "none";  // "wifi", "ethernet", "mobile" or "none"
  std::string AttachmentID;   // left out when empty
  bool HasIdentity = false;   // identity is null otherwise
  physicalNetworkIdentity Identity;
  bool Available = false;
  bool Validated = false;
  bool CaptivePortal = false;
  physicalNetworkCapabilities Capabilities;
};

// One record of the script's output.
struct windowsPhysicalNetworkCandidate {
  std::string profile_id;
  std::string adapter_id;
  std::string label;
  std::string type;
  bool internet = false;
};

// How long one report may take.
inline constexpr Duration kPhysicalNetworkTimeout = std::chrono::milliseconds(2500);

// The Network List Manager script.
std::string_view physicalNetworkScript();

// The report under a 2.5 s deadline derived from ctx; never fails.
physicalNetworkSnapshot readDefaultPhysicalNetwork(const Context& ctx);
physicalNetworkSnapshot readWindowsPhysicalNetwork(const Context& ctx,
                                                   powershellOutputRunner& runner);
physicalNetworkSnapshot decodeWindowsPhysicalNetwork(std::string_view output);
// Braces stripped from both ends and lower-cased; empty unless that is a
// GUID other than the all-zero one.
std::string canonicalNetworkGUID(std::string_view text);

// The report's wire form, keys in order.
nlohmann::ordered_json physicalNetworkJson(const physicalNetworkSnapshot& report);

}  // namespace qm::netguard
