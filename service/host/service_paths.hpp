// The service's state file and state directory.
#pragma once

#include <filesystem>

namespace qm::host {

// "state.db" in the folder "Quellmark" under PROGRAMDATA; when PROGRAMDATA is
// empty, under the folder "ProgramData" in the temporary directory.
std::filesystem::path defaultStateFilePath();

// The service state directory: the directory of the state file.
std::filesystem::path serviceStateDirectory();

}  // namespace qm::host
