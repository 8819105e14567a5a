// Values inserted into PowerShell script text. Every value goes in as a
// single-quoted literal, so nothing inside it is expanded or run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

// The value as a single-quoted PowerShell literal. PowerShell ends a
// single-quoted string at any of five characters (the ASCII apostrophe and
// U+2018 to U+201B), so each of them is doubled, which PowerShell reads back
// as that one character.
std::string quotePowerShellString(std::string_view value);

// A PowerShell literal for the list: one item alone as its quoted string,
// any other count as "@(" + the quoted items joined by "," + ")".
std::string quotePowerShellList(const std::vector<std::string>& items);

}  // namespace qm::text
