/*
 * Counts requested reconnects in a shared integer that begin raises and the returned holder's
 * deleter lowers, which runs even for its null pointer.
 */
#include "client/app/features/vpn/application/requested_reconnects.hpp"

namespace qm::client::vpn {

std::shared_ptr<void> RequestedReconnects::begin() {
  ++*running_;
  return std::shared_ptr<void>(nullptr, [running = running_](void*) { --*running; });
}

const Provider<std::shared_ptr<RequestedReconnects>> requestedReconnectsProvider{
    "requestedReconnectsProvider", [](Ref) { return std::make_shared<RequestedReconnects>(); }};

}  // namespace qm::client::vpn
