// Program tests find Windows PowerShell as the service does, on the search
// path: the stand-in's folder goes first.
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
