// A server-issued router or TV configuration as the backend lists it.
#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json.hpp>

namespace qm::client::private_servers {

enum class NativeConfigProtocol { awg, vless };

// The configuration's life at the backend. Revoked and expired ones are not
// shown; only active ones can be downloaded; revoking ones cannot be removed.
enum class NativeConfigStatus { reserving, active, revoking, revoked, expired };

// "awg" or "vless": the name sent as `protocol` when a configuration is issued.
const char* name(NativeConfigProtocol p);

struct NativeConfig {
  nlohmann::ordered_json json;
  QString slotRef;
  QString label;
  NativeConfigProtocol protocol = NativeConfigProtocol::awg;
  NativeConfigStatus status = NativeConfigStatus::reserving;

  bool listed() const {
    return status != NativeConfigStatus::revoked && status != NativeConfigStatus::expired;
  }
  bool canOpen() const { return status == NativeConfigStatus::active; }
  bool canRemove() const { return listed() && status != NativeConfigStatus::revoking; }

  // Checks, in order: "native config metadata is invalid", "native config
  // protocol is invalid", "native config status is invalid", "native config
  // timestamp is invalid".
  static NativeConfig fromJson(const nlohmann::ordered_json& item);
};

}  // namespace qm::client::private_servers
