// The account's DNS filtering as the backend's settings calls answer it. The
// reader never fails: absent or mistyped members give defaults. The settings
// code reads the rest of the reply.
#pragma once

#include <nlohmann/json.hpp>

namespace qm::client::settings {

struct AdBlockingState {
  nlohmann::ordered_json json;  // the reply object, or an empty object
  bool dnsFilteringAvailable = false;

  static AdBlockingState fromJson(const nlohmann::ordered_json& reply);
};

}  // namespace qm::client::settings
