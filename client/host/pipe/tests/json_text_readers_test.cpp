/*
 * Pins how the JSON field readers and the string escaper treat well-formed, odd and broken text.
 * Four parameterised suites hand each case's text to one reader and compare the optional it
 * returns, where nullopt means the field is missing or refused. The cases also fix where the
 * readers differ from a full JSON parser and from each other, so a change in leniency shows up
 * here. The escaper is checked against a table and then by a round trip through the string reader.
 */
#include "client/host/pipe/json_text_readers.hpp"

#include <climits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace qm::host {
namespace {

// An empty want and nullopt are different results: the first is a field present with no
// characters, the second a refusal. The name becomes part of the test's name, so it must be unique
// in its suite and made of letters, digits or underscores.
struct StringCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> want;
};

class ReadJsonStringFieldTest : public ::testing::TestWithParam<StringCase> {};

TEST_P(ReadJsonStringFieldTest, Reads) {
  const auto& c = GetParam();
  EXPECT_EQ(ReadJsonStringField(c.text, c.key), c.want);
}

// The first match in the text wins at any depth, hence "inner" before "outer", so a top-level
// field is found reliably only if it comes before nested ones of the same name. The key must match
// from its opening quote, or "xid" would answer for "id". A space after the colon is refused here,
// though the raw reader skips it. The surrogate pair d83d de00 joins to 10000 + F400 + 200 = 1F600
// in hex, which is F0 9F 98 80 in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonStringFieldTest,
    ::testing::Values(
        StringCase{"TopLevelIdBeforeNested",
                   R"({"id":"req_2","result":{"items":[{"id":"inner"}]}})", "id", "req_2"},
        StringCase{"FirstOccurrenceNested", R"({"a":{"code":"inner"},"code":"outer"})", "code",
                   "inner"},
        StringCase{"EscapedQuote", R"({"message":"say \"hi\" now"})", "message", "say \"hi\" now"},
        StringCase{"ServiceEscapeOfLess", R"({"m":"a\u003cb\u003e\u0026"})", "m", "a<b>&"},
        StringCase{"ControlEscapes", R"({"m":"\b\f\n\r\t\/\\"})", "m", "\b\f\n\r\t/\\"},
        StringCase{"SurrogatePair", R"({"m":"\ud83d\ude00"})", "m", "\xF0\x9F\x98\x80"},
        StringCase{"TwoByteUnit", R"({"m":"\u00e9"})", "m", "\xC3\xA9"},
        StringCase{"EmptyValue", R"({"m":""})", "m", ""},
        StringCase{"Unterminated", R"({"m":"abc)", "m", std::nullopt},
        StringCase{"EndsInBackslash", "{\"m\":\"abc\\", "m", std::nullopt},
        StringCase{"NotAString", R"({"m":5})", "m", std::nullopt},
        StringCase{"SpaceAfterColon", R"({"m": "x"})", "m", std::nullopt},
        StringCase{"Missing", R"({"n":"x"})", "m", std::nullopt},
        StringCase{"NameIsSuffixOfAnother", R"({"xid":"a","id":"b"})", "id", "b"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RawCase {
  const char* name;
  std::string text;
  std::string key;
  std::optional<std::string> want;
};

class ReadJsonRawFieldTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(ReadJsonRawFieldTest, Reads) {
  const auto& c = GetParam();
  EXPECT_EQ(ReadJsonRawField(c.text, c.key), c.want);
}

// Brackets inside strings don't count towards nesting, and outside them the kinds aren't matched,
// so "[1}" is a complete value. A scalar runs to a comma, a closing brace or the end of the text,
// and therefore keeps a trailing space ("5 ") or a square bracket ("7]"). A string value is
// decoded and escaped again, not copied: \/ comes back as a plain slash.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonRawFieldTest,
    ::testing::Values(
        RawCase{"ObjectWithBraceInString", R"({"r":{"m":"a}b","n":[1,{"x":2}]},"z":1})", "r",
                R"({"m":"a}b","n":[1,{"x":2}]})"},
        RawCase{"ObjectWithEscapedQuoteInString", R"({"r":{"m":"a\"}"},"z":1})", "r",
                R"({"m":"a\"}"})"},
        RawCase{"ScalarBeforeBrace", R"({"a":{"n":12}})", "n", "12"},
        RawCase{"ScalarBeforeComma", R"({"n":-3,"m":1})", "n", "-3"},
        RawCase{"ScalarToEnd", R"({"n":7)", "n", "7"},
        RawCase{"BracketDoesNotEndScalar", R"({"n":7]})", "n", "7]"},
        RawCase{"Null", R"({"error":null})", "error", "null"},
        RawCase{"StringReEncoded", R"({"m":"say \"hi\"\/"})", "m", R"("say \"hi\"/")"},
        RawCase{"WhitespaceSkipped", "{\"n\": \t 5 }", "n", "5 "},
        RawCase{"UnterminatedObject", R"({"r":{"a":1)", "r", std::nullopt},
        RawCase{"UnterminatedString", R"({"r":"abc)", "r", std::nullopt},
        RawCase{"NothingAfterColon", R"({"r":)", "r", std::nullopt},
        RawCase{"Missing", R"({"a":1})", "r", std::nullopt},
        RawCase{"KindsNotMatched", R"({"r":[1}, "z":2})", "r", "[1}"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoolCase {
  const char* name;
  std::string text;
  std::optional<bool> want;
};

// Every case reads the key "x", so Missing uses another key in its text.
class ReadJsonBoolFieldTest : public ::testing::TestWithParam<BoolCase> {};

TEST_P(ReadJsonBoolFieldTest, Reads) {
  EXPECT_EQ(ReadJsonBoolField(GetParam().text, "x"), GetParam().want);
}

// Spaces around the literal are accepted, but quotes, numbers and other letter case are not; the
// integer reader, by contrast, takes a quoted number.
INSTANTIATE_TEST_SUITE_P(Cases, ReadJsonBoolFieldTest,
                         ::testing::Values(BoolCase{"SpacedTrue", R"({"x": true })", true},
                                           BoolCase{"False", R"({"x":false})", false},
                                           BoolCase{"QuotedTrue", R"({"x":"true"})", std::nullopt},
                                           BoolCase{"Number", R"({"x":1})", std::nullopt},
                                           BoolCase{"Null", R"({"x":null})", std::nullopt},
                                           BoolCase{"OtherCase", R"({"x":True})", std::nullopt},
                                           BoolCase{"Missing", R"({"y":true})", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct IntCase {
  const char* name;
  std::string text;
  std::optional<std::int64_t> want;
};

// The key is fixed to "n" for the whole suite.
class ReadJsonInt64FieldTest : public ::testing::TestWithParam<IntCase> {};

TEST_P(ReadJsonInt64FieldTest, Reads) {
  EXPECT_EQ(ReadJsonInt64Field(GetParam().text, "n"), GetParam().want);
}

// Both ends of the range are exact, and one step beyond is refused, not clamped or wrapped. Min
// needs care because its magnitude is one more than INT64_MAX, so it can't be read as a positive
// int64 and then negated. AboveMax still fits an unsigned 64-bit value while Huge doesn't, so they
// probe different overflow checks. Spaces may surround a bare number but not stand inside the
// quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadJsonInt64FieldTest,
    ::testing::Values(IntCase{"QuotedNegative", R"({"n":"-17"})", -17},
                      IntCase{"Spaced", R"({"n": 12 })", 12},
                      IntCase{"Max", R"({"n":9223372036854775807})", INT64_MAX},
                      IntCase{"AboveMax", R"({"n":9223372036854775808})", std::nullopt},
                      IntCase{"Min", R"({"n":-9223372036854775808})", INT64_MIN},
                      IntCase{"BelowMin", R"({"n":-9223372036854775809})", std::nullopt},
                      IntCase{"Huge", R"({"n":99999999999999999999999})", std::nullopt},
                      IntCase{"Plus", R"({"n":+5})", std::nullopt},
                      IntCase{"Fraction", R"({"n":1.5})", std::nullopt},
                      IntCase{"Exponent", R"({"n":1e3})", std::nullopt},
                      IntCase{"EmptyQuoted", R"({"n":""})", std::nullopt},
                      IntCase{"MinusOnly", R"({"n":-})", std::nullopt},
                      IntCase{"SpaceInsideQuotes", R"({"n":" 5"})", std::nullopt},
                      IntCase{"Zero", R"({"n":0})", 0},
                      IntCase{"Missing", R"({"m":0})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeJsonStringTest, EscapesByTable) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string("\x01", 1), "\\u0001"},
      {std::string("\x1f", 1), "\\u001f"},
      {std::string("\0", 1), "\\u0000"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\"\\", "\\\"\\\\"},
      {"/\x7f", "/\x7f"},
      {"\xC3\xA9<>&", "\xC3\xA9<>&"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeJsonString(c.in), c.want) << c.want;
}

TEST(EscapeJsonStringTest, RoundTripsThroughTheStringReader) {
  std::string all;
  // The counter is an int because a char could never reach 256 and the loop wouldn't end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = "{\"m\":\"" + EscapeJsonString(all) + "\"}";
  EXPECT_EQ(ReadJsonStringField(text, "m"), all);
}

}  // namespace
}  // namespace qm::host
