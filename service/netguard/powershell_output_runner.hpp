// The script runner for scripts whose output is the answer: the network
// probes. It writes and runs the script as the firewall runner does, but
// hands back what the script printed and writes no trace line.
#pragma once

#include <string_view>

#include "common/context/context.hpp"
#include "service/netguard/powershell_runner.hpp"

namespace qm::netguard {

class powershellOutputRunner {
 public:
  virtual ~powershellOutputRunner() = default;
  // Standard output and error together; a failed run keeps its output.
  virtual PowerShellRun RunOutput(const Context& ctx, std::string_view script) = 0;
};

// A failed run fails with "run PowerShell network probe: %w: %s" (the run's
// error and the trimmed output); a script file that cannot be written fails
// unchanged, with no output.
class execPowerShellOutputRunner final : public powershellOutputRunner {
 public:
  PowerShellRun RunOutput(const Context& ctx, std::string_view script) override;
};

}  // namespace qm::netguard
