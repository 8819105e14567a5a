// The IP Helper interface as the network protection uses it: the adapter
// list with names, index, LUID, status and addresses; the interface look-up
// by name; and interface rows.
//
// makeSimulatedIpHelper is the stand-in of this machine: one network model
// in "<sim>/network/adapters.json", read and rewritten whole under the lock
// file "<sim>/network/network.lock", so the service, tests and stand-in
// programs share it. SimulatedNetwork edits that model: adapters with their
// addresses, metric and DNS servers, and the IPv4 routing table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::platform {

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
  // The static DNS servers of the interface, in their order.
  std::vector<std::string> dnsServers{};

  bool operator==(const NetworkAdapter&) const = default;
};

// One IPv4 route of the routing table.
struct NetworkRoute {
  std::string prefix;  // destination with prefix length, "0.0.0.0/0"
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

 private:
  std::filesystem::path dir_;
};

}  // namespace qm::platform
