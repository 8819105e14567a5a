#pragma once
// The push-messaging gateway. Sign-out obtains it to disable the device's
// push token; this desktop build has no push token source, so there is
// never a token to disable.

#include <QString>

#include <memory>
#include <optional>

#include "client/core/provider.hpp"

namespace qm::client::shell {

class PushMessagingGateway {
 public:
  virtual ~PushMessagingGateway() = default;
  // The device's push token; none here.
  virtual std::optional<QString> token() const { return std::nullopt; }
};

extern const Provider<std::shared_ptr<PushMessagingGateway>> pushMessagingGatewayProvider;

}  // namespace qm::client::shell
