// Number forms of the AmneziaWG device parameters, shared by the device's
// own reader and the quick-config reader that must accept exactly what the
// device accepts.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace qm::platform {

// Plain decimal digits that fit T; no sign, no spaces, nothing after.
template <class T>
std::optional<T> parseUnsigned(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "a" or "a-b" with a <= b, both unsigned 32-bit.
inline bool isUnsignedRange(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) return parseUnsigned<std::uint32_t>(s).has_value();
  auto a = parseUnsigned<std::uint32_t>(s.substr(0, dash));
  auto b = parseUnsigned<std::uint32_t>(s.substr(dash + 1));
  return a && b && *a <= *b;
}

}  // namespace qm::platform
