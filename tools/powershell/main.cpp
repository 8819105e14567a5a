// powershell.exe stand-in.
//
// Expects exactly: -NoLogo -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -File <path to a .ps1 file that starts with the UTF-8 byte-order mark>.
// Anything else ends with exit code 64 and the reason on standard error.
//
// With QUELLMARK_SIM_DIR set, each accepted run is appended as one JSON line
// (arguments and script text without the mark) to
// "$QUELLMARK_SIM_DIR/powershell/runs.jsonl", and the outcome comes from
// "$QUELLMARK_SIM_DIR/powershell/outcome.json":
//   {"exit_code": 0, "stdout": "...", "stderr": "...", "hang": false}
// "hang" keeps the program running until it is killed. The outcome file,
// when there is one, decides every run.
//
// Without an outcome file the stand-in carries out the service's own
// scripts on the simulation, reading the values the service quoted into
// them: the NRPT watchdog, removal and reconcile on the NRPT store
// ("$QUELLMARK_SIM_DIR/nrpt/"), and the legacy Xray network configure and
// clean-up on the network model ("$QUELLMARK_SIM_DIR/network/") with their
// lease file; the Network List Manager script from
// "$QUELLMARK_SIM_DIR/network/physical.json"; the updater's package
// installation. Any other script fails with "stand-in does not know this
// script" (exit code 1), so a script the service changed cannot pass
// unnoticed. The table of known scripts is below.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/platform/sim_store.hpp"
#include "tools/msiexec/installer_sim.hpp"
#include "tools/powershell/script_values.hpp"
#include "tools/powershell/stand_in.hpp"

namespace qm::tools::powershell {

std::optional<std::string> readSimFile(const std::filesystem::path& path) {
  // Through the simulation's own reader: a link, a FIFO or a runaway file
  // is refused with its reason instead of followed, waited on or read whole.
  auto read = qm::platform::sim::readFile(path);
  if (!read) throw ScriptThrow(read.error().text());
  return std::move(*read);
}

}  // namespace qm::tools::powershell

namespace {

namespace ps = qm::tools::powershell;

// ---- the scripts the stand-in knows --------------------------------------------------

using ScriptRunner = int (*)(std::string_view, const std::filesystem::path&);

// The service's scripts the stand-in carries out on the simulation, each
// recognised by the commands it uses (every one listed must appear in the
// script's text outside its quoted literals, so that no value put into a
// script, such as a package's file name, can make it pass for another);
// the first match in this order decides.
struct CarriedOutScript {
  std::vector<std::string_view> uses;
  ScriptRunner run;
};
const std::vector<CarriedOutScript> kCarriedOutScripts = {
    {{"Add-DnsClientNrptRule"}, ps::runNrptWatchdog},
    {{"Remove-DnsClientNrptRule", "-cmatch"}, ps::runNrptReconcile},
    {{"Remove-DnsClientNrptRule"}, ps::runNrptRemove},
    {{"$quellmarkLeasePath", "function Get-IPv4Routes"}, ps::runLegacyConfigure},
    {{"$quellmarkLeasePath"}, ps::runLegacyCleanup},
    {{"GetTypeFromCLSID", "GetNetworkConnections"}, ps::runPhysicalNetwork},
    {{"Add-AppxPackage"}, ps::runAddAppxPackage},
};

// ----------------------------------------------------------------------------------------

const CarriedOutScript* carriedOut(const std::string& script) {
  const std::string code = ps::codeOutsideLiterals(script);
  for (const CarriedOutScript& known : kCarriedOutScripts) {
    if (std::all_of(known.uses.begin(), known.uses.end(),
                    [&](std::string_view command) { return ps::contains(code, command); })) {
      return &known;
    }
  }
  return nullptr;
}

int unknownScript() {
  std::cerr << "powershell stand-in: stand-in does not know this script\n";
  return 1;
}

// Carries out a script the stand-in knows.
int interpret(const CarriedOutScript& known, const std::string& script, const std::string& simDir) {
  try {
    return known.run(script, simDir);
  } catch (const ps::ParserError& e) {
    std::cerr << "ParserError: " << e.what() << "\n";
    return 1;
  } catch (const ps::ScriptThrow& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}

int refuse(const std::string& why) {
  std::cerr << "powershell stand-in: " << why << "\n";
  return 64;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> fixed = {"-NoLogo",          "-NoProfile", "-NonInteractive",
                                          "-ExecutionPolicy", "Bypass",     "-File"};
  if (args.size() != fixed.size() + 1 || !std::equal(fixed.begin(), fixed.end(), args.begin())) {
    return refuse("unexpected command line");
  }
  const std::string& path = args.back();
  if (path.size() < 4 || path.compare(path.size() - 4, 4, ".ps1") != 0) {
    return refuse("script file is not a .ps1 file");
  }
  std::string script;
  if (!readFile(path, script)) return refuse("cannot read script file " + path);
  if (script.rfind("\xEF\xBB\xBF", 0) != 0)
    return refuse("script file has no UTF-8 byte-order mark");
  script.erase(0, 3);

  const CarriedOutScript* known = carriedOut(script);
  const char* sim = std::getenv("QUELLMARK_SIM_DIR");
  if (sim == nullptr || *sim == '\0') {
    return known != nullptr ? 0 : unknownScript();
  }
  const std::filesystem::path dir = std::filesystem::path(sim) / "powershell";

  // The record of runs and the planned outcome exist only once a test made
  // the folder; it is checked like every store of the simulation, and its
  // files are never reached through a link or waited on as a pipe.
  auto present = qm::platform::sim::storeDirectoryExists(dir);
  if (!present) return refuse(present.error().text());
  std::optional<std::string> outcomeText;
  if (*present) {
    std::string line = nlohmann::json{{"args", args}, {"script", script}}.dump(
                           -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "\n";
    if (auto st = qm::platform::sim::appendFile(dir / "runs.jsonl", line); !st) {
      return refuse(st.error().text());
    }
    auto read = qm::platform::sim::readFile(dir / "outcome.json");
    if (!read) return refuse(read.error().text());
    outcomeText = std::move(*read);
  }
  if (!outcomeText) {
    return known != nullptr ? interpret(*known, script, sim) : unknownScript();
  }
  nlohmann::json outcome = nlohmann::json::parse(*outcomeText, nullptr, false);
  if (!outcome.is_object()) return refuse("outcome file is not a JSON object");
  return qm::tools::installer::answer(outcome, refuse);
}
