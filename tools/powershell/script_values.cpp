/*
 * Recovers the values embedded in a script's text by locating the fixed text around them.
 * literalAfter, listAfter and numberAfter each find an anchor, read the value behind it and then
 * demand the text that must follow, so a badly quoted value or a reworded script ends in a
 * ParserError. codeOutsideLiterals applies the same quote rules the other way round and blanks the
 * values out, leaving the commands. Positions are byte offsets into UTF-8 text, and no state is
 * kept between calls.
 */
#include "tools/powershell/script_values.hpp"

#include <algorithm>
#include <charconv>

namespace qm::tools::powershell {
namespace {

// The length of the single-quote character at pos (1 or 3 bytes), or 0.
std::size_t quoteAt(std::string_view s, std::size_t pos) {
  // A position past the end counts as no quote, so callers can look ahead without a bounds check
  // of their own.
  if (pos >= s.size()) return 0;
  if (s[pos] == '\'') return 1;
  // U+2018..U+201B are E2 80 98..9B in UTF-8.
  if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos]) == 0xE2 &&
      static_cast<unsigned char>(s[pos + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[pos + 2]);
    if (c >= 0x98 && c <= 0x9B) return 3;
  }
  return 0;
}

// The length of the double-quote character at pos (1 or 3 bytes), or 0:
// the ASCII one and U+201C..U+201E.
std::size_t doubleQuoteAt(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (s[pos] == '"') return 1;
  if (pos + 2 < s.size() && static_cast<unsigned char>(s[pos]) == 0xE2 &&
      static_cast<unsigned char>(s[pos + 1]) == 0x80) {
    const auto c = static_cast<unsigned char>(s[pos + 2]);
    if (c >= 0x9C && c <= 0x9E) return 3;
  }
  return 0;
}

// pos at the character after an opening double quote: moves past the
// closing one (a backtick escapes the next character, two quotes stand for
// one), or to the end.
void skipDoubleQuoted(std::string_view s, std::size_t& pos) {
  while (pos < s.size()) {
    if (s[pos] == '`') {
      // A backtick as the last character leaves pos one past the end, which the loops here and in
      // codeOutsideLiterals accept as finished.
      pos += 2;
      continue;
    }
    const std::size_t q = doubleQuoteAt(s, pos);
    if (q == 0) {
      ++pos;
      continue;
    }
    pos += q;
    const std::size_t next = doubleQuoteAt(s, pos);
    if (next == 0) return;
    pos += next;
  }
}

// The first occurrence wins, and the result is the position just behind the anchor.
std::size_t find(std::string_view script, std::string_view anchor) {
  const std::size_t at = script.find(anchor);
  if (at == std::string_view::npos) {
    throw ParserError("the script has no " + std::string(anchor));
  }
  return at + anchor.size();
}

// pos must not lie beyond the end, or substr throws std::out_of_range. A remainder shorter than
// follow simply compares unequal.
void expect(std::string_view script, std::size_t pos, std::string_view follow) {
  if (script.substr(pos, follow.size()) != follow) {
    throw ParserError("Unexpected token '" + std::string(script.substr(pos, 24)) +
                      "' in expression or statement.");
  }
}

}  // namespace

// The closing quote need not be the same character as the opening one. 'it''s' yields it's, and ''
// yields an empty value; pos ends just behind the closing quote.
std::string readLiteral(std::string_view script, std::size_t& pos) {
  std::size_t open = quoteAt(script, pos);
  if (open == 0) throw ParserError("a quoted value was expected");
  pos += open;
  std::string out;
  for (;;) {
    if (pos >= script.size()) {
      throw ParserError("The string is missing the terminator: '.");
    }
    const std::size_t q = quoteAt(script, pos);
    if (q == 0) {
      out.push_back(script[pos++]);
      continue;
    }
    const std::size_t next = quoteAt(script, pos + q);
    if (next == 0) {
      pos += q;
      return out;
    }
    // Two quote characters in a row stand for the first of them.
    out.append(script.substr(pos, q));
    pos += q + next;
  }
}

std::string literalAfter(std::string_view script, std::string_view anchor,
                         std::string_view follow) {
  std::size_t pos = find(script, anchor);
  std::string value = readLiteral(script, pos);
  expect(script, pos, follow);
  return value;
}

std::vector<std::string> listAfter(std::string_view script, std::string_view anchor,
                                   std::string_view follow) {
  std::size_t pos = find(script, anchor);
  std::vector<std::string> out;
  // "@()" gives an empty list. Otherwise a literal must follow each comma directly: 'a','b' is
  // read, while a space after the comma is a ParserError.
  if (script.substr(pos, 1) != ")") {
    for (;;) {
      out.push_back(readLiteral(script, pos));
      if (script.substr(pos, 1) == ",") {
        ++pos;
        continue;
      }
      break;
    }
  }
  expect(script, pos, ")");
  // pos + 1 is within range because the check before it found the ")".
  expect(script, pos + 1, follow);
  return out;
}

unsigned long long numberAfter(std::string_view script, std::string_view anchor,
                               std::string_view follow) {
  std::size_t pos = find(script, anchor);
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(script.data() + pos, script.data() + script.size(), value);
  // from_chars takes no leading space or sign, and a number too large for the type sets ec. For
  // "12x" it stops after 12, and the follow check then judges the x.
  if (ec != std::errc() || end == script.data() + pos) {
    throw ParserError("a number was expected after " + std::string(anchor));
  }
  expect(script, static_cast<std::size_t>(end - script.data()), follow);
  return value;
}

std::string codeOutsideLiterals(std::string_view script) {
  std::string code;
  std::size_t pos = 0;
  while (pos < script.size()) {
    // Each kind of literal is skipped whole, so an apostrophe inside double quotes does not open a
    // new one. The space left behind keeps the neighbouring words apart: a'x'b becomes "a b".
    if (quoteAt(script, pos) != 0) {
      try {
        (void)readLiteral(script, pos);
      } catch (const ParserError&) {
        pos = script.size();
      }
      code.push_back(' ');
      continue;
    }
    if (const std::size_t q = doubleQuoteAt(script, pos); q != 0) {
      pos += q;
      skipDoubleQuoted(script, pos);
      code.push_back(' ');
      continue;
    }
    code.push_back(script[pos++]);
  }
  return code;
}

bool contains(std::string_view script, std::string_view part) {
  return script.find(part) != std::string_view::npos;
}

std::vector<std::string> sortedUnique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace qm::tools::powershell
