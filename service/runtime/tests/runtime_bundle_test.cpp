/*
 * Feeds bundle texts to parseRuntimeBundle and compares the exact error message, where an empty
 * string means that the bundle was accepted. The larger tables start from a text that parses and
 * change it, so that the message names the rule the change broke. They also pin the order of the
 * checks, since the first broken rule decides the message: the execution block, for example, is
 * judged before the full decode. Two further tests look at the kept text with its canonical form,
 * and at the predicates of an envelope filled in by hand.
 */
#include "service/runtime/runtime_bundle.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;
using contract_test::mutated;
using contract_test::Mutation;

// The first test reads its wants table with the same index, so a new lane needs an entry at the
// same place in both.
const char* const kLanes[] = {"bundles/xray-native.json", "bundles/xray-legacy.json",
                              "bundles/amneziawg.json", "bundles/smart-awg.json"};

TEST(RuntimeBundle, EveryLaneFixtureParses) {
  struct Want {
    std::string protocol, engine;
    bool routingCore, smartAWG;
  };
  const Want wants[] = {
      {"xray.reality", "windows-xray-native", true, false},
      {"xray.reality", "windows-xray-legacy", true, false},
      {"amneziawg", "", false, false},
      {"amneziawg", "xray-awg", true, true},
  };
  for (std::size_t i = 0; i < std::size(kLanes); ++i) {
    SCOPED_TRACE(kLanes[i]);
    const std::string text = fixture(kLanes[i]);
    auto env = parseRuntimeBundle(text);
    ASSERT_TRUE(env.has_value()) << errorText(env);
    EXPECT_EQ(env->Protocol, wants[i].protocol);
    // A missing execution block reads as an empty engine here, so this line alone cannot tell a
    // missing block from an empty name.
    EXPECT_EQ(env->Execution ? env->Execution->engine : "", wants[i].engine);
    EXPECT_EQ(env->usesRoutingCore(), wants[i].routingCore);
    EXPECT_EQ(env->isSmartAWG(), wants[i].smartAWG);
    EXPECT_TRUE(env->validExecution());
    EXPECT_EQ(env->authenticityJSON, text);
    EXPECT_EQ(qm::time::formatRfc3339(env->expiresAtUTC), "2099-01-01T00:00:00Z");
    // Together with the next line this checks absence as well as presence: a bundle carries the
    // block of its own protocol and not the other one.
    EXPECT_EQ(env->Protocol == "amneziawg", env->AWG.has_value());
    EXPECT_EQ(env->Protocol == "xray.reality", env->Xray.has_value());
  }
}

TEST(RuntimeBundle, MutationsOfAValidBundle) {
  const std::string fieldTypes = "parse runtime bundle: invalid field types or JSON";
  const std::string execution = "runtime_execution_invalid";
  const std::string refreshWindow =
      "runtime bundle refresh.recommended_after must be inside the validity window";
  // This block is valid for the xray fixture, whose window runs from 2098-12-31T12:00:00Z to
  // 2099-01-01T00:00:00Z: recommended_after lies inside it and stale_after equals its end. The
  // refresh cases copy it and then spoil something, so a change to the fixture's times would upset
  // them together.
  const Json refresh = {{"strategy", "safe_boundary"},
                        {"recommended_after", "2098-12-31T18:00:00Z"},
                        {"recommended_interval_sec", 3600},
                        {"retry_after_sec", 60},
                        {"stale_after", "2099-01-01T00:00:00Z"}};
  // The transition cases copy this valid form before they change one member.
  const Json transition = {{"schema", "quellmark.network-transition.v1"},
                           {"version", 1},
                           {"fail_closed_imports", true},
                           {"ignore_stale_session_events", true},
                           {"reconnect_on_link_change", true},
                           {"reconnect_on_initial_network", true},
                           {"reconnect_on_wifi_ap_change", true},
                           {"stop_on_captive_portal", true}};
  struct Case {
    std::string name;
    std::string fixture;
    Mutation change;
    std::string want;  // empty: the bundle parses
  };
  const std::string xray = "bundles/xray-native.json";
  const std::string awg = "bundles/amneziawg.json";
  // A case should break one rule only, unless it tests the order of the checks. Null needs care: a
  // null execution or lane is refused because the member is present, while a null xray or refresh
  // counts as absent.
  const std::vector<Case> cases = {
      // Forbidden lane members and the strict execution block.
      {"top-level engine", xray, [](Json& j) { j["engine"] = "xray"; }, execution},
      {"top-level lane null", xray, [](Json& j) { j["lane"] = nullptr; }, execution},
      {"execution null", xray, [](Json& j) { j["execution"] = nullptr; }, execution},
      {"execution text", xray, [](Json& j) { j["execution"] = "windows-xray-native"; }, execution},
      {"native lane with empty capability", xray,
       [](Json& j) { j["execution"]["required_capability"] = ""; }, execution},
      {"extra execution member", xray, [](Json& j) { j["execution"]["note"] = "x"; }, execution},
      {"execution contract", xray,
       [](Json& j) { j["execution"]["contract"] = "quellmark.runtime-execution.v2"; }, execution},
      {"execution engine case", xray,
       [](Json& j) { j["execution"]["engine"] = "Windows-xray-native"; }, execution},
      {"execution engine number", xray, [](Json& j) { j["execution"]["engine"] = 1; }, execution},
      {"smart lane without capability", "bundles/smart-awg.json",
       [](Json& j) { j["execution"].erase("required_capability"); }, execution},
      {"no execution block", xray, [](Json& j) { j.erase("execution"); }, ""},
      // Block shapes, tested in the order xray, refresh, awg.
      {"xray as text", xray, [](Json& j) { j["xray"] = "x"; },
       "runtime bundle xray block must be an object"},
      {"refresh as list", xray, [](Json& j) { j["refresh"] = Json::array(); },
       "runtime bundle refresh block must be an object"},
      {"refresh checked before awg", xray,
       [](Json& j) {
         // Both blocks have the wrong type, and the refresh message comes back, so awg is looked
         // at later.
         j["awg"] = 1;
         j["refresh"] = "x";
       },
       "runtime bundle refresh block must be an object"},
      {"both engine blocks", xray, [](Json& j) { j["awg"] = Json::object(); },
       "runtime bundle awg block must not be present for xray.reality; xray block must not be "
       "present for amneziawg"},
      {"xray null counts as absent", xray, [](Json& j) { j["xray"] = nullptr; },
       "runtime bundle xray block is required for xray.reality"},
      // Member types.
      {"port above 65535", xray, [](Json& j) { j["server"]["port"] = 65536; }, fieldTypes},
      {"negative port", xray, [](Json& j) { j["server"]["port"] = -1; }, fieldTypes},
      {"port as text", xray, [](Json& j) { j["server"]["port"] = "443"; }, fieldTypes},
      {"fractional mtu", xray, [](Json& j) { j["policy"]["mtu"] = 1400.5; }, fieldTypes},
      {"session id number", xray, [](Json& j) { j["session_id"] = 7; }, fieldTypes},
      {"leak guard as text", xray, [](Json& j) { j["dns"]["leak_guard"] = "true"; }, fieldTypes},
      {"server list of numbers", xray, [](Json& j) { j["dns"]["servers"] = {1}; }, fieldTypes},
      {"transition policy text", xray, [](Json& j) { j["transition_policy"] = "x"; }, fieldTypes},
      {"unlisted members ignored", xray,
       [](Json& j) {
         // A member the parser does not know is passed over, so a bundle may gain new members and
         // still parse. The top-level names engine and lane are exceptions, as the first cases
         // show.
         j["future"] = {{"x", 1}};
       },
       ""},
      {"transport kept whatever it is", xray,
       [](Json& j) {
         // The braces make the list [1, "a"] and not an object; the parser accepts it because it
         // sets no shape for transport.
         j["transport"] = {1, "a"};
       },
       ""},
      {"awg decoder error unchanged", awg, [](Json& j) { j["awg"].erase("private_key"); },
       "awg.private_key is required"},
      // Schema.
      {"no schema", xray, [](Json& j) { j.erase("schema"); }, "runtime bundle schema is required"},
      {"schema with leading blank", xray, [](Json& j) { j["schema"] = " quellmark.runtime.v1"; },
       "unsupported runtime schema; client update may be required"},
      {"schema v2", xray, [](Json& j) { j["schema"] = "quellmark.runtime.v2"; },
       "unsupported runtime schema; client update may be required"},
      // Time window.
      {"issued_at with leading blank", xray,
       [](Json& j) { j["issued_at"] = " 2098-12-31T12:00:00Z"; },
       "runtime bundle issued_at is invalid"},
      {"all-blank issued_at is unset", xray, [](Json& j) { j["issued_at"] = "   "; }, ""},
      {"expires_at not a time", xray, [](Json& j) { j["expires_at"] = "2099-01-01"; },
       "runtime bundle expires_at is invalid"},
      {"expires_at equal to issued_at", xray,
       [](Json& j) { j["expires_at"] = "2098-12-31T15:00:00+03:00"; },
       "runtime bundle expires_at must be after issued_at"},
      // Refresh.
      {"valid refresh", xray, [&](Json& j) { j["refresh"] = refresh; }, ""},
      {"refresh null", xray, [](Json& j) { j["refresh"] = nullptr; }, ""},
      {"refresh strategy", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         j["refresh"]["strategy"] = "eager";
       },
       "unsupported runtime refresh strategy"},
      {"refresh interval zero", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // Zero is the boundary: the interval has to be greater than it.
         j["refresh"]["recommended_interval_sec"] = 0;
       },
       "runtime bundle refresh.recommended_interval_sec must be positive"},
      {"refresh retry zero", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // Leaving the number out gives the message about a positive value, not one about a
         // missing member.
         j["refresh"].erase("retry_after_sec");
       },
       "runtime bundle refresh.retry_after_sec must be positive"},
      {"refresh recommended_after trimmed is still invalid", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // The time is not trimmed, so a single blank after the Z makes it invalid.
         j["refresh"]["recommended_after"] = "2098-12-31T18:00:00Z ";
       },
       "runtime bundle refresh.recommended_after is invalid"},
      {"refresh stale_after missing", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // No default is taken from expires_at, although the two must be equal when both are
         // given.
         j["refresh"].erase("stale_after");
       },
       "runtime bundle refresh.stale_after is invalid"},
      {"refresh before issued_at", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // This is one second before issued_at, just outside the lower end of the window.
         j["refresh"]["recommended_after"] = "2098-12-31T11:59:59Z";
       },
       refreshWindow},
      {"refresh not before stale_after", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // The time equals stale_after, which shows that the upper end is outside the window: the
         // refresh has to come strictly earlier.
         j["refresh"]["recommended_after"] = "2099-01-01T00:00:00Z";
       },
       refreshWindow},
      {"refresh window unchecked without issued_at", xray,
       [&](Json& j) {
         // Without issued_at there is no lower end to compare with and the window check is left
         // out, so even a time in the year 2000 passes.
         j.erase("issued_at");
         j["refresh"] = refresh;
         j["refresh"]["recommended_after"] = "2000-01-01T00:00:00Z";
       },
       ""},
      {"stale_after off expires_at", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // This is one second off expires_at. recommended_after is still hours earlier, so the
         // window rule holds and only the match fails.
         j["refresh"]["stale_after"] = "2098-12-31T23:59:59Z";
       },
       "runtime bundle refresh.stale_after must match expires_at"},
      {"stale_after same instant in another offset", xray,
       [&](Json& j) {
         j["refresh"] = refresh;
         // 02:00 at +02:00 is 00:00 UTC, the same instant as expires_at. The times are compared as
         // instants, not as text.
         j["refresh"]["stale_after"] = "2099-01-01T02:00:00+02:00";
       },
       ""},
      // Required members, signature pairing and protocol blocks.
      {"empty protocol", xray, [](Json& j) { j["protocol"] = ""; },
       "runtime bundle protocol is required"},
      {"blank server id is not trimmed", xray, [](Json& j) { j["server"]["server_id"] = " "; }, ""},
      {"no server id", xray, [](Json& j) { j["server"].erase("server_id"); },
       "runtime bundle server.server_id is required"},
      {"alg without value", xray,
       [](Json& j) {
         // The value is trimmed before the pairing check, so one blank counts as missing and
         // leaves alg alone.
         j["signature"] = {{"alg", "HS256"}, {"value", " "}};
       },
       "runtime bundle signature must include both alg and value"},
      {"blank signature block", xray,
       [](Json& j) {
         // Both members are empty once trimmed, which reads as a bundle without a signature. The
         // parser does not ask for one.
         j["signature"] = {{"alg", " "}, {"value", ""}};
       },
       ""},
      {"wireguard protocol", xray, [](Json& j) { j["protocol"] = "wireguard"; },
       "unsupported runtime protocol"},
      {"amneziawg without awg", awg, [](Json& j) { j.erase("awg"); },
       "runtime bundle awg block is required for amneziawg"},
      {"blank xray uuid", xray, [](Json& j) { j["xray"]["uuid"] = "  "; },
       "runtime bundle xray.uuid is required for xray.reality"},
      // DNS leak defence.
      {"fallback flags conflict", xray,
       [](Json& j) {
         // The two flags say opposite things, and neither overrides the other: the bundle is
         // refused instead.
         j["dns"]["allow_plaintext_fallback"] = true;
         j["policy"]["leak_defense"] = {{"allow_plaintext_dns_fallback", false}};
       },
       "dns.allow_plaintext_fallback conflicts with policy.leak_defense"},
      {"strict dns with plaintext fallback", xray,
       [](Json& j) {
         // Both dns members are removed so that the conflict rule has nothing to compare and the
         // strict DNS rule is reached.
         j["dns"].erase("leak_guard");
         j["dns"].erase("allow_plaintext_fallback");
         j["policy"]["leak_defense"] = {{"strict_dns", true},
                                        {"allow_plaintext_dns_fallback", true}};
       },
       "plaintext DNS fallback must be disabled when strict DNS leak defense is enabled"},
      {"leak guard without resolvers", xray,
       [](Json& j) {
         // Strict DNS is not switched on in this change; the case depends on what the fixture
         // itself sets.
         j["dns"]["servers"] = Json::array();
         j["dns"]["secure_servers"] = Json::array();
       },
       "dns.servers or dns.secure_servers must not be empty when strict DNS leak defense is "
       "enabled"},
      {"secure servers suffice", xray,
       [](Json& j) {
         // The plain list stays empty and a single secure resolver satisfies the rule, so the two
         // lists are judged together.
         j["dns"]["servers"] = Json::array();
         j["dns"]["secure_servers"] = {"https://dns.example.net/dns-query"};
       },
       ""},
      {"freshness gate without strict dns", xray,
       [](Json& j) {
         // The assignment replaces the whole leak_defense block, so strict_dns is absent and the
         // gate stands without it.
         j["policy"]["leak_defense"] = {{"route_asset_freshness_gate", true}};
       },
       "policy.leak_defense.route_asset_freshness_gate requires strict_dns"},
      {"permission disclosure off", xray,
       [](Json& j) {
         // An explicit false is what gets refused: the last stun case leaves this member out and
         // parses.
         j["policy"]["leak_defense"] = {{"platform_vpn_permission_disclosure", false}};
       },
       "policy.leak_defense.platform_vpn_permission_disclosure must not be disabled"},
      {"freshness gate off", xray,
       [](Json& j) {
         // True needs strict_dns, as the gate case before shows, yet an explicit false is refused
         // as well. Without strict DNS the member has to be left out.
         j["policy"]["leak_defense"] = {{"route_asset_freshness_gate", false}};
       },
       "policy.leak_defense.route_asset_freshness_gate must not be disabled"},
      {"fail closed off", xray,
       [](Json& j) {
         j["policy"]["leak_defense"] = {{"fail_closed_on_unproven_split_tunnel", false}};
       },
       "policy.leak_defense.fail_closed_on_unproven_split_tunnel must not be disabled"},
      {"stun allowed without disclosure", xray,
       [](Json& j) {
         // Unlike the flags above, this one may be false, but only together with the disclosure
         // flag that the next case adds.
         j["policy"]["leak_defense"] = {{"block_stun_outside_tunnel", false}};
       },
       "policy.leak_defense.block_stun_outside_tunnel=false requires "
       "browser_webrtc_leak_disclosure=true"},
      {"stun allowed with disclosure", xray,
       [](Json& j) {
         j["policy"]["leak_defense"] = {{"block_stun_outside_tunnel", false},
                                        {"browser_webrtc_leak_disclosure", true}};
       },
       ""},
      // Transition policy.
      {"valid transition policy", xray, [&](Json& j) { j["transition_policy"] = transition; }, ""},
      {"transition schema", xray,
       [&](Json& j) {
         j["transition_policy"] = transition;
         j["transition_policy"]["schema"] = "quellmark.network-transition.v2";
       },
       "unsupported runtime transition_policy schema"},
      {"transition version", xray,
       [&](Json& j) {
         j["transition_policy"] = transition;
         j["transition_policy"]["version"] = 2;
       },
       "runtime bundle transition_policy.version must be 1"},
      {"transition flag absent", xray,
       [&](Json& j) {
         j["transition_policy"] = transition;
         // A missing flag is treated like false, so a bundle that sends this block has to spell
         // the flag out.
         j["transition_policy"].erase("stop_on_captive_portal");
       },
       "runtime bundle transition_policy.stop_on_captive_portal must be true"},
      {"transition flag false", xray,
       [&](Json& j) {
         j["transition_policy"] = transition;
         j["transition_policy"]["reconnect_on_link_change"] = false;
       },
       "runtime bundle transition_policy.reconnect_on_link_change must be true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = parseRuntimeBundle(mutated(fixture(c.fixture), c.change));
    EXPECT_EQ(errorText(env), c.want);
  }
}

TEST(RuntimeBundle, TextLevelEdgeCases) {
  const std::string bundle = fixture("bundles/xray-native.json");
  auto padded = [&](std::size_t size) {
    std::string t = bundle;
    // The blanks go in right after the opening brace, so the JSON stays valid and the text is
    // exactly size bytes long. size must not be below the length of the bundle, or the unsigned
    // subtraction wraps.
    t.insert(1, size - t.size(), ' ');
    return t;
  };
  std::string badExecution = mutated(bundle, [](Json& j) { j["lane"] = 1; });
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // The text is read in two steps. The first takes the fields and tolerates trailing text, so
  // bundle + "x" fails only at the second, the full decode. The execution check lies between them:
  // badExecution + "x" breaks both rules and reports the execution error. A null document gets
  // through the first step without fields and then lacks its schema. The private profile schema is
  // recognised with blanks around it, whereas a runtime schema with a leading blank is
  // unsupported.
  const std::vector<Case> cases = {
      {"exactly 1 MiB", padded(1048576), ""},
      {"1 MiB and one byte", padded(1048577), "runtime bundle exceeds maximum size"},
      {"above 4 MiB", padded(4194305), "runtime bundle exceeds maximum size"},
      {"blank", " \n\t", "runtime bundle is required"},
      {"not an object", "[1]", "parse runtime bundle fields: invalid JSON object"},
      {"broken first value", "{\"schema\":", "parse runtime bundle fields: invalid JSON object"},
      {"null document", "null", "runtime bundle schema is required"},
      {"trailing text fails at the decode step", bundle + "x",
       "parse runtime bundle: invalid field types or JSON"},
      {"trailing object fails at the decode step", bundle + "{}",
       "parse runtime bundle: invalid field types or JSON"},
      {"execution checks come before the decode step", badExecution + "x",
       "runtime_execution_invalid"},
      {"private profile not admitted", R"({"schema":" quellmark.private-profile.v1 "})",
       "private_profile_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(parseRuntimeBundle(c.text)), c.want);
  }
}

TEST(RuntimeBundle, KeepsTheTextAndItsCanonicalFormWithoutEitherSignatureBlock) {
  // The signature value is a mere placeholder text, the authenticity block has no value, and the
  // times, policy and dns are absent, yet this parses. Parsing judges the structure and leaves
  // both signatures to separate calls.
  const std::string text = R"({"schema":"quellmark.runtime.v1","protocol":"xray.reality",
    "server":{"server_id":"s","port":443},"xray":{"uuid":"u","alpn":["<h2>"]},
    "extra":{"n":1.0E3},"signature":{"alg":"HS256","value":"v"},
    "authenticity":{"alg":"Ed25519"}})";
  auto env = parseRuntimeBundle(text);
  ASSERT_TRUE(env.has_value()) << errorText(env);
  EXPECT_EQ(env->authenticityJSON, text);
  EXPECT_EQ(
      env->canonicalPayloadWithoutSignature(),
      R"({"extra":{"n":1.0E3},"protocol":"xray.reality","schema":"quellmark.runtime.v1",)"
      R"("server":{"port":443,"server_id":"s"},"xray":{"alpn":["\u003ch2\u003e"],"uuid":"u"}})");
}

TEST(RuntimeBundle, ExecutionPredicates) {
  struct Case {
    std::string protocol, mode;
    std::optional<runtimeExecution> execution;
    bool valid, smart, routingCore;
  };
  const runtimeExecution native{"quellmark.runtime-execution.v1", "windows-xray-native", ""};
  const runtimeExecution legacy{"quellmark.runtime-execution.v1", "windows-xray-legacy", ""};
  const runtimeExecution smart{"quellmark.runtime-execution.v1", "xray-awg", "awg_smart_core_v1"};
  // It differs from smart in the contract version alone, which sets the predicates apart:
  // validExecution refuses it, while isSmartAWG and usesRoutingCore still answer true.
  const runtimeExecution oldContract{"quellmark.runtime-execution.v0", "xray-awg",
                                     "awg_smart_core_v1"};
  // In these rows usesRoutingCore is true for xray.reality whatever the execution block holds, and
  // for amneziawg exactly where isSmartAWG is. The mode is compared with its case, so Smart_Tunnel
  // does not count as smart_tunnel. For amneziawg, smart_tunnel needs the smart block and
  // full_tunnel is refused with it. A true usesRoutingCore does not prove a valid block:
  // xray.reality with the smart block uses the routing core but is not valid.
  const std::vector<Case> cases = {
      {"xray.reality", "full_tunnel", std::nullopt, true, false, true},
      {"xray.reality", "full_tunnel", native, true, false, true},
      {"xray.reality", "smart_tunnel", legacy, true, false, true},
      {"amneziawg", "full_tunnel", std::nullopt, true, false, false},
      {"amneziawg", "smart_tunnel", std::nullopt, false, false, false},
      {"amneziawg", "smart_tunnel", smart, true, true, true},
      {"amneziawg", "Smart_Tunnel", smart, false, false, false},
      {"amneziawg", "full_tunnel", smart, false, false, false},
      {"amneziawg", "smart_tunnel", native, false, false, false},
      {"xray.reality", "full_tunnel", smart, false, false, true},
      {"amneziawg", "smart_tunnel", oldContract, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol + " " + c.mode + " " + (c.execution ? c.execution->engine : "-"));
    // The fields are set directly, so the predicates can be tried on combinations without passing
    // the parser first. Fields not set here keep their defaults.
    runtimeBundleEnvelope env;
    env.Protocol = c.protocol;
    env.Routing.mode = c.mode;
    env.Execution = c.execution;
    EXPECT_EQ(env.validExecution(), c.valid);
    EXPECT_EQ(env.isSmartAWG(), c.smart);
    EXPECT_EQ(env.usesRoutingCore(), c.routingCore);
  }
}

}  // namespace
}  // namespace desktopruntime
