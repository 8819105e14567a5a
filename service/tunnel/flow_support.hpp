// Small helpers shared by the coordinator's flows.
#pragma once

#include <string>
#include <utility>

#include "service/runtime/runtime_bundle.hpp"
#include "service/tunnel/service_log.hpp"

namespace qm::tunnel::flow {

// The strings are taken by value and moved into the record.
inline LogField field(std::string name, std::string value) {
  return LogField{std::move(name), std::move(value)};
}
// The value goes in as a bool rather than as text, unlike in field above.
inline LogField flag(std::string name, bool value) {
  return LogField{std::move(name), value};
}

inline constexpr auto kCleanupTimeout = std::chrono::seconds(30);

}  // namespace qm::tunnel::flow
