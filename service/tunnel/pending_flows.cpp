// The connect, recovery and pause-resume flows that the operations of this
// library hand over to. This build of the service has no engine path behind
// them yet: a connect is refused as unwired, a transient failure is passed
// back as it is (no retries) and the end of a pause connects nothing.
#include "service/tunnel/coordinator.hpp"

namespace qm::tunnel {

SnapshotResult Coordinator::connectLockedFlow(const Context&, const std::string&, bool,
                                              std::optional<desktopruntime::localSiteRulesBlock>) {
  return {GetSnapshot(),
          Error("host_start_failed: windows connect path is not wired to a real engine")};
}

SnapshotResult Coordinator::handleTransientFailure(const Context&, Error failure, bool) {
  return {GetSnapshot(), std::move(failure)};
}

SnapshotResult Coordinator::resumePauseLocked(const Context&) {
  return {GetSnapshot(), Error()};
}

}  // namespace qm::tunnel
