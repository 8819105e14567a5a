// Text helpers shared by the service, the updater and the client: message
// formatting with the placeholders the product's texts use, and Unicode-aware
// trimming, case, printability and normalisation over UTF-8 strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.hpp"

namespace qm::text {

// ---- Message formatting -----------------------------------------------------

// A double-quoted string literal with backslash escapes: \a \b \f \n \r \t \v,
// \" and \\; \xNN for other control bytes, 0x7F and bytes that are not valid
// UTF-8; \uNNNN or \UNNNNNNNN for characters that are not printable; every
// printable character (letters, marks, numbers, punctuation, symbols and the
// ASCII space) as itself. This is what "%q" prints in the product's messages.
std::string quote(std::string_view s);

// A duration the way the product's messages print one: "0s", "30s", "1m0s",
// "2.5s", "1h2m3s", "150ms", "1.5µs", "-2s" (the shortest exact form).
std::string formatDuration(std::chrono::nanoseconds d);

// "true" / "false".
inline std::string_view formatBool(bool b) {
  return b ? "true" : "false";
}

// ---- UTF-8 ------------------------------------------------------------------

bool isValidUtf8(std::string_view s);
// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);
// Decodes one code point at i; invalid bytes decode as U+FFFD of length 1.
struct DecodedRune {
  char32_t rune;
  std::size_t length;
};
DecodedRune decodeRune(std::string_view s, std::size_t i);
void appendUtf8(std::string& out, char32_t rune);
// Number of code points (an invalid byte counts as one).
std::size_t runeCount(std::string_view s);
// Number of UTF-16 code units the text would take.
std::size_t utf16Length(std::string_view s);

// ---- Unicode classification and transforms ------------------------------------

// Unicode white space (the White_Space property).
bool isSpace(char32_t r);
// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r);
// Removes leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// ASCII-only variants, for rules that mean ASCII.
std::string trimAsciiSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);
std::string toUpperAscii(std::string_view s);
bool equalsIgnoreCaseAscii(std::string_view a, std::string_view b);
// Full Unicode lower case and simple case folding.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// Unicode normalisation form C.
std::string toNFC(std::string_view s);
bool isBlank(std::string_view s);

// ---- Small conveniences ----------------------------------------------------------
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
// The value of one hexadecimal digit (either case); -1 for any other byte.
// (Bytes to hexadecimal text: crypto::toHex.)
int hexDigitValue(char c) noexcept;

// ---- IDNA ---------------------------------------------------------------------

// The ASCII form of a host name under the UTS #46 lookup rules: non-transitional
// processing, STD3 ASCII rules (only letters, digits, "-" and "." may remain),
// hyphen checks, the joiner rules and the bidirectional rule. Labels are
// mapped (so upper case becomes lower case and "bücher" becomes
// "xn--bcher-kva"); ASCII labels are checked as well. Empty labels are left
// for the caller to judge. A label longer than 63 characters is refused here;
// the whole name's length is not checked.
Result<std::string> idnaToAscii(std::string_view host);

}  // namespace qm::text
