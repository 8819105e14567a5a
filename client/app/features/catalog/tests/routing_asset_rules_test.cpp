// Verification of routing asset documents: the small signed asset passes
// whole, and every breakage stops at its own message.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "client/app/core/runtime/bundle_reading.hpp"
#include "client/app/features/catalog/domain/routing_asset_rules.hpp"
#include "client/app/features/catalog/tests/routing_asset_fixture.hpp"

namespace qm::client::catalog {
namespace {

using Json = nlohmann::ordered_json;
using testing::bytesOf;
using testing::routingAssetFixture;
using testing::routingAssetFixtureJson;

// Feeds fixture documents, whole or changed by one edit, to parseVerifiedRoutingAssetRules and
// checks either the parsed fields or the exact refusal. refusalOf turns a thrown ClientException
// into a type and a message, so that a test can compare both. The table-driven test loads a new
// document for each case, edits it as JSON, turns it back into bytes and parses those. Other tests
// call the canonical-text, digest and suffix helpers directly, or pass documents that fail in the
// decoder or in the routing block reader.
struct Refusal {
  QString type;
  QString message;
};

// An empty result means the asset verified. Only ClientException is caught, so any other exception
// leaves this function and fails the test instead of passing for a refusal. The defaults belong to
// ru-smart-7.json; another fixture needs its own id and version, because a mismatch is refused
// too.
std::optional<Refusal> refusalOf(const QByteArray& bytes, const QString& id = "ru-smart",
                                 std::int64_t version = 7) {
  try {
    parseVerifiedRoutingAssetRules(bytes, id, version);
    return std::nullopt;
  } catch (const ClientException& e) {
    return Refusal{e.typeName(), e.message()};
  }
}

TEST(RoutingAssetRulesTest, TheSmallSignedAssetVerifiesWhole) {
  const auto rules =
      parseVerifiedRoutingAssetRules(routingAssetFixture("ru-smart-7.json"), "ru-smart", 7);
  EXPECT_EQ(rules.mode, runtime::RoutingMode::smartTunnel);
  EXPECT_EQ(rules.domainSuffixes, (QList<QString>{"example.test", "market.test"}));
  EXPECT_EQ(rules.exceptionHosts, (QList<QString>{"shop.test"}));
  EXPECT_EQ(rules.ipCidrs, (QList<QString>{"198.51.100.0/24"}));
  ASSERT_TRUE(rules.formats);
  EXPECT_EQ(*rules.formats, routingAssetFixtureJson("ru-smart-7.json")["formats"]);
  // An ordered_json keeps its keys in the order they were inserted, so the joined string below
  // pins the order in which toJson writes them as well as the set. Each key adds a trailing space,
  // hence the one at the end.
  const Json json = rules.toJson();
  std::string keys;
  for (const auto& [k, v] : json.items()) keys += k + " ";
  EXPECT_EQ(keys, "mode domain_suffixes exception_hosts ip_cidrs formats ");

  const auto full = parseVerifiedRoutingAssetRules(routingAssetFixture("full-3.json"), "full", 3);
  EXPECT_EQ(full.mode, runtime::RoutingMode::fullTunnel);
  EXPECT_FALSE(full.hasDomesticBypassSelectors());
}

// The digest stored beside the fixture was computed by a separate tool.
TEST(RoutingAssetRulesTest, SourceDigestMatchesOneComputedElsewhere) {
  const Json doc = routingAssetFixtureJson("ru-smart-7.json");
  // The digest covers the references array alone, in canonical form, not the bytes of the file.
  const std::string canonical = routingAssetCanonicalJson(doc["source_proof"]["references"]);
  // Trimming drops a line end in the text file, which would otherwise make equal digests differ.
  const QString stored = QString::fromLatin1(routingAssetFixture("source-digest.txt")).trimmed();
  EXPECT_EQ(routingAssetSha256Hex(QByteArray::fromStdString(canonical)), stored);
  // Other spacing and key order give the same canonical text.
  const Json reordered = Json::parse(R"({"b":[1,{"d":null,"c":true}],"a":"\u00e9\n"})");
  EXPECT_EQ(routingAssetCanonicalJson(reordered),
            "{\"a\":\"\xc3\xa9\\n\",\"b\":[1,{\"c\":true,\"d\":null}]}");
  // Numbers have one spelling too: 1e100 becomes 1e+100. Any other spelling would change the
  // digest.
  EXPECT_EQ(routingAssetCanonicalJson(Json::parse("[0.1,1e100,-2.5]")), "[0.1,1e+100,-2.5]");
}

TEST(RoutingAssetRulesTest, EngineSuffixesAndDigestsHaveOneForm) {
  // Outer blanks go, then the leading dot, and the rest is lower-cased: " .Shop.test " gives
  // "shop.test".
  EXPECT_EQ(routingAssetEngineDomainSuffix(" .Shop.test "), "shop.test");
  EXPECT_EQ(routingAssetEngineDomainSuffix("..shop.test"), "shop.test");
  // The star stays, so a wildcard and its plain suffix remain two different entries.
  EXPECT_EQ(routingAssetEngineDomainSuffix("*.shop.test"), "*.shop.test");
  // A digest is 64 lower-case hex digits; upper case is refused, not folded.
  EXPECT_TRUE(isRoutingAssetSha256Hex(QString(64, QLatin1Char('a'))));
  EXPECT_FALSE(isRoutingAssetSha256Hex(QString(64, QLatin1Char('A'))));
  EXPECT_FALSE(isRoutingAssetSha256Hex(QString(63, QLatin1Char('a'))));
}

// One edit to a valid fixture and the message it must lead to. The last three members go together:
// a row that names another asset must also give that asset's id and version, or the parse would
// stop at the mismatch instead of at the edit.
struct Breakage {
  const char* name;
  std::function<void(Json&)> edit;
  const char* message;  // nullptr: still verifies
  const char* asset = "ru-smart-7.json";
  const char* id = "ru-smart";
  std::int64_t version = 7;
};

// Sends all TCP and UDP traffic to the proxy. The cases below accept it after the other Xray rules
// and refuse it in front of them.
const Json kCatchAll = {{"type", "field"}, {"outboundTag", "proxy"}, {"network", "tcp,udp"}};

TEST(RoutingAssetRulesTest, EachBreakageStopsAtItsMessage) {
  const std::vector<Breakage> cases = {
      {"formats without schema", [](Json& d) { d.erase("schema"); },
       "routing asset schema is required for signed engine formats"},
      {"no schema and no formats skips the metadata",
       [](Json& d) {
         // The row above removes the schema alone and is refused. Here the formats go as well, and
         // then neither the schema nor the two proofs are asked for.
         d.erase("schema");
         d.erase("formats");
         d.erase("source_proof");
         d.erase("proof");
       },
       nullptr},
      {"only the Xray form",
       [](Json& d) {
         // The right-hand side copies the old Xray rules into a new object before the assignment
         // replaces formats, so reading and writing the same key is in order.
         d["formats"] = Json{{"xray_routing_rules", d["formats"]["xray_routing_rules"]}};
       },
       "routing asset formats.sing_box_rule_set is invalid"},
      {"a sixth format key", [](Json& d) { d["formats"]["surge_rules"] = Json::object(); },
       "routing asset contains unsupported engine format"},
      {"suffixes equal once canonical",
       [](Json& d) {
         // The second entry loses its dot and its capitals and becomes "shop.test", equal to the
         // first.
         d["domain_suffixes"] = {"shop.test", ".SHOP.test"};
         d.erase("formats");
       },
       "routing asset domain_suffixes contain duplicate canonical entries"},
      {"a wildcard suffix is not a duplicate",
       [](Json& d) {
         d["domain_suffixes"] = {"shop.test", "*.shop.test"};
         // Without this the engine formats would still describe the old selectors and be refused
         // for that.
         d.erase("formats");
       },
       nullptr},
      {"Xray entries are trimmed and lower-cased",
       [](Json& d) {
         // Both Xray-style formats get the same edit. After trimming, lower-casing and dropping
         // the dot, the entries are full:shop.test, domain:example.test and domain:market.test,
         // which are the fixture's exception host and its two suffixes.
         for (const char* f : {"xray_routing_rules", "v2ray_routing_rules"})
           d["formats"][f]["rules"][0]["domain"] = {" full:Shop.test ", "domain:.Example.TEST",
                                                    "domain:market.test"};
       },
       nullptr},
      {"sing-box domains compare exactly",
       [](Json& d) { d["formats"]["sing_box_rule_set"]["rules"][0]["domain"] = {"Shop.test"}; },
       "routing asset sing-box domain rules do not match canonical exception hosts"},
      {"Xray catch-all last",
       [](Json& d) { d["formats"]["xray_routing_rules"]["rules"].push_back(kCatchAll); }, nullptr},
      {"Xray catch-all not last",
       [](Json& d) {
         // Must be a reference, or the insertion would change a copy and the document would still
         // verify.
         auto& rules = d["formats"]["xray_routing_rules"]["rules"];
         rules.insert(rules.begin(), kCatchAll);
       },
       "routing asset Xray proxy catch-all is invalid"},
      {"mihomo lines reordered",
       [](Json& d) {
         auto& lines = d["formats"]["mihomo_rules"]["rules"];
         // The set of lines is unchanged, so the refusal shows that their order counts.
         std::swap(lines[1], lines[2]);
       },
       "routing asset mihomo_rules rules do not match canonical selectors"},
      {"clash without the catch-all",
       [](Json& d) { d["formats"]["clash_rules"]["rules"].erase(4); },
       "routing asset clash_rules rules do not match canonical selectors"},
      {"MATCH,PROXY alone for full_tunnel",
       [](Json& d) { d["formats"]["mihomo_rules"]["rules"] = {"MATCH,PROXY"}; },
       "routing asset mihomo_rules rules do not match canonical selectors", "full-3.json", "full",
       3},
      {"one source asset",
       [](Json& d) { d["redistribution"]["source_assets"] = {"lists/domestic.txt"}; },
       "routing asset redistribution proof is invalid"},
      {"no source proof outside the full set", [](Json& d) { d.erase("source_proof"); },
       "routing asset signed policy metadata is invalid"},
      {"the full set needs no source proof", [](Json& d) { d.erase("source_proof"); }, nullptr,
       "full-3.json", "full", 3},
      {"a reference that gained a field",
       [](Json& d) { d["source_proof"]["references"][0]["extra"] = "x"; },
       "routing asset source_proof.source_digest drifted"},
      {"a derived reference without provenance",
       [](Json& d) { d["source_proof"]["references"][1]["provenance"] = " "; },
       "routing asset source_proof.references[1] provenance is invalid"},
      {"a blank reference field",
       [](Json& d) { d["source_proof"]["references"][0]["source_commit"] = ""; },
       "routing asset source_proof.references[0].source_commit is invalid"},
      {"zapret.dat not forbidden", [](Json& d) { d["forbidden_dependencies"] = {"geosite.dat"}; },
       "routing asset must forbid zapret.dat dependency"},
      {"fallback policy loosened",
       [](Json& d) {
         d["proof"]["fallback"]["invalid_geo_data_fallback"]["invalid_geo_data_import_allowed"] =
             true;
       },
       "routing asset invalid geo data fallback policy is invalid"},
      {"an empty smart_tunnel asset",
       [](Json& d) {
         // The engine formats stay although they no longer match the emptied lists. The expected
         // message therefore also shows that the missing selectors are reported before any format
         // mismatch.
         d["domain_suffixes"] = Json::array();
         d["exception_hosts"] = Json::array();
         d["ip_cidrs"] = Json::array();
       },
       "smart routing asset must include domestic bypass selectors"},
      {"another profile", [](Json& d) { d["profile_id"] = "ru-other"; },
       "routing asset profile_id mismatch: expected=ru-smart actual=ru-other"},
      {"no version", [](Json& d) { d.erase("version"); },
       "routing asset version mismatch: expected=7 actual=null"},
      {"non-string selector", [](Json& d) { d["ip_cidrs"] = {1}; },
       "routing asset ip_cidrs entries must be strings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case, so that no edit carries over into the next one.
    Json doc = routingAssetFixtureJson(c.asset);
    c.edit(doc);
    const auto refusal = refusalOf(bytesOf(doc), QString::fromLatin1(c.id), c.version);
    if (!c.message) {
      // The message is streamed only when the expectation fails, and then refusal holds a value.
      EXPECT_FALSE(refusal) << refusal->message.toStdString();
      continue;
    }
    // Leaves the whole test when a broken asset verifies, since the lines below dereference
    // refusal; later cases do not run then.
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, QString::fromUtf8(c.message));
    EXPECT_EQ(refusal->type, "RoutingAssetUnavailableException");
  }
}

TEST(RoutingAssetRulesTest, DecoderAndRoutingBlockErrorsPassThrough) {
  QByteArray bad = routingAssetFixture("ru-smart-7.json");
  // Done on the raw bytes because 0xFF cannot occur in UTF-8, and dumping a Json string that holds
  // it would throw before the parser under test is reached.
  bad.replace("shop.test", "sh\xff.test");
  auto refusal = refusalOf(bad);
  ASSERT_TRUE(refusal);
  // Only the start is compared; the rest is the JSON library's own wording.
  EXPECT_TRUE(refusal->message.startsWith("routing asset is not valid UTF-8 JSON: [json.exception"))
      << refusal->message.toStdString();
  // Sound JSON, so decoding succeeds and the refusal comes from the check of the top-level type.
  refusal = refusalOf("[1]");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message, "routing asset must be a JSON object");

  // The routing block reader's own error, not wrapped.
  Json doc = routingAssetFixtureJson("ru-smart-7.json");
  doc.erase("formats");
  // The entry is a string, so it passes the asset's own type check and reaches the CIDR reader.
  // That reader names the field domestic_ip_cidrs and throws a FormatException.
  doc["ip_cidrs"] = {"not a cidr"};
  refusal = refusalOf(bytesOf(doc));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->type, "FormatException");
  EXPECT_TRUE(refusal->message.startsWith("routing.domestic_ip_cidrs contains an"))
      << refusal->message.toStdString();

  doc = routingAssetFixtureJson("full-3.json");
  doc["domain_suffixes"] = {"shop.test"};
  doc.erase("formats");
  refusal = refusalOf(bytesOf(doc), "full", 3);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->message,
            "full_tunnel must not include domestic bypass selectors or geo assets");
}

// What strict decoding refuses before any reading: a byte order mark (not
// JSON white space) and nesting too deep to walk, which would otherwise
// exhaust the stack in the digest's canonical form and the copied formats.
TEST(RoutingAssetRulesTest, UndecodableShapesAreRefusedUpFront) {
  const std::string fixture = routingAssetFixture("ru-smart-7.json").toStdString();
  // As many closing as opening brackets keep the text well-formed, so depth is the only ground for
  // refusal.
  const std::string nest = std::string(100'000, '[') + std::string(100'000, ']');
  const auto nestedAt = [&](const char* key) {
    std::string text = fixture;
    // Puts a new member in front of the first occurrence of key, inside the object that holds it;
    // the comma keeps the object valid. The key must occur in the fixture, since insert throws on
    // the position that find returns for no match.
    text.insert(text.find(key), "\"deep\":" + nest + ",");
    return QByteArray::fromStdString(text);
  };
  for (const QByteArray& bytes :
       {QByteArray("\xEF\xBB\xBF") + routingAssetFixture("ru-smart-7.json"),
        nestedAt("\"source_id\""), nestedAt("\"sing_box_rule_set\"")}) {
    const auto refusal = refusalOf(bytes);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->type, "RoutingAssetUnavailableException");
    EXPECT_TRUE(refusal->message.startsWith("routing asset is not valid UTF-8 JSON: "))
        << refusal->message.toStdString();
  }
}

}  // namespace
}  // namespace qm::client::catalog
