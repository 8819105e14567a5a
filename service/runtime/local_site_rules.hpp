// The person's local site rules: named hosts, domain suffixes and IP prefixes
// that use the tunnel or bypass it, sent beside the runtime bundle under the
// contract "quellmark.local-site-rules.v1".
//
// The document travels as text and is kept exactly as received; it is parsed
// and checked only when a connect admits it.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace desktopruntime {

struct LocalSiteRule {
  std::string Action;                     // "action": "vpn" or "direct"
  std::vector<std::string> Domain;        // "domain"
  std::vector<std::string> DomainSuffix;  // "domain_suffix"
  std::vector<std::string> IPCIDR;        // "ip_cidr"

  bool operator==(const LocalSiteRule&) const = default;
};

struct LocalSiteRules {
  std::string Contract;              // "contract"
  std::string Mode;                  // "mode": "exceptions" or "only_selected"
  std::vector<LocalSiteRule> Rules;  // "rules"

  bool operator==(const LocalSiteRules&) const = default;
};

// The site rules document as it travels in the hand-off, the connect request
// and the persisted state: the text byte for byte as received, and the parsed
// rules once a connect has admitted them.
struct localSiteRulesBlock {
  std::string raw;
  std::shared_ptr<const LocalSiteRules> rules;
};

}  // namespace desktopruntime
