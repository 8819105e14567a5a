#include "service/host/service_paths.hpp"

#include "service/platform/paths.hpp"

namespace qm::host {

std::filesystem::path defaultStateFilePath() {
  std::filesystem::path base = platform::programDataDirectory();
  if (base.empty()) base = platform::tempDirectory() / "ProgramData";
  return base / "Quellmark" / "state.db";
}

std::filesystem::path serviceStateDirectory() {
  return defaultStateFilePath().parent_path();
}

}  // namespace qm::host
