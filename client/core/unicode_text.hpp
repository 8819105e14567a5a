// Text rules of the client world, over QString (UTF-16).
//
// Trimming follows the client's own rule: the Unicode White_Space characters
// plus U+FEFF (the byte order mark), which QString::trimmed() does not remove.
// The same set is what the client's patterns mean by "\s". Lengths are counted
// in UTF-16 code units, so a character outside the Basic Multilingual Plane
// counts two.
#pragma once

#include <QString>
#include <QStringView>

namespace qm::client {

// True for U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000 and U+FEFF.
bool isTrimSpace(char32_t c) noexcept;

// Removes leading and trailing characters of the trim set.
QString trimUnicode(QStringView s);

// True when the text is empty after trimming.
bool isBlankUnicode(QStringView s) noexcept;

// Length in UTF-16 code units.
inline qsizetype utf16Length(QStringView s) noexcept {
  return s.size();
}

// True when any character is below U+0020 or is U+007F. Nothing else counts
// (U+0085, U+00A0 and U+2028 do not).
bool hasControlCharacter(QStringView s) noexcept;

// True when any character is in the trim set or is a control character as
// above: the class [\s\x00-\x1F\x7F].
bool hasSpaceOrControl(QStringView s) noexcept;

// ASCII-only lower case: A-Z become a-z, everything else is kept.
QString toLowerAscii(QStringView s);

// Matches the whole text against an ASCII character class given as a
// predicate; false for the empty text.
template <class Pred>
bool allOf(QStringView s, Pred pred) {
  if (s.isEmpty()) return false;
  for (QChar c : s) {
    if (!pred(c.unicode())) return false;
  }
  return true;
}

inline bool isAsciiDigit(char16_t c) noexcept {
  return c >= u'0' && c <= u'9';
}
inline bool isAsciiLower(char16_t c) noexcept {
  return c >= u'a' && c <= u'z';
}
inline bool isAsciiUpper(char16_t c) noexcept {
  return c >= u'A' && c <= u'Z';
}
inline bool isAsciiAlpha(char16_t c) noexcept {
  return isAsciiLower(c) || isAsciiUpper(c);
}
inline bool isAsciiAlnum(char16_t c) noexcept {
  return isAsciiAlpha(c) || isAsciiDigit(c);
}
inline bool isHexDigit(char16_t c) noexcept {
  return isAsciiDigit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}
// The value of one hexadecimal digit (either case); -1 for any other unit.
int hexDigitValue(char16_t c) noexcept;

}  // namespace qm::client
