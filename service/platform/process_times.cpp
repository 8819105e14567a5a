/*
 * Turns the three outcomes of the shared creation-time reader (failure, no such process, a time)
 * into one plain result.
 */
#include "service/platform/process_times.hpp"

#include <unistd.h>

#include "common/process/creation_time.hpp"
#include "service/platform/system_error.hpp"

namespace qm::platform {

Result<std::uint64_t> processCreationFileTime(pid_t pid) {
  auto created = process::creationFileTime(pid);
  if (!created) return fail(created.error());
  // The read worked but found no process.
  if (!*created) return fail(windowsError(winerr::kInvalidParameter));
  return **created;
}

Result<std::uint64_t> currentProcessCreationFileTime() {
  return processCreationFileTime(::getpid());
}

}  // namespace qm::platform
