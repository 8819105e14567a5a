#pragma once
// The window activation channel: the host remembers a second start's request
// to show the window until the client module asks ("consumeReopen"), and
// calls "reopen" when one arrives.

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::platform {

class ActivationChannel {
 public:
  virtual ~ActivationChannel() = default;
  // Whether a reopen was requested since the last ask; clears it.
  virtual QCoro::Task<bool> consumeReopen() = 0;
  // The host's calls on the channel by method name; empty removes the handler.
  virtual void setCallHandler(std::function<void(const QString& method)> handler) = 0;
};

// Without a host: never a reopen.
extern const Provider<std::shared_ptr<ActivationChannel>> activationChannelProvider;

}  // namespace qm::client::platform
