/*
 * Sets up and removes the Windows network state an Xray tunnel needs, in two ways. The native
 * configurator waits for the adapter and then holds a DNS lease object until cleanup. The legacy
 * one runs PowerShell scripts built here, which record their intended changes in a lease file
 * before making them, so that a later cleanup, even after a crash, knows what to remove. Both wait
 * for the adapter through the same poll. A legacy configure runs the cleanup script first, then
 * waits, then runs the configure script; the two scripts share their helpers and the lease format.
 */
#include "service/netguard/xray_network.hpp"

#include <fmt/format.h>

#include "common/context/context.hpp"
#include "common/net/net.hpp"
#include "common/text/text.hpp"
#include "service/netguard/network_reconcile.hpp"
#include "service/netguard/nrpt_lease.hpp"
#include "service/netguard/powershell_quote.hpp"
#include "service/netguard/powershell_runner.hpp"
#include "service/platform/ip_helper.hpp"
#include "service/runtime/runtime_config.hpp"
#include "service/tunnel/persisted_state.hpp"
#include "service/tunnel/recovery.hpp"

namespace qm::netguard {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInterfacePoll = 250ms;
constexpr Duration kTunnelAppearLimit = 20s;
constexpr Duration kTunnelVanishLimit = 10s;

// Given to the adapter, recorded in the lease, and used by the configure script to leave the
// tunnel's own routes out when it looks for the machine's default route.
constexpr std::string_view kXrayTunnelIPv4 = "10.0.0.2";
// The next hop of both split routes. It lies in the same /24 as the tunnel address, so Windows can
// reach it directly on the tunnel interface.
constexpr std::string_view kTunnelGatewayIPv4 = "10.0.0.1";
constexpr std::string_view kTunnelIPv4Mask = "255.255.255.0";
const std::vector<std::string> kSplitPrefixes = {"0.0.0.0/1", "128.0.0.0/1"};
// What the configure script throws when no default route leads anywhere but
// through the tunnel: the machine has no network.
constexpr std::string_view kNoUnderlayDefaultRoute =
    "No non-Xray IPv4 default route is available before Xray route install";

// Single values that become script variables pass through here, lists through quotePowerShellList.
// The alias and the session ID come from the caller, so they must reach PowerShell as literals and
// not as script text.
std::string q(std::string_view v) {
  return quotePowerShellString(v);
}

// The preference must come first: from there on a failing cmdlet ends the script instead of
// letting it run on to its "exit 0". It does not cover the exit codes of route.exe and netsh.exe,
// which Invoke-NativeCommand checks itself.
std::vector<std::string> preamble(std::string_view alias) {
  return {"$ErrorActionPreference = 'Stop'", "$tunnelAlias = " + q(alias),
          "$tunnelIPv4 = " + q(kXrayTunnelIPv4)};
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
  for (std::string& s : more) to.push_back(std::move(s));
}

}  // namespace

// ---- adapter waits --------------------------------------------------------------------------

namespace {

// The one poll behind both adapter waits: looks the interface up every 250 ms
// until `done` makes an answer of the look-up, the limit has passed (then
// `overdue` makes the error of the last look-up) or the context ends (its
// error). The waits differ only in which look-up ends them and what they say.
template <class R, class Done, class Overdue>
R pollInterfaceLookup(const Context& ctx, platform::IpHelper& ipHelper, std::string_view name,
                      Duration limit, Done done, Overdue overdue) {
  // The look-up comes before the deadline test, so even a zero limit gets one look-up, and an
  // answer found late still counts. With a 20 s limit and instant look-ups, the one at 20 s is
  // still followed by a sleep, because the test is strictly greater; the one at 20.25 s ends the
  // wait.
  const TimePoint deadline = ctx.clock().now() + limit;
  for (;;) {
    const Result<std::uint32_t> index = ipHelper.InterfaceIndexByName(name);
    // The optional is separate from R because R can itself hold an error: nullopt means poll
    // again, while a value of either kind ends the wait.
    if (std::optional<R> answer = done(index)) return std::move(*answer);
    if (ctx.clock().now() > deadline) return overdue(index);
    // Cancelling the context ends the wait with the context's error, not with the overdue message.
    if (auto st = sleep(ctx, kInterfacePoll); !st) return fail(st.error());
  }
}

}  // namespace

// Any look-up error means "not there yet", so an error is never returned early; the last one is
// wrapped into the timeout message.
Result<std::uint32_t> waitForWindowsInterface(const Context& ctx, platform::IpHelper& ipHelper,
                                              std::string_view name, Duration limit) {
  using Found = Result<std::uint32_t>;
  return pollInterfaceLookup<Found>(
      ctx, ipHelper, name, limit,
      [](const Found& index) { return index ? std::optional<Found>(*index) : std::nullopt; },
      [name](const Found& index) -> Found {
        return fail(wrapf(index.error(), "windows interface {} not found: {}", text::quote(name),
                          index.error()));
      });
}

Status waitForWindowsInterfaceAbsent(const Context& ctx, platform::IpHelper& ipHelper,
                                     std::string_view name, Duration limit) {
  // The reverse of the wait above: a failed look-up is the success case, and a found index keeps
  // the poll going.
  return pollInterfaceLookup<Status>(
      ctx, ipHelper, name, limit,
      [](const Result<std::uint32_t>& index) {
        return index ? std::nullopt : std::optional<Status>(Status{});
      },
      [name, limit](const Result<std::uint32_t>&) -> Status {
        return fail(errorf("windows interface {} is still present after {}", text::quote(name),
                           text::formatDuration(limit)));
      });
}

// The adapter's index is dropped, since the configurators need to know only that it exists.
Status waitForXrayTunnelInterface(const Context& ctx, platform::IpHelper& ipHelper,
                                  std::string_view alias) {
  auto found = waitForWindowsInterface(ctx, ipHelper, alias, kTunnelAppearLimit);
  if (!found) return fail(found.error());
  return {};
}

Status waitForXrayTunnelInterfaceAbsent(const Context& ctx, platform::IpHelper& ipHelper,
                                        std::string_view alias) {
  return waitForWindowsInterfaceAbsent(ctx, ipHelper, alias, kTunnelVanishLimit);
}

// ---- native TUN ---------------------------------------------------------------------------

nativeXrayNetworkConfigurator::nativeXrayNetworkConfigurator(LeaseStarter startLease,
                                                             LeaseStarter startPrivateLease,
                                                             InterfaceWait waitInterface)
    : startLease_(std::move(startLease)),
      startPrivateLease_(std::move(startPrivateLease)),
      waitInterface_(std::move(waitInterface)) {}

nativeXrayNetworkConfigurator::~nativeXrayNetworkConfigurator() = default;

// The mutex is held through the adapter wait and the lease start, so a cleanup or a status query
// on the same object waits until this call has finished.
Status nativeXrayNetworkConfigurator::ConfigureXray(const Context& ctx,
                                                    const desktopruntime::RuntimeConfig& cfg,
                                                    std::string_view interfaceName) {
  std::lock_guard lock(mu_);
  // One configurator serves one set-up at a time. Replacing lease_ here would lose the object that
  // CleanupXray has to close, so a cleanup must come first, also after a set-up that left DNS to
  // the system.
  if (lease_ || systemDNS_) return fail("native NRPT lease already active");
  // Waits before anything is taken, so a timeout leaves nothing to undo.
  if (waitInterface_) {
    if (auto st = waitInterface_(ctx, interfaceName); !st) return st;
  }
  const bool privateProfile = cfg.IsPrivateProfile();
  // With no servers of its own a private profile keeps the system's DNS. The flag marks the set-up
  // as active although there is no lease; without it XrayNetworkError would report a missing
  // lease.
  if (privateProfile && cfg.DNS.Servers.empty()) {
    systemDNS_ = true;
    return {};
  }
  // A private profile falls back to the ordinary starter when no private one was supplied.
  const LeaseStarter& start =
      privateProfile && startPrivateLease_ ? startPrivateLease_ : startLease_;
  if (!start) return fail("native NRPT lease starter is not configured");
  auto lease = start(ctx, cfg.DNS.Servers);
  if (!lease) return fail(lease.error());
  // Stored only on success, so after a failed start the object is still unconfigured and
  // ConfigureXray can be called again.
  lease_ = std::move(*lease);
  return {};
}

Status nativeXrayNetworkConfigurator::CleanupXray(const Context& ctx,
                                                  const desktopruntime::RuntimeConfig&,
                                                  std::string_view) {
  std::lock_guard lock(mu_);
  systemDNS_ = false;
  // Nothing to close is a success, so cleanup may be repeated or called before any set-up.
  if (!lease_) return {};
  // When closing fails the lease is kept: a later cleanup can try again, and ConfigureXray goes on
  // refusing until one succeeds.
  if (auto st = lease_->Close(ctx); !st) return st;
  lease_.reset();
  return {};
}

// The new object shares the starters and the wait but begins with no lease and no flag, so one
// session's cleanup cannot close another session's lease.
std::shared_ptr<engine::XrayNetworkConfigurator> nativeXrayNetworkConfigurator::NewXraySession() {
  return std::make_shared<nativeXrayNetworkConfigurator>(startLease_, startPrivateLease_,
                                                         waitInterface_);
}

// Healthy means either system DNS by choice or a lease that reports no error. Before a set-up and
// after a cleanup there is neither, and that is an error too.
Status nativeXrayNetworkConfigurator::XrayNetworkError() {
  std::lock_guard lock(mu_);
  if (systemDNS_) return {};
  if (lease_) {
    if (Error err = lease_->Err()) return fail(err);
    return {};
  }
  return fail("native NRPT lease is absent");
}

std::shared_ptr<nativeXrayNetworkConfigurator> newNativeXrayNetworkConfigurator(
    std::shared_ptr<platform::IpHelper> ipHelper) {
  return std::make_shared<nativeXrayNetworkConfigurator>(
      &startNRPTLease, &startPrivateNRPTLease,
      [ipHelper](const Context& ctx, std::string_view alias) {
        return waitForXrayTunnelInterface(ctx, *ipHelper, alias);
      });
}

// ---- legacy -------------------------------------------------------------------------------

powerShellXrayNetworkConfigurator::powerShellXrayNetworkConfigurator(
    std::shared_ptr<powerShellRunner> runner, InterfaceWait waitInterface,
    std::filesystem::path leasePath)
    : runner_(std::move(runner)),
      waitInterface_(std::move(waitInterface)),
      leasePath_(std::move(leasePath)) {}

// The first cleanup gets a default RuntimeConfig: its empty session ID switches off the script's
// session check, though the lease must still name the same alias. It runs before the adapter wait
// because the old lease has to go whether or not the new adapter is up.
Status powerShellXrayNetworkConfigurator::ConfigureXray(const Context& ctx,
                                                        const desktopruntime::RuntimeConfig& cfg,
                                                        std::string_view interfaceName) {
  if (!runner_) return fail("xray network configurator requires a PowerShell runner");
  // Every configure starts from a clean state: a lease left by a crash is
  // undone first, whatever session wrote it.
  if (auto st = runner_->Run(ctx, buildCleanupXrayNetworkScript(
                                      interfaceName, desktopruntime::RuntimeConfig{}, leasePath_));
      !st) {
    // Going on would be pointless: Save-QuellmarkLease refuses to write while a lease file exists.
    return fail(wrapf(st.error(), "legacy xray network lease reconciliation: {}", st.error()));
  }
  if (waitInterface_) {
    if (auto st = waitInterface_(ctx, interfaceName); !st) return st;
  }
  auto configured =
      runner_->Run(ctx, buildConfigureXrayNetworkScript(interfaceName, cfg, leasePath_));
  // The script reports its failure only as thrown text, so the cause is recognised by searching
  // for it. The script throws this same constant, which keeps the two in step.
  if (!configured && configured.error().text().find(kNoUnderlayDefaultRoute) != std::string::npos) {
    // A missing network, not a fault of the tunnel's routes: said so with
    // the network's own code, so that the person is told to get online
    // rather than to pick another server. Retried no more than any other
    // failed engine start.
    const Error err = configured.error();
    return fail(tunnel::reconnectError(kNetworkUnavailable, err.text(), false).withCause(err));
  }
  // Other failures pass through unchanged. If the script failed after writing its lease, the file
  // stays behind for CleanupXray or the next ConfigureXray to work from.
  return configured;
}

Status powerShellXrayNetworkConfigurator::CleanupXray(const Context& ctx,
                                                      const desktopruntime::RuntimeConfig& cfg,
                                                      std::string_view interfaceName) {
  if (!runner_) return fail("xray network configurator requires a PowerShell runner");
  // Here the real session ID goes in, so a lease written by another session makes the script throw
  // and is left in place.
  return runner_->Run(ctx, buildCleanupXrayNetworkScript(interfaceName, cfg, leasePath_));
}

std::shared_ptr<powerShellXrayNetworkConfigurator> newPowerShellXrayNetworkConfigurator(
    std::shared_ptr<powerShellRunner> runner, std::shared_ptr<platform::IpHelper> ipHelper) {
  return std::make_shared<powerShellXrayNetworkConfigurator>(
      std::move(runner),
      [ipHelper](const Context& ctx, std::string_view alias) {
        return waitForXrayTunnelInterface(ctx, *ipHelper, alias);
      },
      legacyXrayNetworkLeasePath());
}

// ---- scripts ------------------------------------------------------------------------------

std::filesystem::path legacyXrayNetworkLeasePath() {
  // Lies beside the persisted state file. The script does not create that directory:
  // Save-QuellmarkLease throws when it is missing.
  return tunnel::defaultStateFilePath().parent_path() / std::string(kLegacyXrayLeaseFileName);
}

std::string xrayEndpointPrefix(const desktopruntime::RuntimeConfig& cfg) {
  const std::string& endpoint =
      cfg.Server.BootstrapIPs.empty() ? cfg.Server.Host : cfg.Server.BootstrapIPs.front();
  auto addr = net::Address::parse(endpoint);
  if (!addr || !addr->is4()) return "";
  return addr->toString() + "/32";
}

// Both scripts include these helpers, so they agree on the lease path and on what counts as the
// same route: equal prefix, interface index, next hop and metric. Invoke-NativeCommand switches
// the error preference to Continue while a program runs, since under Stop a line on stderr could
// end the script even though the program succeeded. It then restores the preference and judges by
// the exit code, throwing on a non-zero one unless IgnoreFailure is set.
std::vector<std::string> buildLegacyXrayLeaseHelpers(const std::filesystem::path& leasePath) {
  // Save-QuellmarkLease writes a temporary file in the same directory and then moves it into
  // place, so a crash during the write cannot leave half a lease under the real name. Adapters are
  // checked by index together with GUID, because Windows may give a freed index to another
  // adapter. Each element must be a complete statement, as the builders join them with semicolons.
  return {
      "function Invoke-NativeCommand { param([string]$FilePath, [string[]]$Arguments, "
      "[switch]$IgnoreFailure) $previousPreference = $ErrorActionPreference; "
      "$ErrorActionPreference = 'Continue'; try { $lines = @(& $FilePath @Arguments 2>&1 | "
      "ForEach-Object { [string]$_ }); $exitCode = $LASTEXITCODE } finally { "
      "$ErrorActionPreference = $previousPreference }; if ($null -eq $exitCode) { $exitCode = 0 "
      "}; $output = $lines -join [Environment]::NewLine; if (-not $IgnoreFailure -and $exitCode "
      "-ne 0) { throw ('{0} {1} failed with exit code {2}: {3}' -f $FilePath, ($Arguments -join "
      "' '), $exitCode, $output.Trim()) }; return $output }",
      "function Invoke-RouteExe { param([string[]]$Arguments, [switch]$IgnoreFailure) "
      "Invoke-NativeCommand -FilePath 'route.exe' -Arguments $Arguments "
      "-IgnoreFailure:$IgnoreFailure }",
      "function Invoke-NetshExe { param([string[]]$Arguments, [switch]$IgnoreFailure) "
      "Invoke-NativeCommand -FilePath 'netsh.exe' -Arguments $Arguments "
      "-IgnoreFailure:$IgnoreFailure }",
      "$quellmarkLeasePath = " + q(leasePath.native()),
      "function Read-QuellmarkLease { if (-not (Test-Path -LiteralPath $quellmarkLeasePath "
      "-PathType Leaf)) { return $null }; return (Get-Content -LiteralPath $quellmarkLeasePath "
      "-Raw -Encoding UTF8 | ConvertFrom-Json) }",
      "function Save-QuellmarkLease { param($Lease) $leaseDir = Split-Path -Parent "
      "$quellmarkLeasePath; if (-not (Test-Path -LiteralPath $leaseDir -PathType Container)) { "
      "throw 'QUELLMARK_LEASE_DIR_MISSING' }; if (Test-Path -LiteralPath $quellmarkLeasePath) { "
      "throw 'QUELLMARK_LEASE_ALREADY_ACTIVE' }; $leaseTemp = $quellmarkLeasePath + '.tmp.' + "
      "[guid]::NewGuid().ToString('N'); try { $leaseJson = $Lease | ConvertTo-Json -Compress "
      "-Depth 6; [System.IO.File]::WriteAllText($leaseTemp, $leaseJson, (New-Object "
      "System.Text.UTF8Encoding($false))); Move-Item -LiteralPath $leaseTemp -Destination "
      "$quellmarkLeasePath } finally { Remove-Item -LiteralPath $leaseTemp -Force -ErrorAction "
      "SilentlyContinue } }",
      "function Get-QuellmarkAdapter { param([string]$Alias) Get-NetAdapter -IncludeHidden "
      "-ErrorAction SilentlyContinue | Where-Object { $_.Name -eq $Alias } | Select-Object "
      "-First 1 }",
      "function Get-QuellmarkAdapterByIndex { param([int]$IfIndex) Get-NetAdapter "
      "-IncludeHidden -ErrorAction SilentlyContinue | Where-Object { $_.ifIndex -eq $IfIndex } "
      "| Select-Object -First 1 }",
      "function Get-QuellmarkRoute { param($Route) @(Get-NetRoute -AddressFamily IPv4 "
      "-ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -eq $Route.prefix "
      "-and $_.InterfaceIndex -eq $Route.ifIndex -and $_.NextHop -eq $Route.nextHop -and "
      "$_.RouteMetric -eq $Route.metric }) }",
      "function Assert-QuellmarkLeaseAdapter { param([int]$IfIndex, [string]$Guid) $adapter = "
      "Get-QuellmarkAdapterByIndex -IfIndex $IfIndex; if ($null -eq $adapter -or "
      "[string]$adapter.InterfaceGuid -cne $Guid) { throw 'QUELLMARK_LEASE_INTERFACE_CHANGED' } "
      "}",
      "function Assert-QuellmarkRouteVacant { param([string]$Prefix) if (@(Get-NetRoute "
      "-AddressFamily IPv4 -DestinationPrefix $Prefix -ErrorAction SilentlyContinue).Count -gt "
      "0) { throw 'QUELLMARK_LEASE_ROUTE_CONFLICT' } }",
  };
}

// Builds the script that sends IPv4 traffic into the tunnel. The order matters: everything that
// can be checked is checked first, then the lease is written, and only then does the system
// change, so an interrupted run leaves a record of what to undo. The /32 endpoint route goes in
// before the /1 split routes; without it, packets to the server would match a split route and loop
// back into the tunnel. Any route already present for one of the three prefixes stops the script
// before the lease is written.
std::string buildConfigureXrayNetworkScript(std::string_view alias,
                                            const desktopruntime::RuntimeConfig& cfg,
                                            const std::filesystem::path& leasePath) {
  // Must stay first, since the later parts use $tunnelAlias and $tunnelIPv4 and rely on the error
  // preference it sets.
  std::vector<std::string> s = preamble(alias);
  s.push_back("$tunnelGatewayIPv4 = " + q(kTunnelGatewayIPv4));
  s.push_back("$tunnelIPv4Mask = " + q(kTunnelIPv4Mask));
  // PowerShell defines a function when execution reaches its definition, so the helpers have to
  // precede the steps that call them.
  append(s, buildLegacyXrayLeaseHelpers(leasePath));
  append(
      s,
      {
          "function Get-IPv4Interfaces { $netshText = Invoke-NetshExe -Arguments "
          "@('interface','ipv4','show','interfaces'); foreach ($line in ($netshText -split "
          "'\\r?\\n')) { if ($line -match "
          "'^\\s*(\\d+)\\s+(\\d+)\\s+(\\d+)\\s+(\\S+)\\s+(.+?)\\s*$') "
          "{ [pscustomobject]@{ Index = [int]$Matches[1]; Metric = [int]$Matches[2]; Mtu = "
          "[long]$Matches[3]; State = $Matches[4]; Name = $Matches[5] } } } }",
          "function Convert-MaskToPrefixLength { param([string]$Mask) $bits = 0; foreach ($octet "
          "in "
          "$Mask.Split('.')) { $value = [int]$octet; while ($value -gt 0) { $bits += $value -band "
          "1; "
          "$value = $value -shr 1 } }; return $bits }",
          "function Get-IPv4Routes { $routeText = Invoke-RouteExe -Arguments @('PRINT','-4'); "
          "foreach "
          "($line in ($routeText -split '\\r?\\n')) { if ($line -match "
          "'^\\s*(\\d{1,3}(?:\\.\\d{1,3}){3})\\s+(\\d{1,3}(?:\\.\\d{1,3}){3})\\s+(\\S+(?:\\s+\\S+)?"
          ")"
          "\\s+(\\d{1,3}(?:\\.\\d{1,3}){3})\\s+(\\d+)\\s*$') { $gateway = $Matches[3]; if "
          "($gateway "
          "-eq 'On-link' -or $gateway -eq 'Onlink' -or $gateway -match "
          "'^\xD0\x92\\s+\xD0\xBA\xD0\xB0\xD0\xBD\xD0\xB0\xD0\xBB\xD0\xB5$') { $gateway = "
          "'0.0.0.0' "
          "}; [pscustomobject]@{ prefix = $Matches[1] + '/' + (Convert-MaskToPrefixLength -Mask "
          "$Matches[2]); gateway = $gateway; iface = $Matches[4]; metric = [int]$Matches[5] } } } "
          "}",
          "function Get-InterfaceDnsServers { param([string]$Alias) @(Get-DnsClientServerAddress "
          "-InterfaceAlias $Alias -AddressFamily IPv4 -ErrorAction SilentlyContinue | "
          "ForEach-Object { $_.ServerAddresses } | Where-Object { $_ } | Sort-Object) }",
          "$xrayEndpointPrefix = " + q(xrayEndpointPrefix(cfg)),
          "$tunnelDnsServers = " + quotePowerShellList(cfg.DNS.Servers, /*alwaysArray=*/true),
          "$leaseSessionId = " + q(cfg.SessionID),
          "$splitPrefixes = " + quotePowerShellList(kSplitPrefixes, /*alwaysArray=*/true),
          // 1. The adapter as netsh lists it, for up to 20 s.
          "$adapterDeadline = (Get-Date).AddSeconds(20); $netshInterface = $null; while ($true) { "
          "$netshInterface = Get-IPv4Interfaces | Where-Object { $_.Name -eq $tunnelAlias } | "
          "Select-Object -First 1; if ($null -ne $netshInterface) { break }; if ((Get-Date) -ge "
          "$adapterDeadline) { throw \"Xray TUN adapter not found: $tunnelAlias\" }; Start-Sleep "
          "-Milliseconds 250 }",
          // 2. The adapter query must agree with netsh.
          "$tunnelAdapter = Get-QuellmarkAdapter -Alias $tunnelAlias; if ($null -eq $tunnelAdapter "
          "-or $tunnelAdapter.ifIndex -ne $netshInterface.Index) { throw "
          "'QUELLMARK_LEASE_TUNNEL_UNAVAILABLE' }; $tunnelIfIndex = [int]$tunnelAdapter.ifIndex",
          // 3. The default route the tunnel must not capture.
          "$defaultRoutes = @(Get-IPv4Routes | Where-Object { $_.prefix -eq '0.0.0.0/0' -and "
          "$_.iface -ne $tunnelIPv4 } | Sort-Object metric); $defaultRoute = $defaultRoutes | "
          "Where-Object { $_.gateway -ne '0.0.0.0' } | Select-Object -First 1; if ($null -eq "
          "$defaultRoute) { $defaultRoute = $defaultRoutes | Select-Object -First 1 }; if ($null "
          "-eq $defaultRoute) { throw '" +
              std::string(kNoUnderlayDefaultRoute) + "' }",
          // 4-5. The one physical interface that carries it.
          "$underlayIndexes = @(Get-NetIPAddress -AddressFamily IPv4 -IPAddress "
          "$defaultRoute.iface "
          "-ErrorAction SilentlyContinue | Where-Object { $_.InterfaceIndex -ne $tunnelIfIndex } | "
          "Select-Object -ExpandProperty InterfaceIndex -Unique); if ($underlayIndexes.Count -ne "
          "1) "
          "{ throw 'QUELLMARK_UNDERLAY_INTERFACE_AMBIGUOUS' }; $underlayIfIndex = "
          "[int]$underlayIndexes[0]; $underlayAdapter = Get-QuellmarkAdapterByIndex -IfIndex "
          "$underlayIfIndex; if ($null -eq $underlayAdapter -or "
          "[string]$underlayAdapter.InterfaceGuid "
          "-eq [string]$tunnelAdapter.InterfaceGuid) { throw "
          "'QUELLMARK_UNDERLAY_INTERFACE_UNAVAILABLE' }",
          // 6. How the tunnel's DNS servers are set.
          "if ($tunnelDnsServers.Count -gt 0) { $expectedDnsServers = @($tunnelDnsServers | "
          "Sort-Object); function Set-InterfaceDnsServers { Invoke-NetshExe -Arguments "
          "@('interface','ipv4','delete','dnsservers',$tunnelAlias,'all') -IgnoreFailure | "
          "Out-Null; "
          "Invoke-NetshExe -Arguments "
          "@('interface','ipv4','set','dnsservers',$tunnelAlias,'static',$tunnelDnsServers[0],"
          "'primary') | Out-Null; for ($i = 1; $i -lt $tunnelDnsServers.Count; $i++) { "
          "Invoke-NetshExe -Arguments "
          "@('interface','ipv4','add','dnsservers',$tunnelAlias,$tunnelDnsServers[$i],('index=' + "
          "($i + 1))) | Out-Null } } }",
          // 7. The lease first, then the address, the metric and the endpoint route.
          "if ([string]::IsNullOrEmpty($xrayEndpointPrefix)) { throw 'Xray TUN route configuration "
          "requires an IPv4 selected endpoint/bootstrap IP for loop prevention before installing "
          "split default routes' }; $endpointIPv4 = $xrayEndpointPrefix.Substring(0, "
          "$xrayEndpointPrefix.Length - 3); $endpointNextHop = [string]$defaultRoute.gateway; if "
          "([string]::IsNullOrWhiteSpace($endpointNextHop)) { $endpointNextHop = '0.0.0.0' }; "
          "Assert-QuellmarkRouteVacant -Prefix $xrayEndpointPrefix; foreach ($splitPrefix in "
          "$splitPrefixes) { Assert-QuellmarkRouteVacant -Prefix $splitPrefix }; $lease = "
          "[ordered]@{ version = 1; sessionId = $leaseSessionId; alias = $tunnelAlias; tunnelGuid "
          "= "
          "[string]$tunnelAdapter.InterfaceGuid; tunnelIfIndex = $tunnelIfIndex; underlayGuid = "
          "[string]$underlayAdapter.InterfaceGuid; underlayIfIndex = $underlayIfIndex; tunnelIPv4 "
          "= "
          "$tunnelIPv4; dns = @($tunnelDnsServers); routes = @([ordered]@{ prefix = "
          "$xrayEndpointPrefix; ifIndex = $underlayIfIndex; nextHop = $endpointNextHop; metric = "
          "1; "
          "underlay = $true }, [ordered]@{ prefix = $splitPrefixes[0]; ifIndex = $tunnelIfIndex; "
          "nextHop = $tunnelGatewayIPv4; metric = 1; underlay = $false }, [ordered]@{ prefix = "
          "$splitPrefixes[1]; ifIndex = $tunnelIfIndex; nextHop = $tunnelGatewayIPv4; metric = 1; "
          "underlay = $false }) }; Save-QuellmarkLease -Lease $lease; Set-NetIPInterface "
          "-InterfaceIndex $tunnelIfIndex -AddressFamily IPv4 -DadTransmits 0 -PolicyStore "
          "ActiveStore; Invoke-NetshExe -Arguments "
          "@('interface','ipv4','set','address',$tunnelAlias,'static',$tunnelIPv4,$tunnelIPv4Mask,"
          "'none','store=active') | Out-Null; Invoke-NetshExe -Arguments "
          "@('interface','ipv4','set','interface',$tunnelAlias,'metric=1','store=active') | "
          "Out-Null; Invoke-RouteExe -Arguments "
          "@('ADD',$endpointIPv4,'MASK','255.255.255.255',$endpointNextHop,'METRIC','1','IF',"
          "[string]$underlayIfIndex) | Out-Null; if (@(Get-QuellmarkRoute -Route "
          "$lease.routes[0]).Count -ne 1) { throw 'QUELLMARK_ENDPOINT_ROUTE_NOT_APPLIED' }",
          // 8. The split default routes into the tunnel.
          "Invoke-RouteExe -Arguments "
          "@('ADD','0.0.0.0','MASK','128.0.0.0',$tunnelGatewayIPv4,'METRIC','1','IF',"
          "[string]$tunnelIfIndex) | Out-Null; Invoke-RouteExe -Arguments "
          "@('ADD','128.0.0.0','MASK','128.0.0.0',$tunnelGatewayIPv4,'METRIC','1','IF',"
          "[string]$tunnelIfIndex) | Out-Null; if (@(Get-QuellmarkRoute -Route "
          "$lease.routes[1]).Count -ne 1 -or @(Get-QuellmarkRoute -Route $lease.routes[2]).Count "
          "-ne 1) { throw 'QUELLMARK_SPLIT_ROUTES_NOT_APPLIED' }",
          // 9. The DNS servers, until Windows reports them.
          "if ($tunnelDnsServers.Count -gt 0) { Set-InterfaceDnsServers; $dnsDeadline = "
          "(Get-Date).AddSeconds(12); $observedDnsServers = @(Get-InterfaceDnsServers -Alias "
          "$tunnelAlias); while (($observedDnsServers -join ',') -ne ($expectedDnsServers -join "
          "',')) { if ((Get-Date) -ge $dnsDeadline) { throw ('DNS servers did not converge on ' + "
          "$tunnelAlias + ' (observed=' + ($observedDnsServers -join ',') + ' expected=' + "
          "($expectedDnsServers -join ',') + ')') }; Start-Sleep -Milliseconds 500; "
          "Set-InterfaceDnsServers; $observedDnsServers = @(Get-InterfaceDnsServers -Alias "
          "$tunnelAlias) } }",
          "exit 0",
      });
  // Everything ends up on one line, so a PowerShell "#" comment in any part would swallow all that
  // follows it. The DNS step compares sorted lists, so the order Windows reports does not matter;
  // it sets the servers again every 500 ms and throws after about 12 s. The closing "exit 0" is
  // reached only if nothing threw, and it overrides an exit code left by a netsh call whose
  // failure was tolerated.
  return text::joinStrings(s, "; ");
}

// Builds the script that undoes what a lease records. Without a lease file it only flushes the DNS
// cache, so it can be run at any time. Steps 1 to 3 throw before anything is removed. The lease
// file goes last: if a run stops halfway, the next one finds the same record and passes over the
// routes already gone. An empty session ID in cfg accepts a lease of any session.
std::string buildCleanupXrayNetworkScript(std::string_view alias,
                                          const desktopruntime::RuntimeConfig& cfg,
                                          const std::filesystem::path& leasePath) {
  // The alias set here is compared with the lease's by -cne, which is case-sensitive, so the
  // caller must spell it exactly as it did for the configure script.
  std::vector<std::string> s = preamble(alias);
  append(s, buildLegacyXrayLeaseHelpers(leasePath));
  append(
      s,
      {
          "$expectedSessionId = " + q(cfg.SessionID),
          "$lease = Read-QuellmarkLease",
          "if ($null -ne $lease) { "
          // 1. The lease must be ours and whole.
          "if ($lease.version -ne 1 -or $lease.alias -cne $tunnelAlias -or @($lease.routes).Count "
          "-ne 3) { throw 'QUELLMARK_LEASE_INVALID' }; "
          // 2. Of this session, unless any session's lease is to go.
          "if (-not [string]::IsNullOrEmpty($expectedSessionId) -and $lease.sessionId -cne "
          "$expectedSessionId) { throw 'QUELLMARK_LEASE_SESSION_CHANGED' }; "
          // 3. The recorded adapters, when present, must still be those adapters.
          "$leaseTunnel = Get-QuellmarkAdapterByIndex -IfIndex $lease.tunnelIfIndex; if ($null -ne "
          "$leaseTunnel -and [string]$leaseTunnel.InterfaceGuid -cne $lease.tunnelGuid) { throw "
          "'QUELLMARK_LEASE_TUNNEL_IDENTITY_CHANGED' }; $leaseUnderlay = "
          "Get-QuellmarkAdapterByIndex "
          "-IfIndex $lease.underlayIfIndex; if ($null -ne $leaseUnderlay -and "
          "[string]$leaseUnderlay.InterfaceGuid -cne $lease.underlayGuid) { throw "
          "'QUELLMARK_LEASE_UNDERLAY_IDENTITY_CHANGED' }; "
          // 4. Exactly the recorded routes go; vanished ones are passed over.
          "foreach ($route in @($lease.routes)) { $exactRoutes = @(Get-QuellmarkRoute -Route "
          "$route); if ($exactRoutes.Count -gt 1) { throw 'QUELLMARK_LEASE_ROUTE_AMBIGUOUS' }; if "
          "(@(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix $route.prefix -ErrorAction "
          "SilentlyContinue | Where-Object { $_.InterfaceIndex -eq $route.ifIndex -and $_.NextHop "
          "-eq $route.nextHop -and $_.RouteMetric -ne $route.metric }).Count -gt 0) { throw "
          "'QUELLMARK_LEASE_ROUTE_CHANGED' }; if ($exactRoutes.Count -eq 1) { if ($route.underlay) "
          "{ $routeOwner = $leaseUnderlay } else { $routeOwner = $leaseTunnel }; if ($null -eq "
          "$routeOwner) { throw 'QUELLMARK_LEASE_ROUTE_UNOWNED' }; $exactRoutes[0] | "
          "Remove-NetRoute "
          "-Confirm:$false; if (@(Get-QuellmarkRoute -Route $route).Count -ne 0) { throw "
          "'QUELLMARK_LEASE_ROUTE_NOT_REMOVED' } } }; "
          // 5. The tunnel's DNS servers and address, when still the recorded ones.
          "if ($null -ne $leaseTunnel) { $tunnelDns = @(Get-DnsClientServerAddress -InterfaceIndex "
          "$lease.tunnelIfIndex -AddressFamily IPv4 -ErrorAction SilentlyContinue | ForEach-Object "
          "{ $_.ServerAddresses } | Where-Object { $_ } | Sort-Object -Unique); if "
          "($tunnelDns.Count "
          "-gt 0 -and (@($lease.dns | Sort-Object -Unique) -join ',') -ne ($tunnelDns -join ',')) "
          "{ "
          "throw 'QUELLMARK_LEASE_DNS_CHANGED' }; if ($tunnelDns.Count -gt 0) { Invoke-NetshExe "
          "-Arguments @('interface','ipv4','delete','dnsservers',$tunnelAlias,'all') | Out-Null }; "
          "if (@(Get-NetIPAddress -InterfaceIndex $lease.tunnelIfIndex -AddressFamily IPv4 "
          "-IPAddress $lease.tunnelIPv4 -ErrorAction SilentlyContinue).Count -gt 0) { "
          "Invoke-NetshExe -Arguments @('interface','ipv4','delete','address',$tunnelAlias,"
          "$tunnelIPv4) | Out-Null } }; "
          // 6. The lease goes last.
          "Remove-Item -LiteralPath $quellmarkLeasePath -Force }",
          "try { Clear-DnsClientCache } catch { Invoke-NativeCommand -FilePath 'ipconfig.exe' "
          "-Arguments @('/flushdns') -IgnoreFailure | Out-Null }",
          "exit 0",
      });
  // The cache flush stands outside the lease block, so it runs with or without a lease, but not
  // when a check inside the block has thrown. Clear-DnsClientCache falls back to ipconfig, whose
  // failure is ignored, so the flush alone cannot make a cleanup fail.
  return text::joinStrings(s, "; ");
}

}  // namespace qm::netguard
