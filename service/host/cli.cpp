/*
 * Turns one command-line verb into a call on the service host, which is handed the assembled
 * runtime only for "run", and turns the status that comes back into a line of text and an exit
 * code of 0 or 1.
 */
#include "service/host/cli.hpp"

#include <fmt/format.h>

#include "service/host/protected_files.hpp"

namespace qm::host {

int runCLI(const Context& ctx, const std::vector<std::string>& args, ByteWriter& out,
           ByteWriter& err, serviceHost& host,
           const std::function<std::unique_ptr<serviceRuntime>()>& assemble) {
  const std::string verb = args.empty() ? "run" : args.front();
  // Assembled before the verb is looked at, so even a mistyped verb creates
  // and protects the state and work directories.
  std::unique_ptr<serviceRuntime> runtime = assemble();

  qm::Status result;
  if (verb == "run") {
    result = host.Run(ctx, *runtime);
  } else if (verb == "install") {
    result = host.Install(ctx);
  } else if (verb == "uninstall") {
    result = host.Uninstall(ctx);
  } else if (verb == "start") {
    result = host.Start(ctx);
  } else if (verb == "stop") {
    result = host.Stop(ctx);
  } else {
    (void)err.write(fmt::format("usage: {} [run|install|uninstall|start|stop]\n", kServiceName));
    return 1;
  }
  // An unknown verb has already returned above, so a failure here comes from the host.
  if (!result) {
    (void)err.write(fmt::format("{}: {}\n", verb, result.error()));
    return 1;
  }
  // A successful "run" prints nothing, while "install" prints "install completed".
  if (verb != "run") (void)out.write(fmt::format("{} completed\n", verb));
  return 0;
}

}  // namespace qm::host
