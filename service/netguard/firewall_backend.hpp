// What the firewall controller needs of a firewall backend: rule by rule
// installation and removal of everything owned, and two optional
// capabilities that the controller looks for at run time (a whole-profile
// apply and an installed-rules query). The protection inspection is the
// coordinator's own FirewallProtectionInspector.
#pragma once

#include <cstdint>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "service/contracts/firewall.hpp"

namespace qm::netguard {

using contracts::KillSwitchProfile;
using contracts::WFPFilterRule;

class firewallBackend {
 public:
  virtual ~firewallBackend() = default;
  virtual Status AddRule(const Context& ctx, const WFPFilterRule& rule,
                         std::uint64_t generation) = 0;
  virtual Status RemoveAll(const Context& ctx) = 0;
};

class batchFirewallBackend {
 public:
  virtual ~batchFirewallBackend() = default;
  virtual Status ApplyProfile(const Context& ctx, const KillSwitchProfile& profile,
                              std::uint64_t generation) = 0;
};

class inspectableFirewallBackend {
 public:
  virtual ~inspectableFirewallBackend() = default;
  virtual Result<bool> HasRules(const Context& ctx) = 0;
};

}  // namespace qm::netguard
