/*
 * Converts between UTF-8 bytes and code points, and classifies and compares code points for the
 * JSON code. Decoding reports malformed input as U+FFFD with length 1 instead of failing, so a
 * caller can keep stepping through the text by the returned length. The case-insensitive
 * comparison is built on that decoder, while encoding replaces code points that UTF-8 cannot
 * carry. Character categories and case folding come from ICU; nothing here keeps state.
 */
#include "common/json/unicode.hpp"

#include <unicode/uchar.h>

namespace qm::json::detail {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) noexcept {
  return (c & 0xC0) == 0x80;
}

}  // namespace

// The lead byte picks the sequence length, and the length check stands first in each condition so
// that no byte past the end of s is read. A bad sequence gives up only its first byte, so the next
// call looks at the following byte afresh. For example E2 82 AC yields 0x2000 | 0x80 | 0x2C =
// U+20AC with length 3.
Rune decodeRune(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t n = s.size() - i;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  if (c0 < 0xC2) return {kReplacement, 1};  // stray continuation or overlong lead
  if (c0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return {kReplacement, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 < 0xF0) {
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return {kReplacement, 1};
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 < 0xF5) {
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (nothing above U+10FFFF).
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) {
      return {kReplacement, 1};
    }
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                  ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4};
  }
  return {kReplacement, 1};
}

void appendUtf8(std::string& out, char32_t r) {
  // Surrogates and values beyond U+10FFFF have no valid UTF-8 form. Replacing them first also
  // keeps the four-byte branch within its 21 bits.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isPrintable(char32_t r) noexcept {
  // ASCII is settled without ICU: 0x20 to 0x7E pass, while control characters and DEL do not.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    // Separators other than the ASCII space land here, so U+00A0 is not printable, as do control,
    // format, private-use and unassigned code points.
    default:
      return false;
  }
}

// Two indices are needed because equal code points under folding can differ in byte length: U+212A
// takes three bytes and matches the one-byte "k".
bool equalFold(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    // The short path needs both bytes to be ASCII. If just one is, the pair goes through full
    // decoding, since a non-ASCII letter may still fold to an ASCII one.
    if (ca < 0x80 && cb < 0x80) {
      const auto la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
      const auto lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
      if (la != lb) return false;
      ++i;
      ++j;
      continue;
    }
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    // Folding maps one code point to one code point, so "ß" does not match "ss". Only the runes
    // are compared, so an invalid byte matches a written U+FFFD.
    if (ra.rune != rb.rune && u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
                                  u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.length;
    j += rb.length;
  }
  // The loop stops at the shorter text, so leftover bytes on either side mean the texts differ.
  return i == a.size() && j == b.size();
}

}  // namespace qm::json::detail
