/*
 * Checks that compact() removes only the white space between tokens, unlike the canonical form,
 * which sorts and merges members. compactOf() parses a text and writes its root back for the table
 * test. The other tests write a nested value and read compact output again.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.hpp"

namespace qm::json {
namespace {

// Gives an empty string when parsing fails, after recording the failure, so the remaining rows
// still run.
std::string compactOf(std::string text) {
  auto doc = parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc.has_value() ? compact(doc->root()) : std::string();
}

TEST(JsonCompactTest, KeepsSourceOrderRepeatsAndTokenTextsAndDropsWhiteSpace) {
  struct Case {
    std::string json;
    std::string compact;
  };
  const Case cases[] = {
      // Members stay in received order; a repeated name is written twice.
      {R"({ "z" : 1 , "a" : 2 , "z" : 3 })", R"({"z":1,"a":2,"z":3})"},
      // Numbers exactly as written, nothing normalised.
      {"[ 1.0 ,\t1e3 , 0.10 , -0 , 1E+2 , -0.0e-0 , 12345678901234567890123 ]",
       "[1.0,1e3,0.10,-0,1E+2,-0.0e-0,12345678901234567890123]"},
      // Escapes in names and strings stay as written, white space inside
      // strings is kept.
      {R"({ "a\u0041\n" : " x \/ \u00e9\"é " })", R"({"a\u0041\n":" x \/ \u00e9\"é "})"},
      {"\r\n{ \"e\" : { } , \"l\" : [ ] , \"n\" : null , \"t\" : true , \"f\" : false }\n",
       R"({"e":{},"l":[],"n":null,"t":true,"f":false})"},
      {R"( [ [ [ ] ] , { "x" : [ { } ] } ] )", R"([[[]],{"x":[{}]}])"},
      {" \"s\" ", "\"s\""},
      {" 7 ", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(compactOf(c.json), c.compact) << c.json;
}

// The nested value is written without its surroundings, and its white space is dropped although
// its source had some. 2.50 keeps its last zero.
TEST(JsonCompactTest, WritesANestedValueOnItsOwn) {
  auto doc = parse(R"({"reply": 1, "bundle": { "b" : 2.50 , "a" : [ 1 ] } })");
  ASSERT_TRUE(doc.has_value());
  const Value* bundle = doc->root().find("bundle");
  ASSERT_NE(bundle, nullptr);
  EXPECT_EQ(compact(*bundle), R"({"b":2.50,"a":[1]})");
}

// Compacting a second time must change nothing. The repeated "k" has to survive the first pass for
// the texts to match.
TEST(JsonCompactTest, CompactTextReadsBackAsTheSameDocument) {
  const std::string text = R"({ "k" : [ 1.0 , "\ud83d\ude00" , { "k" : -0 } ] , "k" : 2 })";
  auto doc = parse(text);
  ASSERT_TRUE(doc.has_value());
  const std::string once = compact(doc->root());
  auto again = parse(once);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(compact(again->root()), once);
  EXPECT_TRUE(equalAsWritten(doc->root(), again->root()));
}

}  // namespace
}  // namespace qm::json
