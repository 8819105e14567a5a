// Feeds arbitrary text to the DNS filtering block reader. An accepted block
// must validate, read back unchanged from its own JSON form, and survive the
// baseline check against its own resolvers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/runtime/dns_filtering.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = desktopruntime::ParseDNSFiltering(input);
  if (!parsed) {
    if (parsed.error().text() != "invalid dns.filtering") std::abort();
    return 0;
  }
  if (!parsed->has_value()) {
    if (!input.empty()) std::abort();
    return 0;
  }
  const desktopruntime::DNSFiltering& block = **parsed;
  if (!block.Validate()) std::abort();
  auto copy = desktopruntime::ParseDNSFiltering(block.MarshalJSON());
  if (!copy || !copy->has_value() || !(**copy == block)) std::abort();
  std::vector<std::string> secure;
  for (const auto& group : block.ResolverGroups) {
    secure.insert(secure.end(), group.SecureServers.begin(), group.SecureServers.end());
  }
  (void)block.ValidateBaselineServers(secure);
  return 0;
}
