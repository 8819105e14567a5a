// The coordinator's log and start-up trace, carried into the service's own:
// its records become JSON lines of the structured log under the component
// the coordinator names, and its trace lines go to "service-startup.log".
#pragma once

#include <string_view>

#include "service/host/logging.hpp"
#include "service/tunnel/service_log.hpp"

namespace qm::host {

class CoordinatorLogger final : public tunnel::Logger {
 public:
  // Records are written through `base` (its sink and version), each under
  // the component the coordinator gives.
  explicit CoordinatorLogger(host::Logger base) : base_(std::move(base)) {}
  void log(std::string_view component, tunnel::LogLevel level, const tunnel::LogEvent& event,
           tunnel::LogFields fields) override;

 private:
  host::Logger base_;
};

class CoordinatorStartupTrace final : public tunnel::StartupTrace {
 public:
  void write(std::string_view line) override;
};

}  // namespace qm::host
