/*
 * Reads a JSON document of site rules, each sending its selectors through the VPN or directly, and
 * refuses it with a short error code at the first broken rule. The text is parsed twice:
 * localRuleFields checks names and nulls on the raw members, then a lenient reader fills the
 * record. checkRule gets each rule in both forms, paired by index, and rewrites its IP entries in
 * place. HasDirectPath answers from a finished record.
 */
#include "service/runtime/local_site_rules.hpp"

#include <algorithm>
#include <utility>

#include "common/json/bind.hpp"
#include "common/json/json.hpp"
#include "common/net/net.hpp"

namespace desktopruntime {

namespace {

using qm::fail;
using qm::json::ObjectReader;
using qm::json::Value;

// The record is decoded leniently: the member checks before and after the
// decoding refuse unknown and null members with their own codes, so a
// "domain": null must reach them rather than fail as a wrong type here.
const qm::json::BindOptions kRecord{};

// Upper-case letters, underscores and non-ASCII bytes fail, so names must arrive in lower case and
// international ones in their ASCII form.
bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// An IP prefix, or a single address without a zone as a full-length prefix;
// the address keeps the bits it was given.
qm::Result<std::string> canonicalLocalCIDR(std::string_view entry) {
  if (auto prefix = qm::net::Prefix::parse(entry)) return prefix->toString();
  auto addr = qm::net::Address::parse(entry);
  if (!addr || !addr->zone().empty()) return fail("invalid_ip_cidr");
  // A bare IPv4 address comes back with /32, an IPv6 one with /128.
  return qm::net::Prefix(*addr, addr->bitLen()).toString();
}

qm::Status checkRule(const Value& raw, LocalSiteRule& rule, bool onlySelected,
                     std::size_t& selectors) {
  // Has to look at the raw text: the lenient decoding ignores unknown members, so the record no
  // longer shows them.
  if (auto fields =
          localRuleFields(raw.rawText(), {"action", "domain", "domain_suffix", "ip_cidr"});
      !fields) {
    return fail(fields.error());
  }
  if ((rule.Action != "vpn" && rule.Action != "direct") || (onlySelected && rule.Action != "vpn")) {
    return fail("invalid_action");
  }
  const std::size_t count = rule.Domain.size() + rule.DomainSuffix.size() + rule.IPCIDR.size();
  // Each rule needs at least one selector, and the limit is for the whole document, since
  // selectors carries the total from rule to rule. If two places are left, a rule with two
  // selectors passes and one with three fails.
  if (count == 0 || selectors + count > kMaxLocalSiteSelectors) {
    return fail("invalid_selector_count");
  }
  selectors += count;
  for (const auto* names : {&rule.Domain, &rule.DomainSuffix}) {
    for (const auto& name : *names) {
      if (!validLocalRuleDomain(name)) return fail("invalid_domain");
    }
  }
  for (auto& entry : rule.IPCIDR) {
    auto canonical = canonicalLocalCIDR(entry);
    if (!canonical) return fail(canonical.error());
    entry = std::move(*canonical);
  }
  return {};
}

}  // namespace

qm::Result<std::map<std::string, std::string>> localRuleFields(
    std::string_view json, std::initializer_list<std::string_view> allowed) {
  auto doc = qm::json::parse(std::string(json));
  if (!doc || !doc->root().isObject()) return fail("invalid_object");
  const Value& object = doc->root();
  std::map<std::string, std::string> fields;
  for (const auto& member : object.members()) {
    if (std::find(allowed.begin(), allowed.end(), member.name) == allowed.end()) {
      return fail("unknown_field");
    }
    // A repeated name counts with its last value, as the map keeps it.
    const Value* value = object.find(member.name);
    if (value->isNull()) return fail("invalid_null");
    fields[member.name] = std::string(value->rawText());
  }
  return fields;
}

qm::Result<LocalSiteRules> ParseLocalSiteRules(std::string_view json) {
  auto fields = localRuleFields(json, {"contract", "mode", "rules"});
  if (!fields) return fail(fields.error());
  // Only three names are allowed, so three distinct ones mean that all are present. A repeated
  // name counts once: contract, mode, mode gives a size of 2 and fails.
  if (fields->size() != 3) return fail("missing_fields");

  auto doc = qm::json::parse(std::string(json));
  if (!doc) return fail("invalid_object");
  LocalSiteRules out;
  ObjectReader r(doc->root(), kRecord);
  out.Contract = r.text("contract");
  out.Mode = r.text("mode");
  for (const auto& rr : r.objectList("rules")) {
    LocalSiteRule& rule = out.Rules.emplace_back();
    rule.Action = rr.text("action");
    rule.Domain = rr.textList("domain");
    rule.DomainSuffix = rr.textList("domain_suffix");
    rule.IPCIDR = rr.textList("ip_cidr");
  }
  if (!r.ok() || out.Contract != kLocalSiteRulesContract) return fail("invalid_contract");
  if (out.Mode != "exceptions" && out.Mode != "only_selected") return fail("invalid_contract");
  if (out.Rules.size() > kMaxLocalSiteRules) return fail("too_many_rules");

  // Relies on the checks above: "rules" is known to be present and not null, and r.ok() has ruled
  // out a wrong type. Index i must mean the same rule in both lists, so records have to be
  // appended in document order.
  const auto& rawRules = doc->root().find("rules")->items();
  const bool onlySelected = out.Mode == "only_selected";
  std::size_t selectors = 0;
  for (std::size_t i = 0; i < out.Rules.size(); ++i) {
    if (auto st = checkRule(rawRules[i], out.Rules[i], onlySelected, selectors); !st) {
      return fail(st.error());
    }
  }
  return out;
}

bool validLocalRuleDomain(std::string_view name) {
  // 253 characters for a name and 63 for a label are the DNS limits.
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // Takes one label per turn. "a.b" checks "a", then "b", finds no further dot and passes; "a..b"
  // and "a." each produce an empty label and fail. A single label without a dot is accepted.
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), isLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool HasDirectPath(const LocalSiteRules* rules) {
  if (rules == nullptr) return false;
  // In this mode the rules only name what uses the VPN, and checkRule refuses "direct" there, so
  // searching the actions would find nothing although other sites go direct. In "exceptions" mode
  // a direct path exists only if a rule asks for it.
  if (rules->Mode == "only_selected") return true;
  return std::any_of(rules->Rules.begin(), rules->Rules.end(),
                     [](const LocalSiteRule& rule) { return rule.Action == "direct"; });
}

}  // namespace desktopruntime
