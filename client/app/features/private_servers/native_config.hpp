// A server-issued router or TV configuration as the backend lists it.
#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

namespace qm::client::private_servers {

enum class NativeConfigProtocol { awg, vless };

// "awg" or "vless": the name sent as `protocol` when a configuration is issued.
const char* name(NativeConfigProtocol p);

struct NativeConfig {
  nlohmann::ordered_json json;
  QString slotRef;
  QString label;
  NativeConfigProtocol protocol = NativeConfigProtocol::awg;
  QString status;

  // Checks, in order: "native config metadata is invalid", "native config
  // protocol is invalid", "native config status is invalid", "native config
  // timestamp is invalid".
  static NativeConfig fromJson(const nlohmann::ordered_json& item);
};

}  // namespace qm::client::private_servers
