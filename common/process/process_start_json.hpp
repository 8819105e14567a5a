// How a record keeps a process's start beside its id: "boot_id" (text) and
// "start_ticks" (a whole number), both or neither. The service manager's
// status, the client's reader of it and the engine record all use this one
// form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error/error.hpp"
#include "common/process/creation_time.hpp"

namespace qm::process {

inline void putStart(nlohmann::json& entry, const std::optional<ProcessStart>& start) {
  if (!start) return;
  entry["boot_id"] = start->bootId;
  entry["start_ticks"] = start->ticks;
}

// Absent when the entry keeps neither half (a record written before starts
// were kept); a failure when it keeps only one, or one of another type.
inline Result<std::optional<ProcessStart>> startFrom(const nlohmann::json& entry) {
  const auto bootId = entry.find("boot_id");
  const auto ticks = entry.find("start_ticks");
  if (bootId == entry.end() && ticks == entry.end()) return std::optional<ProcessStart>{};
  if (bootId == entry.end() || ticks == entry.end() || !bootId->is_string() ||
      !ticks->is_number_unsigned()) {
    return fail("the process start is not readable");
  }
  return std::optional<ProcessStart>{
      ProcessStart{bootId->get<std::string>(), ticks->get<std::uint64_t>()}};
}

}  // namespace qm::process
