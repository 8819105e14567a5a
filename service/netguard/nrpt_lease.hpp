// NRPT DNS leases: one catch-all Name Resolution Policy Table rule
// (namespace ".") that sends every DNS query to the tunnel's servers, held
// by a PowerShell watchdog process for exactly as long as the lease lives.
// The service never adds the rule itself: the watchdog adds it after
// checking that the service process is the one that asked, proves it is in
// effect, re-checks it about every 2 s, and removes it when its standard
// input closes (the stop signal), when the service process ends, or when the
// rule stops being effective. So the rule cannot outlive the tunnel, not
// even when the service is killed.
//
// Owned rules are named "Quellmark.NativeTUN." + 32 lower-case hexadecimal
// digits; the start-up reconcile removes any that a watchdog left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"

namespace qm::platform {
class Registry;
}

namespace qm::netguard {

class powerShellRunner;

inline constexpr std::string_view kNativeNRPTNamePrefix = "Quellmark.NativeTUN.";
inline constexpr std::string_view kNativeNRPTComment = "Quellmark native TUN DNS lease";

// A held rule. Close releases it (the watchdog removes the rule) and waits
// for the watchdog to finish; Err reports, without waiting, whether the
// watchdog has ended (for any reason).
class nrptLease {
 public:
  virtual ~nrptLease() = default;
  // May be called from several tasks at once and any number of times: the
  // stop signal is sent once and every call waits for the same exit. A
  // context that ends first returns its error (the watchdog keeps removing
  // in the background); a watchdog that exits non-zero gives "native NRPT
  // watchdog cleanup failed".
  virtual Status Close(const Context& ctx) = 0;
  // No error while the watchdog runs; "native NRPT watchdog exited" once it
  // has ended, also after a clean stop.
  virtual Error Err() const = 0;
};

// A native-TUN lease: the servers must pass ValidateNativeTUNDNS (unicast
// IPv4, not loopback), whose error is returned unchanged.
Result<std::shared_ptr<nrptLease>> startNRPTLease(const Context& ctx,
                                                  const std::vector<std::string>& servers);
// A private-profile lease: 1 to 16 servers, IPv4 or IPv6, neither
// unspecified nor multicast, else "private_profile_dns_invalid".
Result<std::shared_ptr<nrptLease>> startPrivateNRPTLease(const Context& ctx,
                                                         const std::vector<std::string>& servers);
// The common start: the watchdog for the servers, in private or native mode.
Result<std::shared_ptr<nrptLease>> startNRPTLeaseProcess(const Context& ctx,
                                                         const std::vector<std::string>& servers,
                                                         bool privateMode);

// The watchdog script: 22 lines joined by line feeds, no final line feed.
std::string buildNRPTWatchdogScript(std::string_view ruleName,
                                    const std::vector<std::string>& servers, std::int64_t parentPid,
                                    std::uint64_t parentCreationTime, bool privateMode);
// Removes the rules whose display name equals the name (PowerShell's "-eq",
// without regard to case) and clears the DNS client cache.
std::string buildRemoveNativeNRPTScript(std::string_view ruleName);
// Removes every rule whose display name is owned (case-sensitive match),
// and clears the cache when there was one.
std::string buildReconcileNativeNRPTScript();

// The owned-name pattern as the reconcile script matches it.
const std::string& ownedNativeNRPTNamePattern();
bool isOwnedNativeNRPTName(std::string_view displayName);

// Removes stale owned rules: reads the DNS client's policy key and runs the
// reconcile script through the runner only when an owned rule is there. A
// missing key is nothing to do; another registry failure is returned and
// no script runs.
Status reconcileNativeNRPT(const Context& ctx, platform::Registry& registry,
                           powerShellRunner& runner);

// The service process's creation time as a Windows file time.
Result<std::uint64_t> currentServiceCreationTime();

}  // namespace qm::netguard
