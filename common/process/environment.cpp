/*
 * Treats an environment as a plain list of entries and edits it by building new lists, leaving the
 * caller's untouched. Lookup and removal both split entries through envName, and replacement is
 * removal followed by an append, so they agree on what counts as a name.
 */
#include "common/process/environment.hpp"

#include "common/text/text.hpp"

namespace qm::process {

std::string_view envName(std::string_view entry) {
  // Without "=", find gives npos and substr clamps that count to the whole entry.
  return entry.substr(0, entry.find('='));
}

std::optional<std::string> envLookup(const std::vector<std::string>& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& e : env) {
    const auto n = envName(e);
    // A name shorter than its entry proves there is an "=", so the value's offset stays in range:
    // "A=1" has a name of 1 and its value at 2.
    if (n.size() < e.size() && text::equalsIgnoreCaseAscii(n, name)) {
      found = e.substr(n.size() + 1);
    }
  }
  return found;
}

std::vector<std::string> envWithout(const std::vector<std::string>& env,
                                    std::initializer_list<std::string_view> names,
                                    std::initializer_list<std::string_view> prefixes) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    const auto n = envName(e);
    bool drop = false;
    for (auto name : names) drop = drop || text::equalsIgnoreCaseAscii(n, name);
    for (auto prefix : prefixes) {
      drop = drop || (n.size() >= prefix.size() &&
                      text::equalsIgnoreCaseAscii(n.substr(0, prefix.size()), prefix));
    }
    if (!drop) out.push_back(e);
  }
  return out;
}

std::vector<std::string> envReplace(const std::vector<std::string>& env, std::string_view name,
                                    std::string_view value) {
  std::vector<std::string> out = envWithout(env, {name});
  std::string entry(name);
  entry += '=';
  entry += value;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace qm::process
