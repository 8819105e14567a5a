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
// "$QUELLMARK_SIM_DIR/network/physical.json". Any other script succeeds
// silently.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/platform/sim_store.hpp"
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

// Carries out a script the stand-in knows, by the commands it uses.
int interpret(const std::string& script, const std::string& simDir) {
  try {
    if (ps::contains(script, "Add-DnsClientNrptRule")) return ps::runNrptWatchdog(script, simDir);
    if (ps::contains(script, "Remove-DnsClientNrptRule") && ps::contains(script, "-cmatch")) {
      return ps::runNrptReconcile(script, simDir);
    }
    if (ps::contains(script, "Remove-DnsClientNrptRule")) return ps::runNrptRemove(script, simDir);
    if (ps::contains(script, "$quellmarkLeasePath") &&
        ps::contains(script, "function Get-IPv4Routes")) {
      return ps::runLegacyConfigure(script, simDir);
    }
    if (ps::contains(script, "$quellmarkLeasePath")) return ps::runLegacyCleanup(script, simDir);
    if (ps::contains(script, "DCB00C01-570F-4A9B-8D69-199FDBA5723B")) {
      return ps::runPhysicalNetwork(script, simDir);
    }
    if (ps::contains(script, "Add-AppxPackage")) return ps::runAddAppxPackage(script, simDir);
  } catch (const ps::ParserError& e) {
    std::cerr << "ParserError: " << e.what() << "\n";
    return 1;
  } catch (const ps::ScriptThrow& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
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

  const char* sim = std::getenv("QUELLMARK_SIM_DIR");
  if (sim == nullptr || *sim == '\0') return 0;
  const std::string dir = std::string(sim) + "/powershell";

  {
    int fd = ::open((dir + "/runs.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      std::string line = nlohmann::json{{"args", args}, {"script", script}}.dump(
                             -1, ' ', false, nlohmann::json::error_handler_t::replace) +
                         "\n";
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }

  std::string outcomeText;
  if (!readFile(dir + "/outcome.json", outcomeText)) return interpret(script, sim);
  nlohmann::json outcome = nlohmann::json::parse(outcomeText, nullptr, false);
  if (!outcome.is_object()) return refuse("outcome file is not a JSON object");
  // Check every field before acting, so a mistyped outcome is a clear
  // refusal rather than a crash or an exit code cut to eight bits.
  for (const char* key : {"stdout", "stderr"}) {
    if (outcome.contains(key) && !outcome[key].is_string()) {
      return refuse(std::string("outcome file: \"") + key + "\" is not text");
    }
  }
  if (outcome.contains("hang") && !outcome["hang"].is_boolean()) {
    return refuse("outcome file: \"hang\" is not true or false");
  }
  int exitCode = 0;
  if (outcome.contains("exit_code")) {
    const nlohmann::json& code = outcome["exit_code"];
    if (!code.is_number_unsigned() || code.get<std::uint64_t>() > 255) {
      return refuse("outcome file: \"exit_code\" is not a whole number from 0 to 255");
    }
    exitCode = static_cast<int>(code.get<std::uint64_t>());
  }
  std::cout << outcome.value("stdout", std::string()) << std::flush;
  std::cerr << outcome.value("stderr", std::string()) << std::flush;
  if (outcome.value("hang", false)) {
    for (;;) ::pause();
  }
  return exitCode;
}
