// Feeds arbitrary text to the local site rules parser and checks what it
// promises of an accepted document: the limits hold and every prefix comes
// back in a form the parser accepts again unchanged.
// Seeds: fuzz/mapping/seeds/local_site_rules/.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "service/runtime/local_site_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rules = desktopruntime::ParseLocalSiteRules(text);
  if (!rules) return 0;
  if (rules->Rules.size() > desktopruntime::kMaxLocalSiteRules) std::abort();
  std::size_t selectors = 0;
  for (const auto& rule : rules->Rules) {
    selectors += rule.Domain.size() + rule.DomainSuffix.size() + rule.IPCIDR.size();
    for (const auto& cidr : rule.IPCIDR) {
      const std::string doc =
          R"({"contract":"quellmark.local-site-rules.v1","mode":"exceptions","rules":[)"
          R"({"action":"vpn","ip_cidr":[")" +
          cidr + R"("]}]})";
      auto again = desktopruntime::ParseLocalSiteRules(doc);
      if (!again || again->Rules[0].IPCIDR[0] != cidr) std::abort();
    }
  }
  if (selectors > desktopruntime::kMaxLocalSiteSelectors) std::abort();
  (void)desktopruntime::HasDirectPath(&*rules);
  return 0;
}
