/*
 * Tests the reader one property at a time: rejected texts, the caps on depth and value count, raw
 * text and offsets, lookups, string decoding, trailing data, moves and number conversion. Most
 * tests go through parseOk(), which expects success and hands back the Document, or parseError(),
 * which expects failure and hands back the message. The checks then walk from root() into items
 * and members. References and pointers taken there are used only while their Document is in scope.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

#include "common/json/json.hpp"

namespace qm::json {
namespace {

// Moves the Document out of the result. After a failed parse it records the failure and returns a
// default Document, so that the result is not read without a value.
Document parseOk(std::string text, const ParseOptions& opts = {}) {
  auto doc = parse(std::move(text), opts);
  EXPECT_TRUE(doc.has_value()) << doc.error().text();
  return doc.has_value() ? std::move(*doc) : Document();
}

// An unexpected success gives an empty string, so the caller's comparison with the message fails
// as well.
std::string parseError(std::string text, const ParseOptions& opts = {}) {
  auto doc = parse(std::move(text), opts);
  EXPECT_FALSE(doc.has_value());
  return doc.has_value() ? std::string() : doc.error().text();
}

TEST(JsonReaderTest, RejectsWhatStrictJsonForbids) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Cut-off texts give the end-of-input message, wrong bytes give their offset from 0. In "-01"
  // that is byte 2, the digit after the leading zero. In "{} {}" the trailing data is reported at
  // byte 3, past the space.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid JSON at byte 7: unexpected character '}'"},
      {"[1,]", "invalid JSON at byte 3: unexpected character ']'"},
      {"[1 2]", "invalid JSON at byte 3: unexpected character '2'"},
      {"{a:1}", "invalid JSON at byte 1: unexpected character 'a'"},
      {"{\"a\" 1}", "invalid JSON at byte 5: unexpected character '1'"},
      {"['x']", "invalid JSON at byte 1: unexpected character '''"},
      {"// note\n{}", "invalid JSON at byte 0: unexpected character '/'"},
      {"{}/* note */", "invalid JSON: trailing data after the value at byte 2"},
      {"NaN", "invalid JSON at byte 0: unexpected character 'N'"},
      {"[-Infinity]", "invalid JSON at byte 2: invalid number"},
      {"truex", "invalid JSON: trailing data after the value at byte 4"},
      {"nul1", "invalid JSON at byte 3: unexpected character '1'"},
      {"01", "invalid JSON at byte 1: leading zero in number"},
      {"-01", "invalid JSON at byte 2: leading zero in number"},
      {"+1", "invalid JSON at byte 0: unexpected character '+'"},
      {".5", "invalid JSON at byte 0: unexpected character '.'"},
      {"1.", "unexpected end of JSON input"},
      {"[1.e3]", "invalid JSON at byte 3: invalid number"},
      {"[1e+]", "invalid JSON at byte 4: invalid number"},
      {"\"a\tb\"", "invalid JSON at byte 2: control character 0x09 in string"},
      {"\"a\\qb\"", "invalid JSON at byte 3: invalid escape in string"},
      {"\"\\u12x4\"", "invalid JSON at byte 5: invalid \\u escape in string"},
      {"[\x01]", "invalid JSON at byte 1: unexpected byte 0x01"},
      {"{} {}", "invalid JSON: trailing data after the value at byte 3"},
      {"[1]\n x", "invalid JSON: trailing data after the value at byte 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseError(c.text), c.error) << c.text;
    // valid() must reject the same texts as parse() with default options.
    EXPECT_FALSE(valid(c.text)) << c.text;
  }
}

TEST(JsonReaderTest, NestingIsCappedWithoutExhaustingTheStack) {
  // 4 << 20 is about 4.2 million open brackets, none of them closed. The depth message, not the
  // one for end of input, shows that reading stops at the cap.
  EXPECT_EQ(parseError(std::string(4 << 20, '[')), "invalid JSON: nesting deeper than 1000");

  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // A depth equal to the cap is accepted, and one more level is refused.
  Document doc = parseOk(nested(1000));
  EXPECT_EQ(doc.root().items().size(), 1u);
  EXPECT_EQ(parseError(nested(1001)), "invalid JSON: nesting deeper than 1000");

  // Two objects and an array make three levels. Below, a number takes the place of the array and
  // adds no level, so the same cap of 2 is enough.
  EXPECT_EQ(parseError("{\"a\":{\"b\":[1]}}", {.maxDepth = 2}),
            "invalid JSON: nesting deeper than 2");
  parseOk("{\"a\":{\"b\":1}}", {.maxDepth = 2});
}

TEST(JsonReaderTest, TheValueCountIsCappedWhenAsked) {
  // The root, the array, and each of its items and members count.
  parseOk(R"({"a":[1,2],"b":{}})", {.maxValues = 5});
  // The root, the array, 1, 2 and the empty object make five values. A cap equal to the count
  // passes and one lower fails.
  EXPECT_EQ(parseError(R"({"a":[1,2],"b":{}})", {.maxValues = 4}),
            "invalid JSON: more than 4 values");
  std::string many = "[";
  for (int i = 0; i < 100000; ++i) many += "0,";
  many += "0]";
  EXPECT_EQ(parseError(many, {.maxValues = 1000}), "invalid JSON: more than 1000 values");
  // 100000 rounds plus the final 0 give 100001 items.
  EXPECT_EQ(parseOk(many).root().items().size(), 100001u) << "no cap unless asked";
}

TEST(JsonReaderTest, KeepsRawTextNumberLexemesOrderAndDuplicates) {
  const std::string text =
      " {\"b\" : [1, 2 ,{\"x\" :  \"y\"}] ,\"n\":1.0, \"z\":-0 ,\"b\":1e3,\"t\":\"\\u0041\"}\n";
  Document doc = parseOk(text);
  const Value& root = doc.root();
  ASSERT_TRUE(root.isObject());
  // The raw text runs from the opening to the closing brace. The substr() call drops the space
  // before and the newline after, which also explains the offset of 1.
  EXPECT_EQ(root.rawText(), text.substr(1, text.size() - 2));
  EXPECT_EQ(root.offset(), 1u);

  const auto& ms = root.members();
  ASSERT_EQ(ms.size(), 5u);
  EXPECT_EQ(ms[0].name, "b");
  EXPECT_EQ(ms[0].rawName, "\"b\"");
  EXPECT_EQ(ms[0].value.rawText(), "[1, 2 ,{\"x\" :  \"y\"}]");
  EXPECT_EQ(ms[0].value.items()[2].rawText(), "{\"x\" :  \"y\"}");
  // Offsets count from the start of the whole source, not from the parent value. The first '[' in
  // the text opens this array, at byte 8.
  EXPECT_EQ(ms[0].value.offset(), text.find('['));
  EXPECT_EQ(ms[1].value.numberText(), "1.0");
  EXPECT_EQ(ms[2].value.numberText(), "-0");
  EXPECT_EQ(ms[4].value.string(), "A");
  EXPECT_EQ(ms[4].value.rawText(), "\"\\u0041\"");
  EXPECT_EQ(ms[4].rawName, "\"t\"");

  // Lookup: the last member of a name wins.
  ASSERT_NE(root.find("b"), nullptr);
  // "b" is both the first and the fourth member, and the fourth, 1e3, is found. The member list
  // above still holds both.
  EXPECT_EQ(root.find("b")->numberText(), "1e3");
  EXPECT_EQ(root.find("B"), nullptr);
  EXPECT_TRUE(root.hasDuplicate("b"));
  EXPECT_FALSE(root.hasDuplicate("n"));
  EXPECT_EQ(root.firstDuplicateName(), "b");
  EXPECT_EQ(parseOk("{\"a\":1,\"b\":2}").root().firstDuplicateName(), std::nullopt);
}

// Two spellings match "private_key" and the later one wins, while find() stays exact about case.
// The Kelvin sign takes three bytes in UTF-8 and k only one, so folded names cannot be matched by
// byte length. A mere prefix does not match.
TEST(JsonReaderTest, FoldedLookupUsesUnicodeCaseFoldingAndLastMatch) {
  Document doc = parseOk(R"({"Private_Key":"a","x":1,"PRIVATE_KEY":"b","\u212aey":"kelvin"})");
  const Value& root = doc.root();
  ASSERT_NE(root.findFolded("private_key"), nullptr);
  EXPECT_EQ(root.findFolded("private_key")->string(), "b");
  EXPECT_EQ(root.find("private_key"), nullptr);
  ASSERT_NE(root.findFolded("KEY"), nullptr);  // U+212A KELVIN SIGN folds to k
  EXPECT_EQ(root.findFolded("KEY")->string(), "kelvin");
  EXPECT_EQ(root.findFolded("private_ke"), nullptr);
}

TEST(JsonReaderTest, DecodesStringsReplacingInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string json;
    std::string decoded;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", fffd + "x"},
      {R"("\ude00")", fffd},
      {R"("\ud83d\u0041")", fffd + "A"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xC0\xAF\"", fffd + fffd},                        // overlong '/'
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},             // an encoded surrogate
      {"\"\xE2\x82\"", fffd + fffd},                        // truncated sequence
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xF0\x9F\x98\x80\x7F\"", "\xF0\x9F\x98\x80\x7F"},
  };
  for (const Case& c : cases) {
    Document doc = parseOk(c.json);
    EXPECT_EQ(doc.root().string(), c.decoded) << c.json;
    // Decoding must not touch the source text, so escapes and invalid bytes are still there as
    // written.
    EXPECT_EQ(doc.root().rawText(), c.json);
  }
  // Member names are decoded the same way.
  Document doc = parseOk("{\"\\u0041\xFF\":1}");
  EXPECT_EQ(doc.root().members()[0].name, "A" + fffd);
}

TEST(JsonReaderTest, TrailingDataIsLeftAloneWhenAllowed) {
  // Reading stops after the first value, and the rest is returned unread, with its leading space,
  // even though it is not complete JSON.
  Document doc = parseOk("{\"a\":1} {\"b\":", {.allowTrailing = true});
  EXPECT_EQ(doc.root().rawText(), "{\"a\":1}");
  EXPECT_EQ(doc.trailing(), " {\"b\":");

  Document spaced = parseOk("[1] \r\n");
  EXPECT_EQ(spaced.trailing(), " \r\n");
  EXPECT_EQ(parseOk("null").trailing(), "");
  // A broken first value still fails.
  EXPECT_EQ(parseError("{\"a\":} x", {.allowTrailing = true}),
            "invalid JSON at byte 5: unexpected character '}'");
}

// Covers move construction and then move assignment to an existing Document. The values and the
// source text must read the same through the final owner, which parseOk() relies on when it moves
// its result out.
TEST(JsonReaderTest, DocumentMovesWithoutInvalidatingItsValues) {
  auto parsed = parse(std::string(R"({"k":"value","n":[10,20]})"));
  ASSERT_TRUE(parsed.has_value());
  Document moved = std::move(*parsed);
  Document again;
  again = std::move(moved);
  EXPECT_EQ(again.root().find("k")->rawText(), "\"value\"");
  EXPECT_EQ(again.root().find("n")->items()[1].numberText(), "20");
  EXPECT_EQ(again.source(), R"({"k":"value","n":[10,20]})");
  EXPECT_EQ(Document().source(), "");
}

TEST(JsonReaderTest, NumberReadersFollowTheLexeme) {
  struct Case {
    std::string lexeme;
    std::optional<std::int64_t> i64;
    std::optional<std::uint64_t> u64;
    std::optional<double> dbl;
  };
  // The integer readers go by how the number is written: 1.0 and 1e3 give nothing, though their
  // values are whole, and a minus sign rules out the unsigned reader even for -0.
  // 9223372036854775808 is 2^63, one too large for the signed type, and 18446744073709551616 is
  // 2^64, too large for both. As a double, 1e400 overflows and gives nothing, but -1.5e-400
  // underflows to zero and is still returned.
  const Case cases[] = {
      {"443", 443, 443, 443.0},
      {"-0", 0, std::nullopt, -0.0},
      {"-12", -12, std::nullopt, -12.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), 9223372036854775807u,
       9223372036854775807.0},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), std::nullopt,
       -9223372036854775808.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-1.5e-400", std::nullopt, std::nullopt, -0.0},
      {"0.00000e999", std::nullopt, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    Document doc = parseOk(c.lexeme);
    const Value& v = doc.root();
    EXPECT_EQ(v.numberText(), c.lexeme);
    EXPECT_EQ(v.asInt64(), c.i64) << c.lexeme;
    EXPECT_EQ(v.asUint64(), c.u64) << c.lexeme;
    EXPECT_EQ(v.asDouble(), c.dbl) << c.lexeme;
  }
  // A string that holds digits is not converted; the number readers return nothing for it.
  Document text = parseOk("\"1\"");
  EXPECT_EQ(text.root().asInt64(), std::nullopt);
  EXPECT_EQ(text.root().asDouble(), std::nullopt);
}

TEST(JsonReaderTest, ScalarsAndKindNames) {
  Document doc = parseOk(R"([null,true,false,0,"",[],{}])");
  const auto& items = doc.root().items();
  // Stopping here on a wrong size keeps the loop below inside the two seven-entry tables, which
  // match the items by index.
  ASSERT_EQ(items.size(), 7u);
  const Kind kinds[] = {Kind::Null,   Kind::Bool,  Kind::Bool,  Kind::Number,
                        Kind::String, Kind::Array, Kind::Object};
  const std::string_view names[] = {"null", "bool", "bool", "number", "string", "array", "object"};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].kind(), kinds[i]);
    EXPECT_EQ(kindName(items[i].kind()), names[i]);
  }
  EXPECT_TRUE(items[1].boolean());
  EXPECT_FALSE(items[2].boolean());
  EXPECT_EQ(items[5].rawText(), "[]");
  EXPECT_TRUE(valid(" [ ] "));
}

}  // namespace
}  // namespace qm::json
