#include "service/netguard/powershell_output_runner.hpp"

#include <unistd.h>

#include "common/text/text.hpp"
#include "service/platform/paths.hpp"

namespace qm::netguard {

PowerShellRun execPowerShellOutputRunner::RunOutput(const Context& ctx, std::string_view script) {
  auto path = writeTempPowerShellScript(script);
  if (!path) return {{}, path.error()};
  PowerShellRun run = runPowerShellScriptFile(ctx, *path);
  bool keep = false;
  if (run.err) {
    // Read at each failure, so the switch can be turned on while the service runs.
    keep = platform::getEnv(kKeepPowerShellScriptsVariable) == "1";
    run.err = wrapf(run.err, "run PowerShell network probe: {}: {}", run.err,
                    text::trimSpace(run.output));
  }
  if (!keep) ::unlink(path->c_str());
  return run;
}

}  // namespace qm::netguard
