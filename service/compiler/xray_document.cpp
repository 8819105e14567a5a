#include "service/compiler/xray_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qm::compiler {

XrayJson sortedXrayValue(const XrayJson& value) {
  if (value.is_object()) {
    std::vector<XrayJson::const_iterator> members;
    members.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.key() < b.key(); });
    XrayJson out = XrayJson::object();
    for (const auto& it : members) out[it.key()] = sortedXrayValue(it.value());
    return out;
  }
  if (value.is_array()) {
    XrayJson out = XrayJson::array();
    for (const auto& item : value) out.push_back(sortedXrayValue(item));
    return out;
  }
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // 2^63 is exactly representable; everything below it fits an int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(x) && std::trunc(x) == x && x >= -kLimit && x < kLimit) {
      return XrayJson(static_cast<std::int64_t>(x));
    }
  }
  return value;
}

Result<std::string> marshalXrayValue(const XrayJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(wrapf(Error(e.what()), "marshal xray config: {}", e.what()));
  }
}

}  // namespace qm::compiler
