// What the client's reply-reader targets share: a reply that a reader
// refuses is fine, any other way out is not.
#pragma once

#include <nlohmann/json.hpp>

#include "client/core/client_error.hpp"

namespace qm::fuzz {

template <typename Read>
void readReply(const nlohmann::ordered_json& reply, Read read) {
  try {
    read(reply);
  } catch (const qm::client::ClientException&) {
    // Refused as the call's format error.
  }
}

}  // namespace qm::fuzz
