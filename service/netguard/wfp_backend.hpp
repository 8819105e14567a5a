// The WFP backend of the kill switch. It owns one provider and two
// sublayers, installs a compiled profile as one generation of filters
// (the new generation is added before the previous one is deleted, so the
// machine stays covered without a transaction), removes everything the
// service owns, and reads the installed filters back to judge whether the
// kill switch is complete. It keeps no state between calls: what is
// installed is read back from the filter engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "service/netguard/firewall_backend.hpp"
#include "service/netguard/wfp_rules.hpp"

namespace qm::netguard {

// A lock whose waiters can give up when their context ends.
class ContextMutex {
 public:
  void lock();
  // False when the context ended first; the lock is then not held.
  bool lock(const Context& ctx);
  void unlock();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool locked_ = false;
};

class wfpFirewallBackend final : public firewallBackend,
                                 public batchFirewallBackend,
                                 public inspectableFirewallBackend,
                                 public contracts::FirewallProtectionInspector {
 public:
  explicit wfpFirewallBackend(WfpSystem system) : system_(std::move(system)) {}

  Status ApplyProfile(const Context& ctx, const KillSwitchProfile& profile,
                      std::uint64_t generation) override;
  // Always "WFP rules are applied as a complete profile".
  Status AddRule(const Context& ctx, const WFPFilterRule& rule, std::uint64_t generation) override;
  Status RemoveAll(const Context& ctx) override;
  Result<bool> HasRules(const Context& ctx) override;
  // Waits for the backend's lock only while the context lasts, so a
  // snapshot read is never held up behind a long apply.
  Result<contracts::ProtectionInspection> InspectProtection(const Context& ctx) override;

 private:
  WfpSystem system_;
  // Serialises the backend's engine sessions; never held while calling
  // into another component.
  ContextMutex mu_;
};

// Steps of the backend, exposed for their own tests.
bool isQuellmarkOwnedWFPFilter(const platform::WfpFilter& filter);
bool shouldRemoveStaleQuellmarkWFPRule(const platform::WfpFilter* filter, std::uint64_t generation);
bool hasCompleteQuellmarkWFPProtection(const std::vector<platform::WfpFilter>& filters);
bool isWFPNotFound(const Error& err);

}  // namespace qm::netguard
