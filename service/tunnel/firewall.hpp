// The network protection the coordinator uses; the contract itself lives
// below the coordinator so that the firewall implementation can provide it.
#pragma once

#include "service/contracts/firewall.hpp"

namespace qm::tunnel {

using contracts::FirewallController;
using contracts::FirewallProtectionInspector;
using contracts::FirewallStateInspector;
using contracts::KillSwitchProfile;
using contracts::KillSwitchProfileCompiler;
using contracts::NoopFirewallController;
using contracts::preTunnelProfile;
using contracts::ProtectionInspection;
using contracts::WFPFilterRule;

}  // namespace qm::tunnel
