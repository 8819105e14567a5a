// The service's state file and state directory.
#pragma once

#include <filesystem>

namespace qm::host {

// "state.db" in the folder "Quellmark" under PROGRAMDATA; when PROGRAMDATA is
// unset or empty, under this machine's program data folder ("/var/lib"),
// never under the shared temporary folder that any local user could claim
// first.
std::filesystem::path defaultStateFilePath();

// The service state directory: the directory of the state file.
std::filesystem::path serviceStateDirectory();

}  // namespace qm::host
