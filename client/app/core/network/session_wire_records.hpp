// What the sign-in and TV pairing code exchanges with the backend: the
// device continuity proof sent inside device descriptions, and the replies of
// the device authorization calls. The session code builds on them.
#pragma once

#include <optional>

#include <QString>
#include <nlohmann/json_fwd.hpp>

#include "client/core/iso8601.hpp"

namespace qm::client::session {

// The device continuity proof.
struct DeviceContinuity {
  QString source;
  QString digest;

  // {"version":1,"source":...,"digest":...}
  nlohmann::ordered_json toJson() const;
  bool operator==(const DeviceContinuity&) const = default;
};

// The reply of creating a device authorization; a malformed reply fails
// "device_authorization_response_invalid".
struct DeviceAuthorization {
  QString selector;
  QString userCode;
  QString verificationUriComplete;
  UtcMicros expiresAt{};
  int intervalSeconds = 0;

  static DeviceAuthorization fromJson(const nlohmann::ordered_json& reply);
};

// The reply of polling a device authorization: pending with an interval, or
// authorised with an activation code; anything else fails
// "device_authorization_poll_invalid".
struct DeviceAuthorizationPoll {
  bool authorized = false;
  std::optional<int> intervalSeconds;
  std::optional<QString> activationCode;

  static DeviceAuthorizationPoll fromJson(const nlohmann::ordered_json& reply);
};

}  // namespace qm::client::session
