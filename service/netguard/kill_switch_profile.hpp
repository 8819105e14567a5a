// The kill-switch profile compiler: a parsed runtime bundle and its app
// rules become a KillSwitchProfile, an engine-neutral list of permit and
// block rules that the WFP backend expands into filters. Also the input
// checks that the firewall controller runs before every apply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "service/contracts/firewall.hpp"

namespace desktopruntime {
struct runtimeBundleEnvelope;
struct AppSplitTunnelConfig;
}  // namespace desktopruntime

namespace qm::netguard {

using contracts::KillSwitchProfile;
using contracts::WFPFilterRule;

inline constexpr std::string_view kXrayTunnelInterfaceAlias = "quellmark0";

// The profile of a bundle. xrayCorePath is the Xray core executable of the
// installation, the engine of every bundle that runs on the routing core.
Result<KillSwitchProfile> compileKillSwitchProfile(
    const desktopruntime::runtimeBundleEnvelope* envelope,
    const desktopruntime::AppSplitTunnelConfig& appRules, std::string_view xrayCorePath);

// The compiler bound to an installation, in the form the coordinator takes.
contracts::KillSwitchProfileCompiler killSwitchProfileCompiler(std::string xrayCorePath);

// The compiler's steps.
std::string killSwitchTunnelInterfaceAlias(const desktopruntime::runtimeBundleEnvelope* envelope);
std::vector<std::string> uniqueIPs(const std::vector<std::string>& addresses);
std::vector<WFPFilterRule> buildKillSwitchRules(const KillSwitchProfile& profile);
Result<std::vector<WFPFilterRule>> buildWindowsAppSplitTunnelRules(
    const desktopruntime::AppSplitTunnelConfig& appRules);

// Input checks: "invalid firewall address", "invalid firewall endpoint
// port", "invalid firewall port".
Status validateFirewallProfileInputs(const KillSwitchProfile& profile);
Status validateFirewallRuleInputs(const WFPFilterRule& rule);
Status validateFirewallAddresses(const std::vector<std::string>& addresses);

}  // namespace qm::netguard
