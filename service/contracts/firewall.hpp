// The network protection contract: the firewall controller with its two
// optional inspectors, the kill-switch profile and the compiler that builds
// one from a parsed runtime bundle. The coordinator uses it; the firewall
// implementation provides it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/runtime/app_split_tunnel.hpp"
#include "service/runtime/runtime_bundle.hpp"

namespace qm::contracts {

// One rule of a kill-switch profile; the firewall backend expands it into
// filters per layer, address family and interface.
struct WFPFilterRule {
  // Filter weight inside its sublayer; 0 means the backend's default.
  std::uint64_t Weight = 0;
  std::string Name;
  // "allow" or "block"; the backend blocks only for "block", any case.
  std::string Action;
  // "out" or "in"; the backend uses the inbound layers only for "in", any case.
  std::string Direction;
  // "any", "tcp" or "udp".
  std::string Protocol;
  // "dns" for the DNS kill-switch sublayer; anything else is the main one.
  std::string Sublayer;
  // Executable the rule is limited to; empty for any application.
  std::string ApplicationID;
  // Addresses or CIDR prefixes; empty lists mean any.
  std::vector<std::string> LocalAddresses;
  std::vector<std::string> RemoteAddresses;
  // Decimal port texts; empty means any.
  std::vector<std::string> RemotePorts;
  // Set on the rules that must be bound to the tunnel interface.
  std::string InterfaceAlias;

  bool operator==(const WFPFilterRule&) const = default;
};

struct KillSwitchProfile {
  std::string EngineApplicationID;
  std::string TunnelInterfaceAlias;
  bool TunnelInterfaceRequired = false;
  std::vector<std::string> EndpointIPs;
  std::uint16_t EndpointPort = 0;
  std::vector<std::string> TunnelDNS;
  std::vector<WFPFilterRule> Rules;

  bool operator==(const KillSwitchProfile&) const = default;

  bool hasInterfaceScopedRules() const;
};

// The profile that can be installed while the tunnel adapter does not exist
// yet: every interface-scoped rule dropped (the others keep their order), no
// tunnel interface alias and none required.
KillSwitchProfile preTunnelProfile(const KillSwitchProfile& profile);

class FirewallController {
 public:
  virtual ~FirewallController() = default;
  // Installs the profile's rules.
  virtual Status Apply(const Context& ctx, const KillSwitchProfile& profile) = 0;
  // Removes every kill-switch rule that the service owns.
  virtual Status Remove(const Context& ctx) = 0;
};

// Optional: whether kill-switch rules owned by the service are installed.
class FirewallStateInspector {
 public:
  virtual ~FirewallStateInspector() = default;
  virtual Result<bool> Installed(const Context& ctx) = 0;
};

struct ProtectionInspection {
  bool complete = false;
  // Enabled kill-switch filters owned by the service.
  std::int64_t enabledFilters = 0;
};

// Optional: whether the installed owned rules form a complete kill switch.
class FirewallProtectionInspector {
 public:
  virtual ~FirewallProtectionInspector() = default;
  virtual Result<ProtectionInspection> InspectProtection(const Context& ctx) = 0;
};

// Apply and Remove succeed and change nothing; offers neither inspector.
class NoopFirewallController final : public FirewallController {
 public:
  Status Apply(const Context&, const KillSwitchProfile&) override { return {}; }
  Status Remove(const Context&) override { return {}; }
};

// Builds the kill-switch profile of a parsed bundle and the configuration's
// application rules; its failures are passed on unchanged by the callers.
using KillSwitchProfileCompiler =
    std::function<Result<KillSwitchProfile>(const desktopruntime::runtimeBundleEnvelope& envelope,
                                            const desktopruntime::AppSplitTunnelConfig& appRules)>;

}  // namespace qm::contracts
