/*
 * Builds the table of functions through which connects, reconnects and disconnects reach the
 * coordinator. Each entry forwards to a small coroutine that reads the coordinator from the
 * container, keeps it in a local across the await and passes the call on. The entries hold a plain
 * container pointer, so neither a door nor a copy of it may be called after that container is
 * gone. A second table refuses every call, and a separate provider supplies the console line
 * printer.
 */
#include "client/app/features/vpn/application/vpn_connection_door.hpp"

#include "client/app/features/vpn/application/vpn_connection_coordinator.hpp"
#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {
namespace {

[[noreturn]] void failUnavailable() {
  throw StateError(QStringLiteral("connection coordinator unavailable"));
}

// Each call reads the container's coordinator when it is made, so the door
// follows a rebuilt coordinator and never holds one alive.
QCoro::Task<void> connectThrough(ProviderContainer* c, VpnConnectOptions options) {
  const auto coordinator = c->read(vpnConnectionCoordinatorProvider);
  co_await coordinator->connect(std::move(options));
}

QCoro::Task<void> reconnectThrough(ProviderContainer* c,
                                   std::optional<runtime::RoutingMode> routingMode) {
  const auto coordinator = c->read(vpnConnectionCoordinatorProvider);
  // Names the empty optional: a reconnect through the door can change the routing mode but
  // overrides no transport.
  const std::optional<VpnTransportMode> noTransportOverride;
  co_await coordinator->reconnect(std::move(routingMode), noTransportOverride);
}

QCoro::Task<void> disconnectThrough(ProviderContainer* c) {
  const auto coordinator = c->read(vpnConnectionCoordinatorProvider);
  co_await coordinator->disconnect(/*userInitiated=*/true);
}

VpnConnectionDoor coordinatorDoor(ProviderContainer* c) {
  VpnConnectionDoor door;
  // The lambdas in this table are not coroutines themselves. They hand `c` over as an argument, so
  // the coroutine frame has its own copy and a running call does not depend on the lambda's
  // captures staying alive.
  door.connectAutomatically = [c](AutoConnectAdmission admission) {
    VpnConnectOptions options;
    options.initiator = VpnConnectInitiator::autoConnect;
    options.autoConnectAdmission = std::move(admission);
    return connectThrough(c, std::move(options));
  };
  door.connect = [c] { return connectThrough(c, VpnConnectOptions{}); };
  door.reconnect = [c](std::optional<runtime::RoutingMode> routingMode) {
    return reconnectThrough(c, std::move(routingMode));
  };
  door.disconnect = [c] { return disconnectThrough(c); };
  return door;
}

}  // namespace

VpnConnectionDoor VpnConnectionDoor::unavailable() {
  VpnConnectionDoor door;
  // The `co_return` is never reached, but it makes the lambda a coroutine: the StateError then
  // arrives when the returned task is awaited instead of escaping from the call itself.
  door.connectAutomatically = [](AutoConnectAdmission) -> QCoro::Task<void> {
    failUnavailable();
    co_return;
  };
  door.connect = []() -> QCoro::Task<void> {
    failUnavailable();
    co_return;
  };
  door.reconnect = [](std::optional<runtime::RoutingMode>) -> QCoro::Task<void> {
    failUnavailable();
    co_return;
  };
  door.disconnect = []() -> QCoro::Task<void> {
    failUnavailable();
    co_return;
  };
  return door;
}

const Provider<VpnConnectionDoor> vpnConnectionDoorProvider{
    "vpnConnectionDoorProvider", [](Ref ref) { return coordinatorDoor(&ref.container()); }};

const Provider<ConsoleLinePrinter> coordinationConsoleProvider{
    "coordinationConsoleProvider", [](Ref) -> ConsoleLinePrinter {
      return [](const QString& line) { debugPrintThrottled(line); };
    }};

}  // namespace qm::client::vpn
