// How the client tells JSON numbers apart: an integer is a number written
// without fraction or exponent that fits a signed 64-bit integer. The JSON
// reader keeps that distinction (1 is an integer, 1.0 and 1e0 are not), so the
// test is on the decoded value's kind, never on its numeric value.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace qm::client {

template <class Json>
std::optional<std::int64_t> jsonInteger(const Json& v) noexcept {
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  return std::nullopt;
}

template <class Json>
bool isJsonInteger(const Json& v) noexcept {
  return jsonInteger(v).has_value();
}

}  // namespace qm::client
