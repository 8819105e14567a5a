// The error reply the service's socket answers a failed request with, as the
// tests expect it.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::host::testing {

inline nlohmann::ordered_json errorOf(std::string_view id, std::string_view code,
                                      std::string_view message) {
  return nlohmann::ordered_json{{"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace qm::host::testing
