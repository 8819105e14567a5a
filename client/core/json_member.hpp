// Member access on decoded JSON objects, shared by the client's strict
// readers. "Absent" means the key is missing or holds null.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

class QString;

namespace qm::client {

// The member's value, or nullptr when the key is missing or obj is no object.
// When a key occurs twice the decoder has kept the last value.
const nlohmann::ordered_json* member(const nlohmann::ordered_json& obj, std::string_view key);
bool isAbsent(const nlohmann::ordered_json* v) noexcept;

// The text decoded as a JSON object, or nullopt when it is no valid JSON or
// holds another kind of value (stored records are read leniently).
std::optional<nlohmann::ordered_json> decodeJsonObject(const QString& text);

}  // namespace qm::client
