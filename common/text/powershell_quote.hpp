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

// A PowerShell literal for the list: "@(" + the quoted items joined by ","
// + ")". Without `alwaysArray` one item alone is its bare quoted string,
// which a cmdlet parameter taking one or many values accepts; a script that
// indexes, counts or compares the list needs `alwaysArray`, since a bare
// string would be indexed by character.
std::string quotePowerShellList(const std::vector<std::string>& items, bool alwaysArray = false);

}  // namespace qm::text
