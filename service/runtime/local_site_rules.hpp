// The person's local site rules: named hosts, domain suffixes and IP prefixes
// that use the tunnel or bypass it, sent beside the runtime bundle under the
// contract "quellmark.local-site-rules.v1".
//
// The document travels as text and is kept exactly as received; it is parsed
// and checked only when a connect admits it. Parsing is strict: unknown
// members, null values, wrong types and content after the document all fail,
// and the limits are tested before any entry is looked at.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace desktopruntime {

inline constexpr std::string_view kLocalSiteRulesContract = "quellmark.local-site-rules.v1";
inline constexpr std::size_t kMaxLocalSiteRules = 64;
inline constexpr std::size_t kMaxLocalSiteSelectors = 2000;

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

// Parses and checks the document. Every failure is one bare code:
// "invalid_object", "unknown_field", "invalid_null", "missing_fields",
// "invalid_contract", "too_many_rules", "invalid_action",
// "invalid_selector_count", "invalid_domain" or "invalid_ip_cidr".
// Every "ip_cidr" entry comes back in canonical prefix form: a single address
// becomes a full-length prefix, and the address bits are kept as given.
qm::Result<LocalSiteRules> ParseLocalSiteRules(std::string_view json);

// Member name -> raw JSON text of one object, with every name checked against
// the allowed ones (exact case) and no value null.
qm::Result<std::map<std::string, std::string>> localRuleFields(
    std::string_view json, std::initializer_list<std::string_view> allowed);

// A lower-case host name: 1 to 253 bytes of dot-separated labels, each 1 to 63
// of a-z, 0-9 and '-', without a hyphen at either end.
bool validLocalRuleDomain(std::string_view name);

// Whether the rules send any traffic around the tunnel, so the Xray
// configuration needs a direct outbound. False without rules.
bool HasDirectPath(const LocalSiteRules* rules);

}  // namespace desktopruntime
