/*
 * Pins the canonical text of a JSON value and the rules it rests on. canonicalOf() parses a text
 * and passes the root to canonicalize(), so the first test covers parsing, sorting and quoting
 * together. The next two tests call quoteValueString() and quoteMemberName() directly on raw
 * bytes, since names and values are escaped by different rules. The last test compares two parsed
 * documents with equalAsWritten().
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json/json.hpp"

namespace qm::json {
namespace {

// A failed parse records a failure and gives an empty string, so the table loop goes on to its
// next row. The error is only read on failure, because gtest evaluates the streamed message just
// then.
std::string canonicalOf(std::string text) {
  auto doc = parse(std::move(text));
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc.has_value() ? canonicalize(doc->root()) : std::string();
}

TEST(JsonCanonicalTest, SortsMembersDropsWhiteSpaceAndKeepsNumbersAsWritten) {
  struct Case {
    std::string json;
    std::string canonical;
  };
  const Case cases[] = {
      {R"({"b":1,"a":"<"})", R"({"a":"\u003c","b":1})"},
      {" { \"z\" : [ 1.0 , -0 , 1E+2 , true , null ] ,\n \"a\" : { } , \"m\" : [ ] } ",
       R"({"a":{},"m":[],"z":[1.0,-0,1E+2,true,null]})"},
      // Last duplicate wins; names sort by their bytes.
      {R"({"a":1,"é":2,"B":3,"ab":4,"a":{"y":1,"x":[{"d":0,"c":0}]}})",
       "{\"B\":3,\"a\":{\"x\":[{\"c\":0,\"d\":0}],\"y\":1},\"ab\":4,\"\xC3\xA9\":2}"},
      // Names are quoted as literals, values as web-safe JSON.
      {R"({"a\u0001<&>":"a\u0001<&>"})", R"({"a\x01<&>":"a\u0001\u003c\u0026\u003e"})"},
      // Invalid input bytes were decoded to U+FFFD, which both rules print as is.
      {"{\"\xFF\":\"\xFF\"}", "{\"\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}"},
      {R"("\u2028")", R"("\u2028")"},
      {"7", "7"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalOf(c.json), c.canonical) << c.json;
}

TEST(JsonCanonicalTest, ValueStringsUseWebSafeEscaping) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text", "\"plain text\""},
      {"\"\\", R"("\"\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b\x07", R"("\u000b\u0007")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"a\xFF"
       "b\xC3",
       R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xEF\xBF\xBD\xC2\xA0\xF0\x9F\x98\x80", "\"\xEF\xBF\xBD\xC2\xA0\xF0\x9F\x98\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteValueString(c.in), c.out) << c.out;
}

TEST(JsonCanonicalTest, MemberNamesAreQuotedAsLiterals) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Unlike in values, each invalid byte keeps its own number here, 0xFF giving \xff. Code points
  // above U+FFFF that need an escape take eight digits, as in \U000e0001.
  const Case cases[] = {
      {"server_id", R"("server_id")"},
      {"\"\\", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"a\xFF"
       "b",
       R"("a\xffb")"},
      {"\xE2\x82", R"("\xe2\x82")"},
      {"<&> ~", "\"<&> ~\""},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xC2\xA0\xC2\xAD\xC2\x85", R"("\u00a0\u00ad\u0085")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // U+E0001 LANGUAGE TAG
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoteMemberName(c.in), c.out) << c.out;
}

TEST(JsonCanonicalTest, EqualityIsByValueAsWritten) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Numbers compare by their text, strings by their decoded form. Member order is ignored, array
  // order counts, and a null member differs from an absent one.
  const Case cases[] = {
      {"1", "1.0", false},
      {"1", "1", true},
      {"-0", "0", false},
      {"1e2", "1E2", false},
      {R"({"a":1,"b":[true,null]})", " { \"b\" : [ true , null ] , \"a\" : 1 } ", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":{"x":1}})", R"({"a":{"x":1.0}})", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"("\u0041")", R"("A")", true},
      {"0", "false", false},
      {"null", "null", true},
      {"{}", "[]", false},
  };
  for (const Case& c : cases) {
    auto a = parse(c.a);
    auto b = parse(c.b);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(equalAsWritten(a->root(), b->root()), c.equal) << c.a << " vs " << c.b;
    // The swapped call catches a one-sided check, such as one that misses the extra member "b" in
    // the second object.
    EXPECT_EQ(equalAsWritten(b->root(), a->root()), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace qm::json
