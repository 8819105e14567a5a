/*
 * Runs the JSON member readers over small literal documents and pins both the value they return
 * and the exact text of the error they raise. formatMessage runs a read and gives back either the
 * accepted marker or the message, so one string comparison covers both outcomes. num and str
 * flatten optional results to text, which keeps an absent value apart from zero or an empty
 * string. The decoding test has no expected values of its own: it holds decodeOrderedJson against
 * Json::parse on the same texts. The tests share no state and can run in any order.
 */
#include "client/app/core/network/json_reading.hpp"

#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <nlohmann/json.hpp>

#include "client/app/core/network/tests/test_support.hpp"

namespace qm::client::network {
namespace {

using testing::formatMessage;
using testing::J;
using testing::str;

// The text for an absent value can never come out of std::to_string, so a test cannot mistake a
// missing number for a real one.
std::string num(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("<none>");
}

// A number is judged by its value and not by its spelling: 4.43e2 is a real token without a
// fraction and reads as 443, while the string "443" is refused although its text is a number.
TEST(JsonReadingTest, IntegerRulesTellTokensApart) {
  struct Case {
    const char* value;
    const char* expected;  // value read, or the format error
  };
  // The kind is checked before the range. 443.5 fails as a non-integer, while -0.0 counts as
  // integral, becomes 0 and then falls below the lower bound of 1. Null passes both steps as an
  // absent value. 9223372036854775808.0 is 2^63, one more than a signed 64-bit integer can hold.
  const Case cases[] = {
      {"443", "443"},
      {"443.0", "443"},
      {"4.43e2", "443"},
      {"null", "<none>"},
      {"443.5", "port must be an integer, got: 443.5 (real)"},
      {"\"443\"", "port must be an integer, got: 443 (string)"},
      {"true", "port must be an integer, got: true (boolean)"},
      {"[443]", "port must be an integer, got: [...] (array)"},
      {"{\"a\":1}", "port must be an integer, got: {...} (object)"},
      {"0", "port must be in 1..65535"},
      {"65536", "port must be in 1..65535"},
      {"65535", "65535"},
      {"-0.0", "port must be in 1..65535"},
      // Integral reals beyond 64 bits are refused, not converted.
      {"1e300", "port must be an integer, got: 1e+300 (real)"},
      {"9223372036854775808.0", "port must be an integer, got: 9.223372036854776e+18 (real)"},
      // An integer token beyond 64 bits is refused as well.
      {"18446744073709551615", "port must be an integer, got: 18446744073709551615 (integer)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value is spliced in as raw JSON, so the quotes inside a table entry decide whether the
    // reader sees a string or a number.
    const Json doc = J((std::string("{\"port\":") + c.value + "}").c_str());
    std::string got;
    // got is assigned only if the read returns. After a throw it stays empty and error carries the
    // message, so the comparison below must choose between the two. The upper bound is passed
    // before the lower one.
    const std::string error =
        formatMessage([&] { got = num(readOptionalRangedInt(doc, "port", 65535, 1)); });
    EXPECT_EQ(error == "<accepted>" ? got : error, c.expected);
  }
  // readInt sets no range of its own, and a missing key is no error. The second read is the lower
  // edge: -2^63 fits a signed 64-bit integer exactly, so this real converts, while +2^63 in the
  // table above does not.
  EXPECT_EQ(num(readInt(J(R"({})"), "port")), "<none>");
  EXPECT_EQ(num(readInt(J(R"({"n":-9223372036854775808.0})"), "n")), "-9223372036854775808");
}

// Zero is what separates the two rules: the non-negative reader takes it and the positive reader
// refuses it. A missing key gives no value from the optional reader and becomes an error only in
// the required one.
TEST(JsonReadingTest, SignedIntegerRules) {
  const Json doc = J(R"({"zero":0,"neg":-1,"pos":2})");
  EXPECT_EQ(num(readNonNegativeInt(doc, "zero")), "0");
  EXPECT_EQ(formatMessage([&] { readNonNegativeInt(doc, "neg"); }), "neg must be non-negative");
  EXPECT_EQ(formatMessage([&] { readPositiveInt(doc, "zero"); }), "zero must be positive");
  EXPECT_EQ(num(readPositiveInt(doc, "missing")), "<none>");
  EXPECT_EQ(readRequiredPositiveInt(doc, "pos"), 2);
  EXPECT_EQ(formatMessage([&] { readRequiredPositiveInt(doc, "missing"); }), "missing is required");
}

// Trimming comes first, then the check for line breaks. "ab \n" loses its tail and passes, but a
// break between two letters survives trimming and is refused. Text that trims to nothing counts as
// absent, like null.
TEST(JsonReadingTest, SingleLineStrings) {
  struct Case {
    const char* value;
    qsizetype max;
    const char* expected;
  };
  // Together these show that the limit is inclusive: with a maximum of 256, the text of 256 units
  // passes and the one of 257 fails.
  const std::string u256(256, 'a');
  const std::string u257(257, 'a');
  const Case cases[] = {
      {"\"ab \\n\"", 8, "ab"},  // the line feed is trimmed away before the check
      {"\"a\\nb\"", 8, "k contains an invalid value"},
      {"\"a\\rb\"", 8, "k contains an invalid value"},
      {"\"   \"", 8, "<none>"},
      {"\"\\u00a0x\\u3000\"", 8, "x"},  // Unicode white space is trimmed
      {"12", 8, "k must be a string"},
      {"null", 8, "<none>"},
      {"\"abcd\"", 3, "k contains an invalid value"},
      // UTF-16 units: one character outside the BMP counts two.
      {"\"\\ud83d\\ude00\"", 1, "k contains an invalid value"},
      {"\"\\ud83d\\ude00\"", 2, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json doc = J((std::string("{\"k\":") + c.value + "}").c_str());
    std::string got;
    const std::string error =
        formatMessage([&] { got = str(readOptionalSingleLineString(doc, "k", c.max)); });
    EXPECT_EQ(error == "<accepted>" ? got : error, c.expected);
  }
  // Each inner pair starts with a string, so the library builds an object with members a and b
  // here, not an array of arrays.
  const Json longs = Json{{"a", u256}, {"b", u257}};
  EXPECT_EQ(str(readOptionalSingleLineString(longs, "a", 256)), u256);
  EXPECT_EQ(formatMessage([&] { readOptionalSingleLineString(longs, "b", 256); }),
            "b contains an invalid value");
  // The required reader builds on the same trimming: a single space ends up empty and is reported
  // as if the key were missing.
  EXPECT_EQ(formatMessage([&] { readRequiredSingleLineString(J(R"({"k":" "})"), "k", 8); }),
            "k is required");
}

// This reader does not trim: two spaces come back as two spaces. Empty text, a number, null and a
// missing key all end in the same message, so a caller cannot tell a wrong kind from an absent
// member.
TEST(JsonReadingTest, RequiredStringKeepsTheTextAsSent) {
  const Json doc = J(R"({"blank":"  ","empty":"","five":5,"null":null})");
  EXPECT_EQ(readRequiredString(doc, "blank"), QStringLiteral("  "));
  for (const char* key : {"empty", "five", "null", "missing"}) {
    EXPECT_EQ(formatMessage([&] { readRequiredString(doc, key); }),
              std::string(key) + " is required");
  }
}

// Here the empty string is a value, and a wrong kind gives no value instead of an error. Callers
// that must report bad input need one of the throwing readers.
TEST(JsonReadingTest, StringMemberTakesAnyTextAndNothingElse) {
  const Json doc = J(R"({"empty":"","blank":" ","five":5,"null":null})");
  EXPECT_EQ(str(readStringMember(doc, "empty")), "");
  EXPECT_EQ(str(readStringMember(doc, "blank")), " ");
  for (const char* key : {"five", "null", "missing"}) {
    EXPECT_EQ(str(readStringMember(doc, key)), "<none>") << key;
  }
  // A document that is not an object has no members: the key "0" does not index into the array.
  EXPECT_EQ(str(readStringMember(J(R"(["x"])"), "0")), "<none>");
}

// The pattern is written without anchors and still has to cover everything. "ab12x" contains a
// match but has one letter too many, and "ab" lacks the digit the pattern demands.
TEST(JsonReadingTest, PatternMustMatchTheWholeText) {
  EXPECT_TRUE(matchesWhole(QStringLiteral("ab12"), "[a-z]+[0-9]+"));
  for (const char* text : {" ab12", "ab12x", "", "ab"}) {
    EXPECT_FALSE(matchesWhole(QString::fromLatin1(text), "[a-z]+[0-9]+")) << text;
  }
}

// Keys are tried in the order given. An empty string or a number is passed over without an error,
// but a single space is not empty, so in the last line it wins over the later "x".
TEST(JsonReadingTest, FirstNonEmptyStringOfSeveralKeys) {
  EXPECT_EQ(str(readOptionalStringAny(J(R"({"a":"","b":"x"})"), {"a", "b"})), "x");
  EXPECT_EQ(str(readOptionalStringAny(J(R"({"a":7})"), {"a", "b"})), "<none>");
  EXPECT_EQ(str(readOptionalStringAny(J(R"({"a":" ","b":"x"})"), {"a", "b"})), " ");
}

TEST(JsonReadingTest, DateTimes) {
  const auto at = [](const char* text) {
    // The temporary document lives until the end of this full expression, which is as long as the
    // pointer into it is needed. The optional is dereferenced unchecked, so the lambda is for
    // valid texts only.
    return formatIso8601Utc(*parseDateTime(&*J(text).find("t")));
  };
  // The offset is taken off: 05:06 at +02:00 becomes 03:06 UTC. The microseconds survive as six
  // digits, while the next text, which has no fraction, is printed with three zeros.
  EXPECT_EQ(at(R"({"t":"2025-03-04T05:06:07.123456+02:00"})"),
            QStringLiteral("2025-03-04T03:06:07.123456Z"));
  EXPECT_EQ(at(R"({"t":"2025-03-04T05:06:07Z"})"), QStringLiteral("2025-03-04T05:06:07.000Z"));
  // Without a zone designator the text is local time.
  const QDateTime local(QDate(2025, 7, 1), QTime(12, 30, 0), Qt::LocalTime);
  const auto localRead = parseDateTime(&*J(R"({"t":"2025-07-01T12:30:00.000250"})").find("t"));
  ASSERT_TRUE(localRead);
  // The time point counts microseconds and Qt gives milliseconds, hence the factor of 1000. The
  // fraction .000250 adds the 250. Both sides go through the machine's own zone, so the test holds
  // in any zone.
  EXPECT_EQ(localRead->time_since_epoch().count(), local.toMSecsSinceEpoch() * 1000 + 250);

  // Wall times that a clock change skips in some zones (Central Europe in
  // March, the US east coast in March) still read, whatever the zone.
  for (const char* skipped : {R"({"t":"2025-03-30T02:30:00"})", R"({"t":"2025-03-09T02:30:00"})"}) {
    // Only the presence of a value is checked, because the instant it stands for depends on the
    // zone of the machine.
    EXPECT_TRUE(parseDateTime(&*J(skipped).find("t"))) << skipped;
  }

  for (const char* bad :
       {R"({"t":""})", R"({"t":"x"})", R"({"t":17})", R"({"t":"2025-13-01"})", R"({"t":true})"}) {
    SCOPED_TRACE(bad);
    // A wrong kind such as 17 or true gets the same message as unreadable text or a thirteenth
    // month.
    EXPECT_EQ(formatMessage([&] { parseDateTime(&*J(bad).find("t")); }), "Invalid date-time value");
  }
  // A null pointer stands for an absent member and gives no value, whereas a member that is
  // present but empty throws, as the list above shows.
  EXPECT_FALSE(parseDateTime(nullptr));

  // The first non-null key decides; later keys are not looked at.
  EXPECT_EQ(formatMessage([] {
              parseDateTimeAny(J(R"({"a":"no date","b":"2025-01-01T00:00:00Z"})"), {"a", "b"});
            }),
            "Invalid date-time value");
  const auto second = parseDateTimeAny(J(R"({"a":null,"b":"2025-01-01T00:00:00Z"})"), {"a", "b"});
  ASSERT_TRUE(second);
  EXPECT_EQ(formatIso8601Utc(*second), QStringLiteral("2025-01-01T00:00:00.000Z"));
}

TEST(JsonReadingTest, ObjectKeysMustNotBeBlank) {
  // readObjectMap puts the label it is handed into its message, while readJsonMap further down
  // uses the name of the member. One blank key is enough to refuse the whole object.
  EXPECT_EQ(formatMessage([] { readObjectMap(J(R"({"a":1," ":2})"), QStringLiteral("lbl")); }),
            "lbl contains a non-string key");
  EXPECT_EQ(formatMessage([] { readObjectMap(J(R"({"":2})"), QStringLiteral("lbl")); }),
            "lbl contains a non-string key");
  // Blankness is only tested, the key is not trimmed: " a " must be looked up with its spaces.
  const Json spaced = J(R"({" a ":1})");
  EXPECT_TRUE(readObjectMap(spaced, QStringLiteral("lbl")).contains(" a "));
  // An array where an object is expected is reported as a missing member, not as a wrong kind.
  EXPECT_EQ(formatMessage([] { readJsonMap(J(R"({"m":[1]})"), "m"); }), "m is required");
  EXPECT_EQ(formatMessage([] { readJsonMap(J(R"({"m":{"\t":1}})"), "m"); }),
            "m contains a non-string key");
}

TEST(JsonReadingTest, BlankKeysByTheUnicodeRule) {
  struct Case {
    const char* object;
    bool blank;
  };
  // A key is blank only if every character in it is white space, so one x on either side of a
  // no-break space is enough to pass. U+FEFF counts as blank, while U+200B and U+001F do not.
  // U+00E9 takes two bytes in UTF-8 just as U+00A0 does, so the rule has to look at characters and
  // not at bytes.
  const Case cases[] = {
      {R"({"\u00a0":1})", true},       {R"({"\u3000\t\u2028":1})", true},
      {R"({"\ufeff ":1})", true},      {R"({"\u00a0x":1})", false},
      {R"({"x\u00a0":1})", false},     {R"({"\u00e9":1})", false},
      {R"({"\u000b\u000c":1})", true}, {R"({"\u001f":1})", false},
      {R"({"a":1,"\u0085":2})", true}, {R"({"\u200b":1})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatMessage([&] { readObjectMap(J(c.object), QStringLiteral("lbl")); }),
              c.blank ? "lbl contains a non-string key" : "<accepted>")
        << c.object;
  }
}

// Same kinds (signed, unsigned and real numbers told apart), same members in
// the same order, same values.
void expectSameJson(const Json& a, const Json& b, const std::string& where) {
  // The kinds are compared first because the library's own equality treats 1 and 1.0 as equal. A
  // failed assertion leaves only this call, so the callers up the recursion carry on with their
  // next member.
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    // The second iterator moves in step with the loop. It cannot run past the end because the
    // sizes were found equal just before.
    auto ib = b.items().begin();
    for (const auto& [key, value] : a.items()) {
      ASSERT_EQ(key, ib.key()) << where;
      expectSameJson(value, ib.value(), where + "." + key);
      ++ib;
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (std::size_t i = 0; i < a.size(); ++i) {
      expectSameJson(a[i], b[i], where + "[" + std::to_string(i) + "]");
    }
  } else {
    // Comparing the printed form tells -0.0 from 0.0, which a comparison of the values would not.
    ASSERT_EQ(a.dump(), b.dump()) << where;
  }
}

// The ordered reader against the general one on texts that probe every rule
// both must agree on: what is accepted, the value built, and the exception
// (kind and message) for what is refused.
TEST(JsonReadingTest, OrderedDecodingAgreesWithTheGeneralReader) {
  // A new case needs only its text, since the general reader supplies the right answer. Many
  // entries sit on an edge: 18446744073709551615 is the largest unsigned 64-bit integer and the
  // next entry is one more.
  std::vector<std::string> texts = {
      "",
      " ",
      "{}",
      "[]",
      " {\"a\" : [ 1 , 2 ] } ",
      "null",
      "true",
      "false",
      "nul",
      "tru",
      "0",
      "-0",
      "-0.0",
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "1E-2",
      "2.5e10",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "9223372036854775808",
      "123456789012345678901234567890",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "{\"a\":1}x",
      "{\"a\":1} ",
      "[1]]",
      "\xEF\xBB\xBF{\"bom\":1}",
      R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
      R"("\u0000")",
      R"("\ud800")",
      R"("\udc00")",
      R"("\ud800\u0041")",
      R"("\ud800\ud800")",
      R"("\u12")",
      R"("\u12G4")",
      R"("\x")",
      "\"a\tb\"",
      "\"a\x01\"",
      "\"\x7f\"",
      "\"caf\xC3\xA9\"",
      "\"\xC3\"",
      "\"\xC0\xAF\"",
      "\"\xE0\x80\xAF\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF0\x9F\x98\x80\"",
      "\"\xFF\"",
      "\"unterminated",
      "{\"a\":1,\"b\":2,\"a\":3}",
      "{\"a\":{\"x\":1},\"a\":[2]}",
      "{\"\":1,\"\":null}",
      "[{\"k\":1,\"k\":2},{\"k\":3}]",
      "[1.0, 1, -1, 1e2, 0.1]",
      "\t\n\r [true]\n",
      "\v[1]",
      "[1]\v",
  };
  // Objects large enough to be indexed, with repeated keys near and far,
  // nested in one another.
  std::string big = "{";
  // The index runs to 299 and wraps at 170, so k0 to k129 occur twice, 170 entries apart, and k130
  // to k169 once. The inner object repeats n3 and n0 within a few entries.
  for (int i = 0; i < 300; ++i) {
    big += "\"k" + std::to_string(i % 170) + "\":" + std::to_string(i) + ",";
    if (i == 150)
      big +=
          "\"inner\":{\"n0\":0,\"n1\":1,\"n2\":2,\"n3\":3,\"n4\":4,\"n5\":5,"
          "\"n6\":6,\"n7\":7,\"n8\":8,\"n9\":9,\"n3\":33,\"n0\":\"again\"},";
  }
  // Each entry in the loop ends with a comma, so a last member has to follow. These two repeat
  // keys as well: inner gets a different object, and k0 appears for the third time, now with a
  // string.
  big += "\"inner\":{\"last\":true},\"k0\":\"end\"}";
  texts.push_back(big);
  // Nesting 300 levels deep, once balanced and once with the last bracket missing, so that the
  // input ends while an array is still open.
  texts.push_back(std::string(300, '[') + std::string(300, ']'));
  texts.push_back(std::string(300, '[') + std::string(299, ']'));
  for (const std::string& text : texts) {
    std::optional<Json> general;
    std::string generalError;
    try {
      general = Json::parse(text);
    } catch (const Json::exception& e) {
      // The library's message includes the kind of exception and its number, so comparing the
      // texts compares the kinds too.
      generalError = e.what();
    }
    std::optional<Json> ordered;
    std::string orderedError;
    try {
      ordered = decodeOrderedJson(text);
    } catch (const Json::exception& e) {
      orderedError = e.what();
    }
    ASSERT_EQ(orderedError, generalError) << text;
    ASSERT_EQ(ordered.has_value(), general.has_value()) << text;
    // Both values exist here, as the assertion before has established. The path starts with at
    // most 40 characters of the text, because the large object would swamp a failure message.
    if (general) expectSameJson(*ordered, *general, text.substr(0, 40));
    // With false as second argument a refused text gives a discarded value instead of an
    // exception, and it must do so for exactly the same texts.
    EXPECT_EQ(decodeOrderedJson(text, false).is_discarded(), !general.has_value()) << text;
  }
}

// The runtime form trims and lowers the case. A manifest token may hold dots, underscores and
// hyphens, but may not start with a dot or hyphen, and an empty one is an error, not an absent
// value.
TEST(JsonReadingTest, Tokens) {
  EXPECT_EQ(normalizeRuntimeToken(u" AmneziaWG ", QStringLiteral("protocol")),
            QStringLiteral("amneziawg"));
  EXPECT_EQ(normalizeManifestToken(u"xray.reality_v-1", QStringLiteral("p")),
            QStringLiteral("xray.reality_v-1"));
  for (const char16_t* bad : {u"a b", u"", u" ", u"-a", u".a", u"a/b", u"\u00e9"}) {
    EXPECT_EQ(formatMessage([&] { normalizeManifestToken(bad, QStringLiteral("platform")); }),
              "platform contains an invalid value");
  }
}

// Only the outer spaces go, and the quotation marks stay as part of the value. The limit of 512 is
// inclusive. Text that is too long, broken over lines or blank gives no value, just as absent
// input does, and nothing is thrown.
TEST(JsonReadingTest, OptionalSingleLineValue) {
  EXPECT_EQ(str(normalizeOptionalSingleLineValue(QStringLiteral(" \"v1\" "))), "\"v1\"");
  EXPECT_EQ(str(normalizeOptionalSingleLineValue(QString(512, u'a'))), std::string(512, 'a'));
  EXPECT_FALSE(normalizeOptionalSingleLineValue(QString(513, u'a')));
  EXPECT_FALSE(normalizeOptionalSingleLineValue(QStringLiteral("a\rb")));
  EXPECT_FALSE(normalizeOptionalSingleLineValue(QStringLiteral("   ")));
  EXPECT_FALSE(normalizeOptionalSingleLineValue(std::nullopt));
}

TEST(JsonReadingTest, ManifestUrls) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // An accepted address comes back normalised, with scheme and host in lower case and "/./" folded
  // away. A bare "?" or "#" is enough for refusal, so the mark itself counts and not what follows
  // it. The last two entries lack a host and a scheme.
  const Case cases[] = {
      {"\"HTTPS://Example.COM/a/./b\"", "https://example.com/a/b"},
      {"\"https://example.com:8443/x\"", "https://example.com:8443/x"},
      {"\"  \"", "<none>"},
      {"\"\"", "<none>"},
      {"null", "<none>"},
      {"5", "u must be a string"},
      {"\"https://example.com/x?a=1\"", "u contains an unsafe URL"},
      {"\"https://example.com/x?\"", "u contains an unsafe URL"},
      {"\"https://example.com/x#\"", "u contains an unsafe URL"},
      {"\"https://user@example.com/\"", "u contains an unsafe URL"},
      {"\"http://example.com/\"", "u contains an unsafe URL"},
      {"\"https:///path\"", "u contains an unsafe URL"},
      {"\"example.com/path\"", "u contains an unsafe URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Json doc = J((std::string("{\"u\":") + c.value + "}").c_str());
    std::string got;
    const std::string error = formatMessage([&] { got = str(readOptionalManifestUrl(doc, "u")); });
    EXPECT_EQ(error == "<accepted>" ? got : error, c.expected);
  }
}

// These readers convert nothing: 12.0 is refused although readInt takes reals without a fraction,
// and " x " keeps its spaces. Null still means no value. A wrong kind raises a type error, not one
// of the worded format errors.
TEST(JsonReadingTest, TypedReadsTakeOneKindOnly) {
  const Json doc = J(R"({"s":" x ","b":false,"i":12,"r":12.0,"n":null})");
  EXPECT_EQ(str(readTypedString(doc, "s")), " x ");
  EXPECT_EQ(readTypedBool(doc, "b"), std::optional<bool>(false));
  EXPECT_EQ(num(readTypedInt(doc, "i")), "12");
  EXPECT_EQ(num(readTypedInt(doc, "n")), "<none>");
  EXPECT_EQ(formatMessage([&] { readTypedInt(doc, "r"); }), "<TypeError>");
  EXPECT_EQ(formatMessage([&] { readTypedString(doc, "i"); }), "<TypeError>");
  EXPECT_EQ(formatMessage([&] { readTypedBool(doc, "s"); }), "<TypeError>");
}

}  // namespace
}  // namespace qm::client::network
