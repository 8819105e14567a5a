// Feeds arbitrary JSON to the reader of the backend's account settings reply
// (DNS filtering) and checks that what it reads is always a state the client
// can show: a mask of known categories, on exactly when the mask is not 0.
// Seeds: fuzz/client/seeds/settings_reply.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "client/app/core/network/ad_blocking_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  const auto state = qm::client::settings::AdBlockingState::fromJson(reply);
  if (state.categoryMask < 0 || state.categoryMask > 7) std::abort();
  if (state.enabled != (state.categoryMask != 0)) std::abort();
  return 0;
}
