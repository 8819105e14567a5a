// Reading the values the service put into its scripts. Every inserted value
// is a PowerShell single-quoted literal; the stand-in reads them as
// PowerShell's tokenizer would: any of the five single-quote characters
// (the ASCII apostrophe and U+2018 to U+201B) ends the literal unless a
// second one follows, which stands for one quote character. A value that
// was quoted badly therefore ends early here just as it would on Windows,
// and what follows it no longer fits the script: a parser error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::tools::powershell {

// The script did not parse; PowerShell reports it and runs nothing.
struct ParserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A terminating error thrown by the script ("throw 'TOKEN'" and the like).
struct ScriptThrow : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The literal starting at pos (an opening quote); pos moves past it.
std::string readLiteral(std::string_view script, std::size_t& pos);

// The literal right after the first `anchor`, which must be followed by
// `follow`.
std::string literalAfter(std::string_view script, std::string_view anchor, std::string_view follow);
// A list of literals right after `anchor` (which ends with "@(" or "("):
// items separated by "," up to ")", which must be followed by `follow`.
std::vector<std::string> listAfter(std::string_view script, std::string_view anchor,
                                   std::string_view follow);
// The whole decimal number right after `anchor`, followed by `follow`.
unsigned long long numberAfter(std::string_view script, std::string_view anchor,
                               std::string_view follow);

bool contains(std::string_view script, std::string_view part);

// The script with every quoted literal (single- or double-quoted, by
// PowerShell's quoting rules) replaced by a space: the commands it runs,
// without any value a caller put into it. A literal left open hides the
// rest of the script, as PowerShell would read it.
std::string codeOutsideLiterals(std::string_view script);

// The values sorted, each once: lists the scripts compare as sets.
std::vector<std::string> sortedUnique(std::vector<std::string> v);

}  // namespace qm::tools::powershell
