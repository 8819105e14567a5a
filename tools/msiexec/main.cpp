// msiexec.exe stand-in: takes the Windows Installer command line the
// updater uses ("/i <package> /passive|/quiet /norestart"), records it with
// the package's SHA-256 and answers as the simulation says (see
// installer_sim.hpp). Any other command line is refused with exit code 64.
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/msiexec/installer_sim.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() != 4 || args[0] != "/i" || (args[2] != "/passive" && args[2] != "/quiet") ||
      args[3] != "/norestart") {
    std::cerr << "msiexec stand-in: invalid command line\n";
    return 64;
  }
  return qm::tools::installer::recordAndAnswer(
      nlohmann::json{{"program", "msiexec.exe"}, {"args", args}, {"path", args[1]}}, args[1]);
}
