// The WFP filter expansion: a kill-switch profile and a generation become
// the flat list of filters that the backend installs. Each profile rule is
// expanded over its addresses, ports, address families and interface tests;
// the backend's own loopback permits and default blocks follow, and, for
// profiles without an engine executable, a second line of permits and
// blocks at the outbound IP-packet layers. Building reads the system
// (interfaces, application identities) but changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"
#include "common/net/net.hpp"
#include "service/contracts/firewall.hpp"
#include "service/platform/filter_engine.hpp"

namespace qm::platform {
class IpHelper;
}

namespace qm::netguard {

using contracts::KillSwitchProfile;
using contracts::WFPFilterRule;

// The service's WFP objects.
inline constexpr platform::Guid kWFPProviderKey{
    0x3C76A0A6, 0xD1DF, 0x4B83, {0x95, 0x61, 0x86, 0x4D, 0xA6, 0x2E, 0x10, 0x91}};
inline constexpr platform::Guid kWFPSublayerKey{
    0xC9DD5105, 0x3150, 0x4D1E, {0x8B, 0xC8, 0x03, 0xEC, 0x32, 0xBD, 0xCE, 0x77}};
inline constexpr platform::Guid kWFPDNSSublayerKey{
    0x66E4FE2F, 0x5596, 0x4C7F, {0xA9, 0x27, 0x8F, 0x92, 0x1F, 0xD8, 0x41, 0x64}};
inline constexpr std::string_view kWFPRuleDescription = "Quellmark Tunnel Service Kill Switch";
inline constexpr std::uint64_t kWFPDefaultRuleWeight = 900;

// What a build reads of the system.
struct WfpSystem {
  std::shared_ptr<platform::IpHelper> ipHelper;
  std::shared_ptr<platform::FilterEngine> engine;
};

struct windowsInterfaceIdentity {
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
};

struct InterfaceLookup {
  windowsInterfaceIdentity identity;
  bool found = false;
};

// Resolves aliases for one build; caches successful look-ups only.
class wfpInterfaceResolver {
 public:
  wfpInterfaceResolver(bool required, std::shared_ptr<platform::IpHelper> ipHelper)
      : required_(required), ipHelper_(std::move(ipHelper)) {}

  Result<InterfaceLookup> maybeLookup(std::string_view alias);

 private:
  bool required_;
  std::shared_ptr<platform::IpHelper> ipHelper_;
  std::map<std::string, windowsInterfaceIdentity> identities_;
};

// A parsed address of a rule: the address (a prefix's network address) and,
// for CIDR text, the prefix length.
struct WfpAddr {
  net::Address addr;
  std::optional<int> prefixBits;
};

Result<std::vector<platform::WfpFilter>> buildWFPRules(std::uint64_t generation,
                                                       const KillSwitchProfile& profile,
                                                       const WfpSystem& system);

// Steps of the build, exposed for their own tests.
Result<wfpInterfaceResolver> newWFPInterfaceResolver(const KillSwitchProfile& profile,
                                                     std::shared_ptr<platform::IpHelper> ipHelper);
std::vector<std::string> wfpProfileInterfaceAliases(const KillSwitchProfile& profile);
std::optional<WfpAddr> parseWFPAddr(std::string_view text);
std::vector<std::string> normalizeRuleValues(const std::vector<std::string>& values);
Result<windowsInterfaceIdentity> windowsInterfaceByAlias(platform::IpHelper& ipHelper,
                                                         std::string_view alias);
Result<InterfaceLookup> windowsInterfaceByAdapterAddresses(platform::IpHelper& ipHelper,
                                                           std::string_view alias);
// The key of a filter: a new random GUID, or, only when that fails, one
// derived from the filter's content.
platform::Guid generateWFPControlRuleID(std::string_view baseName, std::uint64_t weight,
                                        const std::vector<platform::WfpCondition>& conditions,
                                        platform::WfpAction action, std::uint64_t generation,
                                        const platform::Guid& layer);
platform::Guid derivedWFPControlRuleID(std::string_view baseName, std::uint64_t weight,
                                       const std::vector<platform::WfpCondition>& conditions,
                                       platform::WfpAction action, std::uint64_t generation,
                                       const platform::Guid& layer);

// The display-name suffix of a generation: " [N]".
std::string wfpGenerationSuffix(std::uint64_t generation);

}  // namespace qm::netguard
