// The run sequence: validate, watch the caller, obtain, verify and install
// the artifact, reporting at every stage.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "updater/deps.hpp"
#include "updater/options.hpp"

namespace qm::updater {

struct RunOutcome {
  int exitCode = 0;
  Error error;
};

RunOutcome runUpdater(const Context& ctx, Deps& deps, UpdateOptions options);

// Parses and runs; errors go to err as one line. Returns the exit code.
int runCLI(const Context& ctx, const std::vector<std::string>& args, Deps& deps, std::ostream& err);

}  // namespace qm::updater
