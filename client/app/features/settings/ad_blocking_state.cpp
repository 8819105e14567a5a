/*
 * Keeps an object reply whole and reads one flag from it, which is true only for a JSON boolean
 * true.
 */
#include "client/app/features/settings/ad_blocking_state.hpp"

namespace qm::client::settings {

AdBlockingState AdBlockingState::fromJson(const nlohmann::ordered_json& reply) {
  AdBlockingState s;
  if (!reply.is_object()) return s;
  s.json = reply;
  const auto it = reply.find("dns_filtering_available");
  s.dnsFilteringAvailable = it != reply.end() && it->is_boolean() && it->get<bool>();
  return s;
}

}  // namespace qm::client::settings
