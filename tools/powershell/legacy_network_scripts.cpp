#include "tools/powershell/stand_in.hpp"

namespace qm::tools::powershell {

int runLegacyConfigure(std::string_view, const std::filesystem::path&) { return 0; }
int runLegacyCleanup(std::string_view, const std::filesystem::path&) { return 0; }

}  // namespace qm::tools::powershell
