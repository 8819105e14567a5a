// Add-AppxPackage on the simulation: the updater's package installation
// script, one call with the package (-Path) or feed (-AppInstallerFile) as
// a single-quoted literal and switches after it, then "exit 0". The call is
// recorded and answered by the simulated system installer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/msiexec/installer_sim.hpp"
#include "tools/powershell/script_values.hpp"
#include "tools/powershell/stand_in.hpp"

namespace qm::tools::powershell {

int runAddAppxPackage(std::string_view script, const std::filesystem::path&) {
  constexpr std::string_view kCall = "Add-AppxPackage -";
  const std::size_t call = script.find(kCall);
  if (call == std::string_view::npos) throw ParserError("Add-AppxPackage without parameters");
  std::size_t pos = call + kCall.size() - 1;
  std::string parameter;
  while (pos < script.size() && script[pos] != ' ') parameter.push_back(script[pos++]);
  if (parameter != "-Path" && parameter != "-AppInstallerFile")
    throw ParserError("Add-AppxPackage: unexpected parameter " + parameter);
  if (pos >= script.size() || script[pos] != ' ')
    throw ParserError("Add-AppxPackage: missing value");
  ++pos;
  const std::string path = readLiteral(script, pos);
  // The rest of the line: switches only.
  const std::size_t eol = script.find_first_of("\r\n", pos);
  const std::string_view rest =
      script.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
  std::vector<std::string> switches;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = rest.find(' ', i);
    if (end == std::string_view::npos) end = rest.size();
    const std::string word(rest.substr(i, end - i));
    if (word.size() < 2 || word[0] != '-')
      throw ParserError("Add-AppxPackage: unexpected token " + word);
    switches.push_back(word);
    i = end;
  }
  return installer::recordAndAnswer(nlohmann::json{{"program", "Add-AppxPackage"},
                                                   {"parameter", parameter.substr(1)},
                                                   {"path", path},
                                                   {"switches", switches}},
                                    path);
}

}  // namespace qm::tools::powershell
