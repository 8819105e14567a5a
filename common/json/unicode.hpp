// UTF-8 and Unicode helpers private to the JSON reader and writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::json::detail {

struct Rune {
  char32_t rune;
  // Bytes consumed. An invalid byte reads as U+FFFD of length 1, which tells
  // it apart from a U+FFFD that was written out in valid UTF-8 (length 3).
  std::size_t length;
};

// Decodes one code point at s[i] (i < s.size()). Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are invalid; each invalid
// byte is consumed on its own.
Rune decodeRune(std::string_view s, std::size_t i) noexcept;

void appendUtf8(std::string& out, char32_t rune);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t rune) noexcept;

// Equal under Unicode simple case folding, code point by code point.
bool equalFold(std::string_view a, std::string_view b) noexcept;

}  // namespace qm::json::detail
