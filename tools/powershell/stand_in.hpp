// The scripts of the service that the PowerShell stand-in carries out on
// the simulation instead of only recording them. Each returns the exit code;
// a ParserError or ScriptThrow escaping one ends the run as PowerShell ends
// it (the message on standard error, exit code 1).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::tools::powershell {

int runNrptWatchdog(std::string_view script, const std::filesystem::path& simDir);
int runNrptRemove(std::string_view script, const std::filesystem::path& simDir);
int runNrptReconcile(std::string_view script, const std::filesystem::path& simDir);
int runLegacyConfigure(std::string_view script, const std::filesystem::path& simDir);
int runLegacyCleanup(std::string_view script, const std::filesystem::path& simDir);
int runPhysicalNetwork(std::string_view script, const std::filesystem::path& simDir);
int runAddAppxPackage(std::string_view script, const std::filesystem::path& simDir);

// A file's bytes, or nothing when there is none; a file that cannot be read
// (a link, not a regular file, too large, a read error) throws ScriptThrow
// with the reason.
std::optional<std::string> readSimFile(const std::filesystem::path& path);

}  // namespace qm::tools::powershell
