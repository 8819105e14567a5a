// Finding a program by name on a search path, as the system's loader does
// for a bare program name.
#pragma once

#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::process {

// The program in the first absolute folder of PATH that holds it as an
// executable regular file. Empty and relative entries are skipped: they name
// the working folder, and a program a local user left there must never run
// in a privileged process.
Result<std::string> lookPath(std::string_view program);
// The same search over the given colon-separated list of folders.
Result<std::string> lookPath(std::string_view program, std::string_view searchPath);

}  // namespace qm::process
