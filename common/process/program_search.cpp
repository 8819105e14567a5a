/*
 * Resolves a program name to a full path by trying the listed folders in order; the one-argument
 * form only supplies PATH to the two-argument search.
 */
#include "common/process/program_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/text/text.hpp"

namespace qm::process {

Result<std::string> lookPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  return lookPath(program, path ? path : "");
}

Result<std::string> lookPath(std::string_view program, std::string_view searchPath) {
  for (const std::string& dir : text::split(searchPath, ":")) {
    if (dir.empty() || dir.front() != '/') continue;
    const std::filesystem::path candidate = std::filesystem::path(dir) / std::string(program);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts; the type check matters
    // because folders commonly pass X_OK too.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.native();
    }
  }
  return fail(errorf("exec: {}: executable file not found in $PATH", text::quote(program)));
}

}  // namespace qm::process
