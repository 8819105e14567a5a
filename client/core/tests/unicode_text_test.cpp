/*
 * Pins down which characters the text helpers treat as white space, control characters or
 * upper-case letters, mostly by pairing characters inside each set with near neighbours outside
 * it.
 */
#include "client/core/unicode_text.hpp"

#include <gtest/gtest.h>

namespace qm::client {
namespace {

TEST(UnicodeTextTest, TrimRemovesTheClientTrimSetOnly) {
  struct Case {
    QString in;
    QString out;
  } cases[] = {
      {QStringLiteral(" \t\n\r\v\fx\u00A0"), QStringLiteral("x")},
      {QStringLiteral("\uFEFFhost.example\uFEFF"), QStringLiteral("host.example")},
      {QStringLiteral("\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000a b\u3000"),
       QStringLiteral("a b")},
      // Zero-width space, U+180E and control characters other than the
      // white-space ones are no white space.
      {QStringLiteral("\u200Bx\u180E"), QStringLiteral("\u200Bx\u180E")},
      {QStringLiteral("\u0001x\u007F"), QStringLiteral("\u0001x\u007F")},
      {QStringLiteral(" \uFEFF "), QString()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimUnicode(c.in), c.out) << c.in.toStdString();
  }
  // Blank means trim characters only; one other character, such as the dot below, is enough to
  // make it false.
  EXPECT_TRUE(isBlankUnicode(QStringLiteral("\uFEFF\u3000")));
  EXPECT_FALSE(isBlankUnicode(QStringLiteral(" . ")));
}

TEST(UnicodeTextTest, ControlCharactersAreBelowSpaceAndDelete) {
  EXPECT_TRUE(hasControlCharacter(QStringLiteral("a\nb")));
  EXPECT_TRUE(hasControlCharacter(QStringLiteral("a\u007F")));
  // Built from a QChar so that the string holds one NUL unit instead of being empty.
  EXPECT_TRUE(hasControlCharacter(QString(QChar(0))));
  EXPECT_FALSE(hasControlCharacter(QStringLiteral("\u0085\u00A0\u2028 x")));
  // U+00A0 is no control character, but it counts here because this check also covers the trim
  // set.
  EXPECT_TRUE(hasSpaceOrControl(QStringLiteral("a\u00A0b")));
  EXPECT_TRUE(hasSpaceOrControl(QStringLiteral("a\uFEFF")));
  EXPECT_FALSE(hasSpaceOrControl(QStringLiteral("a.b/c")));
}

TEST(UnicodeTextTest, LengthsCountUtf16Units) {
  EXPECT_EQ(utf16Length(QStringLiteral("abc")), 3);
  EXPECT_EQ(utf16Length(QString::fromUtf8("\xF0\x9F\x98\x80")), 2);  // outside the BMP
  EXPECT_EQ(utf16Length(QString::fromUtf8("\xC3\xBC")), 1);
}

TEST(UnicodeTextTest, AsciiLowerCaseLeavesOtherLettersAlone) {
  // The last letter is U+00DC, which has a lower-case form, U+00FC, but lies outside A-Z and so
  // stays.
  EXPECT_EQ(toLowerAscii(QString::fromUtf8("ABC\xC3\x9C")), QString::fromUtf8("abc\xC3\x9C"));
}

}  // namespace
}  // namespace qm::client
