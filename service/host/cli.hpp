// The command line of QuellmarkTunnelService.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/context/context.hpp"
#include "service/host/logging.hpp"
#include "service/host/runtime.hpp"
#include "service/host/service_host.hpp"

namespace qm::host {

// Reads the verb (the first argument, "run" when there is none), assembles
// the runtime first whatever the verb, dispatches, prints the success,
// failure or usage line, and returns the process exit code.
int runCLI(const Context& ctx, const std::vector<std::string>& args, ByteWriter& out,
           ByteWriter& err, serviceHost& host,
           const std::function<std::unique_ptr<serviceRuntime>()>& assemble = newServiceRuntime);

}  // namespace qm::host
