/*
 * Builds PowerShell literals by walking a value one character at a time and writing each quote
 * character twice; the list form quotes every item the same way and adds only the array syntax
 * around them.
 */
#include "common/text/powershell_quote.hpp"

#include "common/text/text.hpp"

namespace qm::text {

std::string quotePowerShellString(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  std::size_t i = 0;
  while (i < value.size()) {
    auto [rune, len] = decodeRune(value, i);
    std::string_view piece = value.substr(i, len);
    out.append(piece);
    // Only whole, valid characters are quote characters; stray bytes are
    // copied once, as they are.
    const bool valid = !(rune == U'\uFFFD' && len == 1);
    // A second copy of the same piece does the doubling, so a typographic quote keeps its own
    // form.
    if (valid && (rune == U'\'' || (rune >= U'\u2018' && rune <= U'\u201B'))) out.append(piece);
    i += len;
  }
  out.push_back('\'');
  return out;
}

std::string quotePowerShellList(const std::vector<std::string>& items, bool alwaysArray) {
  if (items.size() == 1 && !alwaysArray) return quotePowerShellString(items[0]);
  // An empty list gets here in either mode and gives "@()".
  std::string out = "@(";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += quotePowerShellString(items[i]);
  }
  out.push_back(')');
  return out;
}

}  // namespace qm::text
