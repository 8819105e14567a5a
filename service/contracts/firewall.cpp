/*
 * Detects rules bound to an interface by their non-empty alias and derives a profile copy without
 * them, leaving the input untouched.
 */
#include "service/contracts/firewall.hpp"

#include <algorithm>

namespace qm::contracts {

bool KillSwitchProfile::hasInterfaceScopedRules() const {
  return std::any_of(Rules.begin(), Rules.end(),
                     [](const WFPFilterRule& r) { return !r.InterfaceAlias.empty(); });
}

KillSwitchProfile preTunnelProfile(const KillSwitchProfile& profile) {
  KillSwitchProfile out = profile;
  out.Rules.clear();
  for (const WFPFilterRule& r : profile.Rules) {
    if (r.InterfaceAlias.empty()) out.Rules.push_back(r);
  }
  // Endpoint, DNS and engine application fields stay as copied.
  out.TunnelInterfaceAlias.clear();
  out.TunnelInterfaceRequired = false;
  return out;
}

}  // namespace qm::contracts
