/*
 * Turns a settings reply into one filtering state: whether filtering can be offered, whether it is
 * on, and which categories it blocks. A mask is looked for in three places, and the first usable
 * one settles both the on flag and the categories. Without one, the raw filtering text decides
 * alone. Nothing is written back to the reply, which is copied whole into the state.
 */
#include "client/app/core/network/ad_blocking_state.hpp"

#include <string>

namespace qm::client::settings {
namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

int bitOf(std::string_view name) {
  const auto category = shieldCategoryFromName(trimmed(name));
  // An unknown name gives 0, so OR-ing it in leaves the other bits alone.
  return category ? static_cast<int>(*category) : 0;
}

// The mask the reply names, first of: the numeric mask, the category list,
// the filtering text; none when the text is missing or names nothing known.
std::optional<int> parseCategoryMask(const nlohmann::ordered_json& reply) {
  if (const auto mask = reply.find("dns_filtering_mask");
      mask != reply.end() && mask->is_number_integer()) {
    // Read through the signed and unsigned forms alike so no value wraps.
    const bool inRange = mask->is_number_unsigned()
                             ? mask->get<std::uint64_t>() <= 7U
                             : mask->get<std::int64_t>() >= 0 && mask->get<std::int64_t>() <= 7;
    // A number outside 0..7 does not fail the reply: a mask of 9 is passed over and the category
    // list is tried next.
    if (inRange) return static_cast<int>(mask->get<std::int64_t>());
  }
  if (const auto list = reply.find("dns_filtering_categories");
      list != reply.end() && list->is_array()) {
    int bits = 0;
    for (const auto& entry : *list) {
      if (entry.is_string()) bits |= bitOf(entry.get_ref<const std::string&>());
    }
    // A list that is present settles the answer even when it is empty or names nothing known: the
    // result is then 0, meaning off, and the text is not consulted.
    return bits;
  }
  const auto text = reply.find("dns_filtering");
  if (text == reply.end() || !text->is_string()) return std::nullopt;
  const std::string_view value = trimmed(text->get_ref<const std::string&>());
  if (value.empty() || value == "off") return 0;
  if (value == "all") return kAllShieldCategories;
  int bits = 0;
  std::string_view rest = value;
  while (true) {
    const auto comma = rest.find(',');
    // On the last item `comma` is npos, so substr takes the whole remainder. "ads, malware" gives
    // 1 | 4 = 5, the blank being trimmed in bitOf.
    bits |= bitOf(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Unlike the list, text with no known name is no answer, which lets fromJson treat it as on with
  // ads.
  if (bits == 0) return std::nullopt;
  return bits;
}

}  // namespace

std::optional<ShieldCategory> shieldCategoryFromName(std::string_view name) {
  if (name == "ads") return ShieldCategory::ads;
  if (name == "trackers") return ShieldCategory::trackers;
  if (name == "malware") return ShieldCategory::malware;
  return std::nullopt;
}

AdBlockingState AdBlockingState::fromJson(const nlohmann::ordered_json& reply) {
  AdBlockingState s;
  // A reply that is no object leaves the defaults: unavailable, off, mask 0.
  if (!reply.is_object()) return s;
  s.json = reply;
  const auto it = reply.find("dns_filtering_available");
  s.dnsFilteringAvailable = it != reply.end() && it->is_boolean() && it->get<bool>();
  if (const auto mask = parseCategoryMask(reply)) {
    s.enabled = *mask != 0;
    s.categoryMask = *mask;
    return s;
  }
  // No usable mask: any filtering text other than "off" means on, ads only.
  const auto text = reply.find("dns_filtering");
  if (text != reply.end() && text->is_string()) {
    const std::string& value = text->get_ref<const std::string&>();
    s.enabled = !value.empty() && value != "off";
  }
  s.categoryMask = s.enabled ? static_cast<int>(ShieldCategory::ads) : 0;
  return s;
}

}  // namespace qm::client::settings
