// The firewall controller: the coordinator's handle on the kill switch. It
// checks each profile, stamps every apply with a new generation and hands
// the work to its backend (the WFP backend in the service).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "service/netguard/firewall_backend.hpp"

namespace qm::netguard {

class serviceOwnedFirewallController final : public contracts::FirewallController,
                                             public contracts::FirewallStateInspector,
                                             public contracts::FirewallProtectionInspector {
 public:
  // The generation counter starts at `seed`; the service seeds it with the
  // Unix time in nanoseconds, so a new process's generations are larger
  // than those of earlier ones.
  serviceOwnedFirewallController(std::shared_ptr<firewallBackend> backend, std::uint64_t seed);

  Status Apply(const Context& ctx, const KillSwitchProfile& profile) override;
  Status Remove(const Context& ctx) override;
  Result<bool> Installed(const Context& ctx) override;
  Result<contracts::ProtectionInspection> InspectProtection(const Context& ctx) override;

  std::uint64_t generation() const { return generation_.load(); }

 private:
  const std::shared_ptr<firewallBackend> backend_;
  std::atomic<std::uint64_t> generation_;
};

// The Unix time in nanoseconds, the seed of a new controller.
std::uint64_t firewallGenerationSeed();

// The controller of this machine: over the WFP backend and the filter engine
// and IP Helper stand-ins of the simulation directory.
std::shared_ptr<serviceOwnedFirewallController> newPlatformFirewallController(
    const std::filesystem::path& simDir);

}  // namespace qm::netguard
