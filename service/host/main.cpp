// QuellmarkTunnelService: the tunnel service's process entry.
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "service/host/cli.hpp"
#include "service/host/logging.hpp"
#include "service/host/service_host.hpp"
#include "service/host/service_paths.hpp"
#include "service/platform/paths.hpp"
#include "service/platform/service_manager.hpp"

int main(int argc, char** argv) {
  using namespace qm::host;
  // A peer or a standard stream that goes away must fail a write, not end
  // the service (a closed standard error would otherwise kill it).
  ::signal(SIGPIPE, SIG_IGN);
  // The fixed text patterns are compiled once, before anything logs.
  prepareRedactionPatterns();
  Logger logger = Initialize("1").Component("QuellmarkTunnelService");
  logger.Info(events::ServiceStarting);

  auto manager = qm::platform::makeFileServiceManager(
      qm::platform::simulationDirectory(serviceStateDirectory()));
  windowsServiceHost host(*manager);
  FdWriter out(1), err(2);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::exit(runCLI(qm::Context::background(), args, out, err, host));
}
