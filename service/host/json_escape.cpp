/*
 * Rewrites three markup characters as JSON escapes; dumped JSON holds them only inside strings, so
 * a parser reads the same values back.
 */
#include "service/host/json_escape.hpp"

namespace qm::host {

std::string escapeMarkupInJSON(std::string_view dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace qm::host
