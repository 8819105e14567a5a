/*
 * Compiles small patterns and checks which texts they accept under each EcmaCase mode. The checks
 * share one helper, which compiles the pattern afresh and searches for it anywhere in the text, so
 * the patterns carry ^ and $ to pin both ends.
 */
#include "client/core/ecma_pattern.hpp"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

bool matches(QStringView pattern, EcmaCase letterCase, const QString& text) {
  return compileEcmaPattern(pattern, letterCase).match(text).hasMatch();
}

TEST(EcmaPatternTest, SpaceClassIsEcmaScriptWhiteSpace) {
  for (const char16_t c :
       {u'\t', u'\v', u'\f', u'\r', u'\n', u' ', char16_t(0xA0), char16_t(0x1680), char16_t(0x2000),
        char16_t(0x200A), char16_t(0x2028), char16_t(0x2029), char16_t(0x202F), char16_t(0x205F),
        char16_t(0x3000), char16_t(0xFEFF)}) {
    const QString text(QChar{c});
    // The code is printed as a number on failure because these characters are mostly invisible.
    EXPECT_TRUE(matches(u"^\\s$", EcmaCase::exact, text)) << int(c);
    EXPECT_FALSE(matches(u"^\\S$", EcmaCase::exact, text)) << int(c);
    EXPECT_TRUE(matches(u"^[\\s]$", EcmaCase::exact, text)) << int(c);
    // White space has to stay excluded inside a negated set too, where \s stands beside an
    // ordinary member.
    EXPECT_FALSE(matches(u"^[^a\\s]$", EcmaCase::exact, text)) << int(c);
  }
  // NEXT LINE and ZERO WIDTH SPACE are no ECMAScript white space.
  for (const char16_t c : {char16_t(0x85), char16_t(0x200B), u'x'}) {
    const QString text(QChar{c});
    EXPECT_FALSE(matches(u"^\\s$", EcmaCase::exact, text)) << int(c);
    EXPECT_TRUE(matches(u"^\\S$", EcmaCase::exact, text)) << int(c);
  }
}

TEST(EcmaPatternTest, LetterCaseFoldsAsAsked) {
  // U+212A folds to k by Unicode rules but lies outside ASCII, so it tells the two folding modes
  // apart.
  const QString kelvin = QStringLiteral("\u212A");
  EXPECT_FALSE(matches(u"^k$", EcmaCase::exact, QStringLiteral("K")));
  EXPECT_TRUE(matches(u"^k$", EcmaCase::asciiFolded, QStringLiteral("K")));
  EXPECT_FALSE(matches(u"^k$", EcmaCase::asciiFolded, kelvin));
  EXPECT_TRUE(matches(u"^k$", EcmaCase::engineFolded, kelvin));
  // Ranges fold as ranges; escapes, hexadecimal ones included, keep their letters.
  EXPECT_TRUE(matches(u"^[a-c]+$", EcmaCase::asciiFolded, QStringLiteral("aBc")));
  EXPECT_FALSE(matches(u"^[a-c]+$", EcmaCase::asciiFolded, QStringLiteral("d")));
  // 0x4A is J. The escape names one exact character, so j (0x6A) is refused even though a plain
  // letter would fold.
  EXPECT_TRUE(matches(u"^\\x4a$", EcmaCase::asciiFolded, QStringLiteral("J")));
  EXPECT_FALSE(matches(u"^\\x4a$", EcmaCase::asciiFolded, QStringLiteral("j")));
  EXPECT_TRUE(matches(u"^\\x{4A}\\d$", EcmaCase::asciiFolded, QStringLiteral("J1")));
  // Folding the letter of the escape would turn \D into \d, and the digit would then match.
  EXPECT_FALSE(matches(u"^\\D$", EcmaCase::asciiFolded, QStringLiteral("1")));
}

}  // namespace
}  // namespace qm::client
