#include "common/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qm::text {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesEachClass) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      // Bytes that are not UTF-8: a stray byte, a cut sequence, an encoded
      // surrogate and an overlong form are each escaped byte by byte.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Printable characters of any script stay as they are, U+FFFD included.
      {"é 日本 😀 \xef\xbf\xbd", "\"é 日本 😀 \xef\xbf\xbd\""},
      // Separators other than the ASCII space, format and private-use
      // characters and unassigned code points are not printable.
      {"\u00a0\u3000\u2028", R"("\u00a0\u3000\u2028")"},
      {"\u00ad\ufeff\ue000", R"("\u00ad\ufeff\ue000")"},
      {"\U0001d173\U0010ffff", R"("\U0001d173\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(FormatDurationTest, ShortestExactForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {1001ns, "1.001µs"},
      {150ms, "150ms"},
      {1500us, "1.5ms"},
      {2500ms, "2.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5µs"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()),
       "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()),
       "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.want;
}

TEST(Utf8Test, CountsValidityAndReplacement) {
  struct Case {
    std::string in;
    std::size_t runes;
    std::size_t utf16;
    bool valid;
  };
  const Case cases[] = {
      {"", 0, 0, true},
      {"abc", 3, 3, true},
      {"é", 1, 1, true},
      {"😀", 1, 2, true},
      {"\xff", 1, 1, false},
      {"a\xe2\x82", 3, 3, false},                    // a cut sequence: one per byte
      {"\xf4\x90\x80\x80", 4, 4, false},             // above U+10FFFF
      {"\xf4\x8f\xbf\xbf\xe2\x82\xac", 2, 3, true},  // U+10FFFF and the euro sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runeCount(c.in), c.runes) << quote(c.in);
    EXPECT_EQ(utf16Length(c.in), c.utf16) << quote(c.in);
    EXPECT_EQ(isValidUtf8(c.in), c.valid) << quote(c.in);
  }
  EXPECT_EQ(replaceInvalidUtf8("a\xff"
                               "b\xe2\x82"),
            "a\ufffd"
            "b\ufffd\ufffd");
  EXPECT_EQ(decodeRune("x😀", 1).rune, U'😀');
  EXPECT_EQ(decodeRune("x😀", 1).length, 4u);
  std::string out;
  appendUtf8(out, 0xD800);  // a surrogate cannot be encoded
  appendUtf8(out, U'é');
  EXPECT_EQ(out, "\ufffdé");
}

TEST(TrimTest, UnicodeAndAsciiWhiteSpace) {
  struct Case {
    std::string in;
    std::string unicode;
    std::string ascii;
  };
  const Case cases[] = {
      {" \t\n x y \r\v\f", "x y", "x y"},
      {"\u00a0x\u3000", "x", "\u00a0x\u3000"},
      {"\u2028\u0085x\u2029", "x", "\u2028\u0085x\u2029"},
      // U+FEFF and U+200B are not white space.
      {"\ufeffx\u200b", "\ufeffx\u200b", "\ufeffx\u200b"},
      {" x\xff ", "x\xff", "x\xff"},
      {" \u3000 ", "", "\u3000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.unicode) << quote(c.in);
    EXPECT_EQ(trimAsciiSpace(c.in), c.ascii) << quote(c.in);
  }
  EXPECT_TRUE(isBlank(" \u00a0\t"));
  EXPECT_FALSE(isBlank(" \ufeff"));
}

TEST(CaseTest, FullMappingAndSimpleFolding) {
  EXPECT_EQ(toLower("ÀÉÎ ABC"), "àéî abc");
  EXPECT_EQ(toLower("\u0130"), "i\u0307");  // full lower case of dotted I
  EXPECT_EQ(toLower("ΟΔΟΣ"), "οδος");       // final sigma
  EXPECT_EQ(toUpper("straße"), "STRASSE");
  EXPECT_EQ(toLower("A\xff"), "a\ufffd");
  EXPECT_EQ(toLowerAscii("ÀB"), "Àb");
  EXPECT_EQ(toUpperAscii("àb"), "àB");
  EXPECT_TRUE(equalsIgnoreCaseAscii("HS256", "hs256"));
  EXPECT_FALSE(equalsIgnoreCaseAscii("É", "é"));

  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case folds[] = {
      {"Quellmark", "QUELLMARK", true},
      {"\u212a", "k", true},  // Kelvin sign
      {"\u017f", "S", true},  // long s
      {"Σ", "ς", true},
      {"ǅ", "ǆ", true},
      {"Straße", "STRASSE", false},  // simple folding only
      {"abc", "abcd", false},
  };
  for (const auto& c : folds) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(NormalizeTest, ComposesToNfc) {
  EXPECT_EQ(toNFC("e\u0301"), "\u00e9");
  EXPECT_EQ(toNFC("\u00e9"), "\u00e9");
  EXPECT_EQ(toNFC("\u212b"), "\u00c5");  // Angstrom sign
  EXPECT_EQ(toNFC("a\xff"), "a\ufffd");
}

TEST(ConvenienceTest, SplitJoinHex) {
  EXPECT_EQ(split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split("a::b", "::"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split("aé", ""), (std::vector<std::string>{"a", "é"}));
  EXPECT_EQ(joinStrings({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(joinStrings({}, ","), "");
  for (const auto& [c, v] : std::vector<std::pair<char, int>>{
           {'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {':', -1}, {'\0', -1}}) {
    EXPECT_EQ(hexDigitValue(c), v) << c;
  }
  EXPECT_TRUE(startsWith("xn--abc", "xn--"));
  EXPECT_TRUE(endsWith("a.exe", ".exe"));
}

TEST(IdnaTest, LookupToAscii) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case good[] = {
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.Example", "xn--bcher-kva.example"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"日本.jp", "xn--wgv71a.jp"},
      {"faß.de", "xn--fa-hia.de"},             // non-transitional: ß is kept
      {"e\u0301.example", "xn--9ca.example"},  // composed before encoding
      {"a..b", "a..b"},                        // empty labels are the caller's to judge
      {"", ""},
  };
  for (const auto& c : good) {
    auto got = idnaToAscii(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  const std::string bad[] = {
      "a_b.example",  // STD3: not dropped, refused
      "a b.com",
      "a/b.com",
      "a\uff3f"
      "b.com",           // full-width low line maps to "_"
      "ab--cd.example",  // hyphens in the third and fourth places
      "-abc.example",
      "abc-.example",
      "xn--zz.example",  // not Punycode
      "a\u200d"
      "b.example",        // zero width joiner outside its context
      "1\u05d0.example",  // bidirectional rule
      std::string(64, 'a') + ".example",
      "a\xff.example",
  };
  for (const auto& in : bad) {
    auto got = idnaToAscii(in);
    EXPECT_FALSE(got) << quote(in) << " gave " << (got ? *got : "");
  }
  EXPECT_EQ(idnaToAscii("a_b").error().text().rfind(R"(invalid host name "a_b": )", 0), 0u);
}

}  // namespace
}  // namespace qm::text
