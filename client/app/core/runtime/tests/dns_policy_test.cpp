/*
 * Tests the readers and writers of DnsConfig and PolicyConfig, and the judgement of which resolver
 * addresses are public. Two constant JSON objects serve as valid starting points; edited applies
 * the changes of a table row to one of them, fromJson reads the outcome, and errorText is compared
 * with the exact expected message. Other tests read an object, write it out and read it again,
 * which pins normalising, key order and the leaving out of absent fields.
 */
#include <gtest/gtest.h>

#include "client/app/core/runtime/dns_config.hpp"
#include "client/app/core/runtime/policy_config.hpp"
#include "client/app/core/runtime/tests/test_support.hpp"

namespace qm::client::runtime {
namespace {

using testing::Change;
using testing::edited;
using testing::errorText;
using testing::kRemove;

// The counts are just enough: a quorum of 2 is met by two secure servers and two bootstrap
// servers, so raising it to 3 or dropping one server breaks a rule. Mode, strategy and the first
// resolver URL carry capitals on purpose, to show which texts are lower-cased when read. The
// encrypted probe URLs must also name entries of secure_servers, so the two lists have to be
// changed together.
const Json kSurvivable = Json::parse(R"({
  "mode": "DoH",
  "servers": ["1.1.1.1"],
  "secure_servers": ["https://dns-a.example/dns-query", "tls://dns-b.example:853"],
  "bootstrap_servers": ["9.9.9.9", "149.112.112.112"],
  "leak_guard": true,
  "survivability": {
    "contract_id": "quellmark.dns-survivability.v1",
    "resolver_strategy": "Remote_First",
    "encrypted_transport_required": true, "plaintext_fallback_allowed": false,
    "leak_guard_required": true, "bootstrap_isolated": true,
    "consistency_probe_required": true, "pollution_negative_control_required": true,
    "native_application_proof_required": true,
    "min_resolver_quorum": 2,
    "probe_targets": {
      "public_ip": ["ip.echo.example", "ip2.echo.example"],
      "encrypted_resolver_urls": ["HTTPS://DNS-A.example/dns-query", "tls://dns-b.example:853"],
      "consistency_domains": ["a.example", "b.example"]
    }
  }
})");

// The smallest policy the tests read. The optional fields are absent, so a row that adds
// leak_defense supplies the whole object and nothing else affects its outcome.
const Json kPolicy = Json::parse(R"({"kill_switch": true, "mtu": 1420})");

TEST(DnsConfigTest, ReadsAndWritesBack) {
  const auto c = DnsConfig::fromJson(kSurvivable);
  ASSERT_TRUE(c) << errorText(c);
  EXPECT_EQ(c->mode(), QStringLiteral("doh"));
  EXPECT_EQ(c->survivability()->resolverStrategy(), QStringLiteral("remote_first"));
  const Json written = c->toJson();
  // The writer uses its own key order: consistency_domains comes before encrypted_resolver_urls
  // although the input had them the other way round. The probe URL keeps its capitals, yet it was
  // accepted against the lower-case entry in secure_servers, so the match ignores that difference
  // while the stored text does not change.
  EXPECT_EQ(
      written["survivability"]["probe_targets"].dump(),
      R"({"public_ip":["ip.echo.example","ip2.echo.example"],)"
      R"("consistency_domains":["a.example","b.example"],)"
      R"("encrypted_resolver_urls":["HTTPS://DNS-A.example/dns-query","tls://dns-b.example:853"]})");
  const auto again = DnsConfig::fromJson(written);
  ASSERT_TRUE(again) << errorText(again);
  EXPECT_EQ(*again, *c);
  EXPECT_EQ(again->hash(), c->hash());

  // " LOCAL " is trimmed but keeps its capitals, unlike mode, and the repeated address is stored
  // once. A null profile_id counts as absent. The exact dump below also shows that no defaults are
  // written for fields the input did not have.
  const auto direct = DnsConfig::fromJson(
      Json::parse(R"({"servers":[" LOCAL ","192.0.2.53","192.0.2.53"],"profile_id":null})"));
  ASSERT_TRUE(direct) << errorText(direct);
  EXPECT_EQ(direct->servers(), (QList<QString>{"LOCAL", "192.0.2.53"}));
  EXPECT_FALSE(direct->profileId().has_value());
  EXPECT_EQ(direct->toJson().dump(), R"({"servers":["LOCAL","192.0.2.53"]})");
}

// Pins the order of the checks as well as their wording, since the first failing one supplies the
// message. A missing field and a null one can differ: contract_id gives "is required" when
// removed, but "must be a non-empty string when present" when null. Moving a check in the reader
// can therefore break rows whose own rule has not changed.
TEST(DnsConfigTest, RefusesWithExactMessages) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* message;
  };
  const Case cases[] = {
      {{{"/mode", R"(" ")"}}, "dns.mode must be a non-empty string when present"},
      {{{"/mode", R"("plain")"}},
       "dns.mode must be one of: node, custom, secure, doh, remote_first"},
      {{{"/servers", "null"}}, "dns.servers must be a list of strings"},
      {{{"/servers", R"(["resolver.example"])"}},
       "dns.servers entries must be IP literals or local"},
      {{{"/servers", R"([1])"}}, "dns.servers entries must be non-empty strings"},
      {{{"/servers", R"(["1.1.1.1\n"])"}}, "dns.servers entries must be single-line strings"},
      {{{"/servers", R"([""])"}}, "dns.servers entries must be 1-128 characters"},
      {{{"/servers", R"(["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4","1.1.1.5","1.1.1.6","1.1.1.7",
          "1.1.1.8","1.1.1.9","1.1.1.10","1.1.1.11","1.1.1.12","1.1.1.13","1.1.1.14","1.1.1.15",
          "1.1.1.16","1.1.1.1"])"}},
       "dns.servers must not exceed 16 entries"},
      {{{"/secure_servers", R"(["https://dns-a.example/dns-query/"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/secure_servers", R"(["tls://dns-a.example/x"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/secure_servers", R"(["https://192.0.2.1/dns-query"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/secure_servers", R"(["https://dns-a.example/dns-query?x=1"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/secure_servers", R"(["udp://dns-a.example"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/secure_servers", R"(["tls://dns-a.example:70000"])"}},
       "dns.secure_servers entries must be named encrypted resolver URLs"},
      {{{"/profile_id", "3"}}, "dns.profile_id must be a non-empty string when present"},
      {{{"/leak_guard", R"("true")"}}, "dns.leak_guard must be a boolean"},
      {{{"/bootstrap_servers", R"(["dns.example"])"}},
       "dns.bootstrap_servers entries must be IP literals"},
      {{{"/survivability", "[]"}}, "dns.survivability must be an object when present"},
      {{{"/survivability/contract_id", kRemove}}, "dns.survivability.contract_id is required"},
      {{{"/survivability/contract_id", "null"}},
       "dns.survivability.contract_id must be a non-empty string when present"},
      {{{"/survivability/contract_id", R"("v2")"}},
       "dns.survivability.contract_id must be quellmark.dns-survivability.v1"},
      {{{"/survivability/resolver_strategy", R"("fastest")"}},
       "dns.survivability.resolver_strategy must be remote_first or local_first"},
      {{{"/survivability/plaintext_fallback_allowed", "true"}},
       "dns.survivability.plaintext_fallback_allowed must be false"},
      {{{"/survivability/bootstrap_isolated", "false"}},
       "dns.survivability.bootstrap_isolated must be true"},
      {{{"/survivability/leak_guard_required", kRemove}},
       "dns.survivability.leak_guard_required is required"},
      {{{"/survivability/leak_guard_required", "1"}},
       "dns.survivability.leak_guard_required must be a boolean"},
      {{{"/survivability/min_resolver_quorum", kRemove}},
       "dns.survivability.min_resolver_quorum is required"},
      {{{"/survivability/min_resolver_quorum", "2.0"}},
       "dns.survivability.min_resolver_quorum must be an integer"},
      {{{"/survivability/min_resolver_quorum", "1"}},
       "dns.survivability.min_resolver_quorum must be >= 2"},
      {{{"/survivability/probe_targets", kRemove}}, "dns.survivability.probe_targets is required"},
      {{{"/survivability/probe_targets", "null"}},
       "dns.survivability.probe_targets must be an object"},
      {{{"/survivability/probe_targets/public_ip", R"(["a.example"])"}},
       "dns.survivability.probe_targets.public_ip must contain at least 2 entries"},
      {{{"/survivability/probe_targets/public_ip", R"(["a.example","a.example"])"}},
       "dns.survivability.probe_targets.public_ip must contain at least 2 entries"},
      {{{"/survivability/probe_targets/public_ip", R"(["a.example","localhost"])"}},
       "dns.survivability.probe_targets.public_ip entries must be plain DNS hostnames"},
      {{{"/survivability/probe_targets/consistency_domains", R"(["a.example","10.0.0.1"])"}},
       "dns.survivability.probe_targets.consistency_domains entries must be plain DNS hostnames"},
      {{{"/survivability/probe_targets/encrypted_resolver_urls",
         R"(["https://dns-a.example/dns-query","x"])"}},
       "dns.survivability.probe_targets.encrypted_resolver_urls entries must be named encrypted "
       "resolver URLs"},
      {{{"/survivability/min_resolver_quorum", "3"}},
       "dns.secure_servers count must satisfy dns.survivability.min_resolver_quorum"},
      {{{"/secure_servers",
         R"(["https://dns-a.example/dns-query","tls://dns-b.example:853","h3://c.example/dns-query"])"},
        {"/survivability/min_resolver_quorum", "3"}},
       "dns.bootstrap_servers count must satisfy dns.survivability.min_resolver_quorum"},
      {{{"/survivability/probe_targets/encrypted_resolver_urls",
         R"(["https://dns-a.example/dns-query","quic://other.example"])"}},
       "dns.survivability.probe_targets.encrypted_resolver_urls must be present in "
       "dns.secure_servers"},
      {{{"/allow_plaintext_fallback", "true"}},
       "dns cannot enable leak_guard and plaintext fallback together"},
  };
  for (const auto& c : cases) {
    // Edits start from the constant object for each row, so rows do not build on one another and
    // can be reordered freely.
    EXPECT_EQ(errorText(DnsConfig::fromJson(edited(kSurvivable, c.changes))), c.message)
        << c.changes.begin()->path;
  }
}

TEST(DnsConfigTest, PublicResolverJudgement) {
  struct Case {
    const char* address;
    bool isPublic;
  } cases[] = {
      {"169.1.2.3", false},
      {"169.254.1.1", false},
      {"100.63.0.1", true},
      {"100.64.0.1", false},
      {"100.127.255.1", false},
      {"172.32.0.1", true},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"224.0.0.1", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"2001:db8::1", true},
      {"::1", false},
      {"::", false},
      {"fd00::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPublicIpLiteral(QString::fromUtf8(c.address)), c.isPublic) << c.address;
  }
  // One public address in the list is enough for both answers to be true, even next to "local".
  const auto mixed = DnsConfig::fromJson(Json::parse(R"({"servers":["local","8.8.8.8"]})"));
  EXPECT_TRUE(mixed->hasUnsafeDirectResolver());
  EXPECT_TRUE(mixed->hasNonLocalResolver());
  // A private address does not count as non-local, so the question is whether a resolver is
  // public, not whether it differs from the word "local".
  const auto privateOnly = DnsConfig::fromJson(Json::parse(R"({"servers":["10.0.0.1"]})"));
  EXPECT_FALSE(privateOnly->hasNonLocalResolver());
  // An encrypted resolver given by name counts as non-local, but not as an unsafe direct one.
  const auto secureOnly =
      DnsConfig::fromJson(Json::parse(R"({"secure_servers":["tls://dns.example"]})"));
  EXPECT_TRUE(secureOnly->hasNonLocalResolver());
  EXPECT_FALSE(secureOnly->hasUnsafeDirectResolver());
}

// A row either expects a refusal message or, with a null message, acceptance. The accepted rows
// matter as much as the refusals: they show that a limit itself is allowed, such as 576 and 9000
// for mtu, while 575 and 9001 fail.
TEST(PolicyConfigTest, ReadsBoundsAndLeakDefence) {
  struct Case {
    std::initializer_list<Change> changes;
    const char* message;  // nullptr: accepted
  };
  // A kill_switch of the wrong type gets the same "is required" message as a required field might
  // when missing. A null connect_timeout_ms is accepted. "a b" fails as a token before the list of
  // allowed values matters, while "hidden" is a good token outside that list.
  // route_asset_freshness_gate may not be false, and true needs strict_dns, so without strict_dns
  // it has to be left out. Turning off block_stun_outside_tunnel is allowed once
  // browser_webrtc_leak_disclosure is true, as the last two rows show.
  const Case cases[] = {
      {{{"/mtu", "576"}}, nullptr},
      {{{"/mtu", "9000"}, {"/persistent_keepalive", "0"}, {"/connect_timeout_ms", "null"}},
       nullptr},
      {{{"/mtu", "575"}}, "policy.mtu must be an integer between 576 and 9000"},
      {{{"/mtu", "9001"}}, "policy.mtu must be an integer between 576 and 9000"},
      {{{"/mtu", R"("1400")"}}, "policy.mtu must be an integer between 576 and 9000"},
      {{{"/kill_switch", R"("true")"}}, "policy.kill_switch is required"},
      {{{"/connect_timeout_ms", "999"}},
       "policy.connect_timeout_ms must be between 1000 and 120000"},
      {{{"/persistent_keepalive", "301"}}, "policy.persistent_keepalive must be between 0 and 300"},
      {{{"/leak_defense", "true"}}, "policy.leak_defense must be an object"},
      {{{"/leak_defense", R"({"strict_dns":"yes"})"}},
       "policy.leak_defense.strict_dns must be a boolean"},
      {{{"/leak_defense", R"({"interface_visibility":" "})"}},
       "policy.leak_defense.interface_visibility must be a non-empty string"},
      {{{"/leak_defense", R"({"interface_visibility":"a b"})"}},
       "policy.leak_defense.interface_visibility must be a safe single-line token"},
      {{{"/leak_defense", R"({"interface_visibility":"hidden"})"}},
       "policy.leak_defense.interface_visibility must be one of: platform_default, minimize"},
      {{{"/leak_defense", R"({"app_inventory_policy":"all"})"}},
       "policy.leak_defense.app_inventory_policy must be one of: launcher_picker_only, disabled"},
      {{{"/leak_defense", R"({"strict_dns":true,"allow_plaintext_dns_fallback":true})"}},
       "policy.leak_defense cannot enable strict_dns and plaintext fallback together"},
      {{{"/leak_defense", R"({"route_asset_freshness_gate":true})"}},
       "policy.leak_defense.route_asset_freshness_gate requires strict_dns"},
      {{{"/leak_defense", R"({"platform_vpn_permission_disclosure":false})"}},
       "policy.leak_defense.platform_vpn_permission_disclosure must not be disabled"},
      {{{"/leak_defense", R"({"route_asset_freshness_gate":false})"}},
       "policy.leak_defense.route_asset_freshness_gate must not be disabled"},
      {{{"/leak_defense", R"({"block_local_proxy_exposure":false})"}},
       "policy.leak_defense.block_local_proxy_exposure must not be disabled"},
      {{{"/leak_defense", R"({"fail_closed_on_unproven_split_tunnel":false})"}},
       "policy.leak_defense.fail_closed_on_unproven_split_tunnel must not be disabled"},
      {{{"/leak_defense", R"({"block_stun_outside_tunnel":false})"}},
       "policy.leak_defense.block_stun_outside_tunnel=false requires "
       "browser_webrtc_leak_disclosure=true"},
      {{{"/leak_defense",
         R"({"block_stun_outside_tunnel":false,"browser_webrtc_leak_disclosure":true})"}},
       nullptr},
  };
  for (const auto& c : cases) {
    const auto r = PolicyConfig::fromJson(edited(kPolicy, c.changes));
    // errorText gives "<accepted>" for a successful read, so accepted and refused rows go through
    // one comparison.
    EXPECT_EQ(errorText(r), c.message ? c.message : "<accepted>") << c.changes.begin()->path;
  }
}

TEST(PolicyConfigTest, WritesOnlyWhatIsPresent) {
  // An empty leak_defense object is valid but carries nothing, so the writer drops the key and the
  // output equals the base policy.
  const auto empty = PolicyConfig::fromJson(edited(kPolicy, {"/leak_defense", "{}"}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->toJson().dump(), R"({"kill_switch":true,"mtu":1420})");

  // The leak_defense keys are given out of order to show that the writer restores its own:
  // fail_closed_on_unproven_split_tunnel comes first here and last in the dump. " Minimize " is
  // trimmed and lower-cased. strict_dns has to be true for the freshness gate to be accepted.
  const auto full = PolicyConfig::fromJson(Json::parse(R"({
    "kill_switch": false, "mtu": 1280, "connect_timeout_ms": 15000, "persistent_keepalive": 25,
    "leak_defense": {"fail_closed_on_unproven_split_tunnel": true, "strict_dns": true,
                     "interface_visibility": " Minimize ", "route_asset_freshness_gate": true}})"));
  ASSERT_TRUE(full) << errorText(full);
  EXPECT_EQ(full->leakDefense().interfaceVisibility(), QStringLiteral("minimize"));
  EXPECT_EQ(full->toJson()["leak_defense"].dump(),
            R"({"strict_dns":true,"interface_visibility":"minimize",)"
            R"("route_asset_freshness_gate":true,"fail_closed_on_unproven_split_tunnel":true})");
  // The written form has to be valid input again and lose nothing, including the fields inside
  // leak_defense.
  EXPECT_EQ(PolicyConfig::fromJson(full->toJson()).value(), *full);
}

}  // namespace
}  // namespace qm::client::runtime
