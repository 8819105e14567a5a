/*
 * Converts the coordinator's log records and trace lines to the forms the host's own log and
 * start-up trace take. A record may pass through StateStoreLogger, which copies state store
 * messages to the trace before handing the record to its base. CoordinatorLogger then turns each
 * field into JSON and writes the record under its component.
 */
#include "service/host/coordinator_log.hpp"

#include <variant>
#include <vector>

#include "service/host/startup_trace.hpp"

namespace qm::host {

void CoordinatorLogger::log(std::string_view component, tunnel::LogLevel level,
                            const tunnel::LogEvent& event, tunnel::LogFields fields) {
  std::vector<Field> converted;
  converted.reserve(fields.size());
  for (auto& f : fields) {
    // The fields were taken by value, so their contents can be moved out instead of copied.
    nlohmann::json value =
        std::visit([](auto& v) { return nlohmann::json(std::move(v)); }, f.value);
    converted.push_back(Field{std::move(f.name), std::move(value)});
  }
  // Both catalogues share ids, names and messages.
  const LogEvent hostEvent{event.id, event.name, event.message};
  base_.Component(component).log(tunnel::logLevelName(level), hostEvent, "", converted);
}

void StateStoreLogger::log(std::string_view component, tunnel::LogLevel level,
                           const tunnel::LogEvent& event, tunnel::LogFields fields) {
  std::string what, error;
  for (const auto& f : fields) {
    const auto* text = std::get_if<std::string>(&f.value);
    // Only text fields count here; a "state_store" field of another type writes no trace line.
    if (!text) continue;
    if (f.name == "state_store") what = *text;
    if (f.name == "error") error = *text;
  }
  if (!what.empty()) {
    if (error.empty()) {
      writeServiceStartupLog("state store: {}", what);
    } else {
      writeServiceStartupLog("state store: {}: {}", what, error);
    }
  }
  // Comes last because it moves the fields away. With no base logger the trace line is the only
  // output.
  if (base_) base_->log(component, level, event, std::move(fields));
}

void CoordinatorStartupTrace::write(std::string_view line) {
  appendServiceStartupLine(line);
}

}  // namespace qm::host
