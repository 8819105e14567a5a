/*
 * Tests of ObjectReader, which reads typed members out of a parsed JSON object, under four option
 * sets that differ on unknown names, repeated names, letter case and null. A test parses a text,
 * builds a reader over the document's root and asks for members by name. Reads return plain values
 * even when something is wrong, and the fault is recorded on the side, where failure() shows its
 * kind, member name and path. Readers for nested objects report into the same record as their
 * parent, so checking the outermost one is enough. The Document has to outlive the readers,
 * because its values point into storage it owns.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/json/bind.hpp"

namespace qm::json {
namespace {

using Kind = BindFailure::Kind;

// With nothing set, unknown members are ignored, names match by exact case, the last duplicate
// counts and null reads as absent.
constexpr BindOptions kBundle{};
constexpr BindOptions kAwgFirstPass{.refuseUnknown = true, .foldCase = true};
constexpr BindOptions kPrivateProfile{
    .refuseUnknown = true, .refuseDuplicates = true, .foldCase = true};
// Here null is a fault of its own, and a name in another case is unknown because folding stays
// off.
constexpr BindOptions kSiteRules{.refuseUnknown = true, .nullIsAbsent = false};

// Uses EXPECT because ASSERT cannot return from a function with a result. A text that fails to
// parse yields an empty Document, whose root is null, so the calling test carries on and fails in
// its own checks.
Document parsed(std::string text) {
  auto doc = parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc.has_value() ? std::move(*doc) : Document();
}

// The ASSERT guards the dereferences below it. It leaves only this helper, so the calling test
// still runs its remaining lines.
void expectFailure(const ObjectReader& r, Kind kind, std::string_view name, std::string_view path) {
  ASSERT_TRUE(r.failure().has_value());
  EXPECT_EQ(r.failure()->kind, kind);
  EXPECT_EQ(r.failure()->name, name);
  EXPECT_EQ(r.failure()->path, path);
}

TEST(JsonBindTest, BundleModeIgnoresUnknownTakesLastAndTreatsNullAsAbsent) {
  Document doc = parsed(R"({
    "schema": "quellmark.runtime.v1", "Schema": "other", "extra": {"deep": [1, {}]},
    "protocol": "amneziawg",
    "server": {"server_id": "s1", "port": 443, "bootstrap_ips": ["1.1.1.1", null], "host": null},
    "dns": {"leak_guard": null, "allow_plaintext_fallback": false, "filtering": null},
    "transport": { "a" : [1.0, "x"] },
    "policy": {"kill_switch": true, "mtu": -0, "connect_timeout_ms": 9223372036854775807},
    "refresh": null,
    "protocol": "xray.reality"
  })");
  ObjectReader r(doc.root(), kBundle);
  EXPECT_EQ(r.text("schema"), "quellmark.runtime.v1");
  EXPECT_EQ(r.text("protocol"), "xray.reality");
  ObjectReader server = r.object("server");
  EXPECT_TRUE(server.present());
  EXPECT_EQ(server.text("server_id"), "s1");
  EXPECT_EQ(server.port("port"), 443);
  // A null element becomes an empty string instead of being dropped, so later elements keep their
  // positions.
  EXPECT_EQ(server.textList("bootstrap_ips"), (std::vector<std::string>{"1.1.1.1", ""}));
  EXPECT_EQ(server.text("host"), "");
  // has() tells a member written as null from a missing one, though text() gives an empty string
  // for both.
  EXPECT_TRUE(server.has("host"));
  EXPECT_FALSE(server.has("display_name"));

  ObjectReader dns = r.object("dns");
  // A flag has three outcomes: null and missing both give nullopt, while a written false stays
  // false.
  EXPECT_EQ(dns.flag("leak_guard"), std::nullopt);
  EXPECT_EQ(dns.flag("allow_plaintext_fallback"), false);
  EXPECT_EQ(dns.flag("secure_servers"), std::nullopt);
  // raw() returns source text, so a written null comes back as the four characters null and only a
  // missing member gives nullopt.
  EXPECT_EQ(dns.raw("filtering"), "null");
  EXPECT_EQ(r.raw("transport"), R"({ "a" : [1.0, "x"] })");
  EXPECT_EQ(r.raw("signature"), std::nullopt);

  ObjectReader policy = r.object("policy");
  EXPECT_TRUE(policy.boolean("kill_switch"));
  // The lexeme -0 has no fraction or exponent, so it counts as an integer and reads as 0. The next
  // value is the largest int64.
  EXPECT_EQ(policy.int64("mtu"), 0);
  EXPECT_EQ(policy.int64("connect_timeout_ms"), 9223372036854775807);
  EXPECT_FALSE(r.object("refresh").present());
  EXPECT_FALSE(r.object("xray").present());
  EXPECT_TRUE(r.ok());

  // A repeated member counts with its last value only, whatever came before:
  // an earlier object is not merged in, so the record reads what equality as
  // written compares.
  Document dup =
      parsed(R"({"port": "not a number", "server": {"host": "elsewhere", "server_id": "s1"},)"
             R"( "port": 8443, "server": {"server_id": "s1"}})");
  ObjectReader d(dup.root(), kBundle);
  // The first port is a string, yet it causes no failure because only the last one, 8443, is
  // looked at.
  EXPECT_EQ(d.port("port"), 8443);
  EXPECT_EQ(d.object("server").text("host"), "");
  EXPECT_FALSE(d.object("server").has("host"));
  EXPECT_TRUE(d.ok());
}

TEST(JsonBindTest, WrongTypesNameTheMember) {
  using Read = std::function<void(const ObjectReader&)>;
  struct Case {
    std::string json;
    Read read;
    std::string name;
    std::string path;
  };
  // Integers are judged by how they are written: 1.0 and 1e3 fail although their values are whole.
  // The range cases sit one step outside: 9223372036854775808 is int64's maximum plus one, and
  // 65536 and -1 lie either side of a port's range. For a bad list element, name stays the
  // member's while path adds a zero-based index, as in a[1]. Null elements keep their place, so
  // the third object in l is l[2].
  const Case cases[] = {
      {R"({"a":1})", [](const auto& r) { r.text("a"); }, "a", "a"},
      {R"({"a":"true"})", [](const auto& r) { r.flag("a"); }, "a", "a"},
      {R"({"a":0})", [](const auto& r) { r.boolean("a"); }, "a", "a"},
      {R"({"a":1.5})", [](const auto& r) { r.int64("a"); }, "a", "a"},
      {R"({"a":1.0})", [](const auto& r) { r.int64("a"); }, "a", "a"},
      {R"({"a":1e3})", [](const auto& r) { r.int64("a"); }, "a", "a"},
      {R"({"a":9223372036854775808})", [](const auto& r) { r.int64("a"); }, "a", "a"},
      {R"({"a":"1"})", [](const auto& r) { r.int64("a"); }, "a", "a"},
      {R"({"a":65536})", [](const auto& r) { r.port("a"); }, "a", "a"},
      {R"({"a":-1})", [](const auto& r) { r.port("a"); }, "a", "a"},
      {R"({"a":443.0})", [](const auto& r) { r.port("a"); }, "a", "a"},
      {R"({"a":"x"})", [](const auto& r) { r.textList("a"); }, "a", "a"},
      {R"({"a":["x",1]})", [](const auto& r) { r.textList("a"); }, "a", "a[1]"},
      {R"({"a":[1,2.5]})", [](const auto& r) { r.int64List("a"); }, "a", "a[1]"},
      {R"({"a":[]})", [](const auto& r) { r.object("a"); }, "a", "a"},
      {R"({"o":{"p":{"q":"x"}}})", [](const auto& r) { r.object("o").object("p").int64("q"); }, "q",
       "o.p.q"},
      {R"({"l":[{},null,{"n":true}]})", [](const auto& r) { r.objectList("l")[2].text("n"); }, "n",
       "l[2].n"},
      {R"({"l":[{},"x"]})", [](const auto& r) { r.objectList("l"); }, "l", "l[1]"},
      {R"({"l":{}})", [](const auto& r) { r.objectList("l"); }, "l", "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Document doc = parsed(c.json);
    ObjectReader r(doc.root(), kBundle);
    c.read(r);
    expectFailure(r, Kind::WrongType, c.name, c.path);
  }
}

TEST(JsonBindTest, AwgFirstPassFoldsNamesAndRefusesUnknownOnes) {
  static constexpr std::string_view kKeys[] = {"private_key", "h1", "jc", "random_trailers"};
  Document doc = parsed(
      R"({"Private_Key":"a","jc":0,"PRIVATE_KEY":"b","H1":[7,null],"random_trailers":null})");
  ObjectReader r(doc.root(), kAwgFirstPass, kKeys);
  // Private_Key and PRIVATE_KEY fold to the same name, so the later value b wins. Repeats are not
  // refused under these options.
  EXPECT_EQ(r.text("private_key"), "b");
  EXPECT_EQ(r.int64List("h1"), (std::vector<std::int64_t>{7, 0}));
  EXPECT_EQ(r.int64("jc"), 0);
  EXPECT_TRUE(r.has("jc"));
  EXPECT_FALSE(r.has("jmin"));
  EXPECT_EQ(r.flag("random_trailers"), std::nullopt);
  EXPECT_TRUE(r.ok());

  Document unknown = parsed(R"({"private_key":"a","Colour":1})");
  // No member is read here: the constructor itself checks names against the list. The failure
  // carries the name as the document spells it.
  expectFailure(ObjectReader(unknown.root(), kAwgFirstPass, kKeys), Kind::UnknownMember, "Colour",
                "Colour");
}

TEST(JsonBindTest, PrivateProfileRefusesRepeatedNamesAtAnyLevel) {
  static constexpr std::string_view kKeys[] = {"name", "config"};
  // Names differing in case are not repeats: the last one counts.
  Document cased = parsed(R"({"name":"a","Name":"b"})");
  ObjectReader ok(cased.root(), kPrivateProfile, kKeys);
  EXPECT_EQ(ok.text("NAME"), "b");
  EXPECT_TRUE(ok.ok());

  Document top = parsed(R"({"name":"a","config":{},"name":"a"})");
  // Repeating a name is refused even when both values are equal.
  expectFailure(ObjectReader(top.root(), kPrivateProfile, kKeys), Kind::DuplicateMember, "name",
                "name");

  Document nested = parsed(R"({"config":{"mtu":1,"mtu":1},"name":"a"})");
  ObjectReader r(nested.root(), kPrivateProfile, kKeys);
  // The repeat inside config is not noticed until that object is opened, so the parent is still ok
  // here.
  EXPECT_TRUE(r.ok());
  ObjectReader config = r.object("Config", {"mtu"});
  // The path uses the spelling passed to object(), Config, and not the document's config.
  expectFailure(config, Kind::DuplicateMember, "mtu", "Config.mtu");
  expectFailure(r, Kind::DuplicateMember, "mtu", "Config.mtu");  // shared with the parent
}

TEST(JsonBindTest, SiteRulesModeReportsMemberFaultsBeforeTypes) {
  const ObjectReader::Names kDoc = {"contract", "mode", "rules"};
  const ObjectReader::Names kRule = {"action", "domain", "domain_suffix", "ip_cidr"};
  struct Case {
    std::string json;
    Kind kind;
    std::string name;
    std::string path;
  };
  // Each text is paired with the first fault met, so the expectations depend on names and nulls
  // being checked when a reader is built, ahead of any typed read.
  const Case cases[] = {
      // The null member is found before the contract's wrong type is read.
      {R"({"contract":1,"mode":null,"rules":[]})", Kind::NullValue, "mode", "mode"},
      {R"({"contract":1,"mode":"m","rules":[],"extra":null})", Kind::UnknownMember, "extra",
       "extra"},
      {R"({"Contract":"c","mode":"m","rules":[]})", Kind::UnknownMember, "Contract", "Contract"},
      {R"({"contract":1,"mode":"m","rules":[]})", Kind::WrongType, "contract", "contract"},
      {R"({"contract":"c","mode":"m","rules":[{"action":"proxy"},{"domain":null}]})",
       Kind::NullValue, "domain", "rules[1].domain"},
      {R"({"contract":"c","mode":"m","rules":[{"action":"proxy","port":1}]})", Kind::UnknownMember,
       "port", "rules[0].port"},
      {"[]", Kind::NotObject, "", ""},
      {"null", Kind::NotObject, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Document doc = parsed(c.json);
    ObjectReader r(doc.root(), kSiteRules, kDoc);
    r.text("contract");
    r.text("mode");
    // Passing kRule applies the same member checks to each element, which is how a null domain in
    // the second rule is reported as rules[1].domain.
    for (const ObjectReader& rule : r.objectList("rules", kRule)) {
      rule.text("action");
      rule.textList("domain");
    }
    expectFailure(r, c.kind, c.name, c.path);
  }

  // Under null-as-absent a null document is simply an empty record.
  Document null = parsed("null");
  ObjectReader lenient(null.root(), kBundle);
  EXPECT_FALSE(lenient.present());
  EXPECT_EQ(lenient.text("schema"), "");
  EXPECT_TRUE(lenient.ok());
}

TEST(JsonBindTest, OnlyTheFirstFailureIsKept) {
  Document doc = parsed(R"({"x":1,"a":"s","b":2})");
  ObjectReader r(doc.root(), {.refuseUnknown = true}, {"a", "b"});
  // The wrong type gives 0, but x was already recorded during construction, so this second fault
  // does not replace it.
  EXPECT_EQ(r.int64("a"), 0);
  EXPECT_EQ(r.int64("b"), 2);  // values are still read after a failure
  expectFailure(r, Kind::UnknownMember, "x", "x");
}

}  // namespace
}  // namespace qm::json
