/*
 * Applies and removes kill-switch profiles through the backend it is given, finding that backend's
 * optional abilities by dynamic_cast. Apply validates the profile, takes a new generation number,
 * and then uses the whole-profile call or, without one, clears and adds rule by rule. Installed
 * and InspectProtection return an error, not false, when the backend cannot tell.
 */
#include "service/netguard/firewall_controller.hpp"

#include <chrono>

#include "service/netguard/kill_switch_profile.hpp"
#include "service/netguard/wfp_backend.hpp"
#include "service/platform/filter_engine.hpp"
#include "service/platform/ip_helper.hpp"

namespace qm::netguard {

namespace {
constexpr std::string_view kCannotInspect = "firewall backend cannot report installed rules";
}

serviceOwnedFirewallController::serviceOwnedFirewallController(
    std::shared_ptr<firewallBackend> backend, std::uint64_t seed)
    : backend_(std::move(backend)), generation_(seed) {}

Status serviceOwnedFirewallController::Apply(const Context& ctx, const KillSwitchProfile& profile) {
  if (auto st = validateFirewallProfileInputs(profile); !st) return st;
  // fetch_add returns the old value, so a seed of 100 gives the first profile generation 101. A
  // failed apply still uses up its number.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  if (auto* batch = dynamic_cast<batchFirewallBackend*>(backend_.get())) {
    return batch->ApplyProfile(ctx, profile, generation);
  }
  // If the old rules cannot be removed, no new rule is added beside them.
  if (auto st = backend_->RemoveAll(ctx); !st) {
    return fail(wrapf(st.error(), "clean stale firewall rules before apply: {}", st.error()));
  }
  for (const WFPFilterRule& rule : profile.Rules) {
    if (auto st = backend_->AddRule(ctx, rule, generation); !st) return st;
  }
  return {};
}

Status serviceOwnedFirewallController::Remove(const Context& ctx) {
  return backend_->RemoveAll(ctx);
}

Result<bool> serviceOwnedFirewallController::Installed(const Context& ctx) {
  if (auto* inspectable = dynamic_cast<inspectableFirewallBackend*>(backend_.get())) {
    return inspectable->HasRules(ctx);
  }
  return fail(std::string(kCannotInspect));
}

Result<contracts::ProtectionInspection> serviceOwnedFirewallController::InspectProtection(
    const Context& ctx) {
  if (auto* inspector = dynamic_cast<contracts::FirewallProtectionInspector*>(backend_.get())) {
    return inspector->InspectProtection(ctx);
  }
  return fail(std::string(kCannotInspect));
}

std::uint64_t firewallGenerationSeed() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // A clock at or before the epoch gives 1, so a negative count is never cast to a huge unsigned
  // seed.
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 1;
}

std::shared_ptr<serviceOwnedFirewallController> newPlatformFirewallController(
    const std::filesystem::path& simDir) {
  WfpSystem system{platform::makeSimulatedIpHelper(simDir),
                   platform::makeSimulatedFilterEngine(simDir)};
  return std::make_shared<serviceOwnedFirewallController>(
      std::make_shared<wfpFirewallBackend>(system), firewallGenerationSeed());
}

}  // namespace qm::netguard
