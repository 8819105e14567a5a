/*
 * Looks up members of decoded JSON objects and decodes stored text without letting an exception
 * out: malformed text and a top-level value of another kind both end as nullopt.
 */
#include "client/core/json_member.hpp"

#include <QString>
#include <nlohmann/json.hpp>

namespace qm::client {

const nlohmann::ordered_json* member(const nlohmann::ordered_json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool isAbsent(const nlohmann::ordered_json* v) noexcept {
  return v == nullptr || v->is_null();
}

std::optional<nlohmann::ordered_json> decodeJsonObject(const QString& text) {
  try {
    auto j = nlohmann::ordered_json::parse(text.toStdString());
    if (j.is_object()) return j;
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace qm::client
