// Feeds arbitrary bytes, read as a JSON reply, to the readers of the device
// authorization replies (creating one, and polling it) that TV pairing reads
// from the backend. A reply is either refused with a client error or read
// into a record that keeps the promises the pairing code relies on: a
// 43-character selector, a code of two groups of four, the verification path
// that carries the code, an interval of 5 to 60 seconds; a poll is either pending with
// an interval or authorised with an activation code. Seeds:
// fuzz/client/seeds/session_wire_records.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <nlohmann/json.hpp>

#include "client/app/core/network/session_wire_records.hpp"
#include "client/core/client_error.hpp"

using qm::client::session::DeviceAuthorization;
using qm::client::session::DeviceAuthorizationPoll;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (reply.is_discarded()) return 0;
  try {
    const DeviceAuthorization a = DeviceAuthorization::fromJson(reply);
    if (a.selector.size() != 43 || a.userCode.size() != 9 || a.intervalSeconds < 5 ||
        a.intervalSeconds > 60)
      std::abort();
    if (a.verificationUriComplete !=
        QStringLiteral("/tv?code=") + QString(a.userCode).remove(QLatin1Char('-'))) {
      std::abort();
    }
  } catch (const qm::client::ClientException&) {
    // Refused as the call's format error.
  }
  try {
    const DeviceAuthorizationPoll poll = DeviceAuthorizationPoll::fromJson(reply);
    if (poll.authorized != poll.activationCode.has_value()) std::abort();
    if (!poll.authorized &&
        (!poll.intervalSeconds || *poll.intervalSeconds < 5 || *poll.intervalSeconds > 60))
      std::abort();
  } catch (const qm::client::ClientException&) {
  }
  return 0;
}
