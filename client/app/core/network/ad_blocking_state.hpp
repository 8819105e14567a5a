// The account's DNS filtering as the backend's settings calls answer it. The
// reader never fails: absent or mistyped members give defaults. The settings
// code reads the rest of the reply.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::client::settings {

// The categories of domains DNS filtering can block, as bits of its mask. Each
// name is the category's wire name.
enum class ShieldCategory : int { ads = 1, trackers = 2, malware = 4 };

inline constexpr int kAllShieldCategories = 7;

// The category whose wire name is exactly `name`.
std::optional<ShieldCategory> shieldCategoryFromName(std::string_view name);

struct AdBlockingState {
  nlohmann::ordered_json json;  // the reply object, or an empty object
  bool dnsFilteringAvailable = false;
  bool enabled = false;
  int categoryMask = 0;  // OR of ShieldCategory bits; 0 when off

  bool operator==(const AdBlockingState& other) const {
    return dnsFilteringAvailable == other.dnsFilteringAvailable && enabled == other.enabled &&
           categoryMask == other.categoryMask;
  }

  static AdBlockingState fromJson(const nlohmann::ordered_json& reply);
};

}  // namespace qm::client::settings
