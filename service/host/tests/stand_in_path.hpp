// A console debug run has the console's environment, not the machine
// environment the service manager gives the service: its tests put the
// PowerShell stand-in's folder first on the search path, as an
// administrator's console has the system folders on it.
#pragma once

#include <string>

namespace qm::host::testing {

// The environment entry with the stand-in's folder put first when it is
// PATH; any other entry unchanged.
inline std::string withPowerShellStandIn(const std::string& entry) {
  if (!entry.starts_with("PATH=")) return entry;
  return "PATH=" + std::string(QM_POWERSHELL_STAND_IN_DIR) + ":" + entry.substr(5);
}

}  // namespace qm::host::testing
