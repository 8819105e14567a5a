// The DNS filtering block "dns.filtering" of a runtime bundle: the service
// answers the tunnel's DNS queries through a local filtering forwarder that
// asks the listed encrypted resolvers, the filtering profile's first and the
// baseline profile's as the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace desktopruntime {

struct DNSResolverGroup {
  std::string Profile{};                        // "profile"
  std::vector<std::string> SecureServers{};     // "secure_servers"
  std::vector<std::string> BootstrapServers{};  // "bootstrap_servers"

  bool operator==(const DNSResolverGroup&) const = default;
};

struct DNSFiltering {
  std::string Profile{};                           // "profile"
  std::int64_t Version = 0;                        // "version"
  std::string Fallback{};                          // "fallback"
  std::vector<DNSResolverGroup> ResolverGroups{};  // "resolver_groups"

  bool operator==(const DNSFiltering&) const = default;

  // Every failure reads "invalid dns.filtering".
  qm::Status Validate() const;
  // Baseline resolvers must be among the bundle's secure DNS servers, and no
  // two resolvers of the block may share a host.
  qm::Status ValidateBaselineServers(const std::vector<std::string>& secureServers) const;

  // The JSON form with the block's own snake_case members.
  std::string MarshalJSON() const;
};

// The same checks for a block that may be absent; an absent block passes.
qm::Status Validate(const std::optional<DNSFiltering>& block);
qm::Status ValidateBaselineServers(const std::optional<DNSFiltering>& block,
                                   const std::vector<std::string>& secureServers);

// Reads the raw JSON text of "dns.filtering". Empty text yields no block and
// no error; otherwise the block is decoded (unknown members ignored) and
// validated.
qm::Result<std::optional<DNSFiltering>> ParseDNSFiltering(std::string_view raw);

}  // namespace desktopruntime
