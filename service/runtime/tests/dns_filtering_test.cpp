/*
 * Drives ParseDNSFiltering, ValidateBaselineServers and Validate with JSON derived from one
 * accepted block. A table row edits a fresh copy of that block, the copy is dumped to text, and
 * the text goes through the parser, so a failing row points at its own change. The refusals share
 * a single error text, so the tables show that an input is refused but not which rule refused it.
 * The baseline check is a second stage: a block has to parse before its servers are compared with
 * the bundle's list.
 */
#include "service/runtime/dns_filtering.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/runtime/tests/error_text.hpp"

namespace desktopruntime {
namespace {

using nlohmann::json;

// Compared for equality, so any detail added to the message would fail the refused rows.
constexpr const char* kInvalidFiltering = "invalid dns.filtering";

using contract_test::errorText;

json group(const char* profile, std::vector<std::string> secure,
           std::vector<std::string> bootstrap) {
  // Each inner pair starts with a string, so nlohmann::json builds an object here and not an array
  // of arrays.
  return {{"profile", profile}, {"secure_servers", secure}, {"bootstrap_servers", bootstrap}};
}

// The block meets the rules that ValidateTable then breaks: three groups, the first with the
// block's own profile, the later ones with the fallback profile, and no secure URL used twice.
json validBlock() {
  return {{"profile", "ads"},
          {"version", 1},
          {"fallback", "baseline"},
          {"resolver_groups",
           {group("ads", {"https://ads.example.net/dns-query"}, {"10.0.0.53"}),
            group("baseline", {"https://base1.example.org/dns-query"}, {"9.9.9.9"}),
            group("baseline", {"https://base2.example.com:443/q"}, {"2001:db8::53"})}}};
}

// Holds the secure URLs of the two baseline groups in validBlock(). The ads URL is absent, which
// the first row of BaselineServers shows to be acceptable.
const std::vector<std::string> kBundleSecureServers = {"https://base1.example.org/dns-query",
                                                       "https://base2.example.com:443/q"};

TEST(DNSFiltering, ParsesAValidBlock) {
  auto parsed = ParseDNSFiltering(validBlock().dump());
  ASSERT_TRUE(parsed) << errorText(parsed);
  // Parsing yields an optional inside a result: the outer level tells success from failure, the
  // inner one whether there was a block. Both must hold before the double dereference below.
  ASSERT_TRUE(parsed->has_value());
  const DNSFiltering& block = **parsed;
  EXPECT_EQ(block.Profile, "ads");
  EXPECT_EQ(block.Version, 1);
  ASSERT_EQ(block.ResolverGroups.size(), 3u);
  EXPECT_EQ(block.ResolverGroups[2].BootstrapServers, std::vector<std::string>{"2001:db8::53"});

  // The JSON form reads back to the same block.
  auto copy = ParseDNSFiltering(block.MarshalJSON());
  ASSERT_TRUE(copy && copy->has_value()) << block.MarshalJSON();
  EXPECT_EQ(**copy, block);

  auto absent = ParseDNSFiltering("");
  ASSERT_TRUE(absent);
  // Success without a block: the result holds while the inner optional is empty. The text null is
  // refused instead, as MalformedInputTable shows.
  EXPECT_FALSE(absent->has_value());
}

struct FilteringCase {
  const char* name;
  std::function<void(json&)> mutate;
  bool valid;
};

// Returns a reference into b, so an assignment to the result edits the case's document in place.
// Group 0 is the ads group, 1 and 2 are baseline groups.
json& secure(json& b, int g) {
  return b["resolver_groups"][g]["secure_servers"];
}
json& bootstrap(json& b, int g) {
  return b["resolver_groups"][g]["bootstrap_servers"];
}

TEST(DNSFiltering, ValidateTable) {
  // Keeps group 0 and adds n - 1 baseline groups. Their hosts are numbered, so the rule against
  // repeated URLs stays out of the count rows: n = 3 gives ads, b1.example.org and b2.example.org.
  const auto groups = [](json& b, std::size_t n) {
    json list = json::array();
    list.push_back(b["resolver_groups"][0]);
    for (std::size_t i = 1; i < n; ++i) {
      list.push_back(
          group("baseline", {"https://b" + std::to_string(i) + ".example.org/q"}, {"9.9.9.9"}));
    }
    b["resolver_groups"] = list;
  };
  // The limits are shown from both sides: 3 and 8 groups pass while 2 and 9 fail, and 4 secure
  // servers pass while 0 and 5 fail. Repeats are judged here by URL and not by host, so /other
  // beside /dns-query on base1.example.org parses, although ValidateBaselineServers refuses that
  // pair later.
  const std::vector<FilteringCase> cases = {
      {"valid", [](json&) {}, true},
      {"unknown members are ignored",
       [](json& b) {
         b["extra"] = {1, 2};
         b["resolver_groups"][1]["weight"] = 5;
       },
       true},
      {"null members read as empty", [](json& b) { b["version"] = nullptr; }, false},
      {"2 groups", [&](json& b) { groups(b, 2); }, false},
      {"3 groups", [&](json& b) { groups(b, 3); }, true},
      {"8 groups", [&](json& b) { groups(b, 8); }, true},
      {"9 groups", [&](json& b) { groups(b, 9); }, false},
      {"version 2", [](json& b) { b["version"] = 2; }, false},
      {"profile Ads", [](json& b) { b["profile"] = "Ads"; }, false},
      {"fallback Baseline", [](json& b) { b["fallback"] = "Baseline"; }, false},
      {"first group baseline", [](json& b) { b["resolver_groups"][0]["profile"] = "baseline"; },
       false},
      {"later group ads", [](json& b) { b["resolver_groups"][2]["profile"] = "ads"; }, false},
      {"no secure server", [](json& b) { secure(b, 1) = json::array(); }, false},
      {"four secure servers",
       [](json& b) {
         secure(b, 1) = {"https://a.example.org/1", "https://b.example.org/2",
                         "https://c.example.org/3", "https://d.example.org/4"};
       },
       true},
      {"five secure servers",
       [](json& b) {
         secure(b, 1) = {"https://a.example.org/1", "https://b.example.org/2",
                         "https://c.example.org/3", "https://d.example.org/4",
                         "https://e.example.org/5"};
       },
       false},
      {"no bootstrap server", [](json& b) { bootstrap(b, 0) = json::array(); }, false},
      {"nine bootstrap servers",
       [](json& b) { bootstrap(b, 0) = std::vector<std::string>(9, "10.0.0.53"); }, false},
      {"bootstrap with a leading blank", [](json& b) { bootstrap(b, 1) = {" 9.9.9.9"}; }, false},
      {"bootstrap host name", [](json& b) { bootstrap(b, 1) = {"dns.example"}; }, false},
      {"upper-case scheme", [](json& b) { secure(b, 0) = {"HTTPS://ads.example.net/q"}; }, true},
      {"plain http", [](json& b) { secure(b, 0) = {"http://ads.example.net/q"}; }, false},
      {"IP literal host", [](json& b) { secure(b, 0) = {"https://10.0.0.53/q"}; }, false},
      {"query", [](json& b) { secure(b, 0) = {"https://ads.example.net/q?x=1"}; }, false},
      {"fragment", [](json& b) { secure(b, 0) = {"https://ads.example.net/q#f"}; }, false},
      {"user information", [](json& b) { secure(b, 0) = {"https://u:p@ads.example.net/q"}; },
       false},
      {"no path", [](json& b) { secure(b, 0) = {"https://ads.example.net"}; }, false},
      {"root path", [](json& b) { secure(b, 0) = {"https://ads.example.net/"}; }, false},
      {"port 0", [](json& b) { secure(b, 0) = {"https://ads.example.net:0/q"}; }, false},
      {"port 65536", [](json& b) { secure(b, 0) = {"https://ads.example.net:65536/q"}; }, false},
      {"not a URL", [](json& b) { secure(b, 0) = {"https://ads example/q"}; }, false},
      {"same URL in two groups",
       [](json& b) { secure(b, 2) = {"https://base1.example.org/dns-query"}; }, false},
      {"same host, other path", [](json& b) { secure(b, 2) = {"https://base1.example.org/other"}; },
       true},
  };
  for (const auto& c : cases) {
    // Rebuilt for each row, because mutate edits it in place and a change would otherwise carry
    // over to the next row.
    json block = validBlock();
    c.mutate(block);
    auto parsed = ParseDNSFiltering(block.dump());
    EXPECT_EQ(errorText(parsed), c.valid ? "" : kInvalidFiltering) << c.name;
  }
}

TEST(DNSFiltering, MalformedInputTable) {
  const std::string valid = validBlock().dump();
  // These inputs are raw text, since a json value cannot express broken syntax. The row with a
  // second document differs from accepted text only in what follows it, so it isolates the rule on
  // trailing content.
  const std::vector<std::string> inputs = {
      "null",
      "[]",
      "\"ads\"",
      "{",
      valid + " {}",
      R"({"profile":"ads","version":"1","fallback":"baseline","resolver_groups":[]})",
      R"({"profile":"ads","version":1.0,"fallback":"baseline","resolver_groups":[]})",
      R"({"profile":"ads","version":1,"fallback":"baseline","resolver_groups":{}})",
      R"({"profile":"ads","version":1,"fallback":"baseline","resolver_groups":[{"secure_servers":"x"}]})",
  };
  for (const auto& input : inputs) {
    EXPECT_EQ(errorText(ParseDNSFiltering(input)), kInvalidFiltering) << input;
  }
}

TEST(DNSFiltering, BaselineServers) {
  struct BaselineCase {
    const char* name;
    std::function<void(json&)> mutate;
    std::vector<std::string> bundleSecure;
    bool valid;
  };
  // Listing is matched by exact text: BASE1.example.org in the bundle does not cover
  // base1.example.org in the block. The check for repeated hosts is looser, as it ignores case and
  // port: ADS.example.net:8443 clashes with ads.example.net of group 0 even though its URL is
  // listed exactly.
  const std::vector<BaselineCase> cases = {
      {"valid; the first group need not be listed", [](json&) {}, kBundleSecureServers, true},
      {"baseline resolver not listed", [](json&) {}, {kBundleSecureServers[0]}, false},
      {"baseline resolver listed in another case",
       [](json&) {},
       {"https://BASE1.example.org/dns-query", kBundleSecureServers[1]},
       false},
      {"two paths on one host",
       [](json& b) { secure(b, 2) = {"https://base1.example.org/other"}; },
       {kBundleSecureServers[0], "https://base1.example.org/other"},
       false},
      {"host repeated in another case and port",
       [](json& b) { secure(b, 1) = {"https://ADS.example.net:8443/dns-query"}; },
       {"https://ADS.example.net:8443/dns-query", kBundleSecureServers[1]},
       false},
  };
  for (const auto& c : cases) {
    json block = validBlock();
    c.mutate(block);
    auto parsed = ParseDNSFiltering(block.dump());
    // The parser has to accept the changed block, so that a refusal below can come only from
    // ValidateBaselineServers.
    ASSERT_TRUE(parsed && parsed->has_value()) << c.name << ": " << errorText(parsed);
    EXPECT_EQ(errorText(ValidateBaselineServers(*parsed, c.bundleSecure)),
              c.valid ? "" : kInvalidFiltering)
        << c.name;
  }
  // Without a block there is nothing to compare, so both checks succeed, even against an empty
  // server list.
  EXPECT_TRUE(ValidateBaselineServers(std::nullopt, {}));
  EXPECT_TRUE(Validate(std::nullopt));
}

}  // namespace
}  // namespace desktopruntime
