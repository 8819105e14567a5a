// Feeds arbitrary bytes, read as a JSON reply, to the reader of the trial
// offer. A reply is either refused with a client error or read: an accepted
// trial offer keeps the reply it was read from and its flag and counts as
// the reply holds them. Seeds:
// fuzz/client/seeds/subscription_wire_records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "client/app/core/network/subscription_wire_records.hpp"
#include "fuzz/client/read_reply.hpp"

namespace {

namespace records = qm::client::subscription;
using qm::fuzz::readReply;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  readReply(reply, [](const auto& j) {
    const auto offer = records::ClientTrialOffer::fromJson(j);
    if (offer.json != j || !j.is_object()) std::abort();
    if (j.at("available").template get<bool>() != offer.available) std::abort();
    if (j.at("duration_days").template get<double>() != static_cast<double>(offer.durationDays)) {
      std::abort();
    }
  });
  return 0;
}
