/*
 * Checks how parseRuntimeBundle reads a hand-off, a JSON object that carries the runtime bundle as
 * text inside a string member, next to the client's own choices. Tests start from one minimal
 * fixture, change the outer object, the embedded bundle or both, and compare the exact error text,
 * where an empty text means acceptance. Choices that pass are attached to the envelope that the
 * bundle itself yields. The rule for demanding a DNS proof is also tried on envelopes built by
 * hand, one trigger at a time.
 */
#include "service/runtime/runtime_handoff.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;
using contract_test::Mutation;

// The minimal hand-off with a change to the hand-off and to its bundle.
std::string handoff(const Mutation& change, const Mutation& bundleChange = nullptr) {
  Json h = Json::parse(fixture("handoffs/minimal.json"));
  // The bundle is changed first, since the outer change may remove or replace its text, which
  // could then no longer be read as a string here. Being text in a string, it has to be parsed,
  // changed and written back; without a bundle change it keeps its exact bytes.
  if (bundleChange) {
    Json b = Json::parse(h["runtime_bundle_json"].get<std::string>());
    bundleChange(b);
    h["runtime_bundle_json"] = b.dump();
  }
  if (change) change(h);
  return h.dump();
}

// Asset metadata for the bundle's routing block. Once a bundle names such an asset, the hand-off
// has to bring a verified asset, even when its other choices are complete.
const Json kGeoAssets = {{"asset_set_id", "ru-smart"},
                         {"version", 7},
                         {"sha256", std::string(64, 'a')},
                         {"rollback_version", 6},
                         {"rollback_sha256", std::string(64, 'b')}};

TEST(RuntimeHandoff, MinimalHandoffAttachesItsChoices) {
  const std::string text = fixture("handoffs/minimal.json");
  auto env = parseRuntimeBundle(text);
  ASSERT_TRUE(env.has_value()) << errorText(env);
  EXPECT_EQ(env->localKillSwitchMode, "strict");
  // Stops the test when the requirements are missing, as the next line dereferences them.
  ASSERT_TRUE(env->nativeProof.has_value());
  EXPECT_EQ(env->nativeProof->runtime_session_id, "rt-xray-native-0001");
  EXPECT_FALSE(env->localSiteRulesBlock.has_value());
  // The authenticity check reads the embedded bundle's own text.
  EXPECT_EQ(env->authenticityJSON, Json::parse(text)["runtime_bundle_json"].get<std::string>());
}

TEST(RuntimeHandoff, OnlySiteRulesNeedNoProof) {
  const std::string rules =
      R"({"contract":"quellmark.local-site-rules.v1", "mode":"exceptions","rules":[]})";
  Json h = Json::parse(fixture("handoffs/minimal.json"));
  // Kill-switch mode and proof requirements go together, leaving the site rules as the only
  // client-side choice. That is enough for a hand-off and asks for no proof.
  h.erase("kill_switch");
  h.erase("native_proof_requirements");
  std::string text = h.dump();
  // The rules are spliced in as text because writing them through Json would drop the blank after
  // the first comma, and the raw text is expected back byte for byte.
  text.pop_back();
  text += ",\"local_site_rules\":" + rules + "}";
  auto env = parseRuntimeBundle(text);
  ASSERT_TRUE(env.has_value()) << errorText(env);
  EXPECT_FALSE(env->nativeProof.has_value());
  EXPECT_EQ(env->localKillSwitchMode, "");
  ASSERT_TRUE(env->localSiteRulesBlock.has_value());
  EXPECT_EQ(env->localSiteRulesBlock->raw, rules);
  // Parsing keeps only the raw text; the decoded rules are still null at this stage.
  EXPECT_EQ(env->localSiteRulesBlock->rules, nullptr);
}

TEST(RuntimeHandoff, MutationsOfTheMinimalHandoff) {
  const std::string fieldTypes = "parse runtime handoff: invalid field types or JSON";
  const std::string assetRequired = "runtime handoff verified_routing_asset is required";
  auto proof = [](const char* member, Json value) {
    // Captures by value, because the returned function runs after this helper's arguments are
    // gone. The member name is copied as a pointer, so it should be a string literal.
    return [=](Json& h) { h["native_proof_requirements"][member] = value; };
  };
  struct Case {
    std::string name;
    Mutation change, bundleChange;
    std::string want;
  };
  // Each row names the first complaint expected, so the order of checks is part of what is tested.
  // Schema, session ID and stale time are trimmed before use, whereas the platform is
  // case-sensitive and the runtime expiry may not carry a blank. An expiry in the past still
  // passes: parsing checks its form, not its age.
  const std::vector<Case> cases = {
      {"bundle text as number", [](Json& h) { h["runtime_bundle_json"] = 1; }, nullptr, fieldTypes},
      {"requirements as text", [](Json& h) { h["native_proof_requirements"] = "x"; }, nullptr,
       fieldTypes},
      {"requirement flag as text", proof("dns_application_proof_required", "true"), nullptr,
       fieldTypes},
      {"asset version fraction",
       [](Json& h) {
         // A version of 1.5 is a wrong field type; it is not rounded to a whole number.
         h["verified_routing_asset"] = {{"version", 1.5}};
       },
       nullptr, fieldTypes},
      {"blank bundle text", [](Json& h) { h["runtime_bundle_json"] = " \n"; }, nullptr,
       "runtime handoff runtime_bundle_json is required"},
      {"no bundle text", [](Json& h) { h.erase("runtime_bundle_json"); }, nullptr,
       "runtime handoff runtime_bundle_json is required"},
      {"bundle failure passes through", nullptr,
       [](Json& b) { b["schema"] = "quellmark.runtime.v2"; },
       "unsupported runtime schema; client update may be required"},
      {"unread client members ignored",
       [](Json& h) {
         // Members the parser does not read may hold a number, a list or an object without
         // affecting the result.
         h["_quellmark_client_connect_started_at_ms"] = 1735689600000;
         h["voip_real_ip_domains"] = {"a.example"};
         h["native_session_binding"] = {{"x", 1}};
       },
       nullptr, ""},
      {"nothing client-side",
       [](Json& h) {
         h.erase("kill_switch");
         h.erase("native_proof_requirements");
       },
       nullptr, assetRequired},
      {"null site rules count as absent",
       [](Json& h) {
         h.erase("kill_switch");
         h.erase("native_proof_requirements");
         h["local_site_rules"] = nullptr;
       },
       nullptr, assetRequired},
      {"requirements without kill-switch mode", [](Json& h) { h.erase("kill_switch"); }, nullptr,
       assetRequired},
      {"mode off without requirements",
       [](Json& h) {
         // "off" is still a mode, so the requirements stay mandatory. Without any mode, as in the
         // row above, they do not count and the hand-off is treated as having no client-side
         // choice.
         h["kill_switch"] = "off";
         h.erase("native_proof_requirements");
       },
       nullptr, "runtime handoff native_proof_requirements is required"},
      {"mode in capitals", [](Json& h) { h["kill_switch"] = "Soft"; }, nullptr,
       "kill_switch_mode_invalid"},
      {"signed asset metadata without an asset", nullptr,
       [](Json& b) { b["routing"]["geo_assets"] = kGeoAssets; }, assetRequired},
      // Native proof requirements.
      {"requirements schema", proof("schema", "quellmark.native-proof-requirements.v2"), nullptr,
       "unsupported native_proof_requirements schema"},
      {"schema with blanks", proof("schema", " quellmark.native-proof-requirements.v1 "), nullptr,
       ""},
      {"platform in capitals", proof("platform", "Windows"), nullptr,
       "native_proof_requirements platform does not match windows host"},
      {"session id with blanks matches", proof("runtime_session_id", " rt-xray-native-0001\t"),
       nullptr, ""},
      {"bundle session id with blanks never matches", proof("runtime_session_id", " id "),
       [](Json& b) { b["session_id"] = " id "; },
       "native_proof_requirements runtime_session_id does not match runtime bundle"},
      {"dns proof demanded by the leak guard", proof("dns_application_proof_required", false),
       nullptr, "native DNS proof requirement is missing"},
      {"dns proof not demanded", proof("dns_application_proof_required", false),
       [](Json& b) { b["dns"]["leak_guard"] = false; }, ""},
      {"dns proof demanded by survivability", proof("dns_application_proof_required", false),
       [](Json& b) {
         // The leak guard demands the proof by itself, so it is switched off to leave
         // survivability as the only reason.
         b["dns"]["leak_guard"] = false;
         b["dns"]["survivability"] = {{"native_application_proof_required", true}};
       },
       "native DNS proof requirement is missing"},
      {"dns proof demanded by strict dns", proof("dns_application_proof_required", false),
       [](Json& b) {
         // An absent leak guard demands nothing, which leaves strict DNS as the only reason.
         b["dns"].erase("leak_guard");
         b["policy"]["leak_defense"] = {{"strict_dns", true}};
       },
       "native DNS proof requirement is missing"},
      {"route proof", proof("route_application_proof_required", false), nullptr,
       "native route proof requirement is missing"},
      {"strict mode over a bundle without kill switch", proof("kill_switch_proof_required", false),
       [](Json& b) { b["policy"]["kill_switch"] = false; },
       "native kill-switch proof requirement is missing"},
      {"mode off over a bundle with kill switch",
       [](Json& h) {
         // The hand-off's mode outranks the bundle's own flag in both directions: strict asks for
         // the proof over a bundle that says false, as in the row above, and off waives it.
         h["kill_switch"] = "off";
         h["native_proof_requirements"]["kill_switch_proof_required"] = false;
       },
       nullptr, ""},
      {"no runtime expiry", proof("runtime_expires_at", ""), nullptr,
       "native_proof_requirements runtime_expires_at is required"},
      {"runtime expiry with a blank", proof("runtime_expires_at", "2099-01-01T00:00:00Z "), nullptr,
       "native_proof_requirements runtime_expires_at is invalid"},
      {"runtime expiry in the past is accepted",
       proof("runtime_expires_at", "2000-01-01T00:00:00Z"), nullptr, ""},
      {"stale refresh without a time", proof("stale_bundle_refresh_required", true), nullptr,
       "native_proof_requirements refresh_stale_after is required when stale refresh is required"},
      {"stale time not a time", proof("refresh_stale_after", "tomorrow"), nullptr,
       "native_proof_requirements refresh_stale_after is invalid"},
      {"blank stale time", proof("refresh_stale_after", "  "), nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText(parseRuntimeBundle(handoff(c.change, c.bundleChange))), c.want);
  }
}

TEST(RuntimeHandoff, SizeLimitsOfTheTwoLevels) {
  const std::string minimal = fixture("handoffs/minimal.json");
  Json h = Json::parse(minimal);
  std::string bigHandoff = h.dump();
  // The blanks go in after the opening brace, so the JSON stays valid and only its size grows. A
  // hand-off of a little over 3 MiB passes.
  bigHandoff.insert(1, 3 * 1048576, ' ');
  EXPECT_EQ(errorText(parseRuntimeBundle(bigHandoff)), "");

  std::string bundle = h["runtime_bundle_json"].get<std::string>();
  // Two MiB of blanks plus the bundle's own text exceed the inner limit. The hand-off around it
  // remains smaller than the one accepted above, so the refusal must come from the embedded
  // bundle.
  bundle.insert(1, 2 * 1048576, ' ');
  h["runtime_bundle_json"] = bundle;
  EXPECT_EQ(errorText(parseRuntimeBundle(h.dump())), "runtime bundle exceeds maximum size");

  std::string tooBig = minimal;
  // Four MiB of blanks plus the text itself exceed the outer limit, which is reported in the same
  // words as the inner one.
  tooBig.insert(1, 4 * 1048576, ' ');
  EXPECT_EQ(errorText(parseRuntimeBundle(tooBig)), "runtime bundle exceeds maximum size");
  // Text after the closing brace is reported as a bundle error, not with the hand-off message used
  // for wrong member types.
  EXPECT_EQ(errorText(parseRuntimeBundle(minimal + "x")),
            "parse runtime bundle: invalid field types or JSON");
}

// Strict DNS, the leak guard and survivability each suffice to demand the proof; a null or empty
// envelope demands none.
TEST(RuntimeHandoff, NativeDNSProofDemand) {
  EXPECT_FALSE(runtimeNativeDNSProofRequired(nullptr));
  runtimeBundleEnvelope env;
  EXPECT_FALSE(runtimeNativeDNSProofRequired(&env));
  env.Policy.LeakDefense.StrictDNS = true;
  EXPECT_TRUE(runtimeNativeDNSProofRequired(&env));
  // The previous trigger is cleared before the next is set, so each true answer has a single
  // cause.
  env.Policy.LeakDefense.StrictDNS.reset();
  env.DNS.leak_guard = true;
  EXPECT_TRUE(runtimeNativeDNSProofRequired(&env));
  env.DNS.leak_guard = false;
  env.DNS.survivability.emplace().native_application_proof_required = true;
  EXPECT_TRUE(runtimeNativeDNSProofRequired(&env));
  // A private profile answers by its own DNS servers alone.
  env.privateConfig.emplace();
  env.privateConfig->Source = "private_profile";
  env.privateConfig->Schema = "quellmark.private-profile.v1";
  // The survivability demand set above is still in the envelope, so a false answer shows that a
  // private profile ignores the bundle's fields.
  EXPECT_FALSE(runtimeNativeDNSProofRequired(&env));
  env.privateConfig->DNS.Servers = {"10.0.0.1"};
  EXPECT_TRUE(runtimeNativeDNSProofRequired(&env));
}

}  // namespace
}  // namespace desktopruntime
