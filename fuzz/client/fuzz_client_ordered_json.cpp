// Feeds arbitrary text to the control-plane client's ordered JSON decoding
// and to the general reader it stands in for: both must accept the same
// texts, build the same value (kinds, member order, repeated keys) and refuse
// with the same exception. Seeds: fuzz/client/seeds/ordered_json.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/app/core/network/json_reading.hpp"

namespace {

using qm::client::network::Json;

bool same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ib = b.items().begin();
    for (const auto& [key, value] : a.items()) {
      if (key != ib.key() || !same(value, ib.value())) return false;
      ++ib;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same(a[i], b[i])) return false;
    }
    return true;
  }
  return a.dump() == b.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> general;
  std::string generalError;
  try {
    general = Json::parse(text);
  } catch (const Json::exception& e) {
    generalError = e.what();
  }
  std::optional<Json> ordered;
  std::string orderedError;
  try {
    ordered = qm::client::network::decodeOrderedJson(text);
  } catch (const Json::exception& e) {
    orderedError = e.what();
  }
  if (orderedError != generalError || ordered.has_value() != general.has_value()) std::abort();
  if (general && !same(*ordered, *general)) std::abort();
  return 0;
}
