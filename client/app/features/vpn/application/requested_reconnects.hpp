#pragma once
// The reconnects the person set off with a change of their own settings,
// while they run. Each such change rebuilds a running tunnel once; what
// watches the tunnel from outside (the desktop toasts) tells that rebuild
// from a reconnect nobody asked for, which is news.

#include <memory>

#include "client/core/provider.hpp"

namespace qm::client::vpn {

class RequestedReconnects {
 public:
  // Marks one requested reconnect as running until the returned holder is
  // released; holders may outlive this object.
  std::shared_ptr<void> begin();
  // Some requested reconnect is running.
  bool running() const { return *running_ > 0; }

 private:
  std::shared_ptr<int> running_ = std::make_shared<int>(0);
};

extern const Provider<std::shared_ptr<RequestedReconnects>> requestedReconnectsProvider;

}  // namespace qm::client::vpn
