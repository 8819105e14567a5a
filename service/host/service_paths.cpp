/*
 * Both locations come from one path, so the state directory is always the folder holding the state
 * file.
 */
#include "service/host/service_paths.hpp"

#include "service/platform/paths.hpp"

namespace qm::host {

std::filesystem::path defaultStateFilePath() {
  return platform::programDataDirectory() / "Quellmark" / "state.db";
}

std::filesystem::path serviceStateDirectory() {
  return defaultStateFilePath().parent_path();
}

}  // namespace qm::host
