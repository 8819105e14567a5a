#include "client/app/features/vpn/application/vpn_connection_door.hpp"

#include "client/core/errors.hpp"
#include "client/core/logging.hpp"

namespace qm::client::vpn {
namespace {

[[noreturn]] void failUnavailable() {
  throw StateError(QStringLiteral("connection coordinator unavailable"));
}

}  // namespace

VpnConnectionDoor VpnConnectionDoor::unavailable() {
  VpnConnectionDoor door;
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
    "vpnConnectionDoorProvider", [](Ref) { return VpnConnectionDoor::unavailable(); }};

const Provider<ConsoleLinePrinter> coordinationConsoleProvider{
    "coordinationConsoleProvider", [](Ref) -> ConsoleLinePrinter {
      return [](const QString& line) { debugPrintThrottled(line); };
    }};

}  // namespace qm::client::vpn
