#pragma once
// How automatic connection and quick-connect intents reach the connection
// coordinator, the one door for connects, reconnects and disconnects: a small
// table of functions over the container's `VpnConnectionCoordinator`, which
// tests replace.
//
// Also the console print of the background coordinators' "[AREA] ..." lines,
// which tests replace to read them.

#include <QString>

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>

#include "client/app/core/runtime/routing_config.hpp"
#include "client/core/provider.hpp"

namespace qm::client::vpn {

// Asked by the coordinator right before the host connect of an automatic
// connect; false drops the connect without an error.
using AutoConnectAdmission = std::function<QCoro::Task<bool>()>;

struct VpnConnectionDoor {
  // A connect with initiator autoConnect and the admission re-check.
  std::function<QCoro::Task<void>(AutoConnectAdmission)> connectAutomatically;
  // A connect with the defaults (initiator manual).
  std::function<QCoro::Task<void>()> connect;
  // A reconnect with a routing mode override.
  std::function<QCoro::Task<void>(std::optional<runtime::RoutingMode>)> reconnect;
  // A user-initiated disconnect.
  std::function<QCoro::Task<void>()> disconnect;

  // Every entry failing with StateError "connection coordinator unavailable"
  // (for a caller that must never reach a coordinator).
  static VpnConnectionDoor unavailable();
};

extern const Provider<VpnConnectionDoor> vpnConnectionDoorProvider;

// Prints one console line; the default is the rate-limited console print,
// which never reaches the diagnostic log file.
using ConsoleLinePrinter = std::function<void(const QString&)>;
extern const Provider<ConsoleLinePrinter> coordinationConsoleProvider;

}  // namespace qm::client::vpn
