// Runs script text that the service composed: written to a temporary file
// with a byte-order mark and run by Windows PowerShell ("powershell.exe",
// found on the search path) under the caller's deadline.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context/context.hpp"
#include "common/error/error.hpp"
#include "common/process/program_search.hpp"

namespace qm::netguard {

inline constexpr std::string_view kPowerShellProgram = "powershell.exe";
inline constexpr std::string_view kKeepPowerShellScriptsVariable =
    "QUELLMARK_WINDOWS_KEEP_PS_SCRIPTS";

class powerShellRunner {
 public:
  virtual ~powerShellRunner() = default;
  virtual Status Run(const Context& ctx, std::string_view script) = 0;
};

// The production runner. `trace` receives the runner's progress line
// ("firewall: powershell elapsed_ms=N failed=B"); the service passes its
// start-up trace.
class execPowerShellRunner final : public powerShellRunner {
 public:
  explicit execPowerShellRunner(std::function<void(std::string_view)> trace = {})
      : trace_(std::move(trace)) {}
  Status Run(const Context& ctx, std::string_view script) override;

 private:
  std::function<void(std::string_view)> trace_;
};

// A program as the system's search path finds it (absolute folders only).
using process::lookPath;
// powershell.exe as the system's search path finds it.
Result<std::string> findPowerShell();
// The arguments every script run passes: -NoLogo -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -File <path>.
std::vector<std::string> powerShellFileArguments(const std::string& scriptPath);

// A new file "quellmark-powershell-<random>.ps1" in the temporary folder,
// holding the UTF-8 byte-order mark and the script; its path.
Result<std::string> writeTempPowerShellScript(std::string_view script);

struct PowerShellRun {
  // Standard output and standard error together.
  std::string output;
  // How the run ended: a non-zero exit, a failed start or the context's error.
  Error err;
};
PowerShellRun runPowerShellScriptFile(const Context& ctx, const std::string& path);

// Records the scripts it is given and answers with a scripted failure, for
// the tests of components that compose scripts.
class RecordingPowerShellRunner final : public powerShellRunner {
 public:
  Status Run(const Context& ctx, std::string_view script) override;
  // Every later run fails with err (no error: runs succeed).
  void failWith(Error err);
  std::vector<std::string> scripts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> scripts_;
  Error failure_;
};

}  // namespace qm::netguard
