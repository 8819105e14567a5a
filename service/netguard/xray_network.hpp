// The network side of an Xray session: the two forms of the engines'
// XrayNetworkConfigurator, and the waits for the tunnel adapter.
//
// Native TUN mode: the Xray core creates "quellmark0" itself; the native
// configurator only waits for it and holds the NRPT DNS lease of the session
// (one instance per session, from NewXraySession). The AmneziaWG adapter
// uses a second instance for a private profile's DNS.
//
// Legacy mode: tun2socks provides the adapter; two PowerShell scripts set
// its address and metric, the endpoint and split routes and its DNS
// servers, and undo exactly that. What the configure script changes is
// recorded first in the lease file "legacy-xray-network-lease.json" in the
// service's state directory, so a clean-up after a crash or a restart
// removes only what the service itself added.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.hpp"
#include "common/error/error.hpp"
#include "service/engine/network_configurator.hpp"

namespace qm::platform {
class IpHelper;
}

namespace qm::netguard {

class nrptLease;
class powerShellRunner;

inline constexpr std::string_view kLegacyXrayLeaseFileName = "legacy-xray-network-lease.json";
inline constexpr std::string_view kXrayTunnelInterfaceName = "quellmark0";

// ---- adapter waits --------------------------------------------------------------------------

// Looks the interface up by name every 250 ms until it is there (its index)
// or the limit has passed ("windows interface %q not found: %w"); a context
// that ends first returns its error.
Result<std::uint32_t> waitForWindowsInterface(const Context& ctx, platform::IpHelper& ipHelper,
                                              std::string_view name, Duration limit);
// The same until the look-up fails; "windows interface %q is still present
// after %s" after the limit.
Status waitForWindowsInterfaceAbsent(const Context& ctx, platform::IpHelper& ipHelper,
                                     std::string_view name, Duration limit);
// Up to 20 s for the adapter to appear, up to 10 s for it to go.
Status waitForXrayTunnelInterface(const Context& ctx, platform::IpHelper& ipHelper,
                                  std::string_view alias);
Status waitForXrayTunnelInterfaceAbsent(const Context& ctx, platform::IpHelper& ipHelper,
                                        std::string_view alias);

// ---- native TUN ---------------------------------------------------------------------------

class nativeXrayNetworkConfigurator final : public engine::XrayNetworkConfigurator,
                                            public engine::XraySessionFactory,
                                            public engine::XrayNetworkHealth {
 public:
  using LeaseStarter = std::function<Result<std::shared_ptr<nrptLease>>(
      const Context&, const std::vector<std::string>&)>;
  using InterfaceWait = std::function<Status(const Context&, std::string_view)>;

  // startPrivateLease may be empty: private profiles then take startLease.
  nativeXrayNetworkConfigurator(LeaseStarter startLease, LeaseStarter startPrivateLease,
                                InterfaceWait waitInterface);
  ~nativeXrayNetworkConfigurator() override;

  // Fails with "native NRPT lease already active" while a lease (or the
  // system DNS of a private profile) is held; otherwise waits for the
  // adapter, then holds a lease for the configuration's DNS servers, or,
  // for a private profile without DNS servers, leaves Windows DNS alone.
  Status ConfigureXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                       std::string_view interfaceName) override;
  // Releases the lease; a failed close keeps it for a later clean-up.
  Status CleanupXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                     std::string_view interfaceName) override;
  // A fresh instance with the same three functions and nothing held.
  std::shared_ptr<engine::XrayNetworkConfigurator> NewXraySession() override;
  // No error while the session's DNS arrangement holds; the lease's Err;
  // "native NRPT lease is absent" while nothing is held.
  Status XrayNetworkError() override;

 private:
  std::mutex mu_;  // over lease_ and systemDNS_; held across the waits of ConfigureXray
  std::shared_ptr<nrptLease> lease_;
  bool systemDNS_ = false;
  const LeaseStarter startLease_;
  const LeaseStarter startPrivateLease_;
  const InterfaceWait waitInterface_;
};

// The service's native configurator: NRPT leases through the PowerShell
// watchdog, the adapter wait over the IP Helper.
std::shared_ptr<nativeXrayNetworkConfigurator> newNativeXrayNetworkConfigurator(
    std::shared_ptr<platform::IpHelper> ipHelper);

// ---- legacy -------------------------------------------------------------------------------

class powerShellXrayNetworkConfigurator final : public engine::XrayNetworkConfigurator {
 public:
  using InterfaceWait = std::function<Status(const Context&, std::string_view)>;

  // runner may be empty ("xray network configurator requires a PowerShell
  // runner" at every call).
  powerShellXrayNetworkConfigurator(std::shared_ptr<powerShellRunner> runner,
                                    InterfaceWait waitInterface, std::filesystem::path leasePath);

  // Cleans up any earlier lease ("legacy xray network lease
  // reconciliation: %w"), waits for the adapter, then runs the configure
  // script; the runner's failure is returned unchanged.
  Status ConfigureXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                       std::string_view interfaceName) override;
  // Runs the clean-up script. An empty configuration removes a lease of
  // any session; otherwise a lease of another session is refused.
  Status CleanupXray(const Context& ctx, const desktopruntime::RuntimeConfig& cfg,
                     std::string_view interfaceName) override;

 private:
  std::shared_ptr<powerShellRunner> runner_;
  InterfaceWait waitInterface_;
  std::filesystem::path leasePath_;
};

// The service's legacy configurator over the production PowerShell runner.
std::shared_ptr<powerShellXrayNetworkConfigurator> newPowerShellXrayNetworkConfigurator(
    std::shared_ptr<powerShellRunner> runner, std::shared_ptr<platform::IpHelper> ipHelper);

// ---- scripts ------------------------------------------------------------------------------

// The lease file beside the service's state file.
std::filesystem::path legacyXrayNetworkLeasePath();
// "<first bootstrap IP or host>/32" when that is an IPv4 address, else "".
std::string xrayEndpointPrefix(const desktopruntime::RuntimeConfig& cfg);

// The script functions both legacy scripts carry, as statements.
std::vector<std::string> buildLegacyXrayLeaseHelpers(const std::filesystem::path& leasePath);
// Single-line scripts: statements joined by "; ".
std::string buildConfigureXrayNetworkScript(std::string_view alias,
                                            const desktopruntime::RuntimeConfig& cfg,
                                            const std::filesystem::path& leasePath);
std::string buildCleanupXrayNetworkScript(std::string_view alias,
                                          const desktopruntime::RuntimeConfig& cfg,
                                          const std::filesystem::path& leasePath);

}  // namespace qm::netguard
