#pragma once
// The connection-side coordinators the root application keeps running: the
// shell's view of the connection coordinator, the automatic connection and
// quick-connect intake of connection coordination, and the release
// self-check runners, which reach the connection coordinator and automatic
// connection through seams (ReleaseSelfCheckSeams) that tests replace.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "client/app/features/shell/application/desktop_shell.hpp"
#include "client/app/features/vpn/application/auto_connect_coordinator.hpp"
#include "client/app/features/vpn/application/quick_connect_intent_coordinator.hpp"
#include "client/core/provider.hpp"

namespace qm::client::runtime {
class RoutingMode;
}
namespace qm::client::vpn {
enum class VpnTransportMode;
}

namespace qm::client::shell {

class ConnectionCoordinator {
 public:
  virtual ~ConnectionCoordinator() = default;
  // Refreshes the runtime bundle of an active tunnel when it is due.
  virtual QCoro::Task<void> refreshActiveRuntimeIfDue(QString reason);
  // Connect, reconnect (each with an optional transport mode override,
  // "stable" or "fast") and disconnect. The base only prints that connecting
  // is not there; the provider's value forwards to the connection coordinator.
  virtual QCoro::Task<void> connect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> reconnect(std::optional<QString> transportMode);
  virtual QCoro::Task<void> disconnect();
};

extern const Provider<std::shared_ptr<ConnectionCoordinator>> connectionCoordinatorProvider;

// Automatic connection and quick-connect intake live with the connection
// coordination; the root application reaches them under these names.
using vpn::AutoConnectCoordinator;
using vpn::autoConnectCoordinatorProvider;
using vpn::QuickConnectIntentCoordinator;
using vpn::quickConnectIntentCoordinatorProvider;

// Throws StateError "conflicting_native_release_smoke_modes" when both the
// stable (QUELLMARK_NATIVE_STABLE_SMOKE) and the AmneziaWG
// (QUELLMARK_NATIVE_AWG_SMOKE) self-checks are selected for "windows".
void validateNativeReleaseSmokeSelection(const EnvironmentReader& env);

class ReleaseSelfCheckRunners {
 public:
  virtual ~ReleaseSelfCheckRunners() = default;
  // Each starts its self-check when the environment selects it (at most once
  // per process, switching automatic connection off for the rest of it) and
  // answers whether it runs. The stable one first refuses a conflicting
  // selection.
  virtual bool startStableIfSelected() { return false; }
  virtual bool startAwgIfSelected() { return false; }
};

// What the self-check runners drive beyond the providers they read.
struct ReleaseSelfCheckSeams {
  // The connection coordinator's connect with fixed transport and routing
  // overrides, its reconnect, and its disconnect with userInitiated false;
  // by default the container's coordinator.
  std::function<QCoro::Task<void>(vpn::VpnTransportMode, runtime::RoutingMode,
                                  bool allowWhileActive)>
      connect;
  std::function<QCoro::Task<void>(vpn::VpnTransportMode, runtime::RoutingMode)> reconnect;
  std::function<QCoro::Task<void>()> disconnect;
  // Switches automatic connection off for the rest of the process
  // (by default the container's automatic-connection coordinator's
  // suppressForProcess).
  std::function<void()> suppressAutoConnectForProcess;
  // Ends the process with `code`: by default the diagnostic log is flushed
  // and the process ends at once.
  std::function<void(int code)> exitProcess;
  // The variables the runners read; empty: the process environment.
  EnvironmentReader environment;
};

extern const Provider<ReleaseSelfCheckSeams> releaseSelfCheckSeamsProvider;

extern const Provider<std::shared_ptr<ReleaseSelfCheckRunners>> releaseSelfCheckRunnersProvider;

// The process's wiring of the connection coordinator to automatic
// connection: a user's disconnect suppresses automatic connects and a manual
// success lifts that (the coordinator cannot depend on automatic connection,
// which connects through it).
std::vector<ProviderOverride> connectionCoordinationOverrides();

}  // namespace qm::client::shell
