// The coordinator's log and start-up trace, carried into the service's own:
// its records become JSON lines of the structured log under the component
// the coordinator names, and its trace lines go to "service-startup.log".
#pragma once

#include <memory>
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

// The state store's logger: its records go to `base`, and each one that says
// what the store dropped or could not keep (a "state_store" field) is also
// written to the start-up trace as "state store: <what>: <error>", so the
// trace never reads as if the persisted state had loaded whole.
class StateStoreLogger final : public tunnel::Logger {
 public:
  explicit StateStoreLogger(std::shared_ptr<tunnel::Logger> base) : base_(std::move(base)) {}
  void log(std::string_view component, tunnel::LogLevel level, const tunnel::LogEvent& event,
           tunnel::LogFields fields) override;

 private:
  std::shared_ptr<tunnel::Logger> base_;
};

class CoordinatorStartupTrace final : public tunnel::StartupTrace {
 public:
  void write(std::string_view line) override;
};

}  // namespace qm::host
