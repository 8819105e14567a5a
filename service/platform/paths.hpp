// Where the service finds itself and its data on this machine. The Windows
// environment variables are read as on Windows; when one is unset or empty
// the Linux default applies (docs/platform.md lists them).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error/error.hpp"

namespace qm::platform {

// The value of an environment variable; empty when unset.
std::string getEnv(std::string_view name);

// The temporary directory: TMP, then TEMP (in that order, as on Windows),
// then TMPDIR, then "/tmp".
std::filesystem::path tempDirectory();

// The machine's program data folder when PROGRAMDATA is unset or empty: the
// system's own state folder, which only root can create entries in (never a
// folder under the shared temporary directory, which any user could make
// first).
inline constexpr std::string_view kDefaultProgramDataDirectory = "/var/lib";

// PROGRAMDATA; kDefaultProgramDataDirectory when unset or empty.
std::filesystem::path programDataDirectory();

// ProgramFiles; "/opt" when unset.
std::filesystem::path programFilesDirectory();

// The absolute path of the running executable.
Result<std::filesystem::path> executablePath();

// The simulation directory of the stand-in facilities: QUELLMARK_SIM_DIR, or
// "simulation" inside the given state directory when unset.
std::filesystem::path simulationDirectory(const std::filesystem::path& stateDirectory);

}  // namespace qm::platform
