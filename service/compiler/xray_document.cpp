#include "service/compiler/xray_document.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace qm::compiler {

XrayJson sortedXrayValue(const XrayJson& value) {
  return sortedXrayValue(XrayJson(value));
}

XrayJson sortedXrayValue(XrayJson&& value) {
  if (value.is_object()) {
    auto& members =
        static_cast<XrayJson::object_t::Container&>(value.get_ref<XrayJson::object_t&>());
    std::vector<std::size_t> order(members.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return members[a].first < members[b].first; });
    XrayJson out = XrayJson::object();
    // The names are already distinct: appended to the member list as they
    // are, without the object's search for an equal name on each insert.
    auto& list = static_cast<XrayJson::object_t::Container&>(out.get_ref<XrayJson::object_t&>());
    list.reserve(members.size());
    for (const std::size_t i : order) {
      list.emplace_back(members[i].first, sortedXrayValue(std::move(members[i].second)));
    }
    return out;
  }
  if (value.is_array()) {
    for (auto& item : value.get_ref<XrayJson::array_t&>()) item = sortedXrayValue(std::move(item));
    return std::move(value);
  }
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // 2^63 is exactly representable; everything below it fits an int64.
    constexpr double kLimit = 9223372036854775808.0;
    if (std::isfinite(x) && std::trunc(x) == x && x >= -kLimit && x < kLimit) {
      return XrayJson(static_cast<std::int64_t>(x));
    }
  }
  return std::move(value);
}

Result<std::string> marshalXrayValue(const XrayJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(wrapf(Error(e.what()), "marshal xray config: {}", e.what()));
  }
}

}  // namespace qm::compiler
