/*
 * Checks ParseLocalSiteRules by its exact error codes and by one fully compared result, then
 * HasDirectPath on rule sets built by hand. The helpers assemble the input as text and not as JSON
 * values, so a case can carry broken syntax, a null or a wrong type as written. document()
 * supplies a valid envelope around the rules, and the two generators produce enough entries to
 * reach the count limits.
 */
#include "service/runtime/local_site_rules.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;

std::string document(std::string_view mode, std::string_view rules) {
  // Doubled braces print as single ones in fmt. Both arguments are inserted without escaping, so
  // rules must be the inner text of the array, with its own commas.
  return fmt::format(R"({{"contract":"quellmark.local-site-rules.v1","mode":"{}","rules":[{}]}})",
                     mode, rules);
}

// n rules, each with the given selector text.
std::string repeatedRules(std::size_t n, std::string_view rule) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // The comma goes before each item but the first, so the joined text stays valid JSON: two
    // copies of null give null,null.
    if (i) out += ',';
    out += rule;
  }
  return out;
}

// One rule holding n distinct host names.
std::string ruleWithDomains(std::size_t n) {
  std::string domains;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) domains += ',';
    // Numbering restarts at h0 on each call, so names repeat between rules. The accepted row with
    // two rules of 1000 holds 2000 entries but 1000 distinct hosts.
    domains += fmt::format(R"("h{}.example")", i);
  }
  return fmt::format(R"({{"action":"vpn","domain":[{}]}})", domains);
}

// Some rows break several rules and so fix the order of checks. The one with "Mode" lacks both
// mode and rules, yet gives unknown_field, so unknown names are reported before missing ones and
// names are case-sensitive. Likewise 65 null rules give too_many_rules, while a single null rule
// gives invalid_object.
TEST(ParseLocalSiteRules, RefusesWithExactCodes) {
  // Repeated whole in the count rows: 64 copies parse and 65 do not, so equal rules are no error
  // in themselves.
  const std::string vpnRule = R"({"action":"vpn","domain":["example.com"]})";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: parses
  };
  // The code for a null depends on its place: a null document or rule is invalid_object, a null
  // member is invalid_null and a null entry in a domain list is invalid_domain. Other wrong types,
  // such as a number for the contract or a text for a selector list, give invalid_contract.
  const std::vector<Case> cases = {
      // The document's members.
      {"empty rules", document("exceptions", ""), ""},
      {"not an object", "[]", "invalid_object"},
      {"null document", "null", "invalid_object"},
      {"broken JSON", "{", "invalid_object"},
      {"content after the document", document("exceptions", "") + " {}", "invalid_object"},
      {"unknown member", R"({"contract":"quellmark.local-site-rules.v1","Mode":"exceptions"})",
       "unknown_field"},
      {"null member", R"({"contract":null,"mode":"exceptions","rules":[]})", "invalid_null"},
      {"mode missing", R"({"contract":"quellmark.local-site-rules.v1","rules":[]})",
       "missing_fields"},
      {"contract a number", R"({"contract":1,"mode":"exceptions","rules":[]})", "invalid_contract"},
      {"wrong contract",
       R"({"contract":"quellmark.local-site-rules.v2","mode":"exceptions","rules":[]})",
       "invalid_contract"},
      {"mode in capitals", document("Exceptions", ""), "invalid_contract"},
      {"rule not an object", document("exceptions", R"("example.com")"), "invalid_contract"},
      {"selectors as one text", document("exceptions", R"({"action":"vpn","domain":"a.example"})"),
       "invalid_contract"},
      {"rules checked after the count", document("exceptions", repeatedRules(65, "null")),
       "too_many_rules"},
      {"64 rules", document("exceptions", repeatedRules(64, vpnRule)), ""},
      {"65 rules", document("exceptions", repeatedRules(65, vpnRule)), "too_many_rules"},
      // Each rule.
      {"null rule", document("exceptions", "null"), "invalid_object"},
      {"null selector list", document("exceptions", R"({"action":"vpn","domain":null})"),
       "invalid_null"},
      {"unknown rule member", document("exceptions", R"({"action":"vpn","Domain":["a.example"]})"),
       "unknown_field"},
      {"missing action", document("exceptions", R"({"domain":["a.example"]})"), "invalid_action"},
      {"action in capitals", document("exceptions", R"({"action":"VPN","domain":["a.example"]})"),
       "invalid_action"},
      {"direct in only_selected",
       document("only_selected", R"({"action":"direct","domain":["a.example"]})"),
       "invalid_action"},
      {"action only", document("exceptions", R"({"action":"vpn"})"), "invalid_selector_count"},
      {"2000 selectors",
       document("exceptions", ruleWithDomains(1000) + "," + ruleWithDomains(1000)), ""},
      {"2001 selectors",
       document("exceptions", ruleWithDomains(1000) + "," + ruleWithDomains(1001)),
       "invalid_selector_count"},
      // Host names.
      {"punycode", document("exceptions", R"({"action":"vpn","domain":["xn--bcher-kva.example"]})"),
       ""},
      {"capital letter", document("exceptions", R"({"action":"vpn","domain":["Example.com"]})"),
       "invalid_domain"},
      {"trailing dot",
       document("exceptions", R"({"action":"vpn","domain_suffix":["example.com."]})"),
       "invalid_domain"},
      {"empty label", document("exceptions", R"({"action":"vpn","domain_suffix":["a..example"]})"),
       "invalid_domain"},
      {"wildcard", document("exceptions", R"({"action":"vpn","domain_suffix":["*.example"]})"),
       "invalid_domain"},
      {"hyphen at a label end",
       document("exceptions", R"({"action":"vpn","domain":["a-.example"]})"), "invalid_domain"},
      {"null entry", document("exceptions", R"({"action":"vpn","domain":[null]})"),
       "invalid_domain"},
      // Prefixes.
      {"zone", document("exceptions", R"({"action":"vpn","ip_cidr":["fe80::1%eth0"]})"),
       "invalid_ip_cidr"},
      {"leading zero", document("exceptions", R"({"action":"vpn","ip_cidr":["10.01.0.0/16"]})"),
       "invalid_ip_cidr"},
      {"length too long", document("exceptions", R"({"action":"vpn","ip_cidr":["10.0.0.0/33"]})"),
       "invalid_ip_cidr"},
      {"host name", document("exceptions", R"({"action":"vpn","ip_cidr":["example.com"]})"),
       "invalid_ip_cidr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(ParseLocalSiteRules(c.text)), c.want);
  }
}

TEST(ParseLocalSiteRules, CanonicalPrefixesKeepOrderDuplicatesAndGivenBits) {
  const std::string text = document(
      "exceptions",
      R"({"action":"direct","domain":["b.example","b.example"],"domain_suffix":["example.org"],
          "ip_cidr":["192.0.2.7","2001:DB8::1","10.1.2.3/8","2001:db8:0:0::/32","::ffff:1.2.3.4"]},
         {"action":"vpn","ip_cidr":["192.0.2.7"]})");
  auto rules = ParseLocalSiteRules(text);
  ASSERT_TRUE(rules.has_value()) << errorText(rules);
  // Values are given by position: action, domains, suffixes, prefixes. The three lists have the
  // same type, so swapping them in the struct would still compile and shift the values here.
  const LocalSiteRules want{
      "quellmark.local-site-rules.v1",
      "exceptions",
      {{"direct",
        {"b.example", "b.example"},
        {"example.org"},
        {"192.0.2.7/32", "2001:db8::1/128", "10.1.2.3/8", "2001:db8::/32", "::ffff:1.2.3.4/128"}},
       {"vpn", {}, {}, {"192.0.2.7/32"}}}};
  EXPECT_EQ(*rules, want);
}

TEST(LocalSiteRules, DirectPath) {
  const LocalSiteRule vpn{"vpn", {"a.example"}, {}, {}};
  const LocalSiteRule direct{"direct", {"a.example"}, {}, {}};
  const LocalSiteRules onlySelected{"", "only_selected", {vpn}};
  const LocalSiteRules exceptionsVpn{"", "exceptions", {vpn, vpn}};
  const LocalSiteRules exceptionsDirect{"", "exceptions", {vpn, direct}};
  // Mode only_selected leaves a direct path although its one rule is vpn. In exceptions mode a
  // direct rule is needed: two vpn rules give none, vpn with direct gives one.
  EXPECT_TRUE(HasDirectPath(&onlySelected));
  EXPECT_FALSE(HasDirectPath(&exceptionsVpn));
  EXPECT_TRUE(HasDirectPath(&exceptionsDirect));
  // A null pointer is a valid argument and counts as having no direct path.
  EXPECT_FALSE(HasDirectPath(nullptr));
}

}  // namespace
}  // namespace desktopruntime
