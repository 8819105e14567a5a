// The reader's whole output on tricky texts, written out and compared with
// what it gave when these cases were recorded: every value's kind, offset
// and source text, decoded strings, member names as decoded and as written,
// lookups of repeated names, where the value ended, and the exact error. A
// change to how the reader stores or scans must leave every line as it is.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/json/json.hpp"

namespace qm::json {
namespace {

// Turns bytes into printable ASCII so that outcomes can be written as source literals. Bytes 0x20
// to 0x7e stay as they are, except '|', which starts an escape; the rest become '|' and two hex
// digits. A tab gives |09, é gives |c3|a9 and '|' itself gives |7c, so no two inputs share an
// output.
std::string escaped(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative. The cast gives the range check and
    // the hex digits their real byte value.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '|') {
      out.push_back(ch);
    } else {
      out += fmt::format("|{:02x}", c);
    }
  }
  return out;
}

// Appends one value and, by recursion, everything below it: kind, offset and raw text, then what
// the kind adds. The text [1] gives array@0<[1]>[number@1<1>,]. A comma follows the last item too,
// which spares a special case. The recorded strings and fingerprints depend on this exact layout,
// so any change to it means recording them again.
void describe(const Value& v, std::string& out) {
  out += fmt::format("{}@{}<{}>", kindName(v.kind()), v.offset(), escaped(v.rawText()));
  // Null and number take the default branch, since their raw text already tells all there is to
  // compare.
  switch (v.kind()) {
    case Kind::Bool:
      out += v.boolean() ? "=T" : "=F";
      break;
    case Kind::String:
      out += "=" + escaped(v.string());
      break;
    case Kind::Array:
      out += "[";
      for (const Value& item : v.items()) {
        describe(item, out);
        out += ",";
      }
      out += "]";
      break;
    case Kind::Object:
      out += "{";
      for (const Member& m : v.members()) {
        // The decoded name comes first, then the name as written with its quotes, so a wrong
        // decoding and a wrong source range show up separately.
        out += escaped(m.name) + "/" + escaped(m.rawName) + ":";
        describe(m.value, out);
        out += ",";
      }
      out += "}";
      // Objects with distinct names add nothing here, and only the first repeated name is
      // reported. The offset from find() shows which member wins: {"a":1,"b":2,"a":3} ends in
      // dup=a last@17, where the 3 stands.
      if (const auto dup = v.firstDuplicateName()) {
        out += "dup=" + escaped(*dup);
        const Value* last = v.find(*dup);
        // A member's value cannot start at byte 0, as the opening brace comes before it. A failed
        // lookup therefore shows up as last@0 in the comparison instead of crashing the test.
        out += fmt::format(" last@{} multi={}", last ? last->offset() : 0, v.hasDuplicate(*dup));
      }
      break;
    default:
      break;
  }
}

// Joins the verdict of valid() with the result of parse(). Only parse() gets the options, so the
// two may differ: "[[[[]]]]" under a depth cap of 3 gives "valid error: ...", and "truex" with
// trailing data allowed gives "invalid trailing<x> ...".
std::string outcome(std::string text, const ParseOptions& opts) {
  // This has to run before parse(), because text is moved from there and its content is
  // unspecified afterwards.
  const bool isValid = valid(text);
  auto doc = parse(std::move(text), opts);
  std::string out = isValid ? "valid " : "invalid ";
  // Without a document there is no root or trailing text to describe, so the error message ends
  // the outcome.
  if (!doc) return out + "error: " + doc.error().text();
  out += fmt::format("trailing<{}> ", escaped(doc->trailing()));
  describe(doc->root(), out);
  return out;
}

// FNV-1a, for the outcomes too long to write out.
std::string fingerprint(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (const char c : s) {
    // Without the cast, a signed char from 0x80 up would be sign-extended and flip the upper 56
    // bits of the hash as well. The results would then depend on the platform's char type.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // The length follows the hash, so a mismatch also tells whether the outcome grew, shrank or only
  // changed in content.
  return fmt::format("{:016x}/{}", h, s.size());
}

// One row for all three tests below. In the first, expected holds the full outcome; in the other
// two it holds the fingerprint of the outcome.
struct Case {
  std::string text;
  ParseOptions opts;
  std::string expected;
};

// Wraps inner in n arrays. The nesting is n plus that of inner, and the text is 2n bytes longer
// than inner. deep(300, "1") has 601 bytes, so a further ']' lands at byte 601, the offset its row
// expects.
std::string deep(std::size_t n, const std::string& inner) {
  return std::string(n, '[') + inner + std::string(n, ']');
}

TEST(JsonReaderTableTest, OutputsStayAsRecorded) {
  const ParseOptions trailing{.allowTrailing = true};
  // Only arrays and objects add depth. "[[[1]]]" is three deep and passes, while "[[[[]]]]" is
  // four deep and fails.
  const ParseOptions shallow{.maxDepth = 3};
  // The root counts as a value, but member names do not. "[1,2,3]" makes exactly 4 and passes,
  // "[1,2,3,4]" makes 5 and fails. In "[1,2,3,x" the cap is reported rather than the bad byte, so
  // the count is checked before the fifth value is read.
  const ParseOptions few{.maxValues = 4};
  const Case cases[] = {
      {"", {}, "invalid error: unexpected end of JSON input"},
      {" \n\t ", {}, "invalid error: unexpected end of JSON input"},
      {"null", {}, "valid trailing<> null@0<null>"},
      {" true ", {}, "valid trailing< > bool@1<true>=T"},
      {"false", {}, "valid trailing<> bool@0<false>=F"},
      {"nul", {}, "invalid error: unexpected end of JSON input"},
      {"nul1", {}, "invalid error: invalid JSON at byte 3: unexpected character '1'"},
      {"truex", {}, "invalid error: invalid JSON: trailing data after the value at byte 4"},
      {"truex", trailing, "invalid trailing<x> bool@0<true>=T"},
      {"0", {}, "valid trailing<> number@0<0>"},
      {"-0", {}, "valid trailing<> number@0<-0>"},
      {"-0.0e-0", {}, "valid trailing<> number@0<-0.0e-0>"},
      {"01", {}, "invalid error: invalid JSON at byte 1: leading zero in number"},
      {"-01", {}, "invalid error: invalid JSON at byte 2: leading zero in number"},
      {"-", {}, "invalid error: unexpected end of JSON input"},
      {"- 1", {}, "invalid error: invalid JSON at byte 1: invalid number"},
      {"1.", {}, "invalid error: unexpected end of JSON input"},
      {"1.e3", {}, "invalid error: invalid JSON at byte 2: invalid number"},
      {".5", {}, "invalid error: invalid JSON at byte 0: unexpected character '.'"},
      {"+1", {}, "invalid error: invalid JSON at byte 0: unexpected character '+'"},
      {"1e", {}, "invalid error: unexpected end of JSON input"},
      {"1E+", {}, "invalid error: unexpected end of JSON input"},
      {"[1e+]", {}, "invalid error: invalid JSON at byte 4: invalid number"},
      {"2.5E-10", {}, "valid trailing<> number@0<2.5E-10>"},
      {"1e400", {}, "valid trailing<> number@0<1e400>"},
      {"123456789012345678901234567890.5e-999999999999",
       {},
       "valid trailing<> number@0<123456789012345678901234567890.5e-999999999999>"},
      {"18446744073709551616", {}, "valid trailing<> number@0<18446744073709551616>"},
      {"[0,-0,1.0,1e3,1E3,-1.5e-400]",
       {},
       "valid trailing<> "
       "array@0<[0,-0,1.0,1e3,1E3,-1.5e-400]>[number@1<0>,number@3<-0>,number@6<1.0>,number@10<1e3>"
       ",number@14<1E3>,number@18<-1.5e-400>,]"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
       {},
       "valid trailing<> "
       "string@0<\"\\u00e9\\ud83d\\ude00\\/\\b\\f\\n\\r\\t\\\"\\\\\">=|c3|a9|f0|9f|98|80/"
       "|08|0c|0a|0d|09\"\\"},
      {R"("\u0000")", {}, "valid trailing<> string@0<\"\\u0000\">=|00"},
      {R"("\ud800")", {}, "valid trailing<> string@0<\"\\ud800\">=|ef|bf|bd"},
      {R"("\udc00x")", {}, "valid trailing<> string@0<\"\\udc00x\">=|ef|bf|bdx"},
      {R"("\ud800\u0041")", {}, "valid trailing<> string@0<\"\\ud800\\u0041\">=|ef|bf|bdA"},
      {R"("\ud800\ud800")", {}, "valid trailing<> string@0<\"\\ud800\\ud800\">=|ef|bf|bd|ef|bf|bd"},
      {R"("\ud800\udc00\udbff\udfff")",
       {},
       "valid trailing<> string@0<\"\\ud800\\udc00\\udbff\\udfff\">=|f0|90|80|80|f4|8f|bf|bf"},
      {R"("\ud800\")", {}, "invalid error: unexpected end of JSON input"},
      {R"("\ud800\u12")",
       {},
       "invalid error: invalid JSON at byte 11: invalid \\u escape in string"},
      {R"("\u12")", {}, "invalid error: invalid JSON at byte 5: invalid \\u escape in string"},
      {R"("\u12x4")", {}, "invalid error: invalid JSON at byte 5: invalid \\u escape in string"},
      {R"("\uD83D\uDE00")", {}, "valid trailing<> string@0<\"\\uD83D\\uDE00\">=|f0|9f|98|80"},
      {R"("\x")", {}, "invalid error: invalid JSON at byte 2: invalid escape in string"},
      {R"("\")", {}, "invalid error: unexpected end of JSON input"},
      {R"("abc)", {}, "invalid error: unexpected end of JSON input"},
      {"\"a\tb\"", {}, "invalid error: invalid JSON at byte 2: control character 0x09 in string"},
      {"\"a\x01\"", {}, "invalid error: invalid JSON at byte 2: control character 0x01 in string"},
      {"\"\x7f\"", {}, "valid trailing<> string@0<\"|7f\">=|7f"},
      {"\"caf\xc3\xa9\"", {}, "valid trailing<> string@0<\"caf|c3|a9\">=caf|c3|a9"},
      {"\"\xc3\"", {}, "valid trailing<> string@0<\"|c3\">=|ef|bf|bd"},
      {"\"\xc3x\"", {}, "valid trailing<> string@0<\"|c3x\">=|ef|bf|bdx"},
      {"\"\xc0\xaf\"", {}, "valid trailing<> string@0<\"|c0|af\">=|ef|bf|bd|ef|bf|bd"},
      {"\"\xe0\x80\xaf\"",
       {},
       "valid trailing<> string@0<\"|e0|80|af\">=|ef|bf|bd|ef|bf|bd|ef|bf|bd"},
      {"\"\xed\xa0\x80\"",
       {},
       "valid trailing<> string@0<\"|ed|a0|80\">=|ef|bf|bd|ef|bf|bd|ef|bf|bd"},
      {"\"\xf4\x90\x80\x80\"",
       {},
       "valid trailing<> string@0<\"|f4|90|80|80\">=|ef|bf|bd|ef|bf|bd|ef|bf|bd|ef|bf|bd"},
      {"\"\xf0\x9f\x98\x80\"", {}, "valid trailing<> string@0<\"|f0|9f|98|80\">=|f0|9f|98|80"},
      {"\"\xff\xfe\"", {}, "valid trailing<> string@0<\"|ff|fe\">=|ef|bf|bd|ef|bf|bd"},
      {"\"\xe2\x82\"", {}, "valid trailing<> string@0<\"|e2|82\">=|ef|bf|bd|ef|bf|bd"},
      {"\"a\xe2\x82\xac"
       "b\\n\"",
       {},
       "valid trailing<> string@0<\"a|e2|82|acb\\n\">=a|e2|82|acb|0a"},
      {"{\"\\u0041\xff\":1}",
       {},
       "valid trailing<> object@0<{\"\\u0041|ff\":1}>{A|ef|bf|bd/\"\\u0041|ff\":number@11<1>,}"},
      {"{\"a\\u0000b\":\"x\"}",
       {},
       "valid trailing<> object@0<{\"a\\u0000b\":\"x\"}>{a|00b/\"a\\u0000b\":string@12<\"x\">=x,}"},
      {"{}", {}, "valid trailing<> object@0<{}>{}"},
      {"[]", {}, "valid trailing<> array@0<[]>[]"},
      {" [ ] ", {}, "valid trailing< > array@1<[ ]>[]"},
      {"{ }", {}, "valid trailing<> object@0<{ }>{}"},
      {"[1,]", {}, "invalid error: invalid JSON at byte 3: unexpected character ']'"},
      {"[,1]", {}, "invalid error: invalid JSON at byte 1: unexpected character ','"},
      {"[1 2]", {}, "invalid error: invalid JSON at byte 3: unexpected character '2'"},
      {"{\"a\":1,}", {}, "invalid error: invalid JSON at byte 7: unexpected character '}'"},
      {"{\"a\" 1}", {}, "invalid error: invalid JSON at byte 5: unexpected character '1'"},
      {"{1:2}", {}, "invalid error: invalid JSON at byte 1: unexpected character '1'"},
      {"{\"a\":}", {}, "invalid error: invalid JSON at byte 5: unexpected character '}'"},
      {"{\"a\"}", {}, "invalid error: invalid JSON at byte 4: unexpected character '}'"},
      {"{a:1}", {}, "invalid error: invalid JSON at byte 1: unexpected character 'a'"},
      {"[\x01]", {}, "invalid error: invalid JSON at byte 1: unexpected byte 0x01"},
      {"[\x80]", {}, "invalid error: invalid JSON at byte 1: unexpected byte 0x80"},
      {"[1]]", {}, "invalid error: invalid JSON: trailing data after the value at byte 3"},
      {"{\"a\":1}}", {}, "invalid error: invalid JSON: trailing data after the value at byte 7"},
      {"{\"a\":1} x", {}, "invalid error: invalid JSON: trailing data after the value at byte 8"},
      {"{\"a\":1} x", trailing, "invalid trailing< x> object@0<{\"a\":1}>{a/\"a\":number@5<1>,}"},
      {"{\"a\":1} {\"b\":", trailing,
       "invalid trailing< {\"b\":> object@0<{\"a\":1}>{a/\"a\":number@5<1>,}"},
      {"[1] \r\n", {}, "valid trailing< |0d|0a> array@0<[1]>[number@1<1>,]"},
      {"[1] \r\n", trailing, "valid trailing< |0d|0a> array@0<[1]>[number@1<1>,]"},
      {"\v[1]", {}, "invalid error: invalid JSON at byte 0: unexpected byte 0x0b"},
      {"[1]\v", {}, "invalid error: invalid JSON: trailing data after the value at byte 3"},
      {"\xef\xbb\xbf{}", {}, "invalid error: invalid JSON at byte 0: unexpected byte 0xef"},
      {"// c\n{}", {}, "invalid error: invalid JSON at byte 0: unexpected character '/'"},
      {"{}/* c */", {}, "invalid error: invalid JSON: trailing data after the value at byte 2"},
      {"NaN", {}, "invalid error: invalid JSON at byte 0: unexpected character 'N'"},
      {"[-Infinity]", {}, "invalid error: invalid JSON at byte 2: invalid number"},
      {"{\"a\":1,\"b\":2,\"a\":3}",
       {},
       "valid trailing<> "
       "object@0<{\"a\":1,\"b\":2,\"a\":3}>{a/\"a\":number@5<1>,b/\"b\":number@11<2>,a/"
       "\"a\":number@17<3>,}dup=a last@17 multi=true"},
      {"{\"a\":{\"x\":1},\"a\":[2],\"b\":null}",
       {},
       "valid trailing<> "
       "object@0<{\"a\":{\"x\":1},\"a\":[2],\"b\":null}>{a/\"a\":object@5<{\"x\":1}>{x/"
       "\"x\":number@10<1>,},a/\"a\":array@17<[2]>[number@18<2>,],b/\"b\":null@25<null>,}dup=a "
       "last@17 multi=true"},
      {"{\"\":1,\"\":null}",
       {},
       "valid trailing<> object@0<{\"\":1,\"\":null}>{/\"\":number@4<1>,/\"\":null@9<null>,}dup= "
       "last@9 multi=true"},
      {"[{\"k\":1,\"k\":2},{\"k\":3}]",
       {},
       "valid trailing<> "
       "array@0<[{\"k\":1,\"k\":2},{\"k\":3}]>[object@1<{\"k\":1,\"k\":2}>{k/\"k\":number@6<1>,k/"
       "\"k\":number@12<2>,}dup=k last@12 "
       "multi=true,object@15<{\"k\":3}>{k/\"k\":number@20<3>,},]"},
      {"{\"a\" :\t[ 1 ,\n{ \"b\" : \"c\" } ] , \"d\":true}",
       {},
       "valid trailing<> object@0<{\"a\" :|09[ 1 ,|0a{ \"b\" : \"c\" } ] , "
       "\"d\":true}>{a/\"a\":array@7<[ 1 ,|0a{ \"b\" : \"c\" } ]>[number@9<1>,object@13<{ \"b\" : "
       "\"c\" }>{b/\"b\":string@21<\"c\">=c,},],d/\"d\":bool@35<true>=T,}"},
      {"[[[1]]]", shallow,
       "valid trailing<> array@0<[[[1]]]>[array@1<[[1]]>[array@2<[1]>[number@3<1>,],],]"},
      {"[[[]]]", shallow, "valid trailing<> array@0<[[[]]]>[array@1<[[]]>[array@2<[]>[],],]"},
      {"[[[[]]]]", shallow, "valid error: invalid JSON: nesting deeper than 3"},
      {"[{\"a\":{\"b\":{}}}]", shallow, "valid error: invalid JSON: nesting deeper than 3"},
      {"[1,2,3]", few, "valid trailing<> array@0<[1,2,3]>[number@1<1>,number@3<2>,number@5<3>,]"},
      {"[1,2,3,4]", few, "valid error: invalid JSON: more than 4 values"},
      {"[[],{}]", few, "valid trailing<> array@0<[[],{}]>[array@1<[]>[],object@4<{}>{},]"},
      {"{\"a\":[1,2]}", few,
       "valid trailing<> "
       "object@0<{\"a\":[1,2]}>{a/\"a\":array@5<[1,2]>[number@6<1>,number@8<2>,],}"},
      {"{\"a\":[1,2,3]}", few, "valid error: invalid JSON: more than 4 values"},
      {"[1,2,3,4,", few, "invalid error: invalid JSON: more than 4 values"},
      {"[1,2,3,x", few, "invalid error: invalid JSON: more than 4 values"},
      {deep(1001, ""), {}, "invalid error: invalid JSON: nesting deeper than 1000"},
      {deep(1000, "{}"), {}, "invalid error: invalid JSON: nesting deeper than 1000"},
      {deep(5000, ""), {}, "invalid error: invalid JSON: nesting deeper than 1000"},
      {deep(300, "1") + "]",
       {},
       "invalid error: invalid JSON: trailing data after the value at byte 601"},
      {deep(300, "\"s\"").substr(1),
       {},
       "invalid error: invalid JSON: trailing data after the value at byte 601"},
  };
  for (const Case& c : cases) {
    // The label is escaped too, since some texts hold control characters or invalid UTF-8 that
    // would garble the test log.
    EXPECT_EQ(outcome(c.text, c.opts), c.expected) << escaped(c.text);
  }
}

// These outcomes run from a short error to over a million bytes, so only their fingerprints are
// kept. The generated texts are part of the record: changing a loop bound or a format string here
// changes the expected hashes.
TEST(JsonReaderTableTest, LargeOutputsStayAsRecorded) {
  std::string manyMembers = "{";
  // The index wraps at 300, so k0 to k199 occur twice and k200 to k299 once. That tests lookups of
  // repeated names in a large object.
  for (int i = 0; i < 500; ++i) manyMembers += fmt::format("\"k{}\":{},", i % 300, i);
  manyMembers += "\"end\":[1,{\"x\":\"\\u00e9\"}]}";
  std::string wide = "[";
  // Each round adds five values: the object, the array "a", its two items and the empty object
  // "b". Doubled braces are fmt's way to print a single one.
  for (int i = 0; i < 2000; ++i) wide += fmt::format("{{\"a\":[{},\"s{}\"],\"b\":{{}}}},", i, i);
  // The empty array follows the last comma, which would otherwise make the text invalid. With the
  // root, the values come to 5 * 2000 + 2 = 10002.
  wide += "[]]";
  // The cap of 9000 is below the 10002 values of wide, so that row records a 48-byte error. In the
  // first deep row, 1000 arrays around an object and an array make 1002 levels, just what its
  // maxDepth allows; valid() still applies the cap of 1000 and says "invalid". The outcomes of
  // deep rows are long because each level repeats the raw text of all levels inside it: for 1000
  // plain arrays that alone is 2 + 4 + ... + 2000 = 1001000 bytes.
  const Case cases[] = {
      {manyMembers, {}, "1b57e7bf4d33a9d2/19200"},
      {wide, {}, "627620926d525d48/347852"},
      {wide, {.maxValues = 9000}, "165562b9ee774721/48"},
      {deep(1000, R"({"a":["\ud83d\ude00"]})"), {.maxDepth = 1002}, "b84c87696587b99e/1037024"},
      {deep(1000, ""), {}, "5b9ea1ad9f293abb/1014906"},
      {deep(999, "{}"), {}, "4ee94c3d391f01f5/1014907"},
  };
  for (const Case& c : cases) {
    // Only the first 40 bytes serve as a label, as the texts can run to many thousands of bytes.
    EXPECT_EQ(fingerprint(outcome(c.text, c.opts)), c.expected) << escaped(c.text.substr(0, 40));
  }
}

// Texts whose quick count before reading falls short of what the reader
// then finds (the count stops early at the value cap, a string item
// counting twice there), so the lists must grow while the text is read.
TEST(JsonReaderTableTest, ListsGrowPastTheFirstCount) {
  std::string strings = "[";
  // Each round adds four values: a string, an object, its array and the number inside. Mixing
  // strings with containers makes the quick count and the true count drift apart.
  for (int i = 0; i < 40; ++i) strings += fmt::format("\"s{}\",{{\"k\":[{}]}},", i, i);
  strings += "\"end\"]";
  // The caps sit at or just above the true counts, so reading must succeed although the quick
  // count ends early. The first text holds 5 values for a cap of 5, the second 8 for a cap of 9,
  // and the third 4 * 40 + 2 = 162 for a cap of 162.
  const Case cases[] = {
      {R"(["a","b","c",1])", {.maxValues = 5}, "5a040e694f12923a/104"},
      {R"(["a","b","c",{"d":"e","f":[1]}])", {.maxValues = 9}, "73ddefb8067f3812/196"},
      {strings, {.maxValues = 162}, "05b1ee170f4f7864/4079"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fingerprint(outcome(c.text, c.opts)), c.expected) << escaped(c.text.substr(0, 40));
  }
}

}  // namespace
}  // namespace qm::json
