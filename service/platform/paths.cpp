/*
 * Resolves directories from environment variables, read afresh on each call through getEnv, and
 * the running binary through /proc; no directory is created or checked for existence.
 */
#include "service/platform/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "service/platform/system_error.hpp"

namespace qm::platform {

std::string getEnv(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::filesystem::path tempDirectory() {
  for (std::string_view name : {"TMP", "TEMP", "TMPDIR"}) {
    std::string v = getEnv(name);
    if (!v.empty()) return std::filesystem::path(v);
  }
  return "/tmp";
}

std::filesystem::path programDataDirectory() {
  std::string v = getEnv("PROGRAMDATA");
  return v.empty() ? std::filesystem::path(kDefaultProgramDataDirectory) : std::filesystem::path(v);
}

std::filesystem::path programFilesDirectory() {
  std::string v = getEnv("ProgramFiles");
  return v.empty() ? std::filesystem::path("/opt") : std::filesystem::path(v);
}

Result<std::filesystem::path> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(posixError("readlink", "/proc/self/exe", errno));
  // readlink cuts a long target silently, so a full buffer may be a truncated path: 4095 bytes
  // pass, 4096 are refused.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return fail(posixError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  // readlink adds no terminator; without the resize the path would keep the buffer's trailing
  // NULs.
  buf.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buf);
}

std::filesystem::path simulationDirectory(const std::filesystem::path& stateDirectory) {
  std::string v = getEnv("QUELLMARK_SIM_DIR");
  // The override is used as it stands, with no "simulation" appended.
  if (!v.empty()) return std::filesystem::path(v);
  return stateDirectory / "simulation";
}

}  // namespace qm::platform
