// QuellmarkUpdater: downloads or takes one package of the client, verifies
// it, installs it with retry and reports through a JSON file and its exit
// code.
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "updater/platform/real_deps.hpp"
#include "updater/run.hpp"

int main(int argc, char** argv) {
  // The run's outer limit, whatever --timeout-seconds says.
  const qm::Context ctx =
      qm::Context::withTimeout(qm::Context::background(), std::chrono::minutes(30));
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::updater::RealDeps deps;
  const int code = qm::updater::runCLI(ctx, args, deps, std::cerr);
  std::cerr.flush();
  return code;
}
