// The IP Helper interface as the network protection uses it: the adapter
// list with names, index, LUID, status and addresses; the interface look-up
// by name; interface entries and the per-family IP interface rows; unicast
// addresses; the forward table of both families; per-interface DNS servers
// and search domains; route and interface change notifications; and the DNS
// resolver cache flush.
//
// makeSimulatedIpHelper is the stand-in of this machine: one network model
// in "<sim>/network/adapters.json", read and rewritten whole under the lock
// file "<sim>/network/network.lock", so the service, tests and stand-in
// programs share it. SimulatedNetwork edits that model: adapters with their
// addresses, interface rows and DNS settings, and the routing table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/net/net.hpp"

namespace qm::platform {

// Address families as the IP Helper numbers them.
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

// The settings of an adapter's IP interface of one family (its
// MIB_IPINTERFACE_ROW) that are not kept elsewhere in NetworkAdapter.
struct IpFamilySettings {
  // Whether the adapter has an IP interface of this family at all.
  bool present = true;
  // The interface MTU; 0 follows the adapter's link MTU.
  std::uint32_t nlMtu = 0;
  // Whether the system picks the metric. For IPv4 this holds only while the
  // adapter's `metric` is 0 (a script that sets a metric turns it off).
  bool automaticMetric = true;
  // RouterDiscoveryBehavior: 0 disabled, 1 enabled, 2 from DHCP.
  std::uint32_t routerDiscovery = 1;
  std::uint32_t dadTransmits = 1;
  // DNS search domains of the family, in order.
  std::vector<std::string> dnsSearch{};

  bool operator==(const IpFamilySettings&) const = default;
};

struct NetworkAdapter {
  std::string adapterName;   // the GUID name, "{...}"
  std::string friendlyName;  // the alias ("quellmark0", "Ethernet")
  std::string description;
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  bool up = true;
  // Unicast addresses with their prefix length ("10.0.0.2/24").
  std::vector<std::string> addresses;
  // The IPv4 interface metric (0: automatic).
  std::uint32_t metric = 0;
  // The static IPv4 DNS servers of the interface, in their order.
  std::vector<std::string> dnsServers{};
  // The link MTU (GetIfEntry2).
  std::uint32_t mtu = 1500;
  // The IPv6 interface metric (0 while automatic) and DNS servers.
  std::uint32_t ipv6Metric = 0;
  std::vector<std::string> ipv6DnsServers{};
  // The rest of the IP interface rows of both families.
  IpFamilySettings ipv4{};
  IpFamilySettings ipv6{};
  // The duplicate-address-detection state (IP_DAD_STATE: 1 tentative,
  // 2 duplicate, 3 deprecated) of addresses that are not yet, or no longer,
  // preferred, keyed by their text in `addresses`; any other is preferred (4).
  std::map<std::string, std::uint32_t> dadStates{};

  bool operator==(const NetworkAdapter&) const = default;
};

// One route of the routing table (either family).
struct NetworkRoute {
  std::string prefix;  // destination with prefix length, "0.0.0.0/0", "::/0"
  std::uint32_t ifIndex = 0;
  std::string nextHop;  // "0.0.0.0" for an on-link route
  std::uint32_t metric = 0;

  bool operator==(const NetworkRoute&) const = default;
};

// The whole simulated network: adapters and the routing table.
struct NetworkState {
  std::vector<NetworkAdapter> adapters;
  std::vector<NetworkRoute> routes;
};

struct InterfaceRow {
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  std::string alias;
  bool up = true;
};

// IF_OPER_STATUS values.
inline constexpr std::uint32_t kIfOperStatusUp = 1;
inline constexpr std::uint32_t kIfOperStatusDown = 2;

// An interface entry (MIB_IF_ROW2) as far as the protection reads it.
struct IfRow2 {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  std::string alias;
  std::string description;
  std::uint32_t operStatus = kIfOperStatusUp;
  std::uint32_t mtu = 0;
};

// An IP interface row of one family (MIB_IPINTERFACE_ROW).
struct IpInterfaceRow {
  std::uint16_t family = kAfInet;
  std::uint64_t luid = 0;
  std::uint32_t index = 0;  // read only
  std::uint32_t nlMtu = 0;
  bool useAutomaticMetric = true;
  std::uint32_t metric = 0;
  std::uint32_t routerDiscoveryBehavior = 1;
  std::uint32_t dadTransmits = 1;
  bool connected = true;  // read only

  bool operator==(const IpInterfaceRow&) const = default;
};

// A unicast address of an interface (MIB_UNICASTIPADDRESS_ROW). The
// address's family selects the table; on creation the index is ignored.
struct UnicastAddressRow {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  net::Address address;
  std::uint8_t onLinkPrefixLength = 0;

  bool operator==(const UnicastAddressRow&) const = default;
};

// A route (MIB_IPFORWARD_ROW2). A route is known by its interface,
// destination and next hop; on creation the index is ignored.
struct IpForwardRow {
  std::uint64_t luid = 0;
  std::uint32_t index = 0;
  net::Prefix destination;
  net::Address nextHop;  // the family's unspecified address for on-link
  std::uint32_t metric = 0;

  bool operator==(const IpForwardRow&) const = default;
};

// DNS settings of an interface for one family (SetInterfaceDnsSettings);
// empty lists clear them.
struct InterfaceDnsSettings {
  std::vector<net::Address> servers;
  std::vector<std::string> searchDomains;
};

// MIB_NOTIFICATION_TYPE.
inline constexpr int kMibParameterNotification = 0;
inline constexpr int kMibAddInstance = 1;
inline constexpr int kMibDeleteInstance = 2;

// A change notification registration (NotifyRouteChange2,
// NotifyIpInterfaceChange). Cancel (CancelMibChangeNotify2) returns once no
// callback of it runs any more, so it must not be called from one of its
// own callbacks; destruction cancels.
class MibChangeNotification {
 public:
  virtual ~MibChangeNotification() = default;
  virtual Status Cancel() = 0;
};

// Callbacks run on a thread of the notification, one at a time; the row is
// the route or interface row that changed (after a change or an addition,
// before a deletion).
using RouteChangeCallback = std::function<void(const IpForwardRow& row, int notificationType)>;
using InterfaceChangeCallback =
    std::function<void(const IpInterfaceRow& row, int notificationType)>;

// GetAdaptersAddresses flags and families the protection passes.
inline constexpr std::uint32_t kAfUnspec = 0;
inline constexpr std::uint32_t kGaaFlagSkipAnycast = 0x2;
inline constexpr std::uint32_t kGaaFlagSkipMulticast = 0x4;
inline constexpr std::uint32_t kGaaFlagSkipDnsServer = 0x8;
inline constexpr std::uint32_t kGaaFlagIncludeAllInterfaces = 0x100;

// The answer of GetAdaptersAddresses: status 0 with the adapters, or
// ERROR_BUFFER_OVERFLOW (111) with the size the list needs.
struct AdaptersAnswer {
  std::uint32_t status = 0;
  std::uint32_t requiredSize = 0;
  std::vector<NetworkAdapter> adapters;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;
  // The adapters, in the system's order, when they fit in bufferSize bytes.
  // Fails only when the system cannot answer at all.
  virtual Result<AdaptersAnswer> GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags,
                                                      std::uint32_t bufferSize) = 0;
  // The index of the interface whose name is `name` (exact match); fails
  // with ERROR_NOT_FOUND (1168) otherwise.
  virtual Result<std::uint32_t> InterfaceIndexByName(std::string_view name) = 0;
  // The row of an interface (GetIfEntry2Ex); ERROR_FILE_NOT_FOUND (2) when
  // no interface has that index.
  virtual Result<InterfaceRow> GetIfEntry2Ex(std::uint32_t index) = 0;

  // The calls below fail with ERROR_NOT_SUPPORTED (50) unless an
  // implementation answers them, so a stand-in that serves only the adapter
  // list stays small.
  // The interface entry of a LUID; ERROR_FILE_NOT_FOUND (2) for none.
  virtual Result<IfRow2> GetIfEntry2(std::uint64_t luid);
  // The IP interface row of a family; ERROR_NOT_FOUND (1168) when the
  // interface has none of that family.
  virtual Result<IpInterfaceRow> GetIpInterfaceEntry(std::uint16_t family, std::uint64_t luid);
  // Writes NlMtu, the metric, router discovery and DAD transmits.
  virtual Status SetIpInterfaceEntry(const IpInterfaceRow& row);

  // The unicast addresses of the family (kAfUnspec: both), of all interfaces.
  virtual Result<std::vector<UnicastAddressRow>> GetUnicastIpAddressTable(std::uint16_t family);
  // ERROR_OBJECT_ALREADY_EXISTS (5010) when any interface holds the address;
  // ERROR_NOT_FOUND (1168) for an unknown interface or one without an IP
  // interface of the address's family.
  virtual Status CreateUnicastIpAddressEntry(const UnicastAddressRow& row);
  // ERROR_NOT_FOUND (1168) when the interface does not hold the address.
  virtual Status DeleteUnicastIpAddressEntry(const UnicastAddressRow& row);

  // The routes of the family (kAfUnspec: both), of all interfaces, in the
  // table's order.
  virtual Result<std::vector<IpForwardRow>> GetIpForwardTable2(std::uint16_t family);
  // ERROR_OBJECT_ALREADY_EXISTS (5010) for a route that exists;
  // ERROR_NOT_FOUND (1168) for an unknown interface.
  virtual Status CreateIpForwardEntry2(const IpForwardRow& row);
  // ERROR_NOT_FOUND (1168) for a route that does not exist.
  virtual Status DeleteIpForwardEntry2(const IpForwardRow& row);

  // Replaces the interface's DNS servers and search domains of the family.
  virtual Status SetInterfaceDnsSettings(std::uint64_t luid, std::uint16_t family,
                                         const InterfaceDnsSettings& settings);

  // Route changes of the family (kAfUnspec: both), without an initial
  // notification: a callback for every route added, deleted or changed by
  // any process.
  virtual Result<std::unique_ptr<MibChangeNotification>> NotifyRouteChange2(
      std::uint16_t family, RouteChangeCallback callback);
  // IP interface changes likewise: rows added, deleted, or changed
  // (parameter change: MTU, metric, router discovery, DAD, connection).
  virtual Result<std::unique_ptr<MibChangeNotification>> NotifyIpInterfaceChange(
      std::uint16_t family, InterfaceChangeCallback callback);

  // DnsFlushResolverCache of the DNS client.
  virtual Status DnsFlushResolverCache();
};

// The stand-in over "<simDir>/network/".
std::shared_ptr<IpHelper> makeSimulatedIpHelper(std::filesystem::path simDir);

// Edits the simulated network model; every change is one locked,
// whole-file rewrite.
class SimulatedNetwork {
 public:
  explicit SimulatedNetwork(std::filesystem::path simDir);

  Result<std::vector<NetworkAdapter>> adapters() const;
  // Adds the adapter, or replaces the one with the same index.
  Status putAdapter(const NetworkAdapter& adapter);
  // Removes the adapter and every route over it, as Windows does when an
  // interface goes away.
  Status removeAdapter(std::uint32_t index);
  Result<std::vector<NetworkRoute>> routes() const;
  Status putRoute(const NetworkRoute& route);
  // Adapters and routes as one consistent reading.
  Result<NetworkState> state() const;
  // One atomic change of adapters and routes: `change` sees the current
  // state and edits it; the model is written only when it succeeds.
  Status edit(const std::function<Status(NetworkState&)>& change);
  // The next `count` adapter-list calls report ERROR_BUFFER_OVERFLOW, each
  // with a larger required size (as when adapters keep appearing).
  Status forceBufferOverflows(std::uint32_t count);
  // How often the DNS resolver cache has been flushed.
  Result<std::uint64_t> dnsCacheFlushes() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace qm::platform
