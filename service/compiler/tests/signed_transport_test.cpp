/*
 * Checks signed transport blocks at each stage: decoding the text, matching the schema, validating
 * a block against its configuration, and handing back the outbounds. The blocks come from
 * v1Block() and v2Block(), which agree with legacyXray() and fragmentXray(), so a case starts from
 * an accepted pair. Changing one side tests the comparison with the configuration; changing both
 * sides alike tests a rule about the value itself. Since refusals share one error text, a case
 * should break only the rule it is named after.
 */
#include "service/compiler/signed_transport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compiler_fixtures.hpp"

namespace qm::compiler {
namespace {

using namespace qm::compiler::test;

using BlockChange = std::function<void(Json&)>;

// The block is taken by value, so a change touches only this copy before it is written out as
// text. A null change gives the plain block.
std::string text(Json block, const BlockChange& change = nullptr) {
  if (change) change(block);
  return block.dump();
}

// Relies on the dialer being the second outbound of a v2 block. On a mutable JSON value operator[]
// creates missing members, so with a v1 block this would add an outbound instead of failing.
Json& v2Fragment(Json& b) {
  return b["outbounds"][1]["settings"]["fragment"];
}
// The proxy is the first outbound in both contracts, so this path works for v1 and v2 blocks
// alike.
Json& firstServer(Json& b) {
  return b["outbounds"][0]["settings"]["vnext"][0];
}

// The block is kept apart from the configuration, so that one row can change either or both; the
// loop below joins them.
struct Case {
  const char* name;
  std::string block;
  RuntimeConfig cfg;
  bool accepted;
};

// The accepted examples of both contracts pass (the TCP-shaped ones only
// when the flattened network is "tcp", the value the Xray validation knows),
// and every refused example still fails.
TEST(SignedTransport, ContractTable) {
  // White space after the value is allowed, so blanks can bring a valid block to exactly
  // kMaxSignedTransportBytes. The subtraction is unsigned and needs a block shorter than the
  // limit. One more blank, as in the first refused row, is too many.
  const std::string padded = [] {
    std::string t = text(v1Block("tcp"));
    return t + std::string(kMaxSignedTransportBytes - t.size(), ' ');
  }();
  // The xhttp and grpc rows are accepted against legacyXray(), whose network is "tcp" with the
  // Vision flow, so for v1 the block's network and flow need not equal the configured ones. The v2
  // rows further down show that there a configured grpc network is refused.
  const std::vector<Case> cases = {
      {"v1 tcp with vision", text(v1Block("tcp")), legacyXray(), true},
      {"v1 xhttp", text(v1Block("xhttp")), legacyXray(), true},
      {"v1 grpc", text(v1Block("grpc")), legacyXray(), true},
      {"v2 tcp with the fragment dialer", text(v2Block()), fragmentXray(), true},
      {"v2 against reality in capitals with blanks and network raw", text(v2Block()),
       mutated(fragmentXray(),
               [](RuntimeConfig& c) {
                 // The comparison for v2 ignores letter case and surrounding blanks in the
                 // security value and treats the network "raw" like "tcp".
                 c.Xray->Security = " REALITY ";
                 c.Xray->Transport.Network = "raw";
               }),
       true},
      {"port written as a real",
       [] {
         std::string t = text(v1Block("tcp"));
         // The text searched for is ten characters long, which is the count replaced below. 443.0
         // must be taken as the same port as 443, whereas the later row with 443.5 is refused.
         const auto at = t.find("\"port\":443");
         return t.replace(at, 10, "\"port\":443.0");
       }(),
       legacyXray(), true},
      {"empty short id",
       text(
           v1Block("tcp"),
           [](Json& b) { b["outbounds"][0]["streamSettings"]["realitySettings"]["shortId"] = ""; }),
       mutated(legacyXray(), [](RuntimeConfig& c) { c.Xray->ShortID = ""; }), true},
      {"interval from zero to ten",
       text(v2Block(), [](Json& b) { v2Fragment(b)["interval"] = "0-10"; }),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Fragment->Interval = "0-10"; }),
       true},
      {"address is the host when there are no bootstrap IPs",
       text(v1Block("tcp"), [](Json& b) { firstServer(b)["address"] = "vpn.example.net"; }),
       mutated(legacyXray(), [](RuntimeConfig& c) { c.Server.BootstrapIPs.clear(); }), true},
      {"exactly the size limit", padded, legacyXray(), true},

      {"one byte over the size limit", padded + " ", legacyXray(), false},
      {"duplicate key with an equal value",
       [] {
         // A JSON object in memory holds one member per name, so the duplicate has to be put into
         // the text. It is refused even though both values are equal.
         std::string t = text(v1Block("tcp"));
         const auto at = t.find("\"encryption\":\"none\"");
         return t.insert(at, "\"encryption\":\"none\",");
       }(),
       legacyXray(), false},
      {"trailing value", text(v1Block("tcp")) + " {}", legacyXray(), false},
      {"syntax error", text(v1Block("tcp")).substr(10), legacyXray(), false},
      {"not an object", "[]", legacyXray(), false},
      {"port of another server",
       text(v1Block("tcp"), [](Json& b) { firstServer(b)["port"] = 8443; }), legacyXray(), false},
      {"port with a fraction",
       text(v1Block("tcp"), [](Json& b) { firstServer(b)["port"] = 443.5; }), legacyXray(), false},
      {"user id of another user",
       text(v1Block("tcp"),
            [](Json& b) {
              // Only the first digit differs, so this is still a well-formed ID, and the refusal
              // has to come from the comparison with the configured user.
              firstServer(b)["users"][0]["id"] = "1b7d8f5e-1c2d-4e3f-8a9b-0c1d2e3f4a5b";
            }),
       legacyXray(), false},
      {"user id in other letter case",
       text(v1Block("tcp"),
            [](Json& b) {
              // The same ID in capitals: the comparison is exact and does not fold letter case.
              firstServer(b)["users"][0]["id"] = "0B7D8F5E-1C2D-4E3F-8A9B-0C1D2E3F4A5B";
            }),
       legacyXray(), false},
      {"address is the host while bootstrap IPs exist",
       text(v1Block("tcp"), [](Json& b) { firstServer(b)["address"] = "vpn.example.net"; }),
       legacyXray(), false},
      {"features in the wrong order",
       text(v1Block("tcp"),
            [](Json& b) {
              // The schema alone accepts this order, as a later test shows; the contract check is
              // what refuses it.
              b["required_features"] = Json::array({"tcp-vision", "reality"});
            }),
       legacyXray(), false},
      {"v1 tcp with an empty flow",
       text(v1Block("tcp"), [](Json& b) { firstServer(b)["users"][0]["flow"] = ""; }), legacyXray(),
       false},
      {"v1 grpc with vision",
       text(v1Block("grpc"),
            [](Json& b) { firstServer(b)["users"][0]["flow"] = "xtls-rprx-vision"; }),
       legacyXray(), false},
      {"v1 on a configuration with a fragment", text(v1Block("tcp")), fragmentXray(), false},
      {"v1 with a dialer",
       text(
           v1Block("tcp"),
           [](Json& b) {
             // The dialer reference belongs to v2 only, so a v1 proxy that carries it is refused.
             b["outbounds"][0]["streamSettings"]["sockopt"] = Json{{"dialerProxy", "fragment-out"}};
           }),
       legacyXray(), false},
      {"v2 on a configuration without a fragment", text(v2Block()), legacyXray(), false},
      {"v2 against a configured grpc network", text(v2Block()),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Transport.Network = "grpc"; }),
       false},
      {"v2 against a configured service name", text(v2Block()),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Transport.ServiceName = "svc"; }),
       false},
      {"v2 fragment other than the configured one", text(v2Block()),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Fragment->Length = "100-300"; }),
       false},
      {"v2 length zero", text(v2Block(), [](Json& b) { v2Fragment(b)["length"] = "0"; }),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Fragment->Length = "0"; }), false},
      {"v2 length with a leading zero",
       text(v2Block(), [](Json& b) { v2Fragment(b)["length"] = "05"; }),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Fragment->Length = "05"; }), false},
      {"v2 interval with a leading zero",
       text(v2Block(), [](Json& b) { v2Fragment(b)["interval"] = "05"; }),
       mutated(fragmentXray(), [](RuntimeConfig& c) { c.Xray->Fragment->Interval = "05"; }), false},
      {"v2 with a third outbound",
       text(v2Block(),
            [](Json& b) {
              // The extra outbound is a copy of a dialer that is valid in its own place, so the
              // number of outbounds is what breaks the contract.
              const Json dialer = b["outbounds"][1];
              b["outbounds"].push_back(dialer);
            }),
       fragmentXray(), false},
      {"short id of odd length",
       text(v1Block("tcp"),
            [](Json& b) {
              // Three hex digits do not make whole bytes. The configuration gets the same value,
              // so a mismatch cannot be the cause of the refusal.
              b["outbounds"][0]["streamSettings"]["realitySettings"]["shortId"] = "abc";
            }),
       mutated(legacyXray(), [](RuntimeConfig& c) { c.Xray->ShortID = "abc"; }), false},
      {"member the contract does not list",
       text(v1Block("tcp"),
            [](Json& b) {
              // Members outside the contract are refused whatever they say, even one that switches
              // a feature off.
              b["outbounds"][0]["mux"] = Json{{"enabled", false}};
            }),
       legacyXray(), false},
      {"unknown contract",
       text(v1Block("tcp"), [](Json& b) { b["contract"] = "quellmark.xray-transport.go.v3"; }),
       legacyXray(), false},
      {"no Xray settings configured", text(v1Block("tcp")),
       mutated(legacyXray(), [](RuntimeConfig& c) { c.Xray.reset(); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig cfg = c.cfg;
    // The flag below is true for every row, so a refusal comes from the checks on the block and
    // not from the missing permission.
    cfg.SignedTransport = c.block;
    EXPECT_EQ(errorText(ValidateSignedTransport(true, cfg)),
              c.accepted ? "" : "transport_block_invalid");
  }
}

TEST(SignedTransport, OutboundsAreReturnedAsDecodedInBlockOrder) {
  auto v1 = signedTransportOutbounds(text(v1Block("grpc")), legacyXray());
  ASSERT_TRUE(v1) << errorText(v1);
  ASSERT_EQ(v1->size(), 1u);
  // JSON comparison treats 443 and 443.0 as equal, so this passes although the decoded port is a
  // real. The number type therefore needs its own check at the end of the test.
  EXPECT_EQ((*v1)[0], v1Block("grpc")["outbounds"][0]);

  auto v2 = signedTransportOutbounds(text(v2Block()), fragmentXray());
  ASSERT_TRUE(v2) << errorText(v2);
  ASSERT_EQ(v2->size(), 2u);
  EXPECT_EQ((*v2)[0], v2Block()["outbounds"][0]);
  EXPECT_EQ((*v2)[1], v2Block()["outbounds"][1]);
  // Numbers are decoded as reals.
  EXPECT_TRUE((*v2)[0]["settings"]["vnext"][0]["port"].is_number_float());
}

TEST(SignedTransport, PermissionAndProtocolComeFirst) {
  RuntimeConfig awg = smartAWG();
  awg.SignedTransport = text(v1Block("tcp"));
  // The block is well formed, but the configuration's protocol is "amneziawg", and a block present
  // there is refused and not ignored.
  EXPECT_EQ(errorText(ValidateSignedTransport(true, awg)), "transport_block_invalid");

  RuntimeConfig garbage = legacyXray();
  // Text that would not even decode shows the order: without permission the answer is
  // "transport_block_disabled", before the content is looked at.
  garbage.SignedTransport = "not json";
  EXPECT_EQ(errorText(ValidateSignedTransport(false, garbage)), "transport_block_disabled");
  EXPECT_TRUE(qm::is(ValidateSignedTransport(false, garbage).error(), transportBlockDisabled()));

  RuntimeConfig none = legacyXray();
  // With no block there is nothing to permit or check, so both values of the flag succeed.
  EXPECT_TRUE(ValidateSignedTransport(false, none));
  EXPECT_TRUE(ValidateSignedTransport(true, none));
}

TEST(SignedTransport, FeatureOrderIsAContractRuleNotASchemaRule) {
  Json block = v1Block("tcp");
  // ContractTable refuses this same change and the empty flow below. Both blocks match the schema
  // here, so these two rules exist only in the contract check and would be lost if the schema
  // match stood alone.
  block["required_features"] = Json::array({"tcp-vision", "reality"});
  auto value = decodeTransportValue(block.dump());
  ASSERT_TRUE(value);
  EXPECT_TRUE(matchesTransportSchema(transportContractSchema(), *value));

  Json emptyFlow = v1Block("tcp");
  firstServer(emptyFlow)["users"][0]["flow"] = "";
  value = decodeTransportValue(emptyFlow.dump());
  ASSERT_TRUE(value);
  EXPECT_TRUE(matchesTransportSchema(transportContractSchema(), *value));
}

TEST(TransportDecoder, RefusesDuplicatesTrailingDataAndHugeNumbers) {
  // Covers a duplicate nested inside an array, a second value after the first, a trailing comma
  // and empty text. 1e400 is valid syntax but lies beyond the range of a double, which ends near
  // 1.8e308.
  for (const char* bad :
       {R"({"a":1,"a":1})", R"([{"b":{"c":1,"c":2}}])", "{} x", "1 2", "1e400", "[1,]", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorText(decodeTransportValue(bad)), "transport_block_invalid");
  }
  // White space before and after the value is accepted, unlike any other trailing text.
  auto ok = decodeTransportValue(" {\"a\":[1,2.5,true,null,\"x\"]} \n");
  ASSERT_TRUE(ok) << errorText(ok);
  EXPECT_TRUE((*ok)["a"][0].is_number_float());
}

TEST(TransportSchemaMatcher, KeywordTable) {
  struct Case {
    const char* schema;
    const char* value;
    bool want;
  };
  // Numbers are decoded as reals, so "integer" means a whole value: 3.0 matches and 2.5 does not.
  // The const row has its members in another order and still matches. prefixItems does not demand
  // a length, so [1] passes against two entries; "items" applies only to elements after the
  // prefix, which is why [1,"a",2] fails at its third.
  const std::vector<Case> cases = {
      {R"({"type":"string","format":"uuid"})", R"("x")", false},  // unknown keyword
      {R"({"type":"str"})", R"("x")", false},
      {R"({"type":1})", R"("x")", false},
      {R"({})", R"({"anything":[1]})", true},
      {R"({"const":{"a":1,"b":[true]}})", R"({"b":[true],"a":1.0})", true},
      {R"({"const":{"a":1}})", R"({"a":1,"b":2})", false},
      {R"({"enum":["a","b"]})", R"("b")", true},
      {R"({"enum":["a","b"]})", R"("c")", false},
      {R"({"anyOf":[{"type":"integer"},{"type":"boolean"}]})", "true", true},
      {R"({"anyOf":[{"type":"integer"},{"type":"boolean"}]})", R"("1")", false},
      {R"({"type":"integer","minimum":1,"maximum":3})", "3.0", true},
      {R"({"type":"integer","minimum":1,"maximum":3})", "2.5", false},
      {R"({"type":"integer","minimum":1,"maximum":3})", "4", false},
      {R"({"type":"integer","minimum":"5"})", "4", true},  // bounds count only as numbers
      {R"({"type":"number","maximum":2})", "1.5", true},
      {R"({"type":"string","maxLength":1})", "\"\\u00e9\"", true},  // one code point, two bytes
      {R"({"type":"string","minLength":2})", "\"\\u00e9\"", false},
      {R"({"type":"string","pattern":"b"})", R"("abc")", true},  // found anywhere
      {R"({"type":"string","pattern":"^b$"})", R"("abc")", false},
      {R"({"type":"string","pattern":"^a$"})", "\"a\\n\"", false},      // "$" is the very end
      {R"({"type":"string","pattern":"(a"})", R"("a")", false},         // does not compile
      {R"({"type":"string","pattern":"^(a)\\1$"})", R"("aa")", false},  // no backreferences
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":false})", "[1]", true},
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":false})", "[1,2]", false},
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"}})",
       R"([1,"a","b"])", true},
      {R"({"type":"array","prefixItems":[{"type":"integer"}],"items":{"type":"string"}})",
       R"([1,"a",2])", false},
      {R"({"type":"array","prefixItems":[{"type":"integer"},{"type":"integer"}]})", "[1]", true},
      {R"({"type":"array","minItems":2})", "[1]", false},
      {R"({"type":"object","required":["a"]})", R"({"b":1})", false},
      {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":"x"})", false},
      {R"({"type":"object","properties":{"a":{}},"additionalProperties":false})", R"({"b":1})",
       false},
      {R"({"type":"object","properties":{"a":{}}})", R"({"b":1})", true},
      {R"({"type":"boolean"})", "0", false},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the schema and the value themselves identify a failing one.
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    // The schema goes through the same decoder as the value, so its bounds and constants are reals
    // too and compare with like.
    auto schema = decodeTransportValue(c.schema);
    auto value = decodeTransportValue(c.value);
    // Both texts must decode even in rows that expect no match; otherwise a typing error in a row
    // could pass as a refusal. A failure here ends the whole table.
    ASSERT_TRUE(schema && value);
    EXPECT_EQ(matchesTransportSchema(*schema, *value), c.want);
  }
}

}  // namespace
}  // namespace qm::compiler
