// Editing an environment given as "NAME=value" entries. Names are compared
// ignoring ASCII case, as Windows compares them, so an edit never leaves a
// second spelling of a name behind for the child to pick up.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::process {

// The text before the first "=" (the whole entry when there is none).
std::string_view envName(std::string_view entry);

// The value of the last entry with this name.
std::optional<std::string> envLookup(const std::vector<std::string>& env, std::string_view name);

// The entries in order, leaving out those whose name equals one of names or
// begins with one of prefixes.
std::vector<std::string> envWithout(const std::vector<std::string>& env,
                                    std::initializer_list<std::string_view> names,
                                    std::initializer_list<std::string_view> prefixes = {});

// The entries in order without any entry of this name, then "name=value".
std::vector<std::string> envReplace(const std::vector<std::string>& env, std::string_view name,
                                    std::string_view value);

}  // namespace qm::process
