/*
 * Exercises how a routing asset is checked against signed bundle metadata and then written into
 * the parsed runtime envelope. Most tests start from one valid JSON body, wrap it in a hand-off
 * whose digests are computed from that body, change one thing, and compare the text returned by
 * parsing, where an empty string means acceptance. The order of changes matters: an edit made
 * before wrapping is covered by the digest, while one made afterwards is not. The remaining tests
 * call the inline size cap, the selector helpers, the path test and the file reader directly.
 */
#include "service/runtime/routing_asset.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64/base64.hpp"
#include "common/crypto/crypto.hpp"
#include "common/testing/temp_dir.hpp"
#include "common/text/text.hpp"
#include "service/runtime/runtime_handoff.hpp"
#include "service/runtime/tests/contract_support.hpp"

namespace desktopruntime {
namespace {

using contract_test::errorText;
using contract_test::fixture;
using contract_test::Json;

// A valid asset body whose two rule forms agree with its selector lists.
Json assetBody() {
  // The suffix "." is present on purpose: normalization drops it, so the rule forms list only "ru"
  // and "xn--p1ai". The exception host appears twice and the rules must repeat it as often. The
  // sing-box form does so with one mention in each of its two rules, the Xray form with two
  // "full:" entries in one rule. The Xray entries also mix hosts and suffixes, which passes
  // because order is not compared.
  return Json{
      {"profile_id", "ru-smart"},
      {"version", 7},
      {"mode", "smart_tunnel"},
      {"domain_suffixes", {".ru", "xn--p1ai", "."}},
      {"exception_hosts", {"mail.example.ru", "mail.example.ru"}},
      {"ip_cidrs", {"5.8.0.0/16"}},
      {"formats",
       {{"sing_box_rule_set",
         {{"version", 1},
          {"format", "source"},
          {"rules",
           {{{"domain", {"mail.example.ru"}}, {"domain_suffix", {"ru", "xn--p1ai"}}},
            {{"domain", {"mail.example.ru"}}, {"ip_cidr", {"5.8.0.0/16"}}}}}}},
        {"xray_routing_rules",
         {{"version", 1},
          {"rules",
           {{{"type", "field"},
             {"domain",
              {"full:mail.example.ru", "domain:ru", "full:mail.example.ru", "domain:xn--p1ai"}},
             {"outboundTag", "direct"}},
            {{"type", "field"}, {"ip", {"5.8.0.0/16"}}, {"outboundTag", "direct"}}}}}}}}};
}

// The minimal hand-off carrying `body` as its asset, with the bundle's
// signed metadata naming the body's digest as version 7 (and `rollback` as
// version 6).
struct AssetHandoff {
  // The bundle and asset are held apart from the hand-off as editable JSON; whatever the hand-off
  // itself contains under those two keys is overwritten when it is serialized.
  Json handoff, bundle, asset;

  // The default rollback digest has the right length but belongs to no body built here, so by
  // default only the version 7 pair can match.
  explicit AssetHandoff(const Json& body,
                        const std::string& rollbackDigest = std::string(64, 'b')) {
    handoff = Json::parse(fixture("handoffs/minimal.json"));
    // The hand-off carries the bundle as a JSON string inside JSON, so it needs a second parse
    // before its members can be edited.
    bundle = Json::parse(handoff["runtime_bundle_json"].get<std::string>());
    // The same serialized string is both hashed and encoded. Dumping the body separately for each
    // would tie the digest to the bytes only as long as both dumps came out identical.
    const std::string content = body.dump();
    const std::string digest = qm::crypto::sha256Hex(content);
    bundle["routing"]["mode"] = "smart_tunnel";
    // This suffix occurs nowhere in the asset, so finding the asset's list after parsing proves
    // replacement rather than merging or a leftover value.
    bundle["routing"]["domestic_domain_suffixes"] = {"other.example"};
    bundle["routing"]["geo_assets"] = {{"asset_set_id", "ru-smart"},
                                       {"version", 7},
                                       {"sha256", digest},
                                       {"rollback_version", 6},
                                       {"rollback_sha256", rollbackDigest}};
    asset = {{"asset_set_id", "ru-smart"},
             {"version", 7},
             {"sha256", digest},
             {"content_base64", qm::base64::encode(content, qm::base64::Variant::StdPadded)},
             {"max_age_sec", 86400},
             {"source", "cache"}};
  }
  // Works on a copy and serializes at call time, so changes to the bundle or asset count up to
  // this call. Digests are not recomputed here.
  std::string text() const {
    Json h = handoff;
    h["runtime_bundle_json"] = bundle.dump();
    h["verified_routing_asset"] = asset;
    return h.dump();
  }
};

// The envelope keeps the selectors as the body spells them, with the leading dot, the lone "." and
// the duplicate host. Normalization serves only the comparison with the rule forms.
TEST(RoutingAsset, AcceptedAssetReplacesTheDomesticSelectors) {
  auto env = parseRuntimeBundle(AssetHandoff(assetBody()).text());
  ASSERT_TRUE(env.has_value()) << errorText(env);
  const bundleRouting& r = env->Routing;
  EXPECT_EQ(r.domestic_bypass_default, std::optional<bool>(true));
  EXPECT_EQ(r.domestic_domain_suffixes, (std::vector<std::string>{".ru", "xn--p1ai", "."}));
  EXPECT_EQ(r.domestic_exception_hosts,
            (std::vector<std::string>{"mail.example.ru", "mail.example.ru"}));
  EXPECT_EQ(r.domestic_ip_cidrs, (std::vector<std::string>{"5.8.0.0/16"}));
  ASSERT_EQ(r.XrayRoutingRules.size(), 2u);
  // The second Xray rule has no domain member, which reads as an empty list rather than an error.
  EXPECT_EQ(r.XrayRoutingRules[1], (verifiedXrayRule{"field", {}, {"5.8.0.0/16"}, "direct"}));
  EXPECT_EQ(env->nativeProof->schema, "quellmark.native-proof-requirements.v1");
}

// Each case spoils one aspect of a valid asset, and the expected text shows which check refused
// it. Formats may be absent or null, but once present they need both rule forms, and each form
// must agree with the selector lists.
TEST(RoutingAsset, MutationsOfAValidAsset) {
  const std::string invalid = "invalid_routing_asset";
  const std::string identity = "verified routing asset identity does not match signed metadata";
  // A case edits the body before it is hashed, or the finished hand-off after it. Body edits
  // therefore pass the digest check and reach the content checks, whereas hand-off edits can break
  // the agreement between asset and metadata. An empty expected text means the asset is accepted.
  struct Case {
    std::string name;
    std::function<void(Json& body)> bodyChange;
    std::function<void(AssetHandoff&)> change;
    std::string want;
  };
  // The explicit reference return type is essential: with a deduced type the lambda would return a
  // copy, and the mutations would leave the body unchanged.
  auto singBox = [](Json& b) -> Json& { return b["formats"]["sing_box_rule_set"]; };
  auto xray = [](Json& b) -> Json& { return b["formats"]["xray_routing_rules"]; };
  const std::vector<Case> cases = {
      {"digest in capitals", nullptr,
       [](AssetHandoff& a) {
         // Only the asset's digest is changed, the signed one keeps its spelling, so acceptance
         // shows that letter case does not count in the comparison.
         a.asset["sha256"] = qm::text::toUpperAscii(a.asset["sha256"].get<std::string>());
       },
       ""},
      {"body without formats", [](Json& b) { b.erase("formats"); }, nullptr, ""},
      {"formats null", [](Json& b) { b["formats"] = nullptr; }, nullptr, ""},
      {"no signed metadata", nullptr,
       [](AssetHandoff& a) { a.bundle["routing"].erase("geo_assets"); },
       "runtime handoff cannot attach an asset without signed routing.geo_assets metadata"},
      {"other asset set", nullptr, [](AssetHandoff& a) { a.asset["asset_set_id"] = "ru-smart2"; },
       identity},
      {"empty asset set on both sides", nullptr,
       [](AssetHandoff& a) {
         // Both sides still agree here, so the refusal shows that an empty identifier is rejected
         // in its own right.
         a.asset["asset_set_id"] = "";
         a.bundle["routing"]["geo_assets"]["asset_set_id"] = "";
       },
       identity},
      {"unsigned version", nullptr, [](AssetHandoff& a) { a.asset["version"] = 8; }, identity},
      {"current version with rollback digest", nullptr,
       [](AssetHandoff& a) { a.asset["sha256"] = std::string(64, 'b'); }, identity},
      {"63-character digest on both sides", nullptr,
       [](AssetHandoff& a) {
         // Dropping the first character leaves 63 of 64. The shortened value goes to both sides,
         // so it is the length and not a mismatch that is refused.
         const std::string d = a.asset["sha256"].get<std::string>().substr(1);
         a.asset["sha256"] = d;
         a.bundle["routing"]["geo_assets"]["sha256"] = d;
       },
       identity},
      {"content that is not base64", nullptr,
       [](AssetHandoff& a) { a.asset["content_base64"] = "@@@@"; }, invalid},
      {"content with line breaks", nullptr,
       [](AssetHandoff& a) {
         std::string c = a.asset["content_base64"];
         // The break falls after eight characters, between two base64 groups. The digest is taken
         // over the decoded bytes, so skipping the break leaves it unchanged.
         a.asset["content_base64"] = c.substr(0, 8) + "\r\n" + c.substr(8);
       },
       ""},
      {"content of another digest", nullptr,
       [](AssetHandoff& a) {
         // This is valid base64 and valid JSON, so the digest is the first thing about the content
         // that does not hold.
         a.asset["content_base64"] = qm::base64::encode("{}", qm::base64::Variant::StdPadded);
       },
       invalid},
      {"a file named by the client is never opened", nullptr,
       [](AssetHandoff& a) {
         // With the inline content emptied, the path is the only possible source left, and the
         // asset must be refused rather than read from it.
         a.asset["content_base64"] = "";
         a.asset["file_path"] = "C:\\ProgramData\\Quellmark\\routing\\ru-smart-7.json";
       },
       invalid},
      {"other profile id", [](Json& b) { b["profile_id"] = "ru-smart2"; }, nullptr, invalid},
      {"other body version", [](Json& b) { b["version"] = 6; }, nullptr, invalid},
      {"mode in capitals", [](Json& b) { b["mode"] = "Smart_tunnel"; }, nullptr, invalid},
      {"no selectors",
       [](Json& b) {
         b["domain_suffixes"] = Json::array();
         b["exception_hosts"] = Json::array();
         b["ip_cidrs"] = Json::array();
         // The formats go too, since their rules would no longer match the emptied lists. A body
         // without formats is accepted elsewhere in this table, so the missing selectors alone
         // cause the refusal.
         b.erase("formats");
       },
       nullptr, invalid},
      {"body list of numbers", [](Json& b) { b["ip_cidrs"] = {1}; }, nullptr, invalid},
      {"formats as text", [](Json& b) { b["formats"] = "x"; }, nullptr, invalid},
      {"only one rule form", [](Json& b) { b["formats"].erase("xray_routing_rules"); }, nullptr,
       "verified routing asset formats must include sing_box_rule_set and xray_routing_rules"},
      {"sing-box version", [&](Json& b) { singBox(b)["version"] = 2; }, nullptr,
       "verified routing asset sing_box_rule_set is invalid"},
      {"sing-box format with blanks", [&](Json& b) { singBox(b)["format"] = " source "; }, nullptr,
       ""},
      {"sing-box rule with another member",
       [&](Json& b) { singBox(b)["rules"][0]["domain_keyword"] = {"x"}; }, nullptr,
       "verified routing asset sing-box rule contains unsupported fields"},
      {"sing-box host once", [&](Json& b) { singBox(b)["rules"][1].erase("domain"); }, nullptr,
       "verified routing asset sing-box domain rules do not match canonical exception hosts"},
      {"sing-box suffix with its dot",
       [&](Json& b) {
         // Rules must use the normalized spelling: the body's ".ru" becomes "ru" before
         // comparison, so ".ru" in a rule does not match.
         singBox(b)["rules"][0]["domain_suffix"] = {".ru", "xn--p1ai"};
       },
       nullptr,
       "verified routing asset sing-box suffix rules do not match canonical domain suffixes"},
      {"sing-box CIDR missing", [&](Json& b) { singBox(b)["rules"][1].erase("ip_cidr"); }, nullptr,
       "verified routing asset sing-box CIDR rules do not match canonical IP CIDRs"},
      {"xray version", [&](Json& b) { xray(b)["version"] = 0; }, nullptr,
       "verified routing asset xray_routing_rules is invalid"},
      {"xray rule to the proxy", [&](Json& b) { xray(b)["rules"][1]["outboundTag"] = "proxy"; },
       nullptr, "verified routing asset Xray rules must be direct field rules"},
      {"xray rule type", [&](Json& b) { xray(b)["rules"][1]["type"] = "Field"; }, nullptr,
       "verified routing asset Xray rules must be direct field rules"},
      {"xray rule without matchers", [&](Json& b) { xray(b)["rules"][1].erase("ip"); }, nullptr,
       "verified routing asset Xray rules must include domain or ip matchers"},
      {"xray rule with another member", [&](Json& b) { xray(b)["rules"][1]["port"] = "443"; },
       nullptr, "verified routing asset Xray rule contains unsupported fields"},
      {"xray host once",
       [&](Json& b) {
         // The canonical selectors give four matchers, counting the host twice; this list has
         // three, so the repeat count alone decides.
         xray(b)["rules"][0]["domain"] = {"full:mail.example.ru", "domain:ru", "domain:xn--p1ai"};
       },
       nullptr, "verified routing asset Xray domain rules do not match canonical selectors"},
      {"xray IP rules differ", [&](Json& b) { xray(b)["rules"][1]["ip"] = {"5.8.0.0/17"}; },
       nullptr, "verified routing asset Xray IP rules do not match canonical IP CIDRs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json b = assetBody();
    // Either function may be null, and calling an empty std::function throws, hence the tests
    // before each call.
    if (c.bodyChange) c.bodyChange(b);
    AssetHandoff a(b);
    if (c.change) c.change(a);
    EXPECT_EQ(errorText(parseRuntimeBundle(a.text())), c.want);
  }
}

// A hand-off is held to 4 MiB, so the 8 MiB cap of inline content shows only
// when an asset is applied to an envelope directly. The cap is reckoned from
// the text before decoding: the real asset followed by line breaks (which the
// decoder skips) would otherwise apply, so only the cap refuses it.
TEST(RoutingAsset, InlineContentIsCappedBeforeDecoding) {
  AssetHandoff a(assetBody());
  struct Case {
    std::size_t chars;
    bool ok;
  };
  // The limits sit on either side of 8 MiB, which is 8388608 bytes. Taking three bytes for every
  // four characters, 11184811 characters give 8388608 after truncation, while 11184812 give
  // 8388609.
  for (const Case& c : {Case{11184811, true}, Case{11184812, false}}) {
    SCOPED_TRACE(c.chars);
    // Parsing the bundle alone gives an envelope with no asset applied, and a new one for each
    // case keeps the first result out of the second.
    auto env = parseRuntimeBundle(a.bundle.dump());
    ASSERT_TRUE(env.has_value()) << errorText(env);
    verifiedRoutingAsset asset;
    asset.asset_set_id = "ru-smart";
    asset.version = 7;
    asset.sha256 = a.asset["sha256"];
    asset.content_base64 = a.asset["content_base64"].get<std::string>();
    // Guards the unsigned subtraction below, which would wrap to a huge count if the content were
    // already longer than the target.
    ASSERT_LT(asset.content_base64.size(), c.chars);
    asset.content_base64.append(c.chars - asset.content_base64.size(), '\n');
    EXPECT_EQ(errorText(env->applyVerifiedRoutingAsset(asset)),
              c.ok ? "" : "invalid_routing_asset");
    // The bypass default is set only by a successful application, so a refused asset must leave it
    // unset.
    EXPECT_EQ(env->Routing.domestic_bypass_default.has_value(), c.ok);
  }
}

// Structural errors carry a prefix naming the part being read, followed by the reader's own
// detail. Only the prefix is pinned, plus the fact that something follows it in the first case, so
// the detail's wording may change.
TEST(RoutingAsset, ReaderErrorsAreCarriedInTheParseMessages) {
  Json b = assetBody();
  b["formats"]["sing_box_rule_set"].erase("rules");
  auto err = errorText(parseRuntimeBundle(AssetHandoff(b).text()));
  EXPECT_TRUE(qm::text::startsWith(err, "parse verified routing asset sing-box rules: ")) << err;
  EXPECT_GT(err.size(), std::string("parse verified routing asset sing-box rules: ").size());

  b = assetBody();
  // The version is text here, a type error met while reading. A number with the wrong value gets
  // the "is invalid" message instead.
  b["formats"]["xray_routing_rules"] = {{"version", "1"}};
  err = errorText(parseRuntimeBundle(AssetHandoff(b).text()));
  EXPECT_TRUE(qm::text::startsWith(err, "parse verified routing asset xray_routing_rules: "))
      << err;
}

// The signed metadata names two version and digest pairs, and an asset may match the rollback one.
// The body must state version 6 as well, because its own version is checked against the asset's.
TEST(RoutingAsset, RollbackPairIsAccepted) {
  Json b = assetBody();
  b["version"] = 6;
  const std::string digest = qm::crypto::sha256Hex(b.dump());
  AssetHandoff a(b, digest);
  // The constructor hashed this same body as the current version too. Overwriting that digest
  // leaves the rollback pair as the only one that can match.
  a.bundle["routing"]["geo_assets"]["sha256"] = std::string(64, 'c');
  a.asset["version"] = 6;
  a.asset["sha256"] = digest;
  EXPECT_EQ(errorText(parseRuntimeBundle(a.text())), "");
}

// Suffixes are trimmed and lose one leading dot, so " .ru " gives "ru" and "..x" gives ".x";
// entries left empty are dropped. Matchers list hosts before suffixes and do no filtering, so an
// empty host yields a bare "full:".
TEST(RoutingAsset, CanonicalSelectorForms) {
  EXPECT_EQ(normalizedRoutingAssetSuffixes({" .ru ", "..x", ".", "", "y"}),
            (std::vector<std::string>{"ru", ".x", "y"}));
  EXPECT_EQ(RoutingAssetDomainMatchers({"a", ""}, {"b"}),
            (std::vector<std::string>{"full:a", "full:", "domain:b"}));
  EXPECT_TRUE(sameStrings({"b", "a", "a"}, {"a", "b", "a"}));
  EXPECT_FALSE(sameStrings({"a", "b"}, {"a", "b", "b"}));
  // Lengths are equal and every left entry occurs on the right, so only counting repeats tells
  // these lists apart.
  EXPECT_FALSE(sameStrings({"a", "a"}, {"a", "b"}));
}

// A local path needs a drive letter, a colon and a slash of either kind, after surrounding blanks
// are ignored. "C:ru.json" fails because it is relative to the drive's current directory, and
// network shares fail in both slash styles.
TEST(RoutingAsset, LocalPathTest) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\assets\\ru.json", true},
      {" d:/assets/ru.json ", true},
      {"\\\\server\\share\\a.json", false},
      {"//server/share/a.json", false},
      {"assets\\ru.json", false},
      {"C:", false},
      {"C:ru.json", false},
      {"", false},
  };
  for (const auto& [path, local] : cases) EXPECT_EQ(isLocalRoutingAssetPath(path), local) << path;
}

// The file reader serves callers that may open the file themselves; the
// service's hand-off never uses it.
TEST(RoutingAsset, FileReaderChecksTheFile) {
  const std::string content = assetBody().dump();
  RoutingGeoAssetsConfig metadata;
  metadata.AssetSetID = "ru-smart";
  metadata.Version = 7;
  metadata.SHA256 = qm::crypto::sha256Hex(content);
  RoutingAssetIdentity identity{"ru-smart", 7, metadata.SHA256, ""};

  const qm::test_support::TempDir tmp("qm-routing-asset");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path();
  const std::string file = dir + "/asset.json";
  const std::string empty = dir + "/empty.json";
  // Binary mode keeps the bytes equal to those hashed. The temporary stream is destroyed at the
  // end of the statement, which flushes and closes the file before it is read.
  std::ofstream(file, std::ios::binary) << content;
  std::ofstream(empty, std::ios::binary).flush();

  identity.FilePath = file;
  auto read = ReadRoutingAsset(identity, metadata);
  ASSERT_TRUE(read.has_value()) << errorText(read);
  EXPECT_EQ(*read, content);
  // An empty file, a directory and a missing file all give the same general error, so callers
  // cannot tell them apart by its text.
  for (const std::string& path : {empty, dir, dir + "/missing.json"}) {
    identity.FilePath = path;
    EXPECT_EQ(errorText(ReadRoutingAsset(identity, metadata)), "invalid_routing_asset") << path;
  }
  // The path still names the missing file from the last loop pass, yet the identity message is
  // expected, so identity is checked before the file is opened.
  identity.Version = 8;
  EXPECT_EQ(errorText(ReadRoutingAsset(identity, metadata)),
            "verified routing asset identity does not match signed metadata");
}

}  // namespace
}  // namespace desktopruntime
